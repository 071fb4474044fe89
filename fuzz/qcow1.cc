/*
 * qcow version 1 images through the node graph.
 *
 * Each input is written to a file and opened by name with the "qcow"
 * driver: first read-only (every allocated extent of the guest disk read,
 * and the file must come out unchanged), then read-only with its backing
 * chain when that stays inside a scratch folder (see
 * yvor_fuzz_backing_chain_pass), then read-write for guest writes
 * of a few clusters (whole, partial and compressed) and the reads again.
 * Encrypted images open with the secret "qsec" of the seeds.
 *
 * The mutator keeps the magic and the version, so that inputs get past the
 * first tests of the header, and changes what a hostile image changes:
 * header fields and L1 and L2 entries (plain and compressed).
 */
#include "fuzz/images.h"

#include <random>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"
#include "crypto/secret.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"

namespace {

/* Bounds that keep one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 8 << 20;
constexpr int kMaxExtents = 512;

std::string image_path;

YDict *format_options()
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow");
    return options;
}

void qcow1_init()
{
    yvor_fuzz_init_library();
    Object *obj = object_new(TYPE_YCRYPTO_SECRET);
    object_property_set_str(obj, "qcow fuzz key", "data", &error_abort);
    object_property_add_child(object_get_objects_root(), "qsec", obj, &error_abort);
    object_unref(obj);
    user_creatable_complete(obj, &error_abort);
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.qcow";
}

BlockBackend *open_image(bool writable)
{
    return yvor_fuzz_open_format(image_path.c_str(), "qcow", writable);
}

void read_guest(BlockBackend *blk)
{
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
}

void write_guest(BlockBackend *blk)
{
    std::vector<uint8_t> buf;
    const int64_t cluster = yvor_fuzz_write_clusters(blk, 1 << 20, buf);
    if (!cluster) {
        return;
    }
    const int64_t len = blk_getlength(blk);
    /* Compressed clusters: a fresh one, one over data, and a partial write
     * into the fresh one (which moves it). */
    std::vector<uint8_t> text((size_t)cluster, 0);
    if (len >= 4 * cluster) {
        (void)blk_pwrite_compressed(blk, 2 * cluster, text.data(), (int)cluster);
        (void)blk_pwrite_compressed(blk, 0, text.data(), (int)cluster);
        (void)blk_pwrite(blk, 2 * cluster + 512, buf.data(), 512, (BdrvRequestFlags)0);
    }
    (void)blk_pwrite_zeroes(blk, 0, (int)MIN(len, cluster) / 512 * 512, (BdrvRequestFlags)0);
    (void)blk_flush(blk);
}

void qcow1_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), data, size);

    yvor_fuzz_read_only_pass(image_path.c_str(), format_options(), data, size, kMaxReadBytes,
                             kMaxExtents);
    yvor_fuzz_backing_chain_pass("qcow", data, size, kMaxReadBytes, kMaxExtents);

    BlockBackend *blk = open_image(true);
    if (blk) {
        read_guest(blk);
        write_guest(blk);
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
    {8, 8}, {16, 4}, {24, 8}, {32, 1}, {33, 1}, {36, 4}, {40, 8},
};

size_t qcow1_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (size < 48 || rng() % 5 == 0) {
        size = yvor_fuzz_mutate_bytes(data, size, max_size);
    } else {
        const unsigned cb = data[32] >= 9 && data[32] <= 16 ? data[32] : 12;
        const uint64_t cs = 1ull << cb;
        const uint64_t l1 = yvor_fuzz_get_be(data + 40, 8);
        uint64_t table_off = 0;
        switch (rng() % 3) {
        case 0:
            table_off = l1;
            break;
        case 1: /* an L2 table from one of the first L1 entries */
            if (l1 < size && size - l1 >= 16) {
                table_off = yvor_fuzz_get_be(data + l1 + 8 * (rng() % 2), 8);
            }
            break;
        default:
            break;
        }
        if (table_off && table_off < size && size - table_off >= 8) {
            const uint64_t n = MIN(cs / 8, (size - table_off) / 8);
            uint8_t *p = data + table_off + 8 * (rng() % n);
            uint64_t v = yvor_fuzz_hostile_value(rng, yvor_fuzz_get_be(p, 8), cs, size);
            if (rng() % 3 == 0) {
                /* A compressed descriptor of some length. */
                v = (1ull << 63) | ((rng() % cs) << (63 - cb)) | (v & ((1ull << (63 - cb)) - 1));
            }
            yvor_fuzz_put_be(p, 8, v);
        } else {
            const Field f = kHeaderFields[rng() % G_N_ELEMENTS(kHeaderFields)];
            uint64_t v =
                yvor_fuzz_hostile_value(rng, yvor_fuzz_get_be(data + f.offset, f.width), cs, size);
            if (f.width == 1 && rng() % 2) {
                v = (f.offset == 32 ? 9 : 6) + rng() % 8; /* a valid size, most of the time */
            } else if (f.offset == 36) {
                v = rng() % 3;
            }
            yvor_fuzz_put_be(data + f.offset, f.width, v);
        }
    }
    if (size >= 8) {
        yvor_fuzz_put_be(data, 4, 0x514649fbu);
        yvor_fuzz_put_be(data + 4, 4, 1);
    }
    return size;
}

/* ---- seeds made by the library ---- */

void qcow1_write_seeds(const char *dir)
{
    struct Seed {
        const char *name, *opts;
        bool data;
    } seeds[] = {
        {"empty", "size=1M", false},
        {"data", "size=1M", true},
        {"backing-name", "size=256K,backing_file=base.raw", true},
        {"aes", "size=1M,encrypt.format=aes,encrypt.key-secret=qsec", true},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(dir) + "/" + s.name;
        yvor_fuzz_create_image("qcow", path.c_str(), s.opts);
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
        std::vector<uint8_t> zeros(4096, 0);
        (void)blk_pwrite_compressed(blk, 16384, zeros.data(), 4096);
        blk_unref(blk);
    }
}

const YvorFuzzTarget qcow1_target = {
    .name = "qcow1",
    .init = qcow1_init,
    .run = qcow1_run,
    .mutate = qcow1_mutate,
    .write_seeds = qcow1_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(qcow1_target);
