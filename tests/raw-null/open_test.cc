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
            continue;
        }
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->drv, c.drv);
        EXPECT_EQ(bdrv_getlength(bs), 1073741824);
        BdrvChild *root = test_attach(bs);
        std::vector<uint8_t> buf(4096, 0xAA);
        EXPECT_EQ(bdrv_pread(root, 4096, buf.data(), 4096), 4096);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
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
        if (c.size) {
            ydict_put_str(options, "size", c.size);
        }
        std::string msg;
        BlockDriverState *bs = open_by_name(c.name, options, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(bs, nullptr) << msg;
        EXPECT_NE(bs->drv, &bdrv_raw);
        bdrv_refresh_filename(bs);
        EXPECT_STREQ(bs->filename, c.filename);
        bdrv_unref(bs);
    }
}

TEST(OpenByName, RawWindowOverAMemoryNode)
{
    rn_init();
    std::string name = rn_name("openfile");
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, name.c_str());
    for (int i = 0; i < 4096; i++) {
        mem_state(file)->data[i] = (uint8_t)(i / 512 + 1);
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "raw");
    ydict_put_str(options, "file", name.c_str());
    ydict_put_str(options, "offset", "512");
    ydict_put_str(options, "size", "1024");
    std::string msg;
    BlockDriverState *bs = open_by_name(nullptr, options, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(bs, nullptr) << msg;
    bdrv_unref(file);
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bs->file->bs, file);
    EXPECT_EQ(bdrv_getlength(bs), 1024);

    BdrvChild *root = test_attach(bs);
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(bdrv_pread(root, 0, buf.data(), 1024), 1024);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1023], 3);
    uint8_t b = 0xEE;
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
    ydict_put_str(options, "file", name.c_str());
    std::string msg;
    testing::internal::CaptureStderr();
    BlockDriverState *bs = open_by_name(nullptr, options, BDRV_O_READ_WRITE, &msg);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(bs, nullptr) << msg;
    bdrv_unref(file);
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_TRUE(bs->probed);
    EXPECT_NE(out.find("probing guessed raw"), std::string::npos) << out;
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    bdrv_unref(bs);
}

} // namespace

namespace {

/* ---- creation through the file protocol ---- */

class RawCreate : public ::testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        rn_init();
        dir = g_dir_make_tmp("rawnull-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        g_autofree char *img = g_build_filename(dir, "img.raw", nullptr);
        unlink(img);
        rmdir(dir);
        g_free(dir);
    }

    int create(const char *path, const char *size, std::string *msg)
    {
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
    BlockDriverState *bs = open_by_name(img, options, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(bs, nullptr) << msg;
    EXPECT_EQ(bs->drv, &bdrv_raw);
    EXPECT_EQ(bdrv_getlength(bs), 1048576 - 512);
    bdrv_unref(bs);
}

TEST_F(RawCreate, FailsWhereNoFileCanBeMade)
{
    g_autofree char *img = g_build_filename(dir, "missing", "img.raw", nullptr);
    std::string msg;
    EXPECT_LT(create(img, "1M", &msg), 0);
    EXPECT_NE(msg, "");
    struct stat st;
    EXPECT_NE(stat(img, &st), 0);
}

} // namespace
