/*
 * Exercises the winsock layer on real loopback sockets: errno translation, startup counting,
 * address parsing, then transfers and their failures. Tests without a fixture call the layer
 * directly, while those on LoopbackPair start from a listener, a connected client and its accepted
 * end, and pass traffic between the two ends. Failing calls are judged in two steps, first the
 * return value and then WSAGetLastError, which has to be read before another call can replace it.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include "yvor/osdep.h"

#include "win32/winsock2.h"

namespace {

TEST(WinsockErrors, ErrnoMapsToWindowsCodes)
{
    // The mapping is many to one: EPIPE and ECONNRESET both read as WSAECONNRESET, so a caller
    // cannot recover the errno from the code. EROFS has no Winsock code of its own and comes out
    // as WSASYSCALLFAILURE.
    static const struct {
        int err;
        int wsa;
    } cases[] = {
        { 0, 0 },
        { EAGAIN, WSAEWOULDBLOCK },
        /* A non-blocking connect in progress reads as would-block. */
        { EINPROGRESS, WSAEWOULDBLOCK },
        { ECONNREFUSED, WSAECONNREFUSED },
        { ECONNRESET, WSAECONNRESET },
        { EPIPE, WSAECONNRESET },
        { EBADF, WSAENOTSOCK },
        { ENOMEM, WSAENOBUFS },
        { EINTR, WSAEINTR },
        { EADDRINUSE, WSAEADDRINUSE },
        { ENOTEMPTY, WSAENOTEMPTY },
        { EROFS, WSASYSCALLFAILURE },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wsa_error_from_errno(c.err), c.wsa) << strerror(c.err);
    }
    // The table compares symbols with symbols and would still pass if a constant had a wrong
    // value, so two numbers are pinned here.
    EXPECT_EQ(WSAEWOULDBLOCK, 10035);
    EXPECT_EQ(WSAECONNRESET, 10054);
}

TEST(WinsockErrors, InvalidSocketIsRefused)
{
    char c;
    // Clearing the last error first shows that the code read below was set by this recv and not
    // left by an earlier test.
    WSASetLastError(0);
    EXPECT_EQ(winsock::recv(INVALID_SOCKET, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ((int)winsock::socket(AF_INET, 12345, 0), -1);
    EXPECT_NE(WSAGetLastError(), 0);
}

TEST(Winsock, StartupIsCountedAndChecksTheVersion)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    // A version above 2.2 is accepted but answered with 2.2, so 0x0303 gives 0x0202. The refused
    // 0x0001 is not counted: two successful startups allow two cleanups, and the third fails.
    ASSERT_EQ(WSAStartup(0x0303, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, InetAddr)
{
    EXPECT_EQ(winsock::inet_addr("127.0.0.1"), htonl(0x7f000001));
    // This address is all ones, the same value as INADDR_NONE, so the result alone cannot tell it
    // from text that does not parse.
    EXPECT_EQ(winsock::inet_addr("255.255.255.255"), INADDR_NONE);
    EXPECT_EQ(winsock::inet_addr("no.such.address"), INADDR_NONE);
}

/* A listening loopback socket, a client connected to it and the accepted end. */
class LoopbackPair : public ::testing::Test
{
  protected:
    // The port is left at zero for the system to choose, and getsockname must follow bind to learn
    // it. One thread is enough because the connection completes in the listen backlog before
    // accept is called.
    void SetUp() override
    {
        listener_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, INVALID_SOCKET);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
        ASSERT_EQ(winsock::bind(listener_, (struct sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(winsock::listen(listener_, 1), 0);
        int len = sizeof(addr_);
        ASSERT_EQ(winsock::getsockname(listener_, (struct sockaddr *)&addr_, &len), 0);
        ASSERT_EQ(len, (int)sizeof(addr_));

        client_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(client_, INVALID_SOCKET);
        ASSERT_EQ(winsock::connect(client_, (struct sockaddr *)&addr_, sizeof(addr_)), 0);
        struct sockaddr_in peer;
        len = sizeof(peer);
        server_ = winsock::accept(listener_, (struct sockaddr *)&peer, &len);
        ASSERT_NE(server_, INVALID_SOCKET);
        EXPECT_EQ(peer.sin_addr.s_addr, sa.sin_addr.s_addr);
    }
    void TearDown() override
    {
        // A test that closes an end itself must set the member to INVALID_SOCKET, or the second
        // close here fails the test.
        for (SOCKET s : { client_, server_, listener_ }) {
            if (s != INVALID_SOCKET) {
                EXPECT_EQ(closesocket(s), 0);
            }
        }
    }

    struct sockaddr_in addr_ = {};
    SOCKET listener_ = INVALID_SOCKET, client_ = INVALID_SOCKET, server_ = INVALID_SOCKET;
};

TEST_F(LoopbackPair, SendRecvAndOrderlyShutdown)
{
    ASSERT_EQ(winsock::send(client_, "hello", 5, 0), 5);
    char buf[16];
    ASSERT_EQ(winsock::recv(server_, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    ASSERT_EQ(winsock::shutdown(client_, SD_SEND), 0);
    EXPECT_EQ(winsock::recv(server_, buf, sizeof(buf), 0), 0);
}

TEST_F(LoopbackPair, NonBlockingRecvWouldBlockAndFionread)
{
    unsigned long on = 1;
    ASSERT_EQ(ioctlsocket(server_, FIONBIO, &on), 0);
    char buf[8];
    EXPECT_EQ(winsock::recv(server_, buf, sizeof(buf), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(winsock::send(client_, "abc", 3, 0), 3);
    struct pollfd pfd = { (int)server_, POLLIN, 0 };
    // The data may not have arrived when send returns, so the test waits for it; otherwise
    // FIONREAD could still answer 0.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    unsigned long avail = 0;
    ASSERT_EQ(ioctlsocket(server_, FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 3u);
    EXPECT_EQ(ioctlsocket(server_, 0x1234, &avail), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

/*
 * Sending to a peer that has gone must fail with an error, never end the
 * process with SIGPIPE (whose default action is still in force here).
 */
TEST_F(LoopbackPair, SendToClosedPeerFailsWithoutSignal)
{
    ASSERT_EQ(closesocket(server_), 0);
    server_ = INVALID_SOCKET;
    int ret = 0;
    // The first send can succeed, because the kernel takes the byte before the peer's reset comes
    // back. Each round therefore waits up to 10 ms for the reset to show, for at most 100 rounds
    // or about one second.
    for (int i = 0; i < 100 && ret != SOCKET_ERROR; i++) {
        ret = winsock::send(client_, "x", 1, 0);
        if (ret != SOCKET_ERROR) {
            struct pollfd pfd = { (int)client_, POLLIN, 0 };
            poll(&pfd, 1, 10);
        }
    }
    ASSERT_EQ(ret, SOCKET_ERROR);
    EXPECT_TRUE(WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNABORTED)
        << WSAGetLastError();
}

TEST_F(LoopbackPair, PendingSocketErrorReadsAsWinsockCode)
{
    // Starting from -1 shows that the 0 below was really stored by the call.
    int err = -1, len = sizeof(err);
    ASSERT_EQ(winsock::getsockopt(client_, SOL_SOCKET, SO_ERROR, (char *)&err, &len), 0);
    EXPECT_EQ(err, 0);

    /* A short name buffer is refused rather than cut. */
    struct sockaddr_in peer;
    len = 4;
    EXPECT_EQ(winsock::getpeername(client_, (struct sockaddr *)&peer, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(Winsock, ConnectToClosedPortIsRefused)
{
    /* Find a free port, then connect to it with nobody listening. */
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
    ASSERT_EQ(winsock::bind(s, (struct sockaddr *)&sa, sizeof(sa)), 0);
    int len = sizeof(sa);
    ASSERT_EQ(winsock::getsockname(s, (struct sockaddr *)&sa, &len), 0);
    // The port is given up here, but sa still holds its number for the connect below.
    ASSERT_EQ(closesocket(s), 0);

    s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(winsock::connect(s, (struct sockaddr *)&sa, sizeof(sa)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(closesocket(s), 0);
}

} // namespace
