/* The request engine over the in-memory drivers. */
#include "yvor/osdep.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/memdrv.h"
#include "yvor/error.h"

/* A node and its test user's link; the link is dropped at the end. */
struct Node {
    BlockDriverState *bs;
    BdrvChild *c;
    explicit Node(const BlockDriver *drv, int64_t size, int flags = BDRV_O_READ_WRITE)
    {
        bs = mem_node_new(drv, size, flags);
        // A node made with flags 0 is attached for consistent reads alone; write and resize
        // permission are asked for when BDRV_O_READ_WRITE is set, as the default argument does.
        c = test_attach(bs, BLK_PERM_CONSISTENT_READ |
                                (flags & BDRV_O_READ_WRITE ? BLK_PERM_WRITE | BLK_PERM_RESIZE : 0));
    }
    // Hand a Node on by pointer, as Arg does below: a copied Node would drop the same link a
    // second time here.
    ~Node() { bdrv_root_unref_child(c); }
    uint8_t *data() { return mem_state(bs)->data; }
};

// Byte i is seed + 7 * i + i / 256, cut to eight bits. The last term keeps neighbouring 256-byte
// runs from being equal, so data that lands a sector off is noticed: with seed 1, v[0] is 1,
// v[256] is 2 and v[512] is 3.
static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    }
    return v;
}

// The writes pile up on one node per driver while model gets the same bytes by memcpy. Comparing
// the whole medium after each write also catches damage outside the request, where widening to the
// driver's alignment could have spilled.
TEST(Io, UnalignedWritesAndReadsTable)
{
    const int64_t size = 64 * 1024;
    const BlockDriver *drivers[] = {&memdrv_bytes, &memdrv_aligned, &memdrv_sectors,
                                    &memdrv_async};
    // Offsets and lengths sit around 512 and 4096 byte boundaries. {4095, 2} has one byte on each
    // side of 4096, {8191, 4098} covers a full block plus one byte before and after it, and {size
    // - 3, 3} stops exactly at the end of the medium.
    struct {
        int64_t offset;
        int len;
    } cases[] = {
        {0, 1}, {5, 1}, {4095, 2}, {100, 5000}, {4096, 4096}, {8191, 4098}, {12000, 20000},
        {0, 512}, {511, 1}, {size - 3, 3},
    };
    for (const BlockDriver *drv : drivers) {
        Node n(drv, size);
        std::vector<uint8_t> model(size, 0);
        // The seed moves on with each case, so overlapping writes carry different data: {4096,
        // 4096} must replace what {100, 5000} left in bytes 4096 to 5099.
        uint8_t seed = 1;
        for (const auto &c : cases) {
            std::vector<uint8_t> buf = pattern((size_t)c.len, seed++);
            ASSERT_EQ(bdrv_pwrite(n.c, c.offset, buf.data(), c.len), c.len) << drv->format_name;
            memcpy(model.data() + c.offset, buf.data(), (size_t)c.len);
            ASSERT_EQ(memcmp(n.data(), model.data(), (size_t)size), 0)
                << drv->format_name << " write at " << c.offset << "+" << c.len;
            /* Every call reached the driver aligned. */
            uint32_t align = n.bs->bl.request_alignment;
            // The recorded calls include the reads made to fill up partial blocks, so both halves
            // of a read-modify-write are checked.
            for (const MemCall &call : mem_calls(n.bs)) {
                EXPECT_EQ(call.offset % align, 0) << drv->format_name;
                EXPECT_EQ(call.bytes % align, 0) << drv->format_name;
            }
            mem_clear_calls(n.bs);
        }
        // Reads come after all the writes, so they are compared with the model's final state and
        // not with the buffer a case once wrote.
        for (const auto &c : cases) {
            // One guard byte stands on each side of the destination. For {5, 1} the buffer has
            // three bytes and the read may change the middle one alone.
            std::vector<uint8_t> buf((size_t)c.len + 2, 0xee);
            ASSERT_EQ(bdrv_pread(n.c, c.offset, buf.data() + 1, c.len), c.len);
            EXPECT_EQ(memcmp(buf.data() + 1, model.data() + c.offset, (size_t)c.len), 0)
                << drv->format_name << " read at " << c.offset << "+" << c.len;
            EXPECT_EQ(buf[0], 0xee);
            EXPECT_EQ(buf[(size_t)c.len + 1], 0xee);
        }
    }
}

// Byte 5 lies in the sector 0 to 511, so the request is widened to 512 bytes at offset 0. Head and
// tail are the same sector here, and it must be read once and not once for each end.
TEST(Io, OneByteWriteIsOneReadModifyWrite)
{
    Node n(&memdrv_sectors, 4096);
    uint8_t b = 0x5a;
    ASSERT_EQ(bdrv_pwrite(n.c, 5, &b, 1), 1);
    std::vector<MemCall> calls = mem_calls(n.bs);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, 'r');
    EXPECT_EQ(calls[0].offset, 0);
    EXPECT_EQ(calls[0].bytes, 512);
    EXPECT_EQ(calls[1].op, 'w');
    EXPECT_EQ(calls[1].bytes, 512);
    EXPECT_EQ(n.data()[5], 0x5a);
}

// The coroutine entry points are called directly, so that their own checks give the result.
// INT64_MAX - 100 plus 512 bytes would pass the largest offset by 412.
TEST(Io, RequestChecksRefuseBeforeCounting)
{
    Node n(&memdrv_bytes, 4096);
    uint8_t buf[512] = {};
    struct iovec iov = {buf, sizeof(buf)};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    struct Case {
        int64_t offset;
        uint64_t bytes;
        int expect;
    } cases[] = {
        {-1, 512, -EIO},
        {INT64_MAX - 100, 512, -EIO}, /* the end would wrap */
        {0, (uint64_t)BDRV_REQUEST_MAX_BYTES + 1, -EIO},
    };
    // The lambda captures nothing, so that it converts to a plain function taking one pointer. Its
    // input and both results therefore travel through Arg.
    struct Arg {
        Node *n;
        YVORIOVector *yiov;
        Case c;
        int r, w;
    };
    for (const Case &c : cases) {
        Arg a = {&n, &yiov, c, 0, 0};
        run_in_coroutine(
            [](void *p) {
                Arg *a = (Arg *)p;
                a->r = bdrv_co_preadv(a->n->c, a->c.offset, (unsigned)a->c.bytes, a->yiov,
                                      (BdrvRequestFlags)0);
                a->w = bdrv_co_pwritev(a->n->c, a->c.offset, (unsigned)a->c.bytes, a->yiov,
                                       (BdrvRequestFlags)0);
            },
            &a);
        EXPECT_EQ(a.r, c.expect) << c.offset;
        EXPECT_EQ(a.w, c.expect) << c.offset;
    }
    // These three checks have to stand before the good write at the end of the test, which calls
    // the driver and raises write_gen. A refused request must leave no trace in either counter.
    EXPECT_TRUE(mem_calls(n.bs).empty());
    EXPECT_EQ(n.bs->in_flight, 0u);
    EXPECT_EQ(n.bs->write_gen, 0u);
    // The synchronous wrappers refuse a bad length with -EINVAL, where the coroutine functions
    // above answer -EIO.
    EXPECT_EQ(bdrv_read(n.c, 0, buf, BDRV_REQUEST_MAX_SECTORS + 1), -EINVAL);
    EXPECT_EQ(bdrv_read(n.c, 0, buf, -1), -EINVAL);
    EXPECT_EQ(bdrv_pread(n.c, 0, buf, -1), -EINVAL);
    // The node still works after the refusals. Note the result: bdrv_write gives 0 on success,
    // while bdrv_pwrite gives the byte count.
    EXPECT_EQ(bdrv_write(n.c, 0, buf, 1), 0);
}

// Of the 20000 bytes asked for, 8192 exist. They are fetched as 3000 + 3000 + 2192, and the
// remaining 11808 are zeroed without asking the driver.
TEST(Io, ReadPastEndIsZeroAndSplitByMaxTransfer)
{
    Node n(&memdrv_bytes, 8192);
    memset(n.data(), 0xab, 8192);
    n.bs->bl.max_transfer = 3000;
    // The 0xff fill shows that the zeroes past the end are really written to the buffer and were
    // not there before.
    std::vector<uint8_t> buf(20000, 0xff);
    ASSERT_EQ(bdrv_pread(n.c, 0, buf.data(), (int)buf.size()), (int)buf.size());
    for (size_t i = 0; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], i < 8192 ? 0xab : 0) << i;
    }
    std::vector<MemCall> calls = mem_calls(n.bs);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, 3000);
    EXPECT_EQ(calls[1].bytes, 3000);
    EXPECT_EQ(calls[2].bytes, 2192); /* nothing past the end is asked for */

    mem_clear_calls(n.bs);
    // A read that lies wholly past the end still succeeds with its full length. buf[0] held 0xab
    // from the read above, so finding 0 proves that it was overwritten.
    ASSERT_EQ(bdrv_pread(n.c, 10000, buf.data(), 100), 100);
    EXPECT_TRUE(mem_calls(n.bs).empty());
    EXPECT_EQ(buf[0], 0);
}

TEST(Io, AsyncDriverNullControlBlockIsEio)
{
    Node n(&memdrv_async, 4096);
    EXPECT_EQ(n.bs->bl.request_alignment, 512u);
    uint8_t buf[100];
    // With this set, the driver's failure to hand out a control block must come back as -EIO in
    // both directions, and in_flight must return to 0, or a later drain would wait for a request
    // that does not exist.
    mem_state(n.bs)->async_null = true;
    EXPECT_EQ(bdrv_pread(n.c, 0, buf, 100), -EIO);
    // 512 bytes at offset 0 match the alignment, so no read comes first and the error is that of
    // the write itself.
    EXPECT_EQ(bdrv_pwrite(n.c, 0, buf, 512), -EIO);
    EXPECT_EQ(n.bs->in_flight, 0u);
}

TEST(Io, FailedWriteCountsButDoesNotGrow)
{
    Node n(&memdrv_bytes, 8192);
    // Lowering the known length by hand puts the write at 4096 just past the end as the node sees
    // it, while the memory behind it is large enough.
    n.bs->total_sectors = 8; /* 4096 bytes known, the medium is larger */
    uint8_t buf[1024] = {};
    // The field takes a positive errno and serves for one write: the second write below succeeds
    // without anyone resetting it.
    mem_state(n.bs)->fail_write = EIO;
    EXPECT_EQ(bdrv_pwrite(n.c, 4096, buf, 1024), -EIO);
    // A failed write may have changed part of the medium, so it still counts as a write for later
    // flushes. The highest offset moves to 4096 + 1024 = 5120 as well, but the length stays at 8
    // sectors.
    EXPECT_EQ(n.bs->write_gen, 1u);
    EXPECT_EQ(n.bs->wr_highest_offset.value, 5120u);
    EXPECT_EQ(n.bs->total_sectors, 8);
    EXPECT_EQ(bdrv_pwrite(n.c, 4096, buf, 1024), 1024);
    // The successful write ends at 5120, and 5120 / 512 = 10 sectors.
    EXPECT_EQ(n.bs->total_sectors, 10);
}

/* Two unaligned writes into the same block, each yielding inside the
 * driver: serialised, neither's read-modify-write loses the other's bytes. */
TEST(Io, OverlappingUnalignedWritesSerialise)
{
    Node n(&memdrv_aligned, 16384);
    // Yielding inside the driver leaves the first write unfinished when the second one starts.
    // Requests that ran through in one go would never meet.
    mem_state(n.bs)->yield_in_io = true;
    // The coroutines write their results into this array on the test's stack, so the test must not
    // leave before both done flags are set.
    struct W {
        BdrvChild *c;
        int64_t offset;
        uint8_t byte;
        bool done;
        int ret;
    } w[2] = {{n.c, 100, 0x11, false, 0}, {n.c, 200, 0x22, false, 0}};
    for (W &x : w) {
        Coroutine *co = yvor_coroutine_create(
            [](void *p) {
                W *x = (W *)p;
                uint8_t buf[50];
                memset(buf, x->byte, sizeof(buf));
                x->ret = bdrv_pwrite(x->c, x->offset, buf, sizeof(buf));
                x->done = true;
            },
            &x);
        // Entering runs the coroutine up to its first yield; the polling loop below carries it on
        // from there.
        yvor_aio_coroutine_enter(memdrv_main_ctx(), co);
    }
    while (!w[0].done || !w[1].done) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(w[0].ret, 50);
    EXPECT_EQ(w[1].ret, 50);
    // The driver never saw two calls at once. Had both writes read the zeroed block first, the
    // later one would have put zeroes back over the other's 50 bytes.
    EXPECT_EQ(mem_state(n.bs)->max_active, 1);
    for (int i = 0; i < 4096; i++) {
        uint8_t expect = (i >= 100 && i < 150) ? 0x11 : (i >= 200 && i < 250) ? 0x22 : 0;
        ASSERT_EQ(n.data()[i], expect) << i;
    }
}

// The zeroes reach this driver as ordinary calls in pieces of at most 16 MiB: 1 MiB goes down in
// one call, 40 MiB as 16 + 16 + 8.
TEST(Io, ZeroWritesWithoutDriverOperation)
{
    const int64_t mib = 1024 * 1024;
    Node n(&memdrv_aligned, 41 * mib);
    memset(n.data(), 0x77, (size_t)(41 * mib));
    ASSERT_EQ(bdrv_pwrite_zeroes(n.c, 0, (int)mib, (BdrvRequestFlags)0), 0);
    std::vector<MemCall> calls = mem_calls(n.bs);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, mib);

    mem_clear_calls(n.bs);
    ASSERT_EQ(bdrv_pwrite_zeroes(n.c, mib, (int)(40 * mib), (BdrvRequestFlags)0), 0);
    calls = mem_calls(n.bs);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, 16 * mib);
    EXPECT_EQ(calls[1].bytes, 16 * mib);
    EXPECT_EQ(calls[2].bytes, 8 * mib);
    // A step of 4093 checks about 10,500 bytes instead of 43 million, and it falls 3 bytes earlier
    // in each 4096-byte block, so the samples do not keep to one position.
    for (int64_t i = 0; i < 41 * mib; i += 4093) {
        ASSERT_EQ(n.data()[i], 0) << i;
    }

    /* An unaligned zero write patches its head and tail blocks. */
    memset(n.data(), 0x77, 16384);
    // The range ends at 100 + 9000 = 9100, so bytes 99 and 9100 are the nearest ones that must
    // keep 0x77.
    ASSERT_EQ(bdrv_pwrite_zeroes(n.c, 100, 9000, (BdrvRequestFlags)0), 0);
    for (int i = 0; i < 16384; i++) {
        ASSERT_EQ(n.data()[i], (i >= 100 && i < 9100) ? 0 : 0x77) << i;
    }
}

TEST(Io, FlushGenerationsAndNoFlush)
{
    Node n(&memdrv_bytes, 4096);
    uint8_t b = 1;
    ASSERT_EQ(bdrv_pwrite(n.c, 0, &b, 1), 1);
    EXPECT_EQ(bdrv_flush(n.bs), 0);
    EXPECT_EQ(bdrv_flush(n.bs), 0); /* nothing written since: not forced again */
    EXPECT_EQ(mem_state(n.bs)->flushes, 1);
    EXPECT_EQ(n.bs->in_flight, 0u);

    // With BDRV_O_CACHE_NO_FLUSH a flush after a write reports success, yet the driver's flush is
    // not called.
    Node nf(&memdrv_bytes, 4096, BDRV_O_READ_WRITE | BDRV_O_CACHE_NO_FLUSH);
    ASSERT_EQ(bdrv_pwrite(nf.c, 0, &b, 1), 1);
    EXPECT_EQ(bdrv_flush(nf.bs), 0);
    EXPECT_EQ(mem_state(nf.bs)->flushes, 0);

    /* Read-only: nothing to flush, and the count is balanced. */
    Node ro(&memdrv_bytes, 4096, 0);
    EXPECT_EQ(bdrv_flush(ro.bs), 0);
    EXPECT_EQ(ro.bs->in_flight, 0u);
}

TEST(Io, DiscardPiecesAndUnmapMode)
{
    // Without BDRV_O_DISCARD_UNMAP a discard is accepted and dropped: it returns 0, makes no
    // driver call and does not count as a write.
    Node off(&memdrv_bytes, 4096);
    EXPECT_EQ(bdrv_pdiscard(off.bs, 0, 4096), 0);
    EXPECT_TRUE(mem_calls(off.bs).empty());
    EXPECT_EQ(off.bs->write_gen, 0u);

    Node n(&memdrv_bytes, 4096, BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP);
    n.bs->bl.pdiscard_alignment = 512;
    // The range 509 to 513 crosses the boundary at 512 and is cut there, into 3 bytes and 2 bytes.
    // The pieces belong to one request, so write_gen rises by one and not by two.
    EXPECT_EQ(bdrv_pdiscard(n.bs, 509, 5), 0);
    std::vector<MemCall> calls = mem_calls(n.bs);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].offset, 509);
    EXPECT_EQ(calls[0].bytes, 3);
    EXPECT_EQ(calls[1].offset, 512);
    EXPECT_EQ(calls[1].bytes, 2);
    EXPECT_EQ(n.bs->write_gen, 1u);
    EXPECT_EQ(bdrv_pdiscard(n.bs, -1, 5), -EIO);
}

TEST(Io, CopyOnReadFillsTop)
{
    BlockDriverState *bottom = mem_node_new(&memdrv_bytes, 16384);
    memset(mem_state(bottom)->data, 0x42, 16384);
    // The new format node takes over the caller's reference to bottom, and the link made below
    // takes over that to top. Dropping the link at the end is thus enough to release both.
    BlockDriverState *top = mem_format_new(16384, bottom);
    BdrvChild *c = test_attach(top);
    uint8_t one = 0x99;
    // The write allocates the whole cluster, with the other 4095 bytes filled from bottom. That is
    // why buf[1] reads 0x42 from a cluster that top already holds.
    ASSERT_EQ(bdrv_pwrite(c, 0, &one, 1), 1); /* cluster 0 allocated in top */
    mem_clear_calls(top);

    bdrv_enable_copy_on_read(top);
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(bdrv_pread(c, 0, buf.data(), 8192), 8192);
    EXPECT_EQ(buf[0], 0x99);
    EXPECT_EQ(buf[1], 0x42);
    EXPECT_EQ(buf[4096], 0x42);
    MemState *ts = mem_state(top);
    EXPECT_EQ(ts->allocated[1], 1); /* the second cluster was copied up */
    EXPECT_EQ(ts->data[4096], 0x42);
    /* The first cluster was read straight, the second read then written. */
    std::vector<MemCall> calls = mem_calls(top);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, 'r');
    EXPECT_EQ(calls[0].offset, 0);
    EXPECT_EQ(calls[1].op, 'r');
    EXPECT_EQ(calls[1].offset, 4096);
    EXPECT_EQ(calls[2].op, 'w');
    EXPECT_EQ(calls[2].offset, 4096);
    // Enabling and disabling must be paired, and the node has to be alive for it, so this comes
    // before the link is dropped.
    bdrv_disable_copy_on_read(top);
    bdrv_root_unref_child(c);
}

TEST(BlockStatus, ProtocolNode)
{
    Node n(&memdrv_bytes, 12288);
    int64_t pnum, map;
    BlockDriverState *file;
    int ret = bdrv_block_status(n.bs, 0, 4096, &pnum, &map, &file);
    EXPECT_EQ(ret, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 4096);
    EXPECT_EQ(map, 0);
    EXPECT_EQ(file, n.bs);
    // This range ends at 8192 + 4096 = 12288, the length of the node, which adds the end-of-file
    // flag. Starting at 12288 leaves nothing to describe: pnum is 0 and no data flag is set.
    ret = bdrv_block_status(n.bs, 8192, 4096, &pnum, &map, &file);
    EXPECT_EQ(ret, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER | BDRV_BLOCK_OFFSET_VALID |
                       BDRV_BLOCK_AT_EOF);
    ret = bdrv_block_status(n.bs, 12288, 4096, &pnum, nullptr, nullptr);
    EXPECT_EQ(ret, BDRV_BLOCK_AT_EOF);
    EXPECT_EQ(pnum, 0);
}

TEST(BlockStatus, TwoNodeChain)
{
    /* bottom: a format of 8192 bytes with its second cluster allocated;
     * top: 16384 bytes with its first cluster allocated. */
    BlockDriverState *bottom = mem_format_new(8192, nullptr);
    BdrvChild *bc = test_attach(bottom);
    uint8_t b = 1;
    ASSERT_EQ(bdrv_pwrite(bc, 4096, &b, 1), 1);
    // Dropping the link bc would release the last reference to bottom. The extra one keeps it
    // alive and is then handed to top.
    bdrv_ref(bottom);
    bdrv_root_unref_child(bc);
    BlockDriverState *top = mem_format_new(16384, bottom);
    BdrvChild *c = test_attach(top);
    ASSERT_EQ(bdrv_pwrite(c, 0, &b, 1), 1);

    int64_t pnum;
    EXPECT_EQ(bdrv_is_allocated(top, 0, 16384, &pnum), 1);
    EXPECT_EQ(pnum, 4096);
    EXPECT_EQ(bdrv_is_allocated(top, 4096, 12288, &pnum), 0);
    EXPECT_EQ(pnum, 12288);
    // A null base means the whole chain is searched. Bottom holds bytes 4096 to 8191 and ends
    // there, so the allocated run is 4096 bytes long although 12288 were asked for.
    EXPECT_EQ(bdrv_is_allocated_above(top, nullptr, 4096, 12288, &pnum), 1);
    EXPECT_EQ(pnum, 4096);

    int ret = bdrv_block_status_above(top, nullptr, 4096, 4096, &pnum, nullptr, nullptr);
    // The end-of-file flag is that of bottom, where the data was found at its last cluster; top
    // itself goes on to 16384.
    EXPECT_EQ(ret, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_IN_LAYER | BDRV_BLOCK_AT_EOF);
    /* Past the end of the shorter backing node: reads as zeroes. */
    ret = bdrv_block_status(top, 8192, 8192, &pnum, nullptr, nullptr);
    EXPECT_EQ(ret, BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_AT_EOF); /* decided below this layer */
    EXPECT_EQ(pnum, 8192);
    /* The chain answer over the backing end covers the whole run. */
    ret = bdrv_block_status_above(top, nullptr, 8192, 8192, &pnum, nullptr, nullptr);
    EXPECT_TRUE(ret & BDRV_BLOCK_READS_ZERO);
    EXPECT_EQ(pnum, 8192);

    /* A read of the unallocated part past the backing end gives zeroes. */
    std::vector<uint8_t> buf(8192, 0xff);
    ASSERT_EQ(bdrv_pread(c, 8192, buf.data(), 8192), 8192);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[8191], 0);
    bdrv_root_unref_child(c);
}

/* A parent role that counts drained sections. */
static int parent_quiesced;
// The counter is shared by all links with this role, so a test has to bring it back to 0 before
// another one can rely on it.
static const BdrvChildRole counting_role = {
    .drained_begin = [](BdrvChild *) { parent_quiesced++; },
    .drained_end = [](BdrvChild *) { parent_quiesced--; },
};

TEST(Drain, WaitsForRequestsOfSeveralCoroutines)
{
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 65536);
    BdrvChild *c = bdrv_root_attach_child(bs, "root", &counting_role,
                                          BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                          BLK_PERM_ALL, nullptr, &error_abort);
    // The writes stop inside the driver, so they are still open when the drain begins; the
    // in_flight check below makes sure of that.
    mem_state(bs)->yield_in_io = true;
    struct W {
        BdrvChild *c;
        int i;
        bool done;
    } w[4];
    for (int i = 0; i < 4; i++) {
        w[i] = {c, i, false};
        Coroutine *co = yvor_coroutine_create(
            [](void *p) {
                W *x = (W *)p;
                uint8_t buf[1000];
                memset(buf, 0x10 + x->i, sizeof(buf));
                // The requests are 8192 bytes apart and 1000 bytes long, so none has to wait for
                // another because of overlap.
                bdrv_pwrite(x->c, x->i * 8192 + 3, buf, sizeof(buf));
                x->done = true;
            },
            &w[i]);
        yvor_aio_coroutine_enter(memdrv_main_ctx(), co);
    }
    EXPECT_GT(bs->in_flight, 0u);

    // There is no polling loop in this test: beginning the drain must itself run the event loop
    // until the four writes have ended.
    bdrv_drained_begin(bs);
    EXPECT_EQ(bs->in_flight, 0u);
    for (auto &x : w) {
        EXPECT_TRUE(x.done);
    }
    EXPECT_EQ(parent_quiesced, 1);
    bdrv_drained_begin(bs); /* nested */
    EXPECT_EQ(bs->quiesce_counter, 2);
    // The parent is told of each begin, nested ones included, so its count follows quiesce_counter
    // up to 2 and back to 0.
    EXPECT_EQ(parent_quiesced, 2);
    bdrv_drained_end(bs);
    EXPECT_EQ(bs->quiesce_counter, 1);
    bdrv_drained_end(bs);
    EXPECT_EQ(bs->quiesce_counter, 0);
    EXPECT_EQ(parent_quiesced, 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(mem_state(bs)->data[i * 8192 + 3], 0x10 + i);
    }
    bdrv_root_unref_child(c);
}

TEST(Drain, FromCoroutineAndSubtree)
{
    BlockDriverState *bottom = mem_node_new(&memdrv_bytes, 8192);
    BlockDriverState *top = mem_format_new(8192, bottom);
    BdrvChild *c = test_attach(top);
    run_in_coroutine(
        [](void *p) {
            BlockDriverState *bs = (BlockDriverState *)p;
            // Here the drain is begun from inside a coroutine. The subtree form must reach the
            // backing node too and count it once, and its end must undo both the plain and the
            // recursive counter.
            bdrv_subtree_drained_begin(bs);
            yvor_assert(bs->quiesce_counter == 1);
            yvor_assert(bs->backing->bs->quiesce_counter == 1);
            bdrv_subtree_drained_end(bs);
        },
        top);
    EXPECT_EQ(top->quiesce_counter, 0);
    EXPECT_EQ(bottom->quiesce_counter, 0);
    EXPECT_EQ(top->recursive_quiesce_counter, 0);
    bdrv_root_unref_child(c);
}
