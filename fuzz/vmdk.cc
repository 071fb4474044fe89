/*
 * VMDK images through the node graph.
 *
 * Each input is written to a file and opened by name with the "vmdk"
 * driver: first read-only (the allocated extents of the guest disk read,
 * the check run, and the file must come out unchanged), then read-write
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
#include "fuzz/fuzz.h"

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

void create_image(const std::string &path, const char *text);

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
    create_image(dir + "/sparse.vmdk", "size=256K");
}

BlockBackend *open_image(const std::string &file, bool writable)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "vmdk");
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

    blk = open_image(image_path, true);
    if (blk) {
        write_guest(blk);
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
        p[i] = (uint8_t)(v >> (8 * i));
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
    case 5: return (rng() % (size + 1)) / 512; /* a sector in the file */
    case 6: return size / 512 + rng() % 4;     /* at or past the end */
    case 7: return ~0ull;
    case 8: return 0x7fffffffull + rng() % 3;
    case 9: return 1ull << (rng() % 64);
    default: return old * 2;
    }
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
        const uint64_t gd = get_le(data + 56, 8);
        if (gd < size / 512) {
            const uint64_t n = MIN((uint64_t)128, (size - gd * 512) / 4);
            if (n > 0) {
                uint8_t *p = data + gd * 512 + 4 * (rng() % n);
                const uint64_t gt = get_le(p, 4);
                if (rng() % 2 && gt < size / 512 && (size - gt * 512) >= 4) {
                    p = data + gt * 512 + 4 * (rng() % MIN((uint64_t)512, (size - gt * 512) / 4));
                }
                put_le(p, 4, hostile_value(rng, get_le(p, 4), size));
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
        put_le(data + f.offset, f.width, hostile_value(rng, get_le(data + f.offset, f.width), size));
        break;
    }
    }
    return size;
}

/* ---- seeds made by the library ---- */

void create_image(const std::string &path, const char *text)
{
    const BlockDriver *drv = bdrv_find_format("vmdk");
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
    create_image(d + "/sparse-empty", "size=1M");
    create_image(d + "/sparse-data", "size=256K,zeroed_grain=on");
    write_some(d + "/sparse-data");
    create_image(d + "/stream", "size=128K,subformat=streamOptimized");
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
