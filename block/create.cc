/*
 * Image creation: running a driver's option-based creation and waiting for
 * it, creating the file beneath an image through the protocol its name
 * selects, complete image creation with backing-file checks and size
 * inference, and creation from a schema record.
 *
 * A creation runs as a coroutine; outside one, the caller enters it and
 * polls the main context until the result slot changes. Creation is not
 * undone on failure: what a driver wrote stays.
 *
 * Thread: the host's thread.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/yobject-util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/option.h"

// Creates image files, either from option lists or from a typed record, by handing the work to a
// driver callback that runs in a coroutine. The request travels in a small struct on the caller's
// stack, which holds the arguments and the result; the caller does not return before the result is
// set, so the struct outlives the coroutine's use of it. Image creation by format name first
// merges the format's and the protocol's options, settles the backing file and the size, and then
// joins the same path as plain file creation. The record helper creates and opens the file first,
// then builds a record that refers to it by node name.
typedef struct CreateCo {
    const BlockDriver *drv;
    // A private copy, freed by bdrv_create on its way out.
    char *filename;
    YvorOpts *opts;
    // RESULT_PENDING until the driver callback has returned; bdrv_create polls on this value.
    int ret;
    Error *err;
} CreateCo;

static void coroutine_fn bdrv_create_co_entry(void *opaque)
{
    CreateCo *cco = (CreateCo *)opaque;
    Error *local_err = nullptr;
    yvor_assert(cco->drv);

    int ret = cco->drv->bdrv_co_create_opts(cco->filename, cco->opts, &local_err);
    // The error is stored before ret, because a changed ret is what tells the waiting caller that
    // the outcome is complete.
    error_propagate(&cco->err, local_err);
    cco->ret = ret;
}

// Returns the driver's result. A negative result without an error from the driver still gets a
// generic message built from the errno, so callers that look only at errp see the failure too.
int bdrv_create(const BlockDriver *drv, const char *filename, YvorOpts *opts, Error **errp)
{
    CreateCo cco = {
        .drv = drv,
        .filename = g_strdup(filename),
        .opts = opts,
        .ret = RESULT_PENDING,
        .err = nullptr,
    };
    int ret;

    if (!drv->bdrv_co_create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        ret = -ENOTSUP;
        goto out;
    }

    // Already in a coroutine, the callback can run directly and yield as part of the caller, so
    // ret is final when the call returns. Otherwise a new coroutine may yield before it is done,
    // which is why the other branch has to poll.
    if (yvor_in_coroutine()) {
        bdrv_create_co_entry(&cco);
    } else {
        Coroutine *co = yvor_coroutine_create(bdrv_create_co_entry, &cco);
        yvor_coroutine_enter(co);
        while (cco.ret == RESULT_PENDING) {
            aio_poll(yvor_get_aio_context(), true);
        }
    }

    ret = cco.ret;
    if (ret < 0) {
        if (cco.err) {
            error_propagate(errp, cco.err);
        } else {
            error_setg_errno(errp, -ret, "Could not create image");
        }
    }

out:
    g_free(cco.filename);
    return ret;
}

// Chooses the driver from the protocol of the name and not from an image format, so what gets
// created is the plain file or its equivalent beneath an image.
int bdrv_create_file(const char *filename, YvorOpts *opts, Error **errp)
{
    Error *local_err = nullptr;
    const BlockDriver *drv = bdrv_find_protocol(filename, true, &local_err);
    if (!drv) {
        error_propagate(errp, local_err);
        return -ENOENT;
    }
    return bdrv_create(drv, filename, opts, errp);
}

// Takes over the caller's reference to options and drops it on success and on failure alike. On
// success the caller receives the record and a reference to the opened node in *file; on failure
// *file stays null.
int bdrv_create_record_from_opts(const char *filename, YvorOpts *opts, YDict *options,
                                 const YDictRenames *renames, const char *driver,
                                 BlockdevCreateOptions **record, BlockDriverState **file,
                                 Error **errp)
{
    *record = nullptr;
    *file = nullptr;
    // Renaming comes first, so that a bad key is reported before anything is created.
    if (renames && !ydict_rename_keys(options, renames, errp)) {
        yobject_decref(options);
        return -EINVAL;
    }
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        yobject_decref(options);
        return ret;
    }
    BlockDriverState *bs = bdrv_open(
        filename, nullptr, nullptr, BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        yobject_decref(options);
        return -EIO;
    }
    ydict_put_str(options, "driver", driver);
    // The record names the node instead of containing it, so the node has to stay open for as long
    // as the record is in use. That is why bs is handed to the caller.
    ydict_put_str(options, "file", bdrv_get_node_name(bs));
    // The flat dictionary is turned into the nested form that the visitor reads. Only the crumpled
    // object is needed from here on.
    YObject *crumpled = ydict_crumple(options, errp);
    yobject_decref(options);
    if (!crumpled) {
        bdrv_unref(bs);
        return -EINVAL;
    }
    Visitor *v = yobject_input_visitor_new_keyval(crumpled);
    Error *local_err = nullptr;
    visit_type_BlockdevCreateOptions(v, nullptr, record, &local_err);
    visit_free(v);
    yobject_decref(crumpled);
    if (local_err) {
        error_propagate(errp, local_err);
        bdrv_unref(bs);
        return -EINVAL;
    }
    *file = bs;
    return 0;
}

// Reports failure only through errp. The steps build on each other: merge the option lists, apply
// the options string, then the explicit backing arguments, then work out the size, and only then
// create.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp)
{
    YvorOptsList *create_opts = nullptr;
    YvorOpts *opts = nullptr;
    const char *backing_fmt;
    const char *backing_file;
    int64_t size;
    const BlockDriver *drv;
    const BlockDriver *proto_drv;
    Error *local_err = nullptr;
    int ret = 0;

    drv = bdrv_find_format(fmt);
    if (!drv) {
        error_setg(errp, "Unknown file format '%s'", fmt);
        return;
    }

    proto_drv = bdrv_find_protocol(filename, true, errp);
    if (!proto_drv) {
        return;
    }

    if (!drv->create_opts) {
        error_setg(errp, "Format driver '%s' does not support image creation",
                   drv->format_name);
        return;
    }
    if (!proto_drv->create_opts) {
        error_setg(errp, "Protocol driver '%s' does not support image creation",
                   proto_drv->format_name);
        return;
    }

    // Both lists are merged so that one options string can set format options as well as protocol
    // options.
    create_opts = yvor_opts_append(create_opts, drv->create_opts);
    create_opts = yvor_opts_append(create_opts, proto_drv->create_opts);

    opts = yvor_opts_create(create_opts, nullptr, 0, &error_abort);
    // Stored before the string is parsed. The size is read back from opts further down, not taken
    // from img_size, so that a size given in the string can count.
    yvor_opt_set_number(opts, "size", (int64_t)img_size, &error_abort);

    if (options) {
        yvor_opts_do_parse(opts, options, nullptr, &local_err);
        if (local_err) {
            // The detailed parse error is printed here, while the caller gets the general message
            // that names the format.
            error_report_err(local_err);
            local_err = nullptr;
            error_setg(errp, "Invalid options for file format '%s'", fmt);
            goto out;
        }
    }

    if (base_filename) {
        yvor_opt_set(opts, "backing_file", base_filename, &local_err);
        if (local_err) {
            // The setter's own error is replaced by one that tells the user which format lacks the
            // option.
            error_free(local_err);
            local_err = nullptr;
            error_setg(errp, "Backing file not supported for file format '%s'", fmt);
            goto out;
        }
    }
    if (base_fmt) {
        yvor_opt_set(opts, "backing_fmt", base_fmt, &local_err);
        if (local_err) {
            error_free(local_err);
            local_err = nullptr;
            error_setg(errp, "Backing file format not supported for file format '%s'", fmt);
            goto out;
        }
    }

    backing_file = yvor_opt_get(opts, "backing_file");
    // The names are compared as text. Creating the image over its own backing file would destroy
    // the data it is meant to build on.
    if (backing_file && !strcmp(filename, backing_file)) {
        error_setg(errp, "Error: Trying to create an image with the same filename as the "
                         "backing file");
        goto out;
    }

    backing_fmt = yvor_opt_get(opts, "backing_fmt");

    /* (uint64)-1 stands for "no size given". */
    size = (int64_t)yvor_opt_get_size(opts, "size", img_size);

    // With BDRV_O_SKIP_BACKING the backing file is not opened, so no size can be taken from it; if
    // none was given, the check after this block fails the call.
    if (backing_file && !(flags & BDRV_O_SKIP_BACKING)) {
        char *full_backing = (char *)g_malloc0(PATH_MAX);
        bdrv_get_full_backing_filename_from_filename(filename, backing_file, full_backing,
                                                     PATH_MAX, &local_err);
        if (local_err) {
            g_free(full_backing);
            error_propagate(errp, local_err);
            goto out;
        }

        // The backing image is only inspected, so it is opened without write access and without a
        // temporary snapshot.
        int back_flags = flags & ~(BDRV_O_READ_WRITE | BDRV_O_TEMP_SNAPSHOT | BDRV_O_SKIP_BACKING);
        YDict *backing_options = ydict_new();
        if (backing_fmt) {
            ydict_put_str(backing_options, "driver", backing_fmt);
        }
        ydict_put_bool(backing_options, BDRV_OPT_FORCE_SHARE, true);

        BlockDriverState *bs =
            bdrv_open(full_backing, nullptr, backing_options, back_flags, &local_err);
        g_free(full_backing);
        // An open failure is fatal only when the size had to come from the backing file. With a
        // size given it becomes a warning and creation goes on.
        if (!bs && size != -1) {
            /* The backing file is only needed for its size, which is known. */
            warn_reportf_err(local_err, "Could not verify backing image. This may become an "
                                        "error in future versions.\n");
            local_err = nullptr;
        } else if (!bs) {
            error_append_hint(&local_err, "Could not open backing image to determine size.\n");
            error_propagate(errp, local_err);
            goto out;
        } else {
            if (size == -1) {
                size = bdrv_getlength(bs);
                if (size < 0) {
                    error_setg_errno(errp, (int)-size, "Could not get size of '%s'",
                                     backing_file);
                    bdrv_unref(bs);
                    goto out;
                }
                // The driver reads the size from opts, not from this local variable. For a 1 GiB
                // backing image and no size given, 1073741824 replaces the -1 stored earlier.
                yvor_opt_set_number(opts, "size", size, &error_abort);
            }
            bdrv_unref(bs);
        }
    }

    if (size == -1) {
        error_setg(errp, "Image creation needs a size parameter");
        goto out;
    }

    // Printed after the size is settled, so the options shown are those the driver will get, and
    // flushed so that the line appears before creation starts.
    if (!quiet) {
        printf("Formatting '%s', fmt=%s ", filename, fmt);
        yvor_opts_print(opts, " ");
        puts("");
        fflush(stdout);
    }

    ret = bdrv_create(drv, filename, opts, &local_err);
    if (ret == -EFBIG) {
        /* The driver's own message is less helpful than this one. */
        const char *cluster_size_hint = "";
        // The hint is added only when a nonzero cluster size is set in the options.
        if (yvor_opt_get_size(opts, "cluster_size", 0)) {
            cluster_size_hint = " (try using a larger cluster size)";
        }
        error_setg(errp, "The image size is too large for file format '%s'%s", fmt,
                   cluster_size_hint);
        error_free(local_err);
    } else {
        error_propagate(errp, local_err);
    }

out:
    // opts was created from create_opts, so it is deleted before the list is freed.
    yvor_opts_del(opts);
    yvor_opts_free(create_opts);
}

/* ---- creation from a schema record ---- */

typedef struct BlockdevCreateCo {
    const BlockDriver *drv;
    BlockdevCreateOptions *opts;
    // Holds -EINPROGRESS until the callback returns, so a driver must not return that value as its
    // result: the caller would go on polling.
    int ret;
    // The caller's own error slot. The driver writes to it directly, unlike CreateCo, which
    // collects the error and passes it on afterwards.
    Error **errp;
} BlockdevCreateCo;

static void coroutine_fn bdrv_co_create_co_entry(void *opaque)
{
    BlockdevCreateCo *cco = (BlockdevCreateCo *)opaque;
    cco->ret = cco->drv->bdrv_co_create(cco->opts, cco->errp);
}

// The driver's return value only ends the wait and is then dropped, so a driver has to set errp
// for the caller to learn of a failure.
void ymp_x_blockdev_create(BlockdevCreateOptions *options, Error **errp)
{
    const char *fmt = yapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    const BlockDriver *drv = bdrv_find_format(fmt);

    /* A record may name a driver this build does not register: that is the
     * caller's error, not a reason to stop the process. */
    if (!drv) {
        error_setg(errp, "Unknown driver '%s'", fmt);
        return;
    }
    if (bdrv_uses_whitelist() && !bdrv_is_whitelisted(drv, false)) {
        error_setg(errp, "Driver is not whitelisted");
        return;
    }
    if (!drv->bdrv_co_create) {
        error_setg(errp, "Driver does not support blockdev-create");
        return;
    }

    BlockdevCreateCo cco = {
        .drv = drv,
        .opts = options,
        .ret = -EINPROGRESS,
        .errp = errp,
    };
    // Always starts a coroutine of its own and then polls, with no branch for a caller that is
    // already inside one.
    Coroutine *co = yvor_coroutine_create(bdrv_co_create_co_entry, &cco);
    yvor_coroutine_enter(co);
    while (cco.ret == -EINPROGRESS) {
        aio_poll(yvor_get_aio_context(), true);
    }
}
