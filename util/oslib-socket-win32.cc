/*
 * Socket wrappers over the Winsock calls of the platform layer, with the
 * Winsock error turned into an errno value.
 */
#include "yvor/osdep.h"
#include "yvor/main-loop.h"
#include "win32/winsock-events.h"

#include "win32/windows.h"
#include "yvor/oslib-socket.h"
#include "yvor/oslib.h"

/* Winsock error -> errno; anything missing is EIO. */
static const struct {
    // Holds a plain Win32 code in the ERROR_* rows and a WSAE* code in the others, since
    // WSAGetLastError can return either kind.
    int wsa;
    int err;
} wsa_to_errno[] = {
    { 0, 0 },
    { ERROR_INVALID_HANDLE, EBADF },
    { ERROR_NOT_ENOUGH_MEMORY, ENOMEM },
    { ERROR_INVALID_PARAMETER, EINVAL },
    { WSAEINVAL, EINVAL },
    { WSAEINTR, EINTR },
    /* Lossy: the host's ENFILE arrives as WSAEMFILE too. */
    { WSAEMFILE, EMFILE },
    /* Not EWOULDBLOCK: callers test for EAGAIN. (The host has them equal.) */
    { WSAEWOULDBLOCK, EAGAIN },
    { WSAEINPROGRESS, EINPROGRESS },
    { WSAEALREADY, EALREADY },
    { WSAENOTSOCK, ENOTSOCK },
    { WSAEDESTADDRREQ, EDESTADDRREQ },
    { WSAEMSGSIZE, EMSGSIZE },
    { WSAEPROTOTYPE, EPROTOTYPE },
    { WSAENOPROTOOPT, ENOPROTOOPT },
    { WSAEPROTONOSUPPORT, EPROTONOSUPPORT },
    { WSAEOPNOTSUPP, EOPNOTSUPP },
    { WSAEAFNOSUPPORT, EAFNOSUPPORT },
    { WSAEADDRINUSE, EADDRINUSE },
    { WSAEADDRNOTAVAIL, EADDRNOTAVAIL },
    { WSAENETDOWN, ENETDOWN },
    { WSAENETUNREACH, ENETUNREACH },
    { WSAENETRESET, ENETRESET },
    { WSAECONNABORTED, ECONNABORTED },
    { WSAECONNRESET, ECONNRESET },
    { WSAENOBUFS, ENOBUFS },
    { WSAEISCONN, EISCONN },
    { WSAENOTCONN, ENOTCONN },
    { WSAETIMEDOUT, ETIMEDOUT },
    { WSAECONNREFUSED, ECONNREFUSED },
    { WSAELOOP, ELOOP },
    { WSAENAMETOOLONG, ENAMETOOLONG },
    { WSAEHOSTUNREACH, EHOSTUNREACH },
    { WSAENOTEMPTY, ENOTEMPTY },
};

// Must run straight after the failing call on the same thread, because a later Winsock call can
// overwrite the last error. The table is scanned in order: WSAECONNREFUSED yields ECONNREFUSED,
// and a last error of 0 yields 0 through the first row.
int socket_error(void)
{
    int wsa = WSAGetLastError();
    for (const auto &e : wsa_to_errno) {
        if (e.wsa == wsa) {
            return e.err;
        }
    }
    return EIO;
}

/* The wrappers' one rule: a negative result leaves socket_error() in errno. */
template <typename T> static T mapped(T ret)
{
    // SOCKET_ERROR is -1, and INVALID_SOCKET becomes -1 once cast to int, so one sign test covers
    // both. On success errno keeps its old value.
    if (ret < 0) {
        errno = socket_error();
    }
    return ret;
}

// A plain cast could turn a large size_t into a negative or much smaller int. Capping makes it a
// short transfer instead: a request of 3221225472 bytes goes out as 2147483647, and the caller
// sees the smaller count returned.
static int clamp_len(size_t len)
{
    return (int)MIN(len, (size_t)INT_MAX);
}

/* Winsock counts lengths in int; copy in and out around a call. */
class IntLen
{
  public:
    // The cap keeps the incoming length from turning negative as an int. With a null pointer the 0
    // is only a filler, since ptr() then hands out null.
    explicit IntLen(socklen_t *len) : len_(len), v_(len ? (int)MIN(*len, (socklen_t)INT_MAX) : 0) {}
    int *ptr() { return len_ ? &v_ : nullptr; }
    // Callers run this only after success, so a failed call leaves the caller's length as it was.
    void store() const
    {
        if (len_) {
            *len_ = (socklen_t)v_;
        }
    }

  private:
    socklen_t *len_;
    int v_;
};

int yvor_socket_wrap(int domain, int type, int protocol)
{
    // The returned int is the socket handle itself, not a C runtime descriptor, so it has to be
    // closed with closesocket and not _close.
    return mapped((int)winsock::socket(domain, type, protocol));
}

int yvor_connect_wrap(int sockfd, const struct sockaddr *addr, socklen_t addrlen)
{
    // Winsock reports a nonblocking connect that has just started as WSAEWOULDBLOCK, so callers
    // see EAGAIN here, not EINPROGRESS.
    return mapped(winsock::connect((SOCKET)sockfd, addr, (int)addrlen));
}

int yvor_listen_wrap(int sockfd, int backlog)
{
    return mapped(winsock::listen((SOCKET)sockfd, backlog));
}

int yvor_bind_wrap(int sockfd, const struct sockaddr *addr, socklen_t addrlen)
{
    return mapped(winsock::bind((SOCKET)sockfd, addr, (int)addrlen));
}

int yvor_accept_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    IntLen len(addrlen);
    int ret = (int)winsock::accept((SOCKET)sockfd, addr, len.ptr());
    // Success is a descriptor here, not just 0, hence the wider test than in the getsockopt and
    // name wrappers.
    if (ret >= 0) {
        len.store();
    }
    // The copy-out above makes no Winsock call, so the last error is still the one accept set.
    return mapped(ret);
}

int yvor_shutdown_wrap(int sockfd, int how)
{
    return mapped(winsock::shutdown((SOCKET)sockfd, how));
}

int yvor_ioctlsocket_wrap(int fd, long req, unsigned long *val)
{
    return mapped(ioctlsocket((SOCKET)fd, req, val));
}

int yvor_closesocket_wrap(int fd)
{
    return mapped(closesocket((SOCKET)fd));
}

int yvor_getsockopt_wrap(int sockfd, int level, int optname, void *optval,
                         socklen_t *optlen)
{
    IntLen len(optlen);
    int ret = winsock::getsockopt((SOCKET)sockfd, level, optname, (char *)optval, len.ptr());
    if (ret == 0) {
        len.store();
    }
    return mapped(ret);
}

int yvor_setsockopt_wrap(int sockfd, int level, int optname, const void *optval,
                         socklen_t optlen)
{
    return mapped(winsock::setsockopt((SOCKET)sockfd, level, optname, (const char *)optval,
                                      (int)optlen));
}

int yvor_getpeername_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    IntLen len(addrlen);
    int ret = winsock::getpeername((SOCKET)sockfd, addr, len.ptr());
    if (ret == 0) {
        len.store();
    }
    return mapped(ret);
}

int yvor_getsockname_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    IntLen len(addrlen);
    int ret = winsock::getsockname((SOCKET)sockfd, addr, len.ptr());
    if (ret == 0) {
        len.store();
    }
    return mapped(ret);
}

ssize_t yvor_send_wrap(int sockfd, const void *buf, size_t len, int flags)
{
    return mapped((ssize_t)winsock::send((SOCKET)sockfd, (const char *)buf, clamp_len(len),
                                         flags));
}

ssize_t yvor_sendto_wrap(int sockfd, const void *buf, size_t len, int flags,
                         const struct sockaddr *addr, socklen_t addrlen)
{
    return mapped((ssize_t)winsock::sendto((SOCKET)sockfd, (const char *)buf,
                                           clamp_len(len), flags, addr, (int)addrlen));
}

ssize_t yvor_recv_wrap(int sockfd, void *buf, size_t len, int flags)
{
    // A return of 0 means the peer closed a stream in order; it passes through as success and
    // errno is not set.
    return mapped((ssize_t)winsock::recv((SOCKET)sockfd, (char *)buf, clamp_len(len), flags));
}

ssize_t yvor_recvfrom_wrap(int sockfd, void *buf, size_t len, int flags,
                           struct sockaddr *addr, socklen_t *addrlen)
{
    IntLen alen(addrlen);
    // Winsock fails a datagram larger than the buffer with WSAEMSGSIZE, so the caller gets -1 and
    // EMSGSIZE, not a truncated count.
    int ret = winsock::recvfrom((SOCKET)sockfd, (char *)buf, clamp_len(len), flags, addr,
                                alen.ptr());
    if (ret >= 0) {
        alen.store();
    }
    return mapped((ssize_t)ret);
}

int yvor_socket(int domain, int type, int protocol)
{
    int ret = yvor_socket_wrap(domain, type, protocol);
    // On failure nothing runs after the wrapper, so its errno reaches the caller intact.
    if (ret >= 0) {
        yvor_set_cloexec(ret);
    }
    return ret;
}

int yvor_accept(int s, struct sockaddr *addr, socklen_t *addrlen)
{
    int ret = yvor_accept_wrap(s, addr, addrlen);
    if (ret >= 0) {
        yvor_set_cloexec(ret);
    }
    return ret;
}

void yvor_set_nonblock(int fd)
{
    unsigned long opt = 1;
    // There is no return value, so a failure shows only in errno, and the registration below runs
    // either way.
    if (ioctlsocket((SOCKET)fd, FIONBIO, &opt) != 0) {
        errno = socket_error();
    }
    yvor_fd_register(fd);
}

// Dropping the event selection has to come first, or the mode change fails. The selection is not
// restored, so events must be selected again if they are needed later.
void yvor_set_block(int fd)
{
    unsigned long opt = 0;
    /* Windows refuses blocking mode while an event selection exists. */
    WSAEventSelect((SOCKET)fd, nullptr, 0);
    if (ioctlsocket((SOCKET)fd, FIONBIO, &opt) != 0) {
        errno = socket_error();
    }
}

// Reports success without touching the socket. On Windows SO_REUSEADDR would let a second socket
// bind a port already in use.
int socket_set_fast_reuse(int fd)
{
    (void)fd;
    return 0;
}

// Winsock has no counterpart of TCP_CORK, so nothing is held back and callers still get success.
int socket_set_cork(int fd, int v)
{
    (void)fd;
    (void)v;
    return 0;
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return yvor_setsockopt_wrap(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

// Returns 1 for success and 0 for failure, unlike the wrappers, and sets no errno. On failure ia
// is left untouched.
int yvor_inet_aton(const char *cp, struct in_addr *ia)
{
    in_addr_t addr = winsock::inet_addr(cp);
    if (addr == INADDR_NONE) {
        return 0;
    }
    ia->s_addr = addr;
    return 1;
}

static void socket_cleanup(void)
{
    WSACleanup();
}

// Has to succeed before any other socket call in the process, as Winsock calls fail until
// WSAStartup has run.
int socket_init(void)
{
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on when startup
    // fails, so socket_error() is not used here.
    int ret = WSAStartup(0x202, &data);
    if (ret != 0) {
        fprintf(stderr, "WSAStartup: %d\n", ret);
        return -1;
    }
    // Registered only after success, so each successful WSAStartup is paired with one WSACleanup
    // at exit.
    atexit(socket_cleanup);
    return 0;
}
