/*
 * The exported disk interface: the six calls with which a host keeps its
 * data in qcow2 image files, and the server-record table calls.
 *
 * Every call runs to completion on the caller's thread; the block layer
 * below waits for its coroutines by polling the main event-loop context.
 * A handle is the BlockBackend that OpenDisk made.
 *
 * Output: progress and most failure lines go to the standard output with
 * printf, exactly as written here (no newline is added where a text has
 * none). The event-loop failure of Init, the lookup failures and the
 * reason of every other failure of CreateDisk, the protocol-lookup and open
 * failures of OpenDisk and the refusals in a forked child go through the
 * error report to the standard error.
 *
 * Deliberate differences that keep data safe: CreateDisk checks the name,
 * the size against the format's limit and what lies at a local name before
 * it deletes the old image, and removes what a failed creation left behind;
 * a null name is refused; a process forked after Init cannot use the calls.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <cstddef>
#include <pthread.h>
#include <sys/stat.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "win32/file.h"
#include "yapi/ymp/ydict.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor-img-table.h"
#include "yvor-img.h"

/* The stored form of a server record is its in-memory form. */
static_assert(sizeof(KVMSVR_BASEINFO) == 280);
static_assert(alignof(KVMSVR_BASEINFO) == 4);
static_assert(offsetof(KVMSVR_BASEINFO, ulSvrIp) == 0);
static_assert(offsetof(KVMSVR_BASEINFO, usCtlPort) == 4);
static_assert(offsetof(KVMSVR_BASEINFO, usEvtPort) == 6);
static_assert(offsetof(KVMSVR_BASEINFO, ulMaxMemory) == 8);
static_assert(offsetof(KVMSVR_BASEINFO, usMaxCpu) == 12);
static_assert(offsetof(KVMSVR_BASEINFO, ulMaxDiskSize) == 16);
static_assert(offsetof(KVMSVR_BASEINFO, szSvrDes) == 20);
static_assert(offsetof(KVMSVR_BASEINFO, usMachineSize) == 276);
static_assert(YVOR_IMG_SECTOR_SIZE == BDRV_SECTOR_SIZE);
static_assert(YVOR_IMG_MAX_SECTORS == BDRV_REQUEST_MAX_SECTORS);

/* The table calls are not part of the host interface, but the self-test
 * program, which links the shared library, needs them. */
#define YVOR_TOOL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

/* Frees the merged creation option list and its option set on every road. */
struct CreateOptions {
    YvorOptsList *list = nullptr;
    YvorOpts *opts = nullptr;

    CreateOptions() = default;
    CreateOptions(const CreateOptions &) = delete;
    CreateOptions &operator=(const CreateOptions &) = delete;
    ~CreateOptions()
    {
        yvor_opts_del(opts);
        yvor_opts_free(list);
    }

    /* The format's creation options, then the protocol's, and one set. */
    void build(const BlockDriver *fmt, const BlockDriver *proto)
    {
        list = yvor_opts_append(list, fmt->create_opts);
        list = yvor_opts_append(list, proto->create_opts);
        opts = yvor_opts_create(list, nullptr, 0, &error_abort);
    }
};

/* The size in bytes of diskSize MiB, or false when it does not fit. */
bool disk_size_bytes(int64_t diskSize, int64_t *bytes)
{
    if (diskSize < 0 || diskSize > (INT64_MAX >> 20)) {
        return false;
    }
    *bytes = diskSize << 20;
    return true;
}

/*
 * The byte range of a sector request. A negative sector number or count,
 * a count above the largest request, or a range that ends beyond the
 * largest 64-bit offset is refused, so that nothing wraps onto other
 * sectors or shrinks to a shorter transfer.
 */
bool sector_range(int64_t sector_num, int nb_sectors, int64_t *offset, int *bytes)
{
    if (sector_num < 0 || nb_sectors < 0 || nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return false;
    }
    if (sector_num > (INT64_MAX >> BDRV_SECTOR_BITS) - nb_sectors) {
        return false;
    }
    *offset = sector_num << BDRV_SECTOR_BITS;
    *bytes = nb_sectors << BDRV_SECTOR_BITS;
    return true;
}

/* Option-walk callback: copies options named "...key-secret" into the
 * dictionary opaque. Always 0 (the walk goes on). */
int img_add_key_secrets(void *opaque, const char *name, const char *value, Error **)
{
    if (g_str_has_suffix(name, "key-secret")) {
        ydict_put_str((YDict *)opaque, name, value);
    }
    return 0;
}

/*
 * Whether the format can make a disk of `size` bytes, asked of its own size
 * measurement (with the default creation options, as CreateDisk makes it).
 * A format without one is left to its creation.
 */
bool format_can_hold(const BlockDriver *drv, const BlockDriver *proto, int64_t size)
{
    if (!drv->bdrv_measure) {
        return true;
    }
    CreateOptions probe;
    probe.build(drv, proto);
    yvor_opt_set_number(probe.opts, "size", (uint64_t)size, &error_abort);
    Error *err = nullptr;
    BlockMeasureInfo *info = bdrv_measure(drv, probe.opts, nullptr, &err);
    error_free(err);
    yapi_free_BlockMeasureInfo(info);
    return info != nullptr;
}

/*
 * Whether creation may replace what lies at a local name: nothing, or a
 * regular file (also behind a link). A pipe would block the creating open
 * until a reader came, and a device or a folder cannot become an image, so
 * they are refused before anything is touched.
 */
bool replaceable_file(const char *filename, Error **errp)
{
    strstart(filename, "file:", &filename);
    struct stat st;
    if (_stati64(filename, &st) < 0) {
        return true; /* missing (the creation makes it), or the creation says why not */
    }
    if (!S_ISREG(st.st_mode)) {
        error_setg(errp, "%s", S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file");
        return false;
    }
    return true;
}

/*
 * Set in the child of a fork made after Init. The event loop, its wake-up
 * descriptors, the worker pool and every open image belong to the parent:
 * the pool's threads do not exist in the child, and the descriptors are the
 * parent's own, so a call here would hang or disturb the parent. The calls
 * refuse instead; a child that execs a program starts afresh.
 */
bool forked_child;

void note_forked_child()
{
    forked_child = true;
}

bool refused_after_fork()
{
    if (forked_child) {
        error_report("The disk library cannot be used in a process forked after Init");
    }
    return forked_child;
}

} // namespace

YVOR_EXPORT BOOL Init(void)
{
    /* Calls never overlap, so a plain flag does. A second call must not
     * start the clocks again or register every driver twice. */
    static bool initialised;
    Error *err = nullptr;

    if (refused_after_fork()) {
        return 0;
    }
    if (initialised) {
        return 1;
    }
    printf("yvor_init_main_loop \n");
    if (yvor_init_main_loop(&err) < 0) {
        error_report_err(err);
        exit(1);
    }
    bdrv_init();
    module_call_init(MODULE_INIT_YOM);
    pthread_atfork(nullptr, nullptr, note_forked_child);
    initialised = true;
    return 1;
}

YVOR_EXPORT BOOL CreateDisk(const char *filename, int64_t diskSize)
{
    Error *err = nullptr;
    int64_t size;

    if (refused_after_fork()) {
        return 0;
    }
    /* Every check that can refuse the request runs before anything happens
     * to an existing file. */
    if (!filename) {
        printf("bdrv_img_create failed \n");
        error_report("Could not create a disk without a file name");
        return 0;
    }
    if (!disk_size_bytes(diskSize, &size)) {
        printf("bdrv_img_create failed \n");
        error_report("Could not create '%s': a disk of %" PRId64 " MiB is out of range", filename,
                     diskSize);
        return 0;
    }

    const BlockDriver *drv = bdrv_find_format("qcow2");
    if (!drv) {
        error_report("Unknown file format '%s'", "qcow2");
        return 0;
    }
    const BlockDriver *proto_drv = bdrv_find_protocol(filename, true, &err);
    if (!proto_drv) {
        error_report_err(err);
        return 0;
    }
    if (!drv->create_opts) {
        error_report("Format driver '%s' does not support image creation", drv->format_name);
        return 0;
    }
    if (!proto_drv->create_opts) {
        error_report("Protocol driver '%s' does not support image creation",
                     proto_drv->format_name);
        return 0;
    }
    if (!format_can_hold(drv, proto_drv, size)) {
        printf("bdrv_img_create failed \n");
        error_report("Could not create '%s': a disk of %" PRId64 " MiB is larger than a %s "
                     "image can be",
                     filename, diskSize, drv->format_name);
        return 0;
    }
    const bool local = strcmp(proto_drv->format_name, "file") == 0;
    if (local && !replaceable_file(filename, &err)) {
        printf("bdrv_img_create failed \n");
        error_reportf_err(err, "Could not create '%s': ", filename);
        return 0;
    }

    /* The old image goes first (a missing file is fine); one that is open
     * elsewhere stays, and the creation below fails on it. */
    const bool old_gone = DeleteFileA(filename) || GetLastError() == ERROR_FILE_NOT_FOUND;

    CreateOptions create;
    create.build(drv, proto_drv);
    yvor_opt_set_number(create.opts, "size", size, &error_abort);

    int ret = bdrv_create(drv, filename, create.opts, &err);
    if (ret < 0) {
        /* Whatever the creation made of the new image is of no use. */
        if (local && old_gone) {
            DeleteFileA(filename);
        }
        printf("bdrv_img_create failed \n");
        error_reportf_err(err, "Could not create '%s': ", filename);
        return 0;
    }
    printf("Create Ok..%d", ret);
    return 1;
}

YVOR_EXPORT HANDLE OpenDisk(const char *filename)
{
    Error *err = nullptr;

    if (refused_after_fork()) {
        return nullptr;
    }
    if (!filename) {
        error_report("Could not open a disk without a file name");
        printf("img_open_file failed");
        return nullptr;
    }

    const BlockDriver *drv = bdrv_find_format("qcow2");
    if (!drv) {
        printf("Unknown file format '%s'", "qcow2");
        return nullptr;
    }
    const BlockDriver *proto_drv = bdrv_find_protocol(filename, true, &err);
    if (!proto_drv) {
        error_report_err(err);
        return nullptr;
    }
    if (!drv->create_opts) {
        printf("Format driver '%s' does not support image creation", drv->format_name);
        return nullptr;
    }
    if (!proto_drv->create_opts) {
        printf("Protocol driver '%s' does not support image creation", proto_drv->format_name);
        return nullptr;
    }

    CreateOptions create;
    create.build(drv, proto_drv);

    /* Only printed: the open below uses its own flags. */
    int flags = BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP;
    bool writethrough;
    bdrv_parse_cache_mode("writeback", &flags, &writethrough);
    printf("flags:%d \n", flags);

    YDict *options = ydict_new();
    yvor_opt_foreach(create.opts, img_add_key_secrets, options, nullptr);
    ydict_put_str(options, "driver", "qcow2");

    BlockBackend *blk = blk_new_open(filename, nullptr, options,
                                     BDRV_O_READ_WRITE | BDRV_O_CACHE_NO_FLUSH |
                                         BDRV_O_DISCARD_UNMAP,
                                     &err);
    if (!blk) {
        error_reportf_err(err, "Could not open '%s': ", filename);
        printf("img_open_file failed");
        return nullptr;
    }
    blk_set_enable_write_cache(blk, true);

    BlockDriverState *bs = blk_bs(blk);
    if (!bs->drv->bdrv_co_pwritev_compressed) {
        printf("Compression not supported for this file format");
        blk_unref(blk);
        return nullptr;
    }
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0) {
        printf("could not get block driver info");
    }
    return blk;
}

/* Errors pass through on purpose: a failed read is -EIO (never zeroes), a full disk -ENOSPC. */
YVOR_EXPORT int ReadDisk(HANDLE handle, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    int64_t offset;
    int bytes;
    int ret = -EINVAL;

    if (!refused_after_fork() && handle && (buf || nb_sectors == 0) &&
        sector_range(sector_num, nb_sectors, &offset, &bytes)) {
        ret = blk_pread((BlockBackend *)handle, offset, buf, bytes);
    }
    if (ret < 0) {
        printf("ReadDisk Error:%d \n", ret);
        return ret;
    }
    return 0;
}

YVOR_EXPORT int WriteDisk(HANDLE handle, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    int64_t offset;
    int bytes;
    int ret = -EINVAL;

    if (!refused_after_fork() && handle && (buf || nb_sectors == 0) &&
        sector_range(sector_num, nb_sectors, &offset, &bytes)) {
        ret = blk_pwrite((BlockBackend *)handle, offset, buf, bytes, (BdrvRequestFlags)0);
    }
    if (ret < 0) {
        printf("WirteDisk Error:%d \n", ret);
        return ret;
    }
    return 0;
}

YVOR_EXPORT void CloseDisk(HANDLE handle)
{
    /* In a forked child the image is the parent's: nothing may reach it. */
    if (refused_after_fork()) {
        return;
    }
    blk_unref((BlockBackend *)handle);
}

/* The table calls return the failed sector's result rather than nothing,
 * so that a caller can tell a table that stopped from a whole one. */
YVOR_TOOL_EXPORT int WriteKvmSvrTable(HANDLE hFile, uint32_t ulOffset, uint32_t ulSecCount,
                                      char *pTable)
{
    char *pos = pTable;
    /* 32-bit unsigned, as stored: a sum that wraps below ulOffset writes nothing. */
    for (uint32_t s = ulOffset; s < (uint32_t)(ulOffset + ulSecCount); s++) {
        printf("WriteDisk: %d \n", (int)s);
        int ret = WriteDisk(hFile, s, (uint8_t *)pos, 1);
        if (ret < 0) {
            printf("WriteDisk %d failed \n", (int)s);
            return ret;
        }
        pos += BDRV_SECTOR_SIZE;
    }
    return 0;
}

YVOR_TOOL_EXPORT int ReadKvmSvrTable(HANDLE hFile, uint32_t ulOffset, uint32_t ulSecCount,
                                     char *pTable)
{
    char *pos = pTable;
    for (uint32_t s = ulOffset; s < (uint32_t)(ulOffset + ulSecCount); s++) {
        printf("ReadDisk: %d \n", (int)s);
        int ret = ReadDisk(hFile, s, (uint8_t *)pos, 1);
        if (ret < 0) {
            printf("ReadDisk %d failed \n", (int)s);
            return ret;
        }
        pos += BDRV_SECTOR_SIZE;
    }
    return 0;
}
