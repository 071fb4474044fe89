/*
 * Builds the images, calls and comparisons that the amend tests share. The free functions work on
 * a closed image as one byte vector, reading big-endian fields at fixed header offsets and, for a
 * snapshot, editing the vector and writing it back whole. The fixture methods instead go through
 * an open backend, capturing standard error around amends and checks so that tests can match
 * messages. Host-file comparisons see only what has reached the disk, so callers flush or close
 * the backend first.
 */
#include "amend_fixture.h"

#include <cstdlib>
#include <sys/stat.h>

#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace amendtest {

// Deterministic, so a test can rebuild the expected bytes from length and seed alone. The top byte
// of the state is taken because the low bits of such a generator repeat after short periods.
Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    uint32_t x = 0x9e3779b9u * (uint32_t)(seed + 1);
    for (size_t i = 0; i < len; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

Bytes file_bytes(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    // An unreadable file yields an empty vector and no test failure; callers notice through the
    // size or header checks that follow.
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return {};
    }
    Bytes v(data, data + len);
    g_free(data);
    return v;
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return (uint64_t)st.st_size;
}

uint32_t header32(const Bytes &img, size_t off)
{
    EXPECT_GE(img.size(), off + 4);
    return img.size() >= off + 4 ? ldbe32(&img[off]) : 0;
}

uint64_t header64(const Bytes &img, size_t off)
{
    EXPECT_GE(img.size(), off + 8);
    return img.size() >= off + 8 ? ldbe64(&img[off]) : 0;
}

/* Adds an internal snapshot of the active tree to a closed image the way a
 * snapshot creation lays it out (16-bit counts, one refcount block): the
 * L2 tables are shared and every cluster they use gains a reference. */
uint64_t l2_entry(const Bytes &img, uint64_t index, uint64_t l1)
{
    if (!l1) {
        l1 = header64(img, 40);
    }
    // Only the first L1 entry is followed, so index must stay below the entries of one L2 table
    // (512 with 4096-byte clusters). A missing table gives 0, just like an unallocated entry.
    const uint64_t l2 = header64(img, l1) & L1E_OFFSET_MASK;
    return l2 ? header64(img, l2 + 8 * index) : 0;
}

void add_snapshot(const std::string &f)
{
    Bytes img = file_bytes(f);
    const uint64_t cs = 1ull << header32(img, 20);
    // Order 4 means 1 << 4 = 16-bit counts, which the two-byte steps in bump rely on.
    ASSERT_EQ(header32(img, 96), 4u);
    ASSERT_EQ(img.size() % cs, 0u);
    const uint64_t l1 = header64(img, 40);
    const uint32_t l1_size = header32(img, 36);
    const uint64_t refblock = header64(img, header64(img, 48));
    ASSERT_LE(l1_size * 8ull, cs);
    // Both offsets are taken before the resize: with 4096-byte clusters and a 40960-byte file, the
    // L1 copy lands at 40960 and the snapshot table at 45056.
    const uint64_t l1_copy = img.size(), table = img.size() + cs;
    img.resize(img.size() + 2 * cs, 0);
    auto bump = [&](uint64_t off) {
        // A block of cs bytes holds cs / 2 counts, so 4096-byte clusters allow 2048 clusters, or 8
        // MiB of file.
        ASSERT_LT(off / cs, cs / 2) << "counted by the first block";
        uint8_t *p = &img[refblock + 2 * (off / cs)];
        stbe16(p, (uint16_t)(ldbe16(p) + 1));
    };
    for (uint32_t i = 0; i < l1_size; i++) {
        const uint64_t l2 = ldbe64(&img[l1 + 8 * i]) & L1E_OFFSET_MASK;
        if (!l2) {
            continue;
        }
        // Storing the bare offset drops the copied flag, since a table with two owners must be
        // copied before it is changed. This precedes the memcpy below, so both L1 tables lack the
        // flag.
        stbe64(&img[l1 + 8 * i], l2);
        bump(l2);
        for (uint64_t j = 0; j < cs / 8; j++) {
            const uint64_t e = ldbe64(&img[l2 + 8 * j]);
            // Compressed entries pack their offset differently, so the mask below would not yield
            // a cluster offset.
            ASSERT_NE(qcow2_get_cluster_type(e), QCOW2_CLUSTER_COMPRESSED);
            // Unallocated and plain zero entries have no host cluster to count.
            if (e & L2E_OFFSET_MASK) {
                stbe64(&img[l2 + 8 * j], e & ~QCOW2_ENTRY_COPIED);
                bump(e & L2E_OFFSET_MASK);
            }
        }
    }
    memcpy(&img[l1_copy], &img[l1], l1_size * 8);
    bump(l1_copy);
    bump(table);
    uint8_t *e = &img[table];
    stbe64(e + 0, l1_copy);
    stbe32(e + 8, l1_size);
    // Lengths of the ID and the name: "1snap" is stored unseparated and splits into "1" and
    // "snap". The strings start at 56, after 40 fixed bytes and the 16 bytes of extra data
    // declared at offset 36.
    stbe16(e + 12, 1);
    stbe16(e + 14, 4);
    stbe32(e + 36, 16);
    stbe64(e + 48, header64(img, 24));
    memcpy(e + 56, "1snap", 5);
    stbe32(&img[60], 1);
    stbe64(&img[64], table);
    ASSERT_TRUE(g_file_set_contents(f.c_str(), (const char *)img.data(), (gssize)img.size(),
                                    nullptr));
}

BlockBackend *Qcow2AmendTest::open_rw(const std::string &file, std::string *msg,
                                      YDict *options)
{
    return testimg::open_backend(file, "qcow2", BDRV_O_READ_WRITE, msg, options,
                                 BLK_PERM_RESIZE);
}

BlockBackend *Qcow2AmendTest::create_open(const std::string &file, const std::string &text)
{
    EXPECT_EQ(create(file, text), "");
    std::string msg;
    BlockBackend *blk = open_rw(file, &msg);
    EXPECT_NE(blk, nullptr) << msg;
    return blk;
}

static void record_progress(BlockDriverState *, int64_t offset, int64_t total, void *opaque)
{
    ((std::vector<Progress> *)opaque)->push_back({offset, total});
}

int Qcow2AmendTest::amend(BlockBackend *blk, const std::string &text, std::string *err,
                          std::vector<Progress> *progress)
{
    Error *local_err = nullptr;
    YvorOpts *opts = yvor_opts_parse(blk_bs(blk)->drv->create_opts, text.c_str(), false,
                                     &local_err);
    // The message is evaluated only when the expectation fails, so local_err is not read while it
    // is still null.
    EXPECT_NE(opts, nullptr) << error_get_pretty(local_err);
    error_free(local_err);
    if (!opts) {
        // This return leaves *err as the caller passed it.
        return -EINVAL;
    }
    testing::internal::CaptureStderr();
    const int ret = bdrv_amend_options(blk_bs(blk), opts, progress ? record_progress : nullptr,
                                       progress);
    const std::string out = testing::internal::GetCapturedStderr();
    if (err) {
        *err = out;
    }
    yvor_opts_del(opts);
    return ret;
}

CheckRun Qcow2AmendTest::check(BlockBackend *blk, int fix)
{
    CheckRun r;
    testing::internal::CaptureStderr();
    r.ret = bdrv_check(blk_bs(blk), &r.res, (BdrvCheckMode)fix);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

void Qcow2AmendTest::expect_clean(BlockBackend *blk)
{
    const CheckRun r = check(blk);
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_EQ(r.res.corruptions, 0) << r.err;
    EXPECT_EQ(r.res.leaks, 0) << r.err;
    EXPECT_EQ(r.res.check_errors, 0) << r.err;
}

void Qcow2AmendTest::write(BlockBackend *blk, int64_t off, const Bytes &data)
{
    ASSERT_EQ(blk_pwrite(blk, off, data.data(), (int)data.size(), (BdrvRequestFlags)0),
              (int)data.size());
}

Bytes Qcow2AmendTest::read_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    EXPECT_GE(len, 0);
    // A negative length, already reported above, becomes an empty result instead of a huge
    // allocation.
    Bytes v((size_t)MAX(len, (int64_t)0));
    if (!v.empty()) {
        EXPECT_EQ(blk_pread(blk, 0, v.data(), (int)v.size()), (int)v.size());
    }
    return v;
}

void Qcow2AmendTest::expect_7zz(const std::string &file, const Bytes &guest)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        const char *ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            ADD_FAILURE() << "7zz (Debian package 7zip) is required under CI";
        }
        // Outside CI the calling test carries on and can still pass without this comparison.
        return;
    }
    const std::string raw = file + ".raw";
    const std::string cmd = "7zz x -so '" + file + "' > '" + raw + "' 2>/dev/null";
    const int rc = system(cmd.c_str());
    const Bytes got = file_bytes(raw);
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // file behind.
    unlink(raw.c_str());
    ASSERT_EQ(rc, 0) << "7zz could not read " << file;
    ASSERT_EQ(got.size(), guest.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both disks.
    EXPECT_TRUE(got == guest) << "7zz extracted other bytes from " << file;
}

} // namespace amendtest
