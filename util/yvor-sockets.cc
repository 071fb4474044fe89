/*
 * Socket addresses: parsing, connecting, listening and datagram set-up.
 *
 * The resolver calls (getaddrinfo, freeaddrinfo, getnameinfo, gai_strerror)
 * are the host's own: their names and contract are those of the Windows
 * resolver, and they keep no state that the socket layer would need to know
 * about. Everything else goes through the errno-reporting socket wrappers.
 */
#include "yvor/osdep.h"

#include "yvor/sockets.h"

#include <netdb.h>
#include <unistd.h>

#include "yapi/clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/oslib-socket.h"

namespace {

/* Frees a resolver list when the scope ends. */
struct AddrInfoGuard {
    // Null means there is nothing to free, so the guard can be declared before the resolver call
    // that fills it in through &list.
    struct addrinfo *list = nullptr;
    AddrInfoGuard() = default;
    // Copying is ruled out because two guards holding one list would free it twice.
    AddrInfoGuard(const AddrInfoGuard &) = delete;
    AddrInfoGuard &operator=(const AddrInfoGuard &) = delete;
    ~AddrInfoGuard()
    {
        if (list) {
            freeaddrinfo(list);
        }
    }
};

/* Closes a socket when the scope ends, unless released; keeps errno. */
struct SocketGuard {
    // A negative value means no socket is owned; a failed yvor_socket call leaves the guard in
    // that same state.
    int fd = -1;
    SocketGuard() = default;
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    ~SocketGuard()
    {
        if (fd >= 0) {
            // The destructor runs after a function has chosen its failing return, so a close that
            // changed errno would hide the reason for the failure from the caller.
            int saved_errno = errno;
            yvor_closesocket_wrap(fd);
            errno = saved_errno;
        }
    }
    // Passes ownership to the caller. Setting fd to -1 keeps the destructor from closing the
    // descriptor that is being returned.
    int release()
    {
        int s = fd;
        fd = -1;
        return s;
    }
};

// Gives Unix addresses the same failure form as a real socket call: errp filled in, errno set and
// -1 returned, so callers can return its result directly. errno is set last so that building the
// message cannot overwrite it.
int unix_refused(Error **errp)
{
    error_setg(errp, "unix sockets are not available on windows");
    errno = ENOTSUP;
    return -1;
}

// The counterpart of unix_refused for vsock addresses, with the errno that stands for an
// unsupported address family.
int vsock_refused(Error **errp)
{
    error_setg(errp, "socket family AF_VSOCK unsupported");
    errno = EAFNOSUPPORT;
    return -1;
}

// Returns the port in host byte order, ready for arithmetic in the port loop of inet_listen_saddr.
// An address of another family yields 0.
int inet_getport(const struct addrinfo *e)
{
    switch (e->ai_family) {
    case AF_INET:
        return ntohs(((const struct sockaddr_in *)e->ai_addr)->sin_port);
    case AF_INET6:
        return ntohs(((const struct sockaddr_in6 *)e->ai_addr)->sin6_port);
    default:
        return 0;
    }
}

// Rewrites the port inside the resolver's own entry, so one look-up serves a whole port range. The
// port must lie in 0..65535, since the cast keeps only 16 bits; other families are left unchanged.
void inet_setport(struct addrinfo *e, int port)
{
    switch (e->ai_family) {
    case AF_INET:
        ((struct sockaddr_in *)e->ai_addr)->sin_port = htons((uint16_t)port);
        break;
    case AF_INET6:
        ((struct sockaddr_in6 *)e->ai_addr)->sin6_port = htons((uint16_t)port);
        break;
    default:
        break;
    }
}

/*
 * connect, retried on EINTR. An interrupted connect on this host goes on in
 * the background, and calling connect again would fail with EALREADY; so
 * wait until the socket is writable and take the outcome from SO_ERROR.
 */
int connect_retrying(int sock, const struct sockaddr *sa, socklen_t len)
{
    if (yvor_connect_wrap(sock, sa, len) == 0) {
        return 0;
    }
    if (errno != EINTR) {
        return -1;
    }
    // Waits without a time limit for the interrupted connect to finish.
    GPollFD pfd = { sock, G_IO_OUT, 0 };
    while (g_poll(&pfd, 1, -1) < 0) {
        // The wait can itself be interrupted; it then starts again with the same request, and only
        // another error ends it.
        if (errno != EINTR) {
            return -1;
        }
    }
    // Becoming ready says that the attempt is over, not that it worked. SO_ERROR tells the two
    // apart: 0 means connected.
    int err = 0;
    socklen_t elen = sizeof(err);
    if (yvor_getsockopt_wrap(sock, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) {
        return -1;
    }
    if (err) {
        /* The option reads as a Winsock code: map it as the wrappers do. */
        WSASetLastError(err);
        errno = socket_error();
        return -1;
    }
    return 0;
}

/* A socket for one resolved address, connected; -1 with errp set. */
int inet_connect_addr(struct addrinfo *addr, Error **errp)
{
    // Each early return below closes the socket through this guard; only the connected one is
    // released to the caller.
    SocketGuard sock;
    sock.fd = yvor_socket(addr->ai_family, addr->ai_socktype, addr->ai_protocol);
    if (sock.fd < 0) {
        error_setg_errno(errp, errno, "Failed to create socket");
        return -1;
    }
    socket_set_fast_reuse(sock.fd);
    if (connect_retrying(sock.fd, addr->ai_addr, addr->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to connect socket");
        return -1;
    }
    return sock.release();
}

/*
 * Binds, with IPV6_V6ONLY set for an IPv6 address: off (dual stack) unless
 * only one family was asked for. When the dual-stack bind finds the port
 * taken (by an IPv4 socket), it is tried once more for IPv6 alone.
 */
int try_bind(int socket, InetSocketAddress *saddr, struct addrinfo *e)
{
    int v6only = 1;
    // With neither flag given, or both given and on, v6only starts at 0. With ipv6=on alone it
    // stays 1, so the IPv6 socket leaves IPv4 clients out.
    if ((!saddr->has_ipv4 && !saddr->has_ipv6) ||
        (saddr->has_ipv4 && saddr->has_ipv6 && saddr->ipv4 && saddr->ipv6)) {
        v6only = 0;
    }
    for (;;) {
        if (e->ai_family == AF_INET6) {
            // The option has to be set before the bind, and again before the second try because
            // v6only has changed. Its result is not checked: the bind decides the outcome.
            yvor_setsockopt_wrap(socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        }
        if (yvor_bind_wrap(socket, e->ai_addr, e->ai_addrlen) == 0) {
            return 0;
        }
        // This can happen once at most: v6only is 1 on the second pass, so another EADDRINUSE
        // falls through to the return. A failed bind leaves the socket unbound, which is why the
        // same one can be used again.
        if (e->ai_family == AF_INET6 && errno == EADDRINUSE && !v6only) {
            v6only = 1;
            continue;
        }
        return -1;
    }
}

// Tries the resolved addresses in order and, for each, the ports from the requested one up to
// `to`, and returns the first socket that listens. A port in use moves the search on, while any
// other bind or listen error ends it. The caller owns the returned descriptor.
int inet_listen_saddr(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo ai = {};
    // With a null host, AI_PASSIVE makes the resolver return the wildcard address, which accepts
    // connections on all interfaces.
    ai.ai_flags = AI_PASSIVE;
    if (saddr->has_numeric && saddr->numeric) {
        // The host must then be a literal address; no name look-up is made.
        ai.ai_flags |= AI_NUMERICHOST;
    }
    // A local error is needed because AF_UNSPEC is both a valid answer and the value returned on
    // failure, and the caller's errp may be null.
    Error *err = nullptr;
    ai.ai_family = inet_ai_family_from_address(saddr, &err);
    ai.ai_socktype = SOCK_STREAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }

    // Only a null host is refused. An empty one is a valid request for the wildcard address.
    if (!saddr->host) {
        error_setg(errp, "host not specified");
        return -1;
    }
    char port[33];
    g_strlcpy(port, saddr->port ? saddr->port : "", sizeof(port));

    AddrInfoGuard res;
    // Empty strings are passed as null, which is how the resolver is told that a part is absent.
    // It needs at least one of the two, so an empty host together with an empty port ends in the
    // resolution error below.
    int rc = getaddrinfo(saddr->host[0] ? saddr->host : nullptr, port[0] ? port : nullptr,
                         &ai, &res.list);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", saddr->host, port,
                   gai_strerror(rc));
        return -1;
    }

    // Remembers whether any socket could be made at all, which chooses between the two messages
    // after the loops.
    bool socket_created = false;
    int last_errno = 0;
    for (struct addrinfo *e = res.list; e; e = e->ai_next) {
        // For port 5900 with to=5910 this gives eleven ports for each address. Without `to` the
        // range is the single port, and a `to` below the port gives no attempt.
        int port_min = inet_getport(e);
        int port_max = saddr->has_to ? saddr->to : port_min;
        /* int, not uint16_t: a range ending at 65535 must end the loop. */
        for (int p = port_min; p <= port_max; p++) {
            inet_setport(e, p);
            // Declared inside the loop so that each attempt has its own socket, and a failed one
            // is closed before the next port is tried.
            SocketGuard slisten;
            slisten.fd = yvor_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
            if (slisten.fd < 0) {
                if (p == port_min) {
                    last_errno = errno;
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to recreate failed listening socket");
                return -1;
            }
            socket_created = true;
            socket_set_fast_reuse(slisten.fd);

            if (try_bind(slisten.fd, saddr, e) < 0) {
                // EADDRINUSE is the one bind error that says nothing against the next port, so it
                // alone goes on to the end of the loop body.
                if (errno != EADDRINUSE) {
                    error_setg_errno(errp, errno, "Failed to bind socket");
                    return -1;
                }
            } else if (yvor_listen_wrap(slisten.fd, 1) == 0) {
                // The socket leaves the guard here, otherwise returning would close it.
                return slisten.release();
            } else if (errno != EADDRINUSE) {
                error_setg_errno(errp, errno, "Failed to listen on socket");
                return -1;
            }
            /* The port is taken: close this socket and try the next port. */
            last_errno = errno;
        }
    }

    error_setg_errno(errp, last_errno, "%s",
                     socket_created ? "Failed to find an available port"
                                    : "Failed to create a socket");
    // last_errno is still 0 when no attempt was made, for example with port 5910 and to=5900. A
    // fixed code is used then, so that a failed call never leaves errno at 0.
    errno = last_errno ? last_errno : EADDRNOTAVAIL;
    return -1;
}

// Makes a datagram socket that is bound to the local end and connected to the peer, so data can be
// sent without naming an address. Only the first resolved address of each end is used; the stream
// functions go through the whole list. `sladdr` may be null, and the caller owns the result.
int inet_dgram_saddr(InetSocketAddress *sraddr, InetSocketAddress *sladdr, Error **errp)
{
    /* The peer. */
    struct addrinfo ai = {};
    ai.ai_flags = AI_CANONNAME;
    Error *err = nullptr;
    ai.ai_family = inet_ai_family_from_address(sraddr, &err);
    ai.ai_socktype = SOCK_DGRAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    const char *addr = sraddr->host;
    const char *port = sraddr->port;
    if (!addr || !*addr) {
        // A missing peer host falls back to this machine, but a missing port is an error because
        // no default could be right.
        addr = "localhost";
    }
    if (!port || !*port) {
        error_setg(errp, "remote port not specified");
        return -1;
    }
    AddrInfoGuard peer;
    int rc = getaddrinfo(addr, port, &ai, &peer.list);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", addr, port,
                   gai_strerror(rc));
        return -1;
    }

    /* The local end, of the peer's family. */
    ai = {};
    ai.ai_flags = AI_PASSIVE;
    // The socket is created with the peer's family, and a local address of the other family could
    // not be bound to it.
    ai.ai_family = peer.list->ai_family;
    ai.ai_socktype = SOCK_DGRAM;
    addr = sladdr ? sladdr->host : nullptr;
    port = sladdr ? sladdr->port : nullptr;
    // An empty local host counts as absent, so AI_PASSIVE turns it into the wildcard address.
    if (addr && !*addr) {
        addr = nullptr;
    }
    if (!port || !*port) {
        // Port 0 asks the system for a free port. It also makes sure the resolver gets a service
        // text when the host is null.
        port = "0";
    }
    AddrInfoGuard local;
    rc = getaddrinfo(addr, port, &ai, &local.list);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", addr ? addr : "", port,
                   gai_strerror(rc));
        return -1;
    }

    SocketGuard sock;
    sock.fd = yvor_socket(peer.list->ai_family, peer.list->ai_socktype, peer.list->ai_protocol);
    if (sock.fd < 0) {
        error_setg_errno(errp, errno, "Failed to create socket");
        return -1;
    }
    socket_set_fast_reuse(sock.fd);
    // The bind comes before the connect, because connecting an unbound datagram socket gives it a
    // local address, and a later bind would fail.
    if (yvor_bind_wrap(sock.fd, local.list->ai_addr, local.list->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to bind socket");
        return -1;
    }
    // For a datagram socket this only records the peer. Success does not show that anyone is
    // listening there.
    if (connect_retrying(sock.fd, peer.list->ai_addr, peer.list->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to connect socket");
        return -1;
    }
    return sock.release();
}

/*
 * ",ipv4" / ",ipv6": optstr is the text after the name. Empty (end or the
 * next option) is on, "=on" on, "=off" off; anything else is refused.
 */
int inet_parse_flag(const char *flagname, const char *optstr, bool *val, Error **errp)
{
    // The value runs up to the next comma: for "=off,ipv6" the length is 4 and only "=off" is
    // compared.
    const char *end = strchr(optstr, ',');
    size_t len = end ? (size_t)(end - optstr) : strlen(optstr);
    // The second test refuses a doubled comma: ",ipv4" at the end or before ",ipv6" turns the flag
    // on, while ",ipv4,,ipv6" is an error.
    if (len == 0 && !(end && end[1] == ',')) {
        *val = true;
    } else if (len == 3 && strncmp(optstr, "=on", 3) == 0) {
        *val = true;
    } else if (len == 4 && strncmp(optstr, "=off", 4) == 0) {
        *val = false;
    } else {
        error_setg(errp, "error parsing '%s' flag '%s'", flagname, optstr);
        return -1;
    }
    return 0;
}

/* An "fd" address: the number of a socket descriptor of this process. */
int socket_get_fd(const char *fdstr, Error **errp)
{
    // Null is treated as empty text, so that both the number parser and the %s in the message get
    // a real string.
    if (!fdstr) {
        fdstr = "";
    }
    int fd;
    int rc = yvor_strtoi(fdstr, nullptr, 10, &fd);
    if (rc < 0) {
        error_setg_errno(errp, -rc, "Unable to parse FD number %s", fdstr);
        // yvor_strtoi reports failure as a negated errno value, so the sign is turned back for
        // errno and for the message.
        errno = -rc;
        return -1;
    }
    if (!fd_is_socket(fd)) {
        /*
         * The number came from outside (an address text or record) and the
         * descriptor is not ours: whatever it is (the host's standard input,
         * an image file, an event handle), it stays open.
         */
        error_setg(errp, "File descriptor '%s' is not a socket", fdstr);
        errno = ENOTSOCK;
        return -1;
    }
    // The descriptor is returned as it is, not duplicated: a caller that closes the result closes
    // the very socket the address named.
    return fd;
}

} // namespace

// Asks for SO_TYPE because it can be read from any kind of socket; the value itself is dropped.
// Any failure of the query counts as "not a socket".
bool fd_is_socket(int fd)
{
    int optval;
    socklen_t optlen = sizeof(optval);
    return yvor_getsockopt_wrap(fd, SOL_SOCKET, SO_TYPE, &optval, &optlen) == 0;
}

NetworkAddressFamily inet_netfamily(int family)
{
    switch (family) {
    case AF_UNIX:
        return NETWORK_ADDRESS_FAMILY_UNIX;
    case AF_INET:
        return NETWORK_ADDRESS_FAMILY_IPV4;
    case AF_INET6:
        return NETWORK_ADDRESS_FAMILY_IPV6;
    default:
        return NETWORK_ADDRESS_FAMILY_UNKNOWN;
    }
}

// Turns the two optional flags into a family for the resolver. The has_ fields say whether a flag
// was given, and the plain fields hold its value. AF_UNSPEC means "any family" but is also
// returned on the one error, so a caller must look at errp to tell them apart.
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp)
{
    if (addr->has_ipv6 && addr->has_ipv4) {
        if (!addr->ipv4 && !addr->ipv6) {
            error_setg(errp, "Cannot disable IPv4 and IPv6 at same time");
            return AF_UNSPEC;
        }
        if (!addr->ipv6) {
            return AF_INET;
        }
        if (!addr->ipv4) {
            return AF_INET6;
        }
        /* Both on: a wildcard listen on IPv6 serves both (dual stack). */
        if (!addr->host || !addr->host[0]) {
            return AF_INET6;
        }
        // With a named host and both families on, the resolver may return addresses of either
        // kind, and the caller goes through them.
        return AF_UNSPEC;
    }
    if (addr->has_ipv6) {
        // A single flag also decides about the family not mentioned: ipv6=off alone gives AF_INET,
        // not AF_UNSPEC.
        return addr->ipv6 ? AF_INET6 : AF_INET;
    }
    if (addr->has_ipv4) {
        return addr->ipv4 ? AF_INET : AF_INET6;
    }
    return AF_UNSPEC;
}

// Accepts "host:port", "[ipv6]:port" and ":port", followed by options. The record is overwritten
// without freeing what it held, so it must own nothing on entry. After a failure it may already
// own host and port, and the caller still has to free it.
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp)
{
    // One byte more than the widths in the sscanf formats below, for the terminator. The sizes and
    // the widths must change together.
    char host[65];
    char port[33];
    // Filled in by %n with the number of characters read. %n is not counted in sscanf's result, so
    // the checks below expect only the text fields.
    int pos = 0;

    *addr = InetSocketAddress{};
    if (str[0] == ':') {
        host[0] = '\0';
        // For ":5900,to=5910" the port is "5900" and pos is 5, the position of the comma. The host
        // stays empty, which inet_listen_saddr takes as the wildcard.
        if (sscanf(str, ":%32[^,]%n", port, &pos) != 1) {
            error_setg(errp, "error parsing port in address '%s'", str);
            return -1;
        }
    } else if (str[0] == '[') {
        // The brackets are dropped: "[::1]:5900" gives host "::1" and port "5900", the form the
        // resolver expects.
        if (sscanf(str, "[%64[^]]]:%32[^,]%n", host, port, &pos) != 2) {
            error_setg(errp, "error parsing IPv6 address '%s'", str);
            return -1;
        }
    } else {
        // The first colon ends the host, which is why an IPv6 literal needs the bracketed form
        // above.
        if (sscanf(str, "%64[^:]:%32[^,]%n", host, port, &pos) != 2) {
            error_setg(errp, "error parsing address '%s'", str);
            return -1;
        }
    }
    addr->host = g_strdup(host);
    addr->port = g_strdup(port);

    const char *optstr = str + pos;
    // Options are found by searching the remaining text, so their order does not matter, and the
    // first occurrence of a name is the one used.
    const char *h = strstr(optstr, ",to=");
    if (h) {
        h += 4;
        const char *end;
        int to;
        /* A port number: a value outside 0..65535 is refused, not wrapped. */
        if (yvor_strtoi(h, &end, 10, &to) < 0 || (*end != '\0' && *end != ',') ||
            to < 0 || to > UINT16_MAX) {
            error_setg(errp, "error parsing to= argument");
            return -1;
        }
        // Set only after the value has passed its checks, so has_to never goes with an unchecked
        // number.
        addr->has_to = true;
        addr->to = (uint16_t)to;
    }
    h = strstr(optstr, ",ipv4");
    if (h) {
        // The 5 skips ",ipv4", leaving the text from "=" or the next comma on for inet_parse_flag.
        if (inet_parse_flag("ipv4", h + 5, &addr->ipv4, errp) < 0) {
            return -1;
        }
        addr->has_ipv4 = true;
    }
    h = strstr(optstr, ",ipv6");
    if (h) {
        if (inet_parse_flag("ipv6", h + 5, &addr->ipv6, errp) < 0) {
            return -1;
        }
        addr->has_ipv6 = true;
    }
    return 0;
}

// Tries the resolved addresses in the resolver's order and returns the first connected socket,
// which the caller owns. When all fail, errp and errno both describe the last attempt.
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo ai = {};
    ai.ai_flags = AI_CANONNAME;
    Error *local_err = nullptr;
    ai.ai_family = inet_ai_family_from_address(saddr, &local_err);
    ai.ai_socktype = SOCK_STREAM;
    if (local_err) {
        error_propagate(errp, local_err);
        return -1;
    }
    // Unlike listening, connecting has no default for a missing host or port.
    if (!saddr->host || !saddr->port) {
        error_setg(errp, "host and/or port not specified");
        return -1;
    }

    AddrInfoGuard res;
    int rc = getaddrinfo(saddr->host, saddr->port, &ai, &res.list);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", saddr->host,
                   saddr->port, gai_strerror(rc));
        return -1;
    }

    int sock = -1;
    for (struct addrinfo *e = res.list; e; e = e->ai_next) {
        /* Only the last attempt's error is reported. */
        error_free(local_err);
        local_err = nullptr;
        sock = inet_connect_addr(e, &local_err);
        if (sock >= 0) {
            break;
        }
    }
    if (sock < 0) {
        // Kept across error_propagate so that errno still belongs to the failed connect when the
        // caller reads it.
        int saved_errno = errno;
        error_propagate(errp, local_err);
        errno = saved_errno;
    } else {
        error_free(local_err);
    }
    return sock;
}

int inet_connect(const char *str, Error **errp)
{
    // The memory is not cleared here. inet_parse resets the whole record before it can fail, so
    // the free below finds valid pointers on both paths.
    InetSocketAddress *addr = g_new(InetSocketAddress, 1);
    int sock = -1;
    if (inet_parse(addr, str, errp) == 0) {
        sock = inet_connect_saddr(addr, errp);
    }
    // Freeing the record may change errno, which callers can use to learn why the connect failed.
    int saved_errno = errno;
    yapi_free_InetSocketAddress(addr);
    errno = saved_errno;
    return sock;
}

// The prefix chooses the kind, and text without a known prefix is read as an internet address:
// "fd:7" gives the descriptor text "7", "localhost:5900" an inet record. Nothing is opened here,
// so a Unix path parses and is refused only on use. The caller frees the result.
SocketAddress *socket_parse(const char *str, Error **errp)
{
    // Zeroed, so the shared failure path can free the record before any field has been filled in.
    SocketAddress *addr = g_new0(SocketAddress, 1);
    if (g_str_has_prefix(str, "unix:")) {
        if (str[5] == '\0') {
            error_setg(errp, "invalid Unix socket address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.y_unix.path = g_strdup(str + 5);
    } else if (g_str_has_prefix(str, "fd:")) {
        if (str[3] == '\0') {
            error_setg(errp, "invalid file descriptor address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        addr->u.fd.str = g_strdup(str + 3);
    } else if (g_str_has_prefix(str, "vsock:")) {
        error_setg(errp, "socket family AF_VSOCK unsupported");
        goto fail;
    } else {
        // The type is set before parsing because it says which union member is in use, and a
        // failed parse can leave strings there for the failure path to free.
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        if (inet_parse(&addr->u.inet, str, errp) < 0) {
            goto fail;
        }
    }
    return addr;

fail:
    yapi_free_SocketAddress(addr);
    return nullptr;
}

int socket_connect(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_connect_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_refused(errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_refused(errp);
    // No connection is made for this kind: the descriptor is only checked to be a socket, and its
    // state is up to whoever opened it.
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    default:
        yvor_assert_not_reached();
    }
}

int socket_listen(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_listen_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_refused(errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_refused(errp);
    // listen is not called on a descriptor passed in, so it has to be in the listening state
    // before it can accept connections.
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    default:
        yvor_assert_not_reached();
    }
}

// Accepts only internet addresses. `local` may be null, which leaves the local address and port to
// the system.
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp)
{
    /* A local end of another kind would be read as the wrong record. */
    if (remote->type != SOCKET_ADDRESS_TYPE_INET ||
        (local && local->type != SOCKET_ADDRESS_TYPE_INET)) {
        error_setg(errp, "socket type unsupported for datagram");
        errno = EINVAL;
        return -1;
    }
    return inet_dgram_saddr(&remote->u.inet, local ? &local->u.inet : nullptr, errp);
}

// Builds an inet record with numeric text, which the caller frees. `salen` must be the real length
// of the address, as reported by the call that filled the buffer.
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp)
{
    if (sa->ss_family != AF_INET && sa->ss_family != AF_INET6) {
        error_setg(errp, "socket family %d unsupported", sa->ss_family);
        return nullptr;
    }
    char host[1025];
    char serv[32];
    // The numeric flags avoid a name look-up and keep the port as digits instead of a service
    // name.
    int ret = getnameinfo((struct sockaddr *)sa, salen, host, sizeof(host), serv,
                          sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
    if (ret != 0) {
        error_setg(errp, "Cannot format numeric socket address: %s", gai_strerror(ret));
        return nullptr;
    }

    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    InetSocketAddress *inet = &addr->u.inet;
    inet->host = g_strdup(host);
    inet->port = g_strdup(serv);
    if (sa->ss_family == AF_INET) {
        // Only the flag of the address's own family is set, so inet_ai_family_from_address later
        // gives back exactly that family.
        inet->has_ipv4 = inet->ipv4 = true;
    } else {
        inet->has_ipv6 = inet->ipv6 = true;
    }
    return addr;
}

static_assert(sizeof(struct sockaddr_storage) == 128, "a 128-byte address buffer");

SocketAddress *socket_local_address(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    // sslen goes in as the size of the buffer and comes out as the length of the address, which
    // the conversion needs.
    if (yvor_getsockname_wrap(fd, (struct sockaddr *)&ss, &sslen) < 0) {
        error_setg_errno(errp, errno, "%s", "Unable to query local socket address");
        return nullptr;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

SocketAddress *socket_remote_address(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    // This fails on a socket that has no peer, such as a listening one.
    if (yvor_getpeername_wrap(fd, (struct sockaddr *)&ss, &sslen) < 0) {
        error_setg_errno(errp, errno, "%s", "Unable to query remote socket address");
        return nullptr;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

// Reads the address from the descriptor itself, so it must be called while the socket is still
// open; it does not close it.
void socket_listen_cleanup(int fd, Error **errp)
{
    SocketAddress *addr = socket_local_address(fd, errp);
    if (!addr) {
        return;
    }
    /* Never true here (local addresses are inet), kept for the record kinds. */
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && addr->u.y_unix.path) {
        // A path that is already gone is the wanted result, so ENOENT is not reported.
        if (unlink(addr->u.y_unix.path) < 0 && errno != ENOENT) {
            error_setg_errno(errp, errno, "Failed to unlink socket %s", addr->u.y_unix.path);
        }
    }
    yapi_free_SocketAddress(addr);
}

// Converts a record whose variants sit behind a `data` pointer into one that holds them directly
// in its union. The input is left as it is, the caller frees the new record, and null gives null.
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr_legacy)
{
    if (!addr_legacy) {
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    switch (addr_legacy->type) {
    case SOCKET_ADDRESS_LEGACY_KIND_INET:
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        // The size is taken from the source, so the union member and the record behind `data` must
        // be of the same type.
        yapi_clone_members(&addr->u.inet, addr_legacy->u.inet.data,
                           sizeof(*addr_legacy->u.inet.data),
                           visit_type_InetSocketAddress_members);
        break;
    case SOCKET_ADDRESS_LEGACY_KIND_UNIX:
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        yapi_clone_members(&addr->u.y_unix, addr_legacy->u.y_unix.data,
                           sizeof(*addr_legacy->u.y_unix.data),
                           visit_type_UnixSocketAddress_members);
        break;
    // The conversion itself accepts vsock; socket_connect and socket_listen are what refuse it.
    case SOCKET_ADDRESS_LEGACY_KIND_VSOCK:
        addr->type = SOCKET_ADDRESS_TYPE_VSOCK;
        yapi_clone_members(&addr->u.vsock, addr_legacy->u.vsock.data,
                           sizeof(*addr_legacy->u.vsock.data),
                           visit_type_VsockSocketAddress_members);
        break;
    case SOCKET_ADDRESS_LEGACY_KIND_FD:
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        yapi_clone_members(&addr->u.fd, addr_legacy->u.fd.data,
                           sizeof(*addr_legacy->u.fd.data), visit_type_String_members);
        break;
    default:
        yvor_assert_not_reached();
    }
    return addr;
}

// Takes the path up to the first comma, so "/tmp/s,x" gives "/tmp/s", and then fails through
// unix_refused whatever the path is.
int unix_listen(const char *str, Error **errp)
{
    UnixSocketAddress *saddr = g_new0(UnixSocketAddress, 1);
    const char *comma = strchr(str, ',');
    if (!comma) {
        saddr->path = g_strdup(str);
    } else if (comma != str) {
        saddr->path = g_strndup(str, (gsize)(comma - str));
    }
    int sock = unix_refused(errp);
    yapi_free_UnixSocketAddress(saddr);
    return sock;
}

// Takes the whole text as the path, commas included, and ends in the same refusal as unix_listen.
int unix_connect(const char *path, Error **errp)
{
    UnixSocketAddress *saddr = g_new0(UnixSocketAddress, 1);
    saddr->path = g_strdup(path);
    int sock = unix_refused(errp);
    yapi_free_UnixSocketAddress(saddr);
    return sock;
}
