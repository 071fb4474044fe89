/*
 * Disk interface throughput: the exported calls (ReadDisk / WriteDisk) on a
 * qcow2 image against plain pread / pwrite of the same bytes on a raw file
 * in the same directory, measured in the same run:
 *   - sequential 1 MiB writes over the whole disk,
 *   - sequential 1 MiB reads over the whole disk,
 *   - random 4 KiB reads, and random 4 KiB writes, at 4 KiB-aligned offsets
 *     (fixed seed, the same offsets for both sides).
 *
 * Three modes, each with both sides in it:
 *   - quiet: both files in the page cache, nothing else running;
 *   - busy: the same with a busy loop on every CPU (bench::BusyCpus) while
 *     both sides run, as for a host program whose own threads keep the
 *     machine busy beside its disks;
 *   - cold: both files dropped from the page cache before every timed pass
 *     (fdatasync, then posix_fadvise DONTNEED), as for a disk much larger
 *     than memory: every read is a device read.
 *
 * Fairness: both files are filled completely before anything is timed, so
 * every timed write lands on allocated blocks of the raw file and on
 * allocated clusters of the image. In the quiet and busy modes both stay
 * in the page cache throughout (256 MiB by default). The page cache may
 * hold a file in large folios, sized by how the file was written (aligned
 * 1 MiB writes give large ones, the image's cluster-aligned writes smaller
 * ones): large folios move big transfers several times faster, and
 * dirtying 4 KiB of a clean large folio costs the kernel many times what a
 * small one does. So both files get the same cache layout before each kind
 * of pass: written back, dropped from the cache and read back the same
 * way, with read-ahead in 1 MiB pieces (large folios) for the sequential
 * passes and the random reads, page by page without read-ahead (small
 * folios) for the random writes; the baseline is then the faster raw file
 * for each kind. Before every timed pass both files are flushed with
 * fdatasync, so that no side pays for write-back that the other left
 * pending. The passes are interleaved, image and raw in turn, the order
 * swapped each round, and each side keeps its best of eleven rounds (of
 * five for the sequential writes, whose rounds each wait for the
 * write-back of the last, and for every pass of the cold mode).
 *
 * For the request path alone (quiet mode): random 4 KiB reads of space
 * never written, on a second, empty image (answered from the metadata,
 * without file I/O and so without a hand-off to a worker) against pread of
 * a hole in a sparse raw file.
 *
 * Then: the CPU time (user + system, all threads) that the process uses
 * during a 100 ms pause that follows a burst of requests, and the peak
 * resident memory of the whole run.
 *
 * Prints, per mode, operations per second (or MiB/s), the ratio image/raw
 * of the best rounds with the target next to it, and the ratio of the
 * median rounds (far from the best one: the machine was noisy); a summary
 * of every ratio last. Figures only: nothing is asserted and CI never
 * gates on them.
 *
 * Usage: bench_disk_throughput [--quiet] [--busy] [--cold] [DIR [MIB]]
 * (default: every mode, the current directory, 256 MiB). The scratch files
 * are removed at the end.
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

/* Both files' dirty pages reach the disk: no pass pays for the other's.
 * Cold: then both files leave the page cache, so the pass reads the
 * device. */
struct Settle {
    int raw_fd, image_fd;
    bool cold = false;
    void operator()() const
    {
        if (fdatasync(raw_fd) < 0 || fdatasync(image_fd) < 0) {
            die("fdatasync");
        }
        if (cold && (posix_fadvise(raw_fd, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
                     posix_fadvise(image_fd, 0, 0, POSIX_FADV_DONTNEED) != 0)) {
            die("posix_fadvise");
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

/* Best (shortest) and median time of each side over interleaved rounds. */
struct Best {
    double image = 1e30, raw = 1e30;
    double image_median = 0, raw_median = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Pass>
Best interleaved(Side &image, Side &raw, const Settle &settle, int rounds, Pass pass)
{
    Best best;
    std::vector<double> image_times, raw_times;
    for (int round = 0; round < rounds; round++) {
        for (int turn = 0; turn < 2; turn++) {
            bool image_turn = (round + turn) % 2 == 0;
            settle();
            auto t = Clock::now();
            pass(image_turn ? image : raw);
            double s = std::chrono::duration<double>(Clock::now() - t).count();
            (image_turn ? image_times : raw_times).push_back(s);
        }
    }
    best.image = *std::min_element(image_times.begin(), image_times.end());
    best.raw = *std::min_element(raw_times.begin(), raw_times.end());
    best.image_median = median(image_times);
    best.raw_median = median(raw_times);
    return best;
}

enum Mode { QUIET, BUSY, COLD, N_MODES };
const char *const mode_names[N_MODES] = {"quiet", "busy", "cold"};

/* The four passes of one mode. */
struct Figures {
    Best seq_write, seq_read, rand_read, rand_write;
};

/* Runs the four passes of `mode` over both sides. */
Figures run_mode(Mode mode, ImageSide &image, RawSide &raw, int raw_fd, int image_fd,
                 int64_t disk_bytes, const std::vector<int64_t> &blocks, uint8_t *buf)
{
    Settle settle{raw_fd, image_fd, mode == COLD};
    /* Device reads vary little from round to round and cost far more. */
    const int quick = mode == COLD ? ROUNDS : QUICK_ROUNDS;
    Figures f;
    recache_both(raw_fd, image_fd, image, disk_bytes, buf, true);
    f.seq_write =
        interleaved(image, raw, settle, ROUNDS, [&](Side &s) { s.seq_write(disk_bytes, buf); });
    f.seq_read =
        interleaved(image, raw, settle, quick, [&](Side &s) { s.seq_read(disk_bytes, buf); });
    f.rand_read =
        interleaved(image, raw, settle, quick, [&](Side &s) { s.rand_read(blocks, buf); });
    if (mode != COLD) {
        recache_both(raw_fd, image_fd, image, disk_bytes, buf, false);
    }
    f.rand_write =
        interleaved(image, raw, settle, quick, [&](Side &s) { s.rand_write(blocks, buf); });
    return f;
}

/* Targets of the ratios, per mode: random read, random write, sequential
 * read, sequential write (0: none). */
const double targets[N_MODES][4] = {
    {0.7, 0.5, 0.9, 0.9},
    {0.6, 0, 0, 0},
    {0.9, 0.9, 0.9, 0.9},
};

void print_rate(const char *what, const char *unit, double units, const Best &b,
                double target)
{
    double image = units / b.image, raw = units / b.raw;
    printf("%-24s image %10.1f %-5s raw %10.1f %-5s ratio %5.2fx", what, image, unit, raw, unit,
           image / raw);
    if (target > 0) {
        printf("  (target >= %.1fx)", target);
    }
    printf("  median ratio %5.2fx\n", b.raw_median / b.image_median);
}

void print_latency(const char *what, const Best &b)
{
    printf("%-24s image %8.2f us/op  raw %8.2f us/op\n", what, b.image / RAND_OPS * 1e6,
           b.raw / RAND_OPS * 1e6);
}

void print_figures(Mode mode, const Figures &f, double mib)
{
    const double *t = targets[mode];
    print_rate("random 4 KiB read", "op/s", RAND_OPS, f.rand_read, t[0]);
    print_rate("random 4 KiB write", "op/s", RAND_OPS, f.rand_write, t[1]);
    print_rate("sequential 1 MiB read", "MiB/s", mib, f.seq_read, t[2]);
    print_rate("sequential 1 MiB write", "MiB/s", mib, f.seq_write, t[3]);
    print_latency("random 4 KiB read", f.rand_read);
    print_latency("random 4 KiB write", f.rand_write);
}

} // namespace

int main(int argc, char **argv)
{
    bool modes[N_MODES] = {};
    bool any_mode = false;
    int argi = 1;
    for (; argi < argc && argv[argi][0] == '-' && argv[argi][1] == '-'; argi++) {
        int m = 0;
        while (m < N_MODES && strcmp(argv[argi] + 2, mode_names[m]) != 0) {
            m++;
        }
        if (m == N_MODES) {
            fprintf(stderr, "usage: %s [--quiet] [--busy] [--cold] [DIR [MIB]]\n", argv[0]);
            return 2;
        }
        modes[m] = any_mode = true;
    }
    if (!any_mode) {
        std::fill(modes, modes + N_MODES, true);
    }
    const char *dir = argc > argi ? argv[argi] : ".";
    int64_t disk_mib = argc > argi + 1 ? strtoll(argv[argi + 1], nullptr, 10) : 256;
    if (disk_mib < 1 || disk_mib > (INT64_MAX >> 21)) {
        fprintf(stderr, "usage: %s [--quiet] [--busy] [--cold] [DIR [MIB]]\n", argv[0]);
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
    Figures figures[N_MODES];
    double idle_cpu_ms = -1;
    Best hole_read;
    for (int m = 0; m < N_MODES; m++) {
        if (!modes[m]) {
            continue;
        }
        if (m == BUSY) {
            bench::BusyCpus busy;
            figures[m] = run_mode(BUSY, image, raw, raw_fd, image_fd, disk_bytes, blocks, buf);
        } else {
            figures[m] = run_mode((Mode)m, image, raw, raw_fd, image_fd, disk_bytes, blocks, buf);
        }
        printf("\n%s: %" PRId64 " MiB disk in %s; best of %d interleaved rounds "
               "(sequential writes%s: %d); %d random operations of 4 KiB\n",
               m == QUIET  ? "quiet (page-cached)"
               : m == BUSY ? "busy (page-cached, a busy loop on every CPU)"
                           : "cold (dropped from the page cache before every pass)",
               disk_mib, dir, m == COLD ? ROUNDS : QUICK_ROUNDS, m == COLD ? ", all" : "", ROUNDS,
               RAND_OPS);
        print_figures((Mode)m, figures[m], mib);
        fflush(stdout);
        if (m != QUIET) {
            continue;
        }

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
        hole_read = interleaved(empty_image, sparse, settle, QUICK_ROUNDS,
                                [&](Side &s) { s.rand_read(blocks, buf); });
        CloseDisk(empty_h);
        close(sparse_fd);
        print_latency("4 KiB read, no file I/O", hole_read);
        printf("%-24s (image: never-written clusters of an empty image; raw: holes of a sparse "
               "file)\n",
               "");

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
        idle_cpu_ms = bench::precise_cpu_ms() - cpu0;
        printf("CPU time in a 100 ms pause after a burst: %.2f ms (target <= 2 ms)\n", idle_cpu_ms);
    }

    CloseDisk(h);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("peak memory: %.1f MiB (target < 64 MiB)\n", ru.ru_maxrss / 1024.0);

    /* Every ratio of the run, for a quick look. */
    printf("\nsummary (ratio image/raw of the best rounds, target in brackets)\n");
    const char *const what[4] = {"rand-read-4k", "rand-write-4k", "seq-read-1m", "seq-write-1m"};
    for (int m = 0; m < N_MODES; m++) {
        if (!modes[m]) {
            continue;
        }
        const Figures &f = figures[m];
        const Best *b[4] = {&f.rand_read, &f.rand_write, &f.seq_read, &f.seq_write};
        printf("  %-6s", mode_names[m]);
        for (int i = 0; i < 4; i++) {
            printf("  %s %.2fx", what[i], b[i]->raw / b[i]->image);
            if (targets[m][i] > 0) {
                printf(" [%.1f]%s", targets[m][i],
                       b[i]->raw / b[i]->image >= targets[m][i] ? "" : " MISSED");
            }
        }
        printf("\n");
    }

    close(image_fd);
    close(raw_fd);
    unlink(image_path.c_str());
    unlink(raw_path.c_str());
    unlink(empty_image_path.c_str());
    unlink(sparse_path.c_str());
    g_free(buf);
    return 0;
}
