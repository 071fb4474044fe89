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
#include "fuzz/images.h"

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
    return yvor_fuzz_open_format(file.c_str(), "vdi", writable);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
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

/* A hostile value for a field counted in bytes. */
uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, size_t size)
{
    return yvor_fuzz_hostile_value(rng, old, 512, size);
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
        const uint64_t bmap = yvor_fuzz_get_le(data + 340, 4);
        const uint64_t blocks = yvor_fuzz_get_le(data + 384, 4);
        if (bmap < size && blocks > 0) {
            const uint64_t n = MIN(blocks, (size - bmap) / 4);
            if (n > 0) {
                uint8_t *p = data + bmap + 4 * (rng() % n);
                static const uint32_t values[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0, 1, 2,
                                                  0x7FFFFFFFu, 0xFFFFFFFDu};
                yvor_fuzz_put_le(p, 4, rng() % 3 ? values[rng() % G_N_ELEMENTS(values)]
                                       : rng() % (blocks + 2));
            }
        }
    } else {
        const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
        yvor_fuzz_put_le(data + f.offset, f.width,
               hostile_value(rng, yvor_fuzz_get_le(data + f.offset, f.width), size));
    }
    if (size >= 512) {
        yvor_fuzz_put_le(data + 64, 4, kSignature);
        if (rng() % 8) {
            yvor_fuzz_put_le(data + 68, 4, kVersion);
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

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
        yvor_fuzz_create_image("vdi", (path).c_str(), s.opts);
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
