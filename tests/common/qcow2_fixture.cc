/*
 * Runs the qcow2 metadata code on an image held in memory, with no file on the host. build_image
 * returns the bytes of a small image; open_image expects such bytes in the fixture's `file`,
 * decodes the header and fills in BDRVQcow2State by hand. Requests to the qcow2 node's file child
 * then end in the mem_ callbacks, which work on file.data, return the errors a test asked for and
 * log the writes, flushes and discards that succeed, in order. SetUp builds both nodes before
 * open_image can run, and close_image must run while they still exist.
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

#include "yvor/iov.h"
#include "yvor/coroutine.h"
#include "block/aio.h"
#include "yvor/oslib.h"
#include "yvor/main-loop.h"
#include "common/support.h"

namespace qcow2test {

// The node's state is only a pointer to the fixture's MemFile, so freeing the node leaves the
// bytes and the log alone.
static MemFile *mem(BlockDriverState *bs)
{
    return *(MemFile **)bs->opaque;
}

static void wake_cb(void *opaque)
{
    aio_co_wake((Coroutine *)opaque);
}

/* With yield_each_request, lets every other ready coroutine run before the
 * request goes on, so that concurrent requests interleave at every transfer. */
static void coroutine_fn maybe_yield(MemFile *f)
{
    if (f->yield_each_request) {
        // The wake-up must be queued before the yield, or nothing would resume this coroutine.
        aio_bh_schedule_oneshot(yvor_get_aio_context(), wake_cb, yvor_coroutine_self());
        yvor_coroutine_yield();
    }
}

static int coroutine_fn mem_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                   YVORIOVector *yiov, int)
{
    MemFile *f = mem(bs);
    maybe_yield(f);
    // The zero fill is what a read past the end returns: the loop copies only bytes that exist,
    // and the request still succeeds in full.
    std::vector<uint8_t> buf(bytes, 0);
    for (uint64_t i = 0; i < bytes && offset + i < f->data.size(); i++) {
        buf[i] = f->data[offset + i];
    }
    iov_from_buf(yiov->iov, yiov->niov, 0, buf.data(), bytes);
    return 0;
}

static int coroutine_fn mem_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                    YVORIOVector *yiov, int)
{
    MemFile *f = mem(bs);
    maybe_yield(f);
    // Queued errors go first, one per write, as positive errno values. A write that fails here
    // does not count down writes_until_failure.
    if (!f->write_errors.empty()) {
        int e = f->write_errors.front();
        f->write_errors.erase(f->write_errors.begin());
        return -e;
    }
    // A negative counter means no failure. With 2, two writes pass, the third fails and leaves the
    // counter at -1, so later writes pass again.
    if (f->writes_until_failure >= 0 && f->writes_until_failure-- == 0) {
        return -f->fail_errno;
    }
    if (f->data.size() < offset + bytes) {
        f->data.resize(offset + bytes);
    }
    iov_to_buf(yiov->iov, yiov->niov, 0, &f->data[offset], bytes);
    // Logged only once the bytes are stored, so a failed write leaves neither data nor a log
    // entry.
    f->log.push_back({FileOp::WRITE, offset, bytes});
    return 0;
}

static int coroutine_fn mem_flush(BlockDriverState *bs)
{
    MemFile *f = mem(bs);
    // Unlike the write errors this one is not used up: each flush fails, unlogged, until the field
    // is zero again.
    if (f->fail_flush_errno) {
        return -f->fail_flush_errno;
    }
    f->log.push_back({FileOp::FLUSH, 0, 0});
    return 0;
}

// Only logs the request; the bytes stay, so a later read still sees the old data.
static int coroutine_fn mem_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    mem(bs)->log.push_back({FileOp::DISCARD, (uint64_t)offset, (uint64_t)bytes});
    return 0;
}

static int64_t mem_getlength(BlockDriverState *bs)
{
    return (int64_t)mem(bs)->data.size();
}

static const BlockDriver mem_drv = {
    .format_name = "qcow2-test-mem",
    .instance_size = sizeof(MemFile *),
    .bdrv_co_preadv = mem_preadv,
    .bdrv_co_pwritev = mem_pwritev,
    .bdrv_co_pdiscard = mem_pdiscard,
    .bdrv_co_flush_to_disk = mem_flush,
    .bdrv_getlength = mem_getlength,
    .has_variable_length = true,
};

/* The metadata code reads and writes its file child at will. */
static void qcow2_node_child_perm(BlockDriverState *, BdrvChild *, const BdrvChildRole *,
                                  BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                  uint64_t *nshared)
{
    *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE;
    *nshared = BLK_PERM_ALL;
}

/* The qcow2 node's table: its identity and the permissions it takes. */
static const BlockDriver qcow2_node_drv = {
    .format_name = "qcow2",
    .instance_size = sizeof(BDRVQcow2State),
    .bdrv_child_perm = qcow2_node_child_perm,
};

// Builds one header extension: magic and length as big-endian 32-bit values, then the data padded
// with zeroes to 8 bytes. The length field holds the unpadded size: 5 bytes of data give a 16-byte
// result with length 5.
std::vector<uint8_t> ext(uint32_t magic, const void *data, size_t len)
{
    std::vector<uint8_t> e(8 + ROUND_UP(len, 8), 0);
    stbe32(&e[0], magic);
    stbe32(&e[4], (uint32_t)len);
    if (len) {
        memcpy(&e[8], data, len);
    }
    return e;
}

// Lays out four clusters: header, refcount table, refcount block, L1 table. The L1 table stays all
// zero, so no guest cluster is allocated. Extensions and the backing file name must fit in the
// first cluster, because the refcount table starts right after it.
std::vector<uint8_t> build_image(const ImageSpec &spec)
{
    const uint64_t cs = 1ull << spec.cluster_bits;
    std::vector<uint8_t> b(4 * cs, 0);
    // One L1 entry maps a whole L2 table of cluster_size / 8 clusters. With 64 KiB clusters that
    // is 2^29 bytes, so a 1 GiB disk needs 2 entries.
    const uint64_t l1_entries =
        DIV_ROUND_UP(spec.size, 1ull << (2 * spec.cluster_bits - 3));

    put32(b, 0, QCOW2_MAGIC);
    put32(b, 4, (uint32_t)spec.version);
    put32(b, 20, (uint32_t)spec.cluster_bits);
    put64(b, 24, spec.size);
    put32(b, 32, QCOW2_CRYPT_NONE);
    put32(b, 36, (uint32_t)l1_entries);
    put64(b, 40, 3 * cs);
    put64(b, 48, 1 * cs);
    put32(b, 56, 1);
    put32(b, 60, 0);
    put64(b, 64, 0);
    size_t pos = 72;
    if (spec.version >= 3) {
        put64(b, 72, spec.incompatible);
        put64(b, 80, spec.compatible);
        put64(b, 88, spec.autoclear);
        put32(b, 96, (uint32_t)spec.refcount_order);
        put32(b, 100, spec.header_length);
        // header_length has to cover these bytes too, since the extensions are written from
        // header_length on and would overwrite them.
        std::copy(spec.unknown_fields.begin(), spec.unknown_fields.end(), b.begin() + 104);
        pos = spec.header_length;
    }
    std::copy(spec.extensions.begin(), spec.extensions.end(), b.begin() + (long)pos);
    pos += spec.extensions.size() + 8; /* END marker: zeroes */
    if (!spec.backing_file.empty()) {
        memcpy(&b[pos], spec.backing_file.data(), spec.backing_file.size());
        put64(b, 8, pos);
        put32(b, 16, (uint32_t)spec.backing_file.size());
    }
    /* Refcount table -> block at cluster 2, counting clusters 0..3. */
    put64(b, cs, 2 * cs);
    // Version 2 headers have no refcount_order field and imply 16-bit counts, so such a spec needs
    // order 4 here.
    for (int i = 0; i < 4; i++) {
        set_refcount_funcs[spec.refcount_order](&b[2 * cs], i, 1);
    }
    return b;
}

void Qcow2Test::SetUp()
{
    testsupport::main_context();

    file_bs = bdrv_new();
    file_bs->drv = &mem_drv;
    file_bs->open_flags = BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP;
    file_bs->opaque = g_new0(MemFile *, 1);
    *(MemFile **)file_bs->opaque = &file;

    bs = bdrv_new();
    bs->drv = &qcow2_node_drv;
    bs->open_flags = BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP;
    bs->opaque = g_new0(BDRVQcow2State, 1);
    s = (BDRVQcow2State *)bs->opaque;
    /* The link takes over the file node's reference. */
    bs->file = bdrv_attach_child(bs, file_bs, "file", &child_file, &error_abort);
    /* The request engine sizes its buffers from the nodes' limits. */
    bdrv_refresh_limits(bs, &error_abort);
}

void Qcow2Test::TearDown()
{
    close_image();
    /* Closing the node frees both driver states and the file node. */
    bdrv_unref(bs);
}

// Loads file.data into the state. A failed ASSERT returns from this function only, so the calling
// test goes on unless it checks for a fatal failure.
void Qcow2Test::open_image(int l2_entries, int rc_entries)
{
    QCowHeader h;
    ASSERT_GE(file.data.size(), 104u);
    qcow2_header_decode(&h, file.data.data());
    Error *err = nullptr;
    ASSERT_EQ(qcow2_header_check(&h, BDRV_O_READ_WRITE, nullptr, 0, &err), 0)
        << error_get_pretty(err);

    s->qcow_version = (int)h.version;
    s->cluster_bits = (int)h.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = s->cluster_size / 512;
    s->l2_bits = s->cluster_bits - 3;
    s->l2_size = 1 << s->l2_bits;
    // A slice is a whole L2 table, which is why the L2 cache below has entries of one full
    // cluster.
    s->l2_slice_size = s->l2_size;
    s->refcount_order = (int)h.refcount_order;
    s->refcount_bits = 1 << s->refcount_order;
    s->refcount_max = qcow2_refcount_max_for_order(s->refcount_order);
    // Entries per refcount block, as a power of two: 64 KiB clusters with order 4 give 16 - 1 =
    // 15, or 32768 counts of 2 bytes.
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    // Splits a compressed cluster's L2 entry into offset and size: with 64 KiB clusters the shift
    // is 54, the size mask 255 and the offset takes the low 54 bits.
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ull << s->csize_shift) - 1;
    s->l1_size = (int)h.l1_size;
    s->l1_vm_state_index = (int)size_to_l1(s, (int64_t)h.size);
    s->l1_table_offset = h.l1_table_offset;
    s->refcount_table_offset = h.refcount_table_offset;
    s->refcount_table_size = h.refcount_table_clusters << (s->cluster_bits - 3);
    s->incompatible_features = h.incompatible_features;
    s->compatible_features = h.compatible_features;
    s->autoclear_features = h.autoclear_features;
    s->crypt_method_header = h.crypt_method;
    s->snapshots_offset = h.snapshots_offset;
    s->nb_snapshots = h.nb_snapshots;
    s->overlap_check = QCOW2_OL_CACHED;
    s->cluster_cache_offset = UINT64_MAX;
    bs->total_sectors = (int64_t)(h.size / 512);
    // Set before the first allocation, so that close_image also cleans up when an assertion below
    // fails.
    opened = true;

    if (h.header_length > QCOW2_V3_HEADER_LENGTH) {
        s->unknown_header_fields_size = h.header_length - QCOW2_V3_HEADER_LENGTH;
        s->unknown_header_fields = (uint8_t *)g_memdup2(&file.data[104],
                                                        s->unknown_header_fields_size);
    }
    if (s->l1_size) {
        s->l1_table = (uint64_t *)yvor_try_blockalign(
            file_bs, ROUND_UP((size_t)s->l1_size * 8, 512));
        ASSERT_EQ(bdrv_pread(bs->file, (int64_t)s->l1_table_offset, s->l1_table,
                             s->l1_size * 8),
                  s->l1_size * 8);
        for (int i = 0; i < s->l1_size; i++) {
            // The table in memory is in host byte order; the one in the file is big-endian.
            s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
        }
    }
    s->l2_table_cache = qcow2_cache_create(bs, l2_entries, (unsigned)s->cluster_size);
    s->refcount_block_cache = qcow2_cache_create(bs, rc_entries, (unsigned)s->cluster_size);
    ASSERT_TRUE(s->l2_table_cache && s->refcount_block_cache);
    ASSERT_EQ(qcow2_refcount_init(bs), 0);

    // The extension area ends where the backing file name starts, or at the end of the first
    // cluster when there is none.
    const uint64_t ext_end =
        h.backing_file_offset ? h.backing_file_offset : (uint64_t)s->cluster_size;
    ASSERT_EQ(qcow2_read_extensions(bs, h.header_length, ext_end, nullptr, BDRV_O_READ_WRITE,
                                    nullptr, &err),
              0)
        << error_get_pretty(err);
    if (h.backing_file_offset) {
        s->image_backing_file = g_strndup((const char *)&file.data[h.backing_file_offset],
                                          h.backing_file_size);
    }
}

// Does nothing unless an image is open, so TearDown may call it after a test already has.
void Qcow2Test::close_image()
{
    if (!opened) {
        return;
    }
    opened = false;
    qcow2_process_discards(bs, -1);
    if (s->l2_table_cache) {
        qcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        qcow2_cache_destroy(s->refcount_block_cache);
    }
    qcow2_refcount_close(bs);
    yvor_vfree(s->l1_table);
    qcow2_free_header_extras(s);
    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    // The pointer is tested because open_image takes nb_snapshots from the header without loading
    // a table itself.
    for (unsigned i = 0; s->snapshots && i < s->nb_snapshots; i++) {
        g_free(s->snapshots[i].id_str);
        g_free(s->snapshots[i].name);
    }
    g_free(s->snapshots);
    // Has to follow the frees above. Clearing the state lets open_image run again on the same
    // node, with file.data and the log kept.
    memset(s, 0, sizeof(*s));
}

// The start value of all ones keeps a failed lookup from passing for a count of 0.
uint64_t Qcow2Test::refcount(int64_t cluster_index)
{
    uint64_t rc = ~0ull;
    EXPECT_EQ(qcow2_get_refcount(bs, cluster_index, &rc), 0);
    return rc;
}

// Index in the log of the first write starting exactly at offset, so two results can be compared
// to check write order. Flushes and discards take up indexes too. A missing write gives -1, which
// sorts before all others, so check for it first.
int Qcow2Test::first_write_at(uint64_t offset) const
{
    for (size_t i = 0; i < file.log.size(); i++) {
        if (file.log[i].kind == FileOp::WRITE && file.log[i].offset == offset) {
            return (int)i;
        }
    }
    return -1;
}

} // namespace qcow2test
