/*
 * qcow2 images through the node graph.
 *
 * Each input is written to a file and opened by name with the "qcow2"
 * driver: first read-only (every allocated extent of the guest disk read,
 * and the file must come out unchanged), then read-write as a check with
 * repair opens it, then read-write for guest writes of a few clusters,
 * another check with repair, and the close.
 *
 * The mutator keeps the magic and a known version, so that inputs get past
 * the first test of the header, and changes what a hostile image changes:
 * header fields, L1, L2 and refcount-table entries, refcounts and the
 * lengths of header extensions.
 *
 * With YVOR_FUZZ_QCOW2_NO_CHECK=1 in the environment the checks are left
 * out, so that a run looks past known faults of the check and repair.
 */
#include "fuzz/fuzz.h"

#include <random>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

constexpr uint32_t kMagic = 0x514649FBu;
/* Bounds that keep one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 8 << 20;
constexpr int kMaxExtents = 512;

std::string image_path;

void qcow2_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.qcow2";
}

/* A backend over the image opened by name, or null. Backing files are never
 * opened: a hostile name must not make the target read host files. */
BlockBackend *open_image(bool writable, int extra_flags)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_null(options, "backing");
    if (!writable) {
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    }
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(image_path.c_str(), nullptr, options,
                                     extra_flags | (writable ? BDRV_O_READ_WRITE : 0), &err);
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
    const uint64_t perm = BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0);
    BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
    err = nullptr;
    if (blk_insert_bs(blk, bs, &err) < 0) {
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "attach: %s\n", error_get_pretty(err));
        }
        error_free(err);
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
        int ret = bdrv_block_status(blk_bs(blk), off, len - off, &pnum, nullptr, nullptr);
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

void check_repair(BlockBackend *blk)
{
    static const bool skip = getenv("YVOR_FUZZ_QCOW2_NO_CHECK") != nullptr;
    if (skip) {
        return;
    }
    BdrvCheckResult res = {};
    (void)bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
}

void write_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    BlockDriverInfo bdi = {};
    if (len < 512 || bdrv_get_info(blk_bs(blk), &bdi) < 0) {
        return;
    }
    const int64_t cluster = bdi.cluster_size > 0 && bdi.cluster_size <= (2 << 20)
                                ? bdi.cluster_size : 65536;
    std::vector<uint8_t> buf((size_t)cluster, 0xa5);
    const int64_t last = (len - 1) / cluster * cluster;
    for (int64_t off : {(int64_t)0, (len / 2) / cluster * cluster, last}) {
        const int bytes = (int)MIN(cluster, len - off);
        (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
    }
    /* A sub-cluster write (copy on write of the rest) and a zero write. */
    (void)blk_pwrite(blk, MIN(len - 512, cluster + 512), buf.data(), 512, (BdrvRequestFlags)0);
    (void)blk_pwrite_zeroes(blk, 0, (int)MIN(len, cluster), BDRV_REQ_MAY_UNMAP);
    (void)blk_flush(blk);
}

/* Shows the first snapshot on a read-only node. */
void load_first_snapshot(BlockBackend *blk)
{
    YVORSnapshotInfo *tab = nullptr;
    const int n = bdrv_snapshot_list(blk_bs(blk), &tab);
    if (n > 0) {
        Error *err = nullptr;
        if (bdrv_snapshot_load_tmp(blk_bs(blk), tab[0].id_str, nullptr, &err) == 0) {
            read_guest(blk);
        }
        error_free(err);
    }
    g_free(tab);
}

/* Reverts to the first snapshot, deletes the last, takes a new one and
 * adds a persistent bitmap (stored at close). */
void snapshot_and_bitmap_ops(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    Error *err = nullptr;
    YVORSnapshotInfo *tab = nullptr;
    const int n = bdrv_snapshot_list(bs, &tab);
    if (n > 0) {
        (void)bdrv_snapshot_goto(bs, tab[0].id_str, &err);
        error_free(err);
        err = nullptr;
        (void)bdrv_snapshot_delete(bs, tab[n - 1].id_str, nullptr, &err);
        error_free(err);
        err = nullptr;
    }
    g_free(tab);
    if (bs->drv) {
        YVORSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), "fuzz");
        (void)bdrv_snapshot_create(bs, &sn);
    }
    if (bs->drv && bdrv_can_store_new_dirty_bitmap(bs, "fuzz-bitmap", 65536, &err)) {
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "fuzz-bitmap", &err);
        const int64_t len = bdrv_getlength(bs);
        if (bm) {
            bdrv_dirty_bitmap_set_persistance(bm, true);
            if (len > 0) {
                bdrv_set_dirty_bitmap(bm, 0, MIN(len, (int64_t)65536));
            }
        }
    }
    error_free(err);
}

void qcow2_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    BlockBackend *blk = open_image(false, 0);
    if (blk) {
        read_guest(blk);
        load_first_snapshot(blk);
        blk_unref(blk);
        const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open changed the image");
        }
    }

    blk = getenv("YVOR_FUZZ_QCOW2_NO_CHECK") ? nullptr : open_image(true, BDRV_O_FOR_CHECK);
    if (blk) {
        check_repair(blk);
        blk_unref(blk);
    }

    blk = open_image(true, 0);
    if (blk) {
        read_guest(blk);
        write_guest(blk);
        check_repair(blk);
        read_guest(blk);
        snapshot_and_bitmap_ops(blk);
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

/* A value a hostile image would put where an offset or a count belongs. */
uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, int cluster_bits, size_t size)
{
    const uint64_t cs = 1ull << cluster_bits;
    const uint64_t clusters = size / cs + 2;
    switch (rng() % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return old ^ (1ull << (rng() % 64));
    case 3: return old + 1;
    case 4: return old - 1;
    case 5: return (rng() % clusters) * cs;                  /* some cluster of the file */
    case 6: return (rng() % clusters) * cs + 512 * (1 + rng() % 7); /* misaligned */
    case 7: return (uint64_t)size + cs * (rng() % 4);        /* at or past the end */
    case 8: return ~0ull;
    case 9: return 0x7fffffffull + rng() % 3;
    case 10: return 1ull << (rng() % 64);
    default: return old & ~(cs - 1);
    }
}

struct Field {
    int offset, width;
};
constexpr Field kHeaderFields[] = {
    {8, 8}, {16, 4}, {20, 4}, {24, 8}, {32, 4}, {36, 4}, {40, 8}, {48, 8}, {56, 4},
    {60, 4}, {64, 8}, {72, 8}, {80, 8}, {88, 8}, {96, 4}, {100, 4},
};

/* Changes one 8-byte entry of the table at table_off (entries counted by
 * max_entries), giving it flags, a hostile offset or both. */
bool mutate_entry(std::minstd_rand &rng, uint8_t *data, size_t size, uint64_t table_off,
                  uint64_t max_entries, int cluster_bits)
{
    if (table_off >= size || max_entries == 0) {
        return false;
    }
    const uint64_t n = MIN(max_entries, (size - table_off) / 8);
    if (n == 0) {
        return false;
    }
    uint8_t *p = data + table_off + 8 * (rng() % n);
    uint64_t e = get_be(p, 8);
    switch (rng() % 4) {
    case 0: /* a flag bit: copied, compressed, reserved, zero */
        static const int bits[] = {63, 62, 61, 56, 9, 1, 0};
        e ^= 1ull << bits[rng() % G_N_ELEMENTS(bits)];
        break;
    case 1: /* flags on an offset of 0 */
        e = (rng() & 1 ? 1ull << 63 : 0) | (rng() & 1 ? 1 : 0);
        break;
    default:
        e = (e & (3ull << 62)) |
            (hostile_value(rng, e & 0x00fffffffffffe00ull, cluster_bits, size) &
             0x3fffffffffffffffull);
        break;
    }
    put_be(p, 8, e);
    return true;
}

size_t qcow2_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 104 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else {
        uint32_t cb = (uint32_t)get_be(data + 20, 4);
        const int cluster_bits = cb >= 9 && cb <= 21 ? (int)cb : 16;
        const uint64_t cs = 1ull << cluster_bits;
        const uint64_t l1_off = get_be(data + 40, 8), rt_off = get_be(data + 48, 8);
        bool done = false;
        switch (rng() % 6) {
        case 0: { /* the L1 table */
            done = mutate_entry(rng, data, size, l1_off, get_be(data + 36, 4), cluster_bits);
            break;
        }
        case 1: /* the refcount table */
            done = mutate_entry(rng, data, size, rt_off, get_be(data + 56, 4) * cs / 8,
                                cluster_bits);
            break;
        case 2: { /* an L2 table reached from the first L1 entries */
            if (l1_off < size && size - l1_off >= 8) {
                const uint64_t l1e = get_be(data + l1_off + 8 * (rng() % 2 && size - l1_off >= 16),
                                            8);
                done = mutate_entry(rng, data, size, l1e & 0x00fffffffffffe00ull, cs / 8,
                                    cluster_bits);
            }
            break;
        }
        case 3: { /* a refcount in the first refcount block */
            if (rt_off < size && size - rt_off >= 8) {
                const uint64_t rb = get_be(data + rt_off, 8) & ~(cs - 1);
                if (rb < size && size - rb >= 2) {
                    const uint64_t i = rng() % MIN(cs, size - rb);
                    static const uint8_t values[] = {0, 1, 2, 0xff};
                    data[rb + i] = values[rng() % G_N_ELEMENTS(values)];
                    done = true;
                }
            }
            break;
        }
        case 4: { /* the length of a header extension */
            const bool v3 = get_be(data + 4, 4) == 3;
            uint64_t off = v3 ? get_be(data + 100, 4) : 72;
            const uint64_t end = MIN((uint64_t)size, cs);
            std::vector<uint64_t> exts;
            while (off + 8 <= end && exts.size() < 16) {
                const uint64_t magic = get_be(data + off, 4), len = get_be(data + off + 4, 4);
                exts.push_back(off);
                if (magic == 0) {
                    break;
                }
                off += 8 + ((len + 7) & ~7ull);
            }
            if (!exts.empty()) {
                uint8_t *p = data + exts[rng() % exts.size()];
                if (rng() % 3 == 0) {
                    static const uint32_t magics[] = {0xE2792ACAu, 0x6803F857u, 0x0537BE77u,
                                                      0x23852875u, 0x44415441u};
                    put_be(p, 4, magics[rng() % G_N_ELEMENTS(magics)]);
                }
                put_be(p + 4, 4, hostile_value(rng, get_be(p + 4, 4), 3, size) & 0xffffffffu);
                done = true;
            }
            break;
        }
        default:
            break;
        }
        if (!done) { /* a header field */
            const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
            uint64_t v = hostile_value(rng, get_be(data + f.offset, f.width), cluster_bits, size);
            if (f.offset == 20 && rng() % 2) {
                v = 9 + rng() % 13; /* a valid cluster size, most of the time */
            } else if (f.offset == 96 && rng() % 2) {
                v = rng() % 7;
            }
            put_be(data + f.offset, f.width, v);
        }
    }
    if (size >= 8) {
        put_be(data, 4, kMagic);
        const uint64_t version = get_be(data + 4, 4);
        if (version != 2 && version != 3) {
            put_be(data + 4, 4, 2 + (seed & 1));
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

void create_image(const std::string &path, const char *text)
{
    const BlockDriver *drv = bdrv_find_format("qcow2");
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

void qcow2_write_seeds(const char *dir)
{
    struct Seed {
        const char *name, *opts;
        bool data;
    } seeds[] = {
        {"v3-empty", "size=1M,cluster_size=512", false},
        {"v3-data", "size=1M,cluster_size=512", true},
        {"v2-data", "size=1M,cluster_size=512,compat=0.10", true},
        {"v3-refcount1", "size=256K,cluster_size=512,refcount_bits=1", true},
        {"v3-refcount64", "size=256K,cluster_size=512,refcount_bits=64", true},
        {"v3-lazy", "size=512K,cluster_size=512,lazy_refcounts=on", true},
        {"v3-snapshots", "size=512K,cluster_size=512", true},
        {"v3-bitmaps", "size=512K,cluster_size=512", true},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(dir) + "/" + s.name;
        create_image(path, s.opts);
        if (!s.data) {
            continue;
        }
        std::string saved = image_path;
        image_path = path;
        BlockBackend *blk = open_image(true, 0);
        image_path = saved;
        if (!blk) {
            yvor_fuzz_fail("a new seed image did not open");
        }
        std::vector<uint8_t> buf(1536);
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = (uint8_t)(i * 7);
        }
        (void)blk_pwrite(blk, 0, buf.data(), 1536, (BdrvRequestFlags)0);
        (void)blk_pwrite(blk, 70000, buf.data(), 512, (BdrvRequestFlags)0);
        (void)blk_pwrite_zeroes(blk, 4096, 512, (BdrvRequestFlags)0);
        (void)blk_pwrite_compressed(blk, 8192, buf.data(), 512);
        if (strstr(s.name, "snapshots")) {
            for (const char *name : {"one", "two"}) {
                YVORSnapshotInfo sn = {};
                pstrcpy(sn.name, sizeof(sn.name), name);
                sn.vm_state_size = 1000;
                if (bdrv_snapshot_create(blk_bs(blk), &sn) < 0) {
                    yvor_fuzz_fail("a seed snapshot could not be taken");
                }
                (void)blk_pwrite(blk, 512, buf.data(), 1024, (BdrvRequestFlags)0);
            }
        }
        if (strstr(s.name, "bitmaps")) {
            for (const char *name : {"a", "b"}) {
                BdrvDirtyBitmap *bm =
                    bdrv_create_dirty_bitmap(blk_bs(blk), 4096, name, &error_abort);
                bdrv_dirty_bitmap_set_persistance(bm, true);
                bdrv_set_dirty_bitmap(bm, 0, 8192);
            }
        }
        blk_unref(blk);
    }
}

const YvorFuzzTarget qcow2_target = {
    .name = "qcow2",
    .init = qcow2_init,
    .run = qcow2_run,
    .mutate = qcow2_mutate,
    .write_seeds = qcow2_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(qcow2_target);
