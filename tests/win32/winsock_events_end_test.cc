/*
 * Event selection on a connection that has carried traffic: the ends of the
 * stream (an orderly close behind unread data, a reset) are still recorded
 * once the connection is known to be connected.
 */
#include "yvor/osdep.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/winsock_pair.h"
#include "win32/windows.h"
#include "win32/winsock-events.h"
#include "win32/winsock2.h"

namespace {

class SettledConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2] = {-1, -1};
        ASSERT_NO_FATAL_FAILURE(tcp_pair(fds));
        peer = (SOCKET)fds[0];
        me = (SOCKET)fds[1];
        ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(ev, nullptr);
        ASSERT_EQ(WSAEventSelect(me, ev, FD_READ | FD_CLOSE), 0);

        /* Traffic first, so that the selection has seen the connection
         * connected before the end comes. */
        ASSERT_EQ(winsock::send(peer, "x", 1, 0), 1);
        ASSERT_EQ(wait_events().lNetworkEvents, FD_READ);
        char c;
        ASSERT_EQ(winsock::recv(me, &c, 1, 0), 1);
    }
    void TearDown() override
    {
        if (peer != INVALID_SOCKET) {
            closesocket(peer);
        }
        closesocket(me);
        CloseHandle(ev);
    }

    /* Waits (bounded) for the event and takes the recorded events. */
    WSANETWORKEVENTS wait_events(DWORD ms = 30000)
    {
        WSANETWORKEVENTS ne = {};
        if (WaitForSingleObject(ev, ms) == WAIT_OBJECT_0) {
            EXPECT_EQ(WSAEnumNetworkEvents(me, ev, &ne), 0);
        }
        return ne;
    }

    SOCKET peer = INVALID_SOCKET;
    SOCKET me = INVALID_SOCKET;
    HANDLE ev = nullptr;
};

TEST_F(SettledConnection, DataBeforeAnOrderlyCloseIsReadFirst)
{
    ASSERT_EQ(winsock::send(peer, "abcd", 4, 0), 4);
    winsock::shutdown(peer, SD_SEND);
    /* The data is reported, not the close behind it. */
    EXPECT_EQ(wait_events().lNetworkEvents, FD_READ);
    char buf[8];
    EXPECT_EQ(winsock::recv(me, buf, 1, 0), 1);
    /* Data is left before the end: FD_READ again at once. */
    EXPECT_EQ(wait_events(0).lNetworkEvents, FD_READ);
    EXPECT_EQ(winsock::recv(me, buf, sizeof(buf), 0), 3);
    /* All read: now the close, once, without an error. */
    WSANETWORKEVENTS ne = wait_events();
    EXPECT_EQ(ne.lNetworkEvents, FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(winsock::recv(me, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(SettledConnection, AResetIsACloseWithTheResetCode)
{
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt((int)peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    closesocket(peer);
    peer = INVALID_SOCKET;
    WSANETWORKEVENTS ne = wait_events();
    EXPECT_EQ(ne.lNetworkEvents & FD_CLOSE, FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
}

} // namespace
