/*
 * Channels over loopback sockets: transfers and the all-loops, waits in and
 * out of coroutines, watches, shutdown, accept and attach errors.
 */
#include "yvor/osdep.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/support.h"
#include "socket_pair.h"
#include "io/channel-socket.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

using testsupport::take_error;

/* The listening channel says it listens. */
class ChannelTest : public iotest::SocketPair {
protected:
    void SetUp() override
    {
        iotest::SocketPair::SetUp();
        EXPECT_TRUE(yio_channel_has_feature(YIO_CHANNEL(lioc), YIO_CHANNEL_FEATURE_LISTEN));
    }
};

TEST_F(ChannelTest, ReadStopsAtFirstShortElementAndSeesEof)
{
    ASSERT_EQ(yio_channel_write(cl(), "abcde", 5, &error_abort), 5);
    ASSERT_EQ(yio_channel_shutdown(cl(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);

    char a[4] = {}, b[4] = {}, c[4] = { 'x', 'x', 'x', 'x' };
    struct iovec iov[3] = { { a, 4 }, { b, 4 }, { c, 4 } };
    ASSERT_EQ(yio_channel_readv(sv(), iov, 3, &error_abort), 5);
    EXPECT_EQ(std::string(a, 4), "abcd");
    EXPECT_EQ(b[0], 'e');
    EXPECT_EQ(c[0], 'x');
    /* The peer half-closed: end of stream, while the other direction still works. */
    EXPECT_EQ(yio_channel_read(sv(), a, 4, &error_abort), 0);
    ASSERT_EQ(yio_channel_write_all(sv(), "back", 4, &error_abort), 0);
    ASSERT_EQ(yio_channel_read_all(cl(), a, 4, &error_abort), 0);
    EXPECT_EQ(std::string(a, 4), "back");
}

TEST_F(ChannelTest, AllLoopsAtEndOfStream)
{
    Error *err = nullptr;
    char buf[8];
    /* Zero-length vectors return at once without touching the channel. */
    EXPECT_EQ(yio_channel_readv_all_eof(sv(), nullptr, 0, &error_abort), 1);
    EXPECT_EQ(yio_channel_readv_all(sv(), nullptr, 0, &error_abort), 0);
    EXPECT_EQ(yio_channel_writev_all(sv(), nullptr, 0, &error_abort), 0);

    ASSERT_EQ(yio_channel_write_all(cl(), "xyz", 3, &error_abort), 0);
    ASSERT_EQ(yio_channel_shutdown(cl(), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    /* Ends after some bytes. */
    EXPECT_EQ(yio_channel_read_all_eof(sv(), buf, 8, &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all bytes were read");
    /* Already at the end: 0 without error, and an error from read_all. */
    EXPECT_EQ(yio_channel_read_all_eof(sv(), buf, 8, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(yio_channel_read_all(sv(), buf, 8, &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all bytes were read");
}

TEST_F(ChannelTest, RefusedOperations)
{
    Error *err = nullptr;
    int fds[1] = { 0 };
    char buf[1] = { 'a' };
    struct iovec iov = { buf, 1 };
    EXPECT_EQ(yio_channel_writev_full(cl(), &iov, 1, fds, 1, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Channel does not support file descriptor passing: ") +
                                   strerror(EINVAL));
    EXPECT_EQ(yio_channel_io_seek(cl(), 0, SEEK_SET, &err), -1);
    EXPECT_EQ(take_error(err), "Channel does not support random access");

    /* Nothing pending on a non-blocking listener. */
    yio_channel_set_blocking(YIO_CHANNEL(lioc), false, &error_abort);
    EXPECT_EQ(yio_channel_socket_accept(lioc, &err), nullptr);
    EXPECT_NE(take_error(err).find("Unable to accept connection"), std::string::npos);

    /* A second socket on a channel that has one keeps the first. */
    int first = client->fd;
    SocketAddress *local = yio_channel_socket_get_local_address(lioc, &error_abort);
    EXPECT_EQ(yio_channel_socket_connect_sync(client, local, &err), -1);
    yapi_free_SocketAddress(local);
    EXPECT_EQ(take_error(err), "Socket is already open");
    EXPECT_EQ(client->fd, first);

    /* Close twice: the second does nothing. */
    EXPECT_EQ(yio_channel_close(cl(), &error_abort), 0);
    EXPECT_EQ(yio_channel_close(cl(), &error_abort), 0);
}

/* Outside a coroutine the all-loops wait in a private loop: megabytes go
 * through a non-blocking pair while a thread consumes the other end. */
TEST_F(ChannelTest, LargeTransferWaitsOutsideCoroutine)
{
    const size_t total = 8 << 20;
    std::vector<char> out(total), in(total);
    for (size_t i = 0; i < total; i++) {
        out[i] = (char)(i * 131 + (i >> 12));
    }
    yio_channel_set_blocking(cl(), false, &error_abort);
    yio_channel_set_blocking(sv(), false, &error_abort);
    std::thread reader([&] {
        /* Several elements of odd sizes, so short reads land mid-element. */
        struct iovec iov[3] = { { in.data(), 1000 },
                                { in.data() + 1000, total - 2000 },
                                { in.data() + total - 1000, 1000 } };
        EXPECT_EQ(yio_channel_readv_all(sv(), iov, 3, &error_abort), 0);
    });
    EXPECT_EQ(yio_channel_write_all(cl(), out.data(), total, &error_abort), 0);
    reader.join();
    EXPECT_TRUE(in == out);
}

struct CoRead {
    YIOChannel *ioc;
    char buf[6];
    int ret = 99;
    bool done = false;
};

void coroutine_fn co_read(void *opaque)
{
    CoRead *r = (CoRead *)opaque;
    r->ret = yio_channel_read_all(r->ioc, r->buf, sizeof(r->buf), &error_abort);
    r->done = true;
}

/* A coroutine parked on an empty channel is woken through the context's fd
 * handler once data arrives, and parks again until it has everything. */
TEST_F(ChannelTest, CoroutineParkedUntilData)
{
    AioContext *ctx = testsupport::main_context();
    yio_channel_set_blocking(sv(), false, &error_abort);
    yio_channel_attach_aio_context(sv(), ctx);
    CoRead r{ sv(), {} };
    yvor_coroutine_enter(yvor_coroutine_create(co_read, &r));
    EXPECT_FALSE(r.done);
    EXPECT_NE(sv()->read_coroutine, nullptr);

    ASSERT_EQ(yio_channel_write_all(cl(), "hel", 3, &error_abort), 0);
    while (r.buf[2] != 'l') {
        aio_poll(ctx, true);
    }
    EXPECT_FALSE(r.done);
    EXPECT_NE(sv()->read_coroutine, nullptr);
    ASSERT_EQ(yio_channel_write_all(cl(), "lo!", 3, &error_abort), 0);
    while (!r.done) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(std::string(r.buf, 6), "hello!");
    EXPECT_EQ(sv()->read_coroutine, nullptr);
    yio_channel_detach_aio_context(sv());
}

/* Detaching forgets the parked coroutine: data no longer wakes it. */
TEST_F(ChannelTest, DetachDropsParkedCoroutine)
{
    AioContext *ctx = testsupport::main_context();
    yio_channel_set_blocking(sv(), false, &error_abort);
    yio_channel_attach_aio_context(sv(), ctx);
    CoRead r{ sv(), {} };
    Coroutine *co = yvor_coroutine_create(co_read, &r);
    yvor_coroutine_enter(co);
    yio_channel_detach_aio_context(sv());
    EXPECT_EQ(sv()->read_coroutine, nullptr);

    ASSERT_EQ(yio_channel_write_all(cl(), "hello!", 6, &error_abort), 0);
    for (int i = 0; i < 20; i++) {
        aio_poll(ctx, false);
    }
    EXPECT_FALSE(r.done);
    /* Let it finish by hand, so that it ends cleanly. */
    yvor_coroutine_enter(co);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(std::string(r.buf, 6), "hello!");
}

gboolean note_watch(YIOChannel *, GIOCondition cond, gpointer opaque)
{
    *(int *)opaque |= cond;
    return FALSE;
}

/* Socket watches report what was asked once it holds; condition 0 never. */
TEST_F(ChannelTest, SocketWatchConditions)
{
    yio_channel_set_name(sv(), "server-end");
    GMainContext *gctx = g_main_context_new();
    int seen_in = 0, seen_none = 0;
    GSource *none = yio_channel_add_watch_source(sv(), (GIOCondition)0, note_watch, &seen_none,
                                                 nullptr, gctx);
    EXPECT_STREQ(g_source_get_name(none), "server-end");
    ASSERT_EQ(yio_channel_write_all(cl(), "z", 1, &error_abort), 0);
    yio_channel_add_watch_full(sv(), G_IO_IN, note_watch, &seen_in, nullptr, gctx);
    while (!seen_in) {
        g_main_context_iteration(gctx, TRUE);
    }
    EXPECT_EQ(seen_in, G_IO_IN);
    for (int i = 0; i < 10; i++) {
        g_main_context_iteration(gctx, FALSE);
    }
    EXPECT_EQ(seen_none, 0);
    g_source_destroy(none);
    g_source_unref(none);
    g_main_context_unref(gctx);
}

} // namespace
