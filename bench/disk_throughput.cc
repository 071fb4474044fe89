/*
 * Disk interface throughput: WriteDisk / ReadDisk on a qcow2 image against
 * plain pwrite / pread of the same bytes on a raw file in the same
 * directory, measured in the same run:
 *   - sequential 1 MiB writes into a new image (and a new raw file),
 *   - sequential 1 MiB reads,
 *   - random 4 KiB reads, then random 4 KiB writes, on the fully allocated
 *     image (fixed seed, the same offsets for both),
 * and the process's peak resident memory. Prints MiB/s (or operations per
 * second) and the ratio image/raw. Targets: sequential write >= 0.7x,
 * sequential read >= 0.8x, random 4 KiB read >= 0.3x, peak memory under
 * 64 MiB for a 1 GiB image. Not a gate.
 *
 * Usage: bench_disk_throughput [DIR [MIB]]  (default: the current
 * directory, 1024 MiB). The scratch files are removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "yvor-img.h"

namespace {

constexpr int SEQ_CHUNK = 1 << 20;
constexpr int RAND_CHUNK = 4096;
constexpr int RAND_OPS = 20000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* The offsets of the random phase, in 4 KiB units, the same for both. */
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

struct Figures {
    double seq_write; /* MiB/s */
    double seq_read;  /* MiB/s */
    double rand_read; /* operations/s */
    double rand_write;
};

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench_disk_throughput: %s failed\n", what);
    exit(1);
}

Figures run_raw(const std::string &path, int64_t disk_bytes, const std::vector<int64_t> &blocks,
                uint8_t *buf)
{
    Figures f{};
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die("raw open");
    }
    auto t = Clock::now();
    for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
        if (pwrite(fd, buf, SEQ_CHUNK, off) != SEQ_CHUNK) {
            die("raw pwrite");
        }
    }
    f.seq_write = (double)disk_bytes / (1 << 20) / seconds_since(t);
    t = Clock::now();
    for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
        if (pread(fd, buf, SEQ_CHUNK, off) != SEQ_CHUNK) {
            die("raw pread");
        }
    }
    f.seq_read = (double)disk_bytes / (1 << 20) / seconds_since(t);
    t = Clock::now();
    for (int64_t b : blocks) {
        if (pread(fd, buf, RAND_CHUNK, b * RAND_CHUNK) != RAND_CHUNK) {
            die("raw random pread");
        }
    }
    f.rand_read = RAND_OPS / seconds_since(t);
    t = Clock::now();
    for (int64_t b : blocks) {
        if (pwrite(fd, buf, RAND_CHUNK, b * RAND_CHUNK) != RAND_CHUNK) {
            die("raw random pwrite");
        }
    }
    f.rand_write = RAND_OPS / seconds_since(t);
    close(fd);
    return f;
}

Figures run_image(const std::string &path, int64_t disk_mib, const std::vector<int64_t> &blocks,
                  uint8_t *buf)
{
    Figures f{};
    const int64_t disk_bytes = disk_mib << 20;
    const int seq_sectors = SEQ_CHUNK / YVOR_IMG_SECTOR_SIZE;
    const int rand_sectors = RAND_CHUNK / YVOR_IMG_SECTOR_SIZE;
    if (!CreateDisk(path.c_str(), disk_mib)) {
        die("CreateDisk");
    }
    HANDLE h = OpenDisk(path.c_str());
    if (!h) {
        die("OpenDisk");
    }
    auto t = Clock::now();
    for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
        if (WriteDisk(h, off / YVOR_IMG_SECTOR_SIZE, buf, seq_sectors) < 0) {
            die("WriteDisk");
        }
    }
    f.seq_write = (double)disk_bytes / (1 << 20) / seconds_since(t);
    t = Clock::now();
    for (int64_t off = 0; off < disk_bytes; off += SEQ_CHUNK) {
        if (ReadDisk(h, off / YVOR_IMG_SECTOR_SIZE, buf, seq_sectors) < 0) {
            die("ReadDisk");
        }
    }
    f.seq_read = (double)disk_bytes / (1 << 20) / seconds_since(t);
    t = Clock::now();
    for (int64_t b : blocks) {
        if (ReadDisk(h, b * rand_sectors, buf, rand_sectors) < 0) {
            die("random ReadDisk");
        }
    }
    f.rand_read = RAND_OPS / seconds_since(t);
    t = Clock::now();
    for (int64_t b : blocks) {
        if (WriteDisk(h, b * rand_sectors, buf, rand_sectors) < 0) {
            die("random WriteDisk");
        }
    }
    f.rand_write = RAND_OPS / seconds_since(t);
    CloseDisk(h);
    return f;
}

void print_line(const char *what, const char *unit, double image, double raw, const char *target)
{
    printf("%-26s image %10.1f %-6s raw %10.1f %-6s ratio %5.2fx  (target %s)\n", what, image,
           unit, raw, unit, image / raw, target);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = argc > 1 ? argv[1] : ".";
    int64_t disk_mib = argc > 2 ? strtoll(argv[2], nullptr, 10) : 1024;
    if (disk_mib < 1) {
        fprintf(stderr, "usage: %s [DIR [MIB]]\n", argv[0]);
        return 2;
    }
    const int64_t disk_bytes = disk_mib << 20;
    std::string base = std::string(dir) + "/bench-disk-" + std::to_string(getpid());
    std::string image = base + ".qcow2", raw = base + ".raw";

    uint8_t *buf = (uint8_t *)g_malloc(SEQ_CHUNK);
    for (int i = 0; i < SEQ_CHUNK; i++) {
        buf[i] = (uint8_t)(i * 31 + 7);
    }
    std::vector<int64_t> blocks = random_blocks(disk_bytes);

    Init();
    Figures img = run_image(image, disk_mib, blocks, buf);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long peak_kib = ru.ru_maxrss;
    Figures r = run_raw(raw, disk_bytes, blocks, buf);
    printf("\n%" PRId64 " MiB disk in %s, %d random operations of 4 KiB\n", disk_mib, dir,
           RAND_OPS);
    print_line("sequential 1 MiB write", "MiB/s", img.seq_write, r.seq_write, ">= 0.7x");
    print_line("sequential 1 MiB read", "MiB/s", img.seq_read, r.seq_read, ">= 0.8x");
    print_line("random 4 KiB read", "op/s", img.rand_read, r.rand_read, ">= 0.3x");
    print_line("random 4 KiB write", "op/s", img.rand_write, r.rand_write, "-");
    printf("peak memory after the image phases: %.1f MiB (target < 64 MiB)\n",
           peak_kib / 1024.0);

    unlink(image.c_str());
    unlink(raw.c_str());
    g_free(buf);
    return 0;
}
