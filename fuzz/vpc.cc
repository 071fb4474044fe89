/*
 * VHD images through the node graph.
 *
 * Each input is written to a file and opened by name with the "vpc"
 * driver: first read-only (the allocated extents of the guest disk read,
 * and the file must come out unchanged), then read-write for writes into
 * the first, a middle and the last block and a read back; with the size
 * rule forced each way once more.
 *
 * The mutator keeps the cookies of the footer copy and the dynamic-disk
 * header, so that inputs get past the first tests, and changes what a
 * hostile image changes: footer fields (geometry, sizes, creator, the
 * header's offset), header fields (table offset and length, block size)
 * and table entries. Footers whose checksum is wrong only warn.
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

constexpr int64_t kBlock = 2 << 20;
/* Bounds that keep one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 4 << 20;
constexpr int kMaxExtents = 256;

std::string image_path;

void vpc_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.vhd";
}

/* force: null, or the force_size_calc option. */
BlockBackend *open_image(const std::string &file, bool writable, const char *force = nullptr)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "vpc");
    if (force) {
        ydict_put_str(options, "force_size_calc", force);
    }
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

void vpc_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    BlockBackend *blk = open_image(image_path, false);
    if (blk) {
        read_guest(blk);
        blk_unref(blk);
        const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open changed the image");
        }
    }
    for (const char *force : {"chs", "current_size"}) {
        blk = open_image(image_path, false, force);
        if (blk) {
            read_guest(blk);
            blk_unref(blk);
        }
    }

    blk = open_image(image_path, true);
    if (blk) {
        write_guest(blk);
        read_guest(blk);
        blk_unref(blk);
    }
    unlink(image_path.c_str());
}

/* ---- structure-aware mutation ---- */

uint64_t get_be(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

void put_be(uint8_t *p, int width, uint64_t v)
{
    for (int i = width - 1; i >= 0; i--) {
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
/* Footer fields (the copy at 0), then dynamic-disk header fields. */
constexpr Field kFields[] = {
    {16, 8}, {40, 8}, {48, 8}, {56, 2}, {58, 1}, {59, 1}, {60, 4},
    {512 + 16, 8}, {512 + 28, 4}, {512 + 32, 4},
};

size_t vpc_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 1024 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else {
        switch (rng() % 4) {
        case 0: { /* a table entry */
            const uint64_t table = get_be(data + 512 + 16, 8);
            const uint64_t entries = get_be(data + 512 + 28, 4);
            if (table < size && entries > 0) {
                const uint64_t n = MIN(entries, (size - table) / 4);
                if (n > 0) {
                    uint8_t *p = data + table + 4 * (rng() % n);
                    put_be(p, 4, rng() % 3 ? hostile_value(rng, get_be(p, 4), size) / 512
                                           : 0xFFFFFFFFu);
                }
            }
            break;
        }
        case 1: { /* the block size: a power of two, mostly */
            const uint32_t bs = rng() % 4 ? 1u << (8 + rng() % 24) : (uint32_t)rng();
            put_be(data + 512 + 32, 4, bs);
            break;
        }
        case 2: { /* the creator, one of the tags that choose the size rule */
            static const char *const tags[] = {"win ", "yvo2", "d2v ", "CTXS", "tap", "yvor"};
            memcpy(data + 28, tags[rng() % G_N_ELEMENTS(tags)], 4);
            break;
        }
        default: {
            const Field f = kFields[rng() % G_N_ELEMENTS(kFields)];
            put_be(data + f.offset, f.width,
                   hostile_value(rng, get_be(data + f.offset, f.width), size));
            break;
        }
        }
    }
    if (size >= 1024) {
        memcpy(data, "conectix", 8);
        if (rng() % 8) {
            const uint64_t dyn = get_be(data + 16, 8);
            if (dyn <= size - 8) {
                memcpy(data + dyn, "cxsparse", 8);
            }
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

void create_image(const std::string &path, const char *text)
{
    const BlockDriver *drv = bdrv_find_format("vpc");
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

void write_some(const std::string &path, int64_t second)
{
    BlockBackend *blk = open_image(path, true);
    if (!blk) {
        yvor_fuzz_fail("a new seed image did not open");
    }
    std::vector<uint8_t> buf(1536);
    for (size_t i = 0; i < buf.size(); i++) {
        buf[i] = (uint8_t)(i * 7);
    }
    (void)blk_pwrite(blk, 0, buf.data(), 1536, (BdrvRequestFlags)0);
    (void)blk_pwrite(blk, second, buf.data(), 512, (BdrvRequestFlags)0);
    blk_unref(blk);
}

void vpc_write_seeds(const char *dir)
{
    const std::string d = dir;
    create_image(d + "/dynamic-empty", "size=10M");
    create_image(d + "/fixed", "size=32K,subformat=fixed");
    write_some(d + "/fixed", 20000);
    create_image(d + "/fixed-forced", "size=20000,subformat=fixed,force_size=on");

    /* Small blocks keep a dynamic image with data small: 4 KiB blocks, a
     * table of 16 entries in its one sector. */
    const std::string small = d + "/dynamic-4k-blocks";
    create_image(small, "size=64K,force_size=on");
    std::vector<uint8_t> img = yvor_fuzz_read_file(small.c_str());
    put_be(img.data() + 512 + 28, 4, 16);
    put_be(img.data() + 512 + 32, 4, 4096);
    yvor_fuzz_write_file(small.c_str(), img.data(), img.size());
    write_some(small, 40000);
}

const YvorFuzzTarget vpc_target = {
    .name = "vpc",
    .init = vpc_init,
    .run = vpc_run,
    .mutate = vpc_mutate,
    .write_seeds = vpc_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(vpc_target);
