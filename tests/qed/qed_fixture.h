/*
 * Fixture of the QED tests: a scratch folder, images made through creation
 * or laid out byte by byte from the format's layout, backends over them,
 * and a small vocabulary to read and patch the header and table entries of
 * an image file.
 */
#ifndef TESTS_QED_FIXTURE_H
#define TESTS_QED_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/block_image.h"

namespace qedtest {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string &path);
void spit(const std::string &path, const Bytes &b);
Bytes pattern(size_t n, unsigned seed);

uint64_t le64(const Bytes &b, size_t off);
uint32_t le32(const Bytes &b, size_t off);
void put_le64(Bytes &b, size_t off, uint64_t v);
void put_le32(Bytes &b, size_t off, uint32_t v);

/* Header field offsets. */
enum : size_t {
    H_MAGIC = 0, H_CLUSTER = 4, H_TABLE = 8, H_HEADER_SIZE = 12, H_FEATURES = 16,
    H_COMPAT = 24, H_AUTOCLEAR = 32, H_L1 = 40, H_SIZE = 48, H_BACKING_OFF = 56,
    H_BACKING_LEN = 60,
};

/* A QED image laid out by hand: header, L1 table, then whatever the test
 * appends (offsets in clusters). */
struct Layout {
    uint32_t cluster = 4096;
    uint32_t table = 1;
    uint64_t size = 1 << 20;
    uint64_t features = 0;
    Bytes b;

    /* Header at 0 and a zero L1 table in cluster 1; `clusters` in all. */
    explicit Layout(unsigned clusters = 2, uint32_t cluster_size = 4096, uint32_t table_size = 1);
    uint64_t nelems() const { return (uint64_t)table * cluster / 8; }
    uint64_t l1_off() const { return cluster; }
    void l1(unsigned idx, uint64_t v) { put_le64(b, l1_off() + 8 * idx, v); }
    void l2(uint64_t table_off, unsigned idx, uint64_t v) { put_le64(b, table_off + 8 * idx, v); }
    void fill(uint64_t off, uint64_t len, uint8_t byte);
    void grow(unsigned clusters) { b.resize(b.size() + (size_t)clusters * cluster, 0); }
};

class QedTest : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override;
    void TearDown() override;

    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    /* "" or the creation's error text. */
    std::string create(const std::string &file, const std::string &text);
    /* Opened as qed through a backend; null (with *msg) on failure. */
    BlockBackend *open(const std::string &file, int flags = BDRV_O_READ_WRITE,
                       std::string *msg = nullptr, YDict *options = nullptr);
    /* The open's error text for the image bytes ("" when it opened). */
    std::string open_error(const Bytes &b, int flags = 0);
    /* Reads len bytes at off; the bytes (empty on failure). */
    Bytes read(BlockBackend *blk, uint64_t off, size_t len);
    void write(BlockBackend *blk, uint64_t off, const Bytes &d);
};

} // namespace qedtest

#endif
