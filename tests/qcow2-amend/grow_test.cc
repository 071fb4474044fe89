/*
 * Growing a qcow2 image: the area a resize adds reads as zeroes, whatever
 * the cluster of the old end kept from before a shrink and whatever a
 * backing file holds below it; sizes that no L1 table can map are refused
 * before any arithmetic on them.
 */
#include "amend_fixture.h"

#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace amendtest {
namespace {

class Qcow2Grow : public Qcow2AmendTest {
protected:
    static void resize(BlockBackend *blk, int64_t size)
    {
        Error *err = nullptr;
        ASSERT_EQ(blk_truncate(blk, size, PREALLOC_MODE_OFF, &err), 0) << error_get_pretty(err);
    }

    /* Grows blk to guest.size() and expects `guest`, with zeroes from
     * `from` on, in this open and the next; a check finds nothing. Closes
     * blk. */
    void grow_and_expect(BlockBackend *blk, const std::string &f, int64_t from, Bytes guest)
    {
        resize(blk, (int64_t)guest.size());
        std::fill(guest.begin() + from, guest.end(), 0);
        EXPECT_TRUE(read_guest(blk) == guest) << "in the same open";
        expect_clean(blk);
        blk_unref(blk);

        blk = open_rw(f);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(read_guest(blk) == guest) << "after a reopen";
        blk_unref(blk);
    }

    /* A raw file of `size` pattern bytes. */
    std::string raw_base(size_t size)
    {
        const std::string base = path("base.raw");
        const Bytes b = pattern(size, 7);
        EXPECT_TRUE(g_file_set_contents(base.c_str(), (const char *)b.data(), (gssize)b.size(),
                                        nullptr));
        return base;
    }
};

/* Shrinking into a cluster keeps that cluster; growing again must not
 * bring back the bytes past the shrunk end (raw reads zeroes there). */
TEST_F(Qcow2Grow, ShrinkThenGrowReadsZeroes)
{
    struct Case {
        const char *opts;
        int64_t small;
        bool compressed; /* the old end's cluster compressed */
    } cases[] = {
        {"cluster_size=65536", 8192, false},
        {"cluster_size=65536,compat=0.10", 8192, false},
        {"cluster_size=4096,refcount_bits=1", 6144, false},
        {"cluster_size=65536", 8192, true},
        {"cluster_size=65536", 65536 + 512, false},
    };
    const int64_t big = 1 << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " to " + std::to_string(c.small) +
                     (c.compressed ? " compressed" : ""));
        const std::string f = path("g.qcow2");
        BlockBackend *blk = create_open(f, "size=1M," + std::string(c.opts));
        ASSERT_NE(blk, nullptr);
        Bytes guest = pattern((size_t)big, 1);
        size_t plain = 0;
        if (c.compressed) {
            /* Compressed writes go to unallocated clusters only. */
            plain = 65536;
            std::fill(guest.begin(), guest.begin() + (long)plain, 'c');
            guest[100] = 'd';
            ASSERT_EQ(blk_pwrite_compressed(blk, 0, guest.data(), (int)plain), 0);
        }
        write(blk, (int64_t)plain, Bytes(guest.begin() + (long)plain, guest.end()));
        resize(blk, c.small);
        grow_and_expect(blk, f, c.small, guest);
        std::fill(guest.begin() + c.small, guest.end(), 0);
        expect_7zz(f, guest);
        unlink(f.c_str());
    }
}

/* A 512 KiB overlay of a 1 MiB backing file grown to 1 MiB: the guest never
 * wrote [512 KiB, 1 MiB), so it reads zeroes, not the backing bytes; what
 * lies below the old end still comes from the backing file. */
TEST_F(Qcow2Grow, GrowthOverABackingFileReadsZeroes)
{
    struct Case {
        const char *opts;
        int64_t old_size;
        bool shrink_first; /* 1 MiB overlay shrunk to old_size first */
    } cases[] = {
        {"cluster_size=65536", 512 << 10, false},
        {"cluster_size=65536,compat=0.10", 512 << 10, false},
        /* The old end inside a cluster the overlay does not map. */
        {"cluster_size=65536", 500 << 10, false},
        {"cluster_size=4096,compat=0.10", 500 << 10, false},
        {"cluster_size=65536", 500 << 10, true},
    };
    const size_t big = 1 << 20;
    const std::string base = raw_base(big);
    const Bytes below = pattern(big, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " from " + std::to_string(c.old_size) +
                     (c.shrink_first ? " after a shrink" : ""));
        const std::string f = path("o.qcow2");
        const int64_t created = c.shrink_first ? (int64_t)big : c.old_size;
        BlockBackend *blk = create_open(f, "size=" + std::to_string(created) + "," + c.opts +
                                               ",backing_file=" + base + ",backing_fmt=raw");
        ASSERT_NE(blk, nullptr);
        Bytes guest = below;
        const Bytes top = pattern(3000, 2);
        write(blk, 70000, top);
        std::copy(top.begin(), top.end(), guest.begin() + 70000);
        if (c.shrink_first) {
            resize(blk, c.old_size);
        }
        grow_and_expect(blk, f, c.old_size, guest);
        unlink(f.c_str());
    }
}

/* Sizes no L1 table can map are refused with an error before the L1 size
 * is worked out (near INT64_MAX that sum overflowed), and the image stays
 * as it was. */
TEST_F(Qcow2Grow, RefusesSizesTooLargeToMap)
{
    const std::string f = path("huge.qcow2");
    BlockBackend *blk = create_open(f, "size=1M");
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 3);
    write(blk, 0, d);
    const int64_t sizes[] = {INT64_MAX - 1023, (int64_t)1 << 60, (int64_t)1 << 62,
                             ((int64_t)1 << 61) + 512};
    for (const int64_t size : sizes) {
        SCOPED_TRACE(size);
        Error *err = nullptr;
        EXPECT_EQ(blk_truncate(blk, size, PREALLOC_MODE_OFF, &err), -EFBIG);
        EXPECT_NE(err, nullptr);
        error_free(err);
        EXPECT_EQ(blk_getlength(blk), 1 << 20);
    }
    Bytes back(4096);
    ASSERT_EQ(blk_pread(blk, 0, back.data(), 4096), 4096);
    EXPECT_TRUE(back == d);
    expect_clean(blk);
    blk_unref(blk);

    /* Creation refuses them too, before sizing anything by them. */
    for (const char *size : {"18446744073709490176", "9223372036854774784", "2251799813685760"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(create(path("huge2.qcow2"), std::string("size=") + size),
                  "The image size is too large (try using a larger cluster size)");
    }
}

} // namespace
} // namespace amendtest
