/*
 * WSASend and WSARecv: gathered and scattered transfers in one call, and
 * the arguments they refuse.
 */
#include "yvor/osdep.h"

#include <sys/socket.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "win32/winsock2.h"

namespace {

// A connected pair of local stream sockets: fds[0] is the sending end and fds[1] the receiving
// end. The descriptors are cast to SOCKET for the calls under test.
class WsaVector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override
    {
        closesocket((SOCKET)fds[0]);
        closesocket((SOCKET)fds[1]);
    }
    int fds[2];
};

TEST_F(WsaVector, GathersAndScattersInOrder)
{
    char p1[] = "ab", p2[] = "", p3[] = "cdef";
    // The empty buffer in the middle must neither end the gathering early nor add to the count: 2
    // + 0 + 4 = 6.
    WSABUF out[3] = { { 2, p1 }, { 0, p2 }, { 4, p3 } };
    uint32_t sent = 99;
    ASSERT_EQ(WSASend((SOCKET)fds[0], out, 3, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 6u);

    char a[1], b[3], c[8] = {};
    // The room is 1 + 3 + 8 = 12 bytes for 6 sent. The buffers fill in order, "a", "bcd" and "ef",
    // and the call returns with what is there instead of waiting for the last one to fill.
    WSABUF in[3] = { { 1, a }, { 3, b }, { 8, c } };
    uint32_t got = 0, flags = 0;
    ASSERT_EQ(WSARecv((SOCKET)fds[1], in, 3, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(a, 1) + std::string(b, 3) + std::string(c, 2), "abcdef");

    /* The peer's orderly shutdown: 0 bytes, no error. */
    shutdown(fds[0], SHUT_WR);
    // A stale count would be seen as 99, so the 0 below must have been written by the call.
    got = 99;
    ASSERT_EQ(WSARecv((SOCKET)fds[1], in, 3, &got, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(got, 0u);
}

TEST_F(WsaVector, RefusedArguments)
{
    char x[1] = { 'x' };
    WSABUF buf = { 1, x };
    uint32_t n = 0, flags = 0;
    // Its address only supplies a non-null overlapped or completion pointer.
    int dummy = 0;
    SOCKET w = (SOCKET)fds[0], r = (SOCKET)fds[1];
    // Each row spoils one argument of an otherwise good call, so the code expected belongs to that
    // argument.
    struct Case {
        const char *what;
        std::function<int()> call;
        int wsa;
    } cases[] = {
        { "overlapped send", [&] { return WSASend(w, &buf, 1, &n, 0, &dummy, nullptr); },
          WSAEINVAL },
        { "completion recv", [&] { return WSARecv(r, &buf, 1, &n, &flags, nullptr, &dummy); },
          WSAEINVAL },
        { "no count", [&] { return WSASend(w, &buf, 1, nullptr, 0, nullptr, nullptr); },
          WSAEFAULT },
        { "no buffers", [&] { return WSASend(w, nullptr, 1, &n, 0, nullptr, nullptr); },
          WSAEFAULT },
        { "no flags", [&] { return WSARecv(r, &buf, 1, &n, nullptr, nullptr, nullptr); },
          WSAEFAULT },
        { "not a socket",
          [&] { return WSASend(INVALID_SOCKET, &buf, 1, &n, 0, nullptr, nullptr); },
          WSAENOTSOCK },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
        EXPECT_EQ(WSAGetLastError(), c.wsa) << c.what;
    }

    /* Nothing to read on a non-blocking socket: would-block. */
    unsigned long on = 1;
    // The refused sends queued nothing, so this end is empty, and a blocking receive would wait
    // here for ever.
    ASSERT_EQ(ioctlsocket((SOCKET)fds[1], (long)FIONBIO, &on), 0);
    EXPECT_EQ(WSARecv((SOCKET)fds[1], &buf, 1, &n, &flags, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

} // namespace
