/*
 * A connected loopback TCP pair made through the platform layer's sockets,
 * for the tests of its event selection and of the event loop over it.
 */
#ifndef TESTS_COMMON_WINSOCK_PAIR_H
#define TESTS_COMMON_WINSOCK_PAIR_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "win32/winsock2.h"

/* A connected loopback pair: fds[0] the client end, fds[1] the accepted one.
 * `listener` receives the listening socket when not null (else closed). */
static inline void tcp_pair(int fds[2], int *listener = nullptr)
{
    SOCKET l = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(l, INVALID_SOCKET);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(winsock::bind(l, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(winsock::listen(l, 4), 0);
    int len = sizeof(addr);
    ASSERT_EQ(winsock::getsockname(l, (struct sockaddr *)&addr, &len), 0);
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(winsock::connect(c, (struct sockaddr *)&addr, sizeof(addr)), 0);
    SOCKET a = winsock::accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    fds[0] = (int)c;
    fds[1] = (int)a;
    if (listener) {
        *listener = (int)l;
    } else {
        closesocket(l);
    }
}

#endif
