/*
 * The socket channel's vectored transfers: one host call per readv/writev,
 * short counts that end inside an element, more elements than one call
 * takes, and the errors of a broken connection.
 */
#include "yvor/osdep.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/support.h"
#include "socket_pair.h"
#include "io/channel-socket.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

using testsupport::take_error;

class SocketVectorTest : public iotest::SocketPair {};

/* Cuts `buf` into `sizes` (repeated), zero-length elements included. */
std::vector<struct iovec> cut(std::vector<char> &buf, const std::vector<size_t> &sizes)
{
    std::vector<struct iovec> iov;
    size_t off = 0;
    for (size_t i = 0; off < buf.size(); i++) {
        size_t len = std::min(sizes[i % sizes.size()], buf.size() - off);
        iov.push_back({ buf.data() + off, len });
        off += len;
    }
    return iov;
}

/* Hundreds of elements (more than one host call takes) through a small
 * send buffer: every short count lands somewhere inside the vectors, and
 * the bytes arrive whole and in order. */
TEST_F(SocketVectorTest, ManyElementsThroughShortCounts)
{
    const size_t total = 1 << 20;
    std::vector<char> out(total), in(total);
    for (size_t i = 0; i < total; i++) {
        out[i] = (char)(i * 131 + (i >> 12));
    }
    int small = 32768;
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(server->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    yio_channel_set_blocking(cl(), false, &error_abort);
    yio_channel_set_blocking(sv(), false, &error_abort);

    std::vector<struct iovec> wiov = cut(out, { 1, 0, 7, 4093, 0, 16384, 3, 20000 });
    std::vector<struct iovec> riov = cut(in, { 5000, 1, 0, 12345, 2 });
    ASSERT_GT(wiov.size(), 64u);
    std::thread reader([&] {
        EXPECT_EQ(yio_channel_readv_all(sv(), riov.data(), riov.size(), &error_abort), 0);
    });
    EXPECT_EQ(yio_channel_writev_all(cl(), wiov.data(), wiov.size(), &error_abort), 0);
    reader.join();
    EXPECT_TRUE(in == out);
}

/* On a full socket writev returns what the socket took, ending inside an
 * element, until it would block; what follows continues exactly there. */
TEST_F(SocketVectorTest, ShortWritesThenWouldBlockThenResume)
{
    int small = 4096;
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    yio_channel_set_blocking(cl(), false, &error_abort);
    const size_t total = 1 << 20;
    std::vector<char> out(total), in(total);
    for (size_t i = 0; i < total; i++) {
        out[i] = (char)(i ^ (i >> 8));
    }
    /* Three elements (10 bytes, the middle, 10 bytes) from `off` on. */
    auto rest = [&](size_t off, struct iovec *iov) {
        const size_t ends[3] = { 10, total - 10, total };
        unsigned n = 0;
        size_t start = 0;
        for (size_t end : ends) {
            if (off < end) {
                size_t from = std::max(off, start);
                iov[n++] = { out.data() + from, end - from };
            }
            start = end;
        }
        return n;
    };
    size_t done = 0;
    ssize_t r;
    for (;;) {
        struct iovec iov[3];
        r = yio_channel_writev(cl(), iov, rest(done, iov), &error_abort);
        if (r <= 0) {
            break;
        }
        done += (size_t)r;
    }
    EXPECT_EQ(r, YIO_CHANNEL_WOULD_BLOCK);
    ASSERT_GT(done, 10u);
    ASSERT_LT(done, total - 10);

    std::thread reader([&] {
        EXPECT_EQ(yio_channel_read_all(sv(), in.data(), total, &error_abort), 0);
    });
    struct iovec iov[3];
    unsigned n = rest(done, iov);
    EXPECT_EQ(yio_channel_writev_all(cl(), iov, n, &error_abort), 0);
    reader.join();
    EXPECT_TRUE(in == out);
}

/* A non-blocking read with nothing there would block; once the peer has
 * reset the connection, reads and writes fail with the host's reason. */
TEST_F(SocketVectorTest, EmptyAndBrokenConnections)
{
    Error *err = nullptr;
    char a[4], b[4];
    struct iovec iov[2] = { { a, 4 }, { b, 4 } };
    yio_channel_set_blocking(sv(), false, &error_abort);
    EXPECT_EQ(yio_channel_readv(sv(), iov, 2, &error_abort), YIO_CHANNEL_WOULD_BLOCK);

    struct linger lg = { 1, 0 };
    ASSERT_EQ(setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    ASSERT_EQ(yio_channel_close(cl(), &error_abort), 0);
    yio_channel_set_blocking(sv(), true, &error_abort);
    EXPECT_EQ(yio_channel_readv(sv(), iov, 2, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Unable to read from socket: ") + strerror(ECONNRESET));
    EXPECT_EQ(yio_channel_writev(sv(), iov, 2, &err), -1);
    EXPECT_NE(take_error(err).find("Unable to write to socket: "), std::string::npos);
}

} // namespace
