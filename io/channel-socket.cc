/*
 * The socket channel over the platform layer's sockets.
 */
#include "io/channel-socket.h"

#include "io/channel-file.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "win32/sync.h"
#include "win32/winsock-events.h"
#include "yapi/clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/error.h"
#include "yvor/oslib-socket.h"
#include "yvor/sockets.h"

// Wraps a socket descriptor as a YIOChannel, so that generic channel calls reach Winsock. A
// descriptor comes in through connect, listen, dgram, accept or an existing fd, and its local and
// remote addresses are cached in the channel at that moment. The _async variants run the matching
// _sync function on a worker thread and hand its error over in a YIOTask. After that, the class
// table routes reads, writes, watches, shutdown and close to the functions here. An fd of -1 marks
// a channel with no open socket, and closing and finalizing both rely on that mark.
YIOChannelSocket *yio_channel_socket_new(void)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(object_new(TYPE_YIO_CHANNEL_SOCKET));
    sioc->fd = -1;
    YIOChannel *ioc = &sioc->parent;
    yio_channel_set_feature(ioc, YIO_CHANNEL_FEATURE_SHUTDOWN);
    // An auto-reset event that starts unsignalled: one satisfied wait clears it again.
    ioc->event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    return sioc;
}

namespace {

// Adopts fd and fills both address caches. On failure sioc->fd is either left on the socket it
// already had or put back to -1, so the passed fd still belongs to the caller, who has to close
// it.
int yio_channel_socket_set_fd(YIOChannelSocket *sioc, int fd, Error **errp)
{
    if (sioc->fd != -1) {
        error_setg(errp, "Socket is already open");
        return -1;
    }
    sioc->fd = fd;
    // The lengths are in/out arguments: they must hold the buffer size before each query and hold
    // the address size after it.
    sioc->remoteAddrLen = sizeof(sioc->remoteAddr);
    sioc->localAddrLen = sizeof(sioc->localAddr);

    if (yvor_getpeername_wrap(fd, (struct sockaddr *)&sioc->remoteAddr,
                              &sioc->remoteAddrLen) < 0) {
        // A listening socket or an unconnected datagram socket has no peer, which is a normal
        // state here. The remote address becomes all zeroes with the full buffer length, and the
        // local query still follows.
        if (errno == ENOTCONN) {
            memset(&sioc->remoteAddr, 0, sizeof(sioc->remoteAddr));
            sioc->remoteAddrLen = sizeof(sioc->remoteAddr);
        } else {
            error_setg_errno(errp, errno, "Unable to query remote socket address");
            // Without this reset, finalizing the channel would close a descriptor that the caller
            // still owns.
            sioc->fd = -1;
            return -1;
        }
    }
    if (yvor_getsockname_wrap(fd, (struct sockaddr *)&sioc->localAddr,
                              &sioc->localAddrLen) < 0) {
        error_setg_errno(errp, errno, "Unable to query local socket address");
        sioc->fd = -1;
        return -1;
    }
    return 0;
}

} // namespace

// On failure the new channel is released but fd stays open, because the failed adoption has
// already put sioc->fd back to -1. On success the channel owns fd and closes it when finalized.
YIOChannelSocket *yio_channel_socket_new_fd(int fd, Error **errp)
{
    YIOChannelSocket *sioc = yio_channel_socket_new();
    if (yio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        object_unref(OBJECT(sioc));
        return nullptr;
    }
    return sioc;
}

int yio_channel_socket_connect_sync(YIOChannelSocket *sioc, SocketAddress *addr, Error **errp)
{
    int fd = socket_connect(addr, errp);
    if (fd < 0) {
        return -1;
    }
    if (yio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        // The descriptor was made here and the channel did not take it, so this is the last place
        // that can close it. If the channel was already open, its earlier socket is left
        // untouched.
        yvor_closesocket_wrap(fd);
        return -1;
    }
    return 0;
}

int yio_channel_socket_listen_sync(YIOChannelSocket *sioc, SocketAddress *addr, Error **errp)
{
    int fd = socket_listen(addr, errp);
    if (fd < 0) {
        return -1;
    }
    if (yio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        yvor_closesocket_wrap(fd);
        return -1;
    }
    // Set only once the socket is adopted. Finalize looks at this feature to decide whether
    // socket_listen_cleanup has to run.
    yio_channel_set_feature(&sioc->parent, YIO_CHANNEL_FEATURE_LISTEN);
    return 0;
}

int yio_channel_socket_dgram_sync(YIOChannelSocket *sioc, SocketAddress *localAddr,
                                  SocketAddress *remoteAddr, Error **errp)
{
    // The order is swapped on purpose for the callee: this function takes local then remote, while
    // socket_dgram takes remote then local.
    int fd = socket_dgram(remoteAddr, localAddr, errp);
    if (fd < 0) {
        return -1;
    }
    if (yio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        yvor_closesocket_wrap(fd);
        return -1;
    }
    return 0;
}

namespace {

void yio_channel_socket_worker_free(gpointer opaque)
{
    yapi_free_SocketAddress((SocketAddress *)opaque);
}

// Runs on the worker thread. The return value can be ignored because a failure also fills err. On
// success err is still null when it is stored in the task, which means no error.
void yio_channel_socket_connect_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = nullptr;
    yio_channel_socket_connect_sync(sioc, (SocketAddress *)opaque, &err);
    yio_task_set_error(task, err);
}

void yio_channel_socket_listen_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = nullptr;
    yio_channel_socket_listen_sync(sioc, (SocketAddress *)opaque, &err);
    yio_task_set_error(task, err);
}

// Carries both addresses through the single opaque pointer a worker gets. The struct owns the two
// clones, and yio_channel_socket_dgram_worker_free releases them together with it.
struct YIOChannelSocketDGramWorkerData {
    SocketAddress *localAddr;
    SocketAddress *remoteAddr;
};

void yio_channel_socket_dgram_worker_free(gpointer opaque)
{
    auto *data = (YIOChannelSocketDGramWorkerData *)opaque;
    yapi_free_SocketAddress(data->localAddr);
    yapi_free_SocketAddress(data->remoteAddr);
    g_free(data);
}

void yio_channel_socket_dgram_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    auto *data = (YIOChannelSocketDGramWorkerData *)opaque;
    Error *err = nullptr;
    yio_channel_socket_dgram_sync(sioc, data->localAddr, data->remoteAddr, &err);
    yio_task_set_error(task, err);
}

} // namespace

void yio_channel_socket_connect_async(YIOChannelSocket *sioc, SocketAddress *addr,
                                      YIOTaskFunc callback, gpointer opaque,
                                      GDestroyNotify destroy, GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(sioc), callback, opaque, destroy);
    // The worker may still be using the address after this call has returned and the caller has
    // freed its own, so it gets a deep copy. The free function passed below disposes of that copy.
    SocketAddress *copy = yapi_clone(addr, visit_type_SocketAddress);
    yio_task_run_in_thread(task, yio_channel_socket_connect_worker, copy,
                           yio_channel_socket_worker_free, context);
}

void yio_channel_socket_listen_async(YIOChannelSocket *sioc, SocketAddress *addr,
                                     YIOTaskFunc callback, gpointer opaque,
                                     GDestroyNotify destroy, GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(sioc), callback, opaque, destroy);
    SocketAddress *copy = yapi_clone(addr, visit_type_SocketAddress);
    yio_task_run_in_thread(task, yio_channel_socket_listen_worker, copy,
                           yio_channel_socket_worker_free, context);
}

void yio_channel_socket_dgram_async(YIOChannelSocket *sioc, SocketAddress *localAddr,
                                    SocketAddress *remoteAddr, YIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(sioc), callback, opaque, destroy);
    // Zero-filled, so both pointers are null until the clones are stored.
    auto *data = g_new0(YIOChannelSocketDGramWorkerData, 1);
    data->localAddr = yapi_clone(localAddr, visit_type_SocketAddress);
    data->remoteAddr = yapi_clone(remoteAddr, visit_type_SocketAddress);
    yio_task_run_in_thread(task, yio_channel_socket_dgram_worker, data,
                           yio_channel_socket_dgram_worker_free, context);
}

// Chooses the channel type by asking what the descriptor is: a non-socket becomes a file channel,
// a socket goes through yio_channel_socket_new_fd. Only the socket branch can fill errp.
YIOChannel *yio_channel_new_fd(int fd, Error **errp)
{
    if (!fd_is_socket(fd)) {
        return YIO_CHANNEL(yio_channel_file_new_fd(fd));
    }
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, errp);
    return sioc ? YIO_CHANNEL(sioc) : nullptr;
}

// Takes one pending connection from the listening channel sioc and returns it as a new channel.
// The new object is made first so that accept can write the peer address straight into its cache.
// On failure the result is null and errno still holds the cause.
YIOChannelSocket *yio_channel_socket_accept(YIOChannelSocket *sioc, Error **errp)
{
    YIOChannelSocket *cioc = yio_channel_socket_new();
    cioc->remoteAddrLen = sizeof(cioc->remoteAddr);
    cioc->localAddrLen = sizeof(cioc->localAddr);

    for (;;) {
        cioc->fd = yvor_accept(sioc->fd, (struct sockaddr *)&cioc->remoteAddr,
                               &cioc->remoteAddrLen);
        if (cioc->fd >= 0) {
            break;
        }
        // An interrupted accept is simply tried again; other errors, including would-block on a
        // nonblocking listener, end the call.
        if (errno != EINTR) {
            int err = errno;
            error_setg_errno(errp, err, "Unable to accept connection");
            object_unref(OBJECT(cioc));
            errno = err; /* the listener tells a lack of resources by it */
            return nullptr;
        }
    }
    if (yvor_getsockname_wrap(cioc->fd, (struct sockaddr *)&cioc->localAddr,
                              &cioc->localAddrLen) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Unable to query local socket address");
        // The accepted descriptor is already in cioc, so dropping the object closes it as well.
        // That close may change errno, which is why the value is saved before and restored after.
        object_unref(OBJECT(cioc));
        errno = err;
        return nullptr;
    }
    return cioc;
}

// Converts the address cached when the socket was adopted or accepted; the socket itself is not
// queried again.
SocketAddress *yio_channel_socket_get_local_address(YIOChannelSocket *sioc, Error **errp)
{
    return socket_sockaddr_to_address(&sioc->localAddr, sioc->localAddrLen, errp);
}

SocketAddress *yio_channel_socket_get_remote_address(YIOChannelSocket *sioc, Error **errp)
{
    return socket_sockaddr_to_address(&sioc->remoteAddr, sioc->remoteAddrLen, errp);
}

namespace {

// Finalize treats anything but -1 as open, so a channel whose fd stayed at 0 would close
// descriptor 0.
void yio_channel_socket_init(Object *obj)
{
    YIO_CHANNEL_SOCKET(obj)->fd = -1;
}

/* Drops the event binding, then closes; the close's result. */
int yio_channel_socket_close_fd(YIOChannelSocket *sioc)
{
    WSAEventSelect((SOCKET)sioc->fd, nullptr, 0);
    int ret = yvor_closesocket_wrap(sioc->fd);
    // Cleared even if the close failed, so the same number is not closed a second time after the
    // system may have reused it. Only this assignment follows the close, which leaves errno intact
    // for the caller.
    sioc->fd = -1;
    return ret;
}

// Does nothing after an explicit close, since fd is then -1.
void yio_channel_socket_finalize(Object *obj)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(obj);
    if (sioc->fd != -1) {
        if (yio_channel_has_feature(&sioc->parent, YIO_CHANNEL_FEATURE_LISTEN)) {
            Error *err = nullptr;
            // The cleanup is given the descriptor, so it must run before the close. There is no
            // caller to return an error to, so it is reported instead.
            socket_listen_cleanup(sioc->fd, &err);
            if (err) {
                error_report_err(err);
            }
        }
        yio_channel_socket_close_fd(sioc);
    }
}

/* Fills `bufs` from `iov` (at most WSA_MAX_BUFFERS, each length cut to what
 * one call can count); the number of buffers. */
uint32_t yio_channel_socket_bufs(const struct iovec *iov, size_t niov, WSABUF *bufs)
{
    // Elements past the limit are left out of this call. With a limit of N and N + 3 elements, the
    // last three wait for the caller's next call, which follows from the count it gets back.
    uint32_t n = (uint32_t)MIN(niov, (size_t)WSA_MAX_BUFFERS);
    for (uint32_t i = 0; i < n; i++) {
        bufs[i].buf = (char *)iov[i].iov_base;
        bufs[i].len = (uint32_t)MIN(iov[i].iov_len, (size_t)INT32_MAX);
    }
    return n;
}

/* One receive into all elements; a short count is the caller's to handle. */
ssize_t yio_channel_socket_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                                 size_t *, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    WSABUF bufs[WSA_MAX_BUFFERS];
    uint32_t n = yio_channel_socket_bufs(iov, niov, bufs);
    for (;;) {
        uint32_t got = 0;
        // The flags are both input and output of WSARecv, so they are cleared again for each
        // retry.
        uint32_t flags = 0;
        if (WSARecv((SOCKET)sioc->fd, bufs, n, &got, &flags, nullptr, nullptr) == 0) {
            // Zero is passed on as it is; on a stream socket it means that the peer has finished
            // sending.
            return (ssize_t)got;
        }
        int err = WSAGetLastError();
        if (err == WSAEINTR) {
            continue;
        }
        // Not an error: errp stays unset and the caller is expected to wait for readiness and try
        // again.
        if (err == WSAEWOULDBLOCK) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        error_setg_errno(errp, errno_from_wsa_error(err), "Unable to read from socket");
        return -1;
    }
}

/* One send of all elements; a short count is the caller's to handle. */
ssize_t yio_channel_socket_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                  size_t, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    WSABUF bufs[WSA_MAX_BUFFERS];
    uint32_t n = yio_channel_socket_bufs(iov, niov, bufs);
    for (;;) {
        uint32_t sent = 0;
        if (WSASend((SOCKET)sioc->fd, bufs, n, &sent, 0, nullptr, nullptr) == 0) {
            return (ssize_t)sent;
        }
        int err = WSAGetLastError();
        if (err == WSAEINTR) {
            continue;
        }
        if (err == WSAEWOULDBLOCK) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        // Winsock reports through its own error codes, so the code is translated to an errno value
        // before the message is built.
        error_setg_errno(errp, errno_from_wsa_error(err), "Unable to write to socket");
        return -1;
    }
}

int yio_channel_socket_set_blocking(YIOChannel *ioc, bool enabled, Error **)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    if (enabled) {
        yvor_set_block(sioc->fd);
    } else {
        yvor_set_nonblock(sioc->fd);
    }
    return 0;
}

void yio_channel_socket_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    // The option has the opposite sense: allowing delay means TCP_NODELAY is 0, and enabled =
    // false gives 1, which sends small segments at once. The result of the call is not looked at.
    int v = enabled ? 0 : 1;
    yvor_setsockopt_wrap(sioc->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

void yio_channel_socket_set_cork(YIOChannel *ioc, bool enabled)
{
    socket_set_cork(YIO_CHANNEL_SOCKET(ioc)->fd, enabled ? 1 : 0);
}

int yio_channel_socket_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    // Closing an already closed channel succeeds, so close may be called repeatedly.
    if (sioc->fd == -1) {
        return 0;
    }
    if (yio_channel_socket_close_fd(sioc) < 0) {
        error_setg_errno(errp, errno, "Unable to close socket");
        return -1;
    }
    return 0;
}

int yio_channel_socket_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    int sockhow;
    switch (how) {
    case YIO_CHANNEL_SHUTDOWN_READ:
        sockhow = SD_RECEIVE;
        break;
    case YIO_CHANNEL_SHUTDOWN_WRITE:
        sockhow = SD_SEND;
        break;
    case YIO_CHANNEL_SHUTDOWN_BOTH:
    // Values outside the enum are treated like BOTH, so sockhow is set on every path.
    default:
        sockhow = SD_BOTH;
        break;
    }
    if (yvor_shutdown_wrap(sioc->fd, sockhow) < 0) {
        error_setg_errno(errp, errno, "Unable to shutdown socket");
        return -1;
    }
    return 0;
}

GSource *yio_channel_socket_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    // The watch is made for the descriptor held now; opening another socket in the channel later
    // needs a new watch.
    return yio_channel_create_socket_watch(ioc, YIO_CHANNEL_SOCKET(ioc)->fd, condition);
}

void yio_channel_socket_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx,
                                           IOHandler *io_read, IOHandler *io_write,
                                           void *opaque)
{
    aio_set_fd_handler(ctx, YIO_CHANNEL_SOCKET(ioc)->fd, false, io_read, io_write, nullptr,
                       opaque);
}

// Fills the slots through which the generic channel functions reach the code above.
void yio_channel_socket_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *ioc_klass = YIO_CHANNEL_CLASS(klass);
    ioc_klass->io_writev = yio_channel_socket_writev;
    ioc_klass->io_readv = yio_channel_socket_readv;
    ioc_klass->io_close = yio_channel_socket_close;
    ioc_klass->io_create_watch = yio_channel_socket_create_watch;
    ioc_klass->io_set_blocking = yio_channel_socket_set_blocking;
    ioc_klass->io_shutdown = yio_channel_socket_shutdown;
    ioc_klass->io_set_cork = yio_channel_socket_set_cork;
    ioc_klass->io_set_delay = yio_channel_socket_set_delay;
    ioc_klass->io_set_aio_fd_handler = yio_channel_socket_set_aio_fd_handler;
}

const TypeInfo yio_channel_socket_info = {
    .name = TYPE_YIO_CHANNEL_SOCKET,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelSocket),
    .instance_init = yio_channel_socket_init,
    .instance_finalize = yio_channel_socket_finalize,
    .class_init = yio_channel_socket_class_init,
};

} // namespace

// Has to run before the first object_new of this type, which looks the type up by name.
void yio_channel_socket_register_types(void)
{
    type_register_static(&yio_channel_socket_info);
}
