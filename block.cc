/*
 * The block layer's node graph: the driver registry and probing, the path
 * helpers for image and backing names, nodes with reference counts, child
 * links with their roles, and the permission system.
 *
 * Permissions are updated in two phases over the subtree below a node: a
 * check that may be abandoned (bdrv_check_perm, bdrv_abort_perm_update)
 * and a set that cannot fail (bdrv_set_perm). Between a successful check
 * and the set nothing else changes the graph.
 *
 * Thread: the host's thread, with the node's context held.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/oslib.h"

/* ======================================================================
 * Driver registry
 * ====================================================================== */

/* Registered tables, newest first, linked through their `list` slot. */
static const BlockDriver *bdrv_drivers;

static int use_bdrv_whitelist;

/* Both whitelists are fixed at build time; this library builds them empty. */
static const char *const whitelist_rw[] = {nullptr};
static const char *const whitelist_ro[] = {nullptr};

/* Drivers that may live in loadable modules. */
static const struct {
    const char *format_name;
    const char *protocol_name;
    const char *library_name;
} block_driver_modules[] = {
    {"http", "http", "curl"},
    {"https", "https", "curl"},
    {"ftp", "ftp", "curl"},
    {"ftps", "ftps", "curl"},
    {"ssh", "ssh", "ssh"},
};

static const BlockDriver *next_driver(const BlockDriver *drv)
{
    return drv ? drv->list.next : bdrv_drivers;
}

void bdrv_register(const BlockDriver *drv)
{
    drv->list.prev = nullptr;
    drv->list.next = bdrv_drivers;
    if (bdrv_drivers) {
        bdrv_drivers->list.prev = drv;
    }
    bdrv_drivers = drv;
}

void bdrv_init(void)
{
    module_call_init(MODULE_INIT_BLOCK);
}

void bdrv_init_with_whitelist(void)
{
    use_bdrv_whitelist = 1;
    bdrv_init();
}

bool bdrv_uses_whitelist(void)
{
    return use_bdrv_whitelist != 0;
}

int bdrv_is_whitelisted(const BlockDriver *drv, bool read_only)
{
    if (!whitelist_rw[0] && !whitelist_ro[0]) {
        return 1;
    }
    for (const char *const *p = whitelist_rw; *p; p++) {
        if (!strcmp(drv->format_name, *p)) {
            return 1;
        }
    }
    if (read_only) {
        for (const char *const *p = whitelist_ro; *p; p++) {
            if (!strcmp(drv->format_name, *p)) {
                return 1;
            }
        }
    }
    return 0;
}

static const BlockDriver *bdrv_do_find_format(const char *format_name)
{
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (!strcmp(drv->format_name, format_name)) {
            return drv;
        }
    }
    return nullptr;
}

const BlockDriver *bdrv_find_format(const char *format_name)
{
    const BlockDriver *drv = bdrv_do_find_format(format_name);
    if (drv) {
        return drv;
    }
    for (const auto &m : block_driver_modules) {
        if (!strcmp(format_name, m.format_name)) {
            module_load_one("block-", m.library_name);
            return bdrv_do_find_format(format_name);
        }
    }
    return nullptr;
}

static const BlockDriver *bdrv_find_protocol_name(const char *protocol)
{
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (drv->protocol_name && !strcmp(drv->protocol_name, protocol)) {
            return drv;
        }
    }
    return nullptr;
}

const BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix,
                                      Error **errp)
{
    /* A device name picks its driver whatever prefix it has. */
    const BlockDriver *best = nullptr;
    int best_score = 0;
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (drv->bdrv_probe_device) {
            int score = drv->bdrv_probe_device(filename);
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
    }
    if (best) {
        return best;
    }

    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        return bdrv_find_format("file");
    }

    char protocol[128];
    const char *p = strchr(filename, ':');
    yvor_assert(p != nullptr);
    size_t len = (size_t)(p - filename);
    if (len > sizeof(protocol) - 1) {
        len = sizeof(protocol) - 1;
    }
    memcpy(protocol, filename, len);
    protocol[len] = '\0';

    const BlockDriver *drv = bdrv_find_protocol_name(protocol);
    if (drv) {
        return drv;
    }
    for (const auto &m : block_driver_modules) {
        if (!strcmp(protocol, m.protocol_name)) {
            module_load_one("block-", m.library_name);
            drv = bdrv_find_protocol_name(protocol);
            break;
        }
    }
    if (!drv) {
        error_setg(errp, "Unknown protocol '%s'", protocol);
    }
    return drv;
}

const BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename)
{
    const BlockDriver *best = nullptr;
    int score_max = 0;
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (drv->bdrv_probe) {
            int score = drv->bdrv_probe(buf, buf_size, filename);
            if (score > score_max) {
                score_max = score;
                best = drv;
            }
        }
    }
    return best;
}

static gint compare_names(gconstpointer a, gconstpointer b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque)
{
    GPtrArray *names = g_ptr_array_new();
    auto add = [names](const char *name) {
        for (guint i = 0; i < names->len; i++) {
            if (!strcmp((const char *)g_ptr_array_index(names, i), name)) {
                return;
            }
        }
        g_ptr_array_add(names, (gpointer)name);
    };
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (drv->format_name) {
            add(drv->format_name);
        }
    }
    for (const auto &m : block_driver_modules) {
        add(m.format_name);
    }
    g_ptr_array_sort(names, compare_names);
    for (guint i = 0; i < names->len; i++) {
        it(opaque, (const char *)g_ptr_array_index(names, i));
    }
    g_ptr_array_free(names, TRUE);
}

/* ======================================================================
 * Path helpers (Windows rules, whatever the host)
 * ====================================================================== */

static bool is_drive_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int is_windows_drive(const char *filename)
{
    if (is_drive_letter(filename[0]) && filename[1] == ':' && filename[2] == '\0') {
        return 1;
    }
    return strstart(filename, "\\\\.\\", nullptr) || strstart(filename, "//./", nullptr);
}

static bool is_windows_drive_prefix(const char *filename)
{
    return is_drive_letter(filename[0]) && filename[1] == ':';
}

int path_has_protocol(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return 0;
    }
    size_t n = strcspn(path, ":/\\");
    return path[n] == ':';
}

int path_is_absolute(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return 1;
    }
    return path[0] == '/' || path[0] == '\\';
}

void path_combine(char *dest, int dest_size, const char *base_path, const char *filename)
{
    if (dest_size <= 0) {
        return;
    }
    if (path_is_absolute(filename)) {
        pstrcpy(dest, dest_size, filename);
        return;
    }
    const char *p = nullptr;
    if (path_has_protocol(base_path)) {
        p = strchr(base_path, ':');
        p = p ? p + 1 : base_path;
    } else {
        p = base_path;
    }
    const char *p1 = strrchr(base_path, '/');
    const char *p2 = strrchr(base_path, '\\');
    if (!p1 || (p2 && p2 > p1)) {
        p1 = p2;
    }
    p1 = p1 ? p1 + 1 : base_path;
    if (p1 > p) {
        p = p1;
    }
    int len = (int)(p - base_path);
    if (len > dest_size - 1) {
        len = dest_size - 1;
    }
    memcpy(dest, base_path, (size_t)len);
    dest[len] = '\0';
    pstrcat(dest, dest_size, filename);
}

void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, YDict *options)
{
    const char *rest;
    if (!strstart(filename, prefix, &rest)) {
        return;
    }
    if (path_has_protocol(rest)) {
        char *fat = g_strconcat("./", rest, nullptr);
        ydict_put_str(options, "filename", fat);
        g_free(fat);
    } else {
        ydict_put_str(options, "filename", rest);
    }
}

void bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                  char *dest, size_t sz, Error **errp)
{
    if (backing[0] == '\0' || path_has_protocol(backing) || path_is_absolute(backing)) {
        pstrcpy(dest, (int)sz, backing);
    } else if (backed[0] == '\0' || strstart(backed, "json:", nullptr)) {
        error_setg(errp, "Cannot use relative backing file names for '%s'", backed);
    } else {
        path_combine(dest, (int)sz, backed, backing);
    }
}

void bdrv_get_full_backing_filename(BlockDriverState *bs, char *dest, size_t sz, Error **errp)
{
    const char *backed = bs->exact_filename[0] ? bs->exact_filename : bs->filename;
    bdrv_get_full_backing_filename_from_filename(backed, bs->backing_file, dest, sz, errp);
}

int get_tmp_filename(char *filename, int size)
{
    yvor_assert(size >= PATH_MAX);
    const char *dir = g_get_tmp_dir();
    for (int attempt = 0; attempt < 0x10000; attempt++) {
        unsigned unique = (unsigned)g_random_int_range(1, 0x10000);
        int n = snprintf(filename, (size_t)size, "%s/yvo%X.tmp", dir, unique);
        if (n < 0 || n >= size) {
            return -ENAMETOOLONG;
        }
        int fd = open(filename, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        if (errno != EEXIST) {
            return -errno;
        }
    }
    return -EEXIST;
}

/* ======================================================================
 * Nodes
 * ====================================================================== */

static YTailq<BlockDriverState, &BlockDriverState::bs_list> all_bdrv_states;
static YTailq<BlockDriverState, &BlockDriverState::node_list> graph_bdrv_states;

BlockDriverState *bdrv_new(void)
{
    BlockDriverState *bs = g_new0(BlockDriverState, 1);
    for (auto &list : bs->op_blockers) {
        list = {};
    }
    notifier_with_return_list_init(&bs->before_write_notifiers);
    yvor_co_mutex_init(&bs->reqs_lock);
    yvor_mutex_init(&bs->dirty_bitmap_mutex);
    yvor_co_queue_init(&bs->flush_queue);
    bs->refcnt = 1;
    bs->aio_context = yvor_get_aio_context();
    all_bdrv_states.insert_tail(bs);
    return bs;
}

void bdrv_ref(BlockDriverState *bs)
{
    bs->refcnt++;
}

void bdrv_unref(BlockDriverState *bs)
{
    if (!bs) {
        return;
    }
    yvor_assert(bs->refcnt > 0);
    if (--bs->refcnt == 0) {
        bdrv_delete(bs);
    }
}

/*
 * Closing: drain and flush, the driver's close, then the links. The
 * backing link is dropped here directly; the backing code's
 * bdrv_set_backing_hd takes this over when it lands, with the blockers.
 */
static void bdrv_close(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_flush(bs);
    bdrv_drain(bs);

    if (bs->drv) {
        if (bs->drv->bdrv_close) {
            bs->drv->bdrv_close(bs);
        }
        bs->drv = nullptr;
    }

    if (bs->backing) {
        BdrvChild *backing = bs->backing;
        bs->backing = nullptr;
        bdrv_unref_child(bs, backing);
    }
    if (bs->file) {
        BdrvChild *file = bs->file;
        bs->file = nullptr;
        bdrv_unref_child(bs, file);
    }
    while (BdrvChild *child = bs->children.first) {
        if (child->bs->inherits_from == bs) {
            child->bs->inherits_from = nullptr;
        }
        bdrv_detach_child(child);
    }

    g_free(bs->opaque);
    bs->opaque = nullptr;
    yvor_atomic(bs->copy_on_read).store(0);
    bs->backing_file[0] = '\0';
    bs->backing_format[0] = '\0';
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->sg = false;
    yobject_decref(bs->options);
    yobject_decref(bs->explicit_options);
    bs->options = nullptr;
    bs->explicit_options = nullptr;
    yobject_decref(bs->full_open_options);
    bs->full_open_options = nullptr;

    yvor_assert(bs->dirty_bitmaps.empty());
    while (BdrvAioNotifier *ban = bs->aio_notifiers.pop_head()) {
        g_free(ban);
    }
    bdrv_drained_end(bs);
}

void bdrv_delete(BlockDriverState *bs)
{
    yvor_assert(!bs->job);
    yvor_assert(bdrv_op_blocker_is_empty(bs));
    yvor_assert(!bs->refcnt);

    bdrv_close(bs);
    if (bs->node_name[0] != '\0') {
        graph_bdrv_states.remove(bs);
    }
    all_bdrv_states.remove(bs);
    yvor_mutex_destroy(&bs->dirty_bitmap_mutex);
    g_free(bs);
}

void bdrv_set_node_name(BlockDriverState *bs, const char *node_name)
{
    yvor_assert(bs->node_name[0] == '\0' && node_name && node_name[0]);
    pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
    graph_bdrv_states.insert_tail(bs);
}

bool bdrv_op_blocker_is_empty(BlockDriverState *bs)
{
    for (auto &list : bs->op_blockers) {
        if (!list.empty()) {
            return false;
        }
    }
    return true;
}

BlockDriverState *bdrv_next_all_states(BlockDriverState *bs)
{
    return bs ? all_bdrv_states.next(bs) : all_bdrv_states.first;
}

BlockDriverState *bdrv_find_node(const char *node_name)
{
    yvor_assert(node_name);
    for (BlockDriverState *bs = graph_bdrv_states.first; bs; bs = graph_bdrv_states.next(bs)) {
        if (!strcmp(node_name, bs->node_name)) {
            return bs;
        }
    }
    return nullptr;
}

BlockDriverState *bdrv_next_node(BlockDriverState *bs)
{
    return bs ? graph_bdrv_states.next(bs) : graph_bdrv_states.first;
}

/* ======================================================================
 * Node queries the graph and the request engine need
 * ====================================================================== */

AioContext *bdrv_get_aio_context(BlockDriverState *bs)
{
    return bs ? bs->aio_context : yvor_get_aio_context();
}

AioWait *bdrv_get_aio_wait(BlockDriverState *bs)
{
    return bs ? &bs->wait : nullptr;
}

void bdrv_coroutine_enter(BlockDriverState *bs, Coroutine *co)
{
    aio_co_enter(bdrv_get_aio_context(bs), co);
}

static int refresh_total_sectors(BlockDriverState *bs, int64_t hint)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (bs->sg) {
        return 0;
    }
    if (drv->bdrv_getlength) {
        int64_t length = drv->bdrv_getlength(bs);
        if (length < 0) {
            return (int)length;
        }
        hint = DIV_ROUND_UP(length, (int64_t)BDRV_SECTOR_SIZE);
    }
    bs->total_sectors = hint;
    return 0;
}

int64_t bdrv_nb_sectors(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->drv->has_variable_length) {
        int ret = refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_getlength(BlockDriverState *bs)
{
    int64_t ret = bdrv_nb_sectors(bs);
    if (ret < 0) {
        return ret;
    }
    if (ret > INT64_MAX / (int64_t)BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return ret * (int64_t)BDRV_SECTOR_SIZE;
}

size_t bdrv_min_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return MAX((size_t)4096, (size_t)yvor_real_host_page_size);
    }
    return bs->bl.min_mem_alignment;
}

size_t bdrv_opt_mem_align(BlockDriverState *bs)
{
    if (!bs || !bs->drv) {
        return MAX((size_t)4096, (size_t)yvor_real_host_page_size);
    }
    return bs->bl.opt_mem_alignment;
}

bool bdrv_is_read_only(BlockDriverState *bs)
{
    return bs->read_only;
}

bool bdrv_is_sg(BlockDriverState *bs)
{
    return bs->sg;
}

int bdrv_has_zero_init_1(BlockDriverState *)
{
    return 1;
}

int bdrv_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_get_info) {
        if (drv->is_filter && bs->file) {
            return bdrv_get_info(bs->file->bs, bdi);
        }
        return -ENOTSUP;
    }
    memset(bdi, 0, sizeof(*bdi));
    return drv->bdrv_get_info(bs, bdi);
}

bool bdrv_unallocated_blocks_are_zero(BlockDriverState *bs)
{
    if (bs->backing) {
        return false;
    }
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0) {
        return bdi.unallocated_blocks_are_zero;
    }
    return false;
}

bool bdrv_is_inserted(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return false;
    }
    if (drv->bdrv_is_inserted) {
        return drv->bdrv_is_inserted(bs);
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        if (!bdrv_is_inserted(c->bs)) {
            return false;
        }
    }
    return true;
}

const char *bdrv_get_format_name(BlockDriverState *bs)
{
    return bs->drv ? bs->drv->format_name : nullptr;
}

const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name;
}

const char *bdrv_get_parent_name(const BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (c->role->get_name) {
            const char *name = c->role->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return nullptr;
}

const char *bdrv_get_device_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : "";
}

const char *bdrv_get_device_or_node_name(const BlockDriverState *bs)
{
    const char *name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name;
}

void bdrv_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (!bs || !bs->drv || !bs->drv->bdrv_debug_event) {
        return;
    }
    bs->drv->bdrv_debug_event(bs, event);
}

/* ======================================================================
 * Permissions
 * ====================================================================== */

/* Flags of bs as a pending reopen in q would leave them. */
static int bdrv_reopen_get_flags(BlockReopenQueue *q, BlockDriverState *bs)
{
    if (q) {
        for (BlockReopenQueueEntry *e = q->entries.first; e; e = q->entries.next(e)) {
            if (e->state.bs == bs) {
                return e->state.flags;
            }
        }
    }
    return bs->open_flags;
}

static bool bdrv_is_writable(BlockDriverState *bs, BlockReopenQueue *q)
{
    int flags = bdrv_reopen_get_flags(q, bs);
    return (flags & (BDRV_O_READ_WRITE | BDRV_O_INACTIVE)) == BDRV_O_READ_WRITE;
}

void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     const BdrvChildRole *role, BlockReopenQueue *reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t *nperm,
                     uint64_t *nshared)
{
    if (bs->drv && bs->drv->bdrv_child_perm) {
        bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm,
                                 nshared);
    }
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm)
{
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared_perms = BLK_PERM_ALL;
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        cumulative_perms |= c->perm;
        cumulative_shared_perms &= c->shared_perm;
    }
    *perm = cumulative_perms;
    *shared_perm = cumulative_shared_perms;
}

int bdrv_check_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t cumulative_perms,
                    uint64_t cumulative_shared_perms, GSList *ignore_children, Error **errp)
{
    const BlockDriver *drv = bs->drv;

    if ((cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) &&
        !bdrv_is_writable(bs, q)) {
        error_setg(errp, "Block node is read-only");
        return -EPERM;
    }
    if (!drv) {
        return 0;
    }
    if (drv->bdrv_check_perm) {
        return drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared_perms, errp);
    }
    if (!drv->bdrv_child_perm) {
        yvor_assert(bs->children.empty());
        return 0;
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        uint64_t cur_perm, cur_shared;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared_perms,
                        &cur_perm, &cur_shared);
        GSList *cur_ignore = g_slist_prepend(g_slist_copy(ignore_children), c);
        int ret = bdrv_check_update_perm(c->bs, q, cur_perm, cur_shared, cur_ignore, errp);
        g_slist_free(cur_ignore);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

char *bdrv_perm_names(uint64_t perm)
{
    static const struct {
        uint64_t perm;
        const char *name;
    } permissions[] = {
        {BLK_PERM_CONSISTENT_READ, "consistent read"},
        {BLK_PERM_WRITE, "write"},
        {BLK_PERM_WRITE_UNCHANGED, "write unchanged"},
        {BLK_PERM_RESIZE, "resize"},
        {BLK_PERM_GRAPH_MOD, "change children"},
    };
    GString *result = g_string_sized_new(30);
    for (const auto &p : permissions) {
        if (perm & p.perm) {
            if (result->len > 0) {
                g_string_append(result, ", ");
            }
            g_string_append(result, p.name);
        }
    }
    return g_string_free(result, FALSE);
}

int bdrv_check_update_perm(BlockDriverState *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                           uint64_t new_shared_perm, GSList *ignore_children, Error **errp)
{
    yvor_assert(new_shared_perm & BLK_PERM_WRITE_UNCHANGED);

    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (g_slist_find(ignore_children, c)) {
            continue;
        }
        if ((new_used_perm & c->shared_perm) != new_used_perm) {
            char *user = bdrv_child_user_desc(c);
            char *perm_names = bdrv_perm_names(new_used_perm & ~c->shared_perm);
            error_setg(errp, "Conflicts with use by %s as '%s', which does not allow '%s' on %s",
                       user, c->name, perm_names, bdrv_get_node_name(c->bs));
            g_free(user);
            g_free(perm_names);
            return -EPERM;
        }
        if ((c->perm & new_shared_perm) != c->perm) {
            char *user = bdrv_child_user_desc(c);
            char *perm_names = bdrv_perm_names(c->perm & ~new_shared_perm);
            error_setg(errp, "Conflicts with use by %s as '%s', which uses '%s' on %s", user,
                       c->name, perm_names, bdrv_get_node_name(c->bs));
            g_free(user);
            g_free(perm_names);
            return -EPERM;
        }
        new_used_perm |= c->perm;
        new_shared_perm &= c->shared_perm;
    }
    return bdrv_check_perm(bs, q, new_used_perm, new_shared_perm, ignore_children, errp);
}

void bdrv_abort_perm_update(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (drv->bdrv_abort_perm_update) {
        drv->bdrv_abort_perm_update(bs);
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        bdrv_abort_perm_update(c->bs);
    }
}

void bdrv_set_perm(BlockDriverState *bs, uint64_t cumulative_perms,
                   uint64_t cumulative_shared_perms)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (drv->bdrv_set_perm) {
        drv->bdrv_set_perm(bs, cumulative_perms, cumulative_shared_perms);
    }
    if (!drv->bdrv_child_perm) {
        yvor_assert(bs->children.empty());
        return;
    }
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        uint64_t cur_perm, cur_shared;
        bdrv_child_perm(bs, c->bs, c, c->role, nullptr, cumulative_perms,
                        cumulative_shared_perms, &cur_perm, &cur_shared);
        bdrv_child_set_perm(c, cur_perm, cur_shared);
    }
}

/* Recomputes and applies the cumulative permissions of bs over its subtree. */
static void bdrv_refresh_perms_abort_on_error(BlockDriverState *bs)
{
    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(bs, &perm, &shared_perm);
    int ret = bdrv_check_perm(bs, nullptr, perm, shared_perm, nullptr, &error_abort);
    yvor_assert(ret == 0);
    bdrv_set_perm(bs, perm, shared_perm);
}

void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared)
{
    c->perm = perm;
    c->shared_perm = shared;
    uint64_t cumulative_perms, cumulative_shared;
    bdrv_get_cumulative_perm(c->bs, &cumulative_perms, &cumulative_shared);
    bdrv_set_perm(c->bs, cumulative_perms, cumulative_shared);
}

int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    GSList *ignore = g_slist_prepend(nullptr, c);
    int ret = bdrv_check_update_perm(c->bs, nullptr, perm, shared, ignore, errp);
    g_slist_free(ignore);
    if (ret < 0) {
        bdrv_abort_perm_update(c->bs);
        return ret;
    }
    bdrv_child_set_perm(c, perm, shared);
    return 0;
}

void bdrv_filter_default_perms(BlockDriverState *, BdrvChild *c, const BdrvChildRole *,
                               BlockReopenQueue *, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    *nperm = (perm & BLK_PERM_FORWARD_MASK) | (c ? (c->perm & BLK_PERM_RETAIN_MASK) : 0);
    *nshared = (shared & BLK_PERM_FORWARD_MASK) |
               (c ? (c->shared_perm & BLK_PERM_RETAIN_MASK) : BLK_PERM_RETAIN_MASK);
}

void bdrv_format_default_perms(BlockDriverState *bs, BdrvChild *c, const BdrvChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    bool backing = (role == &child_backing);
    yvor_assert(role == &child_backing || role == &child_file);

    if (!backing) {
        int flags = bdrv_reopen_get_flags(reopen_queue, bs);
        bdrv_filter_default_perms(bs, c, role, reopen_queue, perm, shared, &perm, &shared);
        if (bdrv_is_writable(bs, reopen_queue)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (!(flags & BDRV_O_NO_IO)) {
            perm |= BLK_PERM_CONSISTENT_READ;
        }
        shared &= ~(uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    } else {
        perm &= BLK_PERM_CONSISTENT_READ;
        if (shared & BLK_PERM_WRITE) {
            shared = BLK_PERM_ALL;
        } else {
            shared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD;
        }
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

/* ======================================================================
 * Child links
 * ====================================================================== */

char *bdrv_child_user_desc(BdrvChild *c)
{
    if (c->role->get_parent_desc) {
        return c->role->get_parent_desc(c);
    }
    return g_strdup("another user");
}

void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs)
{
    BlockDriverState *old_bs = child->bs;
    if (old_bs && new_bs) {
        yvor_assert(bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));
    }
    if (old_bs) {
        if (child->role->detach) {
            child->role->detach(child);
        }
        if (old_bs->quiesce_counter && child->role->drained_end) {
            for (int i = 0; i < old_bs->quiesce_counter; i++) {
                child->role->drained_end(child);
            }
        }
        old_bs->parents.remove(child);
    }
    child->bs = new_bs;
    if (new_bs) {
        new_bs->parents.insert_head(child);
        if (new_bs->quiesce_counter && child->role->drained_begin) {
            for (int i = 0; i < new_bs->quiesce_counter; i++) {
                child->role->drained_begin(child);
            }
        }
        if (child->role->attach) {
            child->role->attach(child);
        }
    }
}

void bdrv_replace_child(BdrvChild *child, BlockDriverState *new_bs)
{
    BlockDriverState *old_bs = child->bs;
    bdrv_replace_child_noperm(child, new_bs);
    if (old_bs) {
        /* Taking a parent away only loosens the old node's permissions. */
        bdrv_refresh_perms_abort_on_error(old_bs);
    }
    if (new_bs) {
        uint64_t perm, shared_perm;
        bdrv_get_cumulative_perm(new_bs, &perm, &shared_perm);
        bdrv_set_perm(new_bs, perm, shared_perm);
    }
}

BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildRole *child_role, uint64_t perm,
                                  uint64_t shared_perm, void *opaque, Error **errp)
{
    int ret = bdrv_check_update_perm(child_bs, nullptr, perm, shared_perm, nullptr, errp);
    if (ret < 0) {
        bdrv_abort_perm_update(child_bs);
        return nullptr;
    }
    BdrvChild *child = g_new0(BdrvChild, 1);
    child->bs = nullptr;
    child->name = g_strdup(child_name);
    child->role = child_role;
    child->perm = perm;
    child->shared_perm = shared_perm;
    child->opaque = opaque;
    bdrv_replace_child(child, child_bs);
    return child;
}

BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildRole *child_role,
                             Error **errp)
{
    yvor_assert(parent_bs->drv);
    yvor_assert(bdrv_get_aio_context(parent_bs) == bdrv_get_aio_context(child_bs));

    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(parent_bs, &perm, &shared_perm);
    bdrv_child_perm(parent_bs, child_bs, nullptr, child_role, nullptr, perm, shared_perm, &perm,
                    &shared_perm);

    BdrvChild *child =
        bdrv_root_attach_child(child_bs, child_name, child_role, perm, shared_perm, parent_bs,
                               errp);
    if (!child) {
        return nullptr;
    }
    parent_bs->children.insert_head(child);
    return child;
}

/*
 * The node whose children list holds child, or null (backends and jobs are
 * parents too, and do not list their links). The parent is recognised by
 * identity among the nodes before anything of it is read.
 */
static BlockDriverState *bdrv_child_list_owner(BdrvChild *child)
{
    for (BlockDriverState *bs = all_bdrv_states.first; bs; bs = all_bdrv_states.next(bs)) {
        if (bs != child->opaque) {
            continue;
        }
        for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
            if (c == child) {
                return bs;
            }
        }
        return nullptr;
    }
    return nullptr;
}

void bdrv_detach_child(BdrvChild *child)
{
    BlockDriverState *parent = bdrv_child_list_owner(child);
    if (parent) {
        parent->children.remove(child);
    }
    bdrv_replace_child(child, nullptr);
    g_free(child->name);
    g_free(child);
}

void bdrv_root_unref_child(BdrvChild *child)
{
    BlockDriverState *child_bs = child->bs;
    bdrv_detach_child(child);
    bdrv_unref(child_bs);
}

void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    if (!child) {
        return;
    }
    if (child->bs->inherits_from == parent) {
        bool other = false;
        for (BdrvChild *c = parent->children.first; c; c = parent->children.next(c)) {
            if (c != child && c->bs == child->bs) {
                other = true;
                break;
            }
        }
        if (!other) {
            child->bs->inherits_from = nullptr;
        }
    }
    bdrv_root_unref_child(child);
}

/* ======================================================================
 * The roles of node parents
 * ====================================================================== */

char *bdrv_child_get_parent_desc(BdrvChild *c)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;
    return g_strdup(bdrv_get_device_or_node_name(parent));
}

void bdrv_child_cb_drained_begin(BdrvChild *child)
{
    bdrv_drained_begin((BlockDriverState *)child->opaque);
}

void bdrv_child_cb_drained_end(BdrvChild *child)
{
    bdrv_drained_end((BlockDriverState *)child->opaque);
}

void bdrv_child_cb_attach(BdrvChild *child)
{
    bdrv_apply_subtree_drain(child, (BlockDriverState *)child->opaque);
}

void bdrv_child_cb_detach(BdrvChild *child)
{
    bdrv_unapply_subtree_drain(child, (BlockDriverState *)child->opaque);
}

int bdrv_child_cb_inactivate(BdrvChild *child)
{
    BlockDriverState *parent = (BlockDriverState *)child->opaque;
    yvor_assert(parent->open_flags & BDRV_O_INACTIVE);
    return 0;
}

/* Copies key from the parent's options when the child's lack it. */
static void copy_if_absent(YDict *child_options, YDict *parent_options, const char *key)
{
    ydict_copy_default(child_options, parent_options, key);
}

void bdrv_inherited_options(int *child_flags, YDict *child_options, int parent_flags,
                            YDict *parent_options)
{
    int flags = parent_flags;
    flags |= BDRV_O_PROTOCOL;
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    copy_if_absent(child_options, parent_options, BDRV_OPT_FORCE_SHARE);
    copy_if_absent(child_options, parent_options, BDRV_OPT_READ_ONLY);
    ydict_set_default_str(child_options, BDRV_OPT_DISCARD, "unmap");
    flags &= ~(BDRV_O_TEMP_SNAPSHOT | BDRV_O_SKIP_BACKING | BDRV_O_COPY_ON_READ | BDRV_O_NO_IO);
    *child_flags = flags;
}

void bdrv_inherited_fmt_options(int *child_flags, YDict *child_options, int parent_flags,
                                YDict *parent_options)
{
    bdrv_inherited_options(child_flags, child_options, parent_flags, parent_options);
    *child_flags &= ~(BDRV_O_PROTOCOL | BDRV_O_NO_IO);
}

void bdrv_backing_options(int *child_flags, YDict *child_options, int parent_flags,
                          YDict *parent_options)
{
    int flags = parent_flags;
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    copy_if_absent(child_options, parent_options, BDRV_OPT_FORCE_SHARE);
    ydict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "on");
    flags &= ~(BDRV_O_COPY_ON_READ | BDRV_O_TEMP_FILE | BDRV_O_TEMP_SNAPSHOT);
    *child_flags = flags;
}

/*
 * The backing link records the backing node's name and format in the parent
 * and carries the parent's subtree drain to the new child. Operation
 * blockers on the backing node are the backing code's, which extends these.
 */
void bdrv_backing_attach(BdrvChild *c)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;
    BlockDriverState *backing_hd = c->bs;
    parent->open_flags &= ~BDRV_O_SKIP_BACKING;
    pstrcpy(parent->backing_file, sizeof(parent->backing_file), backing_hd->filename);
    pstrcpy(parent->backing_format, sizeof(parent->backing_format),
            backing_hd->drv ? backing_hd->drv->format_name : "");
    bdrv_child_cb_attach(c);
}

void bdrv_backing_detach(BdrvChild *c)
{
    bdrv_child_cb_detach(c);
}

const BdrvChildRole child_file = {
    .inherit_options = bdrv_inherited_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
};

const BdrvChildRole child_format = {
    .inherit_options = bdrv_inherited_fmt_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
};

const BdrvChildRole child_backing = {
    .inherit_options = bdrv_backing_options,
    .get_parent_desc = bdrv_child_get_parent_desc,
    .drained_begin = bdrv_child_cb_drained_begin,
    .drained_end = bdrv_child_cb_drained_end,
    .inactivate = bdrv_child_cb_inactivate,
    .attach = bdrv_backing_attach,
    .detach = bdrv_backing_detach,
};
