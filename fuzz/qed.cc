/*
 * QED images through the node graph.
 *
 * Each input is written to a file and opened by name with the "qed"
 * driver: first read-only (every allocated extent of the guest disk read,
 * and the file must come out unchanged), then read-only with its backing
 * chain when that stays inside a scratch folder (see
 * yvor_fuzz_backing_chain_pass), then read-write (which runs the
 * check with repair when the need-check flag is set) for a check, guest
 * writes of a few clusters, zero writes, another check and the close.
 *
 * The mutator keeps the magic, so that inputs get past the first test of
 * the header, and changes what a hostile image changes: header fields and
 * L1 and L2 entries.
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
constexpr int64_t kMaxReadBytes = 8 << 20;
constexpr int kMaxExtents = 512;

std::string image_path;

YDict *format_options()
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qed");
    return options;
}

void qed_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.qed";
}

BlockBackend *open_image(bool writable)
{
    return yvor_fuzz_open_format(image_path.c_str(), "qed", writable);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
}

void check_repair(BlockBackend *blk)
{
    BdrvCheckResult res = {};
    (void)bdrv_check(blk_bs(blk), &res, BDRV_FIX_ERRORS);
}

void write_guest(BlockBackend *blk)
{
    std::vector<uint8_t> buf;
    const int64_t cluster = yvor_fuzz_write_clusters(blk, 1 << 20, buf);
    if (!cluster) {
        return;
    }
    const int64_t len = blk_getlength(blk);
    if (len >= 4 * cluster) {
        (void)blk_pwrite_zeroes(blk, 2 * cluster, (int)cluster, (BdrvRequestFlags)0);
    }
    (void)blk_pwrite_zeroes(blk, 0, (int)MIN(len, cluster) / 512 * 512, (BdrvRequestFlags)0);
    (void)blk_flush(blk);
}

void qed_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    yvor_fuzz_read_only_pass(image_path.c_str(), format_options(), data, size, kMaxReadBytes,
                             kMaxExtents);
    yvor_fuzz_backing_chain_pass("qed", data, size, kMaxReadBytes, kMaxExtents);

    BlockBackend *blk = open_image(true);
    if (blk) {
        check_repair(blk);
        read_guest(blk);
        write_guest(blk);
        check_repair(blk);
        read_guest(blk);
        blk_unref(blk);
    }
    unlink(image_path.c_str());
}

/* ---- structure-aware mutation ---- */

struct Field {
    int offset, width;
};
constexpr Field kHeaderFields[] = {
    {4, 4}, {8, 4}, {12, 4}, {16, 8}, {24, 8}, {32, 8}, {40, 8}, {48, 8}, {56, 4}, {60, 4},
};

size_t qed_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 64 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else {
        const uint64_t c = yvor_fuzz_get_le(data + 4, 4);
        const uint64_t cs = c >= 4096 && c <= (1 << 20) && (c & (c - 1)) == 0 ? c : 4096;
        const uint64_t l1 = yvor_fuzz_get_le(data + 40, 8);
        uint64_t table_off = 0;
        switch (rng() % 3) {
        case 0:
            table_off = l1;
            break;
        case 1: /* an L2 table from one of the first L1 entries */
            if (l1 < size && size - l1 >= 16) {
                table_off = yvor_fuzz_get_le(data + l1 + 8 * (rng() % 2), 8);
            }
            break;
        default:
            break;
        }
        if (table_off && table_off < size && size - table_off >= 8) {
            const uint64_t n = MIN(cs / 8, (size - table_off) / 8);
            uint8_t *p = data + table_off + 8 * (rng() % n);
            yvor_fuzz_put_le(p, 8, yvor_fuzz_hostile_value(rng, yvor_fuzz_get_le(p, 8), cs, size));
        } else {
            const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
            uint64_t v =
                yvor_fuzz_hostile_value(rng, yvor_fuzz_get_le(data + f.offset, f.width), cs, size);
            if (f.offset == 16 && rng() % 2) {
                v = rng() % 8; /* known feature bits, most of the time */
            }
            yvor_fuzz_put_le(data + f.offset, f.width, v);
        }
    }
    if (size >= 4) {
        memcpy(data, "QED", 4);
    }
    return size;
}

/* ---- seeds made by the library ---- */

void qed_write_seeds(const char *dir)
{
    struct Seed {
        const char *name, *opts;
        bool data;
    } seeds[] = {
        {"empty", "size=1M,cluster_size=4096,table_size=1", false},
        {"data", "size=1M,cluster_size=4096,table_size=1", true},
        {"data-table2", "size=4M,cluster_size=4096,table_size=2", true},
        {"backing-name", "size=1M,cluster_size=4096,table_size=1,backing_file=base.raw,"
                         "backing_fmt=raw", true},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(dir) + "/" + s.name;
        yvor_fuzz_create_image("qed", path.c_str(), s.opts);
        if (!s.data) {
            continue;
        }
        std::string saved = image_path;
        image_path = path;
        BlockBackend *blk = open_image(true);
        image_path = saved;
        if (!blk) {
            yvor_fuzz_fail("a new seed image did not open");
        }
        std::vector<uint8_t> buf(6144);
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = (uint8_t)(i * 7);
        }
        (void)blk_pwrite(blk, 0, buf.data(), 6144, (BdrvRequestFlags)0);
        (void)blk_pwrite(blk, 700000, buf.data(), 512, (BdrvRequestFlags)0);
        (void)blk_pwrite_zeroes(blk, 16384, 8192, (BdrvRequestFlags)0);
        blk_unref(blk);
    }
}

const YvorFuzzTarget qed_target = {
    .name = "qed",
    .init = qed_init,
    .run = qed_run,
    .mutate = qed_mutate,
    .write_seeds = qed_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(qed_target);
