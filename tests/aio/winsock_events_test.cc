/*
 * Winsock event selection (record once, re-enable on the next call) and the
 * Windows socket sets with select.
 */
#include "yvor/osdep.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "aio_test_util.h"
#include "win32/windows.h"
#include "win32/winsock-events.h"

namespace {

class WinsockEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp_pair(fds, &listener);
        ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(ev, nullptr);
    }
    void TearDown() override
    {
        closesocket((SOCKET)fds[0]);
        closesocket((SOCKET)fds[1]);
        closesocket((SOCKET)listener);
        CloseHandle(ev);
    }

    /* Waits (bounded) for the event and takes the recorded events. */
    long wait_events(int fd, DWORD ms = 30000)
    {
        if (WaitForSingleObject(ev, ms) != WAIT_OBJECT_0) {
            return 0;
        }
        WSANETWORKEVENTS ne;
        EXPECT_EQ(WSAEnumNetworkEvents((SOCKET)fd, ev, &ne), 0);
        return ne.lNetworkEvents;
    }
    bool signalled() { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }

    int fds[2];
    int listener;
    HANDLE ev;
};

TEST_F(WinsockEventsTest, WritableSocketRecordsWriteOnceNotForever)
{
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[0], ev, FD_WRITE), 0);
    /* Connected and writable at the call: recorded before it returns. */
    EXPECT_TRUE(signalled());
    EXPECT_EQ(wait_events(fds[0], 0), FD_WRITE);
    /* Still writable, but not recorded again until a send would block. */
    usleep(20000);
    EXPECT_FALSE(signalled());
    char c = 'x';
    EXPECT_EQ(winsock::send((SOCKET)fds[0], &c, 1, 0), 1);
    usleep(20000);
    EXPECT_FALSE(signalled());
}

TEST_F(WinsockEventsTest, ReadIsReEnabledByRecv)
{
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[1], ev, FD_READ | FD_CLOSE), 0);
    EXPECT_FALSE(signalled());
    winsock::send((SOCKET)fds[0], "ab", 2, 0);
    EXPECT_EQ(wait_events(fds[1]), FD_READ);
    /* More data before the recv: nothing new is recorded. */
    winsock::send((SOCKET)fds[0], "cd", 2, 0);
    usleep(20000);
    EXPECT_FALSE(signalled());
    /* A recv that leaves data behind records FD_READ again at once. */
    char buf[8];
    EXPECT_EQ(winsock::recv((SOCKET)fds[1], buf, 1, 0), 1);
    EXPECT_EQ(wait_events(fds[1], 0), FD_READ);
    EXPECT_EQ(winsock::recv((SOCKET)fds[1], buf, sizeof(buf), 0), 3);
    usleep(20000);
    EXPECT_FALSE(signalled());
    /* The peer's close is recorded once. */
    winsock::shutdown((SOCKET)fds[0], SD_SEND);
    EXPECT_EQ(wait_events(fds[1]), FD_CLOSE);
    EXPECT_EQ(winsock::recv((SOCKET)fds[1], buf, sizeof(buf), 0), 0);
    usleep(20000);
    EXPECT_FALSE(signalled());
}

TEST_F(WinsockEventsTest, AcceptIsReEnabledByAccept)
{
    ASSERT_EQ(WSAEventSelect((SOCKET)listener, ev, FD_ACCEPT), 0);
    EXPECT_FALSE(signalled());
    struct sockaddr_in addr;
    int len = sizeof(addr);
    ASSERT_EQ(winsock::getsockname((SOCKET)listener, (struct sockaddr *)&addr, &len), 0);
    SOCKET c1 = winsock::socket(AF_INET, SOCK_STREAM, 0);
    SOCKET c2 = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(winsock::connect(c1, (struct sockaddr *)&addr, sizeof(addr)), 0);
    EXPECT_EQ(wait_events(listener), FD_ACCEPT);
    ASSERT_EQ(winsock::connect(c2, (struct sockaddr *)&addr, sizeof(addr)), 0);
    usleep(20000);
    EXPECT_FALSE(signalled());
    SOCKET a1 = winsock::accept((SOCKET)listener, nullptr, nullptr);
    ASSERT_NE(a1, INVALID_SOCKET);
    /* One more is pending: recorded again by the accept. */
    EXPECT_EQ(wait_events(listener, 0), FD_ACCEPT);
    SOCKET a2 = winsock::accept((SOCKET)listener, nullptr, nullptr);
    ASSERT_NE(a2, INVALID_SOCKET);
    for (SOCKET s : {c1, c2, a1, a2}) {
        closesocket(s);
    }
}

TEST_F(WinsockEventsTest, CancelAndCloseStopRecording)
{
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[1], ev, FD_READ), 0);
    ASSERT_EQ(WSAEventSelect((SOCKET)fds[1], nullptr, 0), 0);
    winsock::send((SOCKET)fds[0], "a", 1, 0);
    usleep(20000);
    EXPECT_FALSE(signalled());
    WSANETWORKEVENTS ne;
    EXPECT_EQ(WSAEnumNetworkEvents((SOCKET)fds[1], nullptr, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, 0);
    EXPECT_EQ(WSAEventSelect((SOCKET)fds[1], nullptr, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockEventsTest, SelectFollowsWindowsSets)
{
    winsock::fd_set r, w;
    winsock::fd_zero(&r);
    winsock::fd_zero(&w);
    struct timeval tv0 = {0, 0};
    /* Empty sets are an error on Windows. */
    EXPECT_EQ(winsock::select(0, &r, &w, nullptr, &tv0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    winsock::fd_set_add((SOCKET)fds[1], &r);
    winsock::fd_set_add((SOCKET)fds[1], &r); /* no duplicates */
    winsock::fd_set_add((SOCKET)fds[0], &w);
    EXPECT_EQ(r.fd_count, 1u);
    EXPECT_EQ(winsock::select(0, &r, &w, nullptr, &tv0), 1);
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_TRUE(winsock::fd_isset((SOCKET)fds[0], &w));

    winsock::send((SOCKET)fds[0], "z", 1, 0);
    winsock::fd_zero(&r);
    winsock::fd_set_add((SOCKET)fds[1], &r);
    struct timeval tv = {5, 0};
    EXPECT_EQ(winsock::select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(winsock::fd_isset((SOCKET)fds[1], &r));

    /* A full set takes no more. */
    winsock::fd_zero(&r);
    for (SOCKET s = 1000; s < 1000 + WIN_FD_SETSIZE + 5; s++) {
        winsock::fd_set_add(s, &r);
    }
    EXPECT_EQ(r.fd_count, (unsigned)WIN_FD_SETSIZE);
}

} // namespace
