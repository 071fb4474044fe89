/*
 * Opening and reopening nodes.
 *
 * One recursive routine, bdrv_open_inherit, turns a file name and/or an
 * options dictionary into an open node: a reference to an existing node,
 * "json:" pseudo-filenames, options inherited through a child role, the
 * protocol chosen from the name, the file child opened beneath a format
 * node, probing of the format, the driver's open, the backing chain and the
 * optional temporary overlay. Whatever fails on the way is closed again:
 * an open either returns a complete node or leaves nothing behind.
 *
 * Reopening changes the flags and options of open nodes as one transaction
 * over a queue: every entry is prepared, and only when all preparations
 * succeed is every entry committed; otherwise the prepared ones are
 * aborted and every node keeps its old state.
 *
 * Options dictionaries handed to these routines are consumed by them.
 *
 * Thread: the host's thread; a reopened node stays drained for the whole
 * transaction.
 */
#include "yvor/osdep.h"

#include <unistd.h>
#include <vector>

#include "block/block_int.h"
#include "block/block-backend.h"
#include "block/yobject-util.h"
#include "yapi/util.h"
#include "yapi/visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/ymp/ybool.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/option.h"
#include "yvor/scope.h"
#include "win32/windows.h"

/* The options every node understands, whatever its driver. */
YvorOptsList bdrv_runtime_opts = {
    .name = "bdrv_common",
    .desc = {
        {.name = "node-name", .type = YVOR_OPT_STRING, .help = "Node name of the block device node"},
        {.name = "driver", .type = YVOR_OPT_STRING, .help = "Block driver to use for the node"},
        {.name = BDRV_OPT_CACHE_DIRECT, .type = YVOR_OPT_BOOL,
         .help = "Bypass software writeback cache on the host"},
        {.name = BDRV_OPT_CACHE_NO_FLUSH, .type = YVOR_OPT_BOOL, .help = "Ignore flush requests"},
        {.name = BDRV_OPT_READ_ONLY, .type = YVOR_OPT_BOOL,
         .help = "Node is opened in read-only mode"},
        {.name = "detect-zeroes", .type = YVOR_OPT_STRING,
         .help = "try to optimize zero writes (off, on, unmap)"},
        {.name = BDRV_OPT_DISCARD, .type = YVOR_OPT_STRING,
         .help = "discard operation (ignore/off, unmap/on)"},
        {.name = BDRV_OPT_FORCE_SHARE, .type = YVOR_OPT_BOOL,
         .help = "always accept other writers (default: off)"},
        {},
    },
};

/* ======================================================================
 * Flags and options
 * ====================================================================== */

int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough)
{
    *flags &= ~BDRV_O_CACHE_MODE_MASK;
    if (!strcmp(mode, "off") || !strcmp(mode, "none")) {
        *writethrough = false;
        *flags |= BDRV_O_CACHE_DIRECT;
    } else if (!strcmp(mode, "directsync")) {
        *writethrough = true;
        *flags |= BDRV_O_CACHE_DIRECT;
    } else if (!strcmp(mode, "writeback")) {
        *writethrough = false;
    } else if (!strcmp(mode, "unsafe")) {
        *writethrough = false;
        *flags |= BDRV_O_CACHE_NO_FLUSH;
    } else if (!strcmp(mode, "writethrough")) {
        *writethrough = true;
    } else {
        return -1;
    }
    return 0;
}

int bdrv_parse_discard_flags(const char *mode, int *flags)
{
    *flags &= ~BDRV_O_DISCARD_UNMAP;
    if (!strcmp(mode, "off") || !strcmp(mode, "ignore")) {
        /* discards are ignored */
    } else if (!strcmp(mode, "on") || !strcmp(mode, "unmap")) {
        *flags |= BDRV_O_DISCARD_UNMAP;
    } else {
        return -1;
    }
    return 0;
}

void update_options_from_flags(YDict *options, int flags)
{
    if (!ydict_haskey(options, BDRV_OPT_CACHE_DIRECT)) {
        ydict_put_bool(options, BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_CACHE_DIRECT);
    }
    if (!ydict_haskey(options, BDRV_OPT_CACHE_NO_FLUSH)) {
        ydict_put_bool(options, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_CACHE_NO_FLUSH);
    }
    if (!ydict_haskey(options, BDRV_OPT_READ_ONLY)) {
        ydict_put_bool(options, BDRV_OPT_READ_ONLY, !(flags & BDRV_O_READ_WRITE));
    }
}

void update_flags_from_options(int *flags, YvorOpts *opts)
{
    *flags &= ~BDRV_O_CACHE_MODE_MASK;

    yvor_assert(yvor_opt_find(opts, BDRV_OPT_CACHE_NO_FLUSH));
    if (yvor_opt_get_bool(opts, BDRV_OPT_CACHE_NO_FLUSH, false)) {
        *flags |= BDRV_O_CACHE_NO_FLUSH;
    }
    yvor_assert(yvor_opt_find(opts, BDRV_OPT_CACHE_DIRECT));
    if (yvor_opt_get_bool(opts, BDRV_OPT_CACHE_DIRECT, false)) {
        *flags |= BDRV_O_CACHE_DIRECT;
    }
    *flags &= ~BDRV_O_READ_WRITE;
    yvor_assert(yvor_opt_find(opts, BDRV_OPT_READ_ONLY));
    if (!yvor_opt_get_bool(opts, BDRV_OPT_READ_ONLY, false)) {
        *flags |= BDRV_O_READ_WRITE;
    }
}

int bdrv_open_flags(BlockDriverState *, int flags)
{
    int open_flags = flags;
    /* What the open road itself handles is none of the driver's business. */
    open_flags &= ~(BDRV_O_TEMP_SNAPSHOT | BDRV_O_SKIP_BACKING | BDRV_O_PROTOCOL);
    /* A temporary overlay is always writable. */
    if (flags & BDRV_O_TEMP_FILE) {
        open_flags |= BDRV_O_READ_WRITE;
    }
    return open_flags;
}

/* ======================================================================
 * Format probing
 * ====================================================================== */

int find_image_format(BlockBackend *file, const char *filename, const BlockDriver **pdrv,
                      Error **errp)
{
    *pdrv = nullptr;

    /* Nothing to look at: the data is taken as it is. */
    if (blk_is_sg(file) || !blk_is_inserted(file) || blk_getlength(file) == 0) {
        *pdrv = bdrv_find_format("raw");
        if (*pdrv) {
            return 0;
        }
    }

    uint8_t buf[BLOCK_PROBE_BUF_SIZE];
    int ret = blk_pread(file, 0, buf, sizeof(buf));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read image for determining its format");
        return ret;
    }
    const BlockDriver *drv = bdrv_probe_all(buf, ret, filename);
    if (!drv) {
        error_setg(errp, "Could not determine image format: No compatible driver found");
        return -ENOENT;
    }
    *pdrv = drv;
    return ret;
}

/* ======================================================================
 * Node names
 * ====================================================================== */

static void bdrv_assign_node_name(BlockDriverState *bs, const char *node_name, Error **errp)
{
    char *generated = nullptr;
    auto free_generated = yvor_scope_exit([&] { g_free(generated); });

    if (!node_name) {
        generated = id_generate(ID_BLOCK);
        node_name = generated;
    } else if (!id_wellformed(node_name)) {
        error_setg(errp, "Invalid node name");
        return;
    }
    /* Only 31 characters are kept: a longer name would be found by no
     * look-up of the name given, and two of them could end up equal. */
    if (strlen(node_name) >= sizeof(bs->node_name)) {
        error_setg(errp, "Node name too long");
        return;
    }
    if (blk_by_name(node_name)) {
        error_setg(errp, "node-name=%s is conflicting with a device id", node_name);
        return;
    }
    if (bdrv_find_node(node_name)) {
        error_setg(errp, "Duplicate node name");
        return;
    }
    bdrv_set_node_name(bs, node_name);
}

/* ======================================================================
 * Opening
 * ====================================================================== */

int bdrv_open_driver(BlockDriverState *bs, const BlockDriver *drv, const char *node_name,
                     YDict *options, int open_flags, Error **errp)
{
    Error *local_err = nullptr;
    int ret;

    bdrv_assign_node_name(bs, node_name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    bs->drv = drv;
    bs->read_only = !(bs->open_flags & BDRV_O_READ_WRITE);
    bs->opaque = g_malloc0((size_t)drv->instance_size);

    if (drv->bdrv_file_open) {
        yvor_assert(!drv->bdrv_needs_filename || bs->filename[0]);
        ret = drv->bdrv_file_open(bs, options, open_flags, &local_err);
    } else if (drv->bdrv_open) {
        ret = drv->bdrv_open(bs, options, open_flags, &local_err);
    } else {
        ret = 0;
    }

    if (ret < 0) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else if (bs->filename[0]) {
            error_setg_errno(errp, -ret, "Could not open '%s'", bs->filename);
        } else {
            error_setg_errno(errp, -ret, "Could not open image");
        }
        bs->drv = nullptr;
        if (bs->file) {
            BdrvChild *file = bs->file;
            bs->file = nullptr;
            bdrv_unref_child(bs, file);
        }
        g_free(bs->opaque);
        bs->opaque = nullptr;
        return ret;
    }

    ret = refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not refresh total sector count");
        return ret;
    }

    bdrv_refresh_limits(bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    yvor_assert(bdrv_opt_mem_align(bs) != 0);
    yvor_assert(bdrv_min_mem_align(bs) != 0);
    yvor_assert(bs->bl.request_alignment != 0 &&
                (bs->bl.request_alignment & (bs->bl.request_alignment - 1)) == 0);
    return 0;
}

BlockDriverState *bdrv_new_open_driver(const BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp)
{
    Error *local_err = nullptr;
    BlockDriverState *bs = bdrv_new();
    bs->open_flags = flags;
    bs->explicit_options = ydict_new();
    bs->options = ydict_new();
    update_options_from_flags(bs->options, flags);

    int ret = bdrv_open_driver(bs, drv, node_name, bs->options, flags, &local_err);
    if (ret < 0) {
        yobject_decref(bs->explicit_options);
        yobject_decref(bs->options);
        bs->explicit_options = nullptr;
        bs->options = nullptr;
        bdrv_unref(bs);
        error_propagate(errp, local_err);
        return nullptr;
    }
    return bs;
}

/*
 * Chooses the driver of the node from the options and the name and puts
 * the name where the protocol driver reads it. *flags gains or loses
 * BDRV_O_PROTOCOL to match the driver's kind.
 */
static int bdrv_fill_options(YDict **options, const char *filename, int *flags, Error **errp)
{
    const BlockDriver *drv = nullptr;
    bool protocol = (*flags & BDRV_O_PROTOCOL) != 0;
    bool parse_filename = false;
    Error *local_err = nullptr;

    const char *drvname = ydict_get_try_str(*options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(errp, "Unknown driver '%s'", drvname);
            return -ENOENT;
        }
        protocol = drv->bdrv_file_open != nullptr;
    }
    if (protocol) {
        *flags |= BDRV_O_PROTOCOL;
    } else {
        *flags &= ~BDRV_O_PROTOCOL;
    }

    update_options_from_flags(*options, *flags);

    if (protocol && filename) {
        if (!ydict_haskey(*options, "filename")) {
            ydict_put_str(*options, "filename", filename);
            parse_filename = true;
        } else {
            error_setg(errp, "Can't specify 'file' and 'filename' options at the same time");
            return -EINVAL;
        }
    }

    filename = ydict_get_try_str(*options, "filename");
    if (protocol && !drvname) {
        if (filename) {
            drv = bdrv_find_protocol(filename, parse_filename, &local_err);
            if (!drv) {
                /* Without a prefix the file protocol is chosen, which a
                 * build may lack. */
                if (!local_err) {
                    error_setg(&local_err, "Unknown driver '%s'", "file");
                }
                error_propagate(errp, local_err);
                return -EINVAL;
            }
            ydict_put_str(*options, "driver", drv->format_name);
        } else {
            error_setg(errp, "Must specify either driver or file");
            return -EINVAL;
        }
    }

    yvor_assert(drv || !protocol);

    if (drv && drv->bdrv_parse_filename && parse_filename) {
        /* The name may be changed by the parse: work on a copy. */
        char *name = g_strdup(filename);
        drv->bdrv_parse_filename(name, *options, &local_err);
        g_free(name);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        if (!drv->bdrv_needs_filename) {
            ydict_del(*options, "filename");
        }
    }
    return 0;
}

/* The options and flags of the temporary overlay of a node opened with
 * BDRV_O_TEMP_SNAPSHOT. */
static void bdrv_temp_snapshot_options(int *child_flags, YDict *child_options, int parent_flags,
                                       YDict *parent_options)
{
    *child_flags = (parent_flags & ~(BDRV_O_TEMP_SNAPSHOT | BDRV_O_AIO_NATIVE)) |
                   BDRV_O_TEMP_FILE;
    ydict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
    ydict_set_default_str(child_options, BDRV_OPT_CACHE_DIRECT, "off");
    ydict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
}

/*
 * The common part of every open: the common options, the checks they
 * imply, then the driver. `options` is the working copy; what the driver
 * does not consume stays in it.
 */
static int bdrv_open_common(BlockDriverState *bs, BlockBackend *file, YDict *options,
                            const BlockDriver *drv, Error **errp)
{
    Error *local_err = nullptr;
    const char *filename;
    const char *discard;
    const char *detect_zeroes;

    YvorOpts *opts = yvor_opts_create(&bdrv_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([&] { yvor_opts_del(opts); });
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    update_flags_from_options(&bs->open_flags, opts);

    bs->force_share = yvor_opt_get_bool(opts, BDRV_OPT_FORCE_SHARE, false);
    if (bs->force_share && (bs->open_flags & BDRV_O_READ_WRITE)) {
        error_setg(errp, BDRV_OPT_FORCE_SHARE "=on can only be used with read-only images");
        return -EINVAL;
    }

    filename = file ? blk_bs(file)->filename : ydict_get_try_str(options, "filename");
    if (drv->bdrv_needs_filename && (!filename || !filename[0])) {
        error_setg(errp, "The '%s' block driver requires a file name", drv->format_name);
        return -EINVAL;
    }

    bs->read_only = !(bs->open_flags & BDRV_O_READ_WRITE);
    if (bdrv_uses_whitelist() && !bdrv_is_whitelisted(drv, bs->read_only)) {
        if (!bs->read_only && bdrv_is_whitelisted(drv, true)) {
            error_setg(errp, "Driver '%s' can only be used for read-only devices",
                       drv->format_name);
        } else {
            error_setg(errp, "Driver '%s' is not whitelisted", drv->format_name);
        }
        return -ENOTSUP;
    }

    if (bs->open_flags & BDRV_O_COPY_ON_READ) {
        if (!bs->read_only) {
            bdrv_enable_copy_on_read(bs);
        } else {
            error_setg(errp, "Can't use copy-on-read on read-only device");
            return -EINVAL;
        }
    }

    discard = yvor_opt_get(opts, BDRV_OPT_DISCARD);
    if (discard && bdrv_parse_discard_flags(discard, &bs->open_flags) != 0) {
        error_setg(errp, "Invalid discard option");
        return -EINVAL;
    }

    detect_zeroes = yvor_opt_get(opts, "detect-zeroes");
    if (detect_zeroes) {
        int value = yapi_enum_parse(&BlockdevDetectZeroesOptions_lookup, detect_zeroes,
                                    BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        if (value == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP &&
            !(bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
            error_setg(errp, "setting detect-zeroes to unmap is not allowed without setting "
                             "discard operation to unmap");
            return -EINVAL;
        }
        bs->detect_zeroes = (BlockdevDetectZeroesOptions)value;
    }

    if (filename) {
        /* Names are kept whole: a cut name would later open another file. */
        if (strlen(filename) >= sizeof(bs->filename)) {
            error_setg(errp, "File name too long");
            return -ENAMETOOLONG;
        }
        pstrcpy(bs->filename, sizeof(bs->filename), filename);
    } else {
        bs->filename[0] = '\0';
    }
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->filename);

    return bdrv_open_driver(bs, drv, yvor_opt_get(opts, "node-name"), options,
                            bdrv_open_flags(bs, bs->open_flags), errp);
}

/* The options of a "json:" name as a flat dictionary, or null with errp. */
static YDict *parse_json_filename(const char *filename, Error **errp)
{
    Error *local_err = nullptr;
    bool has_prefix = strstart(filename, "json:", &filename);
    yvor_assert(has_prefix);

    YObject *options_obj = yobject_from_json(filename, &local_err);
    if (!options_obj) {
        if (local_err) {
            error_prepend(&local_err, "Could not parse the JSON options: ");
            error_propagate(errp, local_err);
        } else {
            error_setg(errp, "Could not parse the JSON options");
        }
        return nullptr;
    }
    YDict *options = yobject_to<YDict>(options_obj);
    if (!options) {
        yobject_decref(options_obj);
        error_setg(errp, "Invalid JSON object given");
        return nullptr;
    }
    ydict_flatten(options);
    return options;
}

static BlockDriverState *bdrv_append_temp_snapshot(BlockDriverState *bs, int flags,
                                                   YDict *snapshot_options, Error **errp);

BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                    YDict *options, int flags, BlockDriverState *parent,
                                    const BdrvChildRole *child_role, Error **errp)
{
    int ret;
    BlockBackend *file = nullptr;
    BlockDriverState *bs;
    const BlockDriver *drv = nullptr;
    const char *drvname;
    const char *backing;
    Error *local_err = nullptr;
    YDict *snapshot_options = nullptr;
    int snapshot_flags = 0;

    yvor_assert(!child_role || !flags);
    yvor_assert(!child_role == !parent);

    if (reference) {
        bool options_non_empty = options && ydict_size(options) > 0;
        yobject_decref(options);
        if (filename || options_non_empty) {
            error_setg(errp, "Cannot reference an existing block device with additional "
                             "options or a new filename");
            return nullptr;
        }
        bs = bdrv_lookup_bs(reference, reference, errp);
        if (!bs) {
            return nullptr;
        }
        bdrv_ref(bs);
        return bs;
    }

    bs = bdrv_new();
    if (!options) {
        options = ydict_new();
    }

    if (filename && g_str_has_prefix(filename, "json:")) {
        YDict *json_options = parse_json_filename(filename, &local_err);
        if (local_err) {
            goto fail;
        }
        /* Options given directly win over those of the name. */
        ydict_join(options, json_options, false);
        yobject_decref(json_options);
        filename = nullptr;
    }

    bs->explicit_options = ydict_clone_shallow(options);

    if (child_role) {
        bs->inherits_from = parent;
        child_role->inherit_options(&flags, options, parent->open_flags, parent->options);
    }

    ret = bdrv_fill_options(&options, filename, &flags, &local_err);
    if (local_err) {
        goto fail;
    }

    /* Read-write unless the options say read-only in so many words. */
    if (g_strcmp0(ydict_get_try_str(options, BDRV_OPT_READ_ONLY), "on") &&
        !ydict_get_try_bool(options, BDRV_OPT_READ_ONLY, false)) {
        flags |= (BDRV_O_READ_WRITE | BDRV_O_ALLOW_READ_WRITE);
    } else {
        flags &= ~BDRV_O_READ_WRITE;
    }

    if (flags & BDRV_O_TEMP_SNAPSHOT) {
        snapshot_options = ydict_new();
        bdrv_temp_snapshot_options(&snapshot_flags, snapshot_options, flags, options);
        /* The node opens read-only beneath its overlay. */
        ydict_del(options, BDRV_OPT_READ_ONLY);
        bdrv_backing_options(&flags, options, flags, options);
    }

    bs->open_flags = flags;
    bs->options = options;
    options = ydict_clone_shallow(options);

    drvname = ydict_get_try_str(options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(&local_err, "Unknown driver: '%s'", drvname);
            goto fail;
        }
    }
    yvor_assert(drvname || !(flags & BDRV_O_PROTOCOL));

    backing = ydict_get_try_str(options, "backing");
    if ((ydict_haskey(options, "backing") &&
         yobject_type(ydict_get(options, "backing")) == YTYPE_YNULL) ||
        (backing && !backing[0])) {
        if (backing) {
            warn_report("Use of \"backing\": \"\" is deprecated; use \"backing\": null instead");
        }
        flags |= BDRV_O_SKIP_BACKING;
        ydict_del(options, "backing");
    }

    if ((flags & BDRV_O_PROTOCOL) == 0) {
        BlockDriverState *file_bs =
            bdrv_open_child_bs(filename, options, "file", bs, &child_file, true, &local_err);
        if (local_err) {
            goto fail;
        }
        if (file_bs) {
            /* A probing backend that takes nothing holds the file node
             * instead of the open's reference; the driver finds the node
             * again by its name. */
            file = blk_new(0, BLK_PERM_ALL);
            ret = blk_insert_bs(file, file_bs, &local_err);
            bdrv_unref(file_bs);
            if (ret < 0) {
                goto fail;
            }
            ydict_put_str(options, "file", bdrv_get_node_name(file_bs));
        }
    }

    bs->probed = !drv;
    if (!drv && file) {
        ret = find_image_format(file, filename, &drv, &local_err);
        if (ret < 0) {
            goto fail;
        }
        ydict_put_str(bs->options, "driver", drv->format_name);
        ydict_put_str(options, "driver", drv->format_name);
    } else if (!drv) {
        error_setg(&local_err, "Must specify either driver or file");
        goto fail;
    }

    yvor_assert(!!(flags & BDRV_O_PROTOCOL) == !!drv->bdrv_file_open);
    yvor_assert(!(flags & BDRV_O_PROTOCOL) || !file);

    ret = bdrv_open_common(bs, file, options, drv, &local_err);
    if (ret < 0) {
        goto fail;
    }

    blk_unref(file);
    file = nullptr;

    if ((flags & BDRV_O_SKIP_BACKING) == 0) {
        ret = bdrv_open_backing_file(bs, options, "backing", &local_err);
        if (ret < 0) {
            goto close_and_fail;
        }
    }

    bdrv_refresh_filename(bs);

    if (ydict_size(options) != 0) {
        const YDictEntry *entry = ydict_first(options);
        if (flags & BDRV_O_PROTOCOL) {
            error_setg(&local_err, "Block protocol '%s' doesn't support the option '%s'",
                       drv->format_name, ydict_entry_key(entry));
        } else {
            error_setg(&local_err, "Block format '%s' does not support the option '%s'",
                       drv->format_name, ydict_entry_key(entry));
        }
        goto close_and_fail;
    }

    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        if (c->role->change_media) {
            c->role->change_media(c, true);
        }
    }

    yobject_decref(options);
    options = nullptr;

    if (snapshot_options) {
        BlockDriverState *snapshot_bs =
            bdrv_append_temp_snapshot(bs, snapshot_flags, snapshot_options, &local_err);
        snapshot_options = nullptr;
        if (local_err) {
            goto close_and_fail;
        }
        /* The overlay's backing link holds the node now. */
        bdrv_unref(bs);
        bs = snapshot_bs;
    }
    return bs;

fail:
    blk_unref(file);
    yobject_decref(snapshot_options);
    yobject_decref(bs->explicit_options);
    yobject_decref(bs->options);
    bs->explicit_options = nullptr;
    bs->options = nullptr;
    bs->inherits_from = nullptr;
    yobject_decref(options);
    bdrv_unref(bs);
    error_propagate(errp, local_err);
    return nullptr;

close_and_fail:
    bdrv_unref(bs);
    yobject_decref(snapshot_options);
    yobject_decref(options);
    error_propagate(errp, local_err);
    return nullptr;
}

BlockDriverState *bdrv_open(const char *filename, const char *reference, YDict *options,
                            int flags, Error **errp)
{
    return bdrv_open_inherit(filename, reference, options, flags, nullptr, nullptr, errp);
}

BlockDriverState *bdrv_open_child_bs(const char *filename, YDict *options,
                                     const char *bdref_key, BlockDriverState *parent,
                                     const BdrvChildRole *child_role, bool allow_none,
                                     Error **errp)
{
    BlockDriverState *bs = nullptr;
    YDict *image_options;
    char *bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    ydict_extract_subydict(options, &image_options, bdref_key_dot);
    g_free(bdref_key_dot);

    const char *reference = ydict_get_try_str(options, bdref_key);
    if (filename || reference || ydict_size(image_options)) {
        bs = bdrv_open_inherit(filename, reference, image_options, 0, parent, child_role, errp);
    } else {
        if (!allow_none) {
            error_setg(errp, "A block device must be specified for \"%s\"", bdref_key);
        }
        yobject_decref(image_options);
    }
    ydict_del(options, bdref_key);
    return bs;
}

BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildRole *child_role,
                           bool allow_none, Error **errp)
{
    BlockDriverState *bs =
        bdrv_open_child_bs(filename, options, bdref_key, parent, child_role, allow_none, errp);
    if (!bs) {
        return nullptr;
    }
    BdrvChild *c = bdrv_attach_child(parent, bs, bdref_key, child_role, errp);
    if (!c) {
        bdrv_unref(bs);
        return nullptr;
    }
    return c;
}

/*
 * One image of a backing chain while its backing file opens, and what
 * identifies the file it reads its own image from, the node of its file
 * link. A host file is known by device and inode, so that every name of it
 * (relative or absolute, through "." or a symbolic link) is the same file;
 * any other node (another protocol, or a format such as raw at an offset
 * of a file) by its driver and file name.
 */
typedef struct BdrvBackingOpen {
    bool host_file; /* dev and ino are valid */
    dev_t dev;
    ino_t ino;
    char *name; /* otherwise "driver:file name" (owned), or null: not known */
    /* A loop or the depth bound was found beneath: the error goes up the
     * chain as it is, with no prefix per image. */
    bool refused;
} BdrvBackingOpen;

static void bdrv_backing_open_identify(BlockDriverState *bs, BdrvBackingOpen *id)
{
    BlockDriverState *file = bs->file ? bs->file->bs : bs;
    const BlockDriver *drv = file->drv;
    if (!drv || !file->filename[0]) {
        return;
    }
    struct stat st;
    if (drv->bdrv_file_open && drv->protocol_name &&
        (!strcmp(drv->protocol_name, "file") || !strcmp(drv->protocol_name, "host_device")) &&
        _stati64(file->filename, &st) == 0) {
        id->host_file = true;
        id->dev = st.st_dev;
        id->ino = st.st_ino;
    } else {
        id->name = g_strdup_printf("%s:%s", drv->format_name, file->filename);
    }
}

static bool bdrv_backing_open_same_file(const BdrvBackingOpen *a, const BdrvBackingOpen *b)
{
    if (a->host_file || b->host_file) {
        return a->host_file && b->host_file && a->dev == b->dev && a->ino == b->ino;
    }
    return a->name && b->name && !strcmp(a->name, b->name);
}

/* The images above bs in the chain being opened: the nodes that bs's open
 * was started from (its inherits_from line) and that are opening their
 * backing files now. */
static BlockDriverState *bdrv_backing_open_above(BlockDriverState *bs)
{
    BlockDriverState *a = bs->inherits_from;
    while (a && !a->backing_open) {
        a = a->inherits_from;
    }
    return a;
}

/* After a refusal at bs: every image above passes the error on as it is. */
static void bdrv_backing_open_refused(BlockDriverState *bs)
{
    for (BlockDriverState *a = bdrv_backing_open_above(bs); a; a = bdrv_backing_open_above(a)) {
        a->backing_open->refused = true;
    }
}

/*
 * Before bs, an image of the chain, opens its backing file: fails when bs
 * is the same file as an image above it (its backing file would be what it
 * was the last time round, for ever) or when the chain would grow past
 * BDRV_BACKING_CHAIN_MAX images.
 */
static int bdrv_backing_chain_check(BlockDriverState *bs, const BdrvBackingOpen *self, Error **errp)
{
    BlockDriverState *overlay = bdrv_backing_open_above(bs); /* bs is its backing file */
    BlockDriverState *again = nullptr;                       /* the image above that bs repeats */
    BlockDriverState *top = bs;
    int images = 1;
    for (BlockDriverState *a = overlay; a; a = bdrv_backing_open_above(a)) {
        if (!again && bdrv_backing_open_same_file(a->backing_open, self)) {
            again = a;
        }
        top = a;
        images++;
    }
    if (again) {
        error_setg(errp, "Backing chain loops: the backing file '%s' of '%s' is '%s' again",
                   bs->filename, overlay->filename, again->filename);
    } else if (images >= BDRV_BACKING_CHAIN_MAX) {
        error_setg(errp, "Backing chain of '%s' is longer than %d images", top->filename,
                   BDRV_BACKING_CHAIN_MAX);
    } else {
        return 0;
    }
    bdrv_backing_open_refused(bs);
    return -EINVAL;
}

/* Whether linking backing_hd (a node found by reference) beneath bs would
 * close a circle: bs or an image above it is in backing_hd's chain. */
static bool bdrv_backing_ref_loops(BlockDriverState *bs, BlockDriverState *backing_hd)
{
    for (BlockDriverState *a = bs; a; a = bdrv_backing_open_above(a)) {
        if (bdrv_chain_contains(backing_hd, a)) {
            return true;
        }
    }
    return false;
}

int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp)
{
    char *backing_filename = nullptr;
    char *bdref_key_dot;
    const char *reference;
    BlockDriverState *backing_hd;
    YDict *options;
    YDict *own_parent_options = nullptr;
    Error *local_err = nullptr;

    if (bs->backing) {
        return 0;
    }
    if (!parent_options) {
        own_parent_options = ydict_new();
        parent_options = own_parent_options;
    }
    auto cleanup = yvor_scope_exit([&] {
        g_free(backing_filename);
        yobject_decref(own_parent_options);
    });

    bs->open_flags &= ~BDRV_O_SKIP_BACKING;

    bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    ydict_extract_subydict(parent_options, &options, bdref_key_dot);
    g_free(bdref_key_dot);

    reference = ydict_get_try_str(parent_options, bdref_key);
    if (reference || ydict_haskey(options, "file.filename")) {
        /* the sub-options or the reference say what to open */
    } else if (bs->backing_file[0] == '\0' && ydict_size(options) == 0) {
        yobject_decref(options);
        return 0;
    } else if (bs->backing_file[0] != '\0') {
        backing_filename = (char *)g_malloc0(PATH_MAX);
        bdrv_get_full_backing_filename(bs, backing_filename, PATH_MAX, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            yobject_decref(options);
            return -EINVAL;
        }
    }

    if (!bs->drv || !bs->drv->supports_backing) {
        error_setg(errp, "Driver doesn't support backing files");
        yobject_decref(options);
        return -EINVAL;
    }

    if (!reference && bs->backing_format[0] != '\0' && !ydict_haskey(options, "driver")) {
        ydict_put_str(options, "driver", bs->backing_format);
    }

    BdrvBackingOpen self = {};
    bdrv_backing_open_identify(bs, &self);
    auto forget_self = yvor_scope_exit([&] { g_free(self.name); });
    if (bdrv_backing_chain_check(bs, &self, errp) < 0) {
        bs->open_flags |= BDRV_O_SKIP_BACKING;
        yobject_decref(options);
        return -EINVAL;
    }

    bs->backing_open = &self;
    backing_hd = bdrv_open_inherit(backing_filename, reference, options, 0, bs, &child_backing,
                                   &local_err);
    bs->backing_open = nullptr;
    if (backing_hd && reference && bdrv_backing_ref_loops(bs, backing_hd)) {
        error_setg(&local_err, "Backing chain loops: the node '%s' is already in the chain of '%s'",
                   bdrv_get_device_or_node_name(backing_hd), bdrv_get_device_or_node_name(bs));
        bdrv_unref(backing_hd);
        backing_hd = nullptr;
        self.refused = true;
        bdrv_backing_open_refused(bs);
    }
    if (!backing_hd) {
        bs->open_flags |= BDRV_O_SKIP_BACKING;
        /* A refused chain says so in one message, not one prefix per image. */
        if (!self.refused) {
            error_prepend(&local_err, "Could not open backing file: ");
        }
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    /* Nodes of one graph share one event-loop context. The link takes its
     * own reference to the backing node: the open's is dropped. */
    bdrv_set_aio_context(backing_hd, bdrv_get_aio_context(bs));
    bdrv_set_backing_hd(bs, backing_hd, &local_err);
    bdrv_unref(backing_hd);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    ydict_del(parent_options, bdref_key);
    return 0;
}

BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp)
{
    const char *reference = nullptr;
    YDict *ydict = nullptr;

    if (ref->type == YTYPE_YSTRING) {
        reference = ref->u.reference;
    } else {
        BlockdevOptions *options = &ref->u.definition;
        YObject *obj = nullptr;
        Error *local_err = nullptr;
        Visitor *v = yobject_output_visitor_new(&obj);
        visit_type_BlockdevOptions(v, nullptr, &options, &local_err);
        if (local_err) {
            visit_free(v);
            error_propagate(errp, local_err);
            return nullptr;
        }
        visit_complete(v, &obj);
        visit_free(v);

        ydict = yobject_to<YDict>(obj);
        ydict_flatten(ydict);
        ydict_set_default_str(ydict, BDRV_OPT_CACHE_DIRECT, "off");
        ydict_set_default_str(ydict, BDRV_OPT_CACHE_NO_FLUSH, "off");
        ydict_set_default_str(ydict, BDRV_OPT_READ_ONLY, "off");
    }
    return bdrv_open_inherit(nullptr, reference, ydict, 0, nullptr, nullptr, errp);
}

/* ---- the temporary overlay ---- */

static BlockDriverState *bdrv_append_temp_snapshot(BlockDriverState *bs, int flags,
                                                   YDict *snapshot_options, Error **errp)
{
    char *tmp_filename = (char *)g_malloc0(PATH_MAX);
    BlockDriverState *bs_snapshot = nullptr;
    const BlockDriver *drv;
    YvorOpts *opts = nullptr;
    Error *local_err = nullptr;
    int ret;
    auto cleanup = yvor_scope_exit([&] {
        yobject_decref(snapshot_options);
        g_free(tmp_filename);
    });

    int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        error_setg_errno(errp, (int)-total_size, "Could not get image size");
        return nullptr;
    }

    ret = get_tmp_filename(tmp_filename, PATH_MAX);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not get temporary filename");
        return nullptr;
    }

    /* The overlay is a qcow2 image; without that format nothing is made. */
    drv = bdrv_find_format("qcow2");
    if (!drv || !drv->create_opts) {
        error_setg(errp, "Could not create temporary overlay '%s': Unknown driver 'qcow2'",
                   tmp_filename);
        unlink(tmp_filename);
        return nullptr;
    }
    opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
    yvor_opt_set_number(opts, "size", total_size, &error_abort);
    ret = bdrv_create(drv, tmp_filename, opts, &local_err);
    yvor_opts_del(opts);
    if (ret < 0) {
        error_prepend(&local_err, "Could not create temporary overlay '%s': ", tmp_filename);
        error_propagate(errp, local_err);
        unlink(tmp_filename);
        return nullptr;
    }

    ydict_put_str(snapshot_options, "file.driver", "file");
    ydict_put_str(snapshot_options, "file.filename", tmp_filename);
    ydict_put_str(snapshot_options, "driver", "qcow2");

    bs_snapshot = bdrv_open(nullptr, nullptr, snapshot_options, flags, errp);
    snapshot_options = nullptr;
    if (!bs_snapshot) {
        /* Once opened, the overlay's file deletes itself when it closes. */
        return nullptr;
    }

    /* The append drops a reference to the overlay: the one returned is
     * taken here. */
    bdrv_ref(bs_snapshot);
    bdrv_append(bs_snapshot, bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        bdrv_unref(bs_snapshot);
        return nullptr;
    }
    return bs_snapshot;
}

/* ======================================================================
 * Reopening
 * ====================================================================== */

static void bdrv_join_options(BlockDriverState *bs, YDict *options, YDict *old_options)
{
    if (bs->drv && bs->drv->bdrv_join_options) {
        bs->drv->bdrv_join_options(options, old_options);
    } else {
        ydict_join(options, old_options, false);
    }
}

static BlockReopenQueueEntry *reopen_queue_find(BlockReopenQueue *q, BlockDriverState *bs)
{
    for (BlockReopenQueueEntry *e = q->entries.first; e; e = q->entries.next(e)) {
        if (e->state.bs == bs) {
            return e;
        }
    }
    return nullptr;
}

static BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                                 YDict *options, int flags,
                                                 const BdrvChildRole *role,
                                                 YDict *parent_options, int parent_flags)
{
    yvor_assert(bs != nullptr);
    yvor_assert(yvor_atomic(bs->quiesce_counter).load() > 0);

    if (!bs_queue) {
        bs_queue = g_new0(BlockReopenQueue, 1);
    }
    if (!options) {
        options = ydict_new();
    }

    BlockReopenQueueEntry *bs_entry = reopen_queue_find(bs_queue, bs);

    /* Options passed in, then the flags (top level only). */
    if (!parent_options) {
        update_options_from_flags(options, flags);
    }

    /* Then what was explicitly asked for before. */
    YDict *old_options =
        ydict_clone_shallow(bs_entry ? bs_entry->state.explicit_options : bs->explicit_options);
    bdrv_join_options(bs, options, old_options);
    yobject_decref(old_options);

    YDict *explicit_options = ydict_clone_shallow(options);

    /* Then what the parent passes on. */
    if (parent_options) {
        yvor_assert(!flags);
        role->inherit_options(&flags, options, parent_flags, parent_options);
        YvorOpts *opts = yvor_opts_create(&bdrv_runtime_opts, nullptr, 0, &error_abort);
        YDict *options_copy = ydict_clone_shallow(options);
        Error *local_err = nullptr;
        yvor_opts_absorb_ydict(opts, options_copy, &local_err);
        /* A bad value is reported by the preparation; the correction needs
         * every flag option, so it is only made from a complete set. */
        if (!local_err) {
            update_flags_from_options(&flags, opts);
        }
        error_free(local_err);
        yvor_opts_del(opts);
        yobject_decref(options_copy);
    }

    /* Then the node's other current options. */
    old_options = ydict_clone_shallow(bs->options);
    bdrv_join_options(bs, options, old_options);
    yobject_decref(old_options);

    flags &= ~BDRV_O_PROTOCOL;
    if (flags & BDRV_O_READ_WRITE) {
        flags |= BDRV_O_ALLOW_READ_WRITE;
    }

    if (!bs_entry) {
        bs_entry = g_new0(BlockReopenQueueEntry, 1);
        bs_queue->entries.insert_tail(bs_entry);
    } else {
        yobject_decref(bs_entry->state.options);
        yobject_decref(bs_entry->state.explicit_options);
    }

    bs_entry->state.bs = bs;
    bs_entry->state.options = options;
    bs_entry->state.explicit_options = explicit_options;
    bs_entry->state.flags = flags;
    bs_entry->state.perm = UINT64_MAX;
    bs_entry->state.shared_perm = 0;

    /* Children the node opened itself follow it; referenced ones do not. */
    for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
        if (child->bs->inherits_from != bs) {
            continue;
        }
        YDict *new_child_options;
        char *child_key_dot = g_strdup_printf("%s.", child->name);
        ydict_extract_subydict(options, &new_child_options, child_key_dot);
        g_free(child_key_dot);
        bdrv_reopen_queue_child(bs_queue, child->bs, new_child_options, 0, child->role, options,
                                flags);
    }
    return bs_queue;
}

BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockDriverState *bs,
                                    YDict *options, int flags)
{
    return bdrv_reopen_queue_child(bs_queue, bs, options, flags, nullptr, nullptr, 0);
}

static bool node_can_write(BlockDriverState *bs)
{
    return !bdrv_is_read_only(bs) && !(bs->open_flags & BDRV_O_INACTIVE);
}

int bdrv_reopen_multiple(AioContext *, BlockReopenQueue *bs_queue, Error **errp)
{
    int ret = -1;
    Error *local_err = nullptr;
    BlockReopenQueueEntry *bs_entry;

    yvor_assert(bs_queue != nullptr);

    for (bs_entry = bs_queue->entries.first; bs_entry; bs_entry = bs_queue->entries.next(bs_entry)) {
        yvor_assert(yvor_atomic(bs_entry->state.bs->quiesce_counter).load() > 0);
        if (bdrv_reopen_prepare(&bs_entry->state, bs_queue, &local_err)) {
            error_propagate(errp, local_err);
            goto cleanup;
        }
        bs_entry->prepared = true;
    }

    {
        /* Bitmaps are made writable once every node of the queue, the
         * children below included, has its new flags: the driver writes
         * the change through them. */
        std::vector<bool> could_write;
        for (bs_entry = bs_queue->entries.first; bs_entry;
             bs_entry = bs_queue->entries.next(bs_entry)) {
            could_write.push_back(node_can_write(bs_entry->state.bs));
        }
        for (bs_entry = bs_queue->entries.first; bs_entry;
             bs_entry = bs_queue->entries.next(bs_entry)) {
            bdrv_reopen_commit(&bs_entry->state);
        }
        size_t i = 0;
        for (bs_entry = bs_queue->entries.first; bs_entry;
             bs_entry = bs_queue->entries.next(bs_entry), i++) {
            BlockDriverState *bs = bs_entry->state.bs;
            if (!could_write[i] && node_can_write(bs) && bs->drv->bdrv_reopen_bitmaps_rw) {
                Error *bitmap_err = nullptr;
                if (bs->drv->bdrv_reopen_bitmaps_rw(bs, &bitmap_err) < 0) {
                    error_reportf_err(bitmap_err, "%s: Failed to make dirty bitmaps writable: ",
                                      bdrv_get_node_name(bs));
                }
            }
        }
    }
    ret = 0;

cleanup:
    while ((bs_entry = bs_queue->entries.pop_head())) {
        if (ret) {
            if (bs_entry->prepared) {
                bdrv_reopen_abort(&bs_entry->state);
            } else {
                yobject_decref(bs_entry->state.explicit_options);
            }
        }
        yobject_decref(bs_entry->state.options);
        g_free(bs_entry);
    }
    g_free(bs_queue);
    return ret;
}

int bdrv_reopen(BlockDriverState *bs, int bdrv_flags, Error **errp)
{
    Error *local_err = nullptr;

    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, nullptr, bdrv_flags);
    int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), queue, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
    }
    bdrv_subtree_drained_end(bs);
    return ret;
}

/* The parent node of link c when the queue holds it, or null. */
static BlockReopenQueueEntry *find_parent_in_reopen_queue(BlockReopenQueue *q, BdrvChild *c)
{
    for (BlockReopenQueueEntry *e = q->entries.first; e; e = q->entries.next(e)) {
        BlockDriverState *bs = e->state.bs;
        for (BdrvChild *child = bs->children.first; child; child = bs->children.next(child)) {
            if (child == c) {
                return e;
            }
        }
    }
    return nullptr;
}

/* The node's cumulative permissions once the queued parents are reopened. */
static void bdrv_reopen_perm(BlockReopenQueue *q, BlockDriverState *bs, uint64_t *perm,
                             uint64_t *shared)
{
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared_perms = BLK_PERM_ALL;

    for (BdrvChild *c = bs->parents.first; c; c = bs->parents.next(c)) {
        BlockReopenQueueEntry *parent = find_parent_in_reopen_queue(q, c);
        uint64_t nperm, nshared;
        if (!parent) {
            nperm = c->perm;
            nshared = c->shared_perm;
        } else {
            bdrv_child_perm(parent->state.bs, bs, c, c->role, q, parent->state.perm,
                            parent->state.shared_perm, &nperm, &nshared);
        }
        cumulative_perms |= nperm;
        cumulative_shared_perms &= nshared;
    }
    *perm = cumulative_perms;
    *shared = cumulative_shared_perms;
}

int bdrv_reopen_prepare(BDRVReopenState *reopen_state, BlockReopenQueue *queue, Error **errp)
{
    int ret = -1;
    Error *local_err = nullptr;
    BlockDriverState *bs = reopen_state->bs;
    const BlockDriver *drv = bs->drv;
    bool driver_prepared = false;
    bool perm_checked = false;
    const char *value;

    yvor_assert(reopen_state != nullptr);
    yvor_assert(drv != nullptr);

    YvorOpts *opts = yvor_opts_create(&bdrv_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([&] { yvor_opts_del(opts); });
    /* An entry that fails is not aborted by the transaction: undo here what
     * this preparation already did, so the driver keeps nothing prepared. */
    auto undo = yvor_scope_exit([&] {
        if (perm_checked) {
            bdrv_abort_perm_update(bs);
        }
        if (driver_prepared && drv->bdrv_reopen_abort) {
            drv->bdrv_reopen_abort(reopen_state);
        }
    });
    yvor_opts_absorb_ydict(opts, reopen_state->options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    update_flags_from_options(&reopen_state->flags, opts);

    /* These two cannot change: put them back so that the final comparison
     * catches a different value. */
    value = yvor_opt_get(opts, "node-name");
    if (value) {
        ydict_put_str(reopen_state->options, "node-name", value);
    }
    value = yvor_opt_get(opts, "driver");
    if (value) {
        ydict_put_str(reopen_state->options, "driver", value);
    }

    /* Only copy-on-read can refuse read-only here: the reopen may make any
     * node writable, whatever it was allowed at open. */
    ret = bdrv_can_set_read_only(bs, !(reopen_state->flags & BDRV_O_READ_WRITE), true, errp);
    if (ret < 0) {
        return ret;
    }

    bdrv_reopen_perm(queue, bs, &reopen_state->perm, &reopen_state->shared_perm);

    ret = bdrv_flush(bs);
    if (ret) {
        error_setg_errno(errp, -ret, "Error flushing drive");
        return ret;
    }

    if (drv->bdrv_reopen_prepare) {
        ret = drv->bdrv_reopen_prepare(reopen_state, queue, &local_err);
        if (ret) {
            if (local_err) {
                error_propagate(errp, local_err);
            } else {
                error_setg(errp, "failed while preparing to reopen image '%s'", bs->filename);
            }
            return ret;
        }
        driver_prepared = true;
    } else {
        error_setg(errp, "Block format '%s' used by node '%s' does not support reopening files",
                   drv->format_name, bdrv_get_device_or_node_name(bs));
        return -1;
    }

    /* Whatever nobody consumed must be what the node has now. */
    for (const YDictEntry *entry = ydict_first(reopen_state->options); entry;
         entry = ydict_next(reopen_state->options, entry)) {
        const char *key = ydict_entry_key(entry);
        YObject *new_value = ydict_entry_value(entry);
        YObject *old_value = ydict_get(bs->options, key);
        if (!old_value || !yobject_is_equal(new_value, old_value)) {
            error_setg(errp, "Cannot change the option '%s'", key);
            return -EINVAL;
        }
    }

    perm_checked = true;
    ret = bdrv_check_perm(bs, queue, reopen_state->perm, reopen_state->shared_perm, nullptr,
                          errp);
    if (ret < 0) {
        return ret;
    }
    undo.release();
    return 0;
}

void bdrv_reopen_commit(BDRVReopenState *reopen_state)
{
    yvor_assert(reopen_state != nullptr);
    BlockDriverState *bs = reopen_state->bs;
    const BlockDriver *drv = bs->drv;
    yvor_assert(drv != nullptr);

    if (drv->bdrv_reopen_commit) {
        drv->bdrv_reopen_commit(reopen_state);
    }

    yobject_decref(bs->explicit_options);
    bs->explicit_options = reopen_state->explicit_options;
    reopen_state->explicit_options = nullptr;
    bs->open_flags = reopen_state->flags;
    bs->read_only = !(reopen_state->flags & BDRV_O_READ_WRITE);

    bdrv_refresh_limits(bs, nullptr);
    bdrv_set_perm(bs, reopen_state->perm, reopen_state->shared_perm);
}

void bdrv_reopen_abort(BDRVReopenState *reopen_state)
{
    yvor_assert(reopen_state != nullptr);
    const BlockDriver *drv = reopen_state->bs->drv;
    yvor_assert(drv != nullptr);

    if (drv->bdrv_reopen_abort) {
        drv->bdrv_reopen_abort(reopen_state);
    }
    yobject_decref(reopen_state->explicit_options);
    reopen_state->explicit_options = nullptr;
    bdrv_abort_perm_update(reopen_state->bs);
}
