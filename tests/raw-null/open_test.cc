/*
 * The raw and null drivers opened by name through bdrv_open: protocol
 * names, a raw window over a memory node, raw over a null protocol, raw
 * found by probing, and raw images created through the file protocol.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/null.h"
#include "block/raw-format.h"
#include "raw_null_fixture.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

// The options dictionary goes to bdrv_open together with the caller's reference: no test here
// touches or releases it afterwards, even when the open fails. The error, if any, ends up in *msg
// as text, so a successful open leaves an empty string there, and callers can compare it with an
// expected message in both cases.
BlockDriverState *open_by_name(const char *filename, YDict *options, int flags, std::string *msg)
{
    rn_init();
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(filename, nullptr, options, flags, &err);
    *msg = take_error(err);
    return bs;
}

TEST(OpenByName, NullProtocols)
{
    // A null drv marks a name whose open must fail. Such a row still asks for null-co below, so
    // that the complaint comes from that driver's own check of the filename and not from the
    // choice of a driver.
    const struct {
        const char *name;
        const BlockDriver *drv;
        const char *message;
    } cases[] = {
        {"null-co://", &bdrv_null_co, ""},
        {"null-aio://", &bdrv_null_aio, ""},
        {"null-co://disk", nullptr, "The only allowed filename for this driver is 'null-co://'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg;
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", c.drv ? c.drv->format_name : "null-co");
        ydict_put_str(options, "read-zeroes", "on");
        BlockDriverState *bs = open_by_name(c.name, options, BDRV_O_READ_WRITE, &msg);
        EXPECT_EQ(msg, c.message);
        if (!c.drv) {
            EXPECT_EQ(bs, nullptr);
            // A failed open gives no node, so there is nothing to release.
            continue;
        }
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->drv, c.drv);
        // No "size" option was given, so this is the driver's default length, 1 GiB.
        EXPECT_EQ(bdrv_getlength(bs), 1073741824);
        BdrvChild *root = test_attach(bs);
        // Filled with 0xAA first, so that the comparison with zeroes shows that the read really
        // wrote the buffer.
        std::vector<uint8_t> buf(4096, 0xAA);
        EXPECT_EQ(bdrv_pread(root, 4096, buf.data(), 4096), 4096);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
        // The child took over the node's reference in test_attach, so dropping it also closes the
        // node. A bdrv_unref on top of it would release the node twice.
        bdrv_root_unref_child(root);
    }
}

TEST(OpenByName, NullRefreshedFileName)
{
    const struct {
        const char *name;
        const char *driver;
        const char *size; /* null: no option of its own */
        const char *filename;
    } cases[] = {
        {"null-aio://", "null-aio", nullptr, "null-aio://"},
        {"null-co://", "null-co", nullptr, "null-co://"},
        /* An option of its own: the name says it through the options. */
        {"null-aio://", "null-aio", "4096", "json:{\"driver\": \"null-aio\", \"size\": \"4096\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", c.driver);
        // The key is left out altogether for a null size, since its mere presence changes the
        // expected name from the plain protocol form to the json: form.
        if (c.size) {
            ydict_put_str(options, "size", c.size);
        }
        std::string msg;
        BlockDriverState *bs = open_by_name(c.name, options, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(bs, nullptr) << msg;
        // With the driver named, the protocol node itself is returned, with no raw node put on top
        // of it. Otherwise the filename checked below would be that of another node.
        EXPECT_NE(bs->drv, &bdrv_raw);
        bdrv_refresh_filename(bs);
        EXPECT_STREQ(bs->filename, c.filename);
        bdrv_unref(bs);
    }
}

TEST(OpenByName, RawWindowOverAMemoryNode)
{
    // Needed here although open_by_name does it too: the memory node is made before that call.
    rn_init();
    std::string name = rn_name("openfile");
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, name.c_str());
    // Sector n is filled with the value n + 1: bytes 0 to 511 hold 1, bytes 512 to 1023 hold 2,
    // and so on up to 8. A byte read back thus tells which sector of the file it came from.
    for (int i = 0; i < 4096; i++) {
        mem_state(file)->data[i] = (uint8_t)(i / 512 + 1);
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    // The value is the node name of an existing node, so raw links to that node and opens no file
    // of its own.
    ydict_put_str(options, "file", name.c_str());
    ydict_put_str(options, "offset", "512");
    ydict_put_str(options, "size", "1024");
    std::string msg;
    BlockDriverState *bs = open_by_name(nullptr, options, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(bs, nullptr) << msg;
    // The raw node's link now keeps the file alive, so the test gives up its own reference. From
    // here on the pointer is good just as long as bs is.
    bdrv_unref(file);
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bs->file->bs, file);
    EXPECT_EQ(bdrv_getlength(bs), 1024);

    BdrvChild *root = test_attach(bs);
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(bdrv_pread(root, 0, buf.data(), 1024), 1024);
    // The window covers file bytes 512 to 1535. Its first byte lies in sector 1, which holds 2.
    // Its last byte, 1023, is file byte 1535, in sector 2, which holds 3.
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1023], 3);
    uint8_t b = 0xEE;
    // The first byte past the window. The file has room there, but a window of given size refuses
    // the write and does not grow.
    EXPECT_EQ(bdrv_pwrite(root, 1024, &b, 1), -ENOSPC);
    bdrv_root_unref_child(root);
}

TEST(OpenByName, RawWindowErrorLeavesNothingOpen)
{
    rn_init();
    std::string name = rn_name("openfile");
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, name.c_str());
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "file", name.c_str());
    // 1000 is 512 + 488, so it ends inside a sector and is refused.
    ydict_put_str(options, "size", "1000");
    std::string msg;
    EXPECT_EQ(open_by_name(nullptr, options, BDRV_O_READ_WRITE, &msg), nullptr);
    EXPECT_EQ(msg, "Specified size is not multiple of 512");
    /* Only the test's own reference is left on the file node. */
    EXPECT_EQ(file->refcnt, 1);
    EXPECT_TRUE(file->parents.empty());
    bdrv_unref(file);
}

TEST(OpenByName, RawOverANullProtocol)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "offset", "4096");
    // The "file." prefix sends this option to the protocol node below, while "offset" stays with
    // raw. The null node is thus 1048576 bytes long and raw shows what follows the first 4096 of
    // them.
    ydict_put_str(options, "file.size", "1M");
    std::string msg;
    BlockDriverState *bs = open_by_name("null-co://", options, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(bs, nullptr) << msg;
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bs->file->bs->drv, &bdrv_null_co);
    EXPECT_EQ(bdrv_getlength(bs), 1048576 - 4096);
    bdrv_unref(bs);
}

TEST(OpenByName, FormatProbedAsRaw)
{
    rn_init();
    std::string name = rn_name("probefile");
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, name.c_str());
    YDict *options = ydict_new();
    // No "driver" here: that is what makes the open probe the contents for a format.
    ydict_put_str(options, "file", name.c_str());
    std::string msg;
    testing::internal::CaptureStderr();
    BlockDriverState *bs = open_by_name(nullptr, options, BDRV_O_READ_WRITE, &msg);
    // The capture ends before the first assertion that can leave the test, so stderr is restored
    // even when the open fails.
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(bs, nullptr) << msg;
    bdrv_unref(file);
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_TRUE(bs->probed);
    EXPECT_NE(out.find("probing guessed raw"), std::string::npos) << out;
    // Probed raw works in whole sectors, so that a small write to sector 0 is completed to 512
    // bytes before its contents are checked.
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    bdrv_unref(bs);
}

} // namespace

namespace {

/* ---- creation through the file protocol ---- */

class RawCreate : public ::testing::Test {
protected:
    // A new directory for each test, owned by the fixture and released with g_free.
    char *dir = nullptr;

    void SetUp() override
    {
        rn_init();
        dir = g_dir_make_tmp("rawnull-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        // The image has to go first, because rmdir removes just empty directories. When a test
        // made no image, unlink fails and its result is ignored.
        g_autofree char *img = g_build_filename(dir, "img.raw", nullptr);
        unlink(img);
        rmdir(dir);
        g_free(dir);
    }

    int create(const char *path, const char *size, std::string *msg)
    {
        // Built from raw's own list of creation options. Errors in setting them up abort the test
        // program, so a negative result of this method comes from bdrv_create. The options remain
        // ours and are deleted whatever that call returns.
        YvorOpts *opts = yvor_opts_create(bdrv_raw.create_opts, nullptr, 0, &error_abort);
        yvor_opt_set(opts, "size", size, &error_abort);
        Error *err = nullptr;
        int ret = bdrv_create(&bdrv_raw, path, opts, &err);
        yvor_opts_del(opts);
        *msg = take_error(err);
        return ret;
    }
};

TEST_F(RawCreate, ImageOfTheGivenSizeOpensAsRaw)
{
    g_autofree char *img = g_build_filename(dir, "img.raw", nullptr);
    std::string msg;
    ASSERT_EQ(create(img, "1M", &msg), 0) << msg;
    struct stat st;
    ASSERT_EQ(stat(img, &st), 0);
    EXPECT_EQ(st.st_size, 1048576);

    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "offset", "512");
    // The path is opened through the file protocol, with raw above it. The offset takes 512 bytes
    // off the 1048576 of the file.
    BlockDriverState *bs = open_by_name(img, options, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(bs, nullptr) << msg;
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bdrv_getlength(bs), 1048576 - 512);
    bdrv_unref(bs);
}

/* A window at offset 100 over a file of 1000 bytes: the node is 1024 bytes
 * long, and its last sector maps partly past the file's (sector-rounded)
 * end. A write there without leave to resize takes only zeroes, other data
 * fails with -ENOSPC and leaves the file as it was; with leave to resize
 * the file grows to take it, and without an offset the file takes it. */
TEST_F(RawCreate, OffsetWindowOverAFileOfUnalignedSize)
{
    g_autofree char *img = g_build_filename(dir, "img.raw", nullptr);
    // File position is offset + at, and the limit is 1024, the file's 1000 bytes rounded up to a
    // sector. Data at 984 for 40 lands at 1084 to 1123 and is refused; data at 900 for 24 lands at
    // 1000 to 1023 and fits. Zeroes at 880 for 144 reach 1123, but the file ends up at 1024 and
    // the rest is dropped. With leave to resize, an end at 1124 rounds up to 1536.
    struct {
        const char *offset;
        bool resize;
        char op; /* 'w' data, '0' a write of zero bytes, 'z' zero write, 'd' discard */
        int64_t at, bytes;
        int ret;
        int64_t file_size; /* afterwards */
    } cases[] = {
        {"100", false, 'w', 984, 40, -ENOSPC, 1000},
        {"100", false, 'w', 880, 100, -ENOSPC, 1000},
        {"100", false, 'w', 512, 512, -ENOSPC, 1000},
        {"100", false, '0', 984, 40, 0, 1000},
        {"100", false, '0', 880, 144, 0, 1024},
        {"100", false, 'w', 900, 24, 0, 1024},
        {"100", false, 'w', 0, 924, 0, 1024},
        {"100", false, 'z', 900, 124, 0, 1024},
        {"100", false, 'd', 512, 512, 0, 1000},
        {"100", true, 'w', 984, 40, 0, 1536}, /* grown by whole sectors */
        {"0", false, 'w', 984, 40, 0, 1024},
    };
    std::vector<uint8_t> orig(1000);
    for (size_t i = 0; i < orig.size(); i++) {
        orig[i] = uint8_t(i * 13 + 1);
    }
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " at " << c.at << " for " << c.bytes
                                        << " offset " << c.offset << " resize " << c.resize);
        // Written anew for each case, before the open, so that neither the length nor the bytes
        // left by the previous case carry over.
        ASSERT_TRUE(g_file_set_contents(img, (const char *)orig.data(), 1000, nullptr));
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", "raw");
        ydict_put_str(options, "offset", c.offset);
        std::string msg;
        BlockDriverState *bs = open_by_name(img, options, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(bs, nullptr) << msg;
        const int64_t shift = atoi(c.offset);
        // With offset 100 the rounded file leaves 1024 - 100 = 924 bytes, which round up to 1024
        // again. With offset 0 the 1000 bytes give 1024 directly.
        EXPECT_EQ(bdrv_getlength(bs), 1024);
        BdrvChild *root = test_attach(
            bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | (c.resize ? BLK_PERM_RESIZE : 0));

        std::vector<uint8_t> buf(size_t(c.bytes), c.op == '0' ? 0 : 0xEE);
        // The discard goes to the node, the other requests through the child, whose permissions
        // decide whether the file may grow.
        int ret = c.op == 'z'   ? bdrv_pwrite_zeroes(root, c.at, int(c.bytes), (BdrvRequestFlags)0)
                  : c.op == 'd' ? bdrv_pdiscard(bs, c.at, int(c.bytes))
                                : bdrv_pwrite(root, c.at, buf.data(), int(c.bytes));
        // A successful bdrv_pwrite returns its byte count, the other two return 0. The row for 24
        // bytes of data at 900 thus expects 24, while the zero write at the same place expects 0.
        EXPECT_EQ(ret, c.ret ? c.ret : c.op == 'w' || c.op == '0' ? int(c.bytes) : 0);
        // Closes raw and the file below it before the image is read back.
        bdrv_root_unref_child(root);

        /* The file: its old bytes, what the write put in, zeroes between. */
        std::vector<uint8_t> want = orig;
        want.resize(size_t(c.file_size), 0);
        // A refused write and a discard must leave the old bytes, so the expectation stays at orig
        // for them.
        if (ret >= 0 && c.op != 'd') {
            // The second condition drops what falls past the expected end. For zeroes at 880 for
            // 144 the loop stops after file byte 1023; for zeroes at 984 it starts at 1084 and
            // sets nothing.
            for (int64_t i = 0; i < c.bytes && shift + c.at + i < c.file_size; i++) {
                want[size_t(shift + c.at + i)] = c.op == 'w' ? 0xEE : 0;
            }
        }
        gchar *data = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents(img, &data, &len, nullptr));
        std::vector<uint8_t> got(data, data + len);
        g_free(data);
        // Compares the length as well, since got has exactly the bytes found in the file.
        EXPECT_EQ(got, want);
    }
}

TEST_F(RawCreate, FailsWhereNoFileCanBeMade)
{
    // The directory "missing" is never made, so the file protocol has nowhere to put the image.
    // TearDown can still remove dir, which stays empty.
    g_autofree char *img = g_build_filename(dir, "missing", "img.raw", nullptr);
    std::string msg;
    EXPECT_LT(create(img, "1M", &msg), 0);
    EXPECT_NE(msg, "");
    struct stat st;
    EXPECT_NE(stat(img, &st), 0);
}

} // namespace
