/*
 * Socket send and receive in coroutines over loopback sockets, and waiting
 * for a descriptor to become readable.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "block/aio.h"
#include "common/support.h"
#include "yvor/coroutine_int.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

// Exercises coroutine socket transfers over a real loopback TCP pair. One end is non-blocking, so
// a transfer that cannot proceed suspends its coroutine, and the test body then acts as the peer
// with plain writes, reads and closes on the other end. Each test hands its coroutine the
// arguments through a struct or statics and enters it; where it returns, the outcome is read back
// from the struct. Resuming is done by hand with another enter, except in the last test, where the
// main loop does it.
void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

/* A connected TCP pair on loopback: [0] ours (non-blocking), [1] the peer. */
class CoSocket : public ::testing::Test {
protected:
    // -1 marks an end that is not open, which TearDown skips.
    int fd[2] = {-1, -1};

    void SetUp() override
    {
        testsupport::main_context();
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(ls, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof(a)), 0);
        // The port was left 0, so bind picked a free one; read it back into the address that
        // connect uses.
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(ls, (sockaddr *)&a, &len), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        fd[0] = socket(AF_INET, SOCK_STREAM, 0);
        // The listen backlog completes the connection, so one thread can connect first and accept
        // afterwards.
        ASSERT_EQ(connect(fd[0], (sockaddr *)&a, sizeof(a)), 0);
        fd[1] = accept(ls, nullptr, nullptr);
        ASSERT_GE(fd[1], 0);
        close(ls);
        // Only after connect: on a non-blocking socket it could return EINPROGRESS instead of 0.
        set_nonblocking(fd[0]);
    }

    void TearDown() override
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }

    void peer_write(size_t n, char c)
    {
        std::string s(n, c);
        ASSERT_EQ(write(fd[1], s.data(), n), (ssize_t)n);
    }

    /* Waits until our socket has `n` bytes to read (the transfer over
     * loopback is not instantaneous). */
    void wait_readable(size_t n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            // FIONREAD counts the unread bytes without consuming them.
            int avail = 0;
            ASSERT_EQ(ioctl(fd[0], FIONREAD, &avail), 0);
            if ((size_t)avail >= n) {
                return;
            }
            usleep(100);
        }
        FAIL() << "data did not arrive";
    }
};

// Lives on the test's stack and must outlast the coroutine; ret means something only once done is
// set.
struct Transfer {
    int fd;
    char *buf;
    size_t bytes;
    bool do_send;
    ssize_t ret;
    bool done;
};

void coroutine_fn transfer_entry(void *opaque)
{
    Transfer *t = static_cast<Transfer *>(opaque);
    t->ret = yvor_co_send_recv(t->fd, t->buf, t->bytes, t->do_send);
    t->done = true;
}

TEST_F(CoSocket, ReceiveYieldsWhileWouldBlock)
{
    char buf[100] = {};
    Transfer t{fd[0], buf, sizeof(buf), false, 0, false};
    peer_write(40, 'a');
    wait_readable(40);
    Coroutine *co = yvor_coroutine_create(transfer_entry, &t);
    yvor_coroutine_enter(co);
    EXPECT_FALSE(t.done); /* 40 in, then would block: yielded */

    peer_write(60, 'b');
    // 60, not 100: the coroutine has already taken the first 40 out of the socket.
    wait_readable(60);
    yvor_coroutine_enter(co); /* what the caller's read handler does */
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.ret, 100);
    EXPECT_EQ(std::string(buf, 100), std::string(40, 'a') + std::string(60, 'b'));
}

TEST_F(CoSocket, EndOfStreamReturnsWhatArrived)
{
    char buf[100];
    Transfer t{fd[0], buf, sizeof(buf), false, 0, false};
    peer_write(40, 'a');
    // Ends the stream behind the 40 bytes, so the transfer returns short instead of waiting for
    // the other 60.
    shutdown(fd[1], SHUT_WR);
    wait_readable(40);
    yvor_coroutine_enter(yvor_coroutine_create(transfer_entry, &t));
    ASSERT_TRUE(t.done);
    EXPECT_EQ(t.ret, 40);
}

TEST_F(CoSocket, ImmediateResetIsANegativeErrorNumber)
{
    // Lingering with a zero timeout makes close send a reset rather than an orderly end of stream.
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(fd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    close(fd[1]);
    fd[1] = -1;
    char buf[100];
    Transfer r{fd[0], buf, sizeof(buf), false, 0, false};
    Coroutine *co = yvor_coroutine_create(transfer_entry, &r);
    yvor_coroutine_enter(co);
    /* Bounded generously by time: a thousand 1 ms naps were only about a
     * second, short for a busy host. */
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reset may not have arrived yet, in which case the coroutine yields again. Stop as soon
    // as it is done, since a finished coroutine must not be entered.
    while (!r.done && std::chrono::steady_clock::now() < end) {
        usleep(1000);
        yvor_coroutine_enter(co);
    }
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.ret, -ECONNRESET);
}

TEST_F(CoSocket, SendsAVectorRange)
{
    char a[8] = "0123456", b[8] = "abcdefg";
    struct iovec iov[2] = {{a, 7}, {b, 7}};
    struct Args {
        int fd;
        struct iovec *iov;
        ssize_t ret;
    } args{fd[0], iov, 0};
    auto entry = [](void *opaque) {
        Args *x = static_cast<Args *>(opaque);
        // Skips 5 bytes and sends 6: "56" from the end of the first buffer, then "abcd" from the
        // second.
        x->ret = yvor_co_sendv_recvv(x->fd, x->iov, 2, 5, 6, true);
    };
    yvor_coroutine_enter(yvor_coroutine_create(entry, &args));
    EXPECT_EQ(args.ret, 6);
    char got[7] = {};
    ASSERT_EQ(read(fd[1], got, 6), 6);
    EXPECT_STREQ(got, "56abcd");
}

TEST_F(CoSocket, RangeBeyondTheVectorStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char a[4];
    struct iovec iov = {a, 4};
    // Statics, because a lambda with captures does not convert to the plain function pointer an
    // entry must be.
    static struct iovec *piov;
    static int sfd;
    piov = &iov;
    sfd = fd[0];
    // Offset 2 plus 4 bytes ends at 6, past the 4 bytes the vector holds.
    auto entry = [](void *) { yvor_co_sendv_recvv(sfd, piov, 1, 2, 4, true); };
    EXPECT_DEATH(yvor_coroutine_enter(yvor_coroutine_create(entry, nullptr)), "iov_size");
}

/* yield_until_fd_readable waits on the I/O-handler context, which the glib
 * main loop polls. */
TEST_F(CoSocket, YieldUntilReadable)
{
    struct State {
        int fd;
        bool done;
    } st{fd[0], false};
    auto entry = [](void *opaque) {
        State *s = static_cast<State *>(opaque);
        yield_until_fd_readable(s->fd);
        s->done = true;
    };
    yvor_coroutine_enter(yvor_coroutine_create(entry, &st));
    // With nothing sent yet, a pass of the loop must leave the coroutine suspended.
    main_loop_wait(1);
    EXPECT_FALSE(st.done);
    peer_write(1, 'x');
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!st.done && std::chrono::steady_clock::now() < end) {
        main_loop_wait(1);
        if (!st.done) {
            usleep(1000);
        }
    }
    EXPECT_TRUE(st.done);
}

} // namespace
