/*
 * qcow2 cluster mapping, allocation and guest I/O over byte-built images.
 */
#include "yvor/osdep.h"

#include "io_fixture.h"

#include <cstdio>
#include <random>

namespace qcow2iotest {
namespace {

constexpr uint64_t C = QCOW2_ENTRY_COPIED;

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto &x : v) {
        x = (uint8_t)g();
    }
    return v;
}

/* ---------------------------------------------------------------------
 * Mapping lookup
 * --------------------------------------------------------------------- */

TEST_F(Qcow2IoTest, LookupReportsKindsRunsAndSliceEnds)
{
    ImageSpec sp;
    sp.cluster_bits = 12; /* 4 KiB clusters, 512-entry L2 tables */
    sp.size = 8 << 20;    /* 4 L1 entries */
    Image img(sp);
    const uint64_t cs = img.cs();
    img.l2_table(0, 4);
    img.data_cluster(5, 0x11);
    img.data_cluster(6, 0x22);
    img.data_cluster(7, 0);
    img.l2_entry(4, 0, 5 * cs | C);
    img.l2_entry(4, 1, 6 * cs | C);
    img.l2_entry(4, 2, 7 * cs | C | QCOW2_ENTRY_ZERO); /* allocated zero */
    img.l2_entry(4, 5, QCOW2_ENTRY_ZERO);              /* plain zero */
    img.l2_entry(4, 6, QCOW2_ENTRY_ZERO);
    const uint64_t desc = img.compressed(9 * cs + 100, std::vector<uint8_t>(cs, 0x5A));
    img.l2_entry(4, 7, desc);
    /* A contiguous normal run across the first slice boundary (64 entries). */
    for (int i = 62; i < 66; i++) {
        img.data_cluster(10 + (uint64_t)i - 62, (uint8_t)i);
        img.l2_entry(4, i, (10 + (uint64_t)i - 62) * cs | C);
    }
    open(img, 64);

    struct Case {
        uint64_t offset;
        unsigned bytes;
        int kind;
        unsigned run;
        uint64_t host;
    } cases[] = {
        /* normal, normal, allocated zero: the zero bit ends the run */
        {0, 3 * 4096, QCOW2_CLUSTER_NORMAL, 2 * 4096, 5 * cs},
        {100, 4096, QCOW2_CLUSTER_NORMAL, 4096, 5 * cs},
        {2 * cs, 4096, QCOW2_CLUSTER_ZERO_ALLOC, 4096, 7 * cs},
        /* unallocated 3, 4, then plain zero */
        {3 * cs, 8 * 4096, QCOW2_CLUSTER_UNALLOCATED, 2 * 4096, 0},
        {5 * cs, 8 * 4096, QCOW2_CLUSTER_ZERO_PLAIN, 2 * 4096, 0},
        {7 * cs + 10, 4096, QCOW2_CLUSTER_COMPRESSED, 4096 - 10,
         desc & ~(QCOW2_ENTRY_COPIED | QCOW2_ENTRY_COMPRESSED)},
        /* the run stops at the end of the slice */
        {62 * cs, 4 * 4096, QCOW2_CLUSTER_NORMAL, 2 * 4096, 10 * cs},
        {64 * cs, 4 * 4096, QCOW2_CLUSTER_NORMAL, 2 * 4096, 12 * cs},
        /* L1 entry 1 is empty: unallocated up to the would-be slice end */
        {(1ull << 21) + 60 * cs, 16 * 4096, QCOW2_CLUSTER_UNALLOCATED, 4 * 4096, 0},
        /* beyond the L1 table */
        {64ull << 20, 100 * 4096, QCOW2_CLUSTER_UNALLOCATED, 64 * 4096, 0},
    };
    for (const Case &c : cases) {
        unsigned bytes = c.bytes;
        uint64_t host = ~0ull;
        EXPECT_EQ(lookup(c.offset, &bytes, &host), c.kind) << c.offset;
        EXPECT_EQ(bytes, c.run) << c.offset;
        EXPECT_EQ(host, c.host) << c.offset;
    }

    /* Reads follow the same map: data, zeroes, inflated data. */
    std::vector<uint8_t> got;
    ASSERT_EQ(read(cs - 8, got, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8), std::vector<uint8_t>(8, 0x11));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), std::vector<uint8_t>(8, 0x22));
    ASSERT_EQ(read(2 * cs, got, 5 * cs), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(5 * cs, 0));
    ASSERT_EQ(read(7 * cs + 1, got, 100), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(100, 0x5A));
}

TEST_F(Qcow2IoTest, FourKiBSlicesOfLargeClustersCapTheRun)
{
    Image img(ImageSpec{}); /* 64 KiB clusters */
    open(img, 512);
    unsigned bytes = 0xFFFFFFFFu;
    uint64_t host = 1;
    EXPECT_EQ(lookup(0, &bytes, &host), QCOW2_CLUSTER_UNALLOCATED);
    EXPECT_EQ(bytes, 512u * 65536);
}

TEST_F(Qcow2IoTest, CorruptMappingsAreRefused)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    sp.version = 2;
    sp.header_length = 72;
    Image img(sp);
    img.l2_table(0, 4);
    img.l2_entry(4, 0, QCOW2_ENTRY_ZERO);        /* zero entry in a v2 image */
    img.l2_entry(4, 1, (5 * 4096 + 512) | C);    /* unaligned data cluster */
    open(img);
    unsigned bytes = 4096;
    uint64_t host;
    EXPECT_EQ(lookup(0, &bytes, &host), -EIO);
    close_image();
    s->signaled_corruption = false;
    bs->drv = nullptr; /* a fatal report may detach the driver; start over */
}

/* ---------------------------------------------------------------------
 * L1 table
 * --------------------------------------------------------------------- */

TEST_F(Qcow2IoTest, L1GrowsByHalvesAndEntriesAreWrittenInGroups)
{
    ImageSpec sp;
    sp.size = 0;
    Image img(sp);
    open(img);
    ASSERT_EQ(s->l1_size, 0);
    run([&] { EXPECT_EQ(qcow2_grow_l1_table(bs, 10, false), 0); });
    EXPECT_EQ(s->l1_size, 12); /* 1, 2, 3, 5, 8, 12 */
    EXPECT_EQ(file_be32(36), 12u);
    EXPECT_EQ(file_be64(40), s->l1_table_offset);
    run([&] { EXPECT_EQ(qcow2_grow_l1_table(bs, 100, true), 0); });
    EXPECT_EQ(s->l1_size, 100);
    run([&] { EXPECT_EQ(qcow2_grow_l1_table(bs, 0x10000000, true), -EFBIG); });
    run([&] { EXPECT_EQ(qcow2_grow_l1_table(bs, 4194305, true), -EFBIG); });

    s->l1_table[70] = 0x123400000ull | C;
    file.log.clear();
    run([&] { EXPECT_EQ(qcow2_write_l1_entry(bs, 70), 0); });
    ASSERT_GE(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].kind, qcow2test::FileOp::WRITE);
    EXPECT_EQ(file.log[0].offset, s->l1_table_offset + 512);
    EXPECT_EQ(file.log[0].bytes, 512u);
    EXPECT_EQ(file_be64(s->l1_table_offset + 8 * 70), 0x123400000ull | C);
}

/* ---------------------------------------------------------------------
 * Writes: allocation, copy-on-write, merging
 * --------------------------------------------------------------------- */

TEST_F(Qcow2IoTest, PartialWriteIntoUnallocatedClusterIsOneMergedWrite)
{
    Image img(ImageSpec{});
    open(img);
    QCowL2Meta *m = nullptr;
    unsigned bytes = 4096;
    uint64_t host = 0;
    run([&] {
        yvor_co_mutex_lock(&s->lock);
        EXPECT_EQ(qcow2_alloc_cluster_offset(bs, 6144, &bytes, &host, &m), 0);
        yvor_co_mutex_unlock(&s->lock);
    });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cow_start.offset, 0u);
    EXPECT_EQ(m->cow_start.nb_bytes, 6144u);
    EXPECT_EQ(m->cow_end.offset, 10240u);
    EXPECT_EQ(m->cow_end.nb_bytes, 55296u);
    EXPECT_EQ(m->next, nullptr);
    s->cluster_allocs.remove(m);
    g_free(m);
    close_image();

    open(img);
    const auto data = pattern(4096, 1);
    file.log.clear();
    ASSERT_EQ(write(6144, data), 0);
    const uint64_t host_cluster = l2_entry_of(0) & L2E_OFFSET_MASK;
    int data_writes = 0;
    for (const auto &op : file.log) {
        if (op.kind == qcow2test::FileOp::WRITE && op.offset >= host_cluster &&
            op.offset < host_cluster + 65536) {
            EXPECT_EQ(op.offset, host_cluster);
            EXPECT_EQ(op.bytes, 65536u);
            data_writes++;
        }
    }
    EXPECT_EQ(data_writes, 1) << "the guest data travels with its copy-on-write";
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, got, 65536), 0);
    std::vector<uint8_t> want(65536, 0);
    std::copy(data.begin(), data.end(), want.begin() + 6144);
    EXPECT_EQ(got, want);
}

TEST_F(Qcow2IoTest, WriteOverSharedCompressedAndPreallocatedClusters)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    Image img(sp);
    const uint64_t cs = img.cs();
    img.l2_table(0, 4);
    img.data_cluster(5, 0x55);
    img.set_refcount(5, 2); /* shared with a snapshot: no copied flag */
    img.l2_entry(4, 0, 5 * cs);
    const uint64_t desc = img.compressed(6 * cs, std::vector<uint8_t>(cs, 0x66));
    img.l2_entry(4, 1, desc);
    img.data_cluster(8, 0x77);
    img.l2_entry(4, 3, 8 * cs | C | QCOW2_ENTRY_ZERO); /* preallocated zero */
    open(img);

    /* Shared: a new cluster, old data copied around, one reference dropped. */
    ASSERT_EQ(write(100, std::vector<uint8_t>(10, 0xAB)), 0);
    const uint64_t e0 = l2_entry_of(0);
    EXPECT_NE(e0 & L2E_OFFSET_MASK, 5 * cs);
    EXPECT_TRUE(e0 & C);
    EXPECT_EQ(refcount(5), 1u);
    EXPECT_EQ(refcount((int64_t)((e0 & L2E_OFFSET_MASK) / cs)), 1u);

    /* Compressed followed by unallocated: the compressed cluster is an
     * allocation of its own (the oldest in the chain). */
    QCowL2Meta *m = nullptr;
    unsigned bytes = (unsigned)(2 * cs);
    uint64_t host = 0;
    run([&] {
        yvor_co_mutex_lock(&s->lock);
        EXPECT_EQ(qcow2_alloc_cluster_offset(bs, cs, &bytes, &host, &m), 0);
        yvor_co_mutex_unlock(&s->lock);
    });
    ASSERT_TRUE(m);
    QCowL2Meta *oldest = m;
    while (oldest->next) {
        oldest = oldest->next;
    }
    EXPECT_EQ(oldest->offset, cs);
    EXPECT_EQ(oldest->nb_clusters, 1);
    while (m) {
        QCowL2Meta *next = m->next;
        s->cluster_allocs.remove(m);
        g_free(m);
        m = next;
    }

    ASSERT_EQ(write(cs + 8, std::vector<uint8_t>(8, 0xCD)), 0);
    EXPECT_EQ(qcow2_get_cluster_type(l2_entry_of(cs)), QCOW2_CLUSTER_NORMAL);
    EXPECT_EQ(refcount(6), 0u) << "the compressed bytes are given back";

    /* Preallocated zero with the copied flag: reused, nothing freed. */
    ASSERT_EQ(write(3 * cs + 512, std::vector<uint8_t>(512, 0xEF)), 0);
    EXPECT_EQ(l2_entry_of(3 * cs), 8 * cs | C);
    EXPECT_EQ(refcount(8), 1u);

    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, got, 4 * cs), 0);
    std::vector<uint8_t> want(4 * cs, 0);
    std::fill(want.begin(), want.begin() + (long)cs, 0x55);
    std::fill(want.begin() + 100, want.begin() + 110, 0xAB);
    std::fill(want.begin() + (long)cs, want.begin() + 2 * (long)cs, 0x66);
    std::fill(want.begin() + (long)cs + 8, want.begin() + (long)cs + 16, 0xCD);
    std::fill(want.begin() + 3 * (long)cs + 512, want.begin() + 3 * (long)cs + 1024, 0xEF);
    EXPECT_EQ(got, want);
}

TEST_F(Qcow2IoTest, ConcurrentOverlappingWritesMatchAModel)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    sp.size = 1 << 20;
    Image img(sp);
    /* Some old content to be copied: clusters 0..7 hold data. */
    img.l2_table(0, 4);
    std::vector<uint8_t> model(sp.size, 0);
    for (uint64_t c = 0; c < 8; c++) {
        img.data_cluster(5 + c, (uint8_t)(0x10 + c));
        img.l2_entry(4, (int)c, (5 + c) * 4096 | (c % 2 ? 0 : C));
        if (c % 2) {
            img.set_refcount(5 + c, 2); /* shared */
        }
        std::fill(model.begin() + (long)(c * 4096), model.begin() + (long)((c + 1) * 4096),
                  (uint8_t)(0x10 + c));
    }
    open(img, 0, 16);

    std::mt19937 g(42);
    for (int round = 0; round < 8; round++) {
        struct Req {
            uint64_t off;
            std::vector<uint8_t> data;
            int ret = -EINPROGRESS;
        };
        std::vector<Req> reqs(24);
        for (size_t i = 0; i < reqs.size(); i++) {
            /* In 512-byte units over the first 64 KiB so that requests collide. */
            const uint64_t off = (g() % 128) * 512;
            const size_t len = (1 + g() % 24) * 512;
            reqs[i].off = off;
            reqs[i].data = pattern(MIN(len, (size_t)(65536 - off)), (uint32_t)(round * 100 + i));
        }
        std::vector<std::function<void()>> fns;
        for (auto &r : reqs) {
            fns.push_back([this, &r] {
                struct iovec iov = {r.data.data(), r.data.size()};
                YVORIOVector yiov;
                yvor_iovec_init_external(&yiov, &iov, 1);
                r.ret = qcow2_co_pwritev(bs, r.off, r.data.size(), &yiov, 0);
            });
        }
        run_all(fns);
        /* Overlapping writes are not ordered against each other; byte by
         * byte the image must hold the data of one of the writers (or the
         * old data when none covered it). */
        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, got, 65536), 0);
        for (size_t byte = 0; byte < 65536; byte++) {
            bool ok = false;
            bool covered = false;
            for (const auto &r : reqs) {
                if (byte >= r.off && byte < r.off + r.data.size()) {
                    covered = true;
                    ok = ok || got[byte] == r.data[byte - r.off];
                }
            }
            if (!covered) {
                ok = got[byte] == model[byte];
            }
            ASSERT_TRUE(ok) << "round " << round << " byte " << byte;
        }
        model.assign(got.begin(), got.end());
        model.resize(sp.size, 0);
        for (const auto &r : reqs) {
            ASSERT_EQ(r.ret, 0);
        }
        EXPECT_TRUE(s->cluster_allocs.empty());
    }
    /* Every linked cluster is counted once: earlier links that a later one
     * replaced were freed, nothing in use was. */
    for (uint64_t c = 0; c < 16; c++) {
        const uint64_t e = l2_entry_of(c * 4096);
        ASSERT_EQ(qcow2_get_cluster_type(e), QCOW2_CLUSTER_NORMAL);
        EXPECT_TRUE(e & C);
        EXPECT_EQ(refcount((int64_t)((e & L2E_OFFSET_MASK) >> 12)), 1u) << c;
    }
}

TEST_F(Qcow2IoTest, SecondWriterToAClusterWaitsAndThenWritesInPlace)
{
    Image img(ImageSpec{});
    open(img);
    const auto a = pattern(32768, 1), b = pattern(32768, 2);
    int ra = 1, rb = 1;
    run_all({[&] {
                 struct iovec iov = {const_cast<uint8_t *>(a.data()), a.size()};
                 YVORIOVector y;
                 yvor_iovec_init_external(&y, &iov, 1);
                 ra = qcow2_co_pwritev(bs, 0, a.size(), &y, 0);
             },
             [&] {
                 struct iovec iov = {const_cast<uint8_t *>(b.data()), b.size()};
                 YVORIOVector y;
                 yvor_iovec_init_external(&y, &iov, 1);
                 rb = qcow2_co_pwritev(bs, 32768, b.size(), &y, 0);
             }});
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    const uint64_t host = l2_entry_of(0) & L2E_OFFSET_MASK;
    EXPECT_EQ(refcount((int64_t)(host >> 16)), 1u);
    EXPECT_EQ(refcount((int64_t)(host >> 16) + 1), 0u) << "one cluster allocated";
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, got, 65536), 0);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 32768));
}

TEST_F(Qcow2IoTest, FailedDataWriteLinksNothing)
{
    Image img(ImageSpec{});
    open(img);
    fail_next_write(EIO);
    EXPECT_EQ(write(0, pattern(4096, 3)), -EIO);
    EXPECT_EQ(l2_entry_of(0), 0u);
    EXPECT_TRUE(s->cluster_allocs.empty());
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, got, 4096), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0));
}

/* ---------------------------------------------------------------------
 * Compressed clusters
 * --------------------------------------------------------------------- */

TEST_F(Qcow2IoTest, CompressedWriteReadsBackAndFailureKeepsOldMapping)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    Image img(sp);
    open(img);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i / 64);
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(write_compressed(4096, data), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "qcow2_co_pwritev_compressed \nbytes:4096 ... cluster_size:4096");
    EXPECT_EQ(qcow2_get_cluster_type(l2_entry_of(4096)), QCOW2_CLUSTER_COMPRESSED);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(4096, got, 4096), 0);
    EXPECT_EQ(got, data);

    /* The data write fails: the entry stays as it was, the bytes go back. */
    fail_next_write(ENOSPC);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_compressed(3 * 4096, data), -ENOSPC);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(l2_entry_of(3 * 4096), 0u);
    EXPECT_TRUE(s->cluster_allocs.empty());
    ASSERT_EQ(read(3 * 4096, got, 4096), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0));
    /* The first compressed cluster is untouched and still counted. */
    const uint64_t desc = l2_entry_of(4096);
    EXPECT_EQ(refcount((int64_t)((desc & s->cluster_offset_mask) >> 12)), 1u);
    ASSERT_EQ(read(4096, got, 4096), 0);
    EXPECT_EQ(got, data);

    /* A short request that does not end the image: -EINVAL, 64-bit lines. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_compressed(8192, std::vector<uint8_t>(1000, 1)), -EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "qcow2_co_pwritev_compressed \nbytes:1000 ... cluster_size:4096"
              "bytes:1000 != cluster_size:4096++9192 != total_sectors:1048576");
}

TEST_F(Qcow2IoTest, CompressedShortLastClusterAndIncompressibleData)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    sp.size = 64 * 4096 + 1024;
    Image img(sp);
    open(img);
    const uint64_t last = 64 * 4096;
    testing::internal::CaptureStdout();
    ASSERT_EQ(write_compressed(last, std::vector<uint8_t>(1024, 7)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(qcow2_get_cluster_type(l2_entry_of(last)), QCOW2_CLUSTER_COMPRESSED);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(last, got, 1024), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(1024, 7));

    /* Random data does not shrink: written as a normal cluster. */
    const auto noise = pattern(4096, 9);
    testing::internal::CaptureStdout();
    ASSERT_EQ(write_compressed(0, noise), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "could not compress: write normal cluster"),
              std::string::npos);
    EXPECT_EQ(qcow2_get_cluster_type(l2_entry_of(0)), QCOW2_CLUSTER_NORMAL);
    ASSERT_EQ(read(0, got, 4096), 0);
    EXPECT_EQ(got, noise);

    /* A normal write over a compressed cluster replaces it. */
    ASSERT_EQ(write(last + 8, std::vector<uint8_t>(8, 9)), 0);
    EXPECT_EQ(qcow2_get_cluster_type(l2_entry_of(last)), QCOW2_CLUSTER_NORMAL);
    ASSERT_EQ(read(last, got, 24), 0);
    std::vector<uint8_t> want(24, 7);
    std::fill(want.begin() + 8, want.begin() + 16, 9);
    EXPECT_EQ(got, want);
}

/* ---------------------------------------------------------------------
 * Zero writes, discards, block status
 * --------------------------------------------------------------------- */

int zero_write(Qcow2IoTest *t, BlockDriverState *bs, int64_t off, int bytes, int flags,
               const std::function<void(const std::function<void()> &)> &run)
{
    (void)t;
    int ret = 1;
    run([&] { ret = qcow2_co_pwrite_zeroes(bs, off, bytes, (BdrvRequestFlags)flags); });
    return ret;
}

TEST_F(Qcow2IoTest, ZeroWritesDiscardsAndBlockStatus)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    Image img(sp);
    img.l2_table(0, 4);
    img.data_cluster(5, 0x55);
    img.l2_entry(4, 1, 5 * 4096 | C);
    const uint64_t desc = img.compressed(6 * 4096, std::vector<uint8_t>(4096, 0x66));
    img.l2_entry(4, 2, desc);
    img.data_cluster(7, 0x77);
    img.l2_entry(4, 3, 7 * 4096 | C);
    open(img);
    auto runf = [this](const std::function<void()> &f) { run(f); };

    /* 1,000 bytes inside an unallocated cluster: the cluster becomes zero. */
    EXPECT_EQ(zero_write(this, bs, 100, 1000, 0, runf), 0);
    EXPECT_EQ(l2_entry_of(0), QCOW2_ENTRY_ZERO);
    /* Inside a normal cluster: the caller must write zeroes itself. */
    EXPECT_EQ(zero_write(this, bs, 4096 + 100, 1000, 0, runf), -ENOTSUP);
    /* Whole clusters: a normal cluster keeps its host cluster. */
    EXPECT_EQ(zero_write(this, bs, 4096, 4096, 0, runf), 0);
    EXPECT_EQ(l2_entry_of(4096), 5 * 4096 | C | QCOW2_ENTRY_ZERO);
    /* A compressed cluster loses its data even without unmap. */
    EXPECT_EQ(zero_write(this, bs, 2 * 4096, 4096, 0, runf), 0);
    EXPECT_EQ(l2_entry_of(2 * 4096), QCOW2_ENTRY_ZERO);
    EXPECT_EQ(refcount(6), 0u);
    /* With unmap, the host cluster goes too. */
    EXPECT_EQ(zero_write(this, bs, 4096, 4096, BDRV_REQ_MAY_UNMAP, runf), 0);
    EXPECT_EQ(l2_entry_of(4096), QCOW2_ENTRY_ZERO);
    EXPECT_EQ(refcount(5), 0u);

    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, got, 4 * 4096), 0);
    std::vector<uint8_t> want(4 * 4096, 0);
    std::fill(want.begin() + 3 * 4096, want.end(), 0x77);
    EXPECT_EQ(got, want);

    /* Block status: zero, data with an offset, unallocated. */
    int64_t pnum = 0, map = 0;
    BlockDriverState *f = nullptr;
    int st = 0;
    run([&] { st = qcow2_co_block_status(bs, true, 0, 3 * 4096, &pnum, &map, &f); });
    EXPECT_EQ(st, BDRV_BLOCK_READS_ZERO);
    EXPECT_EQ(pnum, 3 * 4096);
    run([&] { st = qcow2_co_block_status(bs, true, 3 * 4096 + 8, 4096, &pnum, &map, &f); });
    EXPECT_EQ(st, BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(map, 7 * 4096 + 8);
    EXPECT_EQ(f, file_bs);
    EXPECT_EQ(pnum, 4096 - 8);
    run([&] { st = qcow2_co_block_status(bs, true, 4 * 4096, 1 << 20, &pnum, &map, &f); });
    EXPECT_EQ(st, 0);

    /* Discard on version 3: a plain zero cluster, the data given back. */
    int ret = 1;
    run([&] { ret = qcow2_co_pdiscard(bs, 3 * 4096, 4096); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(l2_entry_of(3 * 4096), QCOW2_ENTRY_ZERO);
    EXPECT_EQ(refcount(7), 0u);
    run([&] { ret = qcow2_co_pdiscard(bs, 3 * 4096 + 512, 1024); });
    EXPECT_EQ(ret, -ENOTSUP);
}

TEST_F(Qcow2IoTest, Version2ZeroWritesFallBackAndDiscardsUnallocate)
{
    ImageSpec sp;
    sp.cluster_bits = 12;
    sp.version = 2;
    sp.header_length = 72;
    Image img(sp);
    img.l2_table(0, 4);
    img.data_cluster(5, 0x55);
    img.l2_entry(4, 0, 5 * 4096 | C);
    open(img);
    auto runf = [this](const std::function<void()> &f) { run(f); };
    s->discard_passthrough[QCOW2_DISCARD_REQUEST] = true; /* discard=unmap */
    EXPECT_EQ(zero_write(this, bs, 4096, 4096, 0, runf), -ENOTSUP);
    int ret = 1;
    run([&] { ret = qcow2_co_pdiscard(bs, 0, 4096); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(l2_entry_of(0), 0u);
    EXPECT_EQ(refcount(5), 0u);
    bool discarded = false;
    for (const auto &op : file.log) {
        discarded = discarded || (op.kind == qcow2test::FileOp::DISCARD && op.offset == 5 * 4096);
    }
    EXPECT_TRUE(discarded) << "the host discard was queued and sent";
}

/* A zero write with unmap or a discard that comes while a write into the
 * same cluster is in flight (data on its way, entry not yet linked) must
 * not free the host cluster that the write then links, or that it writes
 * in place (freed, it could go to another guest cluster before the data
 * lands): the freeing request waits for the write, and the image stays
 * counted. */
struct FreeingCase {
    const char *name;
    int64_t off, bytes; /* of the freeing request, inside the written cluster */
    bool discard;
    bool in_place; /* the cluster holds data (else: preallocated zero) */
};

class FreeingWhileWriting : public Qcow2IoTest,
                            public ::testing::WithParamInterface<FreeingCase> {};

TEST_P(FreeingWhileWriting, WaitsForTheWriteAndKeepsTheImageCounted)
{
    const FreeingCase &c = GetParam();
    ImageSpec sp;
    sp.cluster_bits = 12;
    Image img(sp);
    const uint64_t cs = img.cs();
    img.l2_table(0, 4);
    img.data_cluster(8, 0x77);
    img.l2_entry(4, 3, 8 * cs | C | (c.in_place ? 0 : QCOW2_ENTRY_ZERO));
    open(img);

    const auto data = pattern(512, 9);
    int rw = 1, rf = 1;
    bool write_done_first = false;
    run_all({[&] {
                 struct iovec iov = {const_cast<uint8_t *>(data.data()), data.size()};
                 YVORIOVector y;
                 yvor_iovec_init_external(&y, &iov, 1);
                 rw = qcow2_co_pwritev(bs, 3 * cs, data.size(), &y, 0);
             },
             [&] {
                 const int64_t off = 3 * (int64_t)cs + c.off;
                 rf = c.discard ? qcow2_co_pdiscard(bs, off, (int)c.bytes)
                                : qcow2_co_pwrite_zeroes(bs, off, (int)c.bytes,
                                                         BDRV_REQ_MAY_UNMAP);
                 write_done_first = rw != 1;
             }});
    EXPECT_EQ(rw, 0);
    EXPECT_TRUE(write_done_first);
    std::vector<uint8_t> want(cs, 0);
    if (c.off) {
        /* The tail zero write finds the written head and leaves the zeroes
         * to its caller. */
        EXPECT_EQ(rf, -ENOTSUP);
        EXPECT_EQ(l2_entry_of(3 * cs), 8 * cs | C);
        EXPECT_EQ(refcount(8), 1u);
        std::copy(data.begin(), data.end(), want.begin());
    } else {
        /* The freeing request waited and came second. */
        EXPECT_EQ(rf, 0);
        EXPECT_EQ(l2_entry_of(3 * cs), QCOW2_ENTRY_ZERO);
        EXPECT_EQ(refcount(8), 0u);
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(read(3 * cs, got, cs), 0);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(s->cluster_allocs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Qcow2Io, FreeingWhileWriting,
    ::testing::Values(FreeingCase{"ZeroWithUnmap", 0, 4096, false, false},
                      FreeingCase{"ZeroWithUnmapOfTheTail", 1024, 3072, false, false},
                      FreeingCase{"Discard", 0, 4096, true, false},
                      FreeingCase{"ZeroWithUnmapInPlace", 0, 4096, false, true},
                      FreeingCase{"DiscardInPlace", 0, 4096, true, true}),
    [](const ::testing::TestParamInfo<FreeingCase> &i) { return std::string(i.param.name); });

TEST_F(Qcow2IoTest, DiscardInsideALargeClusterIsRefused)
{
    Image img(ImageSpec{});
    open(img);
    int ret = 1;
    run([&] { ret = qcow2_co_pdiscard(bs, 30 * 1024, 4096); });
    EXPECT_EQ(ret, -ENOTSUP);
}

} // namespace
} // namespace qcow2iotest
