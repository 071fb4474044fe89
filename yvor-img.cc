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
 * none). The event-loop failure of Init, the lookup failures of
 * CreateDisk and the protocol-lookup and open failures of OpenDisk go
 * through the error report to the standard error.
 */
#include "yvor/osdep.h"

#include <cstddef>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "win32/file.h"
#include "yapi/ymp/ydict.h"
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

} // namespace

YVOR_EXPORT BOOL Init(void)
{
    /* Calls never overlap, so a plain flag does. A second call must not
     * start the clocks again or register every driver twice. */
    static bool initialised;
    Error *err = nullptr;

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
    initialised = true;
    return 1;
}

YVOR_EXPORT BOOL CreateDisk(const char *filename, int64_t diskSize)
{
    Error *err = nullptr;
    int64_t size;

    /* Refused before anything happens to an existing file. */
    if (!disk_size_bytes(diskSize, &size)) {
        printf("bdrv_img_create failed \n");
        return 0;
    }
    DeleteFileA(filename); /* a missing file is fine */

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

    CreateOptions create;
    create.build(drv, proto_drv);
    yvor_opt_set_number(create.opts, "size", size, &error_abort);

    int ret = bdrv_create(drv, filename, create.opts, &err);
    if (ret < 0) {
        printf("bdrv_img_create failed \n");
        error_free(err);
        return 0;
    }
    printf("Create Ok..%d", ret);
    return 1;
}

YVOR_EXPORT HANDLE OpenDisk(const char *filename)
{
    Error *err = nullptr;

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

    if (handle && (buf || nb_sectors == 0) && sector_range(sector_num, nb_sectors, &offset, &bytes)) {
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

    if (handle && (buf || nb_sectors == 0) && sector_range(sector_num, nb_sectors, &offset, &bytes)) {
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
