/*
 * Disk interface throughput: the exported calls (ReadDisk / WriteDisk) on a
 * qcow2 image against plain pread / pwrite of the same bytes on a raw file
 * in the same directory, measured in the same run:
 *   - sequential 1 MiB writes over the whole disk,
 *   - sequential 1 MiB reads over the whole disk,
 *   - random 4 KiB reads, and random 4 KiB writes, at 4 KiB-aligned offsets
 *     (fixed seed, the same offsets for both sides).
 *
 * Fairness: both files are filled completely before anything is timed, so
 * every timed write lands on allocated blocks of the raw file and on
 * allocated clusters of the image; both stay in the page cache throughout
 * (256 MiB by default). The page cache may hold a file in large folios,
 * sized by how the file was written (aligned 1 MiB writes give large ones,
 * the image's cluster-aligned writes smaller ones): large folios move big
 * transfers several times faster, and dirtying 4 KiB of a clean large
 * folio costs the kernel many times what a small one does. So both files
 * get the same cache layout before each kind of pass: written back,
 * dropped from the cache and read back the same way, with read-ahead in
 * 1 MiB pieces (large folios) for the sequential passes and the random
 * reads, page by page without read-ahead (small folios) for the random
 * writes; the baseline is then the faster raw file for each kind. Before
 * every timed pass both files are flushed with fdatasync, so that no side
 * pays for write-back that the other left pending. The passes are
 * interleaved, image and raw in turn, the order swapped each round, and
 * each side keeps its best of eleven rounds (of five for the sequential
 * writes, whose rounds each wait for the write-back of the last).
 *
 * For the request path alone: random 4 KiB reads of space never written,
 * on a second, empty image (answered from the metadata, without file I/O
 * and so without a hand-off to a worker) against pread of a hole in a
 * sparse raw file.
 *
 * Then: the CPU time (user + system, all threads, getrusage) that the
 * process uses during a 100 ms pause that follows a burst of requests, and
 * the peak resident memory of the whole run.
 *
 * Prints operations per second (or MiB/s) and the ratio image/raw with the
 * target next to it. Figures only: nothing is asserted and CI never gates
 * on them.
 *
 * Usage: bench_disk_throughput [DIR [MIB]]  (default: the current
 * directory, 256 MiB). The scratch files are removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "yvor-img.h"

namespace {

constexpr int SEQ_CHUNK = 1 << 20;
constexpr int RAND_CHUNK = 4096;
constexpr int RAND_OPS = 20000;
/* Rounds per pass: the passes that need no write-back before them are
 * short, so they get more rounds, and with them more chances to meet a
 * quiet moment of a shared machine on both sides. */
constexpr int ROUNDS = 5;
constexpr int QUICK_ROUNDS = 11;
constexpr int BURST_OPS = 2000;
constexpr int SECTORS_PER_SEQ = SEQ_CHUNK / YVOR_IMG_SECTOR_SIZE;
constexpr int SECTORS_PER_RAND = RAND_CHUNK / YVOR_IMG_SECTOR_SIZE;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench_disk_throughput: %s failed\n", what);
    exit(1);
}

/* The offsets of the random passes, in 4 KiB units, the same for both. */
std::vector<int64_t> random_blocks(int64_t disk_bytes)
{
    std::mt19937_64 rng(20240601);
    std::uniform_int_distribution<int64_t> pick(0, disk_bytes / RAND_CHUNK - 1);
    std::vector<int64_t> blocks(RAND_OPS);
    for (int64_t &b : blocks) {
        b = pick(rng);
    }
    return blocks;
}

/* One side of the comparison: the same four passes over a raw file or an
 * image. */
struct Side {
    virtual ~Side() = default;
    virtual void seq_write(int64_t disk_bytes, uint8_t *buf) = 0;
    virtual void seq_read(int64_t disk_bytes, uint8_t *buf) = 0;
    virtual void rand_read(const std::vector<int64_t> &blocks, uint8_t *buf) = 0;
    virtual void rand_write(const std::vector<int64_t> &blocks, uint8_t *buf) = 0;
};

struct RawSide : Side {
    int fd;
    explicit RawSide(int fd_) : fd(fd_) {}

    void seq_write(int64_t disk_bytes, uint8_t *buf) override
    {
        for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
            if (pwrite(fd, buf, SEQ_CHUNK, off) != SEQ_CHUNK) {
                die("raw pwrite");
            }
        }
    }
    void seq_read(int64_t disk_bytes, uint8_t *buf) override
    {
        for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
            if (pread(fd, buf, SEQ_CHUNK, off) != SEQ_CHUNK) {
                die("raw pread");
            }
        }
    }
    void rand_read(const std::vector<int64_t> &blocks, uint8_t *buf) override
    {
        for (int64_t b : blocks) {
            if (pread(fd, buf, RAND_CHUNK, b * RAND_CHUNK) != RAND_CHUNK) {
                die("raw random pread");
            }
        }
    }
    void rand_write(const std::vector<int64_t> &blocks, uint8_t *buf) override
    {
        for (int64_t b : blocks) {
            if (pwrite(fd, buf, RAND_CHUNK, b * RAND_CHUNK) != RAND_CHUNK) {
                die("raw random pwrite");
            }
        }
    }
};

struct ImageSide : Side {
    HANDLE h;
    explicit ImageSide(HANDLE h_) : h(h_) {}

    void seq_write(int64_t disk_bytes, uint8_t *buf) override
    {
        for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
            if (WriteDisk(h, off / YVOR_IMG_SECTOR_SIZE, buf, SECTORS_PER_SEQ) < 0) {
                die("WriteDisk");
            }
        }
    }
    void seq_read(int64_t disk_bytes, uint8_t *buf) override
    {
        for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
            if (ReadDisk(h, off / YVOR_IMG_SECTOR_SIZE, buf, SECTORS_PER_SEQ) < 0) {
                die("ReadDisk");
            }
        }
    }
    void rand_read(const std::vector<int64_t> &blocks, uint8_t *buf) override
    {
        for (int64_t b : blocks) {
            if (ReadDisk(h, b * SECTORS_PER_RAND, buf, SECTORS_PER_RAND) < 0) {
                die("random ReadDisk");
            }
        }
    }
    void rand_write(const std::vector<int64_t> &blocks, uint8_t *buf) override
    {
        for (int64_t b : blocks) {
            if (WriteDisk(h, b * SECTORS_PER_RAND, buf, SECTORS_PER_RAND) < 0) {
                die("random WriteDisk");
            }
        }
    }
};

/* Both files' dirty pages reach the disk: no pass pays for the other's. */
struct Settle {
    int raw_fd, image_fd;
    void operator()() const
    {
        if (fdatasync(raw_fd) < 0 || fdatasync(image_fd) < 0) {
            die("fdatasync");
        }
    }
};

/*
 * Writes the file back, drops it from the page cache and reads it back,
 * whatever wrote it: in 1 MiB pieces with read-ahead (large folios), or in
 * 4 KiB pieces with read-ahead off (small folios).
 */
void recache(int fd, uint8_t *buf, bool large)
{
    const int piece = large ? SEQ_CHUNK : RAND_CHUNK;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || fdatasync(fd) < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
        posix_fadvise(fd, 0, 0, large ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM) != 0) {
        die("recache");
    }
    for (off_t off = 0; off < end; off += piece) {
        if (pread(fd, buf, piece, off) < 0) {
            die("recache pread");
        }
    }
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL) != 0) {
        die("recache");
    }
}

/* Both files in the same cache layout, the image's metadata caches warm. */
void recache_both(int raw_fd, int image_fd, Side &image, int64_t disk_bytes, uint8_t *buf,
                  bool large)
{
    recache(raw_fd, buf, large);
    recache(image_fd, buf, large);
    image.seq_read(disk_bytes, buf);
}

/* Best (shortest) time of each side over ROUNDS interleaved rounds. */
struct Best {
    double image = 1e30, raw = 1e30;
};

template <typename Pass>
Best interleaved(Side &image, Side &raw, const Settle &settle, int rounds, Pass pass)
{
    Best best;
    for (int round = 0; round < rounds; round++) {
        for (int turn = 0; turn < 2; turn++) {
            bool image_turn = (round + turn) % 2 == 0;
            settle();
            auto t = Clock::now();
            pass(image_turn ? image : raw);
            double s = std::chrono::duration<double>(Clock::now() - t).count();
            double &slot = image_turn ? best.image : best.raw;
            slot = std::min(slot, s);
        }
    }
    return best;
}

void print_rate(const char *what, const char *unit, double units, const Best &b,
                double target)
{
    double image = units / b.image, raw = units / b.raw;
    printf("%-24s image %10.1f %-5s raw %10.1f %-5s ratio %5.2fx  (target >= %.1fx)\n", what,
           image, unit, raw, unit, image / raw, target);
}

void print_latency(const char *what, const Best &b)
{
    printf("%-24s image %8.2f us/op  raw %8.2f us/op\n", what, b.image / RAND_OPS * 1e6,
           b.raw / RAND_OPS * 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = argc > 1 ? argv[1] : ".";
    int64_t disk_mib = argc > 2 ? strtoll(argv[2], nullptr, 10) : 256;
    if (disk_mib < 1 || disk_mib > (INT64_MAX >> 21)) {
        fprintf(stderr, "usage: %s [DIR [MIB]]\n", argv[0]);
        return 2;
    }
    const int64_t disk_bytes = disk_mib << 20;
    std::string base = std::string(dir) + "/bench-disk-" + std::to_string(getpid());
    std::string image_path = base + ".qcow2", raw_path = base + ".raw";
    std::string empty_image_path = base + "-empty.qcow2", sparse_path = base + "-sparse.raw";

    uint8_t *buf = (uint8_t *)g_malloc(SEQ_CHUNK);
    for (int i = 0; i < SEQ_CHUNK; i++) {
        buf[i] = (uint8_t)(i * 31 + 7);
    }
    std::vector<int64_t> blocks = random_blocks(disk_bytes);

    Init();
    if (!CreateDisk(image_path.c_str(), disk_mib)) {
        die("CreateDisk");
    }
    HANDLE h = OpenDisk(image_path.c_str());
    if (!h) {
        die("OpenDisk");
    }
    int raw_fd = open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    /* Only for fdatasync of the image file; the library has its own. */
    int image_fd = open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_fd < 0 || image_fd < 0) {
        die("open");
    }
    ImageSide image(h);
    RawSide raw(raw_fd);
    Settle settle{raw_fd, image_fd};

    /* Fill both: every later write overwrites allocated space. */
    image.seq_write(disk_bytes, buf);
    raw.seq_write(disk_bytes, buf);

    const double mib = (double)disk_mib;
    recache_both(raw_fd, image_fd, image, disk_bytes, buf, true);
    Best seq_write = interleaved(image, raw, settle, ROUNDS,
                                 [&](Side &s) { s.seq_write(disk_bytes, buf); });
    Best seq_read = interleaved(image, raw, settle, QUICK_ROUNDS,
                                [&](Side &s) { s.seq_read(disk_bytes, buf); });
    Best rand_read = interleaved(image, raw, settle, QUICK_ROUNDS,
                                 [&](Side &s) { s.rand_read(blocks, buf); });
    recache_both(raw_fd, image_fd, image, disk_bytes, buf, false);
    Best rand_write = interleaved(image, raw, settle, QUICK_ROUNDS,
                                  [&](Side &s) { s.rand_write(blocks, buf); });

    /* Never-written space: the request path without file I/O. */
    if (!CreateDisk(empty_image_path.c_str(), disk_mib)) {
        die("CreateDisk");
    }
    HANDLE empty_h = OpenDisk(empty_image_path.c_str());
    int sparse_fd = open(sparse_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!empty_h || sparse_fd < 0 || ftruncate(sparse_fd, disk_bytes) < 0) {
        die("empty image or sparse file");
    }
    ImageSide empty_image(empty_h);
    RawSide sparse(sparse_fd);
    Best hole_read = interleaved(empty_image, sparse, settle, QUICK_ROUNDS,
                                 [&](Side &s) { s.rand_read(blocks, buf); });
    CloseDisk(empty_h);
    close(sparse_fd);

    /* A burst of requests, then a pause: what does an idle library cost? */
    std::vector<int64_t> burst(blocks.begin(), blocks.begin() + BURST_OPS);
    settle();
    image.rand_read(burst, buf);
    image.rand_write(burst, buf);
    /* Thread by thread: getrusage alone may book up to a tick of the burst
     * inside the pause. */
    double cpu0 = bench::precise_cpu_ms();
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
    double idle_cpu_ms = bench::precise_cpu_ms() - cpu0;

    CloseDisk(h);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long peak_kib = ru.ru_maxrss;

    printf("\n%" PRId64 " MiB page-cached disk in %s; best of %d interleaved rounds "
           "(sequential writes: %d); %d random operations of 4 KiB\n",
           disk_mib, dir, QUICK_ROUNDS, ROUNDS, RAND_OPS);
    print_rate("random 4 KiB read", "op/s", RAND_OPS, rand_read, 0.5);
    print_rate("random 4 KiB write", "op/s", RAND_OPS, rand_write, 0.4);
    print_rate("sequential 1 MiB read", "MiB/s", mib, seq_read, 0.9);
    print_rate("sequential 1 MiB write", "MiB/s", mib, seq_write, 0.9);
    print_latency("random 4 KiB read", rand_read);
    print_latency("random 4 KiB write", rand_write);
    print_latency("4 KiB read, no file I/O", hole_read);
    printf("%-24s (image: never-written clusters of an empty image; raw: holes of a sparse "
           "file)\n", "");
    printf("CPU time in a 100 ms pause after a burst: %.2f ms (target <= 2 ms)\n", idle_cpu_ms);
    printf("peak memory: %.1f MiB (target < 64 MiB)\n", peak_kib / 1024.0);

    close(image_fd);
    close(raw_fd);
    unlink(image_path.c_str());
    unlink(raw_path.c_str());
    unlink(empty_image_path.c_str());
    unlink(sparse_path.c_str());
    g_free(buf);
    return 0;
}
