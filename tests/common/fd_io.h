/*
 * Whole transfers on a connected socket descriptor for the tests' fake
 * servers and clients: every byte or false (end of stream, an error; an
 * interrupted call is retried). Sends never raise SIGPIPE.
 */
#ifndef TESTS_COMMON_FD_IO_H
#define TESTS_COMMON_FD_IO_H

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace fdio {

inline bool recv_full(int fd, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

inline bool send_full(int fd, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

} // namespace fdio

#endif
