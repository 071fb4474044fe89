/*
 * Opening an image with a large snapshot table: OpenDisk, one ReadDisk and
 * CloseDisk of an image whose header lists 65535 snapshots (a zero-filled
 * table of 40-byte entries after the data), against the same calls on the
 * same image without the table, measured in the same run. Prints the mean
 * time of each and the ratio. Target: the table adds tens of milliseconds
 * at most (it is read in large pieces; what remains is the two texts each
 * entry allocates), not seconds. Not a gate.
 *
 * Usage: bench_qcow2_snapshot_open [DIR [ROUNDS]]  (default: the current
 * directory, 20 rounds). The scratch files are removed at the end.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "yvor-img.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t SNAPSHOTS = 65535;
constexpr int SNAPSHOT_ENTRY = 40;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "bench_qcow2_snapshot_open: %s failed\n", what);
    exit(1);
}

void put_be32(int fd, off_t at, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    if (pwrite(fd, b, sizeof(b), at) != (ssize_t)sizeof(b)) {
        die("pwrite");
    }
}

void put_be64(int fd, off_t at, uint64_t v)
{
    put_be32(fd, at, (uint32_t)(v >> 32));
    put_be32(fd, at + 4, (uint32_t)v);
}

/* Appends a zero-filled table of SNAPSHOTS entries and points the header
 * (nb_snapshots at 60, snapshots_offset at 64) at it. */
void add_snapshot_table(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        die("open");
    }
    const off_t len = lseek(fd, 0, SEEK_END);
    const off_t table = (len + 65535) / 65536 * 65536;
    if (ftruncate(fd, table + (off_t)SNAPSHOTS * SNAPSHOT_ENTRY) < 0) {
        die("ftruncate");
    }
    put_be32(fd, 60, SNAPSHOTS);
    put_be64(fd, 64, (uint64_t)table);
    close(fd);
}

/* Mean seconds of OpenDisk + ReadDisk (one sector) + CloseDisk. */
double open_read_close(const std::string &path, int rounds)
{
    std::vector<uint8_t> sector(512);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; i++) {
        HANDLE h = OpenDisk(path.c_str());
        if (!h) {
            die("OpenDisk");
        }
        if (ReadDisk(h, 0, sector.data(), 1) != 0) {
            die("ReadDisk");
        }
        CloseDisk(h);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : ".";
    const int rounds = argc > 2 ? atoi(argv[2]) : 20;
    const std::string plain = dir + "/bench-snapshot-plain.qcow2";
    const std::string many = dir + "/bench-snapshot-many.qcow2";

    Init();
    if (!CreateDisk(plain.c_str(), 16) || !CreateDisk(many.c_str(), 16)) {
        die("CreateDisk");
    }
    add_snapshot_table(many);

    const double base = open_read_close(plain, rounds);
    const double with_table = open_read_close(many, rounds);
    printf("open+read+close, no snapshots:    %.3f ms\n", base * 1e3);
    printf("open+read+close, %u snapshots: %.3f ms\n", SNAPSHOTS, with_table * 1e3);
    printf("ratio (with table / without): %.2f\n", with_table / base);

    unlink(plain.c_str());
    unlink(many.c_str());
    return 0;
}
