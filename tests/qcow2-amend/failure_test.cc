/*
 * Whole-image operations whose writes fail, one write after another, over
 * the in-memory recording file: a failed refcount width change leaves the
 * image and the driver state on the old structure and gives back what it
 * allocated; a failed emptying that has begun rebuilding the counts leaves
 * a node nobody can use (and a dirty image the next open repairs).
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

namespace {

using qcow2test::ImageSpec;

class Qcow2OperationFailure : public qcow2test::Qcow2Test {
protected:
    /* The image of the tests: 512-byte clusters, so that 64-bit counts need
     * several refcount blocks, with a few more clusters in use. */
    void load_image()
    {
        ImageSpec sp;
        sp.cluster_bits = 9;
        sp.size = 1 << 20;
        std::vector<uint8_t> img = qcow2test::build_image(sp);
        /* Clusters 4..99 in use (data nobody maps: counts are all that
         * matters here). */
        img.resize(100 * 512, 0);
        for (int c = 4; c < 100; c++) {
            set_refcount_funcs[4](&img[2 * 512], (uint64_t)c, 1);
        }
        load(img);
    }
};

TEST_F(Qcow2OperationFailure, FailedWidthChangeKeepsTheOldStructure)
{
    bool succeeded = false;
    for (int n = 0; !succeeded && n < 400; n++) {
        SCOPED_TRACE(n);
        close_image();
        load_image();
        open_image();
        const std::vector<uint8_t> header(file.data.begin(), file.data.begin() + 104);
        file.writes_until_failure = n;
        Error *err = nullptr;
        const int ret = qcow2_change_refcount_order(bs, 6, nullptr, nullptr, &err);
        file.writes_until_failure = -1;
        if (ret == 0) {
            succeeded = true;
            EXPECT_EQ(s->refcount_order, 6);
            EXPECT_EQ(file_be32(96), 6u);
        } else {
            EXPECT_NE(err, nullptr);
            error_free(err);
            EXPECT_EQ(s->refcount_order, 4);
            EXPECT_EQ(s->refcount_bits, 16);
            EXPECT_TRUE(std::vector<uint8_t>(file.data.begin(), file.data.begin() + 104) ==
                        header)
                << "the header changed";
        }
        /* A failure gives back all it allocated; a success the old table
         * and block (clusters 1 and 2) for a new table and two blocks. */
        ASSERT_EQ(qcow2_flush_caches(bs), 0);
        int used = 0;
        for (int64_t c = 0; c < 300; c++) {
            const uint64_t rc = refcount(c);
            ASSERT_LE(rc, 1u) << "cluster " << c;
            if (c < 100 && !(succeeded && (c == 1 || c == 2))) {
                ASSERT_EQ(rc, 1u) << "cluster " << c;
            }
            used += (int)rc;
        }
        EXPECT_EQ(used, succeeded ? 101 : 100);
    }
    EXPECT_TRUE(succeeded);

    /* A file that cannot flush: the new structure never becomes the valid
     * one. */
    close_image();
    load_image();
    open_image();
    file.fail_flush_errno = EIO;
    Error *err = nullptr;
    EXPECT_EQ(qcow2_change_refcount_order(bs, 6, nullptr, nullptr, &err), -EIO);
    EXPECT_NE(err, nullptr);
    error_free(err);
    file.fail_flush_errno = 0;
    EXPECT_EQ(s->refcount_order, 4);
    EXPECT_EQ(file_be32(96), 4u);
    ASSERT_EQ(qcow2_flush_caches(bs), 0);
    for (int64_t c = 0; c < 300; c++) {
        ASSERT_EQ(refcount(c), c < 100 ? 1u : 0u) << "cluster " << c;
    }
}

TEST_F(Qcow2OperationFailure, FailedEmptyingDetachesTheNode)
{
    bool done = false;
    int detached = 0;
    for (int n = 0; !done && n < 50; n++) {
        SCOPED_TRACE(n);
        close_image();
        bs->drv = bs->drv ? bs->drv : bs->detached_drv;
        bs->detached_drv = nullptr;
        load_image();
        open_image();
        file.writes_until_failure = n;
        const int ret = qcow2_make_empty(bs);
        const bool injected = file.writes_until_failure < 0;
        file.writes_until_failure = -1;
        if (!injected) {
            /* Every write went through (the in-memory file cannot be cut,
             * which is the last step). */
            done = true;
            EXPECT_TRUE(ret == 0 || ret == -ENOTSUP) << ret;
            EXPECT_NE(bs->drv, nullptr);
            EXPECT_FALSE(file_be64(72) & QCOW2_INCOMPAT_DIRTY);
            for (int64_t c = 0; c < 100; c++) {
                EXPECT_EQ(refcount(c), c < 4 ? 1u : 0u) << "cluster " << c;
            }
            continue;
        }
        EXPECT_LT(ret, 0);
        if (n == 0) {
            /* The dirty bit could not be set: nothing had changed. */
            EXPECT_NE(bs->drv, nullptr);
            EXPECT_FALSE(file_be64(72) & QCOW2_INCOMPAT_DIRTY);
        } else if (!bs->drv) {
            detached++;
            EXPECT_TRUE(file_be64(72) & QCOW2_INCOMPAT_DIRTY) << "left for the repair";
        }
    }
    EXPECT_TRUE(done);
    /* The writes between the dirty bit and the new counts. */
    EXPECT_EQ(detached, 4);
}

} // namespace
