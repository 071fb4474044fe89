/*
 * Overlap checks: a hit for each kind of metadata, the order of the kinds,
 * templates, and the refused write that marks the image corrupt while the
 * metadata the caches already hold still reaches the disk.
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

using namespace qcow2test;

namespace {

constexpr int64_t CS = 65536;

class Qcow2Overlap : public Qcow2Test {
protected:
    void SetUp() override
    {
        Qcow2Test::SetUp();
        load(build_image(ImageSpec{}));
        open_image();
        s->overlap_check = QCOW2_OL_ALL;
        /* Active L2 at cluster 4; snapshot table at 5; a snapshot whose L1
         * (cluster 6) points to an inactive L2 at cluster 7. */
        s->l1_table[0] = 4 * CS | QCOW2_ENTRY_COPIED;
        s->snapshots_offset = 5 * CS;
        s->snapshots_size = 100;
        s->nb_snapshots = 1;
        s->snapshots = g_new0(QCowSnapshot, 1);
        s->snapshots[0].l1_table_offset = 6 * CS;
        s->snapshots[0].l1_size = 1;
        file.data.resize(8 * CS);
        stbe64(&file.data[6 * CS], 7 * CS);
    }
};

TEST_F(Qcow2Overlap, EachKindIsFound)
{
    const struct {
        int64_t offset, size;
        int want;
    } cases[] = {
        {0, 1, QCOW2_OL_MAIN_HEADER},
        {CS - 1, 1, QCOW2_OL_MAIN_HEADER},
        {3 * CS + 100, 1, QCOW2_OL_ACTIVE_L1},
        {CS, CS, QCOW2_OL_REFCOUNT_TABLE},
        {5 * CS + 4000, 10, QCOW2_OL_SNAPSHOT_TABLE}, /* widened to the cluster */
        {6 * CS, 8, QCOW2_OL_INACTIVE_L1},
        {4 * CS + CS / 2, 1, QCOW2_OL_ACTIVE_L2},
        {2 * CS, 512, QCOW2_OL_REFCOUNT_BLOCK},
        {7 * CS, CS, QCOW2_OL_INACTIVE_L2},
        {8 * CS, 10 * CS, 0},
        {0, 0, 0},
        {CS, 4 * CS, QCOW2_OL_ACTIVE_L1}, /* reftable, L1 and L2: the earliest kind */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, c.offset, c.size), c.want);
    }
    /* Spanning the refcount table and an active L2 table. */
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, QCOW2_OL_ACTIVE_L1, CS, 4 * CS),
              QCOW2_OL_REFCOUNT_TABLE);
    /* The kinds a caller rewrites itself are ignored. */
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, QCOW2_OL_ACTIVE_L2, 4 * CS, CS), 0);
    /* The default template leaves out inactive L2 tables; none passes all. */
    s->overlap_check = QCOW2_OL_CACHED;
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 7 * CS, CS), 0);
    s->overlap_check = QCOW2_OL_NONE;
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 0, CS), 0);
}

TEST_F(Qcow2Overlap, InvalidSnapshotL1MakesTheCheckFail)
{
    s->snapshots[0].l1_table_offset = 6 * CS + 8;
    EXPECT_EQ(qcow2_check_metadata_overlap(bs, 0, 9 * CS, CS), -EINVAL);
}

TEST_F(Qcow2Overlap, RefusedWriteMarksCorruptAndKeepsAcknowledgedMetadata)
{
    /* An acknowledged L2 update still in the cache. */
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get_empty(bs, s->l2_table_cache, 4 * CS, &t), 0);
    memset(t, 0, CS);
    stbe64(t, 9 * CS | QCOW2_ENTRY_COPIED);
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, t);
    qcow2_cache_put(s->l2_table_cache, &t);

    testing::internal::CaptureStderr();
    EXPECT_EQ(qcow2_pre_write_overlap_check(bs, 0, CS + 8, 512), -EIO);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "qcow2: Marking image as corrupt: Preventing invalid write on metadata "
                   "(overlaps with refcount table); further corruption events will be "
                   "suppressed\n");
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(bs->drv, nullptr);
    /* The L2 table reached the disk before the node was given up. */
    EXPECT_EQ(file_be64(4 * CS), (uint64_t)(9 * CS) | QCOW2_ENTRY_COPIED);
    EXPECT_GE(first_write_at(4 * CS), 0);
    EXPECT_EQ(first_write_at(CS), -1);
}

TEST_F(Qcow2Overlap, PassingWriteIsAllowed)
{
    EXPECT_EQ(qcow2_pre_write_overlap_check(bs, 0, 9 * CS, CS), 0);
    EXPECT_NE(bs->drv, nullptr);
    EXPECT_STREQ(metadata_ol_names[QCOW2_OL_INACTIVE_L2_BITNR], "inactive L2 table");
}

} // namespace
