/*
 * VDI images through the node graph.
 *
 * Each input is written to a file and opened by name with the "vdi"
 * driver: first read-only (the allocated extents of the guest disk read,
 * the check run, and the file must come out unchanged), then read-write
 * for writes into the first, a middle and the last block, a read back and
 * another check.
 *
 * The mutator keeps the signature and the version, so that inputs get
 * past the first tests of the header, and changes what a hostile image
 * changes: header fields (offsets, sizes, counts) and block-map entries.
 */
#include "fuzz/fuzz.h"

#include <random>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

constexpr uint32_t kSignature = 0xBEDA107Fu;
constexpr uint32_t kVersion = 0x00010001u;
constexpr int64_t kBlock = 1 << 20;
/* Bounds that keep one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 4 << 20;
constexpr int kMaxExtents = 256;

std::string image_path;

void vdi_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.vdi";
}

BlockBackend *open_image(const std::string &file, bool writable)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "vdi");
    if (!writable) {
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    }
    Error *err = nullptr;
    BlockDriverState *bs =
        bdrv_open(file.c_str(), nullptr, options, writable ? BDRV_O_READ_WRITE : 0, &err);
    if (!bs) {
        if (!err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "open: %s\n", error_get_pretty(err));
        }
        error_free(err);
        return nullptr;
    }
    BlockBackend *blk =
        blk_new(BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0), BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, nullptr) < 0) {
        blk_unref(blk);
        bdrv_unref(bs);
        return nullptr;
    }
    bdrv_unref(bs);
    return blk;
}

/* Reads every allocated extent (bounded) and the first and last sector. */
void read_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    if (len <= 0) {
        return;
    }
    std::vector<uint8_t> buf(64 << 10);
    int64_t budget = kMaxReadBytes;
    int64_t off = 0;
    for (int n = 0; n < kMaxExtents && off < len && budget > 0; n++) {
        int64_t pnum = 0;
        const int ret = bdrv_block_status(blk_bs(blk), off, len - off, &pnum, nullptr, nullptr);
        if (ret < 0 || pnum <= 0) {
            break;
        }
        if (ret & BDRV_BLOCK_HAS_DATA) {
            for (int64_t pos = off; pos < off + pnum && budget > 0;) {
                const int chunk = (int)MIN((int64_t)buf.size(), off + pnum - pos);
                if (blk_pread(blk, pos, buf.data(), chunk) < 0) {
                    break;
                }
                pos += chunk;
                budget -= chunk;
            }
        }
        off += pnum;
    }
    (void)blk_pread(blk, 0, buf.data(), (int)MIN(len, (int64_t)512));
    if (len >= 512) {
        (void)blk_pread(blk, len - 512, buf.data(), 512);
    }
}

void check(BlockBackend *blk)
{
    BdrvCheckResult res = {};
    (void)bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
}

/* Writes into the first, a middle and the last block and one across a
 * block boundary, each read back. (A hostile layout may put metadata over
 * data, so what comes back is not compared.) */
void write_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    if (len < 512) {
        return;
    }
    std::vector<uint8_t> buf(8192, 0xa5), back(8192);
    for (int64_t off : {(int64_t)0, (int64_t)((len / 2) & ~(int64_t)511), len - 512, kBlock - 4096}) {
        if (off < 0 || off >= len) {
            continue;
        }
        const int bytes = (int)MIN((int64_t)buf.size(), len - off);
        (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
        (void)blk_pread(blk, off, back.data(), bytes);
    }
    (void)blk_flush(blk);
}

void vdi_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    BlockBackend *blk = open_image(image_path, false);
    if (blk) {
        read_guest(blk);
        check(blk);
        blk_unref(blk);
        const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open changed the image");
        }
    }

    blk = open_image(image_path, true);
    if (blk) {
        write_guest(blk);
        check(blk);
        read_guest(blk);
        blk_unref(blk);
    }
    unlink(image_path.c_str());
}

/* ---- structure-aware mutation ---- */

uint64_t get_le(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) {
        v = v << 8 | p[i];
    }
    return v;
}

void put_le(uint8_t *p, int width, uint64_t v)
{
    for (int i = 0; i < width; i++) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, size_t size)
{
    switch (rng() % 11) {
    case 0: return 0;
    case 1: return 1;
    case 2: return old ^ (1ull << (rng() % 64));
    case 3: return old + 1;
    case 4: return old - 1;
    case 5: return (rng() % (size + 1)) & ~511ull; /* somewhere in the file */
    case 6: return size + 512 * (rng() % 4);       /* at or past the end */
    case 7: return ~0ull;
    case 8: return 0x7fffffffull + rng() % 3;
    case 9: return 1ull << (rng() % 64);
    default: return old * 2;
    }
}

struct Field {
    int offset, width;
};
constexpr Field kHeaderFields[] = {
    {72, 4}, {76, 4}, {80, 4}, {340, 4}, {344, 4}, {360, 4}, {368, 8},
    {376, 4}, {380, 4}, {384, 4}, {388, 4}, {424, 4}, {440, 4},
};

size_t vdi_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 512 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else if (rng() % 2) {
        /* A block-map entry: free, discarded, in range or wild. */
        const uint64_t bmap = get_le(data + 340, 4);
        const uint64_t blocks = get_le(data + 384, 4);
        if (bmap < size && blocks > 0) {
            const uint64_t n = MIN(blocks, (size - bmap) / 4);
            if (n > 0) {
                uint8_t *p = data + bmap + 4 * (rng() % n);
                static const uint32_t values[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0, 1, 2,
                                                  0x7FFFFFFFu, 0xFFFFFFFDu};
                put_le(p, 4, rng() % 3 ? values[rng() % G_N_ELEMENTS(values)]
                                       : rng() % (blocks + 2));
            }
        }
    } else {
        const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
        put_le(data + f.offset, f.width,
               hostile_value(rng, get_le(data + f.offset, f.width), size));
    }
    if (size >= 512) {
        put_le(data + 64, 4, kSignature);
        if (rng() % 8) {
            put_le(data + 68, 4, kVersion);
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

void create_image(const std::string &path, const char *text)
{
    const BlockDriver *drv = bdrv_find_format("vdi");
    const BlockDriver *proto = bdrv_find_protocol(path.c_str(), true, nullptr);
    YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
    list = yvor_opts_append(list, proto->create_opts);
    YvorOpts *opts = yvor_opts_parse(list, text, false, &error_abort);
    Error *err = nullptr;
    if (bdrv_create(drv, path.c_str(), opts, &err) < 0) {
        yvor_fuzz_fail("creating a seed image (%s): %s", text, error_get_pretty(err));
    }
    yvor_opts_del(opts);
    yvor_opts_free(list);
}

void vdi_write_seeds(const char *dir)
{
    struct Seed {
        const char *name, *opts;
        bool data;
    } seeds[] = {
        {"dynamic-empty", "size=4M", false},
        {"dynamic-data", "size=4M", true},
        {"static", "size=3M,static=on", false},
        {"odd-size", "size=1500000", true},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(dir) + "/" + s.name;
        create_image(path, s.opts);
        if (s.data) {
            BlockBackend *blk = open_image(path, true);
            if (!blk) {
                yvor_fuzz_fail("a new seed image did not open");
            }
            std::vector<uint8_t> buf(1536);
            for (size_t i = 0; i < buf.size(); i++) {
                buf[i] = (uint8_t)(i * 7);
            }
            (void)blk_pwrite(blk, 0, buf.data(), 1536, (BdrvRequestFlags)0);
            (void)blk_pwrite(blk, 2 * kBlock + 70000, buf.data(), 512, (BdrvRequestFlags)0);
            blk_unref(blk);
        }
        /* Blocks of 1 MiB make large files: keep the metadata and the start
         * of the data area, where the first block's data lies. */
        std::vector<uint8_t> bytes = yvor_fuzz_read_file(path.c_str());
        if (bytes.size() > 12288) {
            bytes.resize(12288);
            yvor_fuzz_write_file(path.c_str(), bytes.data(), bytes.size());
        }
    }
}

const YvorFuzzTarget vdi_target = {
    .name = "vdi",
    .init = vdi_init,
    .run = vdi_run,
    .mutate = vdi_mutate,
    .write_seeds = vdi_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(vdi_target);
