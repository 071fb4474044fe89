/*
 * Sequential reads of a fully allocated image through the block layer,
 * format by format, against plain pread of the same bytes from a raw file
 * in the same directory, measured in the same run.
 *
 * Each format of the table below gets an image of the given size, created
 * and then written completely through the library (1 MiB writes of a
 * pattern), so any format with write support can be a row: adding a format
 * is one line of the table. The raw file gets the same bytes with pwrite.
 *
 * Fairness: before the timed passes every file is written back
 * (fdatasync), dropped from the page cache and read back once with 1 MiB
 * preads, so that all of them sit in the page cache with the same layout
 * (large folios from read-ahead) and no timed pass pays for write-back or
 * a cache miss. The passes are interleaved, every format and the raw file
 * in turn with the order reversed each round, and each keeps its best of
 * ROUNDS rounds. The first pass of each image is checked against the
 * pattern.
 *
 * Prints MiB/s for each and the ratio format/raw (higher is better; 1.0 is
 * the speed of plain pread). Figures only: nothing is asserted and CI never
 * gates on them.
 *
 * Usage: bench_format_read [DIR [MIB [ROUNDS [FORMAT,...]]]]  (default: the current
 * directory, 256 MiB, 5 rounds). The scratch files are removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"

namespace {

/* The formats measured: driver name and creation options (the size is
 * added). */
struct Format {
    const char *driver;
    const char *create_opts;
};
const Format kFormats[] = {
    {"raw", ""},
    {"qcow", ""},
    {"qed", ""},
    {"vdi", ""},
    {"vpc", ""},
    {"vmdk", "subformat=monolithicSparse"},
    {"vhdx", ""},
    {"parallels", ""},
};

constexpr int kChunk = 1 << 20;

void fill_pattern(std::vector<uint8_t> &buf, uint64_t off)
{
    for (size_t i = 0; i < buf.size(); i += 8) {
        const uint64_t v = (off + i) * 0x9e3779b97f4a7c15ull;
        memcpy(&buf[i], &v, 8);
    }
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Writes the file back, drops it from the page cache and reads it in
 * again with 1 MiB reads. */
void settle_cache(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return;
    }
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<uint8_t> buf(kChunk);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

BlockBackend *open_image(const std::string &path, const char *driver, int flags)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", driver);
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(path.c_str(), nullptr, options, flags, &err);
    if (!bs) {
        fprintf(stderr, "open %s as %s: %s\n", path.c_str(), driver, error_get_pretty(err));
        error_free(err);
        return nullptr;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ |
                                    ((flags & BDRV_O_READ_WRITE) ? BLK_PERM_WRITE : 0),
                                BLK_PERM_ALL);
    blk_insert_bs(blk, bs, &error_abort);
    bdrv_unref(bs);
    return blk;
}

bool create_image(const Format &f, const std::string &path, uint64_t size)
{
    const BlockDriver *drv = bdrv_find_format(f.driver);
    if (!drv) {
        fprintf(stderr, "no driver %s\n", f.driver);
        return false;
    }
    std::string text = "size=" + std::to_string(size);
    if (*f.create_opts) {
        text += std::string(",") + f.create_opts;
    }
    YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
    list = yvor_opts_append(list, bdrv_find_protocol(path.c_str(), true, nullptr)->create_opts);
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_parse(list, text.c_str(), false, &error_abort);
    const int ret = bdrv_create(drv, path.c_str(), opts, &err);
    if (ret < 0) {
        fprintf(stderr, "create %s: %s\n", f.driver, error_get_pretty(err));
        error_free(err);
    }
    yvor_opts_del(opts);
    yvor_opts_free(list);
    if (ret < 0) {
        return false;
    }

    BlockBackend *blk = open_image(path, f.driver, BDRV_O_READ_WRITE);
    if (!blk) {
        return false;
    }
    std::vector<uint8_t> buf(kChunk);
    for (uint64_t off = 0; off < size; off += kChunk) {
        fill_pattern(buf, off);
        if (blk_pwrite(blk, (int64_t)off, buf.data(), kChunk, (BdrvRequestFlags)0) < 0) {
            fprintf(stderr, "write %s at %llu failed\n", f.driver, (unsigned long long)off);
            blk_unref(blk);
            return false;
        }
    }
    blk_unref(blk);
    return true;
}

/* Seconds for one sequential pass over the image; < 0 on failure or, with
 * verify, on wrong data. */
double read_image(const std::string &path, const char *driver, uint64_t size, bool verify)
{
    BlockBackend *blk = open_image(path, driver, 0);
    if (!blk) {
        return -1;
    }
    std::vector<uint8_t> buf(kChunk), want(kChunk);
    const double t0 = now_s();
    for (uint64_t off = 0; off < size; off += kChunk) {
        if (blk_pread(blk, (int64_t)off, buf.data(), kChunk) < 0) {
            blk_unref(blk);
            return -1;
        }
        if (verify) {
            fill_pattern(want, off);
            if (buf != want) {
                fprintf(stderr, "%s: wrong data at %llu\n", driver, (unsigned long long)off);
                blk_unref(blk);
                return -1;
            }
        }
    }
    const double t = now_s() - t0;
    blk_unref(blk);
    return t;
}

double read_raw(const std::string &path, uint64_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::vector<uint8_t> buf(kChunk);
    const double t0 = now_s();
    for (uint64_t off = 0; off < size; off += kChunk) {
        if (pread(fd, buf.data(), kChunk, (off_t)off) != kChunk) {
            close(fd);
            return -1;
        }
    }
    const double t = now_s() - t0;
    close(fd);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    /* Optional: only the formats named in a comma-separated list. */
    const std::string only = argc > 4 ? "," + std::string(argv[4]) + "," : "";
    const uint64_t size = mib << 20;

    if (yvor_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_BLOCK);

    const std::string raw = dir + "/bench-format-read.raw";
    {
        int fd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            perror(raw.c_str());
            return 1;
        }
        std::vector<uint8_t> buf(kChunk);
        for (uint64_t off = 0; off < size; off += kChunk) {
            fill_pattern(buf, off);
            if (pwrite(fd, buf.data(), kChunk, (off_t)off) != kChunk) {
                perror("pwrite");
                return 1;
            }
        }
        close(fd);
    }

    struct Row {
        const Format *f;
        std::string path;
        bool ok;
        double best;
    };
    std::vector<Row> rows;
    for (const Format &f : kFormats) {
        if (!only.empty() && only.find("," + std::string(f.driver) + ",") == std::string::npos) {
            continue;
        }
        Row r = {&f, dir + "/bench-format-read." + f.driver, false, 1e30};
        r.ok = create_image(f, r.path, size);
        rows.push_back(r);
    }
    settle_cache(raw);
    for (Row &r : rows) {
        if (r.ok) {
            settle_cache(r.path);
        }
    }

    double raw_best = 1e30;
    for (int round = 0; round < rounds; round++) {
        std::vector<int> order;
        for (int i = -1; i < (int)rows.size(); i++) {
            order.push_back(i);
        }
        if (round % 2) {
            std::reverse(order.begin(), order.end());
        }
        for (int i : order) {
            if (i < 0) {
                const double t = read_raw(raw, size);
                if (t > 0) {
                    raw_best = std::min(raw_best, t);
                }
                continue;
            }
            Row &r = rows[(size_t)i];
            if (!r.ok) {
                continue;
            }
            const double t = read_image(r.path, r.f->driver, size, round == 0);
            if (t < 0) {
                r.ok = false;
                continue;
            }
            r.best = std::min(r.best, t);
        }
    }

    printf("sequential 1 MiB reads of a fully written %llu MiB image, best of %d\n",
           (unsigned long long)mib, rounds);
    printf("%-10s %10.0f MiB/s   (plain pread of the raw file: the baseline)\n", "pread",
           (double)mib / raw_best);
    for (const Row &r : rows) {
        if (!r.ok) {
            printf("%-10s   failed\n", r.f->driver);
            continue;
        }
        printf("%-10s %10.0f MiB/s   ratio %.2fx of pread (target >= 0.80x)\n", r.f->driver,
               (double)mib / r.best, raw_best / r.best);
    }

    unlink(raw.c_str());
    for (const Row &r : rows) {
        unlink(r.path.c_str());
    }
    return 0;
}
