/*
 * The nbd protocol driver: file names, data through real servers (nbdkit,
 * nbd-server) compared with what the servers hold, and a scripted server
 * whose malformed replies must each fail the request without being trusted.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "common/certs.h"
#include "common/peer.h"
#include "crypto/tlscreds.h"
#include "crypto/tlscredsx509.h"
#include "yom/object.h"
#include "fake_server.h"
#include "nbd/nbd.h"
#include "yapi/ymp/ydict.h"
#include "yvor/iov.h"

using fakenbd::Bytes;
using fakenbd::Conn;

namespace {

// Fixture for the tests below. Each test gets a fresh fixture object and with it a scratch folder
// of its own, which holds the images, configuration files and server logs and goes away in
// TearDown. Servers are locals of the test body, so they are destroyed before the folder is
// removed.
class NbdDriverTest : public testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        // Runs before each test, so both init helpers are called many times in one process. Nodes
        // need the block layer, and the TLS test also needs the object types registered before it
        // creates credentials.
        testimg::init_block_layer();
        testsupport::init_object_types();
        dir = testimg::make_temp_dir("nbdclient-XXXXXX");
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    // Opens a node by file name with the nbd driver. Returns null on failure, with the error text
    // in `msg` when the caller passes one. A non-null result belongs to the caller, who releases
    // it with blk_unref; that also closes the connection.
    BlockBackend *open(const std::string &url, int flags = BDRV_O_READ_WRITE,
                       std::string *msg = nullptr)
    {
        return testimg::open_backend(url, "nbd", flags, msg);
    }

    /* Opens a node from options alone (consumed), without a file name. */
    BlockBackend *open_options(YDict *options, int flags, std::string *msg)
    {
        ydict_put_str(options, "driver", "nbd");
        Error *err = nullptr;
        // bdrv_open takes over the reference to `options` whether it succeeds or fails, so neither
        // this helper nor its callers release the dictionary, and each open needs a new one.
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, flags, &err);
        *msg = testsupport::take_error(err);
        if (!bs) {
            return nullptr;
        }
        // Write permission is requested only when the flags ask for a writable node. With flags 0
        // the backend asks for consistent reads alone, which is how the second, read-only
        // connections are opened.
        BlockBackend *blk =
            blk_new(BLK_PERM_CONSISTENT_READ | (flags & BDRV_O_READ_WRITE ? BLK_PERM_WRITE : 0),
                    BLK_PERM_ALL);
        // The backend takes its own reference to the node, so the one from bdrv_open is dropped
        // right after. From then on the backend keeps the node alive, and the caller's blk_unref
        // is enough to close it.
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    }

    // Deterministic test data: the same size and seed give the same bytes, so a test can rebuild
    // or compare them without storing a file.
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            // The i >> 9 term tells sectors apart. 512 * 7 is a multiple of 256, so without it
            // every sector would hold the same bytes. With seed 1, byte 0 is 1 and byte 512 is 1 +
            // 3584 + 1 = 3586, which is 2 modulo 256. A sector that lands in its neighbour's place
            // is therefore noticed.
            v[i] = uint8_t(seed + i * 7 + (i >> 9));
        }
        return v;
    }

    // Reads a whole file as bytes. The length is passed to the string because images contain zero
    // bytes, which would otherwise end it early. A file that cannot be read records a test failure
    // and yields an empty string.
    static std::string read_file(const std::string &file)
    {
        gchar *text = nullptr;
        gsize len = 0;
        EXPECT_TRUE(g_file_get_contents(file.c_str(), &text, &len, nullptr));
        std::string s(text ? text : "", len);
        g_free(text);
        return s;
    }

    /* Writes patterns at a few places, reads them back through `blk` and
     * through `check` (another view of the same export). */
    void write_read_patterns(BlockBackend *blk,
                             const std::function<std::string(int64_t, int)> &check)
    {
        // The spots do not overlap and are all multiples of 512: the first sector, 64 KiB at 4096,
        // 12 KiB at 1 MiB, and the sector that ends exactly at 2 MiB. The export must therefore
        // hold at least 2 MiB; the callers use 4 MiB.
        struct {
            int64_t offset;
            int len;
        } spots[] = {{0, 512}, {4096, 65536}, {1 << 20, 3 * 4096}, {(1 << 21) - 512, 512}};
        uint8_t seed = 1;
        for (auto &s : spots) {
            // Every spot gets the next seed, so data that was written to or read from the wrong
            // spot does not match.
            auto data = pattern(size_t(s.len), seed++);
            ASSERT_EQ(blk_pwrite(blk, s.offset, data.data(), s.len, (BdrvRequestFlags)0), s.len);
            std::vector<uint8_t> back(size_t(s.len));
            ASSERT_EQ(blk_pread(blk, s.offset, back.data(), s.len), s.len);
            EXPECT_EQ(back, data);
            // The other view is read before the flush at the end, so a completed write must
            // already be visible there. An ASSERT that fails in this helper returns from the
            // helper alone; the calling test goes on and still reaches its cleanup.
            std::string other = check(s.offset, s.len);
            EXPECT_EQ(other, std::string(data.begin(), data.end())) << "at " << s.offset;
        }
        EXPECT_EQ(blk_flush(blk), 0);
    }
};

TEST_F(NbdDriverTest, FileNames)
{
    // A row with an empty error must parse. If its option list is empty too, as for "nbd:" and
    // "nbd:h:1:exportname=", the name is accepted and must leave the dictionary empty.
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> opts;
        const char *error;
    } cases[] = {
        {"nbd:localhost:10810:exportname=disk",
         {{"server.type", "inet"},
          {"server.host", "localhost"},
          {"server.port", "10810"},
          {"export", "disk"}},
         ""},
        {"nbd:unix:/tmp/sock", {{"server.type", "unix"}, {"server.path", "/tmp/sock"}}, ""},
        {"nbd:", {}, ""},
        {"nbd:h:1:exportname=", {}, ""},
        {"nbx:h:1", {}, "File name string for NBD must start with 'nbd:'"},
        {"nbd://[::1]/NAME",
         {{"server.type", "inet"},
          {"server.host", "::1"},
          {"server.port", "10809"},
          {"export", "NAME"}},
         ""},
        {"nbd+tcp://host:1234",
         {{"server.type", "inet"}, {"server.host", "host"}, {"server.port", "1234"}},
         ""},
        {"nbd+unix:///NAME?socket=/run/s",
         {{"server.type", "unix"}, {"server.path", "/run/s"}, {"export", "NAME"}},
         ""},
        {"nbd+unix://host/NAME?socket=/run/s", {}, "No valid URL specified"},
        {"nbd+unix:///NAME", {}, "No valid URL specified"},
        {"nbd://host/x?socket=/s", {}, "No valid URL specified"},
        {"nbd:///x", {}, "No valid URL specified"},
        {"nbd+ssh://host/x", {}, "No valid URL specified"},
    };
    const BlockDriver *drv = bdrv_find_protocol("nbd://x", true, nullptr);
    ASSERT_NE(drv, nullptr);
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each row needs an empty dictionary: address options left from the row before would be
        // refused together with a file name, as the check after the loop shows.
        YDict *d = ydict_new();
        Error *err = nullptr;
        drv->bdrv_parse_filename(tc.name, d, &err);
        EXPECT_EQ(testsupport::take_error(err), tc.error);
        if (!*tc.error) {
            EXPECT_EQ(ydict_size(d), tc.opts.size());
            for (auto &kv : tc.opts) {
                EXPECT_STREQ(ydict_get_try_str(d, kv.first), kv.second) << kv.first;
            }
        }
        yobject_decref(d);
    }
    /* Address options together with a file name are refused. */
    YDict *d = ydict_new();
    ydict_put_str(d, "server.host", "h");
    Error *err = nullptr;
    drv->bdrv_parse_filename("nbd://h/x", d, &err);
    EXPECT_EQ(testsupport::take_error(err), "Option 'server.host' cannot be used with a file name");
    yobject_decref(d);
    // Each URL scheme is matched to a driver entry by its protocol_name, so the Unix form has to
    // be found under its own name, not under "nbd".
    EXPECT_EQ(bdrv_find_protocol("nbd+unix:///x", true, nullptr)->protocol_name,
              std::string("nbd+unix"));
}

TEST_F(NbdDriverTest, OpenFailures)
{
    std::string msg;
    /* Nothing listens on the port. */
    int port = testpeer::free_loopback_port();
    EXPECT_EQ(open("nbd://127.0.0.1:" + std::to_string(port) + "/x", BDRV_O_READ_WRITE, &msg),
              nullptr);
    EXPECT_FALSE(msg.empty());

    struct {
        std::vector<std::pair<const char *, const char *>> opts;
        const char *error;
    } cases[] = {
        {{{"path", "/s"}, {"host", "h"}}, "path and host may not be used at the same time"},
        {{{"path", "/s"}, {"port", "1"}}, "port may not be used without host"},
        {{{"host", "h"}, {"server.type", "inet"}},
         "Cannot use 'server' and path/host/port at the same time"},
        {{{"export", "x"}}, "NBD server address missing"},
        {{{"host", "127.0.0.1"}, {"tls-creds", "nosuch"}}, "No TLS credentials with id 'nosuch'"},
    };
    // These rows are settled before any server is needed. The last one names a host and an unknown
    // credentials id and expects the message about the id, not one about a failed connection, so
    // the id has to be looked up first.
    for (auto &tc : cases) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "nbd");
        for (auto &kv : tc.opts) {
            ydict_put_str(o, kv.first, kv.second);
        }
        Error *err = nullptr;
        // The open consumes `o` even though it fails, so the dictionary is not released here.
        EXPECT_EQ(bdrv_open(nullptr, nullptr, o, 0, &err), nullptr);
        EXPECT_EQ(testsupport::take_error(err), tc.error);
    }
}

/* nbdkit's memory plugin, with structured replies on and off: patterns
 * written through the node read back through it and through a second
 * connection; flush, zero writes and discards reach the server. */
TEST_F(NbdDriverTest, NbdkitMemory)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    for (bool structured : {true, false}) {
        SCOPED_TRACE(structured ? "structured replies" : "simple replies");
        testpeer::Peer nbdkit;
        std::string why;
        // The server stays in the foreground (-f) as a child that the Peer object can stop. The
        // "{port}" argument is filled in when the server starts, and port() tells afterwards which
        // port it was.
        std::vector<std::string> args = {"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}"};
        if (!structured) {
            args.push_back("--no-sr");
        }
        args.insert(args.end(), {"memory", "4M"});
        ASSERT_TRUE(nbdkit.start(args, path("nbdkit.log"), &why)) << why;
        std::string url = "nbd://127.0.0.1:" + std::to_string(nbdkit.port());

        BlockBackend *blk = open(url);
        ASSERT_NE(blk, nullptr);
        // A second, read-only connection to the same server. What it reads has come from the
        // server, so it shows that the first node's writes really got there and were not just
        // echoed by that node.
        BlockBackend *second = open(url, 0);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(blk_getlength(blk), 4 << 20);

        write_read_patterns(blk, [&](int64_t off, int len) {
            std::string s(size_t(len), '\0');
            EXPECT_EQ(blk_pread(second, off, s.data(), len), len);
            return s;
        });

        std::vector<uint8_t> buf(8192, 0xaa);
        // The write covers bytes 8192 to 16383. The zero write then takes the first 4096 of them
        // and the discard the other 4096, so the two halves of the read below are checked
        // separately.
        ASSERT_EQ(blk_pwrite(blk, 8192, buf.data(), 8192, BDRV_REQ_FUA), 8192);
        EXPECT_EQ(blk_pwrite_zeroes(blk, 8192, 4096, (BdrvRequestFlags)0), 0);
        EXPECT_EQ(blk_pdiscard(blk, 12288, 4096), 0);
        // Filled with 0x55, which is expected in neither half, so a read that reports success
        // without filling the buffer is noticed.
        std::vector<uint8_t> back(8192, 0x55);
        ASSERT_EQ(blk_pread(second, 8192, back.data(), 8192), 8192);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096),
                  std::vector<uint8_t>(4096, 0));
        EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4096, back.end()),
                  std::vector<uint8_t>(4096, 0xaa)); /* a discard may leave the data */

        /* Past the end of the export: the server's error. */
        EXPECT_LT(blk_pread(blk, (4 << 20) - 512, back.data(), 1024), 0);
        blk_unref(second);
        blk_unref(blk);
    }
}

/* nbdkit's file plugin over a sparse file: writes land in the file, and
 * block status reports its holes. */
TEST_F(NbdDriverTest, NbdkitFileBlockStatus)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    std::string file = path("sparse.img");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The truncate makes the whole file one hole and the write then fills the second MiB. The
    // layout is a hole from 0 to 1 MiB, data from 1 to 2 MiB and a hole from 2 to 4 MiB.
    ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
    std::vector<uint8_t> data(1 << 20, 0x5a);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), (ssize_t)data.size());
    ASSERT_EQ(fsync(fd), 0);
    close(fd);

    testpeer::Peer nbdkit;
    std::string why;
    ASSERT_TRUE(nbdkit.start({"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}", "file", file},
                             path("nbdkit.log"), &why))
        << why;
    BlockBackend *blk = open("nbd://127.0.0.1:" + std::to_string(nbdkit.port()));
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);

    /* Walk the map and compare with the file's holes. */
    fd = ::open(file.c_str(), O_RDONLY);
    int64_t off = 0;
    int extents = 0;
    while (off < (4 << 20)) {
        int64_t pnum = 0, map = 0;
        BlockDriverState *f = nullptr;
        int ret = bdrv_block_status(bs, off, (4 << 20) - off, &pnum, &map, &f);
        ASSERT_GE(ret, 0);
        // Each step must make progress; with a length of 0 the walk would stay at the same offset
        // forever.
        ASSERT_GT(pnum, 0);
        // SEEK_DATA returns the offset itself when it lies in data, the start of the next data
        // when it lies in a hole, and -1 when no data follows. SEEK_HOLE counts the end of the
        // file as a hole, so it finds one for data too.
        off_t next_hole = lseek(fd, off, SEEK_HOLE);
        off_t next_data = lseek(fd, off, SEEK_DATA);
        bool file_has_data = next_data == off;
        EXPECT_EQ((ret & BDRV_BLOCK_HAS_DATA) != 0, file_has_data) << "at " << off;
        // An extent may be shorter than the file's own but must not cross into the next one. At 0
        // the next data is at 1 MiB, so that is the limit; at 1 MiB the next hole, at 2 MiB, is;
        // at 2 MiB SEEK_DATA gives -1 and the limit is the end, 4 MiB.
        EXPECT_LE(off + pnum, file_has_data ? next_hole : (next_data < 0 ? 4 << 20 : next_data));
        off += pnum;
        extents++;
    }
    close(fd);
    // At least hole, data, hole. More are accepted, since one stretch may be reported in several
    // pieces.
    EXPECT_GE(extents, 3);

    // Comes after the walk because these writes fill parts of the holes it checks. The other view
    // here is the file on disk, read without going through NBD.
    write_read_patterns(
        blk, [&](int64_t o, int len) { return read_file(file).substr(size_t(o), size_t(len)); });
    blk_unref(blk);
}

/* nbdkit's memory plugin with an export of 1000001 bytes, not a multiple
 * of 512: the node is a whole number of sectors, and what lies past the
 * export's end inside the last sector reads as zeroes, takes zeroes but no
 * other data, and is a hole that reads as zeroes. With the node's own
 * 512-byte alignment (requests reach past the end from inside), also over
 * simple replies, and with a server minimum block of 1 (requests then also
 * start past the end). */
TEST_F(NbdDriverTest, NbdkitExportOfUnalignedSize)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    TESTPEER_REQUIRE_TOOL("nbdcopy");
    // 1000001 rounds up to 1954 sectors, 1000448 bytes. The last sector starts at 999936, so 65 of
    // its bytes belong to the export and the 447 after them exist only in the node.
    const int64_t size = 1000001, node_end = 1000448, last_sector = node_end - 512;
    struct {
        const char *what;
        std::vector<std::string> args;
        bool structured, byte_blocks;
    } cases[] = {
        {"alignment 512", {"memory", "1000001"}, true, false},
        {"simple replies", {"--no-sr", "memory", "1000001"}, false, false},
        {"minimum block 1",
         {"--filter=blocksize-policy", "memory", "1000001", "blocksize-minimum=1"},
         true,
         true},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        const bool byte_blocks = tc.byte_blocks;
        testpeer::Peer nbdkit;
        std::string why;
        std::vector<std::string> args = {"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        ASSERT_TRUE(nbdkit.start(args, path("nbdkit.log"), &why)) << why;
        std::string url = "nbd://127.0.0.1:" + std::to_string(nbdkit.port());
        BlockBackend *blk = open(url);
        ASSERT_NE(blk, nullptr);
        BlockDriverState *bs = blk_bs(blk);
        EXPECT_EQ(blk_getlength(blk), node_end);
        // The node takes over a minimum block of 1 from the server. Without one it keeps 512, and
        // the block layer widens smaller requests to whole sectors before the driver sees them.
        EXPECT_EQ(bs->bl.request_alignment, byte_blocks ? 1u : 512u);

        /* Block status of the untouched last sector: all of it a hole
         * (without structured replies the server has no map: data). */
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(bs, last_sector, 512, &pnum, &map, &file);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(pnum, 512);
        // The two flags swap with structured replies: with them the server can report the hole,
        // without them the range counts as data and nothing is claimed about zeroes.
        EXPECT_EQ((ret & BDRV_BLOCK_HAS_DATA) != 0, !tc.structured);
        EXPECT_EQ((ret & BDRV_BLOCK_READS_ZERO) != 0, tc.structured);

        /* The whole export in through nbdcopy, read back through the node
         * with zeroes after the export's end. */
        auto data = pattern(size_t(size), 3);
        std::string in = path("in.raw"), out = path("out.raw");
        ASSERT_TRUE(g_file_set_contents(in.c_str(), (const char *)data.data(), size, nullptr));
        // nbdcopy writes over a connection of its own while the node stays open, so the node has
        // to fetch the new content from the server afterwards.
        testtool::Tool t = testtool::run_tool({"nbdcopy", in, url});
        ASSERT_EQ(t.status, 0) << t.out;
        // Filled with 0xff so that the 447 bytes past the export's end have to be zeroed by the
        // read itself; the server has no bytes for them.
        std::vector<uint8_t> all(size_t(node_end), 0xff);
        ASSERT_EQ(blk_pread(blk, 0, all.data(), int(node_end)), int(node_end));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + size, all.end()),
                  std::vector<uint8_t>(size_t(node_end - size), 0));

        /* Block status now: data up to the end, the rest of the sector
         * goes with it; past the end alone (only reachable with byte
         * blocks) a hole that reads as zeroes. */
        ret = bdrv_block_status(bs, last_sector, 512, &pnum, &map, &file);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(pnum, 512);
        EXPECT_TRUE(ret & BDRV_BLOCK_HAS_DATA);
        if (byte_blocks) {
            ret = bdrv_block_status(bs, size, node_end - size, &pnum, &map, &file);
            ASSERT_GE(ret, 0);
            EXPECT_EQ(pnum, node_end - size);
            EXPECT_FALSE(ret & BDRV_BLOCK_HAS_DATA);
            EXPECT_TRUE(ret & BDRV_BLOCK_READS_ZERO);
        }

        /* Writes at the end: the last bytes land; past the end only zeroes
         * are taken, and a refused write changes nothing. */
        struct {
            int64_t offset;
            std::vector<uint8_t> bytes;
            int ret;
        } writes[] = {
            {size - 3, {0xe1, 0xe2, 0xe3}, 3},
            {size - 1, {0xe4, 0, 0, 0}, 4},
            {size, std::vector<uint8_t>(size_t(node_end - size), 0), int(node_end - size)},
            {size, {0x01}, -ENOSPC},
            {size - 2, {0xaa, 0xbb, 0, 0, 0x02}, -ENOSPC},
            {last_sector, std::vector<uint8_t>(512, 0x55), -ENOSPC},
        };
        // The rows run in order on one node. The first stores e1 e2 e3 in the last three bytes.
        // The second replaces e3 with e4 and has three zeroes past the end, yet returns the full
        // 4. In the fifth only the last byte, 0x02, is non-zero past the end, and the whole write
        // must still fail, with 0xaa and 0xbb not stored.
        for (auto &w : writes) {
            SCOPED_TRACE(w.offset);
            EXPECT_EQ(
                blk_pwrite(blk, w.offset, w.bytes.data(), int(w.bytes.size()), (BdrvRequestFlags)0),
                w.ret);
        }
        // The expected content takes in the accepted writes alone: e1 and e2 from the first row
        // and e4 from the second. Any trace of the refused rows, such as 0xaa, 0xbb or 0x55, makes
        // the comparisons below fail.
        data[size - 3] = 0xe1;
        data[size - 2] = 0xe2;
        data[size - 1] = 0xe4;
        std::vector<uint8_t> last(512, 0xff);
        ASSERT_EQ(blk_pread(blk, last_sector, last.data(), 512), 512);
        EXPECT_TRUE(std::equal(data.begin() + last_sector, data.end(), last.begin()));
        EXPECT_EQ(std::vector<uint8_t>(last.begin() + (size - last_sector), last.end()),
                  std::vector<uint8_t>(size_t(node_end - size), 0));
        uint8_t byte = 0;
        // A one-byte read of the export's last byte. With 512-byte alignment it is widened to the
        // sector that runs past the end, so the driver has to fill the tail and still hand back
        // the right byte.
        ASSERT_EQ(blk_pread(blk, size - 1, &byte, 1), 1);
        EXPECT_EQ(byte, 0xe4);

        /* What the server holds, through an independent client. */
        EXPECT_EQ(blk_flush(blk), 0);
        t = testtool::run_tool({"nbdcopy", url, out});
        ASSERT_EQ(t.status, 0) << t.out;
        // Compares the length as well: the copy must be 1000001 bytes, so writing zeroes past the
        // end has not made the export longer.
        EXPECT_EQ(read_file(out), std::string(data.begin(), data.end()));

        /* Zero writes, discards and flushes over the end; with byte blocks
         * also wholly past it. */
        EXPECT_EQ(
            blk_pwrite_zeroes(blk, size - 100, int(node_end - size + 100), (BdrvRequestFlags)0), 0);
        EXPECT_EQ(blk_pwrite_zeroes(blk, last_sector, 512, BDRV_REQ_MAY_UNMAP), 0);
        EXPECT_EQ(blk_pdiscard(blk, last_sector, 512), 0);
        if (byte_blocks) {
            EXPECT_EQ(blk_pwrite_zeroes(blk, size, int(node_end - size), (BdrvRequestFlags)0), 0);
            EXPECT_EQ(blk_pdiscard(blk, size + 1, int(node_end - size - 1)), 0);
        }
        EXPECT_EQ(blk_flush(blk), 0);
        ASSERT_EQ(blk_pread(blk, last_sector, last.data(), 512), 512);
        // The zero writes have covered the whole sector before the discard, so zeroes are expected
        // whether or not the discard drops anything.
        EXPECT_EQ(last, std::vector<uint8_t>(512, 0));
        blk_unref(blk);
    }
}

/* nbdkit with a minimum block of 4096 that it enforces, with its default
 * maximum (0xffffffff) and with a maximum of 32 MiB: the node aligns to the
 * minimum either way, so unaligned reads, writes and zero writes work and
 * the server holds what was written. */
TEST_F(NbdDriverTest, NbdkitMinimumBlockIsKept)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    TESTPEER_REQUIRE_TOOL("nbdcopy");
    const int size = 1 << 20;
    // An empty string stands for the server's default maximum: no argument is added for it.
    for (const char *maximum : {"", "blocksize-maximum=32M"}) {
        SCOPED_TRACE(maximum);
        testpeer::Peer nbdkit;
        std::string why;
        // With the error policy nbdkit rejects a request that breaks the minimum instead of
        // splitting or padding it, so one misaligned request from the driver fails the test.
        std::vector<std::string> args = {"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}",
                                         "--filter=blocksize-policy", "memory", "1M",
                                         "blocksize-minimum=4096", "blocksize-error-policy=error"};
        if (*maximum) {
            args.push_back(maximum);
        }
        ASSERT_TRUE(nbdkit.start(args, path("nbdkit.log"), &why)) << why;
        std::string url = "nbd://127.0.0.1:" + std::to_string(nbdkit.port());
        BlockBackend *blk = open(url);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 4096u);
        // The transfer limit is the same in both rounds: the server's larger default does not
        // raise it above the client's own buffer limit.
        EXPECT_EQ(blk_bs(blk)->bl.max_transfer, uint32_t(NBD_MAX_BUFFER_SIZE));

        // `model` mirrors what the export must hold. The write covers 1000 to 10999, so with
        // 4096-byte blocks the first and last block are read, changed and written back. The zero
        // write clears 3000 to 3699 inside the first block.
        std::vector<uint8_t> model(size_t(size), 0);
        auto data = pattern(10000, 9);
        ASSERT_EQ(blk_pwrite(blk, 1000, data.data(), 10000, (BdrvRequestFlags)0), 10000);
        std::copy(data.begin(), data.end(), model.begin() + 1000);
        ASSERT_EQ(blk_pwrite_zeroes(blk, 3000, 700, (BdrvRequestFlags)0), 0);
        std::fill_n(model.begin() + 3000, 700, 0);
        std::vector<uint8_t> back(777);
        // Straddles the edge of the zeroed range: the first 100 bytes, 2900 to 2999, come from the
        // pattern and the other 677 are zeroes.
        ASSERT_EQ(blk_pread(blk, 2900, back.data(), 777), 777);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin() + 2900));
        EXPECT_EQ(blk_flush(blk), 0);

        std::string out = path("out.raw");
        testtool::Tool t = testtool::run_tool({"nbdcopy", url, out});
        ASSERT_EQ(t.status, 0) << t.out;
        // The whole export is compared, so bytes around the unaligned writes that were damaged
        // while blocks were rewritten show up too.
        EXPECT_EQ(read_file(out), std::string(model.begin(), model.end()));
        blk_unref(blk);
    }
}

/* nbd-server with an export over a file, set up by a config file. It
 * serves one connection only when kept in the foreground, so it runs as a
 * daemon and is stopped through its pid file. */
TEST_F(NbdDriverTest, NbdServerFileExport)
{
    TESTPEER_REQUIRE_TOOL("nbd-server");
    std::string file = path("export.img");
    std::string data(4 << 20, '\0');
    ASSERT_TRUE(g_file_set_contents(file.c_str(), data.data(), gssize(data.size()), nullptr));

    bool up = false;
    // A free port can be taken by another process before the daemon binds it, so a start that does
    // not come up is tried again with a new port and a new configuration, up to five times.
    for (int attempt = 0; attempt < 5 && !up; attempt++) {
        int port = testpeer::free_loopback_port();
        // The section name, disk, is the export name that clients ask for in the URL; exportname
        // is the file behind it.
        std::string conf =
            "[generic]\n    listenaddr = 127.0.0.1\n    port = " + std::to_string(port) +
            "\n    allowlist = false\n[disk]\n    exportname = " + file + "\n";
        ASSERT_TRUE(g_file_set_contents(path("nbd.conf").c_str(), conf.c_str(), -1, nullptr));
        std::string pidfile = path("nbd.pid");
        std::string cmd = "'" + testtool::find_tool("nbd-server") + "' -C '" + path("nbd.conf") +
                          "' -p '" + pidfile + "' >>'" + path("nbd-server.log") + "' 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << testpeer::Peer::read_log(path("nbd-server.log"));
        // The command returns once the daemon has detached, and its exit status of 0 does not show
        // that the port is open. So the test waits until a connection is accepted.
        up = testpeer::Peer::wait_until([&] { return testpeer::port_accepts(port); }, 20000);
        auto stop = [&] {
            std::string pid = testpeer::Peer::read_log(pidfile);
            // An empty or missing pid file gives 0 here. Process id 0 would send the signal to the
            // test's own process group, so nothing is sent then.
            if (atoi(pid.c_str()) > 0) {
                kill(atoi(pid.c_str()), SIGTERM);
            }
        };
        if (!up) {
            stop();
            continue;
        }
        std::string msg;
        BlockBackend *blk =
            open("nbd://127.0.0.1:" + std::to_string(port) + "/disk", BDRV_O_READ_WRITE, &msg);
        // Not an ASSERT: returning from the test here would skip stop() and leave the daemon
        // running after the test.
        EXPECT_NE(blk, nullptr) << msg;
        if (blk) {
            EXPECT_EQ(blk_getlength(blk), 4 << 20);
            write_read_patterns(blk, [&](int64_t o, int len) {
                return read_file(file).substr(size_t(o), size_t(len));
            });
            // An unknown export name has to fail while the first connection is still open, and
            // must not disturb it.
            EXPECT_EQ(open("nbd://127.0.0.1:" + std::to_string(port) + "/nosuch", BDRV_O_READ_WRITE,
                           &msg),
                      nullptr);
            EXPECT_FALSE(msg.empty());
            blk_unref(blk);
        }
        stop();
    }
    EXPECT_TRUE(up) << testpeer::Peer::read_log(path("nbd-server.log"));
}

/* An IPv6 literal connects, and the node's file name parses back. */
TEST_F(NbdDriverTest, Ipv6FileNameRoundTrips)
{
    fakenbd::Export e;
    fakenbd::TcpServer server(
        [&](Conn &c) {
            if (fakenbd::handshake(c, e)) {
                fakenbd::serve_rest(c);
            }
        },
        true);
    if (server.port < 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    BlockBackend *blk = open(server.url("disk"));
    ASSERT_NE(blk, nullptr);
    // The node's own name for itself must be the URL it was opened with, brackets around the
    // address included; without them the colons of the address could not be told from the one
    // before the port.
    EXPECT_EQ(std::string(blk_bs(blk)->exact_filename), server.url("disk"));
    blk_unref(blk);
}

TEST_F(NbdDriverTest, ReadOnlyExportRefusesWriteAccess)
{
    fakenbd::Export e;
    e.flags |= NBD_FLAG_READ_ONLY;
    // The server does no more than the handshake. The refusal comes from the client when it sees
    // the read-only flag there, before any request is sent.
    fakenbd::TcpServer server([&](Conn &c) { fakenbd::handshake(c, e); });
    std::string msg;
    EXPECT_EQ(open(server.url(), BDRV_O_READ_WRITE, &msg), nullptr);
    EXPECT_EQ(msg, "request for write access conflicts with read-only export");
}

/* A server that disconnects in the middle of a request: -EIO, no hang, and
 * every later request fails too. */
TEST_F(NbdDriverTest, ServerDisconnectMidRequest)
{
    fakenbd::Export e;
    fakenbd::TcpServer server([&](Conn &c) {
        if (!fakenbd::handshake(c, e)) {
            return;
        }
        NBDRequest req;
        if (c.read_request(&req)) {
            /* Half a reply header, then gone. */
            Bytes b;
            // Sends 6 bytes, the magic and the flags, of a structured reply header of 20. The
            // handler then returns and the connection ends, so the client is left waiting in the
            // middle of the header.
            fakenbd::put32(b, NBD_STRUCTURED_REPLY_MAGIC);
            fakenbd::put16(b, 0);
            c.send(b);
        }
    });
    BlockBackend *blk = open(server.url());
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 4096), -EIO);
    // The first failure has ended the session. Later requests, reads and writes alike, must fail
    // at once with the same error instead of waiting for a server that is gone.
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 4096), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 4096, (BdrvRequestFlags)0), -EIO);
    blk_unref(blk);
}

/* A read of 4096 bytes at 4096 answered by one scripted reply per row. */
struct ReadCase {
    const char *what;
    // Gets the handle of the request, which a reply has to repeat for the client to match it; one
    // row changes it on purpose.
    std::function<void(Conn &, uint64_t handle)> reply;
    int ret;      /* expected result */
    uint8_t fill; /* when ret is 4096: the bytes the buffer must hold */
};

Bytes error_payload(uint32_t err, const std::string &msg, int16_t extra_len = 0)
{
    Bytes p;
    fakenbd::put32(p, err);
    // `extra_len` makes the stated message length differ from the real one. For "ab" with 10 extra
    // the chunk claims 12 bytes of message and carries 2.
    fakenbd::put16(p, uint16_t(msg.size() + extra_len));
    fakenbd::put(p, msg);
    return p;
}

TEST_F(NbdDriverTest, MalformedReadRepliesAreRefused)
{
    // Not zero, so that a reply can also start too early: R - 1 covers 4095 to 8190. In the
    // wrapping row UINT64_MAX - 10 plus 4096 comes out as 4085, below the request's end at 8192,
    // so comparing only that sum with the end would let it pass.
    const uint64_t R = 4096; /* request offset */
    const Bytes ones(4096, 1);
    const ReadCase cases[] = {
        {"one data chunk",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R, ones); }, 4096, 1},
        {"two pieces out of order, then NONE",
         [&](Conn &c, uint64_t h) {
             // The second half arrives first, and neither piece carries the DONE flag. The request
             // completes with the empty chunk that follows, and together the pieces cover all 4096
             // bytes.
             c.data_chunk(0, h, R + 2048, Bytes(2048, 1));
             c.hole_chunk(0, h, R, 2048);
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, h, {});
         },
         4096, 0xff /* checked by hand below */},
        {"hole over the whole request reads zeroes",
         [&](Conn &c, uint64_t h) { c.hole_chunk(NBD_REPLY_FLAG_DONE, h, R, 4096); }, 4096, 0},
        {"simple reply when structured was agreed",
         [&](Conn &c, uint64_t h) { c.simple_reply(h, 0, ones); }, -EINVAL, 0},
        {"data before the request",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R - 1, ones); }, -EINVAL,
         0},
        {"data past the request",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R + 1, ones); }, -EINVAL,
         0},
        {"data larger than the request",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R, Bytes(8192, 1)); },
         -EINVAL, 0},
        {"data chunk without data",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R, {}); }, -EINVAL, 0},
        {"offset far beyond, wrapping",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, UINT64_MAX - 10, ones); },
         -EINVAL, 0},
        {"hole of the wrong size",
         [&](Conn &c, uint64_t h) {
             // The hole's size is written with 16 bits instead of 32, so the payload is 10 bytes
             // where 12 are needed. The values themselves would be valid.
             Bytes p;
             fakenbd::put64(p, R);
             fakenbd::put16(p, 4096);
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_HOLE, h, p);
         },
         -EINVAL, 0},
        {"empty hole", [&](Conn &c, uint64_t h) { c.hole_chunk(NBD_REPLY_FLAG_DONE, h, R, 0); },
         -EINVAL, 0},
        {"hole past the request",
         [&](Conn &c, uint64_t h) { c.hole_chunk(NBD_REPLY_FLAG_DONE, h, R + 4096, 1); }, -EINVAL,
         0},
        {"done after half the request",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h, R, Bytes(2048, 1)); },
         -EIO, 0},
        {"NONE alone", [&](Conn &c, uint64_t h) { c.chunk(NBD_REPLY_FLAG_DONE, 0, h, {}); }, -EIO,
         0},
        {"overlapping pieces",
         [&](Conn &c, uint64_t h) {
             // The pieces cover 4096 to 7095 and 6144 to 8191. Each lies inside the request and
             // together they fill it, so their 952 shared bytes are the one thing wrong.
             c.data_chunk(0, h, R, Bytes(3000, 1));
             c.data_chunk(NBD_REPLY_FLAG_DONE, h, R + 2048, Bytes(2048, 1));
         },
         -EINVAL, 0},
        {"NONE without DONE", [&](Conn &c, uint64_t h) { c.chunk(0, NBD_REPLY_TYPE_NONE, h, {}); },
         -EINVAL, 0},
        {"NONE with a payload",
         [&](Conn &c, uint64_t h) { c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, h, {1}); },
         -EINVAL, 0},
        {"block status chunk for a read",
         [&](Conn &c, uint64_t h) {
             // Twelve bytes is the right length for a context id and one extent, so the row is
             // refused for the chunk type, which does not belong to a read.
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, h, Bytes(12, 0));
         },
         -EINVAL, 0},
        {"payload too large",
         [&](Conn &c, uint64_t h) { c.chunk(NBD_REPLY_FLAG_DONE, 77, h, Bytes(2000, 0)); }, -EINVAL,
         0},
        {"error chunk with error 0",
         [&](Conn &c, uint64_t h) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, h, error_payload(0, ""));
         },
         -EINVAL, 0},
        {"error chunk message longer than the chunk",
         [&](Conn &c, uint64_t h) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, h, error_payload(5, "ab", 10));
         },
         -EINVAL, 0},
        {"error chunk too short",
         [&](Conn &c, uint64_t h) {
             // Holds the error number alone. An error payload needs at least 6 bytes, since a
             // 16-bit message length follows the number.
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, h, {0, 0, 0, 5});
         },
         -EINVAL, 0},
        {"unknown handle",
         [&](Conn &c, uint64_t h) { c.data_chunk(NBD_REPLY_FLAG_DONE, h ^ 0x100, R, ones); }, -EIO,
         0},
        {"bad magic",
         [&](Conn &c, uint64_t) {
             Bytes b(16, 0x42);
             c.send(b);
         },
         -EIO, 0},
    };
    // The expected errors fall into two groups. A reply that breaks the protocol's rules gives
    // -EINVAL. One that ends with bytes of the request still uncovered, or that cannot be matched
    // to a request or recognised as a reply, gives -EIO.
    for (const ReadCase &rc : cases) {
        SCOPED_TRACE(rc.what);
        fakenbd::Export e;
        fakenbd::TcpServer server([&](Conn &c) {
            if (!fakenbd::handshake(c, e)) {
                return;
            }
            NBDRequest req;
            if (!c.read_request(&req)) {
                return;
            }
            EXPECT_EQ(req.type, NBD_CMD_READ);
            EXPECT_EQ(req.from, R);
            rc.reply(c, req.handle);
            // After the scripted reply the server goes on serving, so that requests sent while the
            // node is closed find someone at the other end.
            fakenbd::serve_rest(c);
        });
        BlockBackend *blk = open(server.url());
        ASSERT_NE(blk, nullptr);
        // Filled with 0xff so that a hole has to be turned into zeroes by the client; bytes it
        // left alone would show.
        std::vector<uint8_t> buf(4096, 0xff);
        int ret = blk_pread(blk, int64_t(R), buf.data(), 4096);
        EXPECT_EQ(ret, rc.ret);
        // A fill of 0xff marks the row with mixed content. There the hole gives a first half of
        // zeroes and the data chunk a second half of ones.
        if (ret == 4096 && rc.fill != 0xff) {
            EXPECT_EQ(buf, std::vector<uint8_t>(4096, rc.fill));
        } else if (ret == 4096) {
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 2048), Bytes(2048, 0));
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 2048, buf.end()), Bytes(2048, 1));
        }
        blk_unref(blk);
    }
}

/* Many disjoint pieces in one read are bounded. */
TEST_F(NbdDriverTest, TooManyReadPiecesAreRefused)
{
    fakenbd::Export e;
    fakenbd::TcpServer server([&](Conn &c) {
        if (!fakenbd::handshake(c, e)) {
            return;
        }
        NBDRequest req;
        if (!c.read_request(&req)) {
            return;
        }
        Bytes all;
        // Sends 65537 chunks of one byte at the even offsets 0 to 131072. They leave gaps, so they
        // cannot be merged into longer ranges, and they all lie inside the 256 KiB read. Each
        // chunk is valid by itself; their number is what must be refused. The loop also stops when
        // the client has closed the connection.
        for (uint64_t i = 0; i < (1 << 17) + 2 && !c.broken; i += 2) {
            Bytes b;
            fakenbd::put32(b, NBD_STRUCTURED_REPLY_MAGIC);
            fakenbd::put16(b, 0);
            fakenbd::put16(b, NBD_REPLY_TYPE_OFFSET_DATA);
            fakenbd::put64(b, req.handle);
            // The payload is an 8-byte offset and one byte of data.
            fakenbd::put32(b, 9);
            fakenbd::put64(b, req.from + i);
            b.push_back(1);
            all.insert(all.end(), b.begin(), b.end());
            // Chunks of 29 bytes each are collected and sent about 64 KiB at a time, so there is
            // no separate send for each of them.
            if (all.size() > 65536) {
                c.send(all);
                all.clear();
            }
        }
        c.send(all);
        fakenbd::serve_rest(c);
    });
    BlockBackend *blk = open(server.url());
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(1 << 18);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 1 << 18), -EINVAL);
    blk_unref(blk);
}

/* A server error is the mapped error number and does not break the
 * session; a flush without the flag sends nothing. */
TEST_F(NbdDriverTest, ServerErrorsKeepTheSession)
{
    fakenbd::Export e;
    // Without this flag the server does not offer flushes, so the client has to report success for
    // one without sending it.
    e.flags &= uint16_t(~NBD_FLAG_SEND_FLUSH);
    std::vector<uint16_t> seen;
    fakenbd::TcpServer server([&](Conn &c) {
        if (!fakenbd::handshake(c, e)) {
            return;
        }
        NBDRequest req;
        int n = 0;
        while (c.read_request(&req)) {
            seen.push_back(req.type);
            // The data of a write follows its header on the same stream. It has to be read even
            // though the write is refused, or the next request header would be taken from it.
            if (req.type == NBD_CMD_WRITE) {
                c.read_bytes(req.len);
            }
            // The replies go by the order in which requests arrive, so this script and the calls
            // on the client below must be kept in step.
            switch (n++) {
            case 0: /* write: simple error 28 */
                // A simple reply is accepted here although structured replies were agreed; that is
                // refused for a read, as the table of malformed replies shows.
                c.simple_reply(req.handle, 28);
                break;
            case 1: /* read: structured error with offset, message */
                c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR_OFFSET, req.handle, [] {
                    Bytes p = error_payload(1, "no");
                    fakenbd::put64(p, 0);
                    return p;
                }());
                break;
            case 2: /* read: wire 75 */
                c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, req.handle,
                        error_payload(75, ""));
                break;
            default:
                c.data_chunk(NBD_REPLY_FLAG_DONE, req.handle, req.from, Bytes(req.len, 3));
                break;
            }
        }
    });
    BlockBackend *blk = open(server.url());
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(std::string(blk_bs(blk)->exact_filename), server.url());
    std::vector<uint8_t> buf(512);
    // The wire numbers 28, 1 and 75 come back as -ENOSPC, -EPERM and -EOVERFLOW. The read after
    // them must still succeed on the same connection.
    EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 512, (BdrvRequestFlags)0), -ENOSPC);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EPERM);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EOVERFLOW);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), 512);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 3));
    blk_unref(blk);
    // `seen` is filled by the server's thread. Closing the node ends its read loop, and the join
    // makes sure the thread is done with the vector before it is compared. Joining before the
    // close would wait for a client that is still connected.
    server.join();
    // There is no flush in the list, neither from the explicit call between the reads nor from
    // closing the node.
    EXPECT_EQ(seen, (std::vector<uint16_t>{NBD_CMD_WRITE, NBD_CMD_READ, NBD_CMD_READ, NBD_CMD_READ,
                                           NBD_CMD_DISC}));
}

// One row of the block status table. A negative `ret` is the exact error expected, and `pnum` is
// then not looked at. Otherwise `ret` holds the expected data and zero flags and `pnum` the length
// of the extent.
struct StatusCase {
    const char *what;
    std::function<void(Conn &, const NBDRequest &)> reply;
    int ret;
    int64_t pnum;
};

// Builds the payload of a status chunk with one extent: the context id, then the extent's length
// and flags. The rows that succeed use id 7; the row with id 8 must be refused.
Bytes status_payload(uint32_t id, uint32_t len, uint32_t flags)
{
    Bytes p;
    fakenbd::put32(p, id);
    fakenbd::put32(p, len);
    fakenbd::put32(p, flags);
    return p;
}

TEST_F(NbdDriverTest, BlockStatusReplies)
{
    const StatusCase cases[] = {
        {"hole that reads zero",
         [](Conn &c, const NBDRequest &r) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, 8192, NBD_STATE_HOLE | NBD_STATE_ZERO));
         },
         BDRV_BLOCK_READS_ZERO, 8192},
        {"extent cut to the node's alignment",
         [](Conn &c, const NBDRequest &r) {
             // 34080 bytes are 66 whole sectors and a rest, so the node reports 66 * 512 = 33792.
             // A hole without the zero flag promises nothing about its content, so neither flag is
             // expected.
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, 34080, NBD_STATE_HOLE));
         },
         0, 33792},
        {"extent below the node's alignment is data",
         [](Conn &c, const NBDRequest &r) {
             // Rounding 100 down to the alignment would leave 0 and a caller's walk would stop
             // moving. The node reports one whole sector instead, and as data, since the rest of
             // that sector is unknown.
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, 100, NBD_STATE_HOLE | NBD_STATE_ZERO));
         },
         BDRV_BLOCK_HAS_DATA, 512},
        {"two status chunks",
         [](Conn &c, const NBDRequest &r) {
             c.chunk(0, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle, status_payload(7, 512, 0));
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, 512, 0));
         },
         -EINVAL, 0},
        {"wrong context id",
         [](Conn &c, const NBDRequest &r) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(8, 512, 0));
         },
         -EINVAL, 0},
        {"extent longer than asked",
         [](Conn &c, const NBDRequest &r) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, r.len + 512, 0));
         },
         -EINVAL, 0},
        {"empty extent",
         [](Conn &c, const NBDRequest &r) {
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle,
                     status_payload(7, 0, 0));
         },
         -EINVAL, 0},
        {"two extents",
         [](Conn &c, const NBDRequest &r) {
             // Two well-formed extents under the right context id. They are refused because the
             // request asked for exactly one, which the test checks with `req_one`.
             Bytes p = status_payload(7, 512, 0);
             fakenbd::put32(p, 512);
             fakenbd::put32(p, 0);
             c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, r.handle, p);
         },
         -EINVAL, 0},
        {"no extent",
         [](Conn &c, const NBDRequest &r) { c.chunk(NBD_REPLY_FLAG_DONE, 0, r.handle, {}); }, -EIO,
         0},
        {"data chunk",
         [](Conn &c, const NBDRequest &r) {
             c.data_chunk(NBD_REPLY_FLAG_DONE, r.handle, r.from, {1});
         },
         -EINVAL, 0},
    };
    for (const StatusCase &sc : cases) {
        SCOPED_TRACE(sc.what);
        fakenbd::Export e;
        bool req_one = false;
        fakenbd::TcpServer server([&](Conn &c) {
            if (!fakenbd::handshake(c, e)) {
                return;
            }
            NBDRequest req;
            if (c.read_request(&req)) {
                EXPECT_EQ(req.type, NBD_CMD_BLOCK_STATUS);
                req_one = req.flags & NBD_CMD_FLAG_REQ_ONE;
                sc.reply(c, req);
            }
            fakenbd::serve_rest(c);
        });
        BlockBackend *blk = open(server.url());
        ASSERT_NE(blk, nullptr);
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(blk_bs(blk), 0, 65536, &pnum, &map, &file);
        if (sc.ret < 0) {
            EXPECT_EQ(ret, sc.ret);
        } else {
            // Other status bits may be set as well, so the result is cut down to the two flags
            // that the rows describe.
            EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_READS_ZERO), sc.ret);
            EXPECT_EQ(pnum, sc.pnum);
        }
        blk_unref(blk);
        // The flag is set in the server's thread, so it is read after the join, and the join comes
        // after the close that lets the thread finish.
        server.join();
        EXPECT_TRUE(req_one);
    }

    /* Without the context the whole range is data, and nothing is sent. */
    fakenbd::Export e;
    e.base_allocation = false;
    fakenbd::TcpServer server([&](Conn &c) {
        if (!fakenbd::handshake(c, e)) {
            return;
        }
        NBDRequest req;
        // The first request must be the flush from closing the node. A block status request would
        // arrive here in its place and fail the type check.
        EXPECT_TRUE(c.read_request(&req));
        EXPECT_EQ(req.type, NBD_CMD_FLUSH); /* the close's flush comes first */
        c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, req.handle, {});
        EXPECT_TRUE(c.read_request(&req));
        EXPECT_EQ(req.type, NBD_CMD_DISC);
    });
    BlockBackend *blk = open(server.url());
    ASSERT_NE(blk, nullptr);
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int ret = bdrv_block_status(blk_bs(blk), 0, 65536, &pnum, &map, &file);
    EXPECT_EQ(ret & BDRV_BLOCK_HAS_DATA, BDRV_BLOCK_HAS_DATA);
    EXPECT_EQ(pnum, 65536);
    blk_unref(blk);
}

// Result of one asynchronous request. The start value 1 means still pending: these reads complete
// with 0 or a negative error, so a completion cannot be mistaken for it.
struct AioDone {
    int ret = 1;
};
void aio_done(void *opaque, int ret)
{
    static_cast<AioDone *>(opaque)->ret = ret;
}

/* Sixteen requests are in flight at most; the seventeenth is sent only
 * after a reply frees a slot. */
TEST_F(NbdDriverTest, SeventeenthRequestWaitsForASlot)
{
    fakenbd::Export e;
    // Starts as true, so a server thread that gives up before the poll makes the test fail instead
    // of passing unnoticed.
    bool seventeenth_early = true;
    fakenbd::TcpServer server([&](Conn &c) {
        if (!fakenbd::handshake(c, e)) {
            return;
        }
        // Takes in sixteen requests without answering one, so that all the client's slots are in
        // use at the same time.
        std::vector<NBDRequest> reqs(16);
        for (auto &r : reqs) {
            if (!c.read_request(&r)) {
                return;
            }
        }
        /* Nothing more may come while all slots are taken. */
        pollfd p{c.fd, POLLIN, 0};
        // poll returns 0 when 300 ms pass without input. Any other result means that something
        // arrived while every slot was taken.
        seventeenth_early = poll(&p, 1, 300) != 0;
        for (auto &r : reqs) {
            // The fill is the sector number: the request at offset i * 512 is answered with bytes
            // of value i, so a reply handed to the wrong request shows in its buffer.
            c.data_chunk(NBD_REPLY_FLAG_DONE, r.handle, r.from, Bytes(r.len, uint8_t(r.from >> 9)));
        }
        NBDRequest r;
        if (c.read_request(&r)) {
            c.data_chunk(NBD_REPLY_FLAG_DONE, r.handle, r.from, Bytes(r.len, uint8_t(r.from >> 9)));
        }
        fakenbd::serve_rest(c);
    });
    BlockBackend *blk = open(server.url());
    ASSERT_NE(blk, nullptr);
    // All three vectors get their final size before the first request. The requests keep pointers
    // into them, so growing or shrinking one while requests are in flight would leave those
    // pointers dangling.
    std::vector<AioDone> done(17);
    std::vector<std::vector<uint8_t>> bufs(17, std::vector<uint8_t>(512));
    std::vector<YVORIOVector> yiov(17);
    for (int i = 0; i < 17; i++) {
        yvor_iovec_init(&yiov[i], 1);
        yvor_iovec_add(&yiov[i], bufs[i].data(), 512);
        blk_aio_preadv(blk, int64_t(i) * 512, &yiov[i], (BdrvRequestFlags)0, aio_done, &done[i]);
    }
    AioContext *ctx = testsupport::main_context();
    for (int i = 0; i < 17; i++) {
        // Completions run inside aio_poll. They may arrive in any order: a request that finished
        // while an earlier one was awaited has its result stored already and skips the loop.
        while (done[i].ret == 1) {
            aio_poll(ctx, true);
        }
        EXPECT_EQ(done[i].ret, 0);
        EXPECT_EQ(bufs[i], std::vector<uint8_t>(512, uint8_t(i)));
        yvor_iovec_destroy(&yiov[i]);
    }
    blk_unref(blk);
    server.join();
    EXPECT_FALSE(seventeenth_early);
}

} // namespace

namespace {

/* STARTTLS against nbdkit --tls=require: data goes through, a server
 * certificate for another host name is refused, and a plain client is
 * turned away. */
TEST_F(NbdDriverTest, StartTlsWithNbdkit)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    TESTPEER_REQUIRE_TOOL("certtool");
    std::string pki = path("pki");
    std::string why;
    g_mkdir_with_parents(pki.c_str(), 0700);
    ASSERT_TRUE(testcerts::make_pki(pki, &why)) << why;

    Object *root = object_get_objects_root();
    // Both credentials are children of the object root, and their ids are what the tls-creds
    // option refers to. The client set stays the same in both rounds; only the server's
    // certificate changes.
    Object *creds =
        object_new_with_props(TYPE_YCRYPTO_TLS_CREDS_X509, root, "nbd-tls0", &error_abort,
                              "endpoint", "client", "dir", (pki + "/client").c_str(), nullptr);
    Object *server_creds =
        object_new_with_props(TYPE_YCRYPTO_TLS_CREDS_X509, root, "nbd-tls1", &error_abort,
                              "endpoint", "server", "dir", (pki + "/server").c_str(), nullptr);

    for (const char *certs : {"server", "wrong-host"}) {
        SCOPED_TRACE(certs);
        testpeer::Peer nbdkit;
        ASSERT_TRUE(
            nbdkit.start({"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}", "--tls=require",
                          "--tls-certificates=" + pki + "/" + certs, "memory", "4M"},
                         path("nbdkit.log"), &why))
            << why;
        // Builds a new dictionary for each open, since open_options consumes it. A null id leaves
        // TLS out.
        auto options = [&](const char *id) {
            YDict *o = ydict_new();
            ydict_put_str(o, "host", "127.0.0.1");
            ydict_put_str(o, "port", std::to_string(nbdkit.port()).c_str());
            if (id) {
                ydict_put_str(o, "tls-creds", id);
            }
            return o;
        };
        std::string msg;
        BlockBackend *blk = open_options(options("nbd-tls0"), BDRV_O_READ_WRITE, &msg);
        if (std::string(certs) == "server") {
            ASSERT_NE(blk, nullptr) << msg;
            BlockBackend *second = open_options(options("nbd-tls0"), 0, &msg);
            ASSERT_NE(second, nullptr) << msg;
            write_read_patterns(blk, [&](int64_t off, int len) {
                std::string s(size_t(len), '\0');
                EXPECT_EQ(blk_pread(second, off, s.data(), len), len);
                return s;
            });
            blk_unref(second);
            blk_unref(blk);
            /* Without TLS the server refuses every option. */
            EXPECT_EQ(open_options(options(nullptr), 0, &msg), nullptr);
            EXPECT_NE(msg.find("TLS"), std::string::npos) << msg;
        } else {
            EXPECT_EQ(blk, nullptr);
            EXPECT_FALSE(msg.empty());
        }
    }

    /* Server-side credentials, or another kind of object, do not do. */
    std::string msg;
    YDict *o = ydict_new();
    ydict_put_str(o, "host", "127.0.0.1");
    ydict_put_str(o, "tls-creds", "nbd-tls1");
    // No port is given and no server is needed: the endpoint of the credentials is checked before
    // connecting. In the same way the path below need not exist, because TLS over a Unix socket is
    // refused first.
    EXPECT_EQ(open_options(o, 0, &msg), nullptr);
    EXPECT_EQ(msg, "Expecting TLS credentials with a client endpoint");
    o = ydict_new();
    ydict_put_str(o, "path", "/nonexistent");
    ydict_put_str(o, "tls-creds", "nbd-tls0");
    EXPECT_EQ(open_options(o, 0, &msg), nullptr);
    EXPECT_EQ(msg, "TLS only supported over IP sockets");
    // The root holds the credentials, so they would stay under their ids for later tests in the
    // same process. They are removed after the nodes that used them have been closed.
    object_unparent(creds);
    object_unparent(server_creds);
}

} // namespace

namespace {

/* Through nbdkit's filters: a server error reaches the caller as its error
 * number on a live session, and a server killed while a read is in flight
 * fails that read with -EIO instead of leaving it waiting. */
TEST_F(NbdDriverTest, NbdkitErrorsAndDeath)
{
    TESTPEER_REQUIRE_TOOL("nbdkit");
    std::string why;
    {
        // The inner block ends the first server before the second one is started with the same log
        // file name.
        testpeer::Peer nbdkit;
        ASSERT_TRUE(
            nbdkit.start({"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}", "--filter=error",
                          "memory", "1M", "error-pwrite=ENOSPC", "error-pwrite-rate=100%"},
                         path("nbdkit.log"), &why))
            << why;
        BlockBackend *blk = open("nbd://127.0.0.1:" + std::to_string(nbdkit.port()));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> buf(4096, 1);
        EXPECT_EQ(blk_pwrite(blk, 0, buf.data(), 4096, (BdrvRequestFlags)0), -ENOSPC);
        // Reads pass the filter, which fails writes alone. Success shows that the session outlived
        // the error, and the zeroes show that nothing of the refused write was stored.
        EXPECT_EQ(blk_pread(blk, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
        blk_unref(blk);
    }

    testpeer::Peer nbdkit;
    // The filter holds each read for 60 seconds, long enough for the server to be killed while the
    // request is in flight.
    ASSERT_TRUE(nbdkit.start({"nbdkit", "-f", "-i", "127.0.0.1", "-p", "{port}", "--filter=delay",
                              "memory", "1M", "delay-read=60"},
                             path("nbdkit.log"), &why))
        << why;
    BlockBackend *blk = open("nbd://127.0.0.1:" + std::to_string(nbdkit.port()));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(4096);
    YVORIOVector yiov;
    yvor_iovec_init(&yiov, 1);
    yvor_iovec_add(&yiov, buf.data(), buf.size());
    AioDone done;
    blk_aio_preadv(blk, 0, &yiov, (BdrvRequestFlags)0, aio_done, &done);
    AioContext *ctx = testsupport::main_context();
    // Runs the event loop without blocking until nothing more is ready, so that the read is sent
    // before the server is killed. Without this the request might not have left the client yet.
    while (aio_poll(ctx, false)) {
    }
    kill(nbdkit.pid(), SIGKILL);
    // Now the poll may block: the closed socket wakes it, and the pending read has to complete
    // with an error. A driver that missed the disconnect would hang here.
    while (done.ret == 1) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(done.ret, -EIO);
    yvor_iovec_destroy(&yiov);
    blk_unref(blk);
}

} // namespace
