/*
 * Winsock calls over POSIX sockets; the contract is in win32/winsock2.h.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include "win32/windows.h"
#include "win32/winsock2.h"
#include "win32/winsock-events.h"

/* As on Windows, the last Winsock error is the thread's last error. */
int WSAGetLastError(void)
{
    return (int)GetLastError();
}

void WSASetLastError(int error)
{
    SetLastError((DWORD)error);
}

/*
 * errno -> Winsock code. Lossy entries say so; a value missing here has no
 * Winsock counterpart and becomes WSASYSCALLFAILURE.
 */
static const struct {
    // Several host codes may share one Winsock code, so the order of rows matters: the reverse
    // lookup takes the first match. Keep the preferred errno of a shared code above the others.
    int err;
    int wsa;
} errno_to_wsa[] = {
    { EINTR, WSAEINTR },
    /* Winsock has no separate "bad descriptor" for sockets. */
    { EBADF, WSAENOTSOCK },
    { ENOTSOCK, WSAENOTSOCK },
    { EACCES, WSAEACCES },
    { EPERM, WSAEACCES },
    { EFAULT, WSAEFAULT },
    { EINVAL, WSAEINVAL },
    { EMFILE, WSAEMFILE },
    { ENFILE, WSAEMFILE },
    { EAGAIN, WSAEWOULDBLOCK },
    /* A non-blocking connect still in progress is would-block on Windows. */
    { EINPROGRESS, WSAEWOULDBLOCK },
    { EALREADY, WSAEALREADY },
    { EDESTADDRREQ, WSAEDESTADDRREQ },
    { EMSGSIZE, WSAEMSGSIZE },
    { EPROTOTYPE, WSAEPROTOTYPE },
    { ENOPROTOOPT, WSAENOPROTOOPT },
    { EPROTONOSUPPORT, WSAEPROTONOSUPPORT },
    { ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT },
    { EOPNOTSUPP, WSAEOPNOTSUPP },
    { EPFNOSUPPORT, WSAEPFNOSUPPORT },
    { EAFNOSUPPORT, WSAEAFNOSUPPORT },
    { EADDRINUSE, WSAEADDRINUSE },
    { EADDRNOTAVAIL, WSAEADDRNOTAVAIL },
    { ENETDOWN, WSAENETDOWN },
    { ENETUNREACH, WSAENETUNREACH },
    { ENETRESET, WSAENETRESET },
    { ECONNABORTED, WSAECONNABORTED },
    { ECONNRESET, WSAECONNRESET },
    /*
     * The host reports a send on a connection that is shut down or reset as
     * EPIPE; Windows says WSAECONNRESET for a reset peer, the common case.
     */
    { EPIPE, WSAECONNRESET },
    { ENOBUFS, WSAENOBUFS },
    /* Winsock reports lack of memory as lack of buffer space. */
    { ENOMEM, WSAENOBUFS },
    { EISCONN, WSAEISCONN },
    { ENOTCONN, WSAENOTCONN },
    { ESHUTDOWN, WSAESHUTDOWN },
    { ETOOMANYREFS, WSAETOOMANYREFS },
    { ETIMEDOUT, WSAETIMEDOUT },
    { ECONNREFUSED, WSAECONNREFUSED },
    { ELOOP, WSAELOOP },
    { ENAMETOOLONG, WSAENAMETOOLONG },
    { EHOSTDOWN, WSAEHOSTDOWN },
    { EHOSTUNREACH, WSAEHOSTUNREACH },
    { ENOTEMPTY, WSAENOTEMPTY },
    { EDQUOT, WSAEDQUOT },
    { ESTALE, WSAESTALE },
    { EREMOTE, WSAEREMOTE },
};

// Scans the table from the top. Zero stays zero, which getsockopt relies on when it translates an
// SO_ERROR value that holds no error.
int wsa_error_from_errno(int err)
{
    if (err == 0) {
        return 0;
    }
    for (const auto &e : errno_to_wsa) {
        if (e.err == err) {
            return e.wsa;
        }
    }
    return WSASYSCALLFAILURE;
}

// The way back is not exact, because the first row with the code wins: WSAEWOULDBLOCK gives
// EAGAIN, not EINPROGRESS, and WSAECONNRESET gives ECONNRESET, so an EPIPE does not survive a
// round trip. A code without a row becomes EIO.
int errno_from_wsa_error(int wsa)
{
    if (wsa == 0) {
        return 0;
    }
    for (const auto &e : errno_to_wsa) {
        if (e.wsa == wsa) {
            return e.err;
        }
    }
    return EIO;
}

/* Records errno as the last Winsock error and returns SOCKET_ERROR. */
static int fail(void)
{
    // Must run before anything else can change errno. The event hooks put errno back, so a hook
    // may come between the host call and this one.
    WSASetLastError(wsa_error_from_errno(errno));
    return SOCKET_ERROR;
}

/* The descriptor of s, or -1 (with WSAENOTSOCK) when s cannot be one. */
static int sock_fd(SOCKET s)
{
    // Only the range is checked here, so that the narrowing to int cannot yield another
    // descriptor's number. A closed descriptor passes, and the host call then fails with EBADF,
    // which the table also turns into WSAENOTSOCK.
    if (s > (SOCKET)INT_MAX) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    return (int)s;
}

// Successful WSAStartup calls not yet matched by WSACleanup. It is touched only with atomic
// operations, and the socket calls below do not consult it.
static int started;

int WSAStartup(uint16_t version, LPWSADATA data)
{
    // The low byte is the major version and the high byte the minor: 0x0101 is 1.1 and 0x0002 is
    // 2.0.
    unsigned major = version & 0xff, minor = version >> 8;

    // The code is returned directly, not through the last error, and the count of startups stays
    // as it was.
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    // A request above 2.2 is granted as 2.2 instead of refused: 0x0003 (3.0) comes back in
    // wVersion as 0x0202, while 1.1 is echoed unchanged.
    if (major > 2 || (major == 2 && minor > 2)) {
        major = 2;
        minor = 2;
    }
    if (data) {
        memset(data, 0, sizeof(*data));
        data->wVersion = (uint16_t)(major | (minor << 8));
        data->wHighVersion = 0x0202;
        g_strlcpy(data->szDescription, "POSIX sockets", sizeof(data->szDescription));
        g_strlcpy(data->szSystemStatus, "Running", sizeof(data->szSystemStatus));
    }
    __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int WSACleanup(void)
{
    int n = __atomic_load_n(&started, __ATOMIC_SEQ_CST);
    // A plain decrement could take the count below zero when two threads clean up at once. With a
    // count of 1, one exchange succeeds; the other fails, reloads n as 0, leaves the loop and
    // reports WSANOTINITIALISED.
    while (n > 0) {
        if (__atomic_compare_exchange_n(&started, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return 0;
        }
    }
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long *argp)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (!argp) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (cmd == (long)FIONBIO) {
        // The flags are read first and written back with one bit changed, so that the other status
        // flags of the descriptor survive.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
            return fail();
        }
        flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, flags) < 0) {
            return fail();
        }
        return 0;
    }
    if (cmd == (long)FIONREAD) {
        // The host writes an int for this request, while the caller's unsigned long may be wider;
        // going through a local fills the whole result.
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) < 0) {
            return fail();
        }
        *argp = (unsigned long)avail;
        return 0;
    }
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
}

int closesocket(SOCKET s)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    // Must come before close. Once the descriptor is closed, another thread may get the same
    // number for a new socket, and forgetting it then would drop that socket's selection.
    winsock_event_forget(s);
    /* On this host the descriptor is gone even when close reports EINTR. */
    if (close(fd) < 0 && errno != EINTR) {
        return fail();
    }
    return 0;
}

namespace winsock {

SOCKET socket(int af, int type, int protocol)
{
    // The leading :: is needed throughout this namespace: the plain name would find the wrapper
    // itself. SOCK_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail();
        return INVALID_SOCKET;
    }
    return (SOCKET)fd;
}

int connect(SOCKET s, const struct sockaddr *name, int namelen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    // A negative length would turn into a huge unsigned value in the cast to socklen_t, so it is
    // refused first.
    if (namelen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int r = ::connect(fd, name, (socklen_t)namelen) < 0 ? fail() : 0;
    // Called whatever the result. A non-blocking connect normally returns SOCKET_ERROR with
    // WSAEWOULDBLOCK here, and the hook marks it pending and watches for its end; one that has
    // already finished or failed is recorded at once. The error was stored by fail() just before.
    winsock_event_reenable(s, FD_CONNECT | FD_WRITE);
    return r;
}

int bind(SOCKET s, const struct sockaddr *name, int namelen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (namelen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return ::bind(fd, name, (socklen_t)namelen) < 0 ? fail() : 0;
}

int listen(SOCKET s, int backlog)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    int r = ::listen(fd, backlog) < 0 ? fail() : 0;
    // An event selection made before listen has nothing to watch on the idle socket; this second
    // look finds it listening and arms the watch for connections.
    winsock_event_reenable(s, FD_ACCEPT);
    return r;
}

SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return INVALID_SOCKET;
    }
    socklen_t len = 0;
    if (addrlen) {
        // The length pointer decides: with it, an address buffer is required; without it, addr is
        // ignored and the host gets null for both.
        if (*addrlen < 0 || !addr) {
            WSASetLastError(WSAEFAULT);
            return INVALID_SOCKET;
        }
        len = (socklen_t)*addrlen;
    }
    int nfd = ::accept4(fd, addrlen ? addr : nullptr, addrlen ? &len : nullptr,
                        SOCK_CLOEXEC);
    // Runs after the connection is taken from the queue, so another one still waiting is recorded
    // at once. It also runs after a failure, and keeps errno for the fail() below.
    winsock_event_reenable(s, FD_ACCEPT);
    if (nfd < 0) {
        fail();
        return INVALID_SOCKET;
    }
    // The host reports the full address length even when it had to cut the address. The result is
    // limited to the caller's buffer: with room for 8 bytes, a 16-byte IPv4 address reports 8.
    if (addrlen) {
        *addrlen = (int)MIN(len, (socklen_t)*addrlen);
    }
    return (SOCKET)nfd;
}

int shutdown(SOCKET s, int how)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    return ::shutdown(fd, how) < 0 ? fail() : 0;
}

int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (!optlen || *optlen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t len = (socklen_t)*optlen;
    if (::getsockopt(fd, level, optname, optval, &len) < 0) {
        return fail();
    }
    /* Windows reports a pending socket error as a Winsock code. */
    if (level == SOL_SOCKET && optname == SO_ERROR && len == sizeof(int)) {
        // The value is copied out and back because optval is a char pointer with no promised
        // alignment. A pending ECONNREFUSED becomes WSAECONNREFUSED, and 0 stays 0.
        int err;
        memcpy(&err, optval, sizeof(err));
        err = wsa_error_from_errno(err);
        memcpy(optval, &err, sizeof(err));
    }
    *optlen = (int)len;
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (optlen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return ::setsockopt(fd, level, optname, optval, (socklen_t)optlen) < 0 ? fail() : 0;
}

/* getpeername and getsockname share the length handling. */
static int get_name(int (*fn)(int, struct sockaddr *, socklen_t *), SOCKET s,
                    struct sockaddr *name, int *namelen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (!name || !namelen || *namelen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Goes in as the buffer size and comes back as the true address length, which is how a cut
    // shows: 8 in and 16 out fails below. By then the buffer holds the cut address, but *namelen
    // is unchanged.
    socklen_t len = (socklen_t)*namelen;
    if (fn(fd, name, &len) < 0) {
        return fail();
    }
    /* Windows refuses a buffer too small for the address instead of cutting it. */
    if (len > (socklen_t)*namelen) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    *namelen = (int)len;
    return 0;
}

int getpeername(SOCKET s, struct sockaddr *name, int *namelen)
{
    return get_name(::getpeername, s, name, namelen);
}

int getsockname(SOCKET s, struct sockaddr *name, int *namelen)
{
    return get_name(::getsockname, s, name, namelen);
}

int send(SOCKET s, const char *buf, int len, int flags)
{
    return sendto(s, buf, len, flags, nullptr, 0);
}

int sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
           int tolen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (len < 0 || tolen < 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Without MSG_NOSIGNAL, sending on a broken stream connection would raise SIGPIPE, which by
    // default ends the process. With it the call fails with EPIPE, reported as WSAECONNRESET.
    ssize_t n = ::sendto(fd, buf, (size_t)len, flags | MSG_NOSIGNAL, to,
                         to ? (socklen_t)tolen : 0);
    // FD_WRITE is enabled again only when a send found no room. Doing so after a successful send
    // would record it again at once while the socket stays writable, and keep waking the event
    // loop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        winsock_event_reenable(s, FD_WRITE);
    }
    return n < 0 ? fail() : (int)n;
}

int recv(SOCKET s, char *buf, int len, int flags)
{
    return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
             int *fromlen)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (from && (!fromlen || *fromlen < 0))) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    socklen_t flen = from ? (socklen_t)*fromlen : 0;
    ssize_t n = ::recvfrom(fd, buf, (size_t)len, flags, from, from ? &flen : nullptr);
    // Must follow the read: the hook looks at what is left, so remaining data signals the event
    // again without new traffic. An out-of-band read re-enables only FD_OOB. The errno of the read
    // is still intact for fail().
    winsock_event_reenable(s, (flags & MSG_OOB) ? FD_OOB : FD_READ);
    if (n < 0) {
        return fail();
    }
    if (from) {
        *fromlen = (int)MIN(flen, (socklen_t)*fromlen);
    }
    return (int)n;
}

in_addr_t inet_addr(const char *cp)
{
    return ::inet_addr(cp);
}

} // namespace winsock

namespace {

/* Checks the arguments both calls share and fills `iov`; the buffer count
 * for the host, or -1 with the last error set. */
int wsa_buffers(LPWSABUF buffers, uint32_t count, const uint32_t *bytes, void *overlapped,
                void *completion, struct iovec *iov)
{
    // Overlapped operation is refused, so WSASend and WSARecv finish their transfer, or fail,
    // before they return.
    if (overlapped || completion) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    if ((count && !buffers) || !bytes) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    /* The byte count must fit the 32-bit result: longer arrays are cut,
     * as a short transfer. */
    const size_t cap = INT32_MAX;
    size_t total = 0;
    int n = 0;
    // Stops at the array's end, at WSA_MAX_BUFFERS entries, which `iov` must have room for, or at
    // the byte cap. Two buffers of 1610612736 bytes give a second entry of 536870911, for a total
    // of exactly INT32_MAX. Callers learn of the cut from the byte count.
    for (uint32_t i = 0; i < count && n < WSA_MAX_BUFFERS && total < cap; i++) {
        size_t len = MIN((size_t)buffers[i].len, cap - total);
        iov[n].iov_base = buffers[i].buf;
        iov[n].iov_len = len;
        total += len;
        n++;
    }
    return n;
}

} // namespace

int WSASend(SOCKET s, LPWSABUF buffers, uint32_t count, uint32_t *sent, uint32_t flags,
            void *overlapped, void *completion)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    struct iovec iov[WSA_MAX_BUFFERS];
    int n = wsa_buffers(buffers, count, sent, overlapped, completion, iov);
    if (n < 0) {
        return SOCKET_ERROR;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    ssize_t r = ::sendmsg(fd, &msg, (int)flags | MSG_NOSIGNAL);
    // The same rule as in sendto: only a send that would block enables FD_WRITE again.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        winsock_event_reenable(s, FD_WRITE);
    }
    if (r < 0) {
        return fail();
    }
    *sent = (uint32_t)r;
    return 0;
}

int WSARecv(SOCKET s, LPWSABUF buffers, uint32_t count, uint32_t *received, uint32_t *flags,
            void *overlapped, void *completion)
{
    int fd = sock_fd(s);
    if (fd < 0) {
        return SOCKET_ERROR;
    }
    // The flags are both input and output: the host call takes them from here, and a successful
    // receive sets them to 0. On failure neither they nor the byte count are written.
    if (!flags) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    struct iovec iov[WSA_MAX_BUFFERS];
    int n = wsa_buffers(buffers, count, received, overlapped, completion, iov);
    if (n < 0) {
        return SOCKET_ERROR;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    int hostflags = (int)*flags;
    ssize_t r = ::recvmsg(fd, &msg, hostflags);
    winsock_event_reenable(s, (hostflags & MSG_OOB) ? FD_OOB : FD_READ);
    if (r < 0) {
        return fail();
    }
    *flags = 0;
    *received = (uint32_t)r;
    return 0;
}
