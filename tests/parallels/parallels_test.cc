/*
 * The "parallels" driver: probing, the layout of created images and the
 * creation limits, refused headers (both magics), writes read back across
 * reopen, the in-use marker, growth ahead of need and the trim at close,
 * backing-file copy on first write, the check with its repairs, cluster
 * sizes that are no power of two, new clusters over stale space, and
 * opens that write nothing.
 * Images are built byte by byte from the layout where creation cannot.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format_test_util.h"
#include "yapi/yapi-types-block-core.h"

namespace {

using fmttest::Bytes;
using fmttest::get_le;
using fmttest::pattern;
using fmttest::put_le;

constexpr uint32_t INUSE = 0x746F6E59u;

/* An image of the older or extended magic with the given BAT (raw entry
 * values) and data area at data_off sectors. */
Bytes make_image(bool extended, uint32_t tracks, const std::vector<uint32_t> &bat,
                 uint64_t nb_sectors, uint32_t data_off)
{
    Bytes img(data_off * 512, 0);
    memcpy(img.data(), extended ? "WithouFreSpacExt" : "WithoutFreeSpace", 16);
    put_le(img, 16, 4, 2);
    put_le(img, 28, 4, tracks);
    put_le(img, 32, 4, bat.size());
    put_le(img, 36, 8, nb_sectors);
    put_le(img, 48, 4, data_off);
    for (size_t i = 0; i < bat.size(); i++) {
        put_le(img, 64 + 4 * i, 4, bat[i]);
    }
    return img;
}

/* A filter that, while fail_writes is set, fails the writes of the header
 * area that still carry the in-use marker (write-backs of the BAT's first
 * piece) and passes all others (the clean header among them). */
bool fail_writes;

int coroutine_fn failing_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int flags)
{
    uint8_t marker[4];
    if (fail_writes && offset == 0 && bytes >= 48 &&
        yvor_iovec_to_buf(yiov, 44, marker, 4) == 4 && marker[0] == 'Y' && marker[1] == 'n' &&
        marker[2] == 'o' && marker[3] == 't') {
        return -EIO;
    }
    return fmttest::passthrough_pwritev(bs, offset, bytes, yiov, flags);
}

void register_failing_filter()
{
    static const BlockDriver drv = {
        .format_name = "fail-writes",
        .instance_size = 1,
        .is_filter = true,
        .bdrv_open = fmttest::passthrough_open,
        .bdrv_close = fmttest::passthrough_close,
        .bdrv_co_preadv = fmttest::passthrough_preadv,
        .bdrv_co_pwritev = failing_pwritev,
        .bdrv_truncate = fmttest::passthrough_truncate,
        .bdrv_getlength = fmttest::passthrough_getlength,
        .has_variable_length = true,
        .bdrv_child_perm = bdrv_filter_default_perms,
        .list = {},
    };
    static bool registered;
    if (!registered) {
        bdrv_register(&drv);
        registered = true;
    }
}

class Parallels : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("parallels");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("parallels-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        fail_writes = false;
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    std::string create(const std::string &file, const std::string &text)
    {
        return testimg::create_image(drv, file, text);
    }
    BlockBackend *open(const std::string &file, int flags, std::string *msg = nullptr,
                       YDict *options = nullptr)
    {
        return testimg::open_backend(file, "parallels", flags, msg, options);
    }
    BdrvCheckResult check(BlockBackend *blk, int fix, std::string *out)
    {
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)fix), 0);
        *out = testing::internal::GetCapturedStderr();
        return res;
    }
    /* Reopened read-only, the image reads `model` from offset 0 and checks
     * clean with `clusters` allocated. */
    void expect_reopened(const std::string &file, const Bytes &model, int64_t clusters)
    {
        BlockBackend *blk = open(file, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 0, model.size()), model);
        std::string out;
        const BdrvCheckResult res = check(blk, 0, &out);
        EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0) << out;
        EXPECT_EQ(res.bfi.allocated_clusters, clusters);
        blk_unref(blk);
    }
};

TEST_F(Parallels, Probe)
{
    Bytes h = make_image(false, 8, {}, 0, 1);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "x"), 100);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 63, "x"), 0);
    put_le(h, 16, 4, 3);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "x"), 0);
    h = make_image(true, 8, {}, 0, 1);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "x"), 100);
    h[3] = 'x';
    EXPECT_EQ(drv->bdrv_probe(h.data(), 64, "x"), 0);
}

TEST_F(Parallels, CreatedLayout)
{
    const std::string f = path("a.prl");
    ASSERT_EQ(create(f, "size=1G"), "");
    const Bytes b = fmttest::file_bytes(f);
    ASSERT_EQ(b.size(), 1u << 20);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "WithouFreSpacExt");
    EXPECT_EQ(get_le(b, 16, 4), 2u);
    EXPECT_EQ(get_le(b, 20, 4), 16u);
    EXPECT_EQ(get_le(b, 24, 4), (1u << 30) / 262144);
    EXPECT_EQ(get_le(b, 28, 4), 2048u);
    EXPECT_EQ(get_le(b, 32, 4), 1024u);
    EXPECT_EQ(get_le(b, 36, 8), (1u << 30) / 512);
    EXPECT_EQ(get_le(b, 44, 4), 0u);
    EXPECT_EQ(get_le(b, 48, 4), 2048u);
    EXPECT_EQ(Bytes(b.begin() + 64, b.end()), Bytes(b.size() - 64, 0));

    /* Option text rounds the cluster size up; a record does not. */
    ASSERT_EQ(create(path("b.prl"), "size=1M,cluster_size=1000"), "");
    EXPECT_EQ(get_le(fmttest::file_bytes(path("b.prl")), 28, 4), 2u);

    struct Case {
        uint64_t size, cluster;
        const char *msg;
    } cases[] = {
        {1 << 20, 1000, "Cluster size must be a multiple of 512 bytes"},
        {1000, 4096, "Image size must be a multiple of 512 bytes"},
        {1 << 20, 0x7FFFFFFF, "Cluster size is too large"},
        {4096ull << 32, 4096, "Image size is too large for this cluster size"},
    };
    for (const Case &c : cases) {
        BlockDriverState *file = fmttest::open_file_node(path("rec.prl"));
        ASSERT_NE(file, nullptr);
        BlockdevRef ref = {};
        ref.type = YTYPE_YSTRING;
        ref.u.reference = (char *)bdrv_get_node_name(file);
        BlockdevCreateOptions rec = {};
        rec.driver = BLOCKDEV_DRIVER_PARALLELS;
        rec.u.parallels.file = &ref;
        rec.u.parallels.size = c.size;
        rec.u.parallels.has_cluster_size = true;
        rec.u.parallels.cluster_size = c.cluster;
        EXPECT_EQ(fmttest::create_from_record(&rec), c.msg);
        bdrv_unref(file);
    }
}

TEST_F(Parallels, RefusedHeaders)
{
    struct Case {
        Bytes img;
        const char *msg;
    } cases[] = {
        {make_image(true, 0, {0}, 8, 1), "Invalid image: Zero sectors per track"},
        {make_image(true, 4186128, {0}, 8, 1), "Invalid image: Too big cluster"},
        {make_image(true, 8, {}, 8, 1), "Invalid image: BAT too small for the image size"},
        {make_image(true, 8, {0, 0}, 17, 1), "Invalid image: BAT too small for the image size"},
        {make_image(true, 8, {0, 0}, 16, 1), ""},
    };
    Bytes catalog = make_image(true, 8, {}, 0, 1);
    put_le(catalog, 32, 4, 0x20000000);
    Bytes version = make_image(true, 8, {0}, 8, 1);
    put_le(version, 16, 4, 3);
    Bytes beyond = make_image(true, 8, std::vector<uint32_t>(256, 0), 256 * 8, 3);
    beyond.resize(512);
    struct Named {
        Bytes img;
        const char *msg;
    } more[] = {
        {catalog, "Catalog too large"},
        {version, "Image not in Parallels format"},
        {beyond, "Invalid image: BAT extends beyond the end of the file"},
    };
    int n = 0;
    auto expect = [&](const Bytes &img, const char *msg) {
        const std::string f = path("bad" + std::to_string(n++) + ".prl");
        fmttest::put_file(f, img);
        std::string got;
        BlockBackend *blk = open(f, 0, &got);
        EXPECT_EQ(blk == nullptr ? got : "", msg);
        blk_unref(blk);
    };
    for (const Case &c : cases) {
        expect(c.img, c.msg);
    }
    for (const Named &c : more) {
        expect(c.img, c.msg);
    }
    /* An older-magic entry is a sector number: sector 1 lies inside a BAT
     * of 200 entries. */
    std::vector<uint32_t> bat(200, 0);
    bat[0] = 1;
    const Bytes over = make_image(false, 1, bat, 200, 2);
    expect(over, "Invalid image: BAT entry 0 points into the BAT");
}

/* The older magic counts only the low 32 bits of the size and stores
 * sector numbers; reads take the right sectors of the file. */
TEST_F(Parallels, OlderMagic)
{
    const uint32_t tracks = 8;
    Bytes img = make_image(false, tracks, {0, 2, 0, 10}, (1ull << 32) + 32, 2);
    const Bytes c1 = pattern(4096, 1), c3 = pattern(4096, 3);
    img.resize(18 * 512, 0);
    memcpy(img.data() + 2 * 512, c1.data(), 4096);
    memcpy(img.data() + 10 * 512, c3.data(), 4096);
    const std::string f = path("old.prl");
    fmttest::put_file(f, img);
    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 32 * 512);
    Bytes expect(16384, 0);
    memcpy(expect.data() + 4096, c1.data(), 4096);
    memcpy(expect.data() + 12288, c3.data(), 4096);
    EXPECT_EQ(fmttest::must_read(blk, 0, 16384), expect);
    blk_unref(blk);
}

/* Writes read back while open and after reopen; the marker is set while
 * open read-write and cleared at close; the close trims the growth. */
TEST_F(Parallels, WriteReadReopen)
{
    const std::string f = path("rw.prl");
    ASSERT_EQ(create(f, "size=4M,cluster_size=64K"), "");
    const int64_t created = (int64_t)fmttest::file_bytes(f).size();
    const std::vector<std::pair<int64_t, Bytes>> writes = {
        {0, pattern(512, 1)},
        {3 * 65536 - 1024, pattern(4096, 2)}, /* across a cluster boundary */
        {4 * 1048576 - 65536, pattern(65536, 3)},
        {100, pattern(3000, 4)},              /* rewrite inside cluster 0 */
    };
    Bytes model(4 << 20, 0);
    {
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(get_le(fmttest::file_bytes(f), 44, 4), INUSE);
        for (const auto &w : writes) {
            fmttest::must_write(blk, w.first, w.second);
            std::copy(w.second.begin(), w.second.end(), model.begin() + w.first);
        }
        EXPECT_EQ(fmttest::must_read(blk, 0, model.size()), model);
        /* Growth ahead of need: at least the 128 MiB default. */
        EXPECT_GE((int64_t)fmttest::file_bytes(f).size(), created + (128 << 20));
        blk_unref(blk);
    }
    const Bytes after = fmttest::file_bytes(f);
    EXPECT_EQ(get_le(after, 44, 4), 0u);
    EXPECT_EQ((int64_t)after.size(), created + 4 * 65536); /* four clusters used */
    expect_reopened(f, model, 4);
}

/* A data area that starts off the cluster grid (data_off 3 with 8-sector
 * clusters): new clusters still get entries that point at them. */
TEST_F(Parallels, UnalignedDataArea)
{
    const std::string f = path("odd.prl");
    fmttest::put_file(f, make_image(true, 8, {0, 0}, 16, 3));
    const Bytes a = pattern(4096, 1), b = pattern(4096, 2);
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 0, a);
    fmttest::must_write(blk, 4096, b);
    blk_unref(blk);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 0, 4096), a);
    EXPECT_EQ(fmttest::must_read(blk, 4096, 4096), b);
    std::string out;
    EXPECT_EQ(check(blk, 0, &out).corruptions, 0) << out;
    blk_unref(blk);
}

/* Growth by the configured amount with 1 MiB clusters in both modes, and
 * the trim back to the data's end at close. */
TEST_F(Parallels, PreallocationAndTrim)
{
    for (const char *mode : {"falloc", "truncate"}) {
        SCOPED_TRACE(mode);
        const std::string f = path(std::string(mode) + ".prl");
        ASSERT_EQ(create(f, "size=64M"), "");
        YDict *o = ydict_new();
        ydict_put_str(o, "prealloc-size", "8M");
        ydict_put_str(o, "prealloc-mode", mode);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
        ASSERT_NE(blk, nullptr);
        fmttest::must_write(blk, 5 << 20, pattern(512, 5));
        EXPECT_EQ(fmttest::file_bytes(f).size(), (size_t)(1 + 1 + 8) << 20);
        blk_unref(blk);
        EXPECT_EQ(fmttest::file_bytes(f).size(), (size_t)2 << 20);
    }
    std::string msg;
    YDict *o = ydict_new();
    ydict_put_str(o, "prealloc-mode", "sparse");
    ASSERT_EQ(create(path("m.prl"), "size=1M"), "");
    EXPECT_EQ(open(path("m.prl"), BDRV_O_READ_WRITE, &msg, o), nullptr);
    EXPECT_NE(msg.find("prealloc-mode"), std::string::npos) << msg;
}

/* A write into an unallocated cluster copies the whole cluster from the
 * backing file first. */
TEST_F(Parallels, BackingCopy)
{
    const std::string base = path("base.raw"), top = path("top.prl");
    const Bytes base_data = pattern(1 << 20, 7);
    fmttest::put_file(base, base_data);
    ASSERT_EQ(create(top, "size=1M,cluster_size=64K"), "");
    YDict *o = ydict_new();
    ydict_put_str(o, "backing.driver", "raw");
    ydict_put_str(o, "backing.file.driver", "file");
    ydict_put_str(o, "backing.file.filename", base.c_str());
    BlockBackend *blk = open(top, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 0, 1 << 20), base_data);
    const Bytes one = pattern(512, 9);
    fmttest::must_write(blk, 65536 + 1024, one);
    Bytes expect = base_data;
    std::copy(one.begin(), one.end(), expect.begin() + 65536 + 1024);
    EXPECT_EQ(fmttest::must_read(blk, 0, 1 << 20), expect);
    blk_unref(blk);

    /* Without the backing file the cluster holds its full copy. */
    blk = open(top, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 65536, 65536),
              Bytes(expect.begin() + 65536, expect.begin() + 131072));
    EXPECT_EQ(fmttest::must_read(blk, 0, 512), Bytes(512, 0));
    blk_unref(blk);
}

/* An image left in use: read-only opens, read-write is refused unless for
 * a check, whose error repair makes the next close clean. */
TEST_F(Parallels, UncleanImage)
{
    const std::string f = path("u.prl");
    ASSERT_EQ(create(f, "size=1M,cluster_size=64K"), "");
    Bytes b = fmttest::file_bytes(f);
    put_le(b, 44, 4, INUSE);
    fmttest::put_file(f, b);

    BlockBackend *blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    std::string msg;
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg), nullptr);
    EXPECT_EQ(msg, "parallels: Image was not closed correctly; cannot be opened read/write");

    blk = open(f, BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK);
    ASSERT_NE(blk, nullptr);
    std::string out;
    BdrvCheckResult res = check(blk, 0, &out);
    EXPECT_EQ(out, "ERROR image was not closed correctly\n");
    EXPECT_EQ(res.corruptions, 1);
    res = check(blk, BDRV_FIX_ERRORS, &out);
    EXPECT_EQ(out, "Repairing image was not closed correctly\n");
    EXPECT_EQ(res.corruptions_fixed, 1);
    blk_unref(blk);
    EXPECT_EQ(get_le(fmttest::file_bytes(f), 44, 4), 0u);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
}

/* Leaked space at the end and clusters outside the file, reported and
 * repaired. */
TEST_F(Parallels, CheckRepairs)
{
    const std::string f = path("c.prl");
    ASSERT_EQ(create(f, "size=1M,cluster_size=64K"), "");
    {
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        fmttest::must_write(blk, 0, pattern(65536, 1));
        fmttest::must_write(blk, 3 * 65536, pattern(65536, 2));
        blk_unref(blk);
    }
    Bytes b = fmttest::file_bytes(f);
    const size_t used = b.size();
    b.resize(used + 3 * 65536 - 512, 0); /* rounds up to 3 clusters */
    put_le(b, 64 + 4 * 5, 4, 1000);       /* cluster 1000: outside the file */
    fmttest::put_file(f, b);

    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    std::string out;
    BdrvCheckResult res = check(blk, 0, &out);
    /* Unrepaired, the far cluster marks the image's end: no leak yet. */
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(res.leaks, 0);
    EXPECT_EQ(out, "ERROR cluster 5 is outside image\n");
    EXPECT_EQ(res.bfi.allocated_clusters, 3);

    res = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS, &out);
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(res.leaks, 3);
    EXPECT_EQ(res.leaks_fixed, 3);
    EXPECT_NE(out.find("Repairing space leaked at the end of the image " +
                       std::to_string(3 * 65536 - 512)),
              std::string::npos)
        << out;
    EXPECT_EQ(fmttest::file_bytes(f).size(), used);
    res = check(blk, 0, &out);
    EXPECT_EQ(res.corruptions + res.leaks, 0) << out;
    EXPECT_EQ(fmttest::must_read(blk, 3 * 65536, 65536), pattern(65536, 2));
    EXPECT_EQ(fmttest::must_read(blk, 5 * 65536, 512), Bytes(512, 0));
    blk_unref(blk);
}

/* A check while the image is open after writes: the space grown ahead of
 * need is the node's own, neither reported nor cut away, and later
 * writes use it. Closed again (trimmed) and extended by hand, the image
 * opened just for a check finds the real leak and repairs it. */
TEST_F(Parallels, CheckWhileOpenKeepsThePreallocation)
{
    const std::string f = path("p.prl");
    ASSERT_EQ(create(f, "size=4M,cluster_size=64K"), "");
    const size_t created = fmttest::file_bytes(f).size();
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 0, pattern(65536, 1));
    fmttest::must_write(blk, 2 * 65536 + 512, pattern(4096, 2));
    const size_t grown = fmttest::file_bytes(f).size();
    ASSERT_GE(grown, created + (128 << 20));
    for (const int fix : {0, (int)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS)}) {
        SCOPED_TRACE(fix);
        std::string out;
        const BdrvCheckResult res = check(blk, fix, &out);
        EXPECT_EQ(out, "");
        EXPECT_EQ(res.corruptions + res.leaks + res.leaks_fixed + res.check_errors, 0);
        EXPECT_EQ(res.image_end_offset, (int64_t)created + 2 * 65536);
        EXPECT_EQ(fmttest::file_bytes(f).size(), grown);
    }
    fmttest::must_write(blk, 3 * 65536, pattern(512, 3));
    EXPECT_EQ(fmttest::file_bytes(f).size(), grown) << "the next cluster came from the tail";
    blk_unref(blk);
    Bytes b = fmttest::file_bytes(f);
    ASSERT_EQ(b.size(), created + 3 * 65536);

    b.resize(b.size() + 3 * 65536, 0);
    fmttest::put_file(f, b);
    for (const int flags : {0, BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK}) {
        SCOPED_TRACE(flags);
        blk = open(f, flags);
        ASSERT_NE(blk, nullptr);
        std::string out;
        const int fix = flags ? (int)BDRV_FIX_LEAKS : 0;
        const BdrvCheckResult res = check(blk, fix, &out);
        EXPECT_EQ(res.leaks, 3);
        EXPECT_EQ(res.leaks_fixed, fix ? 3 : 0);
        EXPECT_EQ(out, std::string(fix ? "Repairing" : "ERROR") +
                           " space leaked at the end of the image " +
                           std::to_string(3 * 65536) + "\n");
        blk_unref(blk);
    }
    EXPECT_EQ(fmttest::file_bytes(f).size(), created + 3 * 65536);
}

/* A BAT longer than one cluster (2 GiB of 64 KiB clusters: three clusters
 * of header and BAT) is no leak, and no repair cuts into it. */
TEST_F(Parallels, CheckCountsTheBatAsUsed)
{
    const std::string f = path("long-bat.prl");
    ASSERT_EQ(create(f, "size=2G,cluster_size=64K"), "");
    const size_t created = fmttest::file_bytes(f).size();
    ASSERT_EQ(created, 3u * 65536);
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK);
    ASSERT_NE(blk, nullptr);
    std::string out;
    const BdrvCheckResult res = check(blk, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS, &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(res.leaks, 0);
    EXPECT_EQ(res.image_end_offset, (int64_t)created);
    blk_unref(blk);
    EXPECT_EQ(fmttest::file_bytes(f).size(), created);
    blk = open(f, BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, (1ll << 31) - 512, pattern(512, 4));
    EXPECT_EQ(fmttest::must_read(blk, (1ll << 31) - 512, 512), pattern(512, 4));
    blk_unref(blk);
}

/* When the BAT cannot be written back, the close leaves the image marked
 * in use, so that its next read-write open asks for a check instead of
 * trusting a BAT that lacks the latest allocations. */
TEST_F(Parallels, CloseKeepsMarkerWhenBatWriteFails)
{
    register_failing_filter();
    const std::string f = path("fail.prl");
    ASSERT_EQ(create(f, "size=1M,cluster_size=64K"), "");
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "parallels");
    ydict_put_str(o, "file.driver", "fail-writes");
    ydict_put_str(o, "file.file.driver", "file");
    ydict_put_str(o, "file.file.filename", f.c_str());
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    fmttest::must_write(blk, 0, pattern(512, 1));
    fail_writes = true;
    EXPECT_LT(blk_flush(blk), 0);
    blk_unref(blk);
    fail_writes = false;

    EXPECT_EQ(get_le(fmttest::file_bytes(f), 44, 4), INUSE);
    std::string msg;
    EXPECT_EQ(open(f, BDRV_O_READ_WRITE, &msg), nullptr);
    EXPECT_EQ(msg, "parallels: Image was not closed correctly; cannot be opened read/write");
}

/* Cluster sizes that are no power of two: created images put the data area
 * one cluster in, and every write lands in a cluster of its own, never on
 * the header. An image with the data area right after the BAT (as earlier
 * creation wrote for such sizes) takes writes the same way. */
TEST_F(Parallels, ClusterSizesThatAreNoPowerOfTwo)
{
    for (const uint32_t tracks : {301u, 129u, 1000u}) {
        SCOPED_TRACE(tracks);
        const int64_t cluster = tracks * 512;
        for (const bool made_here : {true, false}) {
            SCOPED_TRACE(made_here);
            const std::string f = path("odd" + std::to_string(tracks) + (made_here ? "c" : "b"));
            const uint32_t entries = 40;
            if (made_here) {
                ASSERT_EQ(create(f, "size=" + std::to_string(entries * cluster) +
                                        ",cluster_size=" + std::to_string(cluster)),
                          "");
                EXPECT_EQ(get_le(fmttest::file_bytes(f), 48, 4), tracks);
            } else {
                fmttest::put_file(f, make_image(true, tracks, std::vector<uint32_t>(entries, 0),
                                                entries * tracks, 1));
            }
            const std::vector<std::pair<int64_t, Bytes>> writes = {
                {0, pattern(512, 1)},
                {cluster - 512, pattern(2048, 2)}, /* across a cluster boundary */
                {7 * cluster + 1536, pattern(512, 3)},
            };
            Bytes model(3 * cluster, 0);
            YDict *o = ydict_new();
            ydict_put_str(o, "prealloc-size", "0");
            BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
            ASSERT_NE(blk, nullptr);
            for (const auto &w : writes) {
                fmttest::must_write(blk, w.first, w.second);
                if (w.first < (int64_t)model.size()) {
                    std::copy(w.second.begin(), w.second.end(), model.begin() + w.first);
                }
            }
            EXPECT_EQ(std::string((const char *)fmttest::file_bytes(f).data(), 16),
                      "WithouFreSpacExt");
            EXPECT_EQ(fmttest::must_read(blk, 0, model.size()), model);
            blk_unref(blk);
            model.resize(8 * cluster, 0);
            const Bytes last = pattern(512, 3);
            std::copy(last.begin(), last.end(), model.begin() + 7 * cluster + 1536);
            expect_reopened(f, model, 3);
        }
    }
}

/* Space past the data's end may hold a cluster written before a crash
 * whose BAT entry never reached the file. A new cluster placed there reads
 * as zeros wherever the guest has not written it: a whole stale cluster
 * (no growth), or half of one with growth by truncation (the grown part
 * is zero, the stale half is not). */
TEST_F(Parallels, NewClusterOverStaleSpaceReadsZeros)
{
    const int64_t cluster = 65536;
    struct Case {
        int64_t stale;
        const char *mode;
    } cases[] = {{cluster, "falloc"}, {cluster / 2, "truncate"}, {3 * cluster, "falloc"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.stale);
        const std::string f = path("stale-" + std::to_string(c.stale) + c.mode);
        ASSERT_EQ(create(f, "size=1M,cluster_size=64K"), "");
        Bytes b = fmttest::file_bytes(f);
        const Bytes junk = pattern((size_t)c.stale, 8);
        b.insert(b.end(), junk.begin(), junk.end());
        fmttest::put_file(f, b);

        YDict *o = ydict_new();
        ydict_put_str(o, "prealloc-mode", c.mode);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
        ASSERT_NE(blk, nullptr);
        const Bytes one = pattern(512, 9);
        /* Two clusters in one write: the head of the first and the tail
         * of the second are not written. */
        const Bytes two = pattern(cluster, 10);
        fmttest::must_write(blk, cluster + 1024, one);
        fmttest::must_write(blk, 4 * cluster + cluster / 2, two);
        Bytes expect(8 * cluster, 0);
        std::copy(one.begin(), one.end(), expect.begin() + cluster + 1024);
        std::copy(two.begin(), two.end(), expect.begin() + 4 * cluster + cluster / 2);
        EXPECT_EQ(fmttest::must_read(blk, 0, expect.size()), expect);
        blk_unref(blk);
        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 0, expect.size()), expect);
        blk_unref(blk);
    }
}

/* A read-write open and close that writes nothing leaves the file's bytes
 * as they were (the header's marker goes back to clean): a data_off inside
 * an allocated cluster, a tail past every cluster, a data_off past the
 * file's end. */
TEST_F(Parallels, OpenAndCloseWithoutWritesKeepsTheFile)
{
    /* 8-sector clusters; cluster 0 at sectors 8-15. */
    Bytes inside = make_image(true, 8, {1, 0}, 16, 10);
    inside.resize(16 * 512);
    const Bytes data = pattern(4096, 4);
    std::copy(data.begin(), data.end(), inside.begin() + 8 * 512);
    Bytes tail = inside;
    put_le(tail, 48, 4, 8);
    const Bytes extra = pattern(3000, 5);
    tail.insert(tail.end(), extra.begin(), extra.end());
    Bytes past = inside;
    put_le(past, 48, 4, 100);
    int n = 0;
    for (const Bytes &img : {inside, tail, past}) {
        SCOPED_TRACE(n);
        const std::string f = path("keep" + std::to_string(n++) + ".prl");
        fmttest::put_file(f, img);
        BlockBackend *blk = open(f, BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 0, 4096), data);
        blk_unref(blk);
        EXPECT_EQ(fmttest::file_bytes(f), img);
        blk = open(f, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(fmttest::must_read(blk, 0, 4096), data);
        blk_unref(blk);
    }
}

/* A cluster below data_off, inside what would be the header buffer's
 * rounding: BAT write-backs at flush never reach into its data. */
TEST_F(Parallels, BatWriteBackSparesAClusterNearTheHeader)
{
    /* Older magic (sector numbers), 8-sector clusters: cluster 0 at
     * sector 1, the data area from sector 16. */
    const std::string f = path("low.prl");
    fmttest::put_file(f, make_image(false, 8, {1, 0, 0}, 24, 16));
    YDict *o = ydict_new();
    ydict_put_str(o, "prealloc-size", "0");
    BlockBackend *blk = open(f, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);
    fmttest::must_write(blk, 0, pattern(4096, 1));
    fmttest::must_write(blk, 4096, pattern(512, 2)); /* allocates: the BAT is dirty */
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(fmttest::must_read(blk, 0, 4096), pattern(4096, 1));
    blk_unref(blk);
    blk = open(f, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 0, 4096), pattern(4096, 1));
    EXPECT_EQ(fmttest::must_read(blk, 4096, 512), pattern(512, 2));
    blk_unref(blk);
}

} // namespace
