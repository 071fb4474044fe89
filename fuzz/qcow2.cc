/*
 * qcow2 images through the node graph.
 *
 * Each input is written to a file and opened by name with the "qcow2"
 * driver: first read-only (every allocated extent of the guest disk read,
 * and the file must come out unchanged), then read-only with its backing
 * chain when that stays inside a scratch folder (see
 * yvor_fuzz_backing_chain_pass), then read-write as a check with
 * repair opens it, then read-write for guest writes of a few clusters,
 * another check with repair, and the close. The snapshot table is walked
 * too: a read-only open shows the first snapshot, the writable one reverts
 * to it, deletes the last and takes a new one; and a persistent bitmap is
 * added, so that the close stores the bitmaps.
 *
 * The mutator keeps the magic and a known version, so that inputs get past
 * the first test of the header, and changes what a hostile image changes:
 * header fields, L1, L2 and refcount-table entries, refcounts and the
 * lengths of header extensions.
 *
 * With YVOR_FUZZ_QCOW2_NO_CHECK=1 in the environment the checks are left
 * out, so that a run looks past known faults of the check and repair.
 */
#include "fuzz/images.h"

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

YDict *format_options()
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    return options;
}

void qcow2_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.qcow2";
}

BlockBackend *open_image(bool writable, int extra_flags)
{
    return yvor_fuzz_open_format(image_path.c_str(), "qcow2", writable, extra_flags);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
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
    std::vector<uint8_t> buf;
    const int64_t cluster = yvor_fuzz_write_clusters(blk, 2 << 20, buf);
    if (!cluster) {
        return;
    }
    const int64_t len = blk_getlength(blk);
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

    yvor_fuzz_read_only_pass(image_path.c_str(), format_options(), data, size, kMaxReadBytes,
                             kMaxExtents);
    yvor_fuzz_backing_chain_pass("qcow2", data, size, kMaxReadBytes, kMaxExtents);
    /* The first snapshot shown on a read-only node (which writes nothing). */
    if (BlockBackend *ro = open_image(false, 0)) {
        load_first_snapshot(ro);
        blk_unref(ro);
    }

    BlockBackend *blk =
        getenv("YVOR_FUZZ_QCOW2_NO_CHECK") ? nullptr : open_image(true, BDRV_O_FOR_CHECK);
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

uint64_t hostile_value(std::minstd_rand &rng, uint64_t old, int cluster_bits, size_t size)
{
    return yvor_fuzz_hostile_value(rng, old, 1ull << cluster_bits, size);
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
    uint64_t e = yvor_fuzz_get_be(p, 8);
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
    yvor_fuzz_put_be(p, 8, e);
    return true;
}

size_t qcow2_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 104 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else {
        uint32_t cb = (uint32_t)yvor_fuzz_get_be(data + 20, 4);
        const int cluster_bits = cb >= 9 && cb <= 21 ? (int)cb : 16;
        const uint64_t cs = 1ull << cluster_bits;
        const uint64_t l1_off = yvor_fuzz_get_be(data + 40, 8),
                       rt_off = yvor_fuzz_get_be(data + 48, 8);
        bool done = false;
        switch (rng() % 6) {
        case 0: { /* the L1 table */
            done =
                mutate_entry(rng, data, size, l1_off, yvor_fuzz_get_be(data + 36, 4), cluster_bits);
            break;
        }
        case 1: /* the refcount table */
            done = mutate_entry(rng, data, size, rt_off, yvor_fuzz_get_be(data + 56, 4) * cs / 8,
                                cluster_bits);
            break;
        case 2: { /* an L2 table reached from the first L1 entries */
            if (l1_off < size && size - l1_off >= 8) {
                const uint64_t l1e =
                    yvor_fuzz_get_be(data + l1_off + 8 * (rng() % 2 && size - l1_off >= 16), 8);
                done = mutate_entry(rng, data, size, l1e & 0x00fffffffffffe00ull, cs / 8,
                                    cluster_bits);
            }
            break;
        }
        case 3: { /* a refcount in the first refcount block */
            if (rt_off < size && size - rt_off >= 8) {
                const uint64_t rb = yvor_fuzz_get_be(data + rt_off, 8) & ~(cs - 1);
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
            const bool v3 = yvor_fuzz_get_be(data + 4, 4) == 3;
            uint64_t off = v3 ? yvor_fuzz_get_be(data + 100, 4) : 72;
            const uint64_t end = MIN((uint64_t)size, cs);
            std::vector<uint64_t> exts;
            while (off + 8 <= end && exts.size() < 16) {
                const uint64_t magic = yvor_fuzz_get_be(data + off, 4),
                               len = yvor_fuzz_get_be(data + off + 4, 4);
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
                    yvor_fuzz_put_be(p, 4, magics[rng() % G_N_ELEMENTS(magics)]);
                }
                yvor_fuzz_put_be(p + 4, 4,
                                 hostile_value(rng, yvor_fuzz_get_be(p + 4, 4), 3, size) &
                                     0xffffffffu);
                done = true;
            }
            break;
        }
        default:
            break;
        }
        if (!done) { /* a header field */
            const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
            uint64_t v =
                hostile_value(rng, yvor_fuzz_get_be(data + f.offset, f.width), cluster_bits, size);
            if (f.offset == 20 && rng() % 2) {
                v = 9 + rng() % 13; /* a valid cluster size, most of the time */
            } else if (f.offset == 96 && rng() % 2) {
                v = rng() % 7;
            }
            yvor_fuzz_put_be(data + f.offset, f.width, v);
        }
    }
    if (size >= 8) {
        yvor_fuzz_put_be(data, 4, kMagic);
        const uint64_t version = yvor_fuzz_get_be(data + 4, 4);
        if (version != 2 && version != 3) {
            yvor_fuzz_put_be(data + 4, 4, 2 + (seed & 1));
        }
    }
    return size;
}

/* ---- seeds made by the library ---- */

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
        yvor_fuzz_create_image("qcow2", (path).c_str(), s.opts);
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
