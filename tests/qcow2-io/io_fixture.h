/*
 * Fixture for the qcow2 mapping and guest I/O tests: the metadata fixture's
 * recording in-memory file and qcow2 node, with the node's request slots
 * set to the guest I/O operations, the file's requests yielding once
 * (so that concurrent coroutines interleave at every data transfer), and a
 * small vocabulary to lay out L2 tables and data clusters byte by byte.
 */
#ifndef TESTS_QCOW2_IO_FIXTURE_H
#define TESTS_QCOW2_IO_FIXTURE_H

#include "yvor/osdep.h"

#include <functional>
#include <vector>

#include "common/qcow2_fixture.h"

namespace qcow2iotest {

using qcow2test::ImageSpec;

/* Image bytes with helpers to place tables, data and counts. Cluster 4 on is
 * free for the test's own L2 tables and data clusters. */
struct Image {
    ImageSpec spec;
    std::vector<uint8_t> b;

    explicit Image(const ImageSpec &sp);
    uint64_t cs() const { return 1ull << spec.cluster_bits; }
    /* Makes cluster `c` an L2 table hooked at L1 index l1 (copied flag). */
    void l2_table(int l1, uint64_t c);
    /* Sets L2 entry `idx` of the table at cluster `l2c`. */
    void l2_entry(uint64_t l2c, int idx, uint64_t entry);
    /* Fills cluster `c` with `byte` and gives it a count of 1. */
    void data_cluster(uint64_t c, uint8_t byte);
    void set_refcount(uint64_t c, uint64_t v);
    /* Deflates one cluster of `data` at byte offset `host`; the descriptor. */
    uint64_t compressed(uint64_t host, const std::vector<uint8_t> &data);
};

class Qcow2IoTest : public qcow2test::Qcow2Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Opens the image with L2 slices of `slice_entries` entries (0: whole
     * tables). */
    void open(const Image &img, int slice_entries = 0, int l2_entries = 8);

    /* Runs fn in a coroutine and polls until it returns. */
    void run(const std::function<void()> &fn);
    /* Runs all fns as concurrent coroutines and polls until all return. */
    void run_all(const std::vector<std::function<void()>> &fns);

    int read(uint64_t off, std::vector<uint8_t> &out, size_t len);
    int write(uint64_t off, const std::vector<uint8_t> &data);
    int write_compressed(uint64_t off, const std::vector<uint8_t> &data);
    /* Host-order L2 entry for guest offset, read through the cache. */
    uint64_t l2_entry_of(uint64_t guest_off);
    /* The driver's lookup under the lock: kind, run, host offset. */
    int lookup(uint64_t off, unsigned *bytes, uint64_t *host);

    /* Makes the next write to the file fail with errno e. */
    void fail_next_write(int e) { file.write_errors.push_back(e); }
};

} // namespace qcow2iotest

#endif
