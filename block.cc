/*
 * The block layer's node graph: the driver registry and probing, the path
 * helpers for image and backing names, nodes with reference counts; node
 * queries (length, resize, driver information, names, backing chains, check
 * and debugging hooks); backing links, node replacement and operation
 * blockers; closing, activation, moving subtrees between event-loop contexts
 * and refreshing file names. Child links, their roles and the permission
 * system are in block/children.cc.
 *
 * Thread: the host's thread, with the node's context held.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block_int.h"
#include "block/block-backend.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "block/nbd.h"
#include "block/yapi.h"
#include "trace/trace-block.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/oslib.h"
#include "win32/windows.h"

/* ======================================================================
 * Driver registry
 * ====================================================================== */

/* Registered tables, newest first, linked through their `list` slot. */
static const BlockDriver *bdrv_drivers;

// Raised by bdrv_init_with_whitelist and reported by bdrv_uses_whitelist. bdrv_is_whitelisted does
// not consult it: that check depends on the two lists alone.
static int use_bdrv_whitelist;

/* Both whitelists are fixed at build time; this library builds them empty. */
static const char *const whitelist_rw[] = {nullptr};
// A lone null is an empty list. The loops in bdrv_is_whitelisted stop at the null, so entries
// added to either list must stay in front of it.
static const char *const whitelist_ro[] = {nullptr};

/* Drivers that may live in loadable modules. */
static const struct {
    // The two names are compared as whole texts, format_name by bdrv_find_format and protocol_name
    // by bdrv_find_protocol. library_name is handed to the module loader together with the prefix
    // "block-".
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

// Null starts the walk at the head, and the last driver yields null. As registration puts new
// tables in front, a search that takes the first match finds the latest registered driver when two
// share a name.
static const BlockDriver *next_driver(const BlockDriver *drv)
{
    return drv ? drv->list.next : bdrv_drivers;
}

// The table is its own list node, so it must outlive the registry and be registered once.
// Registering the head a second time would set its next link to itself and the walks would not
// end. The links are written through a const pointer, which is why the `list` slot has to be
// mutable.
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

// The flag goes up before the init calls run, so that a driver's init function asking
// bdrv_uses_whitelist already gets the right answer.
void bdrv_init_with_whitelist(void)
{
    use_bdrv_whitelist = 1;
    bdrv_init();
}

bool bdrv_uses_whitelist(void)
{
    return use_bdrv_whitelist != 0;
}

// With both lists empty the answer is 1 for whatever driver is asked about. Otherwise a name in
// the read-write list is accepted in either mode, while the read-only list counts just for
// read_only callers.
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

// Looks among the registered drivers first, then loads at most one library and looks again. The
// loader's result is not examined: a load that registers nothing under this name shows up as a
// null return, the same as an unknown format.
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

// Drivers without a protocol_name are passed over, so a plain image format cannot be picked by a
// file name prefix.
static const BlockDriver *bdrv_find_protocol_name(const char *protocol)
{
    for (const BlockDriver *drv = next_driver(nullptr); drv; drv = next_driver(drv)) {
        if (drv->protocol_name && !strcmp(drv->protocol_name, protocol)) {
            return drv;
        }
    }
    return nullptr;
}

// Tried in order: device probing, the plain file driver, then the text before the first colon.
// "nbd:host" is looked up as protocol "nbd" when allow_protocol_prefix is set, and is treated as
// an ordinary file name when it is not. The caller does not own the returned table.
const BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix,
                                      Error **errp)
{
    /* A device name picks its driver whatever prefix it has. */
    const BlockDriver *best = nullptr;
    // Starting from 0 with a strict comparison means a probe that returns 0 is a refusal, and on
    // equal scores the driver visited first stays chosen.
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

    // A prefix longer than 127 bytes is cut to leave room for the terminator, and the lookup and
    // the error message then use the shortened text. The assertion holds because path_has_protocol
    // answered true, which needs a colon in the name.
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
    // Only the first matching row is loaded. If the library is absent or does not register the
    // protocol, drv stays null and the error below reports it.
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

// The highest score wins. A score of 0 means "not mine", so null comes back when no driver
// recognises the data. Equal scores leave the earlier visited driver in place, which is the one
// registered later.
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

// g_ptr_array_sort passes pointers to the array's slots rather than the stored strings, hence the
// extra dereference.
static gint compare_names(gconstpointer a, gconstpointer b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

// Names are collected, freed of duplicates and sorted before the first callback, so callers see
// them in strcmp order. Without the duplicate check a loaded "ssh" driver would be reported twice,
// once from the registry and once from the module table.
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
    // TRUE releases the pointer array. The strings belong to the driver tables and the module
    // table, and the array was made without an element free function, so they stay intact.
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

// Also true for longer names such as "d:\a.img". The letter test comes first, so for an empty
// string the second character is not read.
static bool is_windows_drive_prefix(const char *filename)
{
    return is_drive_letter(filename[0]) && filename[1] == ':';
}

// The first of colon, slash and backslash decides. "nbd:host" stops at the colon and has a
// protocol. "dir/a:b" stops at the slash and has none, and neither does a name without these
// characters. Drive letters are ruled out beforehand, as "c:\a" would otherwise read as protocol
// "c".
int path_has_protocol(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return 0;
    }
    size_t n = strcspn(path, ":/\\");
    return path[n] == ':';
}

// A drive prefix is enough: "c:a" counts as absolute even without a separator, so path_combine
// copies it unchanged instead of joining it to a base.
int path_is_absolute(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return 1;
    }
    return path[0] == '/' || path[0] == '\\';
}

// Puts filename in place of the last component of base_path. Base "nbd:dir/a.img" with "b.img"
// gives "nbd:dir/b.img"; base "nbd:a" gives "nbd:b.img"; base "a.img" gives "b.img". An absolute
// filename replaces the base entirely. dest must not overlap the inputs, and with dest_size of
// zero or less nothing is written.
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
    // Both separators are accepted, so the later one marks the end of the folder. The kept part
    // then ends after that separator or after the protocol's colon, whichever lies further right.
    const char *p1 = strrchr(base_path, '/');
    const char *p2 = strrchr(base_path, '\\');
    if (!p1 || (p2 && p2 > p1)) {
        p1 = p2;
    }
    p1 = p1 ? p1 + 1 : base_path;
    if (p1 > p) {
        p = p1;
    }
    // The kept part is clamped to leave a byte for the terminator, and the append is bounded by
    // the same size. A result that is too long is therefore cut without a report to the caller.
    int len = (int)(p - base_path);
    if (len > dest_size - 1) {
        len = dest_size - 1;
    }
    memcpy(dest, base_path, (size_t)len);
    dest[len] = '\0';
    pstrcat(dest, dest_size, filename);
}

// Options are left untouched when the prefix does not match. With prefix "file:", the name
// "file:a.img" stores "a.img", whereas "file:a:b" stores "./a:b": the remainder would otherwise
// look like protocol "a" when it is parsed again.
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

// An empty, protocol or absolute backing name is copied as it is. A relative one needs a folder to
// start from, which an empty name or a "json:" description does not offer; in that case errp is
// set and dest is not written, so callers must look at the error before using dest.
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

// exact_filename is preferred because bdrv_refresh_filename may have turned filename into a
// "json:" text, against which a relative backing name cannot be resolved.
void bdrv_get_full_backing_filename(BlockDriverState *bs, char *dest, size_t sz, Error **errp)
{
    const char *backed = bs->exact_filename[0] ? bs->exact_filename : bs->filename;
    bdrv_get_full_backing_filename_from_filename(backed, bs->backing_file, dest, sz, errp);
}

// GetTempFileNameA is given no buffer size, so the assertion is what guarantees room for its
// result. On success the file exists and is the caller's to remove.
int get_tmp_filename(char *filename, int size)
{
    yvor_assert(size >= PATH_MAX);
    char dir[PATH_MAX];
    // On a buffer that is too small GetTempPathA returns the length it needs and not an error, so
    // a result of sizeof(dir) or more has to be rejected along with 0.
    DWORD len = GetTempPathA(sizeof(dir), dir);
    if (len == 0 || len >= sizeof(dir)) {
        return len == 0 ? -(int)GetLastError() : -ENAMETOOLONG;
    }
    /* The service picks a new number and creates the empty file. */
    if (GetTempFileNameA(dir, "yvo", 0, filename) == 0) {
        return -(int)GetLastError();
    }
    return 0;
}

/* ======================================================================
 * Nodes
 * ====================================================================== */

static YTailq<BlockDriverState, &BlockDriverState::bs_list> all_bdrv_states;
// Holds the nodes that were given a name by bdrv_set_node_name, in naming order. all_bdrv_states
// holds the unnamed ones as well, from bdrv_new until bdrv_delete.
static YTailq<BlockDriverState, &BlockDriverState::node_list> graph_bdrv_states;

// The node starts without driver or name, in the context yvor_get_aio_context returns, with one
// reference that belongs to the caller. It is visible to bdrv_next_all_states at once, but to
// bdrv_find_node only after it has been named.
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

// Null is accepted. Dropping the last reference closes and frees the node before this returns, so
// the caller must not touch bs afterwards unless it holds another reference. The node must have no
// job and no operation blockers by then, as bdrv_delete asserts.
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

// A node can be named once, and the name stays until deletion. Duplicates are not looked for here:
// bdrv_find_node would return the node named earlier, so uniqueness has to be settled by the
// caller. A name longer than the field is cut.
void bdrv_set_node_name(BlockDriverState *bs, const char *node_name)
{
    yvor_assert(bs->node_name[0] == '\0' && node_name && node_name[0]);
    pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
    graph_bdrv_states.insert_tail(bs);
}

// Null starts the walk and null ends it. The node passed in must still be linked, so a loop that
// may drop a node's last reference has to fetch the successor first.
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

// Entries are put in front, so the list runs opposite to the naming order. If one node's
// information cannot be built, the partial list is freed and null returned with errp set. A graph
// without named nodes also gives null, but without an error.
BlockDeviceInfoList *bdrv_named_nodes_list(Error **errp)
{
    BlockDeviceInfoList *list = nullptr;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs, errp);
        if (!info) {
            yapi_free_BlockDeviceInfoList(list);
            return nullptr;
        }
        BlockDeviceInfoList *entry = g_new0(BlockDeviceInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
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

// The hint is stored only when the driver cannot report a length; otherwise the driver's byte
// count is rounded up to sectors. With 512-byte sectors, 1025 bytes give 2 plus 1 for the
// remainder, so 3. For an sg node the total is left as it was. A negative length is passed on as
// the error.
int refresh_total_sectors(BlockDriverState *bs, int64_t hint)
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
        /* Rounded up without overflowing for lengths near INT64_MAX. */
        hint = length / (int64_t)BDRV_SECTOR_SIZE + (length % (int64_t)BDRV_SECTOR_SIZE != 0);
    }
    bs->total_sectors = hint;
    return 0;
}

// The cached total is used unless the driver declares that its length can change by itself; then
// it is asked again, with the cached value as the hint. Negative results are error codes, so test
// the sign before using the count.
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

// The division guards the multiplication below: a sector total whose byte length would not fit in
// int64_t gives -EFBIG instead of overflowing.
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

// Without a driver there are no limits to read, so a cautious value is returned: 4096 or the
// host's page size, whichever is larger. With 64 KiB pages that is 65536.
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

// Has the form of the driver hook that bdrv_has_zero_init calls, for drivers whose answer does not
// depend on the node. The caller has already ruled out a backing file by then.
int bdrv_has_zero_init_1(BlockDriverState *)
{
    return 1;
}

// A filter without the hook answers with its file's information, while another format without it
// gives -ENOTSUP, since its file's layout says nothing about its own. The structure is cleared
// before the driver runs, so fields the driver leaves alone read as zero.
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

// False is the cautious answer and covers a node with a backing file, whose data shows through
// unallocated blocks, as well as a failed information query.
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

// A driver's own answer is final. Without one the node counts as inserted when each of its
// children does, down the whole subtree; a node with a driver, no hook and no children is
// therefore inserted.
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

// The first parent that supplies a non-empty name wins. Parents whose role has no get_name, or
// that return null or "", are skipped. Null means that no parent could name the node.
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

// Turns a missing name into "", so callers may compare or print the result directly.
// bdrv_get_device_or_node_name falls back to the node name instead, which is empty for an unnamed
// node.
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
 * Node queries: length and size
 * ====================================================================== */

void bdrv_get_geometry(BlockDriverState *bs, uint64_t *nb_sectors_ptr)
{
    // Errors such as a missing driver are reported as a length of 0, because the unsigned result
    // cannot carry a negative code.
    int64_t nb_sectors = bdrv_nb_sectors(bs);
    *nb_sectors_ptr = nb_sectors < 0 ? 0 : (uint64_t)nb_sectors;
}

/* Tells every parent that the node's length changed. */
static void bdrv_parent_cb_resize(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (c->role->resize) {
            c->role->resize(c);
        }
    }
}

// Resizes through a link, which must already hold the resize permission. A filter without the hook
// passes the request to its file link, and the recursive call asserts the same permission there.
// The read-only test comes after that step and so applies to the node whose driver does the work.
int bdrv_truncate(BdrvChild *child, int64_t offset, PreallocMode prealloc, Error **errp)
{
    BlockDriverState *bs = child->bs;
    const BlockDriver *drv = bs->drv;

    yvor_assert(child->perm & BLK_PERM_RESIZE);

    if (!drv) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        error_setg(errp, "Image size cannot be negative");
        return -EINVAL;
    }
    if (!drv->bdrv_truncate) {
        if (bs->file && drv->is_filter) {
            return bdrv_truncate(bs->file, offset, prealloc, errp);
        }
        error_setg(errp, "Image format driver does not support resize");
        return -ENOTSUP;
    }
    if (bs->read_only) {
        error_setg(errp, "Image is read-only");
        return -EACCES;
    }
    yvor_assert(!(bs->open_flags & BDRV_O_INACTIVE));

    int ret = drv->bdrv_truncate(bs, offset, prealloc, errp);
    if (ret < 0) {
        return ret;
    }
    // The image has its new size from here on. A failed refresh is returned as the error, but the
    // bitmaps, the parents and the write generation are still updated, since they must follow what
    // the driver has already done.
    ret = refresh_total_sectors(bs, offset >> BDRV_SECTOR_BITS);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not refresh total sector count");
    } else {
        // The byte size is recomputed from the sector total. If the driver reports 1000 bytes in
        // 512-byte sectors, the total is 2 and the bitmaps are resized to 1024 bytes. After a
        // failed refresh they get the requested offset.
        offset = bs->total_sectors * (int64_t)BDRV_SECTOR_SIZE;
    }
    bdrv_dirty_bitmap_truncate(bs, offset);
    bdrv_parent_cb_resize(bs);
    yvor_atomic(bs->write_gen).fetch_add(1);
    return ret;
}

// Unlike the probes below, this falls through to the file for formats as well as filters, since
// the space used on the host is that of the underlying file.
int64_t bdrv_get_allocated_file_size(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_get_allocated_file_size) {
        return drv->bdrv_get_allocated_file_size(bs);
    }
    if (bs->file) {
        return bdrv_get_allocated_file_size(bs->file->bs);
    }
    return -ENOTSUP;
}

BlockMeasureInfo *bdrv_measure(const BlockDriver *drv, YvorOpts *opts, BlockDriverState *in_bs,
                               Error **errp)
{
    if (!drv->bdrv_measure) {
        error_setg(errp, "Block driver '%s' does not support size measurement",
                   drv->format_name);
        return nullptr;
    }
    return drv->bdrv_measure(opts, in_bs, errp);
}

// Only a filter may answer with its file's block sizes. A format presents a disk of its own, so
// for one without the hook the result is -ENOTSUP and the caller has to choose.
int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    const BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_probe_blocksizes) {
        return drv->bdrv_probe_blocksizes(bs, bsz);
    }
    if (drv && drv->is_filter && bs->file) {
        return bdrv_probe_blocksizes(bs->file->bs, bsz);
    }
    return -ENOTSUP;
}

int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    const BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_probe_geometry) {
        return drv->bdrv_probe_geometry(bs, geo);
    }
    if (drv && drv->is_filter && bs->file) {
        return bdrv_probe_geometry(bs->file->bs, geo);
    }
    return -ENOTSUP;
}

/* ======================================================================
 * Node queries: read-only switching, attributes and driver information
 * ====================================================================== */

int bdrv_can_set_read_only(BlockDriverState *bs, bool read_only, bool ignore_allow_rdw,
                           Error **errp)
{
    // Copy-on-read writes data it fetched into this node, so the node has to stay writable while
    // the counter is above zero.
    if (read_only && yvor_atomic(bs->copy_on_read).load() > 0) {
        error_setg(errp, "Can't set node '%s' to r/o with copy-on-read enabled",
                   bdrv_get_device_or_node_name(bs));
        return -EINVAL;
    }
    // Turning writing on needs the permission recorded when the node was opened. ignore_allow_rdw
    // lets a caller ask about the other conditions alone.
    if (!read_only && !(bs->open_flags & BDRV_O_ALLOW_READ_WRITE) && !ignore_allow_rdw) {
        error_setg(errp, "Node '%s' is read only", bdrv_get_device_or_node_name(bs));
        return -EPERM;
    }
    return 0;
}

// Changes just the read_only field. The open flags keep their values, so code that tests
// BDRV_O_READ_WRITE, such as bdrv_backing_update_filename, does not see this switch.
int bdrv_set_read_only(BlockDriverState *bs, bool read_only, Error **errp)
{
    int ret = bdrv_can_set_read_only(bs, read_only, false, errp);
    if (ret < 0) {
        return ret;
    }
    bs->read_only = read_only;
    return 0;
}

int bdrv_get_flags(BlockDriverState *bs)
{
    return bs->open_flags;
}

void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int size)
{
    pstrcpy(filename, size, bs->backing_file);
}

bool bdrv_is_encrypted(BlockDriverState *bs)
{
    if (bs->backing && bs->backing->bs->encrypted) {
        return true;
    }
    return bs->encrypted;
}

// Tests in the same order as bdrv_is_encrypted, backing node first, so the name returned belongs
// to the image that made that answer true. Null means neither is encrypted. The text lies inside
// the node and changes when the node's names do.
const char *bdrv_get_encrypted_filename(BlockDriverState *bs)
{
    if (bs->backing && bs->backing->bs->encrypted) {
        return bs->backing_file;
    }
    if (bs->encrypted) {
        return bs->filename;
    }
    return nullptr;
}

// 0 means "do not rely on zeroes" and is the answer wherever nothing better is known: no driver, a
// backing file, or a format without the hook. Only filters defer to their file.
int bdrv_has_zero_init(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return 0;
    }
    /* A backing file shows through unallocated areas: they need not read
     * as zeroes whatever the format says. */
    if (bs->backing) {
        return 0;
    }
    if (drv->bdrv_has_zero_init) {
        return drv->bdrv_has_zero_init(bs);
    }
    if (bs->file && drv->is_filter) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 0;
}

// Needs both the node opened with unmapping allowed and a driver that declared it can unmap while
// writing zeroes.
bool bdrv_can_write_zeroes_with_unmap(BlockDriverState *bs)
{
    if (!(bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
        return false;
    }
    return (bs->supported_zero_flags & BDRV_REQ_MAY_UNMAP) != 0;
}

ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_get_specific_info) {
        return drv->bdrv_get_specific_info(bs);
    }
    return nullptr;
}

void bdrv_eject(BlockDriverState *bs, bool eject_flag)
{
    const BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_eject) {
        drv->bdrv_eject(bs, eject_flag);
    }
}

void bdrv_lock_medium(BlockDriverState *bs, bool locked)
{
    const BlockDriver *drv = bs->drv;
    trace_bdrv_lock_medium(bs, locked);
    if (drv && drv->bdrv_lock_medium) {
        drv->bdrv_lock_medium(bs, locked);
    }
}

/* ======================================================================
 * Node queries: lookups and backing chains
 * ====================================================================== */

BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    // A known device ends the lookup even when it has no medium: the result is then null with an
    // error, and node_name is not tried. An unknown device falls through to node_name. Either name
    // may be null. No reference is taken for the caller.
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockDriverState *bs = blk_bs(blk);
            if (!bs) {
                error_setg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    error_setg(errp, "Cannot find device=%s nor node_name=%s", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}

static BlockDriverState *backing_bs(BlockDriverState *bs)
{
    return bs->backing ? bs->backing->bs : nullptr;
}

// A node contains itself. With a null base the walk runs off the end of the chain and the two
// nulls compare equal, so the answer is true; callers that need a real base must test it
// themselves.
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base)
{
    while (top && top != base) {
        top = backing_bs(top);
    }
    return top == base;
}

// For a chain A over B over C, asking for C gives B. Asking for A, or for a node outside the
// chain, gives null. A null bs gives C, the node that has no backing.
BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs)
{
    while (active && bs != backing_bs(active)) {
        active = backing_bs(active);
    }
    return active;
}

// Returns bs itself when it has no backing link, and null for null.
BlockDriverState *bdrv_find_base(BlockDriverState *bs)
{
    while (bs && bs->backing) {
        bs = bs->backing->bs;
    }
    return bs;
}

/*
 * The full path of name, worked out lexically: relative to the current
 * directory, with "." and ".." steps and repeated separators removed. The
 * file need not exist (backing names are compared before anything is
 * opened). False when the directory cannot be read or the result would not
 * fit in size bytes.
 */
static bool bdrv_full_path(const char *name, char *dest, size_t size)
{
    std::string path;
    if (!path_is_absolute(name)) {
        char *cwd = g_get_current_dir();
        if (!cwd) {
            return false;
        }
        path = cwd;
        g_free(cwd);
        path += '/';
    }
    path += name;

    std::string prefix;
    size_t pos = 0;
    // A drive letter is kept apart from the components so that ".." cannot remove it.
    // "C:\img\..\base\.\a.img" gives prefix "C:" and parts "base" and "a.img", so the result is
    // "C:/base/a.img".
    if (path.size() >= 2 && path[1] == ':' && g_ascii_isalpha(path[0])) {
        prefix = path.substr(0, 2);
        pos = 2;
    }
    std::vector<std::string> parts;
    // The comparison includes the end of the text, so the last component is taken too. A trailing
    // separator brings one more round with an empty part, which is dropped below.
    while (pos <= path.size()) {
        size_t end = path.find_first_of("/\\", pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(pos, end - pos);
        // A ".." at the root has nothing to remove and is ignored: "/../a" becomes "/a".
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string result = prefix;
    for (const auto &part : parts) {
        result += '/';
        result += part;
    }
    // With no component left the result is the root itself, "/" or for instance "C:/", rather than
    // an empty text or a bare drive.
    if (parts.empty()) {
        result += '/';
    }
    if (result.size() + 1 > size) {
        return false;
    }
    memcpy(dest, result.c_str(), result.size() + 1);
    return true;
}

// Walks down from bs and returns the backing node whose link matches backing_file, or null. bs
// itself is not a candidate, as the names compared belong to the links below it. The result is not
// referenced for the caller.
BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *backing_file)
{
    if (!bs || !bs->drv || !backing_file) {
        return nullptr;
    }

    char *filename_full = g_new(char, PATH_MAX);
    char *backing_file_full = g_new(char, PATH_MAX);
    char *filename_tmp = g_new(char, PATH_MAX);
    BlockDriverState *retval = nullptr;
    bool is_protocol = path_has_protocol(backing_file);

    for (BlockDriverState *curr = bs; curr->backing; curr = curr->backing->bs) {
        if (is_protocol || path_has_protocol(curr->backing_file)) {
            /* Protocol names are compared as texts, or as the absolute
             * backing name. */
            if (strcmp(backing_file, curr->backing_file) == 0) {
                retval = curr->backing->bs;
                break;
            }
            // A backing name that cannot be made absolute is not a failure of the search. The
            // error is dropped and the walk goes on with the next link.
            Error *local_err = nullptr;
            bdrv_get_full_backing_filename(curr, backing_file_full, PATH_MAX, &local_err);
            if (local_err) {
                error_free(local_err);
                continue;
            }
            if (strcmp(backing_file, backing_file_full) == 0) {
                retval = curr->backing->bs;
                break;
            }
        } else {
            /* Plain file names: both resolved relative to the image. */
            path_combine(filename_tmp, PATH_MAX, curr->filename, backing_file);
            if (!bdrv_full_path(filename_tmp, filename_full, PATH_MAX)) {
                continue;
            }
            /* The backing node's own name is the path that was opened;
             * joining the recorded backing name with the image's folder
             * again would double a relative folder. */
            if (!bdrv_full_path(curr->backing->bs->filename, backing_file_full, PATH_MAX)) {
                continue;
            }
            if (strcmp(backing_file_full, filename_full) == 0) {
                retval = curr->backing->bs;
                break;
            }
        }
    }

    g_free(filename_full);
    g_free(backing_file_full);
    g_free(filename_tmp);
    return retval;
}

// The driver rewrites the link stored in the image; the node's copies of the name and format
// follow only after it returned 0. Null is remembered as an empty text. The live backing link is
// not changed here.
int bdrv_change_backing_file(BlockDriverState *bs, const char *backing_file,
                             const char *backing_fmt)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    /* A format without a name means nothing. */
    if (backing_fmt && !backing_file) {
        return -EINVAL;
    }
    /* Names that the node could not remember in full are refused before the
     * image is changed, so that the image and the node agree. */
    if ((backing_file && strlen(backing_file) >= sizeof(bs->backing_file)) ||
        (backing_fmt && strlen(backing_fmt) >= sizeof(bs->backing_format))) {
        return -ENAMETOOLONG;
    }
    if (!drv->bdrv_change_backing_file) {
        return -ENOTSUP;
    }
    int ret = drv->bdrv_change_backing_file(bs, backing_file, backing_fmt);
    if (ret == 0) {
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), backing_file ? backing_file : "");
        pstrcpy(bs->backing_format, sizeof(bs->backing_format), backing_fmt ? backing_fmt : "");
    }
    return ret;
}

/* ======================================================================
 * Maintenance: check, amend, bitmap capability, debugging hooks
 * ====================================================================== */

typedef struct CheckCo {
    // The record sits on the stack of bdrv_check and the coroutine works through a pointer to it.
    // That holds because bdrv_check does not return before ret has been set.
    BlockDriverState *bs;
    BdrvCheckResult *res;
    BdrvCheckMode fix;
    // Holds -EINPROGRESS until the coroutine stores its result. bdrv_check polls on that value, so
    // a result equal to it would keep the wait going.
    int ret;
} CheckCo;

// res is cleared once the driver is known to support checking, so its counters start from zero.
// With -ENOMEDIUM or -ENOTSUP it is not written, and the caller must not read counts from it.
int coroutine_fn bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_check) {
        return -ENOTSUP;
    }
    memset(res, 0, sizeof(*res));
    return drv->bdrv_co_check(bs, res, fix);
}

// The result is stored before the kick, because the woken waiter tests ret again and would go back
// to sleep on the old value.
static void coroutine_fn bdrv_check_co_entry(void *opaque)
{
    CheckCo *cco = (CheckCo *)opaque;
    cco->ret = bdrv_co_check(cco->bs, cco->res, cco->fix);
    aio_wait_kick(bdrv_get_aio_wait(cco->bs));
}

// Inside a coroutine the check runs directly and may yield in the driver. Elsewhere a new
// coroutine is started in the node's context and events are polled until ret changes; the poll is
// needed because the coroutine may return here before it has finished.
int bdrv_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    CheckCo cco = {bs, res, fix, -EINPROGRESS};
    if (yvor_in_coroutine()) {
        bdrv_check_co_entry(&cco);
    } else {
        Coroutine *co = yvor_coroutine_create(bdrv_check_co_entry, &cco);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, cco.ret == -EINPROGRESS);
    }
    return cco.ret;
}

int bdrv_amend_options(BlockDriverState *bs, YvorOpts *opts, BlockDriverAmendStatusCB *status_cb,
                       void *cb_opaque)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_amend_options) {
        return -ENOTSUP;
    }
    return drv->bdrv_amend_options(bs, opts, status_cb, cb_opaque);
}

bool bdrv_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                     uint32_t granularity, Error **errp)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg_errno(errp, ENOMEDIUM, "Can't store persistent bitmaps to %s",
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    if (!drv->bdrv_can_store_new_dirty_bitmap) {
        error_setg_errno(errp, ENOTSUP, "Can't store persistent bitmaps to %s",
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    return drv->bdrv_can_store_new_dirty_bitmap(bs, name, granularity, errp);
}

static BlockDriverState *file_bs(BlockDriverState *bs)
{
    return bs->file ? bs->file->bs : nullptr;
}

// Goes down the file links to the first node whose driver has the hook, so a breakpoint can be set
// through the top node. The walk stops at a node without a driver, and the result is then
// -ENOTSUP.
int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    while (bs && bs->drv && !bs->drv->bdrv_debug_breakpoint) {
        bs = file_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_breakpoint) {
        return bs->drv->bdrv_debug_breakpoint(bs, event, tag);
    }
    return -ENOTSUP;
}

int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    while (bs && bs->drv && !bs->drv->bdrv_debug_remove_breakpoint) {
        bs = file_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_remove_breakpoint) {
        return bs->drv->bdrv_debug_remove_breakpoint(bs, tag);
    }
    return -ENOTSUP;
}

int bdrv_debug_resume(BlockDriverState *bs, const char *tag)
{
    /* Unlike the others, this walk passes over nodes without driver. */
    while (bs && (!bs->drv || !bs->drv->bdrv_debug_resume)) {
        bs = file_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_resume) {
        return bs->drv->bdrv_debug_resume(bs, tag);
    }
    return -ENOTSUP;
}

// False covers both "not suspended" and "no node here supports the question", so it does not prove
// that a breakpoint with this tag exists.
bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    while (bs && bs->drv && !bs->drv->bdrv_debug_is_suspended) {
        bs = file_bs(bs);
    }
    if (bs && bs->drv && bs->drv->bdrv_debug_is_suspended) {
        return bs->drv->bdrv_debug_is_suspended(bs, tag);
    }
    return false;
}

/* ======================================================================
 * Operation blockers
 * ====================================================================== */

bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp)
{
    // op is used as an array index, hence the range check.
    yvor_assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *blocker = bs->op_blockers[op].first;
    if (!blocker) {
        return false;
    }
    // The newest blocker is the one reported. Its reason belongs to whoever placed the block, so a
    // copy is prefixed and handed out, for example "Node 'base' is busy: node is used as backing
    // hd of 'top'".
    Error *err = error_copy(blocker->reason);
    error_prepend(&err, "Node '%s' is busy: ", bdrv_get_device_or_node_name(bs));
    error_propagate(errp, err);
    return true;
}

// The reason is kept as a pointer, not copied: it supplies the message and also identifies the
// block for bdrv_op_unblock. It must stay allocated until the matching unblock. Blocking twice
// with one reason adds two entries.
void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    yvor_assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *blocker = g_new0(BdrvOpBlocker, 1);
    blocker->reason = reason;
    bs->op_blockers[op].insert_head(blocker);
}

// Matches by pointer, so an equal text in another Error does not count. Every entry with this
// reason goes, including repeated ones, while blocks placed by others stay. The successor is read
// before the entry is freed.
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    yvor_assert((int)op >= 0 && op < BLOCK_OP_TYPE_MAX);
    auto &list = bs->op_blockers[op];
    for (BdrvOpBlocker *blocker = list.first, *next; blocker; blocker = next) {
        next = list.next(blocker);
        if (blocker->reason == reason) {
            list.remove(blocker);
            g_free(blocker);
        }
    }
}

void bdrv_op_block_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_block(bs, (BlockOpType)i, reason);
    }
}

void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_unblock(bs, (BlockOpType)i, reason);
    }
}

// Looks at every operation type. bdrv_delete asserts this, since an entry left over would leak and
// its owner would later unblock a freed node.
bool bdrv_op_blocker_is_empty(BlockDriverState *bs)
{
    for (auto &list : bs->op_blockers) {
        if (!list.empty()) {
            return false;
        }
    }
    return true;
}

/* ======================================================================
 * Backing links
 * ====================================================================== */

/*
 * A new backing link blocks everything on the backing node except what may
 * run on a backing file (commit into it, stream from it, backups), records
 * the backing node's name and format in the parent, and carries the
 * parent's subtree drain to the new child.
 */
void bdrv_backing_attach(BdrvChild *c)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;
    BlockDriverState *backing_hd = c->bs;

    // A set backing_blocker means that a backing link is attached, so a parent can have one such
    // link at a time. Attach and detach must stay paired for the checks in both to hold.
    yvor_assert(!parent->backing_blocker);
    error_setg(&parent->backing_blocker, "node is used as backing hd of '%s'",
               bdrv_get_device_or_node_name(parent));

    parent->open_flags &= ~BDRV_O_SKIP_BACKING;
    pstrcpy(parent->backing_file, sizeof(parent->backing_file), backing_hd->filename);
    pstrcpy(parent->backing_format, sizeof(parent->backing_format),
            backing_hd->drv ? backing_hd->drv->format_name : "");

    // Blocks everything first and then lifts four types again. The unblock matches this parent's
    // reason, so a block that someone else holds on those four types remains in force.
    bdrv_op_block_all(backing_hd, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_COMMIT_TARGET, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_STREAM, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_SOURCE, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_TARGET, parent->backing_blocker);

    bdrv_child_cb_attach(c);
}

// Undoes the attach, and has to run while c->bs still names the old backing node. The blockers are
// removed before the reason is freed because they point to it. The four types lifted by the attach
// have no entry left, which bdrv_op_unblock_all tolerates.
void bdrv_backing_detach(BdrvChild *c)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;

    yvor_assert(parent->backing_blocker);
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_free(parent->backing_blocker);
    parent->backing_blocker = nullptr;

    bdrv_child_cb_detach(c);
}

// Writes a new backing name into the parent's image. A parent that is not open for writing is
// reopened writable for the change and then reopened with its old flags. If the first reopen
// fails, the image has not been touched.
int bdrv_backing_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                 Error **errp)
{
    BlockDriverState *parent = (BlockDriverState *)c->opaque;
    int orig_flags = bdrv_get_flags(parent);
    bool was_read_only = !(orig_flags & BDRV_O_READ_WRITE);
    int ret;

    if (was_read_only) {
        ret = bdrv_reopen(parent, orig_flags | BDRV_O_READ_WRITE, errp);
        if (ret < 0) {
            return ret;
        }
    }

    ret = bdrv_change_backing_file(parent, filename, base->drv ? base->drv->format_name : "");
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not update backing file link");
    }

    // The old flags are put back whether or not the name could be changed, and ret keeps the
    // outcome of the change itself.
    if (was_read_only) {
        bdrv_reopen(parent, orig_flags, nullptr);
    }
    return ret;
}

void bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp)
{
    // The reference is taken before the old link goes. If the new backing node is the current one,
    // or is held only through it, removing the link first could free the node about to be
    // attached.
    if (backing_hd) {
        bdrv_ref(backing_hd);
    }
    if (bs->backing) {
        BdrvChild *old = bs->backing;
        // The field is cleared before the link is destroyed, so code reached from the detach does
        // not find a link that is going away.
        bs->backing = nullptr;
        bdrv_unref_child(bs, old);
    }
    if (backing_hd) {
        // On success the link takes over the reference from above; on failure it is given back.
        // The old backing is already gone by then, so a failure leaves bs without one. The block
        // limits are refreshed in each case, since they may depend on the backing node.
        bs->backing = bdrv_attach_child(bs, backing_hd, "backing", &child_backing, errp);
        if (!bs->backing) {
            bdrv_unref(backing_hd);
        }
        bdrv_refresh_filename(bs);
    }
    bdrv_refresh_limits(bs, nullptr);
}

/* ======================================================================
 * Node replacement
 * ====================================================================== */

/* True when c is one of bs's own child links. */
static bool bdrv_is_own_child(BlockDriverState *bs, BdrvChild *c)
{
    for (BdrvChild *own = bs->children.first; own; own = bs->children.next(own)) {
        if (own == c) {
            return true;
        }
    }
    return false;
}

void bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp)
{
    // Links are moved without waiting for requests, so both nodes must be idle. A request in
    // flight would begin at one node and be completed against another.
    yvor_assert(yvor_atomic(from->in_flight).load() == 0);
    yvor_assert(yvor_atomic(to->in_flight).load() == 0);

    // Moving the links gives up their references to `from`, possibly the last ones. This extra
    // reference keeps the node valid until the final bdrv_unref.
    bdrv_ref(from);

    /* The links that move: not those that stay at their node, and not the
     * backing link of `to` itself (an overlay placed on top of `from` keeps
     * `from` as its backing node). */
    GSList *list = nullptr;
    // Neutral starting values: permissions are gathered by OR from 0, shared masks by AND from
    // everything shared. With no link to move they ask for nothing and forbid nothing.
    uint64_t perm = 0, shared = BLK_PERM_ALL;
    for (BdrvChild *c = from->parents.first; c; c = from->parents.next(c)) {
        if (c->role->stay_at_node) {
            continue;
        }
        if (c->role == &child_backing && bdrv_is_own_child(to, c)) {
            continue;
        }
        list = g_slist_prepend(list, c);
        perm |= c->perm;
        shared &= c->shared_perm;
    }

    // The moved links are checked together before the first one changes. A refusal therefore drops
    // the prepared update and leaves the graph as it was.
    int ret = bdrv_check_update_perm(to, nullptr, perm, shared, list, errp);
    if (ret < 0) {
        bdrv_abort_perm_update(to);
        g_slist_free(list);
        bdrv_unref(from);
        return;
    }

    // The walk uses the collected list because each replacement changes from->parents. References
    // follow the links: `to` gains one before the move, and `from` loses one after it.
    for (GSList *p = list; p; p = p->next) {
        BdrvChild *c = (BdrvChild *)p->data;
        bdrv_ref(to);
        bdrv_replace_child_noperm(c, to);
        bdrv_unref(from);
    }

    /*
     * The moved links are parents of `to` now, so its cumulative masks
     * already combine theirs: permissions by OR, shared masks by AND. They
     * are applied as they are; adding the moved links' shared mask again by
     * OR would share more than the check above allowed.
     */
    bdrv_get_cumulative_perm(to, &perm, &shared);
    bdrv_set_perm(to, perm, shared);

    /* `from` lost parents: what it takes below only becomes narrower. */
    if (from->drv) {
        bdrv_refresh_perms_abort_on_error(from);
    }

    g_slist_free(list);
    bdrv_unref(from);
}

// Puts bs_new on top of bs_top: bs_top becomes its backing node and bs_top's parents move over to
// bs_new. The caller's reference to bs_new is consumed on failure too, so a caller that still
// needs the node must hold a second one.
void bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp)
{
    Error *local_err = nullptr;

    bdrv_set_backing_hd(bs_new, bs_top, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
    } else {
        // bs_new's own backing link is now among the parents of bs_top. bdrv_replace_node leaves
        // it in place; moving it would make bs_new its own backing node.
        bdrv_replace_node(bs_top, bs_new, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            // Undoes the first step, so a failed append leaves bs_top with its former parents.
            // error_abort states that removing a backing link is not expected to fail.
            bdrv_set_backing_hd(bs_new, nullptr, &error_abort);
        }
    }
    /* The caller's reference: the new parents hold their own. */
    bdrv_unref(bs_new);
}

// Joins top's parents directly to base. With A over T over X over B, top T and base B, the result
// is A over B; T and X are freed unless someone else holds them. -EIO means that a driver is
// missing or base is not below top.
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str)
{
    Error *local_err = nullptr;
    int ret = -EIO;

    // The loop gives up one reference to top for each parent it moves, and top->parents is still
    // being read, so top has to be kept alive to the end.
    bdrv_ref(top);

    if (!top->drv || !base->drv) {
        goto exit;
    }
    if (!bdrv_chain_contains(top, base)) {
        goto exit;
    }
    if (!backing_file_str) {
        backing_file_str = base->filename;
    }

    // Parents are moved one at a time, with the successor saved because the move takes c off this
    // list. If one fails, the parents handled before it stay on base.
    for (BdrvChild *c = top->parents.first, *next; c; c = next) {
        next = top->parents.next(c);

        // The link being moved is put on the ignore list, so its present claim is not weighed
        // against the same claim on base.
        GSList *ignore = g_slist_prepend(nullptr, c);
        ret = bdrv_check_update_perm(base, nullptr, c->perm, c->shared_perm, ignore, &local_err);
        g_slist_free(ignore);
        if (ret < 0) {
            bdrv_abort_perm_update(base);
            error_report_err(local_err);
            goto exit;
        }

        // The name in the parent's image is changed before the link in memory. If that write
        // fails, this parent still points to top and agrees with its image.
        if (c->role->update_filename) {
            ret = c->role->update_filename(c, base, backing_file_str, &local_err);
            if (ret < 0) {
                bdrv_abort_perm_update(base);
                error_report_err(local_err);
                goto exit;
            }
        }

        bdrv_ref(base);
        bdrv_replace_child(c, base);
        bdrv_unref(top);
    }
    ret = 0;

exit:
    bdrv_unref(top);
    return ret;
}

// A node that is not a filter ends the search: it is the candidate or the answer is false. A
// filter lets its driver choose which children to follow, and a filter without the hook answers
// false, so a filter itself is not matched by this function.
bool bdrv_recurse_is_first_non_filter(BlockDriverState *bs, BlockDriverState *candidate)
{
    if (!bs || !bs->drv) {
        return false;
    }
    if (!bs->drv->is_filter) {
        return bs == candidate;
    }
    if (bs->drv->bdrv_recurse_is_first_non_filter) {
        return bs->drv->bdrv_recurse_is_first_non_filter(bs, candidate);
    }
    return false;
}

/* The nodes that "every node" operations start from are those of the
 * backend code's whole-graph iteration (bdrv_first / bdrv_next). */
bool bdrv_is_first_non_filter(BlockDriverState *candidate)
{
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        if (bs->drv && bdrv_recurse_is_first_non_filter(bs, candidate)) {
            // Leaving the iteration before it reached null requires this cleanup; a loop that ran
            // to the end does not need it.
            bdrv_next_cleanup(&it);
            return true;
        }
    }
    return false;
}

// Finds the named node and checks that it may be replaced: replacement is not blocked, and it is
// the first non-filter below parent_bs. The lock of the node's own context covers the checks and
// is released before the return. The pointer comes back without a reference.
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp)
{
    BlockDriverState *to_replace_bs = bdrv_find_node(node_name);
    if (!to_replace_bs) {
        error_setg(errp, "Node name '%s' not found", node_name);
        return nullptr;
    }

    AioContext *ctx = bdrv_get_aio_context(to_replace_bs);
    aio_context_acquire(ctx);
    if (bdrv_op_is_blocked(to_replace_bs, BLOCK_OP_TYPE_REPLACE, errp)) {
        to_replace_bs = nullptr;
    } else if (!parent_bs || !parent_bs->drv ||
               !bdrv_recurse_is_first_non_filter(parent_bs, to_replace_bs)) {
        error_setg(errp, "Only top most non filter can be replaced");
        to_replace_bs = nullptr;
    }
    aio_context_release(ctx);
    return to_replace_bs;
}

// The child must have no parents yet, so a node already in use elsewhere in the graph is refused
// before the driver is asked. The driver reports its own failures through errp.
void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp)
{
    if (!parent_bs->drv || !parent_bs->drv->bdrv_add_child) {
        error_setg(errp, "The node %s does not support adding a child",
                   bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    if (!child_bs->parents.empty()) {
        error_setg(errp, "The node %s already has a parent", child_bs->node_name);
        return;
    }
    parent_bs->drv->bdrv_add_child(parent_bs, child_bs, errp);
}

// The link is looked up by pointer among parent_bs's children, so the driver is not handed a link
// that belongs to another node.
void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp)
{
    if (!parent_bs->drv || !parent_bs->drv->bdrv_del_child) {
        error_setg(errp, "The node %s does not support removing a child",
                   bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    if (!bdrv_is_own_child(parent_bs, child)) {
        error_setg(errp, "The node %s does not have a child named %s",
                   bdrv_get_device_or_node_name(parent_bs),
                   bdrv_get_device_or_node_name(child->bs));
        return;
    }
    parent_bs->drv->bdrv_del_child(parent_bs, child, errp);
}

/* ======================================================================
 * Closing
 * ====================================================================== */

/* Frees the notifiers marked deleted during a walk. */
static void bdrv_sweep_aio_notifiers(BlockDriverState *bs)
{
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first, *next; ban; ban = next) {
        next = bs->aio_notifiers.next(ban);
        if (ban->deleted) {
            bs->aio_notifiers.remove(ban);
            g_free(ban);
        }
    }
}

/*
 * Drains and flushes the node, closes its driver and drops its links. The
 * result is the flush's: a node that could not write back what it held
 * closes all the same, but the failure is not lost (bdrv_delete reports it).
 */
static int bdrv_close(BlockDriverState *bs)
{
    yvor_assert(!bs->job);

    // New requests are held off first, then cached data is flushed, and the second drain waits for
    // whatever the flush set going. The driver can then be closed with nothing in flight. The
    // matching end comes after the last piece of state is gone.
    bdrv_drained_begin(bs);
    int ret = bdrv_flush(bs);
    bdrv_drain(bs);

    // A driver parked in detached_drv still has state to release, so its close hook is called as
    // well. Both pointers are cleared so that later steps see a node without a driver.
    if (const BlockDriver *drv = bs->drv ? bs->drv : bs->detached_drv) {
        if (drv->bdrv_close) {
            drv->bdrv_close(bs);
        }
        bs->drv = nullptr;
        bs->detached_drv = nullptr;
    }

    bdrv_set_backing_hd(bs, nullptr, &error_abort);

    if (bs->file) {
        BdrvChild *file = bs->file;
        bs->file = nullptr;
        bdrv_unref_child(bs, file);
    }

    /* The driver's close released the references of its other links. */
    while (BdrvChild *child = bs->children.first) {
        // Clears the child's pointer back to this node: the child may live on under other parents
        // after this node has been freed.
        if (child->bs->inherits_from == bs) {
            child->bs->inherits_from = nullptr;
        }
        bdrv_detach_child(child);
    }

    // Freed after the driver's close hook, which still needs it.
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

    // Only named bitmaps are released here. One that remains belongs to an operation still using
    // it, which the assertion catches before the node's memory goes.
    bdrv_release_named_dirty_bitmaps(bs);
    yvor_assert(bs->dirty_bitmaps.empty());

    while (BdrvAioNotifier *ban = bs->aio_notifiers.pop_head()) {
        g_free(ban);
    }
    bdrv_drained_end(bs);
    return ret;
}

// Reached through bdrv_unref when the count falls to zero. A failed flush is reported and not
// returned, because the caller that dropped the last reference cannot retry on a node that no
// longer exists.
void bdrv_delete(BlockDriverState *bs)
{
    yvor_assert(!bs->job);
    yvor_assert(bdrv_op_blocker_is_empty(bs));
    yvor_assert(!bs->refcnt);

    /* Named for the message before the close forgets what it was. */
    char *name = g_strdup(bs->node_name[0] ? bs->node_name : bs->filename);
    int ret = bdrv_close(bs);
    if (ret < 0) {
        error_report("Could not flush '%s' while closing it: %s", name, strerror(-ret));
    }
    g_free(name);

    // Unnamed nodes were not put on the graph list, so taking one off it would damage the links.
    if (bs->node_name[0] != '\0') {
        graph_bdrv_states.remove(bs);
    }
    all_bdrv_states.remove(bs);
    yvor_mutex_destroy(&bs->dirty_bitmap_mutex);
    g_free(bs);
}

// The order matters. Jobs are cancelled first because closing a node asserts that it has none,
// exports and pending requests go next, and then the backends let go of their root nodes. The
// final assertion fails if a reference was leaked somewhere.
void bdrv_close_all(void)
{
    block_job_cancel_sync_all();
    nbd_export_close_all();

    bdrv_drain_all();
    blk_remove_all_bs();
    /* The management layer holds no nodes in this library. */

    yvor_assert(all_bdrv_states.empty());
}

/* ======================================================================
 * Activation and inactivation
 * ====================================================================== */

void coroutine_fn bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    Error *local_err = nullptr;

    // An active node ends the recursion too, so inactive children below an active parent are not
    // visited from here.
    if (!bs->drv || !(bs->open_flags & BDRV_O_INACTIVE)) {
        return;
    }

    // Children come first, because this node's driver may read its file while it reloads its own
    // state. The first error stops the walk, and children activated before it stay active.
    for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
        bdrv_co_invalidate_cache(child->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    // The flag is cleared before the permissions are worked out, so they are those of an active
    // node and are in place when the driver's hook starts to use the image. Each failure up to the
    // length refresh sets the flag again.
    bs->open_flags &= ~BDRV_O_INACTIVE;
    uint64_t perm, shared_perm;
    bdrv_get_cumulative_perm(bs, &perm, &shared_perm);
    int ret = bdrv_check_perm(bs, nullptr, perm, shared_perm, nullptr, &local_err);
    if (ret < 0) {
        bdrv_abort_perm_update(bs);
        bs->open_flags |= BDRV_O_INACTIVE;
        error_propagate(errp, local_err);
        return;
    }
    bdrv_set_perm(bs, perm, shared_perm);

    if (bs->drv->bdrv_co_invalidate_cache) {
        bs->drv->bdrv_co_invalidate_cache(bs, &local_err);
        if (local_err) {
            bs->open_flags |= BDRV_O_INACTIVE;
            error_propagate(errp, local_err);
            return;
        }
    }

    // Another user may have resized the image while this node was inactive, so the cached total
    // cannot be relied on.
    ret = refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        bs->open_flags |= BDRV_O_INACTIVE;
        error_setg_errno(errp, -ret, "Could not refresh total sector count");
        return;
    }

    // Parents are told last, when the node is ready for their requests. If one of them fails, the
    // error is passed on while the node itself remains active.
    for (BdrvChild *parent = bs->parents.first; parent; parent = bs->parents.next(parent)) {
        if (parent->role->activate) {
            parent->role->activate(parent, &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                return;
            }
        }
    }
}

typedef struct InvalidateCacheCo {
    BlockDriverState *bs;
    Error **errp;
    // Set once the work has ended, whether or not it succeeded; errors travel separately through
    // errp. It is what bdrv_invalidate_cache polls on.
    bool done;
} InvalidateCacheCo;

static void coroutine_fn bdrv_invalidate_cache_co_entry(void *opaque)
{
    InvalidateCacheCo *ico = (InvalidateCacheCo *)opaque;
    bdrv_co_invalidate_cache(ico->bs, ico->errp);
    ico->done = true;
    aio_wait_kick(bdrv_get_aio_wait(ico->bs));
}

// Same pattern as bdrv_check: direct call inside a coroutine, otherwise a new coroutine and a
// poll. ico lives on this stack, so the function may not return before done is set.
void bdrv_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    InvalidateCacheCo ico = {bs, errp, false};
    if (yvor_in_coroutine()) {
        bdrv_invalidate_cache_co_entry(&ico);
    } else {
        Coroutine *co = yvor_coroutine_create(bdrv_invalidate_cache_co_entry, &ico);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, !ico.done);
    }
}

// Each node is handled under its own context's lock. The errors go through local_err because errp
// may be null and the loop must know when to stop. Nodes activated before a failure stay active.
void bdrv_invalidate_cache_all(Error **errp)
{
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        Error *local_err = nullptr;
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        bdrv_invalidate_cache(bs, &local_err);
        aio_context_release(ctx);
        if (local_err) {
            error_propagate(errp, local_err);
            bdrv_next_cleanup(&it);
            return;
        }
    }
}

/*
 * Pass 1 (setting_flag false) lets every driver write out what must reach
 * its image; pass 2 tells the parents, sets the flag and applies the
 * inactive node's permissions (formats then share write and resize on their
 * children). An inactive node's image may already belong to another user,
 * so pass 1 leaves nodes that are inactive already alone.
 */
static int bdrv_inactivate_recurse(BlockDriverState *bs, bool setting_flag)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    bool inactive = (bs->open_flags & BDRV_O_INACTIVE) != 0;

    if (!setting_flag && !inactive && bs->drv->bdrv_inactivate) {
        int ret = bs->drv->bdrv_inactivate(bs);
        if (ret < 0) {
            return ret;
        }
    }

    if (setting_flag && !inactive) {
        // Parents may refuse, so they are asked before the flag is set. A refusal leaves this node
        // active, though parents asked earlier have already been told.
        for (BdrvChild *parent = bs->parents.first; parent;
             parent = bs->parents.next(parent)) {
            if (parent->role->inactivate) {
                int ret = parent->role->inactivate(parent);
                if (ret < 0) {
                    return ret;
                }
            }
        }
        bs->open_flags |= BDRV_O_INACTIVE;
        uint64_t perm, shared_perm;
        bdrv_get_cumulative_perm(bs, &perm, &shared_perm);
        // Becoming inactive is expected to relax the claims on the children, so a conflict here
        // counts as a programming error and aborts.
        int ret = bdrv_check_perm(bs, nullptr, perm, shared_perm, nullptr, &error_abort);
        yvor_assert(ret == 0);
        bdrv_set_perm(bs, perm, shared_perm);
    }

    // Children follow their parent: in pass 1 the parent's driver may still write to them, and in
    // pass 2 the parent gives up its claims before they turn inactive.
    for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
        int ret = bdrv_inactivate_recurse(child->bs, setting_flag);
        if (ret < 0) {
            return ret;
        }
    }

    // Comes after the driver's hook in pass 1, which gives the driver the chance to store these
    // bitmaps in the image before they are dropped.
    bdrv_release_persistent_dirty_bitmaps(bs);
    return 0;
}

int bdrv_inactivate_all(void)
{
    GSList *aio_ctxs = nullptr;
    int ret = 0;

    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        // Several nodes can share a context, so it is locked the first time it is met and
        // remembered. The locks are then held through both passes, and the list releases each one
        // once.
        if (!g_slist_find(aio_ctxs, ctx)) {
            aio_context_acquire(ctx);
            aio_ctxs = g_slist_prepend(aio_ctxs, ctx);
        }
    }

    // Pass 2 starts only if pass 1 succeeded for every starting node. A failure to write out data
    // therefore leaves no node marked inactive by this call. Index 1 is the setting pass.
    for (int pass = 0; pass < 2 && ret == 0; pass++) {
        for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
            ret = bdrv_inactivate_recurse(bs, pass == 1);
            if (ret < 0) {
                bdrv_next_cleanup(&it);
                break;
            }
        }
    }

    for (GSList *p = aio_ctxs; p; p = p->next) {
        aio_context_release((AioContext *)p->data);
    }
    g_slist_free(aio_ctxs);
    return ret;
}

/* ======================================================================
 * Event-loop contexts
 * ====================================================================== */

void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *new_context,
                                                                void *opaque),
                                   void (*detach_aio_context)(void *opaque), void *opaque)
{
    // The two callbacks and opaque together identify the registration, and the same three must be
    // given to remove it. New entries go in front, so the latest is called first.
    BdrvAioNotifier *ban = g_new0(BdrvAioNotifier, 1);
    ban->attached_aio_context = attached_aio_context;
    ban->detach_aio_context = detach_aio_context;
    ban->opaque = opaque;
    bs->aio_notifiers.insert_head(ban);
}

void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque)
{
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first; ban; ban = bs->aio_notifiers.next(ban)) {
        if (ban->attached_aio_context == attached_aio_context &&
            ban->detach_aio_context == detach_aio_context && ban->opaque == opaque &&
            !ban->deleted) {
            // During a walk the entry may be the one being called or the one saved as its
            // successor, so it is just marked. The walk skips marked entries, and they are freed
            // when met later or by the sweep at the end.
            if (bs->walking_aio_notifiers) {
                ban->deleted = true;
            } else {
                bs->aio_notifiers.remove(ban);
                g_free(ban);
            }
            return;
        }
    }
    yvor_assert(!"removing a context notifier that was never added");
}

static void bdrv_detach_aio_context(BlockDriverState *bs)
{
    // Ends the recursion at a node without a driver and leaves its context pointer alone.
    // bdrv_attach_aio_context makes the same test, so both halves of a move skip the same nodes.
    if (!bs->drv) {
        return;
    }

    // While this is set, a callback may remove its own or another notifier without freeing memory
    // that the loop still reads. The sweep must come after it is cleared.
    bs->walking_aio_notifiers = true;
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first, *next; ban; ban = next) {
        next = bs->aio_notifiers.next(ban);
        if (ban->deleted) {
            bs->aio_notifiers.remove(ban);
            g_free(ban);
        } else {
            ban->detach_aio_context(ban->opaque);
        }
    }
    bs->walking_aio_notifiers = false;
    bdrv_sweep_aio_notifiers(bs);

    // The driver lets go of the old context before its children do, after the notifiers have run.
    // The attach goes the opposite way: children, driver, notifiers.
    if (bs->drv->bdrv_detach_aio_context) {
        bs->drv->bdrv_detach_aio_context(bs);
    }
    for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
        bdrv_detach_aio_context(child->bs);
    }
    // Null marks the gap between two contexts. It is set last, so the callbacks and the driver
    // above can still ask for the old one.
    bs->aio_context = nullptr;
}

static void bdrv_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    if (!bs->drv) {
        return;
    }

    // Set before the children and hooks run, so code they call that asks for the node's context
    // gets the new one. The children follow next, so a driver attaches on top of children that are
    // ready.
    bs->aio_context = new_context;
    for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
        bdrv_attach_aio_context(child->bs, new_context);
    }
    if (bs->drv->bdrv_attach_aio_context) {
        bs->drv->bdrv_attach_aio_context(bs, new_context);
    }

    bs->walking_aio_notifiers = true;
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first, *next; ban; ban = next) {
        next = bs->aio_notifiers.next(ban);
        if (ban->deleted) {
            bs->aio_notifiers.remove(ban);
            g_free(ban);
        } else {
            ban->attached_aio_context(new_context, ban->opaque);
        }
    }
    bs->walking_aio_notifiers = false;
    bdrv_sweep_aio_notifiers(bs);
}

// Moves bs and its subtree to new_context. First external events are stopped, the parents quiesced
// and requests drained, then the subtree is detached and attached. Parents' own contexts are not
// changed here, so the caller has to move whatever must stay in step with the node.
void bdrv_set_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    AioContext *ctx = bdrv_get_aio_context(bs);

    aio_disable_external(ctx);
    bdrv_parent_drained_begin(bs, nullptr);
    bdrv_drain(bs);
    // A non-blocking poll returns false when it made no progress, which ends the loop once the old
    // context has nothing ready to run.
    while (aio_poll(ctx, false)) {
        /* Let what the drain started settle in the old context. */
    }

    bdrv_detach_aio_context(bs);

    /* The new context's lock is held around the attach so that nothing of it
     * runs into the half-attached subtree. */
    aio_context_acquire(new_context);
    bdrv_attach_aio_context(bs, new_context);
    // The parents may send requests again from here, which is why this follows the complete
    // attach.
    bdrv_parent_drained_end(bs, nullptr);
    // Refers to the old context saved at the top, where external events were disabled. The node
    // would report the new one by now.
    aio_enable_external(ctx);
    aio_context_release(new_context);
}

/* ======================================================================
 * File names
 * ====================================================================== */

/* The keys of the options every node takes (the open code's common option
 * list): they say how a node is opened, not what it is. */
static bool bdrv_is_common_option_key(const char *key)
{
    // Keys are compared in full. A common option missing from this table would pass for one of the
    // node's own, and bdrv_refresh_filename would then refuse to use the file's plain name for the
    // node.
    static const char *const keys[] = {
        "node-name",           "driver",           BDRV_OPT_CACHE_DIRECT,
        BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY, "detect-zeroes",
        BDRV_OPT_DISCARD,      BDRV_OPT_FORCE_SHARE,
    };
    for (const char *k : keys) {
        if (!strcmp(key, k)) {
            return true;
        }
    }
    return false;
}

/*
 * Copies into d the node's own options: those that belong neither to a
 * child link (its name, or its name and a dot, in front) nor to the common
 * options. True when anything was copied.
 */
static bool append_open_options(YDict *d, BlockDriverState *bs)
{
    bool found_any = false;
    if (!bs->options) {
        return false;
    }
    for (const YDictEntry *entry = ydict_first(bs->options); entry;
         entry = ydict_next(bs->options, entry)) {
        const char *key = ydict_entry_key(entry);
        bool of_child = false;
        for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
            const char *rest;
            // The character after the child's name has to be checked. For a child called "file",
            // the keys "file" and "file.filename" belong to it, while "filename" leaves "name"
            // over and is the node's own option.
            if (strstart(key, child->name, &rest) && (*rest == '\0' || *rest == '.')) {
                of_child = true;
                break;
            }
        }
        if (of_child || bdrv_is_common_option_key(key)) {
            continue;
        }
        YObject *value = ydict_entry_value(entry);
        // The value ends up in two dictionaries that are released separately, so d needs a
        // reference of its own.
        yobject_incref(value);
        ydict_put_obj(d, key, value);
        found_any = true;
    }
    return found_any;
}

// Rebuilds three descriptions: exact_filename, a plain name that alone reopens the node;
// full_open_options, the options that do so; and filename, the text shown to users, taken from the
// first where it exists and else from the second. The recursion follows the file link, so the
// backing chain is not refreshed.
void bdrv_refresh_filename(BlockDriverState *bs)
{
    const BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }

    /* The file's names are what this node's are built from. */
    if (bs->file) {
        bdrv_refresh_filename(bs->file->bs);
    }

    if (drv->bdrv_refresh_filename) {
        /* The driver knows best; it starts from nothing. */
        bs->exact_filename[0] = '\0';
        yobject_decref(bs->full_open_options);
        bs->full_open_options = nullptr;

        YDict *opts = ydict_new();
        // The result is not needed here: the driver gets the collected options and decides for
        // itself whether a plain name can express them. The driver must take a reference to keep
        // opts, as it is released right after.
        append_open_options(opts, bs);
        drv->bdrv_refresh_filename(bs, opts);
        yobject_decref(opts);
    } else if (bs->file) {
        /* A node over a file: the file's name is this node's, unless this
         * node has options of its own that the name cannot carry. */
        bs->exact_filename[0] = '\0';
        yobject_decref(bs->full_open_options);
        bs->full_open_options = nullptr;

        YDict *opts = ydict_new();
        bool has_open_options = append_open_options(opts, bs);
        BlockDriverState *file = bs->file->bs;

        // With an own option set, the file's name alone would reopen something different, so
        // exact_filename stays empty and the options below have to describe the node.
        if (file->exact_filename[0] && !has_open_options) {
            pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), file->exact_filename);
        }
        // Nests the file's description under "file", giving for instance a driver name, this
        // node's own options and the file's dictionary. The inner dictionary is shared, so it gets
        // another reference, while opts itself passes to the node. If the file has no description,
        // opts is dropped.
        if (file->full_open_options) {
            ydict_put_str(opts, "driver", drv->format_name);
            yobject_incref(file->full_open_options);
            ydict_put_obj(opts, "file", file->full_open_options);
            bs->full_open_options = opts;
        } else {
            yobject_decref(opts);
        }
    } else if (!bs->full_open_options && bs->options && ydict_size(bs->options)) {
        /* A protocol node without a refresh of its own: its options. */
        YDict *opts = ydict_new();
        append_open_options(opts, bs);
        ydict_put_str(opts, "driver", drv->format_name);
        if (bs->exact_filename[0]) {
            ydict_put_str(opts, "filename", bs->exact_filename);
        }
        bs->full_open_options = opts;
    }

    if (bs->exact_filename[0]) {
        pstrcpy(bs->filename, sizeof(bs->filename), bs->exact_filename);
    } else if (bs->full_open_options) {
        // The text is cut at the size of filename when the options are long, so it serves for
        // display; full_open_options keeps the complete set. When there is neither an exact name
        // nor options, the earlier filename is left standing.
        YString *json = yobject_to_json(bs->full_open_options);
        snprintf(bs->filename, sizeof(bs->filename), "json:%s", ystring_get_str(json));
        yobject_decref(json);
    }
}
