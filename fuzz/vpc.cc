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
#include "fuzz/images.h"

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

/* The options of an open; force: null, or the force_size_calc option. */
YDict *vpc_options(const char *force = nullptr)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "vpc");
    if (force) {
        ydict_put_str(options, "force_size_calc", force);
    }
    return options;
}

BlockBackend *open_image(const std::string &file, bool writable, const char *force = nullptr)
{
    return yvor_fuzz_open_image(file.c_str(), vpc_options(force), writable);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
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
    for (int64_t off :
         {(int64_t)0, (int64_t)((len / 2) & ~(int64_t)511), len - 512, kBlock - 4096}) {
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

    yvor_fuzz_read_only_pass(image_path.c_str(), vpc_options(), data, size, kMaxReadBytes,
                             kMaxExtents);
    BlockBackend *blk;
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

/* A hostile value for a field counted in bytes. */
uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, size_t size)
{
    return yvor_fuzz_hostile_value(rng, old, 512, size);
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
            const uint64_t table = yvor_fuzz_get_be(data + 512 + 16, 8);
            const uint64_t entries = yvor_fuzz_get_be(data + 512 + 28, 4);
            if (table < size && entries > 0) {
                const uint64_t n = MIN(entries, (size - table) / 4);
                if (n > 0) {
                    uint8_t *p = data + table + 4 * (rng() % n);
                    yvor_fuzz_put_be(p, 4,
                                     rng() % 3
                                         ? hostile_value(rng, yvor_fuzz_get_be(p, 4), size) / 512
                                         : 0xFFFFFFFFu);
                }
            }
            break;
        }
        case 1: { /* the block size: a power of two, mostly */
            const uint32_t bs = rng() % 4 ? 1u << (8 + rng() % 24) : (uint32_t)rng();
            yvor_fuzz_put_be(data + 512 + 32, 4, bs);
            break;
        }
        case 2: { /* the creator, one of the tags that choose the size rule */
            static const char *const tags[] = {"win ", "yvo2", "d2v ", "CTXS", "tap", "yvor"};
            memcpy(data + 28, tags[rng() % G_N_ELEMENTS(tags)], 4);
            break;
        }
        default: {
            const Field f = kFields[rng() % G_N_ELEMENTS(kFields)];
            yvor_fuzz_put_be(data + f.offset, f.width,
                   hostile_value(rng, yvor_fuzz_get_be(data + f.offset, f.width), size));
            break;
        }
        }
    }
    if (size >= 1024) {
        memcpy(data, "conectix", 8);
        if (rng() % 8) {
            const uint64_t dyn = yvor_fuzz_get_be(data + 16, 8);
            if (dyn <= size - 8) {
                memcpy(data + dyn, "cxsparse", 8);
            }
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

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
    yvor_fuzz_create_image("vpc", (d + "/dynamic-empty").c_str(), "size=10M");
    yvor_fuzz_create_image("vpc", (d + "/fixed").c_str(), "size=32K,subformat=fixed");
    write_some(d + "/fixed", 20000);
    yvor_fuzz_create_image("vpc", (d + "/fixed-forced").c_str(),
                           "size=20000,subformat=fixed,force_size=on");

    /* Small blocks keep a dynamic image with data small: 4 KiB blocks, a
     * table of 16 entries in its one sector. */
    const std::string small = d + "/dynamic-4k-blocks";
    yvor_fuzz_create_image("vpc", (small).c_str(), "size=64K,force_size=on");
    std::vector<uint8_t> img = yvor_fuzz_read_file(small.c_str());
    yvor_fuzz_put_be(img.data() + 512 + 28, 4, 16);
    yvor_fuzz_put_be(img.data() + 512 + 32, 4, 4096);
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
