/*
 * The "cloop" format driver (read-only): compressed-loop images.
 *
 * Layout, integers big-endian: a 128-byte shell preamble, block_size at
 * 128, n_blocks at 132, then n_blocks + 1 64-bit file offsets from 136 on.
 * Block i's compressed bytes lie from offset i to offset i + 1 and form one
 * zlib stream that inflates to exactly block_size bytes.
 *
 * Thread: every entry point runs on the node's event-loop thread; reads are
 * coroutines. `lock` is held for a whole read and guards the one cached
 * inflated block and the inflate stream.
 */
#include "yvor/osdep.h"

#include <zlib.h>

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"

namespace {

// Serves sector reads from a compressed image by inflating whole blocks on demand. Opening reads
// the header and the offset table, checks both against fixed limits and the file's length, and
// only then sizes the buffers, so that the read path can index and cast without checking again. A
// read maps each sector to a block, has that block loaded and inflated unless it is the one
// already held, and copies out 512 bytes. Closing shares one release routine with the failures of
// opening that come after the table is allocated.
constexpr uint32_t MAX_BLOCK_SIZE = 64u * 1024 * 1024;
// Keeps n_blocks + 1 from wrapping in 32 bits. The table limit below is the tighter one: 512 MiB
// of 8-byte entries is 67108864 entries, so at most 67108863 blocks get through.
constexpr uint32_t MAX_N_BLOCKS = 0x1FFFFFFFu;
constexpr uint64_t MAX_TABLE_BYTES = 512ull * 1024 * 1024;
// 134217728 bytes, so the length of a compressed block fits both the int passed to bdrv_pread and
// zlib's uInt.
constexpr uint64_t MAX_COMPRESSED_BLOCK = 2ull * MAX_BLOCK_SIZE;
constexpr char PREAMBLE[] = "#!/bin/sh\n#V2.0 Format\n"
                            "modprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
constexpr int PREAMBLE_LEN = sizeof(PREAMBLE) - 1;

static_assert(PREAMBLE_LEN == 83, "the probed preamble");

struct BDRVCloopState {
    CoMutex lock;
    uint32_t block_size;
    uint32_t n_blocks;
    // Once cloop_open has succeeded the entries never decrease and the last one lies within the
    // file, so the difference of two neighbours is a usable length.
    uint64_t *offsets;          /* n_blocks + 1 entries, host order */
    uint32_t sectors_per_block;
    uint32_t current_block;     /* the block held inflated; n_blocks: none */
    uint8_t *compressed_block;
    uint8_t *uncompressed_block;
    z_stream zstream;
    // Set only after inflateInit succeeds, so that cloop_free does not end a stream that was never
    // set up.
    bool zstream_ready;
};

int cloop_probe(const uint8_t *buf, int buf_size, const char *)
{
    /* The whole preamble must be there: a short file (a tiny raw image
     * starting "#!") is not taken for this format. */
    if (buf_size < PREAMBLE_LEN) {
        return 0;
    }
    return memcmp(buf, PREAMBLE, PREAMBLE_LEN) == 0 ? 2 : 0;
}

// cloop_open also calls this with only some members set, so it depends on the state starting out
// zeroed. Clearing the pointers and the flag makes a second call harmless.
void cloop_free(BDRVCloopState *s)
{
    g_free(s->offsets);
    s->offsets = nullptr;
    g_free(s->compressed_block);
    s->compressed_block = nullptr;
    g_free(s->uncompressed_block);
    s->uncompressed_block = nullptr;
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

int cloop_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVCloopState *s = (BDRVCloopState *)bs->opaque;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening cloop images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        // Done before the header is read; if the node cannot be made read-only, the open ends
        // here.
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }

    uint32_t be32;
    int ret = bdrv_pread(bs->file, 128, &be32, 4);
    if (ret < 0) {
        return ret;
    }
    s->block_size = GUINT32_FROM_BE(be32);
    if (s->block_size % 512) {
        error_setg(errp, "block_size %" PRIu32 " must be a multiple of 512", s->block_size);
        return -EINVAL;
    }
    // Zero passes the test above, since 0 % 512 is 0, but it would make sectors_per_block zero,
    // and cloop_co_preadv divides by that.
    if (s->block_size == 0) {
        error_setg(errp, "block_size cannot be zero");
        return -EINVAL;
    }
    if (s->block_size > MAX_BLOCK_SIZE) {
        error_setg(errp, "block_size %" PRIu32 " must be %u MB or less", s->block_size,
                   MAX_BLOCK_SIZE / (1024 * 1024));
        return -EINVAL;
    }

    ret = bdrv_pread(bs->file, 132, &be32, 4);
    if (ret < 0) {
        return ret;
    }
    s->n_blocks = GUINT32_FROM_BE(be32);
    if (s->n_blocks > MAX_N_BLOCKS) {
        error_setg(errp, "n_blocks %" PRIu32 " must be %zu or less", s->n_blocks,
                   (size_t)MAX_N_BLOCKS);
        return -EINVAL;
    }
    // Computed in 64 bits. With n_blocks = 3 there are 4 entries, so 32 bytes, and the file must
    // be at least 136 + 32 = 168 bytes long.
    const uint64_t table_bytes = ((uint64_t)s->n_blocks + 1) * 8;
    if (table_bytes > MAX_TABLE_BYTES) {
        error_setg(errp, "image requires too many offsets, try increasing block size");
        return -EINVAL;
    }

    /* The table and the blocks must lie in the file: a short header must
     * not size a large allocation, and the file layer reads zeros past
     * its end, which would hide a truncated block. */
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    if (136 + table_bytes > (uint64_t)file_len) {
        error_setg(errp, "offsets table extends beyond the end of the file, image file is corrupt");
        return -EINVAL;
    }

    s->offsets = (uint64_t *)g_try_malloc(table_bytes);
    if (!s->offsets) {
        error_setg(errp, "Could not allocate offsets table");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, 136, s->offsets, (int)table_bytes);
    if (ret < 0) {
        cloop_free(s);
        return ret;
    }

    uint64_t max_compressed = 0;
    // Each entry is converted before it is compared, so entry i - 1 is already in host order when
    // entry i is checked. Equal neighbours pass and describe a block of 0 bytes, which fails only
    // when it is read.
    for (uint32_t i = 0; i < s->n_blocks + 1; i++) {
        s->offsets[i] = GUINT64_FROM_BE(s->offsets[i]);
        if (i == 0) {
            continue;
        }
        if (s->offsets[i] < s->offsets[i - 1]) {
            error_setg(errp,
                       "offsets not monotonically increasing at index %" PRIu32
                       ", image file is corrupt",
                       i);
            cloop_free(s);
            return -EINVAL;
        }
        // Cannot wrap, because the order of the two entries has just been checked.
        const uint64_t size = s->offsets[i] - s->offsets[i - 1];
        if (size > MAX_COMPRESSED_BLOCK) {
            error_setg(errp,
                       "invalid compressed block size at index %" PRIu32
                       ", image file is corrupt",
                       i);
            cloop_free(s);
            return -EINVAL;
        }
        max_compressed = MAX(max_compressed, size);
    }
    // The entries never decrease, so the last is the largest and this one test covers them all.
    if (s->offsets[s->n_blocks] > (uint64_t)file_len) {
        error_setg(errp, "compressed data extends beyond the end of the file, image file is "
                         "corrupt");
        cloop_free(s);
        return -EINVAL;
    }

    // Sized for the largest block, so one buffer serves every read. The extra byte keeps the
    // request above zero: g_try_malloc(0) returns null, and an image without blocks would look
    // like a failed allocation.
    s->compressed_block = (uint8_t *)g_try_malloc(max_compressed + 1);
    if (!s->compressed_block) {
        error_setg(errp, "Could not allocate compressed_block");
        cloop_free(s);
        return -ENOMEM;
    }
    s->uncompressed_block = (uint8_t *)g_try_malloc(s->block_size);
    if (!s->uncompressed_block) {
        error_setg(errp, "Could not allocate uncompressed_block");
        cloop_free(s);
        return -ENOMEM;
    }
    // Null allocator fields make zlib use its default ones, and inflateInit expects them to be set
    // beforehand.
    memset(&s->zstream, 0, sizeof(s->zstream));
    if (inflateInit(&s->zstream) != Z_OK) {
        cloop_free(s);
        return -EINVAL;
    }
    s->zstream_ready = true;

    // No block has this index, so the first read cannot mistake the still unfilled buffer for a
    // cached block.
    s->current_block = s->n_blocks;
    s->sectors_per_block = s->block_size / 512;
    bs->total_sectors = (int64_t)((uint64_t)s->n_blocks * s->sectors_per_block);
    yvor_co_mutex_init(&s->lock);
    return 0;
}

void cloop_refresh_limits(BlockDriverState *bs, Error **)
{
    // The assertion in cloop_co_preadv depends on requests being aligned to whole sectors.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

/* Makes `block` the cached inflated block. Caller holds lock. */
int coroutine_fn cloop_read_block(BlockDriverState *bs, uint32_t block)
{
    BDRVCloopState *s = (BDRVCloopState *)bs->opaque;
    if (s->current_block == block) {
        return 0;
    }
    // block must be below n_blocks; the last block then uses the table's final entry as its end.
    const uint64_t bytes = s->offsets[block + 1] - s->offsets[block];
    const int ret = bdrv_pread(bs->file, (int64_t)s->offsets[block], s->compressed_block,
                               (int)bytes);
    // Only compressed_block has been overwritten at this point. The inflated buffer still matches
    // current_block, so the cache stays valid.
    if (ret != (int)bytes) {
        return -EIO;
    }
    s->zstream.next_in = s->compressed_block;
    s->zstream.avail_in = (uInt)bytes;
    s->zstream.next_out = s->uncompressed_block;
    s->zstream.avail_out = s->block_size;
    // Starts a new stream and sets total_out back to 0 while keeping the memory that inflateInit
    // allocated.
    if (inflateReset(&s->zstream) != Z_OK) {
        return -EIO;
    }
    // All the input and all the output space are supplied, so a good stream ends in this one call.
    // A stream that would exceed block_size runs out of room before Z_STREAM_END, and a shorter
    // one is caught by total_out.
    const int zret = inflate(&s->zstream, Z_FINISH);
    if (zret != Z_STREAM_END || s->zstream.total_out != s->block_size) {
        /* Nothing valid is cached after a failed inflate. */
        s->current_block = s->n_blocks;
        return -EIO;
    }
    s->current_block = block;
    return 0;
}

int coroutine_fn cloop_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int)
{
    BDRVCloopState *s = (BDRVCloopState *)bs->opaque;
    yvor_assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    const uint64_t sector_num = offset >> BDRV_SECTOR_BITS;
    const uint64_t nb_sectors = bytes >> BDRV_SECTOR_BITS;
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);
    // With 64 KiB blocks there are 128 sectors per block. A read of 1024 bytes at offset 130560
    // covers sectors 255 and 256: the first is sector 127 of block 1, the second sector 0 of block
    // 2, so the cached block changes midway.
    for (uint64_t i = 0; i < nb_sectors; i++) {
        const uint64_t sector = sector_num + i;
        const uint32_t block = (uint32_t)(sector / s->sectors_per_block);
        const uint32_t in_block = (uint32_t)(sector % s->sectors_per_block);
        // Returns at once while the sector stays in the cached block. On an error the sectors
        // already copied remain in yiov, but the whole request fails.
        ret = cloop_read_block(bs, block);
        if (ret < 0) {
            break;
        }
        yvor_iovec_from_buf(yiov, (size_t)(i * 512), s->uncompressed_block + in_block * 512u, 512);
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

void cloop_close(BlockDriverState *bs)
{
    cloop_free((BDRVCloopState *)bs->opaque);
}

const BlockDriver bdrv_cloop = {
    .format_name = "cloop",
    .instance_size = sizeof(BDRVCloopState),
    .bdrv_probe = cloop_probe,
    .bdrv_open = cloop_open,
    .bdrv_close = cloop_close,
    .bdrv_co_preadv = cloop_co_preadv,
    .bdrv_refresh_limits = cloop_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

void bdrv_cloop_init(void)
{
    bdrv_register(&bdrv_cloop);
}
