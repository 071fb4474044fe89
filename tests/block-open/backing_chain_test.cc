/*
 * Backing chains of real image files: a chain that comes back to an image
 * already in it (by any name of the same file, or by a node reference) is
 * refused at once with one message, a chain past BDRV_BACKING_CHAIN_MAX
 * images is refused, and chains that only share a file still open.
 */
#include "yvor/osdep.h"

#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/block_image.h"
#include "testdrv.h"
#include "yapi/ymp/yjson.h"

namespace {

/* Descriptors open on files under dir: the images a refused open might
 * leave open. Only these are counted, since the library's own descriptors
 * (the pool's workers, their events) come and go on their own. */
int count_open_fds(const char *dir)
{
    const std::string prefix = std::string(dir) + "/";
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len > 0 && std::string(target, (size_t)len).rfind(prefix, 0) == 0) {
            n++;
        }
    }
    closedir(d);
    return n;
}

class BackingChainTest : public testing::Test {
public:
    char *dir = nullptr;
    int nodes_before = 0;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("backing-chain-XXXXXX");
        ASSERT_NE(dir, nullptr);
        nodes_before = count_nodes();
    }
    void TearDown() override
    {
        EXPECT_EQ(count_nodes(), nodes_before);
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }

    /* An image of fmt with "k=v,..." creation options; fails the test on error. */
    void create(const char *fmt, const std::string &name, const std::string &opts = "size=1M")
    {
        const BlockDriver *drv = bdrv_find_format(fmt);
        ASSERT_NE(drv, nullptr) << fmt;
        ASSERT_EQ(testimg::create_image(drv, path(name), opts), "");
    }

    /* Writes a new backing name (and format, null: probed) into the header. */
    void set_backing(const char *fmt, const std::string &name, const std::string &backing,
                     const char *backing_fmt = nullptr)
    {
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", fmt);
        ydict_put_null(options, "backing");
        BlockDriverState *bs =
            bdrv_open(path(name).c_str(), nullptr, options, BDRV_O_READ_WRITE, &error_abort);
        EXPECT_EQ(bdrv_change_backing_file(bs, backing.c_str(), backing_fmt), 0);
        bdrv_unref(bs);
    }

    /* Overwrites the first `from` in the file with `to` (as long). */
    void replace_in_file(const std::string &name, const std::string &from, const std::string &to)
    {
        ASSERT_EQ(from.size(), to.size());
        gchar *data = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents(path(name).c_str(), &data, &len, nullptr));
        std::string bytes(data, len);
        g_free(data);
        const size_t at = bytes.find(from);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, from.size(), to);
        ASSERT_TRUE(
            g_file_set_contents(path(name).c_str(), bytes.data(), (gssize)bytes.size(), nullptr));
    }

    /* Opens name (probed; "": no file name) with options as JSON or null;
     * the error text, or "" when it opened (the node is then closed again). */
    std::string open_error(const std::string &name, const char *options = nullptr)
    {
        YDict *opts =
            options ? yobject_to<YDict>(yobject_from_json(options, &error_abort)) : nullptr;
        Error *err = nullptr;
        BlockDriverState *bs =
            bdrv_open(name.empty() ? nullptr : path(name).c_str(), nullptr, opts, 0, &err);
        if (bs) {
            EXPECT_EQ(err, nullptr);
            bdrv_unref(bs);
            return "";
        }
        EXPECT_NE(err, nullptr);
        std::string msg = err ? error_get_pretty(err) : "(no error)";
        error_free(err);
        return msg;
    }

    std::string loop_message(const std::string &backing, const std::string &overlay,
                             const std::string &again)
    {
        return "Backing chain loops: the backing file '" + path(backing) + "' of '" +
               path(overlay) + "' is '" + path(again) + "' again";
    }
};

TEST_F(BackingChainTest, LoopsAreRefusedWithOneMessage)
{
    struct LoopCase {
        const char *what;
        void (*make)(BackingChainTest *t);
        const char *top;
        const char *backing, *overlay, *again; /* the names the message gives */
    };
    const LoopCase cases[] = {
        {"qcow2 names itself",
         [](BackingChainTest *t) {
             t->create("qcow2", "self.qcow2");
             t->set_backing("qcow2", "self.qcow2", "self.qcow2", "qcow2");
         },
         "self.qcow2", "self.qcow2", "self.qcow2", "self.qcow2"},
        {"qcow2 names itself through \"./\" without a format",
         [](BackingChainTest *t) {
             t->create("qcow2", "dot.qcow2");
             t->set_backing("qcow2", "dot.qcow2", "./dot.qcow2");
         },
         "dot.qcow2", "./dot.qcow2", "dot.qcow2", "dot.qcow2"},
        {"qcow2 names itself through a symbolic link",
         [](BackingChainTest *t) {
             t->create("qcow2", "target.qcow2");
             ASSERT_EQ(symlink("target.qcow2", t->path("link.qcow2").c_str()), 0);
             t->set_backing("qcow2", "target.qcow2", "link.qcow2", "qcow2");
         },
         "target.qcow2", "link.qcow2", "target.qcow2", "target.qcow2"},
        {"two qcow2 images name each other, one by its absolute name",
         [](BackingChainTest *t) {
             t->create("qcow2", "a.qcow2");
             t->create("qcow2", "b.qcow2");
             t->set_backing("qcow2", "a.qcow2", "b.qcow2", "qcow2");
             t->set_backing("qcow2", "b.qcow2", t->path("a.qcow2"), "qcow2");
         },
         "a.qcow2", "a.qcow2", "b.qcow2", "a.qcow2"},
        {"qcow2 -> qcow -> qed -> qcow2, formats probed",
         [](BackingChainTest *t) {
             t->create("qcow2", "m.qcow2");
             t->create("qed", "m.qed", "size=1M,backing_file=m.qcow2,backing_fmt=qcow2");
             t->create("qcow", "m.qcow", "size=1M,backing_file=m.qed");
             t->set_backing("qcow2", "m.qcow2", "m.qcow");
         },
         "m.qcow2", "m.qcow2", "m.qed", "m.qcow2"},
        {"a loop below the top image",
         [](BackingChainTest *t) {
             t->create("qcow2", "x.qcow2");
             t->create("qcow2", "y.qcow2", "size=1M,backing_file=x.qcow2,backing_fmt=qcow2");
             t->set_backing("qcow2", "x.qcow2", "y.qcow2", "qcow2");
             t->create("qcow2", "over.qcow2", "size=1M,backing_file=y.qcow2,backing_fmt=qcow2");
         },
         "over.qcow2", "y.qcow2", "x.qcow2", "y.qcow2"},
        {"VMDK whose parent hint names itself",
         [](BackingChainTest *t) {
             t->create("vmdk", "base.vmdk");
             t->create("vmdk", "self.vmdk", "size=1M,backing_file=base.vmdk");
             /* The hint is text in the embedded descriptor: give it the
              * image's own name, which has the same length. */
             t->replace_in_file("self.vmdk", "parentFileNameHint=\"base.vmdk\"",
                                "parentFileNameHint=\"self.vmdk\"");
         },
         "self.vmdk", "self.vmdk", "self.vmdk", "self.vmdk"},
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(this);
        if (HasFatalFailure()) {
            return;
        }
        const int fds_before = count_open_fds(dir);
        EXPECT_EQ(open_error(c.top), loop_message(c.backing, c.overlay, c.again));
        EXPECT_EQ(count_nodes(), nodes_before);
        EXPECT_EQ(count_open_fds(dir), fds_before);
        /* The same image opens when its backing file is left out. */
        EXPECT_EQ(open_error(c.top, R"({"backing": null})"), "");
    }
}

TEST_F(BackingChainTest, ImagesOverOtherProtocolsAreKnownByName)
{
    testdrv_init();
    tfmt_make("one", 4096, "two");
    tfmt_make("two", 4096, "tmem:one");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open("tmem:one", nullptr, nullptr, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Backing chain loops: the backing file 'tmem:one' of 'tmem:two' is 'tmem:one' "
                 "again");
    error_free(err);
    EXPECT_EQ(tmem_open_count(), 0);
    tmem_remove("one");
    tmem_remove("two");
}

TEST_F(BackingChainTest, NodeReferencesThatCloseACircleAreRefused)
{
    create("qcow2", "base.qcow2");
    create("qcow2", "top.qcow2", "size=1M,backing_file=base.qcow2,backing_fmt=qcow2");
    EXPECT_EQ(open_error("base.qcow2", R"({"node-name": "me", "backing": "me"})"),
              "Backing chain loops: the node 'me' is already in the chain of 'me'");
    EXPECT_EQ(open_error("top.qcow2", R"({"node-name": "top", "backing.node-name": "mid",
                                          "backing.backing": "top"})"),
              "Backing chain loops: the node 'top' is already in the chain of 'mid'");

    /* A node outside the chain being opened may be referenced. */
    YDict *opts = ydict_new();
    ydict_put_str(opts, "node-name", "shared-base");
    BlockDriverState *base = bdrv_open(path("base.qcow2").c_str(), nullptr, opts, 0, &error_abort);
    EXPECT_EQ(open_error("top.qcow2", R"({"backing": "shared-base"})"), "");
    bdrv_unref(base);
}

TEST_F(BackingChainTest, ChainsThatShareAFileStillOpen)
{
    create("qcow2", "base.qcow2");
    create("qcow2", "one.qcow2", "size=1M,backing_file=base.qcow2,backing_fmt=qcow2");
    create("qcow2", "two.qcow2", "size=1M,backing_file=" + path("base.qcow2"));
    std::string msg;
    BlockBackend *one = testimg::open_backend(path("one.qcow2"), "qcow2", 0, &msg);
    ASSERT_NE(one, nullptr) << msg;
    /* Opened while the first is open: the base file is in both graphs. */
    BlockBackend *two = testimg::open_backend(path("two.qcow2"), "qcow2", 0, &msg);
    ASSERT_NE(two, nullptr) << msg;
    ASSERT_NE(blk_bs(two)->backing, nullptr);
    EXPECT_STREQ(blk_bs(two)->backing->bs->filename, path("base.qcow2").c_str());
    blk_unref(two);
    blk_unref(one);

    /* Both overlays under one node, side by side. */
    const std::string quorum = "{\"driver\": \"quorum\", \"vote-threshold\": 2, "
                               "\"children.0.file.filename\": \"" +
                               path("one.qcow2") + "\", \"children.1.file.filename\": \"" +
                               path("two.qcow2") + "\"}";
    EXPECT_EQ(open_error("", quorum.c_str()), "");
}

/* "c007.qcow2" and so on: names of one length. */
std::string chain_name(int i)
{
    char name[32];
    snprintf(name, sizeof(name), "c%03d.qcow2", i);
    return name;
}

TEST_F(BackingChainTest, ChainsLongerThanTheBoundAreRefused)
{
    /* c000 is the base and each cN names c(N-1): a chain of exactly the
     * bound opens and reads through to its base. The overlays are copies of
     * one new image with the backing name patched (a creation each would
     * flush the disk hundreds of times). */
    const int n = BDRV_BACKING_CHAIN_MAX;
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (rlim_t)(4 * n)) {
        GTEST_SKIP() << "the descriptor limit (" << lim.rlim_cur << ") is too low to hold " << n
                     << " images open";
    }
    create("qcow2", chain_name(0), "size=64K,cluster_size=512");
    create("qcow2", "overlay.qcow2",
           "size=64K,cluster_size=512,backing_fmt=qcow2,backing_file=" + chain_name(0));
    gchar *data = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(path("overlay.qcow2").c_str(), &data, &len, nullptr));
    const std::string overlay(data, len);
    g_free(data);
    const size_t at = overlay.find(chain_name(0));
    ASSERT_NE(at, std::string::npos);
    for (int i = 1; i <= n; i++) {
        std::string bytes = overlay;
        bytes.replace(at, chain_name(0).size(), chain_name(i - 1));
        FILE *f = fopen(path(chain_name(i)).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(fclose(f), 0);
    }
    std::string msg;
    BlockBackend *blk =
        testimg::open_backend(path(chain_name(0)), "qcow2", BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<uint8_t> buf(512, 0x5c);
    ASSERT_EQ(blk_pwrite(blk, 1024, buf.data(), 512, (BdrvRequestFlags)0), 512);
    blk_unref(blk);

    blk = testimg::open_backend(path(chain_name(n - 1)), "qcow2", 0, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    int images = 0;
    for (BlockDriverState *bs = blk_bs(blk); bs; bs = bs->backing ? bs->backing->bs : nullptr) {
        images++;
    }
    EXPECT_EQ(images, n);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(blk_pread(blk, 1024, back.data(), 512), 512);
    EXPECT_EQ(back, buf);
    blk_unref(blk);

    const int fds_before = count_open_fds(dir);
    EXPECT_EQ(open_error(chain_name(n)), "Backing chain of '" + path(chain_name(n)) +
                                             "' is longer than " + std::to_string(n) + " images");
    EXPECT_EQ(count_open_fds(dir), fds_before);
}

} // namespace
