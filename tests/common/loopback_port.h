/*
 * Loopback TCP ports for programs that start peers: one that nothing
 * listens on at the moment of the call, and whether one accepts now.
 * Header-only and free of the test framework, so that the test programs
 * and the benchmarks share it.
 */
#ifndef TESTS_COMMON_LOOPBACK_PORT_H
#define TESTS_COMMON_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

/* A TCP port on 127.0.0.1 that nothing listens on at the moment of the call
 * (-1 when none could be had). Another process may take it before the
 * caller's peer binds it. */
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

/* True when a TCP connection to 127.0.0.1:PORT succeeds now. */
inline bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

} // namespace loopback

#endif
