/*
 * Fixture for the qcow2 check and repair tests: images made by the library
 * on real files (data, a compressed cluster, zero clusters, and an internal
 * snapshot whose table is laid by hand, since the library does not create
 * snapshots), a map of where their metadata lies, and the check run through
 * the block layer.
 */
#ifndef TESTS_QCOW2_CHECK_FIXTURE_H
#define TESTS_QCOW2_CHECK_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"

namespace qcow2checktest {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t len, int seed);
Bytes read_file(const std::string &path);
/* Big-endian unsigned field of 1, 2, 4 or 8 bytes. */
uint64_t get_be(const uint8_t *p, int bytes);
void put_be(uint8_t *p, int bytes, uint64_t v);
void write_file(const std::string &path, const Bytes &b);

/* Where the metadata of an image lies (host order, from the file bytes). */
struct Layout {
    uint64_t cs = 0;
    uint64_t l1_offset = 0;
    uint32_t l1_size = 0;
    uint64_t reftable_offset = 0;
    uint32_t reftable_clusters = 0;
    uint32_t nb_snapshots = 0;
    uint64_t snapshots_offset = 0;
    int refcount_order = 4;
    /* File offsets of the first snapshot's L1 offset and size fields. */
    uint64_t snap_l1_offset_field = 0;
    uint64_t snap_l1_offset = 0;
    uint32_t snap_l1_size = 0;

    explicit Layout(const Bytes &img);
    uint64_t l2_entries() const { return cs / 8; }
    /* File offset of the refcount entry of host cluster c (refblock 0 only,
     * widths of 8 bits and more), or 0 when it is not in the first block. */
    uint64_t refcount_field(const Bytes &img, uint64_t c) const;
    /* Bytes of one refcount entry (widths of 8 bits and more). */
    int refcount_bytes() const { return (1 << refcount_order) / 8; }
};

/* The result of one check, with what it printed. */
struct CheckRun {
    int ret = 0;
    BdrvCheckResult res = {};
    std::string out;
};

class Qcow2CheckTest : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string &name) const { return std::string(dir) + "/" + name; }
    /* Creates an image from "k=v,k=v" option text (asserting success). */
    void create(const std::string &file, const std::string &text);
    /* Opens as qcow2 through a backend (resizable); null with *msg on failure. */
    BlockBackend *open(const std::string &file, bool writable, std::string *msg = nullptr,
                       int flags = 0);
    /* bdrv_check with standard error captured. */
    static CheckRun check(BlockBackend *blk, int fix);

    /*
     * The standard image of the table tests: 8 MiB guest, 4 KiB clusters,
     * data in both L2 tables, a compressed cluster, zero clusters, and a
     * snapshot taken after the first writes, followed by writes that make
     * the active tree diverge from it. `guest` gets the guest contents.
     */
    std::string make_standard_image(const std::string &name, Bytes *guest,
                                    const std::string &extra_opts = "");
    /* Adds an internal snapshot of the current active tree to a closed
     * image, the way a snapshot creation would lay it out. */
    void add_snapshot(const std::string &file);
};

} // namespace qcow2checktest

#endif
