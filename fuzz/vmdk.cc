/*
 * VMDK images through the node graph.
 *
 * Each input is written to a file and opened by name with the "vmdk"
 * driver: first read-only (the allocated extents of the guest disk read,
 * the check run, and the file must come out unchanged), then read-only
 * with the backing chain that its parent hint starts when that stays
 * inside a scratch folder (see yvor_fuzz_backing_chain_pass), then read-write
 * for writes into the first, a middle and the last grain and a read back.
 * The input is either a sparse file (header, embedded descriptor, grain
 * directories and tables) or a descriptor text; a descriptor's extent
 * names resolve inside the scratch folder, where a flat file "flat.bin"
 * and a sparse file "sparse.vmdk" exist.
 *
 * The mutator keeps the "KDMV" magic of sparse inputs and changes what a
 * hostile image changes: header fields (capacity, grain size, table
 * sizes and offsets, descriptor offset and size, flags, version,
 * compression), directory and table entries, and the descriptor text.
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

/* Bounds that keep one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 4 << 20;
constexpr int kMaxExtents = 256;

std::string image_path;

void vmdk_init()
{
    yvor_fuzz_init_library();
    const std::string dir = yvor_fuzz_tmpdir();
    image_path = dir + "/image.vmdk";
    std::vector<uint8_t> flat(8192);
    for (size_t i = 0; i < flat.size(); i++) {
        flat[i] = (uint8_t)(i * 13);
    }
    yvor_fuzz_write_file((dir + "/flat.bin").c_str(), flat.data(), flat.size());
    yvor_fuzz_create_image("vmdk", (dir + "/sparse.vmdk").c_str(), "size=256K");
}

BlockBackend *open_image(const std::string &file, bool writable)
{
    return yvor_fuzz_open_format(file.c_str(), "vmdk", writable);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
}

void write_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    if (len < 512) {
        return;
    }
    std::vector<uint8_t> buf(65536, 0xa5), back(65536);
    for (int64_t off : {(int64_t)0, (int64_t)((len / 2) & ~(int64_t)511), len - 512}) {
        if (off < 0 || off >= len) {
            continue;
        }
        const int bytes = (int)MIN((int64_t)8192, len - off);
        (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
        (void)blk_pread(blk, off, back.data(), bytes);
    }
    (void)blk_pwrite_zeroes(blk, 0, (int)MIN(len, (int64_t)65536), (BdrvRequestFlags)0);
    (void)blk_pwrite_compressed(blk, 0, buf.data(), (int)MIN(len, (int64_t)65536));
    (void)blk_flush(blk);
}

void vmdk_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    BlockBackend *blk = open_image(image_path, false);
    if (blk) {
        read_guest(blk);
        BdrvCheckResult res = {};
        (void)bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
        blk_unref(blk);
        const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open changed the image");
        }
    }
    yvor_fuzz_backing_chain_pass("vmdk", data, size, kMaxReadBytes, kMaxExtents);

    blk = open_image(image_path, true);
    if (blk) {
        write_guest(blk);
        read_guest(blk);
        blk_unref(blk);
    }
    unlink(image_path.c_str());
}

/* ---- structure-aware mutation ---- */

/* A hostile value for a field counted in sectors. */
uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, size_t size)
{
    return yvor_fuzz_hostile_value(rng, old, 1, size / 512);
}

struct Field {
    int offset, width;
};
/* The "KDMV" header fields. */
constexpr Field kFields[] = {
    {4, 4}, {8, 4}, {12, 8}, {20, 8}, {28, 8}, {36, 8}, {44, 4}, {48, 8}, {56, 8}, {64, 8}, {77, 2},
};

size_t vmdk_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    const bool sparse = size >= 512 && !memcmp(data, "KDMV", 4);
    if (!sparse || rng() % 5 == 0) {
        return yvor_fuzz_mutate_bytes(data, size, max_size);
    }
    switch (rng() % 3) {
    case 0: { /* a directory or table entry */
        const uint64_t gd = yvor_fuzz_get_le(data + 56, 8);
        if (gd < size / 512) {
            const uint64_t n = MIN((uint64_t)128, (size - gd * 512) / 4);
            if (n > 0) {
                uint8_t *p = data + gd * 512 + 4 * (rng() % n);
                const uint64_t gt = yvor_fuzz_get_le(p, 4);
                if (rng() % 2 && gt < size / 512 && (size - gt * 512) >= 4) {
                    p = data + gt * 512 + 4 * (rng() % MIN((uint64_t)512, (size - gt * 512) / 4));
                }
                yvor_fuzz_put_le(p, 4, hostile_value(rng, yvor_fuzz_get_le(p, 4), size));
            }
        }
        break;
    }
    case 1: { /* a byte of the embedded descriptor */
        if (size > 1024) {
            data[512 + rng() % 512] = (uint8_t)(rng() % 2 ? "\"=\n RW0 #"[rng() % 9] : rng());
        }
        break;
    }
    default: {
        const Field f = kFields[rng() % G_N_ELEMENTS(kFields)];
        yvor_fuzz_put_le(data + f.offset, f.width,
                         hostile_value(rng, yvor_fuzz_get_le(data + f.offset, f.width), size));
        break;
    }
    }
    return size;
}

/* ---- seeds made by the library ---- */

void write_some(const std::string &path)
{
    BlockBackend *blk = open_image(path, true);
    if (!blk) {
        yvor_fuzz_fail("a new seed image did not open");
    }
    std::vector<uint8_t> buf(65536);
    for (size_t i = 0; i < buf.size(); i++) {
        buf[i] = (uint8_t)(i * 7);
    }
    (void)blk_pwrite(blk, 0, buf.data(), 65536, (BdrvRequestFlags)0);
    blk_unref(blk);
}

void vmdk_write_seeds(const char *dir)
{
    const std::string d = dir;
    yvor_fuzz_create_image("vmdk", (d + "/sparse-empty").c_str(), "size=1M");
    yvor_fuzz_create_image("vmdk", (d + "/sparse-data").c_str(), "size=256K,zeroed_grain=on");
    write_some(d + "/sparse-data");
    yvor_fuzz_create_image("vmdk", (d + "/stream").c_str(), "size=128K,subformat=streamOptimized");
    write_some(d + "/stream");
    const char *desc =
        "# Disk DescriptorFile\nversion=1\nCID=1234abcd\nparentCID=ffffffff\n"
        "createType=\"monolithicFlat\"\n\n# Extent description\n"
        "RW 16 FLAT \"flat.bin\" 0\nRW 512 SPARSE \"sparse.vmdk\"\nRDONLY 1 FLAT \"x\" 0\n";
    yvor_fuzz_write_file((d + "/descriptor").c_str(), desc, strlen(desc));
}

const YvorFuzzTarget vmdk_target = {
    .name = "vmdk",
    .init = vmdk_init,
    .run = vmdk_run,
    .mutate = vmdk_mutate,
    .write_seeds = vmdk_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(vmdk_target);
