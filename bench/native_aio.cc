/*
 * The native overlapped engine: random 4 KiB reads through blk_pread on a
 * raw node over a "file" node with "aio" "native", against plain pread of
 * the same offsets on the same page-cached 256 MiB file, measured in the
 * same run, interleaved (the order swapped each round), best of fifteen
 * short rounds each, so that a quiet moment of a shared machine shows on
 * both sides. Prints microseconds per
 * read and the ratio (pread time / engine time) for the ring and for the
 * helper-thread engine that ports fall back to where io_uring is refused.
 * Target for the ring: >= 0.7x. Not a gate.
 *
 * Then, for the request path alone: nanoseconds per 4 KiB blk_pread on a
 * raw node over a "null-co" node, which does no file I/O (best of the same
 * number of rounds); it shows what the block layers and the coroutine cost
 * by themselves.
 *
 * Usage: bench_native_aio [DIR [ring|threads]]  (default: the current
 * directory, both engines). The scratch file is removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "../win32/file_internal.h"
#include "block/block-backend.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

constexpr int64_t FILE_BYTES = 256 << 20;
constexpr int CHUNK = 4096;
constexpr int ROUNDS = 15;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench_native_aio: %s failed\n", what);
    exit(1);
}

std::vector<int64_t> random_offsets(int n)
{
    std::mt19937_64 rng(20261226);
    std::uniform_int_distribution<int64_t> pick(0, FILE_BYTES / CHUNK - 1);
    std::vector<int64_t> offs(n);
    for (int64_t &o : offs) {
        o = pick(rng) * CHUNK;
    }
    return offs;
}

/* Microseconds per read of one round of plain pread. */
double pread_round(int fd, const std::vector<int64_t> &offs, uint8_t *buf)
{
    auto t = Clock::now();
    for (int64_t off : offs) {
        if (pread(fd, buf, CHUNK, off) != CHUNK) {
            die("pread");
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / offs.size();
}

double blk_round(BlockBackend *blk, const std::vector<int64_t> &offs, uint8_t *buf)
{
    auto t = Clock::now();
    for (int64_t off : offs) {
        if (blk_pread(blk, off, buf, CHUNK) != CHUNK) {
            die("blk_pread");
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / offs.size();
}

BlockBackend *open_native(const std::string &path)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.aio", "native");
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(path.c_str(), nullptr, options, BDRV_O_READ_WRITE, &err);
    if (!blk) {
        fprintf(stderr, "bench_native_aio: %s\n", error_get_pretty(err));
        exit(1);
    }
    return blk;
}

/* Best of ROUNDS rounds of the engine and of pread, interleaved; prints and
 * returns the ratio. */
double compare(const char *name, const std::string &path, int fd, int ops, uint8_t *buf)
{
    BlockBackend *blk = open_native(path);
    std::vector<int64_t> offs = random_offsets(ops);
    blk_round(blk, offs, buf); /* warm-up */
    double best_raw = 1e30, best_blk = 1e30;
    for (int r = 0; r < ROUNDS; r++) {
        if (r % 2) {
            best_blk = std::min(best_blk, blk_round(blk, offs, buf));
            best_raw = std::min(best_raw, pread_round(fd, offs, buf));
        } else {
            best_raw = std::min(best_raw, pread_round(fd, offs, buf));
            best_blk = std::min(best_blk, blk_round(blk, offs, buf));
        }
    }
    blk_unref(blk);
    double ratio = best_raw / best_blk;
    printf("%-8s random 4 KiB read: pread %.2f us, engine %.2f us, ratio %.2fx\n", name,
           best_raw, best_blk, ratio);
    return ratio;
}

/* Best nanoseconds per read of the request path without file I/O. */
void request_path_alone(uint8_t *buf)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "file.driver", "null-co");
    ydict_put_int(options, "file.size", FILE_BYTES);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_READ_WRITE, &err);
    if (!blk) {
        fprintf(stderr, "bench_native_aio: %s\n", error_get_pretty(err));
        exit(1);
    }
    std::vector<int64_t> offs = random_offsets(100000);
    blk_round(blk, offs, buf); /* warm-up */
    double best = 1e30;
    for (int r = 0; r < ROUNDS; r++) {
        best = std::min(best, blk_round(blk, offs, buf));
    }
    blk_unref(blk);
    printf("request path alone (raw over null-co, no file I/O): %.0f ns per read\n",
           best * 1000);
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : ".";
    std::string path = dir + "/bench_native_aio.tmp";
    std::string only = argc > 2 ? argv[2] : "";
    if (yvor_init_main_loop(&error_abort) < 0) {
        die("main loop");
    }
    module_call_init(MODULE_INIT_BLOCK);

    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("open");
    }
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) {
        chunk[i] = (uint8_t)(i * 31 + 7);
    }
    for (int64_t off = 0; off < FILE_BYTES; off += (int64_t)chunk.size()) {
        if (pwrite(fd, chunk.data(), chunk.size(), off) != (ssize_t)chunk.size()) {
            die("pwrite");
        }
    }
    /* Bring every page into the cache. */
    for (int64_t off = 0; off < FILE_BYTES; off += (int64_t)chunk.size()) {
        if (pread(fd, chunk.data(), chunk.size(), off) != (ssize_t)chunk.size()) {
            die("pread");
        }
    }
    uint8_t *buf = (uint8_t *)aligned_alloc(4096, CHUNK);

    printf("file: %lld MiB, page-cached; best of %d rounds, interleaved\n",
           (long long)(FILE_BYTES >> 20), ROUNDS);
    if (only != "threads") {
        if (win32_iocp_ring_available()) {
            compare("ring", path, fd, 20000, buf);
        } else {
            printf("ring     not available: the kernel refuses io_uring\n");
        }
    }
    if (only != "ring") {
        win32_iocp_force_threads(true);
        compare("threads", path, fd, 2000, buf);
        win32_iocp_force_threads(false);
    }

    if (only.empty()) {
        request_path_alone(buf);
    }

    free(buf);
    close(fd);
    unlink(path.c_str());
    return 0;
}
