/*
 * The buffer, file and command channels, and the descriptor wrapper.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/support.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "yvor/error.h"

namespace {

using testsupport::take_error;

class FileChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::main_context();
        testsupport::init_object_types();
    }
};

std::string contents(YIOChannelBuffer *b)
{
    return std::string((const char *)b->data, b->usage);
}

TEST_F(FileChannelTest, BufferGrowsSeeksAndReads)
{
    YIOChannelBuffer *b = yio_channel_buffer_new(0);
    YIOChannel *ioc = YIO_CHANNEL(b);
    EXPECT_EQ(b->data, nullptr);
    ASSERT_EQ(yio_channel_write_all(ioc, "hello", 5, &error_abort), 0);
    EXPECT_EQ(b->capacity, 5u);
    EXPECT_EQ(contents(b), "hello");

    /* Past the end: the gap is zero-filled. */
    ASSERT_EQ(yio_channel_io_seek(ioc, 15, SEEK_SET, &error_abort), 15);
    ASSERT_EQ(yio_channel_write_all(ioc, "!", 1, &error_abort), 0);
    EXPECT_EQ(contents(b), std::string("hello") + std::string(10, '\0') + "!");

    /* Back to the start: overwrite inside the data keeps the usage. */
    ASSERT_EQ(yio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort), 0);
    ASSERT_EQ(yio_channel_write_all(ioc, "J", 1, &error_abort), 0);
    EXPECT_EQ(b->usage, 16u);
    EXPECT_EQ(contents(b).substr(0, 5), "Jello");

    /* Reads run from the position to the end, then report end of stream. */
    char buf[20] = {};
    struct iovec iov[2] = { { buf, 4 }, { buf + 4, 16 } };
    EXPECT_EQ(yio_channel_readv(ioc, iov, 2, &error_abort), 15);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(yio_channel_read(ioc, buf, 4, &error_abort), 0);
    EXPECT_EQ(yio_channel_read_all_eof(ioc, buf, 4, &error_abort), 0);

    Error *err = nullptr;
    EXPECT_EQ(yio_channel_io_seek(ioc, -1, SEEK_SET, &err), -1);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), "Data path shutdown not supported");
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->usage, 0u);
    object_unref(OBJECT(b));
}

/* The buffer channel has no descriptor hook: moving it between contexts
 * does nothing instead of calling through an empty slot. */
TEST_F(FileChannelTest, BufferChannelAttachesAndDetachesContexts)
{
    YIOChannelBuffer *b = yio_channel_buffer_new(16);
    YIOChannel *ioc = YIO_CHANNEL(b);
    yio_channel_attach_aio_context(ioc, yvor_get_aio_context());
    yio_channel_detach_aio_context(ioc);
    ASSERT_EQ(yio_channel_write_all(ioc, "abc", 3, &error_abort), 0);
    EXPECT_EQ(contents(b), "abc");
    object_unref(OBJECT(b));
}

TEST_F(FileChannelTest, FileChannelOnPath)
{
    char path[] = "/tmp/yvor-io-fileXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    Error *err = nullptr;
    YIOChannelFile *f = yio_channel_file_new_path(path, O_RDWR, 0, &err);
    ASSERT_NE(f, nullptr) << take_error(err);
    YIOChannel *ioc = YIO_CHANNEL(f);
    ASSERT_EQ(yio_channel_write_all(ioc, "0123456789", 10, &error_abort), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc, 4, SEEK_SET, &error_abort), 4);
    char buf[8] = {};
    EXPECT_EQ(yio_channel_read_all_eof(ioc, buf, 6, &error_abort), 1);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(yio_channel_read_all_eof(ioc, buf, 1, &error_abort), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc, -5, SEEK_SET, &err), -1);
    EXPECT_EQ(take_error(err).rfind("Unable to seek to offset -5 whence 0 in file", 0), 0u);
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(f->fd, -1);
    object_unref(OBJECT(f));
    unlink(path);

    EXPECT_EQ(yio_channel_file_new_path(path, O_RDONLY, 0, &err), nullptr);
    EXPECT_EQ(take_error(err).rfind(std::string("Unable to open ") + path, 0), 0u);
}

TEST_F(FileChannelTest, CommandChannel)
{
    Error *err = nullptr;
    const char *argv[] = { "true", nullptr };
    EXPECT_EQ(yio_channel_command_new_spawn(argv, O_RDWR, &err), nullptr);
    EXPECT_EQ(take_error(err), std::string("Command spawn not supported on this platform: ") +
                                   strerror(ENOSYS));

    /* Over two pipes: a write to a pipe nobody reads fails, and the process lives. */
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    YIOChannelCommand *c = yio_channel_command_new_pid(to_child[1], from_child[0], -1);
    YIOChannel *ioc = YIO_CHANNEL(c);
    /* Non-blocking and empty: would-block, not an error. */
    yio_channel_set_blocking(ioc, false, &error_abort);
    char none[1];
    EXPECT_EQ(yio_channel_read(ioc, none, 1, &error_abort), YIO_CHANNEL_WOULD_BLOCK);
    ASSERT_EQ(write(from_child[1], "out", 3), 3);
    close(from_child[1]);
    char buf[4] = {};
    EXPECT_EQ(yio_channel_read_all(ioc, buf, 3, &error_abort), 0);
    EXPECT_EQ(std::string(buf, 3), "out");
    EXPECT_EQ(yio_channel_read(ioc, buf, 3, &error_abort), 0);
    close(to_child[0]);
    EXPECT_EQ(yio_channel_write(ioc, "in", 2, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Unable to write to command: ") + strerror(EPIPE));
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(fcntl(to_child[1], F_GETFD), -1);
    object_unref(OBJECT(c));

    /* One descriptor for both directions is closed once. */
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c = yio_channel_command_new_pid(sv[0], sv[0], -1);
    EXPECT_EQ(yio_channel_close(YIO_CHANNEL(c), &error_abort), 0);
    EXPECT_EQ(c->readfd, -1);
    EXPECT_EQ(c->writefd, -1);
    object_unref(OBJECT(c));
    close(sv[1]);
}

/* Dispatches of a watch on `ioc` for `cond` within a few non-blocking
 * iterations of a private context. */
int watch_dispatches(YIOChannel *ioc, GIOCondition cond)
{
    GMainContext *ctx = g_main_context_new();
    int fired = 0;
    GSource *src = yio_channel_create_watch(ioc, cond);
    YIOChannelFunc count = [](YIOChannel *, GIOCondition, gpointer p) -> gboolean {
        (*(int *)p)++;
        return FALSE;
    };
    g_source_set_callback(src, (GSourceFunc)(void *)count, &fired, nullptr);
    g_source_attach(src, ctx);
    for (int i = 0; i < 4 && !fired; i++) {
        g_main_context_iteration(ctx, FALSE);
    }
    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(ctx);
    return fired;
}

/* A pipe whose other end has gone reports hang-up or error, not readiness;
 * a waiter must still wake and see the end of stream or the failed write,
 * instead of the loop polling forever. */
TEST_F(FileChannelTest, WatchWakesWhenPipePeerIsGone)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    YIOChannelFile *f = yio_channel_file_new_fd(p[0]);
    EXPECT_EQ(watch_dispatches(YIO_CHANNEL(f), G_IO_IN), 0);
    close(p[1]);
    EXPECT_EQ(watch_dispatches(YIO_CHANNEL(f), G_IO_IN), 1);
    object_unref(OBJECT(f));

    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    YIOChannelCommand *c = yio_channel_command_new_pid(to_child[1], from_child[0], -1);
    YIOChannel *ioc = YIO_CHANNEL(c);
    EXPECT_EQ(watch_dispatches(ioc, G_IO_IN), 0);
    close(from_child[1]);
    EXPECT_EQ(watch_dispatches(ioc, G_IO_IN), 1);
    /* Fill the pipe to the child, so that only its closing can wake a writer. */
    yio_channel_set_blocking(ioc, false, &error_abort);
    static char fill[65536];
    while (yio_channel_write(ioc, fill, sizeof(fill), &error_abort) > 0) {
    }
    EXPECT_EQ(watch_dispatches(ioc, G_IO_OUT), 0);
    close(to_child[0]);
    EXPECT_EQ(watch_dispatches(ioc, G_IO_OUT), 1);
    object_unref(OBJECT(c));
}

/* Of the command channel's descriptors, those a private context with one
 * watch of `cond` on it finds ready at once (glib would wake for them
 * without waiting). */
int ready_polls(YIOChannelCommand *c, GIOCondition cond)
{
    GMainContext *ctx = g_main_context_new();
    GSource *src = yio_channel_create_watch(YIO_CHANNEL(c), cond);
    g_source_attach(src, ctx);
    g_main_context_acquire(ctx);
    gint prio = 0, timeout = 0;
    g_main_context_prepare(ctx, &prio);
    GPollFD fds[8];
    gint n = MIN(g_main_context_query(ctx, prio, &timeout, fds, G_N_ELEMENTS(fds)),
                 (gint)G_N_ELEMENTS(fds));
    int ready = 0;
    for (gint i = 0; i < n; i++) {
        if (fds[i].fd == c->readfd || fds[i].fd == c->writefd) {
            ready += g_poll(&fds[i], 1, 0) > 0;
        }
    }
    g_main_context_check(ctx, prio, fds, n);
    g_main_context_release(ctx);
    g_source_destroy(src);
    g_source_unref(src);
    g_main_context_unref(ctx);
    return ready;
}

/* A command channel waiting for input is not woken, over and over, by its
 * other pipe: a child that closed its input leaves that pipe in error for
 * good, and a reader must still sleep until output comes. */
TEST_F(FileChannelTest, CommandWatchPollsOnlyItsDirection)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    YIOChannelCommand *c = yio_channel_command_new_pid(to_child[1], from_child[0], -1);
    YIOChannel *ioc = YIO_CHANNEL(c);
    close(to_child[0]);
    EXPECT_EQ(ready_polls(c, G_IO_IN), 0);
    EXPECT_EQ(watch_dispatches(ioc, G_IO_OUT), 1);
    close(from_child[1]);
    EXPECT_EQ(ready_polls(c, G_IO_IN), 1);
    object_unref(OBJECT(c));
}

/* The descriptor wrapper picks the kind by what the descriptor is. */
TEST_F(FileChannelTest, NewFdPicksKind)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    YIOChannel *f = yio_channel_new_fd(p[0], &error_abort);
    EXPECT_NE(object_dynamic_cast(OBJECT(f), TYPE_YIO_CHANNEL_FILE), nullptr);
    object_unref(OBJECT(f));
    close(p[1]);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    YIOChannel *sc = yio_channel_new_fd(s, &error_abort);
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(object_dynamic_cast(OBJECT(sc), TYPE_YIO_CHANNEL_SOCKET), nullptr);
    EXPECT_TRUE(yio_channel_has_feature(sc, YIO_CHANNEL_FEATURE_SHUTDOWN));
    object_unref(OBJECT(sc));
}

} // namespace
