/*
 * Reference counts: entry packing of every width, allocation and freeing
 * across widths, table growth, compressed byte ranges, the discard queue,
 * the dependency directions, and failure paths.
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

using namespace qcow2test;

namespace {

TEST(Qcow2RefcountAccessors, PackingOfEveryWidth)
{
    /* Entries 0, 1, 7 and 8 set to the width's maximum, 1, 2 and 3 (the
     * last two truncated to what fits), against hand-packed bytes. */
    struct Case {
        int order;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {0, {0x03, 0x01}},                  /* bits 0, 1 | 8 (entry 7 gets 2 & 1) */
        {1, {0x07, 0x80, 0x03}},            /* 3,1 | entry 7 = 2 | entry 8 = 3 */
        {2, {0x1f, 0x00, 0x00, 0x20, 0x03}}, /* nibbles, even entries low */
        {3, {0xff, 0x01, 0, 0, 0, 0, 0, 0x02, 0x03}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        std::vector<uint8_t> buf(16, 0);
        const uint64_t max = qcow2_refcount_max_for_order(c.order);
        set_refcount_funcs[c.order](buf.data(), 0, max);
        set_refcount_funcs[c.order](buf.data(), 1, 1);
        set_refcount_funcs[c.order](buf.data(), 7, 2 & max);
        set_refcount_funcs[c.order](buf.data(), 8, 3 & max);
        buf.resize(c.want.size());
        EXPECT_EQ(buf, c.want);
        std::vector<uint8_t> big(16, 0);
        memcpy(big.data(), buf.data(), buf.size());
        EXPECT_EQ(get_refcount_funcs[c.order](big.data(), 0), max);
        EXPECT_EQ(get_refcount_funcs[c.order](big.data(), 1), 1u);
        EXPECT_EQ(get_refcount_funcs[c.order](big.data(), 7), 2 & max);
        EXPECT_EQ(get_refcount_funcs[c.order](big.data(), 8), 3 & max);
    }
    for (int order = 4; order <= 6; order++) {
        SCOPED_TRACE(order);
        const int w = 1 << (order - 3);
        std::vector<uint8_t> buf(9 * w, 0);
        const uint64_t max = qcow2_refcount_max_for_order(order);
        set_refcount_funcs[order](buf.data(), 8, max);
        set_refcount_funcs[order](buf.data(), 1, 0x0102);
        if (w > 2) {
            EXPECT_EQ(buf[w], 0x00);
        }
        EXPECT_EQ(buf[2 * w - 2], 0x01); /* big-endian */
        EXPECT_EQ(buf[2 * w - 1], 0x02);
        EXPECT_EQ(buf[8 * w], 0xff);
        EXPECT_EQ(get_refcount_funcs[order](buf.data(), 8), max);
        EXPECT_EQ(get_refcount_funcs[order](buf.data(), 7), 0u);
    }
    EXPECT_EQ(qcow2_refcount_max_for_order(6), UINT64_MAX);
    EXPECT_EQ(qcow2_refcount_max_for_order(0), 1u);
}

TEST(Qcow2RefcountAccessors, ValueThatDoesNotFitIsAProgrammingError)
{
    uint8_t buf[8] = {};
    EXPECT_DEATH(set_refcount_funcs[0](buf, 0, 2), "!\\(value >> 1\\)");
    EXPECT_DEATH(set_refcount_funcs[4](buf, 0, 0x10000), "!\\(value >> 16\\)");
}

TEST(Qcow2RefcountSizing, MetadataSizeFixedPoint)
{
    uint64_t blocks = 0;
    EXPECT_EQ(qcow2_refcount_metadata_size(16384, 65536, 4, false, &blocks), 131072);
    EXPECT_EQ(blocks, 1u);
    /* 512-byte clusters, 64-bit counts: 64 counts per block, 64 entries
     * per table cluster. 4000 clusters need 63 + 1 blocks... */
    int64_t exact = qcow2_refcount_metadata_size(4000, 512, 6, false, &blocks);
    EXPECT_EQ(exact, (int64_t)(blocks + DIV_ROUND_UP(blocks, 64)) * 512);
    EXPECT_GE(blocks * 64, 4000 + blocks + DIV_ROUND_UP(blocks, 64));
    uint64_t generous_blocks = 0;
    EXPECT_GE(qcow2_refcount_metadata_size(4000, 512, 6, true, &generous_blocks), exact);
    EXPECT_GE(generous_blocks, blocks);
}

class Qcow2Refcount : public Qcow2Test {
protected:
    void open_small(int refcount_order, int rc_entries = 4)
    {
        ImageSpec spec;
        spec.cluster_bits = 9;
        spec.size = 64 * 1024;
        spec.refcount_order = refcount_order;
        load(build_image(spec));
        open_image(4, rc_entries);
    }
};

TEST_F(Qcow2Refcount, AllocateAndFreeAcrossWidths)
{
    for (int order = 0; order <= 6; order++) {
        SCOPED_TRACE(order);
        open_small(order);
        ASSERT_EQ(s->refcount_block_size, (512 * 8) >> order);
        const int64_t off = qcow2_alloc_clusters(bs, 3 * 512 - 100);
        ASSERT_EQ(off, 4 * 512); /* clusters 0..3 are the image's own */
        for (int i = 4; i < 7; i++) {
            EXPECT_EQ(refcount(i), 1u);
        }
        EXPECT_EQ(refcount(7), 0u);

        /* A second user: 1-bit counts cannot take it. */
        int ret = qcow2_update_cluster_refcount(bs, 5, 1, false, QCOW2_DISCARD_NEVER);
        if (order == 0) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_EQ(refcount(5), 1u);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(refcount(5), 2u);
            ASSERT_EQ(qcow2_update_cluster_refcount(bs, 5, 1, true, QCOW2_DISCARD_NEVER), 0);
        }
        /* The maximum of the width still fits; one more does not. */
        const uint64_t max = s->refcount_max;
        if (order < 6) {
            ASSERT_EQ(qcow2_update_cluster_refcount(bs, 8, max, false, QCOW2_DISCARD_NEVER), 0);
            EXPECT_EQ(refcount(8), max);
            EXPECT_EQ(qcow2_update_cluster_refcount(bs, 8, 1, false, QCOW2_DISCARD_NEVER),
                      -EINVAL);
            ASSERT_EQ(qcow2_update_cluster_refcount(bs, 8, max, true, QCOW2_DISCARD_NEVER), 0);
        }

        qcow2_free_clusters(bs, off + 512, 512, QCOW2_DISCARD_NEVER);
        EXPECT_EQ(refcount(5), 0u);
        EXPECT_EQ(s->free_cluster_index, 5u);
        EXPECT_EQ(qcow2_alloc_clusters(bs, 512), 5 * 512);

        /* Written through the cache to the block on disk. */
        ASSERT_EQ(qcow2_flush_caches(bs), 0);
        EXPECT_EQ(get_refcount_funcs[order](&file.data[2 * 512], 6), 1u);
        close_image();
    }
}

TEST_F(Qcow2Refcount, FreeingAClusterThatIsFreePrintsAndChangesNothing)
{
    open_small(4);
    testing::internal::CaptureStderr();
    qcow2_free_clusters(bs, 10 * 512, 512, QCOW2_DISCARD_NEVER);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::string("qcow2_free_clusters failed: ") + strerror(EINVAL) + "\n");
    EXPECT_EQ(refcount(10), 0u);
}

TEST_F(Qcow2Refcount, FailedUpdateIsUndone)
{
    open_small(1); /* 2-bit counts, max 3 */
    ASSERT_EQ(qcow2_update_cluster_refcount(bs, 6, 3, false, QCOW2_DISCARD_NEVER), 0);
    /* Clusters 4, 5 go up, 6 would overflow: 4 and 5 are changed back. */
    EXPECT_EQ(qcow2_alloc_clusters_at(bs, 4 * 512, 3), 2);
    EXPECT_EQ(refcount(4), 1u);
    EXPECT_EQ(refcount(5), 1u);
    EXPECT_EQ(refcount(6), 3u);
}

TEST_F(Qcow2Refcount, AllocAtStopsAtTheFirstUsedCluster)
{
    open_small(4);
    EXPECT_EQ(qcow2_alloc_clusters_at(bs, 3 * 512, 4), 0);
    EXPECT_EQ(refcount(3), 1u);
    EXPECT_EQ(refcount(4), 0u);
    EXPECT_EQ(qcow2_alloc_clusters_at(bs, 4 * 512, 0), 0);
    ASSERT_EQ(qcow2_update_cluster_refcount(bs, 7, 1, false, QCOW2_DISCARD_NEVER), 0);
    EXPECT_EQ(qcow2_alloc_clusters_at(bs, 4 * 512, 8), 3);
    EXPECT_EQ(refcount(6), 1u);
}

TEST_F(Qcow2Refcount, CompressedBytesSpanIntoTheNextFreeCluster)
{
    open_small(4);
    /* First compressed data ends 50 bytes before the cluster boundary. */
    ASSERT_EQ(qcow2_alloc_bytes(bs, 462), 4 * 512);
    EXPECT_EQ(s->free_byte_offset, 4u * 512 + 462);
    /* 100 bytes run on into cluster 5, which follows directly. */
    EXPECT_EQ(qcow2_alloc_bytes(bs, 100), 4 * 512 + 462);
    EXPECT_EQ(refcount(4), 2u);
    EXPECT_EQ(refcount(5), 1u);
    EXPECT_EQ(s->free_byte_offset, 5u * 512 + 50);
    /* Exactly up to the boundary: nothing partly used remains. */
    EXPECT_EQ(qcow2_alloc_bytes(bs, 462), 5 * 512 + 50);
    EXPECT_EQ(s->free_byte_offset, 0u);
}

TEST_F(Qcow2Refcount, CompressedBytesNeverGoOnIntoAFreedAndReusedCluster)
{
    open_small(4);
    ASSERT_EQ(qcow2_alloc_bytes(bs, 100), 4 * 512);
    /* The only user goes away: the cluster is free and taken by a normal
     * allocation. */
    qcow2_free_clusters(bs, 4 * 512, 100, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(refcount(4), 0u);
    EXPECT_EQ(s->free_byte_offset, 0u);
    ASSERT_EQ(qcow2_alloc_clusters(bs, 512), 4 * 512);
    /* The next compressed data starts in a cluster of its own. */
    int64_t next = qcow2_alloc_bytes(bs, 100);
    EXPECT_EQ(next, 5 * 512);
    EXPECT_EQ(refcount(4), 1u);
}

TEST_F(Qcow2Refcount, CompressedBytesStartANewClusterWhenTheCountIsFull)
{
    open_small(0); /* 1-bit counts */
    ASSERT_EQ(qcow2_alloc_bytes(bs, 100), 4 * 512);
    EXPECT_EQ(qcow2_alloc_bytes(bs, 100), 5 * 512);
    EXPECT_EQ(refcount(4), 1u);
    EXPECT_EQ(refcount(5), 1u);
}

TEST_F(Qcow2Refcount, IncreaseOrdersRefcountsBeforeL2AndDecreaseTheReverse)
{
    open_small(4);
    Qcow2Cache *l2 = s->l2_table_cache;
    const int64_t l2_off = qcow2_alloc_clusters(bs, 512); /* cluster 4 */
    ASSERT_EQ(l2_off, 4 * 512);
    ASSERT_EQ(qcow2_flush_caches(bs), 0);

    /* An increase (compressed bytes) with a dirty L2 table. */
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get_empty(bs, l2, (uint64_t)l2_off, &t), 0);
    memset(t, 0, 512);
    qcow2_cache_entry_mark_dirty(l2, t);
    qcow2_cache_put(l2, &t);
    ASSERT_GT(qcow2_alloc_bytes(bs, 100), 0);
    file.log.clear();
    ASSERT_EQ(qcow2_cache_write(bs, l2), 0);
    int rb = first_write_at(2 * 512), l2w = first_write_at(4 * 512);
    ASSERT_GE(rb, 0);
    ASSERT_GT(l2w, rb);
    bool flushed_between = false;
    for (int i = rb; i < l2w; i++) {
        flushed_between |= file.log[i].kind == FileOp::FLUSH;
    }
    EXPECT_TRUE(flushed_between);

    /* A decrease with a dirty L2 table: the L2 table goes first. */
    ASSERT_EQ(qcow2_cache_get(bs, l2, (uint64_t)l2_off, &t), 0);
    qcow2_cache_entry_mark_dirty(l2, t);
    qcow2_cache_put(l2, &t);
    qcow2_free_clusters(bs, 5 * 512, 100, QCOW2_DISCARD_NEVER);
    file.log.clear();
    ASSERT_EQ(qcow2_cache_write(bs, s->refcount_block_cache), 0);
    rb = first_write_at(2 * 512);
    l2w = first_write_at(4 * 512);
    ASSERT_GE(l2w, 0);
    EXPECT_GT(rb, l2w);
}

TEST_F(Qcow2Refcount, FreedTablesLeaveBothCachesUnwritten)
{
    open_small(4);
    const int64_t off = qcow2_alloc_clusters(bs, 512);
    void *t = nullptr;
    ASSERT_EQ(qcow2_cache_get_empty(bs, s->l2_table_cache, (uint64_t)off, &t), 0);
    memset(t, 0x5a, 512);
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, t);
    qcow2_cache_put(s->l2_table_cache, &t);
    qcow2_free_clusters(bs, off, 512, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(qcow2_cache_is_table_offset(s->l2_table_cache, (uint64_t)off), nullptr);
    file.log.clear();
    ASSERT_EQ(qcow2_flush_caches(bs), 0);
    EXPECT_EQ(first_write_at((uint64_t)off), -1);
}

TEST_F(Qcow2Refcount, AdjacentFreesMergeIntoOneDiscard)
{
    open_small(4);
    ASSERT_EQ(qcow2_alloc_clusters(bs, 4 * 512), 4 * 512);
    s->discard_passthrough[QCOW2_DISCARD_REQUEST] = true;
    s->cache_discards = true;
    qcow2_free_clusters(bs, 6 * 512, 512, QCOW2_DISCARD_REQUEST);
    qcow2_free_clusters(bs, 4 * 512, 512, QCOW2_DISCARD_REQUEST);
    qcow2_free_clusters(bs, 5 * 512, 512, QCOW2_DISCARD_REQUEST); /* joins both */
    qcow2_free_clusters(bs, 7 * 512, 512, QCOW2_DISCARD_NEVER);  /* not passed on */
    ASSERT_NE(s->discards.first, nullptr);
    EXPECT_EQ(s->discards.first, s->discards.last);
    EXPECT_EQ(s->discards.first->offset, 4u * 512);
    EXPECT_EQ(s->discards.first->bytes, 3u * 512);
    s->cache_discards = false;
    file.log.clear();
    qcow2_process_discards(bs, 0);
    ASSERT_EQ(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].kind, FileOp::DISCARD);
    EXPECT_EQ(file.log[0].offset, 4u * 512);
    EXPECT_EQ(file.log[0].bytes, 3u * 512);
    EXPECT_TRUE(s->discards.empty());
}

TEST_F(Qcow2Refcount, FullTableMovesToANewSelfDescribingArea)
{
    open_small(6); /* 64 counts per block, 64 table entries: 4096 clusters */
    s->discard_passthrough[QCOW2_DISCARD_OTHER] = true;
    ASSERT_EQ(s->refcount_table_size, 64u);
    /* Fill the coverage of the whole table, then one cluster more. */
    int64_t last = 0;
    for (int i = 0; i < 70; i++) {
        last = qcow2_alloc_clusters(bs, 64 * 512);
        ASSERT_GE(last, 0) << i;
    }
    EXPECT_GT((uint64_t)last + 64 * 512, 4096u * 512);
    EXPECT_NE(s->refcount_table_offset, 512u);
    EXPECT_GT(s->refcount_table_size, 64u);
    /* The header points to the new table; the old cluster is free and its
     * discard was sent. */
    EXPECT_EQ(file_be64(48), s->refcount_table_offset);
    EXPECT_EQ(file_be32(56), s->refcount_table_size * 8 / 512);
    EXPECT_EQ(refcount(1), 0u);
    bool discarded = false;
    for (const FileOp &op : file.log) {
        discarded |= op.kind == FileOp::DISCARD && op.offset == 512 && op.bytes == 512;
    }
    EXPECT_TRUE(discarded);
    /* The new table and its blocks count themselves. */
    EXPECT_EQ(refcount((int64_t)(s->refcount_table_offset >> 9)), 1u);
    ASSERT_EQ(qcow2_flush_caches(bs), 0);
    EXPECT_EQ(file_be64(s->refcount_table_offset), 2u * 512);
    for (uint32_t i = 0; i <= s->max_refcount_table_index; i++) {
        const uint64_t rb = s->refcount_table[i];
        ASSERT_NE(rb, 0u) << i;
        EXPECT_EQ(refcount((int64_t)(rb >> 9)), 1u) << i;
    }
}

TEST_F(Qcow2Refcount, AreaLargerThanAnOpenAcceptsIsRefused)
{
    open_small(6);
    /* 2^26 clusters of 512 bytes need more than 2^20 refcount blocks. */
    EXPECT_EQ(qcow2_refcount_area(bs, 8 * 512, 1ull << 26, true, 0, 0), -EFBIG);
    EXPECT_EQ(s->refcount_table_offset, 512u);
    EXPECT_EQ(file_be64(48), 512u);
}

TEST_F(Qcow2Refcount, UnalignedRefblockOffsetFailsAndMarksCorrupt)
{
    load(build_image(ImageSpec{}));
    open_image();
    s->refcount_table[0] = 2 * 65536 + 512;
    uint64_t rc = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qcow2_get_refcount(bs, 3, &rc), -EIO);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Refblock offset 0x20200 unaligned (reftable index: 0)"), std::string::npos);
    EXPECT_TRUE(s->incompatible_features & QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_CORRUPT);
}

TEST_F(Qcow2Refcount, FreeAnyClustersByEntryKind)
{
    open_small(4);
    ASSERT_EQ(qcow2_alloc_clusters(bs, 3 * 512), 4 * 512);
    qcow2_free_any_clusters(bs, QCOW2_ENTRY_COPIED | 4 * 512, 1, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(refcount(4), 0u);
    qcow2_free_any_clusters(bs, QCOW2_ENTRY_ZERO, 1, QCOW2_DISCARD_NEVER); /* zero plain */
    /* Compressed: offset 5*512 + 10, crossing one sector boundary: two
     * sectors from cluster 5, reaching into 6. */
    const uint64_t entry =
        QCOW2_ENTRY_COMPRESSED | (1ull << s->csize_shift) | (5 * 512 + 10);
    qcow2_free_any_clusters(bs, entry, 1, QCOW2_DISCARD_NEVER);
    EXPECT_EQ(refcount(5), 0u);
    EXPECT_EQ(refcount(6), 0u);
}

} // namespace
