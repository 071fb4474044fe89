/*
 * Lays out qcow2 images as byte vectors and runs the driver's guest I/O functions on them from
 * plain test code. Image edits metadata at fixed places: the refcount block in cluster 2 and the
 * L1 table in cluster 3. Qcow2IoTest loads those bytes in open, which has to come before any
 * request, then passes each driver call to run or run_all to execute it in a coroutine. Requests
 * share bs and s, so a later one works on the state that earlier ones left.
 */
#include "yvor/osdep.h"

#include "io_fixture.h"

#include <zlib.h>

#include "block/aio.h"
#include "yvor/coroutine.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"

namespace qcow2iotest {

using qcow2test::put64;

static void io_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *,
                          BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                          uint64_t *nshared)
{
    *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE;
    *nshared = BLK_PERM_ALL;
}

/* The qcow2 node with the request slots under test. */
static const BlockDriver qcow2_io_drv = {
    .format_name = "qcow2",
    .instance_size = sizeof(BDRVQcow2State),
    .bdrv_co_preadv = qcow2_co_preadv,
    .bdrv_co_pwritev = qcow2_co_pwritev,
    .bdrv_co_pwrite_zeroes = qcow2_co_pwrite_zeroes,
    .bdrv_co_pdiscard = qcow2_co_pdiscard,
    .bdrv_co_block_status = qcow2_co_block_status,
    .bdrv_co_flush_to_os = qcow2_co_flush_to_os,
    .bdrv_co_pwritev_compressed = qcow2_co_pwritev_compressed,
    .bdrv_get_info = qcow2_get_info,
    .bdrv_child_perm = io_child_perm,
};

/* ---- image builder ---- */

Image::Image(const ImageSpec &sp) : spec(sp), b(qcow2test::build_image(sp)) {}

void Image::set_refcount(uint64_t c, uint64_t v)
{
    // Counts go into a single refcount block of one cluster. With 4 KiB clusters and order 4 it
    // holds 32768 >> 4 = 2048 counts; a higher index would write past the block into the L1 table.
    yvor_assert(c < (cs() * 8) >> spec.refcount_order);
    set_refcount_funcs[spec.refcount_order](&b[2 * cs()], c, v);
}

void Image::l2_table(int l1, uint64_t c)
{
    if (b.size() < (c + 1) * cs()) {
        b.resize((c + 1) * cs());
    }
    put64(b, 3 * cs() + 8 * (uint64_t)l1, (c * cs()) | QCOW2_ENTRY_COPIED);
    set_refcount(c, 1);
}

void Image::l2_entry(uint64_t l2c, int idx, uint64_t entry)
{
    put64(b, l2c * cs() + 8 * (uint64_t)idx, entry);
}

void Image::data_cluster(uint64_t c, uint8_t byte)
{
    if (b.size() < (c + 1) * cs()) {
        b.resize((c + 1) * cs());
    }
    memset(&b[c * cs()], byte, cs());
    set_refcount(c, 1);
}

uint64_t Image::compressed(uint64_t host, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out(cs() * 2);
    z_stream z = {};
    // Negative window bits give a raw deflate stream without zlib header or trailer, with a 4 KiB
    // window. The two-cluster output buffer leaves room for data that grows, so one Z_FINISH call
    // can complete.
    yvor_assert(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9,
                             Z_DEFAULT_STRATEGY) == Z_OK);
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    yvor_assert(deflate(&z, Z_FINISH) == Z_STREAM_END);
    const size_t len = z.total_out;
    deflateEnd(&z);
    if (b.size() < host + len) {
        b.resize(ROUND_UP(host + len, cs()));
    }
    memcpy(&b[host], out.data(), len);
    // The stream may straddle clusters, so each one it touches is counted. The count is set to 1,
    // not raised, even if another stream already lies there.
    for (uint64_t c = host / cs(); c <= (host + len - 1) / cs(); c++) {
        set_refcount(c, 1);
    }
    // The size field holds the 512-byte sectors touched after the first. With 4 KiB clusters the
    // shift is 62 - 4 = 58; 600 bytes at 36964 end at 37563, giving 73 - 72 = 1.
    const int csize_shift = 62 - (spec.cluster_bits - 8);
    const uint64_t nb_csectors = ((host + len - 1) >> 9) - (host >> 9);
    return host | QCOW2_ENTRY_COMPRESSED | (nb_csectors << csize_shift);
}

/* ---- fixture ---- */

void Qcow2IoTest::SetUp()
{
    Qcow2Test::SetUp();
    bs->drv = &qcow2_io_drv;
    file.yield_each_request = true;
}

void Qcow2IoTest::TearDown()
{
    qcow2_free_cluster_buffers(s);
    Qcow2Test::TearDown();
}

void Qcow2IoTest::open(const Image &img, int slice_entries, int l2_entries)
{
    load(img.b);
    open_image(l2_entries, 4);
    yvor_co_mutex_init(&s->lock);
    // The cache's table size and l2_slice_size must agree, so both are replaced together before
    // any lookup. 64 entries make 512-byte cache tables.
    if (slice_entries) {
        qcow2_cache_destroy(s->l2_table_cache);
        s->l2_slice_size = slice_entries;
        s->l2_table_cache =
            qcow2_cache_create(bs, l2_entries, (unsigned)slice_entries * sizeof(uint64_t));
        ASSERT_TRUE(s->l2_table_cache);
    }
}

namespace {
struct CoJob {
    std::function<void()> fn;
    bool done = false;
};

void coroutine_fn co_job_entry(void *opaque)
{
    CoJob *j = (CoJob *)opaque;
    j->fn();
    j->done = true;
}
} // namespace

void Qcow2IoTest::run_all(const std::vector<std::function<void()>> &fns)
{
    // Sized once and never resized, because the coroutines keep pointers to the elements.
    std::vector<CoJob> jobs(fns.size());
    for (size_t i = 0; i < fns.size(); i++) {
        jobs[i].fn = fns[i];
    }
    // Each coroutine runs up to its first yield before the next is entered, so jobs start in
    // vector order.
    for (auto &j : jobs) {
        yvor_coroutine_enter(yvor_coroutine_create(co_job_entry, &j));
    }
    AioContext *ctx = yvor_get_aio_context();
    for (;;) {
        bool all = true;
        for (auto &j : jobs) {
            all = all && j.done;
        }
        // Checked before polling: jobs that finished without yielding may leave no event to wake a
        // blocking poll.
        if (all) {
            break;
        }
        aio_poll(ctx, true);
    }
}

void Qcow2IoTest::run(const std::function<void()> &fn)
{
    run_all({fn});
}

int Qcow2IoTest::read(uint64_t off, std::vector<uint8_t> &out, size_t len)
{
    // The filler exposes bytes that the read leaves untouched, which zeroes would hide.
    out.assign(len, 0xEE);
    int ret = -EINPROGRESS;
    run([&] {
        struct iovec iov = {out.data(), len};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        ret = qcow2_co_preadv(bs, off, len, &yiov, 0);
    });
    return ret;
}

int Qcow2IoTest::write(uint64_t off, const std::vector<uint8_t> &data)
{
    int ret = -EINPROGRESS;
    run([&] {
        struct iovec iov = {const_cast<uint8_t *>(data.data()), data.size()};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        ret = qcow2_co_pwritev(bs, off, data.size(), &yiov, 0);
    });
    return ret;
}

int Qcow2IoTest::write_compressed(uint64_t off, const std::vector<uint8_t> &data)
{
    int ret = -EINPROGRESS;
    run([&] {
        struct iovec iov = {const_cast<uint8_t *>(data.data()), data.size()};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        ret = qcow2_co_pwritev_compressed(bs, off, data.size(), &yiov);
    });
    return ret;
}

uint64_t Qcow2IoTest::l2_entry_of(uint64_t guest_off)
{
    const int l1 = offset_to_l1_index(s, guest_off);
    if (l1 >= s->l1_size || !(s->l1_table[l1] & L1E_OFFSET_MASK)) {
        return 0;
    }
    const uint64_t l2_offset = s->l1_table[l1] & L1E_OFFSET_MASK;
    // Byte offset of the slice within its L2 table. With 64-entry slices, index 70 has slice index
    // 6, so the slice starts at 8 * 64 = 512.
    const uint64_t slice_start =
        8 * (uint64_t)(offset_to_l2_index(s, guest_off) - offset_to_l2_slice_index(s, guest_off));
    uint64_t *slice = nullptr;
    // Stays all ones if the cache lookup fails, distinct from the 0 returned for a missing L2
    // table.
    uint64_t e = ~0ull;
    run([&] {
        if (qcow2_cache_get(bs, s->l2_table_cache, l2_offset + slice_start, (void **)&slice) ==
            0) {
            e = be64_to_cpu(slice[offset_to_l2_slice_index(s, guest_off)]);
            qcow2_cache_put(s->l2_table_cache, (void **)&slice);
        }
    });
    return e;
}

int Qcow2IoTest::lookup(uint64_t off, unsigned *bytes, uint64_t *host)
{
    int ret = -EINPROGRESS;
    run([&] {
        yvor_co_mutex_lock(&s->lock);
        ret = qcow2_get_cluster_offset(bs, off, bytes, host);
        yvor_co_mutex_unlock(&s->lock);
    });
    return ret;
}

} // namespace qcow2iotest
