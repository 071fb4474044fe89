/*
 * Direct I/O through the file protocol: every cache mode over both engines,
 * under qcow2 and raw, with requests whose memory, offsets and lengths are
 * not aligned; and reopens that switch direct I/O on and off. The images
 * live on a file system that takes O_DIRECT (the build tree, then the
 * usual temporary folders); the tests are skipped only where none does.
 */
#include <gtest/gtest.h>

#include "common/block_image.h"
#include "descriptors.h"
#include "yvor/osdep.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"

namespace {

/* A new folder below one of the candidates whose file system opens files
 * with O_DIRECT; empty when none does. */
std::string direct_io_dir()
{
    // Candidates are tried in order and the first that passes the probe wins, so a folder named in
    // the environment comes before the build tree and the temporary folders.
    std::vector<std::string> candidates;
    if (const char *env = getenv("YVOR_DIRECT_IO_DIR")) {
        candidates.push_back(env);
    }
    candidates.push_back(".");
    candidates.push_back("/var/tmp");
    candidates.push_back(g_get_tmp_dir());
    for (const std::string &c : candidates) {
        std::string tmpl = c + "/direct-io-XXXXXX";
        if (!g_mkdtemp(tmpl.data())) {
            continue;
        }
        std::string probe = tmpl + "/probe";
        // A file system without direct I/O refuses the flag at open, so a successful open is the
        // whole probe and no data needs to be transferred.
        int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            // The folder is kept without the probe file; the caller has to remove it. A candidate
            // that fails the probe has its folder removed before the next is tried.
            return tmpl;
        }
        unlink(probe.c_str());
        rmdir(tmpl.c_str());
    }
    return "";
}

/* Whether the image's read-write descriptors all carry O_DIRECT (1), none
 * does (0), or they disagree or there are none (-1). */
int image_is_direct(const std::string &file)
{
    size_t rw = 0, direct = 0;
    for (int f : descriptor_flags(file)) {
        if ((f & O_ACCMODE) == O_RDWR) {
            rw++;
            direct += (f & O_DIRECT) != 0;
        }
    }
    // The case of no read-write descriptor has to come first, since 0 == 0 would otherwise pass as
    // direct. With two descriptors of which one is direct, neither equality holds and the result
    // is -1.
    return rw == 0 ? -1 : direct == rw ? 1 : direct == 0 ? 0 : -1;
}

// Test data that depends on both position and seed. i * 7 alone repeats every 256 bytes, which
// would make all 4 KiB blocks equal; i / 4096 shifts each block by one, so byte 0 is seed and byte
// 4096 is seed + 1, and data landing a whole block off is noticed.
std::vector<uint8_t> pattern(size_t len, int seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(i * 7 + seed + i / 4096);
    }
    return v;
}

// Gives each test a folder of its own that takes O_DIRECT. A test makes an image with create(),
// attaches it with open(), lets exercise() change the disk and an in-memory model alike, and
// compares the two with verify(). The tests release the backends themselves; TearDown only removes
// the folder.
class DirectIo : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = direct_io_dir();
        if (dir.empty()) {
            GTEST_SKIP() << "no file system here accepts O_DIRECT (set YVOR_DIRECT_IO_DIR)";
        }
    }

    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped the test, and then there is no folder to
        // remove.
        if (!dir.empty()) {
            g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
            EXPECT_EQ(system(cmd), 0);
        }
    }

    std::string path(const std::string &name) { return dir + "/" + name; }

    void create(const char *fmt, const std::string &file, const char *size)
    {
        const BlockDriver *drv = bdrv_find_format(fmt);
        ASSERT_NE(drv, nullptr);
        YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
        // The list joins the format's creation options with those of the protocol chosen by the
        // file name. It has to outlive opts, which is built on it, so it is freed last.
        list = yvor_opts_append(list, bdrv_find_protocol(file.c_str(), true, nullptr)->create_opts);
        YvorOpts *opts = yvor_opts_create(list, nullptr, 0, &error_abort);
        yvor_opt_set(opts, "size", size, &error_abort);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_create(drv, file.c_str(), opts, &err), 0)
            << (err ? error_get_pretty(err) : "");
        error_free(err);
        yvor_opts_del(opts);
        yvor_opts_free(list);
    }

    /* A backend on fmt over file in a cache mode with an engine; null with
     * the error's text in *msg. */
    BlockBackend *open(const char *fmt, const std::string &file, const char *cache,
                       const char *aio, std::string *msg)
    {
        int flags = BDRV_O_READ_WRITE;
        bool writethrough = false;
        // The cache mode comes back in two parts: open flags, and a separate writethrough setting
        // that can only be applied once the backend exists.
        EXPECT_EQ(bdrv_parse_cache_mode(cache, &flags, &writethrough), 0);
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", fmt);
        // The "file." prefix addresses the option to the protocol node below the format, where the
        // engine is chosen.
        ydict_put_str(options, "file.aio", aio);
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(file.c_str(), nullptr, options, flags, &err);
        if (!blk) {
            *msg = err ? error_get_pretty(err) : "(no error)";
            error_free(err);
            return nullptr;
        }
        blk_set_enable_write_cache(blk, !writethrough);
        return blk;
    }

    /* Writes and reads back data at unaligned offsets from unaligned memory
     * (and once aligned, the fast path), into `model`. */
    void exercise(BlockBackend *blk, std::vector<uint8_t> &model, int seed)
    {
        // The cases reach different edges. 70000 bytes at 65529 end at 135529 and so cross both
        // 65536 and 131072; 2 bytes at 8191 put one byte on each side of a 4 KiB boundary; 512 at
        // 512 is aligned to sectors but not to pages. The furthest request ends at 205000, inside
        // the 1 MiB disk.
        struct Req {
            int64_t offset;
            size_t len;
            size_t mem_skew; /* bytes past an aligned address */
        } reqs[] = {
            {0, 4096, 0},        {333, 1000, 1},      {65536 - 7, 70000, 3},
            {512, 512, 512},     {8191, 2, 17},       {131072, 65536, 0},
            {200000, 5000, 4095},
        };
        for (const Req &r : reqs) {
            SCOPED_TRACE(testing::Message() << r.len << " bytes at " << r.offset << ", memory +"
                                            << r.mem_skew);
            // A new seed for each request keeps overlapping writes apart: the one at 131072
            // replaces the last 4457 bytes of the one at 65529, and older data left there would
            // differ from the model.
            std::vector<uint8_t> data = pattern(r.len, seed++);
            uint8_t *mem = (uint8_t *)yvor_memalign(4096, r.len + r.mem_skew);
            memcpy(mem + r.mem_skew, data.data(), r.len);
            ASSERT_EQ(blk_pwrite(blk, r.offset, mem + r.mem_skew, (int)r.len, (BdrvRequestFlags)0),
                      (int)r.len);
            std::copy(data.begin(), data.end(), model.begin() + r.offset);
            // Wiping the buffer first means a read that reports success without delivering data
            // can't pass on the bytes left from the write.
            memset(mem, 0xee, r.len + r.mem_skew);
            ASSERT_EQ(blk_pread(blk, r.offset, mem + r.mem_skew, (int)r.len), (int)r.len);
            EXPECT_EQ(memcmp(mem + r.mem_skew, data.data(), r.len), 0);
            yvor_vfree(mem);
        }
        EXPECT_EQ(blk_flush(blk), 0);
    }

    /* The whole disk, read in odd pieces into odd memory, against model. */
    void verify(BlockBackend *blk, const std::vector<uint8_t> &model)
    {
        // The extra byte lets the data start at an odd address.
        std::vector<uint8_t> all(model.size() + 1);
        size_t done = 0, piece = 12345;
        while (done < model.size()) {
            size_t n = std::min(piece, model.size() - done);
            ASSERT_EQ(blk_pread(blk, (int64_t)done, all.data() + 1 + done, (int)n), (int)n);
            done += n;
            // Piece sizes go 12345, 37036, 11109 and so on. The + 1 keeps them between 1 and
            // 100000, so the loop always advances, and the min above cuts the last piece to what
            // is left.
            piece = piece * 3 % 100000 + 1;
        }
        EXPECT_TRUE(std::equal(model.begin(), model.end(), all.begin() + 1));
    }
};

// A cache mode and whether the host descriptor must carry O_DIRECT under it.
struct Mode {
    const char *cache;
    bool direct;
};

const Mode modes[] = {
    {"none", true},          {"directsync", true}, {"writeback", false},
    {"writethrough", false}, {"unsafe", false},
};
const char *formats[] = {"qcow2", "raw"};
const char *engines[] = {"threads", "native"};

TEST_F(DirectIo, EveryCacheModeOverBothEnginesThroughQcow2AndRaw)
{
    // Must equal the "1M" given to create(), because verify() reads as many bytes as the model
    // holds.
    constexpr size_t SIZE = 1 << 20;
    for (const char *fmt : formats) {
        for (const Mode &m : modes) {
            for (const char *aio : engines) {
                SCOPED_TRACE(testing::Message() << fmt << ", cache " << m.cache << ", " << aio);
                std::string file = path(std::string(fmt) + "-" + m.cache + "-" + aio);
                create(fmt, file, "1M");
                std::string msg;
                BlockBackend *blk = open(fmt, file, m.cache, aio, &msg);
                ASSERT_NE(blk, nullptr) << msg;
                EXPECT_EQ(image_is_direct(file), m.direct ? 1 : 0);
                BlockDriverState *proto = blk_bs(blk)->file ? blk_bs(blk)->file->bs : nullptr;
                ASSERT_NE(proto, nullptr);
                if (m.direct) {
                    /* What the host takes: at least a sector, and memory of a page. */
                    EXPECT_GE(proto->bl.request_alignment, 512u);
                    EXPECT_GE(proto->bl.min_mem_alignment, 4096u);
                    EXPECT_GE(proto->bl.opt_mem_alignment, 4096u);
                }
                // A new image reads as zeroes, so the parts exercise() never touches are checked
                // as well.
                std::vector<uint8_t> model(SIZE, 0);
                exercise(blk, model, 1);
                verify(blk, model);
                blk_unref(blk);
                // An image still held read-write refuses a second open, so the old descriptor must
                // be gone before the next open.
                ASSERT_TRUE(wait_descriptors(file));

                /* What reached the file, seen through a new open. */
                blk = open(fmt, file, m.cache, aio, &msg);
                ASSERT_NE(blk, nullptr) << msg;
                verify(blk, model);
                blk_unref(blk);
                // Only a raw file holds the disk byte for byte, so only it can be compared without
                // going through the block layer.
                if (strcmp(fmt, "raw") == 0) {
                    g_autofree gchar *bytes = nullptr;
                    gsize len = 0;
                    ASSERT_TRUE(g_file_get_contents(file.c_str(), &bytes, &len, nullptr));
                    ASSERT_EQ(len, SIZE);
                    EXPECT_EQ(memcmp(bytes, model.data(), SIZE), 0);
                }
            }
        }
    }
}

TEST_F(DirectIo, ReopenSwitchesDirectIoOnTheHostDescriptor)
{
    constexpr size_t SIZE = 1 << 20;
    for (const char *fmt : formats) {
        for (const char *aio : engines) {
            SCOPED_TRACE(testing::Message() << fmt << ", " << aio);
            std::string file = path(std::string("reopen-") + fmt + "-" + aio);
            create(fmt, file, "1M");
            std::string msg;
            BlockBackend *blk = open(fmt, file, "writeback", aio, &msg);
            ASSERT_NE(blk, nullptr) << msg;
            BlockDriverState *bs = blk_bs(blk);
            // The count while open is the baseline: after a reopen, more descriptors than this
            // mean the replaced handle is still held.
            const size_t descriptors = descriptor_flags(file).size();
            std::vector<uint8_t> model(SIZE, 0);
            exercise(blk, model, 10);
            EXPECT_EQ(image_is_direct(file), 0);

            // Starting from cached, this goes through both directions and enters direct mode a
            // second time.
            for (bool direct : {true, false, true}) {
                SCOPED_TRACE(direct ? "to direct" : "to cached");
                YDict *options = ydict_new();
                ydict_put_bool(options, BDRV_OPT_CACHE_DIRECT, direct);
                Error *err = nullptr;
                // No request may be running while the handle is swapped. The drain is ended before
                // ret is asserted, since a failed assertion leaves the test and would skip it.
                bdrv_subtree_drained_begin(bs);
                BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, options, bs->open_flags);
                int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &err);
                bdrv_subtree_drained_end(bs);
                ASSERT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
                error_free(err);
                /* The handle the reopen replaced is gone before the next one. */
                ASSERT_TRUE(wait_descriptors(file, descriptors));
                // The option was set on the format node; this checks that it reached the protocol
                // node, and the next line that it reached the host descriptor.
                EXPECT_EQ((bs->file->bs->open_flags & BDRV_O_CACHE_DIRECT) != 0, direct);
                EXPECT_EQ(image_is_direct(file), direct ? 1 : 0);
                // Data written in the previous mode must read back in the new one before it is
                // overwritten. The seeds 20 and 30 make each round write bytes that differ from
                // the round before.
                verify(blk, model);
                exercise(blk, model, direct ? 20 : 30);
            }
            blk_unref(blk);
            ASSERT_TRUE(wait_descriptors(file));
            blk = open(fmt, file, "none", aio, &msg);
            ASSERT_NE(blk, nullptr) << msg;
            verify(blk, model);
            blk_unref(blk);
        }
    }
}

/* A loop device over a file in this folder with 4 KiB logical sectors;
 * empty when one cannot be set up here. */
std::string loop_device(const std::string &backing)
{
    std::string cmd = "losetup -f --show --sector-size 4096 '" + backing + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    char line[256] = {};
    bool got = fgets(line, sizeof(line), p) != nullptr;
    // pclose stands first in the condition so that the pipe is closed even when no line was read.
    if (pclose(p) != 0 || !got) {
        return "";
    }
    line[strcspn(line, "\n")] = '\0';
    return line;
}

/* A device of 4 KiB sectors: direct I/O there must work in whole 4 KiB
 * blocks, which the request engine is told through the node's limits. */
TEST_F(DirectIo, FourKiBSectorDevice)
{
    constexpr size_t SIZE = 1 << 20;
    std::string backing = path("loop-backing");
    {
        std::vector<uint8_t> zero(SIZE, 0);
        ASSERT_TRUE(g_file_set_contents(backing.c_str(), (const char *)zero.data(), SIZE, nullptr));
    }
    std::string dev = geteuid() == 0 ? loop_device(backing) : "";
    if (dev.empty()) {
        GTEST_SKIP() << "no loop device with 4 KiB sectors can be set up here";
    }
    // Detaches the device if the test is left early. It waits for the descriptors first, because
    // an open one keeps the device in use.
    struct Detach {
        std::string dev;
        ~Detach()
        {
            if (!dev.empty()) {
                wait_descriptors(dev);
                EXPECT_EQ(system(("losetup -d '" + dev + "'").c_str()), 0);
            }
        }
    } detach{dev};
    // Shared by both engines, since they use the same device one after the other: the second
    // starts from what the first wrote.
    std::vector<uint8_t> model(SIZE, 0);
    for (const char *aio : engines) {
        SCOPED_TRACE(aio);
        std::string msg;
        BlockBackend *blk = open("raw", dev, "none", aio, &msg);
        EXPECT_NE(blk, nullptr) << msg;
        if (!blk) {
            break;
        }
        EXPECT_EQ(image_is_direct(dev), 1);
        EXPECT_EQ(blk_bs(blk)->file->bs->bl.request_alignment, 4096u);
        // The engine name's first letter is the seed, 't' (116) or 'n' (110), so the second
        // engine's writes differ from the data already there.
        exercise(blk, model, aio[0]);
        verify(blk, model);
        blk_unref(blk);
        EXPECT_TRUE(wait_descriptors(dev));
    }
    // Detached before the backing file is read, so the comparison sees the file after the device
    // has let go of it. Clearing the guard's name then stops a second detach.
    EXPECT_EQ(system(("losetup -d '" + dev + "'").c_str()), 0);
    detach.dev.clear();
    g_autofree gchar *bytes = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(backing.c_str(), &bytes, &len, nullptr));
    ASSERT_EQ(len, SIZE);
    EXPECT_EQ(memcmp(bytes, model.data(), SIZE), 0);
}

} // namespace
