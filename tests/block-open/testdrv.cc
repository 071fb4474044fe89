/*
 * Keeps disk images as byte vectors in one process-wide map and serves them to the block layer
 * through a protocol driver, with two format drivers on top. A format node opens its "file" child
 * and sends its reads there; a tmem node at the bottom copies them from the vector that its state
 * points to. tfmt_make and tfmt_poke write the same vectors directly, without a node, so images
 * can be laid out before they are opened. testdrv_init must run before a node is opened by driver
 * name or by probing. Opens and reopen preparations are counted here, so a test can check that
 * both are back at zero at its end.
 */
#include "yvor/osdep.h"

#include "testdrv.h"

#include <map>

#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/option.h"

// Both tmem and tfmt raise this, so a reopen that prepares a format node and its file counts two
// until each is committed or aborted.
int reopen_pending;

static std::map<std::string, TmemImage> &images()
{
    // Built on first use. A std::map keeps its elements in place when others are added, which is
    // why nodes and tests may hold plain TmemImage pointers.
    static std::map<std::string, TmemImage> m;
    return m;
}

TmemImage *tmem_image(const std::string &name)
{
    // A new entry is value-initialised: no data, no opens, no injected failure, last_read_only
    // false.
    return &images()[name];
}

bool tmem_exists(const std::string &name)
{
    // Uses count and not tmem_image, since a lookup through the latter would create the image
    // asked about.
    return images().count(name) != 0;
}

void tmem_remove(const std::string &name)
{
    // Destroys the image, so every node on it must be closed first: the pointer in TmemState would
    // dangle. An unknown name is ignored.
    images().erase(name);
}

int tmem_open_count(void)
{
    // Two nodes on one image count twice. An image that was removed no longer contributes.
    int n = 0;
    for (auto &kv : images()) {
        n += kv.second.opens;
    }
    return n;
}

/* ---- tmem: the protocol ---- */

struct TmemState {
    // Borrowed from the map; closing the node does not free it.
    TmemImage *img;
};

static TmemImage *img_of(BlockDriverState *bs)
{
    return ((TmemState *)bs->opaque)->img;
}

static int tmem_file_open(BlockDriverState *bs, YDict *options, int flags, Error **)
{
    const char *filename = ydict_get_str(options, "filename");
    // The pointer moves past the prefix only when it is there, so "tmem:a" and "a" both open image
    // "a".
    strstart(filename, "tmem:", &filename);
    // Must come before tmem_image, which would create the missing image and let the open succeed.
    if (!tmem_exists(filename)) {
        return -ENOENT;
    }
    TmemImage *img = tmem_image(filename);
    ((TmemState *)bs->opaque)->img = img;
    // Counted only once nothing can fail any more, so a refused open needs no matching close.
    img->opens++;
    img->last_read_only = !(flags & BDRV_O_READ_WRITE);
    // The option is consumed, as the block layer rejects options that no driver took. filename
    // points into this entry, so it goes last.
    ydict_del(options, "filename");
    return 0;
}

static void tmem_close(BlockDriverState *bs)
{
    img_of(bs)->opens--;
}

static int coroutine_fn tmem_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    TmemImage *img = img_of(bs);
    uint64_t size = img->data.size();
    // The part of the request that lies inside the image; the rest reads as zeros. With 1000 bytes
    // of data, a read of 1024 at 512 copies 488 bytes and clears 536.
    uint64_t in = offset < size ? MIN(bytes, size - offset) : 0;
    yvor_iovec_from_buf(yiov, 0, img->data.data() + offset, in);
    yvor_iovec_memset(yiov, in, 0, bytes - in);
    return 0;
}

static int coroutine_fn tmem_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int)
{
    TmemImage *img = img_of(bs);
    // A write past the end grows the image, and a gap before it becomes zeros. The resize may move
    // the buffer, so data() is taken only afterwards.
    if (offset + bytes > img->data.size()) {
        img->data.resize(offset + bytes);
    }
    yvor_iovec_to_buf(yiov, 0, img->data.data() + offset, bytes);
    return 0;
}

static int coroutine_fn tmem_co_flush(BlockDriverState *)
{
    return 0;
}

static int64_t tmem_getlength(BlockDriverState *bs)
{
    return (int64_t)img_of(bs)->data.size();
}

static int tmem_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    TmemImage *img = img_of(state->bs);
    // fail_reopen holds a positive errno: 5 is reported as error 5 and returned as -5. The refusal
    // returns before the counter is raised, so it must not be followed by an abort for this node.
    if (img->fail_reopen) {
        error_setg_errno(errp, img->fail_reopen, "tmem refuses to reopen");
        return -img->fail_reopen;
    }
    reopen_pending++;
    return 0;
}

static void tmem_reopen_commit(BDRVReopenState *state)
{
    // Recorded at commit and not at prepare, so an aborted reopen leaves the previous mode in
    // place.
    img_of(state->bs)->last_read_only = !(state->flags & BDRV_O_READ_WRITE);
    reopen_pending--;
}

static void tmem_reopen_abort(BDRVReopenState *)
{
    reopen_pending--;
}

static YvorOptsList tmem_create_opts = {
    .name = "tmem-create-opts",
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {},
    },
};

static int coroutine_fn tmem_co_create_opts(const char *filename, YvorOpts *opts, Error **)
{
    strstart(filename, "tmem:", &filename);
    // The image name "fail" injects a creation error, before an image of that name comes into
    // being.
    if (!strcmp(filename, "fail")) {
        return -EIO;
    }
    TmemImage *img = tmem_image(filename);
    // Creating over an existing image replaces its bytes with zeros but keeps its open count and
    // injected failure.
    img->data.assign(yvor_opt_get_size(opts, "size", 0), 0);
    return 0;
}

const BlockDriver tmem_driver = {
    .format_name = "tmem",
    .instance_size = sizeof(TmemState),
    .bdrv_needs_filename = true,
    .bdrv_reopen_prepare = tmem_reopen_prepare,
    .bdrv_reopen_commit = tmem_reopen_commit,
    .bdrv_reopen_abort = tmem_reopen_abort,
    .bdrv_file_open = tmem_file_open,
    .bdrv_close = tmem_close,
    .bdrv_co_create_opts = tmem_co_create_opts,
    .bdrv_co_preadv = tmem_co_preadv,
    .bdrv_co_pwritev = tmem_co_pwritev,
    .bdrv_co_flush_to_disk = tmem_co_flush,
    .protocol_name = "tmem",
    .bdrv_getlength = tmem_getlength,
    .create_opts = &tmem_create_opts,
};

/* ---- tfmt: the format ---- */

struct TfmtHeader {
    // The header is stored as these raw bytes, 4 + 4 + 8 + 256 + 16 = 288, which fits below the
    // map at 1024. Changing a field changes the image layout.
    char magic[4];
    uint32_t pad;
    uint64_t size;
    char backing[256];
    char backing_fmt[16];
};

struct TfmtState {
    uint64_t size;
    // Copy of the map in the file, one byte per sector, non-zero when allocated. The 3072 bytes
    // from 1024 on end exactly at 4096, where the data starts.
    uint8_t map[TFMT_MAX_SECTORS];
};

static int tfmt_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The length is tested first so that a short buffer is not read past its end. 100 beats the 1
    // that traw gives.
    return buf_size >= 4 && !memcmp(buf, "TFMT", 4) ? 100 : 0;
}

static int tfmt_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    TfmtState *s = (TfmtState *)bs->opaque;
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    TfmtHeader h;
    int ret = bdrv_pread(bs->file, 0, &h, sizeof(h));
    if (ret < 0) {
        return ret;
    }
    // Needed even though probing looks at the magic, because a caller may name the format without
    // probing.
    if (memcmp(h.magic, "TFMT", 4)) {
        error_setg(errp, "Not a tfmt image");
        return -EINVAL;
    }
    ret = bdrv_pread(bs->file, TFMT_MAP_OFFSET, s->map, sizeof(s->map));
    if (ret < 0) {
        return ret;
    }
    s->size = h.size;
    // The strings come from the file and may fill their fields; without the terminator pstrcpy
    // would read on past them.
    h.backing[sizeof(h.backing) - 1] = '\0';
    h.backing_fmt[sizeof(h.backing_fmt) - 1] = '\0';
    pstrcpy(bs->backing_file, sizeof(bs->backing_file), h.backing);
    pstrcpy(bs->backing_format, sizeof(bs->backing_format), h.backing_fmt);
    return 0;
}

static int64_t tfmt_getlength(BlockDriverState *bs)
{
    return (int64_t)((TfmtState *)bs->opaque)->size;
}

static void tfmt_refresh_limits(BlockDriverState *bs, Error **)
{
    // The read and write loops below copy whole sectors, so they depend on requests being aligned
    // to this.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

static int coroutine_fn tfmt_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    TfmtState *s = (TfmtState *)bs->opaque;
    uint8_t sector[BDRV_SECTOR_SIZE];
    for (uint64_t done = 0; done < bytes; done += BDRV_SECTOR_SIZE) {
        uint64_t sec = (offset + done) / BDRV_SECTOR_SIZE;
        int ret = 0;
        // Each sector picks its own source: allocated from the file, otherwise from the backing
        // node at the same guest offset, otherwise zeros. Sectors beyond the map count as
        // unallocated.
        if (sec < TFMT_MAX_SECTORS && s->map[sec]) {
            ret = bdrv_pread(bs->file, TFMT_DATA_OFFSET + (int64_t)(sec * BDRV_SECTOR_SIZE),
                             sector, sizeof(sector));
        } else if (bs->backing) {
            ret = bdrv_pread(bs->backing, (int64_t)(sec * BDRV_SECTOR_SIZE), sector,
                             sizeof(sector));
        } else {
            memset(sector, 0, sizeof(sector));
        }
        if (ret < 0) {
            return ret;
        }
        yvor_iovec_from_buf(yiov, done, sector, sizeof(sector));
    }
    return 0;
}

static int coroutine_fn tfmt_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                        YVORIOVector *yiov, int)
{
    TfmtState *s = (TfmtState *)bs->opaque;
    uint8_t sector[BDRV_SECTOR_SIZE];
    for (uint64_t done = 0; done < bytes; done += BDRV_SECTOR_SIZE) {
        uint64_t sec = (offset + done) / BDRV_SECTOR_SIZE;
        yvor_assert(sec < TFMT_MAX_SECTORS);
        yvor_iovec_to_buf(yiov, done, sector, sizeof(sector));
        // The data goes before the map byte, so a failed data write leaves a new sector
        // unallocated and still read from the backing node.
        int ret = bdrv_pwrite(bs->file, TFMT_DATA_OFFSET + (int64_t)(sec * BDRV_SECTOR_SIZE),
                              sector, sizeof(sector));
        if (ret < 0) {
            return ret;
        }
        s->map[sec] = 1;
        // Only the one changed map byte is written through, so that the next open finds the sector
        // allocated.
        ret = bdrv_pwrite(bs->file, TFMT_MAP_OFFSET + (int64_t)sec, &s->map[sec], 1);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* Rewrites the backing name and format in the header. */
static int tfmt_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                    const char *backing_fmt)
{
    TfmtHeader h;
    // The whole header is read first so that writing it back keeps the magic and size.
    int ret = bdrv_pread(bs->file, 0, &h, sizeof(h));
    if (ret < 0) {
        return ret;
    }
    // Clears the remains of a longer old name. A null argument then stores an empty string, the
    // same as tfmt_make does for no backing.
    memset(h.backing, 0, sizeof(h.backing));
    memset(h.backing_fmt, 0, sizeof(h.backing_fmt));
    pstrcpy(h.backing, sizeof(h.backing), backing_file ? backing_file : "");
    pstrcpy(h.backing_fmt, sizeof(h.backing_fmt), backing_fmt ? backing_fmt : "");
    ret = bdrv_pwrite(bs->file, 0, &h, sizeof(h));
    return ret < 0 ? ret : 0;
}

static int tfmt_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    // Never refuses, so an injected reopen failure comes from the tmem node below.
    reopen_pending++;
    return 0;
}

static void tfmt_reopen_end(BDRVReopenState *)
{
    reopen_pending--;
}

static YvorOptsList tfmt_create_opts = {
    .name = "tfmt-create-opts",
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "backing_file", .type = YVOR_OPT_STRING, .help = "Backing file name"},
        {.name = "backing_fmt", .type = YVOR_OPT_STRING, .help = "Backing file format"},
        {},
    },
};

static int coroutine_fn tfmt_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    uint64_t size = yvor_opt_get_size(opts, "size", 0);
    // The map has one byte for each of 3072 sectors; with 512-byte sectors the limit is 1572864
    // bytes, and exactly that size is still accepted.
    if (size > (uint64_t)TFMT_MAX_SECTORS * BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    // The protocol creates the file first, so its errors, such as -EIO for "tmem:fail", come back
    // before a header is written.
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    const char *name = filename;
    strstart(name, "tmem:", &name);
    // Replaces the data that the protocol just sized: the image shrinks to header and map, and the
    // virtual size lives on only in the header.
    tfmt_make(name, (int64_t)size, yvor_opt_get(opts, "backing_file"),
              yvor_opt_get(opts, "backing_fmt"));
    return 0;
}

const BlockDriver tfmt_driver = {
    .format_name = "tfmt",
    .instance_size = sizeof(TfmtState),
    .bdrv_probe = tfmt_probe,
    .supports_backing = true,
    .bdrv_reopen_prepare = tfmt_reopen_prepare,
    .bdrv_reopen_commit = tfmt_reopen_end,
    .bdrv_reopen_abort = tfmt_reopen_end,
    .bdrv_open = tfmt_open,
    .bdrv_co_create_opts = tfmt_co_create_opts,
    .bdrv_co_preadv = tfmt_co_preadv,
    .bdrv_co_pwritev = tfmt_co_pwritev,
    .bdrv_getlength = tfmt_getlength,
    .bdrv_change_backing_file = tfmt_change_backing_file,
    .create_opts = &tfmt_create_opts,
    .bdrv_refresh_limits = tfmt_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
};

void tfmt_make(const std::string &name, int64_t size, const char *backing,
               const char *backing_fmt)
{
    TmemImage *img = tmem_image(name);
    // Old contents go, and the zeroed map marks all sectors unallocated.
    img->data.assign(TFMT_DATA_OFFSET, 0);
    TfmtHeader h = {};
    memcpy(h.magic, "TFMT", 4);
    h.size = (uint64_t)size;
    pstrcpy(h.backing, sizeof(h.backing), backing ? backing : "");
    pstrcpy(h.backing_fmt, sizeof(h.backing_fmt), backing_fmt ? backing_fmt : "");
    memcpy(img->data.data(), &h, sizeof(h));
}

// A tfmt node loads the map when it opens, so an image must be poked before that for the node to
// see new allocations.
void tfmt_poke(const std::string &name, int64_t offset, const void *buf, size_t len)
{
    TmemImage *img = tmem_image(name);
    // The map can only mark whole sectors.
    yvor_assert(offset % BDRV_SECTOR_SIZE == 0 && len % BDRV_SECTOR_SIZE == 0);
    // With 512-byte sectors, 512 bytes at guest offset 1024 end at 4096 + 1024 + 512 = 5632, and
    // map byte 1024 + 2 is set.
    size_t end = TFMT_DATA_OFFSET + (size_t)offset + len;
    if (img->data.size() < end) {
        img->data.resize(end);
    }
    memcpy(img->data.data() + TFMT_DATA_OFFSET + offset, buf, len);
    for (size_t s = 0; s < len / BDRV_SECTOR_SIZE; s++) {
        img->data[TFMT_MAP_OFFSET + (size_t)offset / BDRV_SECTOR_SIZE + s] = 1;
    }
}

/* ---- traw: pass-through, the probing fallback ---- */

static int traw_probe(const uint8_t *, int, const char *)
{
    // Accepts any content with the lowest useful score, so it wins only when no other format
    // recognises the image.
    return 1;
}

static int traw_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    return bs->file ? 0 : -EINVAL;
}

static int64_t traw_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

static int coroutine_fn traw_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

const BlockDriver traw_driver = {
    .format_name = "traw",
    .bdrv_probe = traw_probe,
    .bdrv_open = traw_open,
    .bdrv_co_preadv = traw_co_preadv,
    .bdrv_getlength = traw_getlength,
    .bdrv_child_perm = bdrv_format_default_perms,
};

int count_nodes(void)
{
    // Format and protocol nodes count separately: one tfmt image over tmem gives two, plus those
    // of its backing chain.
    int n = 0;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        n++;
    }
    return n;
}

void testdrv_init(void)
{
    static bool done;
    // A second registration would put the same driver objects into the block layer's list again.
    if (done) {
        return;
    }
    done = true;
    testsupport::main_context();
    testsupport::init_block_drivers();
    bdrv_register(&tfmt_driver);
    bdrv_register(&tmem_driver);
    /* Registered last, so it stands at the head as the real fallback does. */
    bdrv_register(&traw_driver);
}
