/*
 * Test fixture for the qcow2 metadata core: an in-memory protocol node that
 * records every write, flush and discard (and can fail the Nth write), a
 * qcow2 node over it, an image builder that lays out a small image byte by
 * byte from the format, and a test-side open that fills the driver state
 * the way an open does.
 */
#ifndef TESTS_COMMON_QCOW2_FIXTURE_H
#define TESTS_COMMON_QCOW2_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../block/qcow2.h"
#include "yvor/error.h"

namespace qcow2test {

/* One recorded request on the file node. */
struct FileOp {
    enum Kind { WRITE, FLUSH, DISCARD } kind;
    uint64_t offset;
    uint64_t bytes;
};

struct MemFile {
    std::vector<uint8_t> data;
    std::vector<FileOp> log;
    int writes_until_failure = -1; /* fail the write when this reaches 0 */
    int fail_errno = EIO;
    int fail_flush_errno = 0;      /* non-zero: every flush fails */
    std::vector<int> write_errors; /* the next writes fail with these, in order */
    bool yield_each_request = false; /* every request lets other coroutines run first */
};

/* Big-endian field writers for building images. */
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    if (b.size() < off + 4) b.resize(off + 4);
    stbe32(&b[off], v);
}
inline void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    if (b.size() < off + 8) b.resize(off + 8);
    stbe64(&b[off], v);
}

/* What the builder lays out. Cluster 0: header; 1: refcount table (one
 * cluster); 2: refcount block; 3: L1 table (one cluster). */
struct ImageSpec {
    int version = 3;
    int cluster_bits = 16;
    int refcount_order = 4;
    uint64_t size = 1 << 20;
    uint32_t header_length = 104;          /* v3 */
    std::vector<uint8_t> unknown_fields;   /* bytes 104 .. header_length */
    std::vector<uint8_t> extensions;       /* raw, END not included */
    std::string backing_file;              /* placed after the END marker */
    uint64_t incompatible = 0, compatible = 0, autoclear = 0;
};

std::vector<uint8_t> build_image(const ImageSpec &spec);
/* One extension: prefix, data, zeroes to a multiple of 8. */
std::vector<uint8_t> ext(uint32_t magic, const void *data, size_t len);

class Qcow2Test : public ::testing::Test {
protected:
    MemFile file;
    BlockDriverState *file_bs = nullptr;
    BlockDriverState *bs = nullptr;
    BDRVQcow2State *s = nullptr;

    void SetUp() override;
    void TearDown() override;

    /* Puts the image bytes into the file node. */
    void load(const std::vector<uint8_t> &image) { file.data = image; }
    /* Decodes and checks the header and fills the state as an open does;
     * caches of l2_entries / rc_entries slots. */
    void open_image(int l2_entries = 4, int rc_entries = 4);
    /* Frees everything the test-side open set up. */
    void close_image();

    uint64_t refcount(int64_t cluster_index);
    uint64_t file_be64(uint64_t off) const { return ldbe64(&file.data.at(off)); }
    uint32_t file_be32(uint64_t off) const { return ldbe32(&file.data.at(off)); }
    /* Index of the first write at exactly this offset in the log, or -1. */
    int first_write_at(uint64_t offset) const;

private:
    bool opened = false;
};

} // namespace qcow2test

#endif /* TESTS_COMMON_QCOW2_FIXTURE_H */
