/*
 * The "dmg" format driver (read-only): compressed disk images with a
 * 512-byte "koly" trailer near the end of the file, whose chunk table lies
 * in "mish" blocks of a resource fork or of an XML property list. Each
 * chunk maps a run of guest sectors to raw, zero, zlib or bzip2 data in
 * the data fork. Integers are big-endian.
 *
 * Every offset and length taken from the file is checked against the file
 * before it sizes a buffer or a read, and a chunk never decompresses to
 * more than its sector count promises.
 *
 * Thread: every entry point runs on the node's event-loop thread; reads are
 * coroutines and hold `lock` for the whole request (it guards the one
 * decompressed chunk and the inflate stream).
 */
#include "yvor/osdep.h"

#include <bzlib.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/oslib.h"

namespace {

// Opening an image finds the trailer, reads the fork and property list positions from it, and
// turns each "mish" block into entries of parallel chunk arrays in BDRVDMGState. The largest
// stored and unpacked sizes met on the way then size two buffers that are reused for each chunk. A
// read goes sector by sector: dmg_read_chunk makes the chunk holding the sector current, loading
// or inflating it if needed, and the sector is copied out or zeroed. Bzip2 goes through a function
// pointer that has to be set before the table is parsed, since entries of unsupported types are
// left out of it.
constexpr uint32_t CHUNK_ZERO_FILL = 0;
constexpr uint32_t CHUNK_RAW = 1;
constexpr uint32_t CHUNK_ZERO = 2; /* "ignore": reads as zeroes too */
constexpr uint32_t CHUNK_ZLIB = 0x80000005u;
constexpr uint32_t CHUNK_BZIP2 = 0x80000006u;
constexpr uint64_t DMG_SECTORCOUNTS_MAX = 0x20000;   /* 64 MiB of guest data */
constexpr uint64_t DMG_LENGTHS_MAX = 0x4000000;      /* 64 MiB of stored data */
constexpr uint64_t DMG_PLIST_MAX = 16ull * 1024 * 1024;
constexpr uint32_t MISH_MAGIC = 0x6d697368u;         /* "mish" */
constexpr uint32_t MISH_HEADER = 204;
constexpr uint32_t MISH_ENTRY = 40;

/* Decompresses a whole bzip2 stream of exactly out_len bytes: 0 or -1. */
typedef int DmgUncompressFn(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len);
// Null until dmg_bz2_init sets it. While it is null, bzip2 chunks are treated as an unknown type
// and never enter the table.
DmgUncompressFn *dmg_uncompress_bz2 = nullptr;

// The five arrays run in parallel: index i describes one chunk in each of them, and the first
// n_chunks entries are valid. They are owned here and freed by dmg_free.
struct BDRVDMGState {
    CoMutex lock;
    uint32_t n_chunks;
    uint32_t *types;
    uint64_t *offsets;      /* absolute file offsets */
    uint64_t *lengths;
    uint64_t *sectors;      /* absolute guest sectors */
    uint64_t *sectorcounts;
    // Tells which chunk uncompressed_chunk holds. For a zero chunk the buffer is not filled and
    // its content means nothing.
    uint32_t current_chunk; /* n_chunks: none */
    uint8_t *compressed_chunk;
    uint8_t *uncompressed_chunk;
    z_stream zstream;
    // Set once inflateInit has succeeded, so that dmg_free ends only a stream that exists.
    bool zstream_ready;
};

// Values needed only while dmg_open runs. The two maxima grow as chunks are parsed and then size
// the buffers.
struct DmgHeaderState {
    uint64_t data_fork_offset;
    uint64_t file_size;
    uint32_t max_compressed_size;
    uint32_t max_sectors_per_chunk;
};

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int. The bytes 00 00 02 00 give 512.
uint32_t ld_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t ld_be64(const uint8_t *p)
{
    return (uint64_t)ld_be32(p) << 32 | ld_be32(p + 4);
}

// Returns 0 on success, not the byte count of the read, and leaves v untouched on failure.
int read_be64(BdrvChild *file, int64_t offset, uint64_t *v)
{
    uint8_t b[8];
    const int ret = bdrv_pread(file, offset, b, 8);
    if (ret < 0) {
        return ret;
    }
    *v = ld_be64(b);
    return 0;
}

// Goes by the file name alone. The length test means that a name of just ".dmg" does not match.
int dmg_probe(const uint8_t *, int, const char *filename)
{
    if (!filename) {
        return 0;
    }
    const size_t len = strlen(filename);
    return len > 4 && strcmp(filename + len - 4, ".dmg") == 0 ? 2 : 0;
}

/* The file offset of the "koly" trailer, or a negative error. */
int64_t dmg_find_koly_offset(BdrvChild *file, Error **errp)
{
    const int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        error_setg_errno(errp, (int)-length, "Failed to get file size while reading UDIF trailer");
        return length;
    }
    if (length < 512) {
        error_setg(errp, "dmg file must be at least 512 bytes long");
        return -EINVAL;
    }
    // The window starts 1023 bytes before the end, so the trailer need not be the very last thing
    // in the file. With a length of 5000 it starts at 3977.
    const int64_t start = length > 1023 ? length - 1023 : 0;
    uint8_t buf[515];
    const int want = (int)MIN(length, (int64_t)sizeof(buf));
    const int ret = bdrv_pread(file, start, buf, want);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed while reading UDIF trailer");
        return ret;
    }
    // Stops where four bytes still fit. With a full window the last position tried is start + 511,
    // which for a length of 5000 is 4488, exactly 512 bytes before the end.
    for (int i = 0; i < want - 3; i++) {
        if (memcmp(buf + i, "koly", 4) == 0) {
            return start + i;
        }
    }
    error_setg(errp, "Could not locate UDIF trailer in dmg file");
    return -EINVAL;
}

// Serves both dmg_close and a failed dmg_open, so it has to cope with a state that is only partly
// set up; pointers not yet allocated are null.
void dmg_free(BDRVDMGState *s)
{
    g_free(s->types);
    g_free(s->offsets);
    g_free(s->lengths);
    g_free(s->sectors);
    g_free(s->sectorcounts);
    s->types = nullptr;
    s->offsets = s->lengths = s->sectors = s->sectorcounts = nullptr;
    yvor_vfree(s->compressed_chunk);
    yvor_vfree(s->uncompressed_chunk);
    s->compressed_chunk = s->uncompressed_chunk = nullptr;
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

/* The chunks that store nothing and read as zeroes. Deliberately also the
 * zero-fill type, which other readers of the format read as zeroes. */
bool dmg_zero_type(uint32_t type)
{
    return type == CHUNK_ZERO || type == CHUNK_ZERO_FILL;
}

// Other types, such as entries without data, are dropped while parsing, so later code meets only
// types it can read.
bool dmg_known_type(uint32_t type)
{
    return type == CHUNK_RAW || dmg_zero_type(type) || type == CHUNK_ZLIB ||
           (type == CHUNK_BZIP2 && dmg_uncompress_bz2);
}

/* Appends the chunks of one "mish" block of `count` bytes. */
int dmg_read_mish_block(BDRVDMGState *s, DmgHeaderState *ds, const uint8_t *buf, uint32_t count,
                        Error **errp)
{
    // 244 is the header plus one entry. A smaller block or one with another magic is not an error
    // but holds no chunks, as both callers pass in whatever blocks they find.
    if (count < 244 || ld_be32(buf) != MISH_MAGIC) {
        return 0;
    }
    const uint64_t block_sector = ld_be64(buf + 8);
    const uint64_t block_offset = ld_be64(buf + 0x18);
    // Rounds down: a block of 330 bytes has 126 after the header, which makes 3 entries and leaves
    // 6 bytes ignored.
    const uint32_t entries = (count - MISH_HEADER) / MISH_ENTRY;
    const uint32_t old = s->n_chunks;
    uint32_t known = 0;
    // The first pass only counts, so that the five arrays are resized once per block.
    for (uint32_t i = 0; i < entries; i++) {
        known += dmg_known_type(ld_be32(buf + MISH_HEADER + i * MISH_ENTRY));
    }
    /* The arrays grow by the known entries only; a table of many blocks
     * stays bounded by the size of the input it came from. */
    const uint64_t total = (uint64_t)old + known;
    // n_chunks and the chunk indexes are 32 bits wide.
    if (total > UINT32_MAX) {
        error_setg(errp, "too many chunks");
        return -EINVAL;
    }
    s->types = g_renew(uint32_t, s->types, total);
    s->offsets = g_renew(uint64_t, s->offsets, total);
    s->lengths = g_renew(uint64_t, s->lengths, total);
    s->sectors = g_renew(uint64_t, s->sectors, total);
    s->sectorcounts = g_renew(uint64_t, s->sectorcounts, total);

    // Separate from i because skipped entries take no slot. New chunks follow those of earlier
    // blocks.
    uint32_t n = old;
    for (uint32_t i = 0; i < entries; i++) {
        const uint8_t *e = buf + MISH_HEADER + i * MISH_ENTRY;
        const uint32_t type = ld_be32(e);
        if (!dmg_known_type(type)) {
            continue;
        }
        s->types[n] = type;
        // Entries give sectors relative to their block: a block at sector 1000 with an entry at 16
        // yields 1016.
        s->sectors[n] = block_sector + ld_be64(e + 8);
        s->sectorcounts[n] = ld_be64(e + 16);
        // Zero chunks need no buffer and may be of any length. For the others the limit also keeps
        // 512 times the count within the 32-bit sizes of the decompressors.
        if (!dmg_zero_type(type) && s->sectorcounts[n] > DMG_SECTORCOUNTS_MAX) {
            error_setg(errp, "sector count %" PRIu64 " for chunk %" PRIu32
                             " is larger than max (%u)",
                       s->sectorcounts[n], n, (unsigned)DMG_SECTORCOUNTS_MAX);
            // On an error, the chunks before this one stay counted; dmg_open then frees the
            // arrays.
            s->n_chunks = n;
            return -EINVAL;
        }
        // Three bases are added up: a data fork at 0, a block offset of 0x1000 and an entry offset
        // of 0x200 give 0x1200.
        s->offsets[n] = ds->data_fork_offset + block_offset + ld_be64(e + 24);
        s->lengths[n] = ld_be64(e + 32);
        // Within this limit the length also fits the int that the reads in dmg_read_chunk pass on.
        if (s->lengths[n] > DMG_LENGTHS_MAX) {
            error_setg(errp, "length %" PRIu64 " for chunk %" PRIu32 " is larger than max (%u)",
                       s->lengths[n], n, (unsigned)DMG_LENGTHS_MAX);
            s->n_chunks = n;
            return -EINVAL;
        }
        /* Stored data must lie in the file (offsets wrap in 64 bits). */
        if (!dmg_zero_type(type) &&
            (s->offsets[n] < ds->data_fork_offset || s->offsets[n] > ds->file_size ||
             s->lengths[n] > ds->file_size - s->offsets[n])) {
            error_setg(errp, "chunk %" PRIu32 " lies beyond the end of the file", n);
            s->n_chunks = n;
            return -EINVAL;
        }
        if (type == CHUNK_ZLIB || type == CHUNK_BZIP2) {
            // Only compressed chunks go through the compressed buffer; raw ones are read straight
            // into the other one.
            ds->max_compressed_size = MAX(ds->max_compressed_size, (uint32_t)s->lengths[n]);
            ds->max_sectors_per_chunk =
                MAX(ds->max_sectors_per_chunk, (uint32_t)s->sectorcounts[n]);
        } else if (type == CHUNK_RAW) {
            // A raw chunk is sized by its stored bytes, not its sector count: 1000 bytes need 2
            // sectors of buffer.
            ds->max_sectors_per_chunk =
                MAX(ds->max_sectors_per_chunk, (uint32_t)DIV_ROUND_UP(s->lengths[n], 512));
        }
        n++;
    }
    s->n_chunks = n;
    return 0;
}

// The fork starts with the offset of its data area and has the length of that area at byte 8. The
// area is a row of blocks, each led by a 4-byte length.
int dmg_read_resource_fork(BlockDriverState *bs, DmgHeaderState *ds, uint64_t fork_offset,
                           uint64_t fork_length, Error **errp)
{
    BDRVDMGState *s = (BDRVDMGState *)bs->opaque;
    uint8_t b[4];
    int ret = bdrv_pread(bs->file, (int64_t)fork_offset, b, 4);
    if (ret < 0) {
        return ret;
    }
    const uint32_t data_offset = ld_be32(b);
    if (data_offset > fork_length) {
        return -EINVAL;
    }
    ret = bdrv_pread(bs->file, (int64_t)fork_offset + 8, b, 4);
    if (ret < 0) {
        return ret;
    }
    const uint32_t data_length = ld_be32(b);
    // The sum is made in 64 bits; in 32 bits, 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and pass.
    if (data_length == 0 || (uint64_t)data_offset + data_length > fork_length) {
        return -EINVAL;
    }

    uint64_t pos = fork_offset + data_offset;
    const uint64_t end = pos + data_length;
    std::vector<uint8_t> buf;
    // Fewer than 4 bytes left over cannot hold another length and are ignored.
    while (end - pos >= 4) {
        ret = bdrv_pread(bs->file, (int64_t)pos, b, 4);
        if (ret < 0) {
            return ret;
        }
        const uint32_t count = ld_be32(b);
        pos += 4;
        // Keeps pos from passing end, which the unsigned subtraction in the loop condition relies
        // on.
        if (count == 0 || count > end - pos) {
            return -EINVAL;
        }
        buf.resize(count);
        ret = bdrv_pread(bs->file, (int64_t)pos, buf.data(), (int)count);
        if (ret < 0) {
            return ret;
        }
        ret = dmg_read_mish_block(s, ds, buf.data(), count, errp);
        if (ret < 0) {
            return ret;
        }
        pos += count;
    }
    return 0;
}

// Searches the text for data elements instead of parsing the XML. Those that do not decode to a
// "mish" block are passed over by dmg_read_mish_block.
int dmg_read_plist_xml(BlockDriverState *bs, DmgHeaderState *ds, uint64_t plist_offset,
                       uint64_t plist_length, Error **errp)
{
    BDRVDMGState *s = (BDRVDMGState *)bs->opaque;
    // The upper limit bounds the allocation and keeps the length within the int passed to the
    // read.
    if (plist_length < 1 || plist_length > DMG_PLIST_MAX) {
        return -EINVAL;
    }
    std::vector<char> text(plist_length + 1);
    int ret = bdrv_pread(bs->file, (int64_t)plist_offset, text.data(), (int)plist_length);
    if (ret != (int)plist_length) {
        return -EINVAL;
    }
    text[plist_length] = '\0';

    const char *pos = text.data();
    const char *const end = text.data() + plist_length;
    while (pos < end) {
        const char *start = g_strstr_len(pos, end - pos, "<data>");
        if (!start) {
            break;
        }
        start += strlen("<data>");
        const char *stop = g_strstr_len(start, end - start, "</data>");
        // An opening tag without its closing tag makes the whole open fail, while a text with no
        // data element at all just adds no chunks.
        if (!stop) {
            return -EINVAL;
        }
        // Copied because the decoder wants a string that ends in a zero byte, and here the closing
        // tag follows.
        std::string b64(start, stop);
        gsize len = 0;
        guchar *mish = g_base64_decode(b64.c_str(), &len);
        /* Decoded base64 is shorter than its text, so len fits 32 bits. */
        ret = dmg_read_mish_block(s, ds, mish, (uint32_t)len, errp);
        g_free(mish);
        if (ret < 0) {
            return ret;
        }
        pos = stop + strlen("</data>");
    }
    return 0;
}

int dmg_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVDMGState *s = (BDRVDMGState *)bs->opaque;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // The driver has no write entry, so a node not opened read-only is switched over, and the open
    // fails if that is not possible.
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening dmg images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // Comes before the table is read, because dmg_known_type checks the bzip2 hook for each entry
    // at that time.
    module_load_one("block-", "dmg-bz2");

    // Set before the first jump to fail, since dmg_free looks at these pointers and at
    // zstream_ready.
    s->n_chunks = 0;
    s->types = nullptr;
    s->offsets = s->lengths = s->sectors = s->sectorcounts = nullptr;
    s->compressed_chunk = s->uncompressed_chunk = nullptr;
    s->zstream_ready = false;

    DmgHeaderState ds = {};
    // Both start at 1 so that the buffers have a size even when no chunk raises the maxima.
    ds.max_compressed_size = 1;
    ds.max_sectors_per_chunk = 1;

    const int64_t koly = dmg_find_koly_offset(bs->file, errp);
    if (koly < 0) {
        return (int)koly;
    }
    ds.file_size = (uint64_t)bdrv_getlength(bs->file->bs);
    const uint64_t k = (uint64_t)koly;
    uint64_t rsrc_offset, rsrc_length, plist_offset, plist_length, sectors;

    int ret = read_be64(bs->file, koly + 0x18, &ds.data_fork_offset);
    if (ret < 0) {
        goto fail;
    }
    if (ds.data_fork_offset > k) {
        ret = -EINVAL;
        goto fail;
    }
    ret = read_be64(bs->file, koly + 0x28, &rsrc_offset);
    if (ret < 0) {
        goto fail;
    }
    // This comes before the length test so that k - rsrc_offset cannot wrap. With the trailer at
    // 10000 and the fork at 9000, a length of up to 1000 passes. The property list is checked the
    // same way.
    if (rsrc_offset >= k) {
        ret = -EINVAL;
        goto fail;
    }
    ret = read_be64(bs->file, koly + 0x30, &rsrc_length);
    if (ret < 0) {
        goto fail;
    }
    if (rsrc_length > k - rsrc_offset) {
        ret = -EINVAL;
        goto fail;
    }
    ret = read_be64(bs->file, koly + 0xD8, &plist_offset);
    if (ret < 0) {
        goto fail;
    }
    if (plist_offset >= k) {
        ret = -EINVAL;
        goto fail;
    }
    ret = read_be64(bs->file, koly + 0xE0, &plist_length);
    if (ret < 0) {
        goto fail;
    }
    if (plist_length > k - plist_offset) {
        ret = -EINVAL;
        goto fail;
    }
    ret = read_be64(bs->file, koly + 0x1EC, &sectors);
    if (ret < 0) {
        goto fail;
    }
    // The count is stored in a signed field, where a value with the top bit set would turn
    // negative.
    if ((int64_t)sectors < 0) {
        ret = -EINVAL;
        goto fail;
    }
    // The disk size comes from the trailer, not from the chunks. A sector that no chunk covers can
    // still be asked for and reads as -EIO.
    bs->total_sectors = (int64_t)sectors;

    // The resource fork wins when both are present; the property list is not read then. An image
    // with neither has no chunk table and is refused.
    if (rsrc_length != 0) {
        ret = dmg_read_resource_fork(bs, &ds, rsrc_offset, rsrc_length, errp);
    } else if (plist_length != 0) {
        ret = dmg_read_plist_xml(bs, &ds, plist_offset, plist_length, errp);
    } else {
        ret = -EINVAL;
    }
    if (ret < 0) {
        goto fail;
    }

    // Allocated only now that the maxima over all chunks are known. The variant that may return
    // null is used so that a failure ends in -ENOMEM.
    s->compressed_chunk = (uint8_t *)yvor_try_blockalign(bs->file->bs, ds.max_compressed_size + 1);
    s->uncompressed_chunk =
        (uint8_t *)yvor_try_blockalign(bs->file->bs, 512 * (size_t)ds.max_sectors_per_chunk);
    if (!s->compressed_chunk || !s->uncompressed_chunk) {
        ret = -ENOMEM;
        goto fail;
    }
    // inflateInit reads the allocator hooks and the input fields; zeroes select zlib's own
    // allocator and mean no input yet.
    memset(&s->zstream, 0, sizeof(s->zstream));
    if (inflateInit(&s->zstream) != Z_OK) {
        ret = -EINVAL;
        goto fail;
    }
    s->zstream_ready = true;
    // Equal to n_chunks, this marks the buffer as empty, so the first read has to load a chunk.
    s->current_chunk = s->n_chunks;
    yvor_co_mutex_init(&s->lock);
    return 0;

fail:
    dmg_free(s);
    return ret;
}

// Makes requests arrive in whole sectors, which dmg_co_preadv asserts.
void dmg_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

// The distance is compared, not an end sector, because the sum of start and count could wrap. A
// chunk at 100 with 8 sectors holds 100 to 107; for 108 the distance is 8 and the test fails.
bool chunk_holds(const BDRVDMGState *s, uint32_t chunk, uint64_t sector)
{
    return s->sectors[chunk] <= sector && sector - s->sectors[chunk] < s->sectorcounts[chunk];
}

/* The chunk holding the sector (binary search), or n_chunks. */
uint32_t search_chunk(const BDRVDMGState *s, uint64_t sector)
{
    // Relies on the sectors being in ascending order in the table. For chunks starting at 0, 8 and
    // 24 with 8, 16 and 8 sectors, sector 10 gives mid 1, where the distance 2 is below 16, so 1
    // is returned.
    uint32_t lo = 0, hi = s->n_chunks;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (s->sectors[mid] > sector) {
            hi = mid;
        } else if (chunk_holds(s, mid, sector)) {
            return mid;
        } else {
            lo = mid + 1;
        }
    }
    return s->n_chunks;
}

/* Makes the chunk holding `sector` the current one. Caller holds lock. */
int coroutine_fn dmg_read_chunk(BlockDriverState *bs, uint64_t sector)
{
    BDRVDMGState *s = (BDRVDMGState *)bs->opaque;
    // The usual case in a sequential read: after the first sector of a chunk, the rest come from
    // the buffer without a search or a read.
    if (s->current_chunk < s->n_chunks && chunk_holds(s, s->current_chunk, sector)) {
        return 0;
    }
    const uint32_t chunk = search_chunk(s, sector);
    if (chunk >= s->n_chunks) {
        return -EIO;
    }
    // Marked as empty before the buffer is overwritten; otherwise a failed load would leave the
    // old index pointing at half-replaced data, and a later read would return it.
    s->current_chunk = s->n_chunks;
    const uint64_t length = s->lengths[chunk];
    const size_t out_len = (size_t)(512 * s->sectorcounts[chunk]);
    int ret;
    switch (s->types[chunk]) {
    case CHUNK_ZLIB:
        ret = bdrv_pread(bs->file, (int64_t)s->offsets[chunk], s->compressed_chunk, (int)length);
        if (ret != (int)length) {
            return -EIO;
        }
        s->zstream.next_in = s->compressed_chunk;
        s->zstream.avail_in = (uInt)length;
        s->zstream.next_out = s->uncompressed_chunk;
        s->zstream.avail_out = (uInt)out_len;
        // One stream serves each zlib chunk in turn, and the reset also puts total_out, checked
        // below, back to 0.
        if (inflateReset(&s->zstream) != Z_OK) {
            return -EIO;
        }
        ret = inflate(&s->zstream, Z_FINISH);
        // Z_STREAM_END rules out data that is cut short or would overrun the buffer, and the
        // comparison rules out a stream that yields less than the chunk promises.
        if (ret != Z_STREAM_END || s->zstream.total_out != out_len) {
            return -EIO;
        }
        break;
    case CHUNK_BZIP2:
        ret = bdrv_pread(bs->file, (int64_t)s->offsets[chunk], s->compressed_chunk, (int)length);
        if (ret != (int)length) {
            return -EIO;
        }
        if (dmg_uncompress_bz2(s->compressed_chunk, (size_t)length, s->uncompressed_chunk,
                               out_len) < 0) {
            return -EIO;
        }
        break;
    case CHUNK_RAW:
        // No unpacking is needed, so the stored bytes go directly to where dmg_co_preadv copies
        // from. There may be fewer of them than the sector count calls for.
        ret = bdrv_pread(bs->file, (int64_t)s->offsets[chunk], s->uncompressed_chunk, (int)length);
        if (ret != (int)length) {
            return -EIO;
        }
        break;
    default: /* zeroes */
        break;
    }
    // Only a load that succeeded is recorded, zero chunks included, so that the caller finds the
    // type through current_chunk.
    s->current_chunk = chunk;
    return 0;
}

int coroutine_fn dmg_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YVORIOVector *yiov, int)
{
    BDRVDMGState *s = (BDRVDMGState *)bs->opaque;
    yvor_assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    const uint64_t sector_num = offset >> BDRV_SECTOR_BITS;
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);
    // Going by sector lets a request cross chunk borders freely: 1536 bytes at offset 1024 are the
    // sectors 2, 3 and 4, each of which may lie in a different chunk.
    for (uint64_t i = 0; i < bytes >> BDRV_SECTOR_BITS; i++) {
        const uint64_t sector = sector_num + i;
        if (dmg_read_chunk(bs, sector) < 0) {
            // The whole request fails at the first bad sector, although earlier sectors may
            // already be in the caller's vector.
            ret = -EIO;
            break;
        }
        const uint32_t c = s->current_chunk;
        if (dmg_zero_type(s->types[c])) {
            yvor_iovec_memset(yiov, (size_t)(i * 512), 0, 512);
        } else {
            const uint64_t in_chunk = sector - s->sectors[c];
            /* The buffer holds only the stored bytes of a raw chunk (its
             * size came from them); sectors past them read as zeros. */
            size_t have = 512;
            if (s->types[c] == CHUNK_RAW) {
                const uint64_t at = in_chunk * 512;
                // For a raw chunk of 1000 bytes, the second sector has at 512 and have 488, so 24
                // zero bytes are added; from the third on, have is 0.
                have = at >= s->lengths[c] ? 0 : (size_t)MIN(512, s->lengths[c] - at);
            }
            yvor_iovec_from_buf(yiov, (size_t)(i * 512), s->uncompressed_chunk + in_chunk * 512,
                                have);
            yvor_iovec_memset(yiov, (size_t)(i * 512) + have, 0, 512 - have);
        }
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

void dmg_close(BlockDriverState *bs)
{
    dmg_free((BDRVDMGState *)bs->opaque);
}

// Runs the stream in a single call, so input and output must both be complete; output that would
// not fit shows as a result other than BZ_STREAM_END.
int dmg_uncompress_bz2_do(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len)
{
    bz_stream bz;
    memset(&bz, 0, sizeof(bz));
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
        return -1;
    }
    // The cast is there because the library's field is not const.
    bz.next_in = (char *)in;
    bz.avail_in = (unsigned)in_len;
    bz.next_out = (char *)out;
    bz.avail_out = (unsigned)out_len;
    const int ret = BZ2_bzDecompress(&bz);
    // The library keeps the output count in two 32-bit halves. They are joined before the stream
    // is ended and then compared with the expected size.
    const uint64_t total = (uint64_t)bz.total_out_hi32 << 32 | bz.total_out_lo32;
    BZ2_bzDecompressEnd(&bz);
    return ret == BZ_STREAM_END && total == out_len ? 0 : -1;
}

// There is no entry for writing, which is why dmg_open insists on a read-only node.
const BlockDriver bdrv_dmg = {
    .format_name = "dmg",
    .instance_size = sizeof(BDRVDMGState),
    .bdrv_probe = dmg_probe,
    .bdrv_open = dmg_open,
    .bdrv_close = dmg_close,
    .bdrv_co_preadv = dmg_co_preadv,
    .bdrv_refresh_limits = dmg_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

// Installs the bzip2 decompressor and may run only once. Images opened earlier keep the table they
// were parsed with, without their bzip2 chunks.
void dmg_bz2_init(void)
{
    yvor_assert(!dmg_uncompress_bz2);
    dmg_uncompress_bz2 = dmg_uncompress_bz2_do;
}

// Registers the driver without touching the bzip2 hook, so raw, zero and zlib chunks work even if
// dmg_bz2_init never runs.
void bdrv_dmg_init(void)
{
    bdrv_register(&bdrv_dmg);
}
