/*
 * Our own NBD client (the "nbd" protocol driver) against our server. The
 * client negotiates on a blocking channel, so it cannot share the server's
 * thread: the test runs this same program again as the client, with only
 * the client half selected and the export's address in the environment.
 */
#include "nbdserver/server_fixture.h"

namespace nbdtest {
namespace {

using ServerOwnClient = ServerTest;

const char *kChildUri = "NBDSERVER_TEST_CLIENT_URI";

/* The client half, run only by ThroughTheNbdDriver (disabled otherwise). */
TEST(ServerOwnClientChild, DISABLED_ReadsAndWritesThroughTheDriver)
{
    const char *uri = g_getenv(kChildUri);
    ASSERT_NE(uri, nullptr) << "runs as the client of ServerOwnClient.ThroughTheNbdDriver";
    testimg::init_block_layer();
    testsupport::init_object_types();
    std::string msg;
    BlockBackend *blk = testimg::open_backend(uri, "nbd", BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    ASSERT_EQ(blk_getlength(blk), 4 << 20);

    /* The server's content, then writes of our own read back. */
    std::vector<uint8_t> buf(1 << 20);
    ASSERT_EQ(blk_pread(blk, 1 << 20, buf.data(), (int)buf.size()), (int)buf.size());
    for (size_t i = 0; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], ServerTest::pattern_byte((1 << 20) + (int64_t)i)) << i;
    }
    std::vector<uint8_t> mine(256 << 10);
    for (size_t i = 0; i < mine.size(); i++) {
        mine[i] = (uint8_t)(i * 11 + 5);
    }
    ASSERT_EQ(blk_pwrite(blk, 3 << 20, mine.data(), (int)mine.size(), (BdrvRequestFlags)0),
              (int)mine.size());
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 << 20, 65536, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<uint8_t> back(mine.size());
    ASSERT_EQ(blk_pread(blk, 3 << 20, back.data(), (int)back.size()), (int)back.size());
    EXPECT_TRUE(back == mine);
    blk_unref(blk);
}

TEST_F(ServerOwnClient, ThroughTheNbdDriver)
{
    default_export();
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    testtool::Tool t = run_peer({"env", std::string(kChildUri) + "=" + uri(), self,
                                 "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=ServerOwnClientChild.*"});
    ASSERT_EQ(t.status, 0) << t.out;
    ASSERT_NE(t.out.find("[  PASSED  ] 1 test"), std::string::npos) << t.out;
    stop_server();
    std::string written = read_file(image, 3 << 20, 256 << 10);
    bool same = true;
    for (size_t i = 0; i < written.size() && same; i++) {
        same = (uint8_t)written[i] == (uint8_t)(i * 11 + 5);
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(read_file(image, 2 << 20, 65536) == std::string(65536, '\0'));
}

} // namespace
} // namespace nbdtest
