/*
 * Fixture for the whole-image qcow2 operations (shrink, amend, refcount
 * width change, measure, make-empty, information) on real files: images
 * made through creation, a node opened through a resizable backend, the
 * check run through the block layer, and 7-Zip (7zz) as an independent
 * reader of the guest disk.
 */
#ifndef TESTS_QCOW2_AMEND_FIXTURE_H
#define TESTS_QCOW2_AMEND_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/block_image.h"
#include "../../block/qcow2.h"
#include "block/block-backend.h"

namespace amendtest {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t len, int seed);
Bytes file_bytes(const std::string &path);
uint64_t file_size(const std::string &path);
/* Big-endian header fields of an image file. */
uint32_t header32(const Bytes &img, size_t off);
uint64_t header64(const Bytes &img, size_t off);

/* Adds an internal snapshot of the active tree to a closed image the way a
 * snapshot creation lays it out (16-bit counts, one refcount block, no
 * compressed clusters): the L2 tables are shared and every cluster they use
 * gains a reference. */
void add_snapshot(const std::string &f);
/* The host-order L2 entry of guest cluster `index` under L1 table l1 (file
 * offset; 0: the active one), from the first L2 table. */
uint64_t l2_entry(const Bytes &img, uint64_t index, uint64_t l1 = 0);

/* One progress report of an amend. */
struct Progress {
    int64_t offset;
    int64_t total;
};

/* What a check found. */
struct CheckRun {
    int ret = 0;
    BdrvCheckResult res = {};
    std::string err;
};

class Qcow2AmendTest : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "qcow2-amend-XXXXXX"; }

    /* Opens writable (and resizable) through a backend; null with *msg on
     * failure. options are consumed. */
    BlockBackend *open_rw(const std::string &file, std::string *msg = nullptr,
                          YDict *options = nullptr);
    /* Creates and opens; asserts both worked. */
    BlockBackend *create_open(const std::string &file, const std::string &text);

    /* Amends with "k=v,..." option text; standard error goes to *err. */
    static int amend(BlockBackend *blk, const std::string &text, std::string *err = nullptr,
                     std::vector<Progress> *progress = nullptr);
    static CheckRun check(BlockBackend *blk, int fix = 0);
    /* Expects a check without corruptions, leaks or errors. */
    static void expect_clean(BlockBackend *blk);

    static void write(BlockBackend *blk, int64_t off, const Bytes &data);
    static Bytes read_guest(BlockBackend *blk);

    /* Expects 7zz to extract exactly `guest` from the closed image `file`
     * (skips when 7zz is missing outside CI). */
    void expect_7zz(const std::string &file, const Bytes &guest);
};

} // namespace amendtest

#endif
