/*
 * Socket send and receive in coroutines, and waiting for a descriptor to
 * become readable.
 *
 * The sockets are non-blocking: where a transfer would block the coroutine
 * yields, and the caller's own socket handler enters it again once the
 * socket is ready.
 */
#include "yvor/osdep.h"

#include "block/aio.h"
#include "yvor/coroutine_int.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"

ssize_t coroutine_fn yvor_co_sendv_recvv(int sockfd, struct iovec *iov, unsigned iov_cnt,
                                         size_t offset, size_t bytes, bool do_send)
{
    /* A range beyond the vector would make every transfer move nothing,
     * and a send would retry for ever. */
    yvor_assert(offset <= iov_size(iov, iov_cnt) && bytes <= iov_size(iov, iov_cnt) - offset);

    size_t done = 0;
    while (done < bytes) {
        ssize_t ret = iov_send_recv(sockfd, iov, iov_cnt, offset + done, bytes - done, do_send);
        if (ret > 0) {
            done += (size_t)ret;
        } else if (ret < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                yvor_coroutine_yield();
            } else if (done == 0) {
                return -err;
            } else {
                break;
            }
        } else {
            /* Nothing moved: a receive has reached the end of the stream;
             * a send of a non-empty range tries again. */
            if (!do_send) {
                break;
            }
        }
    }
    return (ssize_t)done;
}

ssize_t coroutine_fn yvor_co_send_recv(int sockfd, void *buf, size_t bytes, bool do_send)
{
    struct iovec iov = {buf, bytes};
    return yvor_co_sendv_recvv(sockfd, &iov, 1, 0, bytes, do_send);
}

typedef struct FDYieldUntilData {
    Coroutine *co;
    int fd;
} FDYieldUntilData;

static void fd_coroutine_enter(void *opaque)
{
    FDYieldUntilData *data = (FDYieldUntilData *)opaque;

    yvor_set_fd_handler(data->fd, nullptr, nullptr, nullptr);
    yvor_coroutine_enter(data->co);
}

void coroutine_fn yield_until_fd_readable(int fd)
{
    FDYieldUntilData data;

    yvor_assert(yvor_in_coroutine());
    data.co = yvor_coroutine_self();
    data.fd = fd;
    yvor_set_fd_handler(fd, fd_coroutine_enter, nullptr, &data);
    yvor_coroutine_yield();
}
