/*
 * Checks the path of a socket address from text to a working socket and back. Text is parsed into
 * a SocketAddress, which is handed to the connect, listen or datagram calls, and the resulting
 * descriptors are described as addresses again. Loopback tests let the system choose a port and
 * read it back through local_port, so they need no fixed number. Failing calls are checked by
 * exact message, with take_error collecting the error before the same variable is used again.
 * AddrPtr owns the addresses that the library returns, while those built by hand on the stack stay
 * outside it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "yvor/osdep.h"

#include "common/support.h"
#include "yvor/error.h"
#include "yvor/oslib-socket.h"
#include "yvor/sockets.h"

namespace {

using testsupport::take_error;

// Releases an address through its own free function, so the strings inside go with it. An AddrPtr
// must therefore never hold a stack address or one that points at literals.
struct SocketAddressDeleter {
    void operator()(SocketAddress *a) const { yapi_free_SocketAddress(a); }
};
using AddrPtr = std::unique_ptr<SocketAddress, SocketAddressDeleter>;

// For text that should be accepted. A failure is recorded but does not stop the caller, which gets
// null and has to check before using the address.
AddrPtr parse(const char *text)
{
    Error *err = nullptr;
    AddrPtr addr(socket_parse(text, &err));
    EXPECT_NE(addr, nullptr) << take_error(err);
    return addr;
}

/* The local port of a socket, through socket_local_address. */
int local_port(int fd)
{
    Error *err = nullptr;
    AddrPtr addr(socket_local_address(fd, &err));
    EXPECT_NE(addr, nullptr) << take_error(err);
    // EXPECT_NE does not leave the function, so null is handled here; -1 then fails the callers'
    // checks for a port above 0.
    if (!addr) {
        return -1;
    }
    return atoi(addr->u.inet.port);
}

// A row either names an error or lists the expected fields. The -1 defaults separate an absent
// option from one given as off (0) or on (1), and let error rows stop after two values.
struct ParseCase {
    const char *text;
    const char *error; /* null: parses */
    const char *host = nullptr;
    const char *port = nullptr;
    int to = -1;   /* -1: no "to" */
    int ipv4 = -1; /* -1: absent, else the flag */
    int ipv6 = -1;
};

TEST(InetParseTest, Table)
{
    // These strings bracket the host limit: 64 characters parse, 65 do not. They must outlive the
    // table, whose rows hold only pointers into them.
    const std::string long_host(65, 'h');
    const std::string host64(64, 'h');
    const std::string long_text = long_host + ":80";
    const std::string text64 = host64 + ":80";
    const ParseCase cases[] = {
        { "localhost:5900", nullptr, "localhost", "5900", -1, -1, -1 },
        { ":5900", nullptr, "", "5900", -1, -1, -1 },
        { "[::1]:5900,ipv6", nullptr, "::1", "5900", -1, -1, 1 },
        { "host:1,ipv4=off,ipv6=on", nullptr, "host", "1", -1, 0, 1 },
        { "host:1,ipv6=off,ipv4", nullptr, "host", "1", -1, 1, 0 },
        { "host:5900,to=5910", nullptr, "host", "5900", 5910, -1, -1 },
        { "host:5900,to=65535,ipv4", nullptr, "host", "5900", 65535, 1, -1 },
        { "host:http,junk=1", nullptr, "host", "http", -1, -1, -1 },
        { text64.c_str(), nullptr, host64.c_str(), "80", -1, -1, -1 },
        { "host:1,ipv4=yes", "error parsing 'ipv4' flag '=yes'" },
        { "host:1,ipv4,,ipv6", "error parsing 'ipv4' flag ',,ipv6'" },
        { "host:1,ipv6=", "error parsing 'ipv6' flag '='" },
        { "host:5900,to=59x", "error parsing to= argument" },
        { "host:5900,to=", "error parsing to= argument" },
        /* A port range beyond 16 bits is refused rather than wrapped. */
        { "host:5900,to=70000", "error parsing to= argument" },
        { "host:5900,to=-1", "error parsing to= argument" },
        { "host:5900,to=99999999999", "error parsing to= argument" },
        { "localhost", "error parsing address 'localhost'" },
        { ":", "error parsing port in address ':'" },
        { "[::1:80", "error parsing IPv6 address '[::1:80'" },
        { "[::1]5900", "error parsing IPv6 address '[::1]5900'" },
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Left uninitialised, and both strings are freed below even after a failed parse, so
        // inet_parse must set them to null or heap memory before it returns an error.
        InetSocketAddress addr;
        Error *err = nullptr;
        int rc = inet_parse(&addr, c.text, &err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(take_error(err), c.error);
        } else {
            ASSERT_EQ(rc, 0) << take_error(err);
            EXPECT_STREQ(addr.host, c.host);
            EXPECT_STREQ(addr.port, c.port);
            EXPECT_EQ(addr.has_to, c.to >= 0);
            if (c.to >= 0) {
                EXPECT_EQ(addr.to, c.to);
            }
            EXPECT_EQ(addr.has_ipv4, c.ipv4 >= 0);
            // The value counts only when its has_ flag is set. For "ipv4=off" has_ipv4 is true and
            // ipv4 false, so both sides are false; a bare "ipv4" makes both true.
            EXPECT_EQ(addr.has_ipv4 && addr.ipv4, c.ipv4 == 1);
            EXPECT_EQ(addr.has_ipv6, c.ipv6 >= 0);
            EXPECT_EQ(addr.has_ipv6 && addr.ipv6, c.ipv6 == 1);
            EXPECT_FALSE(addr.has_numeric);
        }
        g_free(addr.host);
        g_free(addr.port);
    }

    /* 65 characters do not fit the host field. */
    InetSocketAddress addr;
    Error *err = nullptr;
    EXPECT_EQ(inet_parse(&addr, long_text.c_str(), &err), -1);
    EXPECT_EQ(take_error(err), "error parsing address '" + long_text + "'");
}

TEST(SocketParseTest, KindsAndTheirErrors)
{
    // Each later assignment to a frees the address it held before.
    AddrPtr a = parse("unix:/tmp/sock");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(a->u.y_unix.path, "/tmp/sock");

    a = parse("fd:7");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, SOCKET_ADDRESS_TYPE_FD);
    // The descriptor stays as text at this stage; turning it into a number is left to the call
    // that uses the address.
    EXPECT_STREQ(a->u.fd.str, "7");

    a = parse("127.0.0.1:80,to=81");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(a->u.inet.host, "127.0.0.1");
    EXPECT_EQ(a->u.inet.to, 81);

    const struct {
        const char *text;
        const char *error;
    } bad[] = {
        { "unix:", "invalid Unix socket address" },
        { "fd:", "invalid file descriptor address" },
        { "vsock:3:1234", "socket family AF_VSOCK unsupported" },
        { "nocolon", "error parsing address 'nocolon'" },
        /* The partly filled inet record is freed (the leak checker watches). */
        { "host:1,to=x", "error parsing to= argument" },
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        // Failure returns null, so the caller has only the error to release.
        EXPECT_EQ(socket_parse(c.text, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
}

TEST(SocketAddressTest, FamilyHintTable)
{
    // A flag that is off on its own selects the other family: ipv4 off gives AF_INET6. With both
    // on, a named host leaves the choice open as AF_UNSPEC, but an empty or null host gives
    // AF_INET6.
    struct Case {
        const char *host;
        int has_ipv4_val; /* -1 absent, else value */
        int has_ipv6_val;
        int family;
        bool error;
    };
    const Case cases[] = {
        { "h", -1, -1, AF_UNSPEC, false },
        { "h", 1, -1, AF_INET, false },
        { "h", 0, -1, AF_INET6, false },
        { "h", -1, 1, AF_INET6, false },
        { "h", -1, 0, AF_INET, false },
        { "h", 0, 0, AF_UNSPEC, true },
        { "h", 1, 0, AF_INET, false },
        { "h", 0, 1, AF_INET6, false },
        { "h", 1, 1, AF_UNSPEC, false },
        { "", 1, 1, AF_INET6, false },
        { nullptr, 1, 1, AF_INET6, false },
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        InetSocketAddress addr = {};
        // The cast is harmless because addr is never freed here; the literal is only read.
        addr.host = (char *)c.host;
        addr.has_ipv4 = c.has_ipv4_val >= 0;
        addr.ipv4 = c.has_ipv4_val == 1;
        addr.has_ipv6 = c.has_ipv6_val >= 0;
        addr.ipv6 = c.has_ipv6_val == 1;
        Error *err = nullptr;
        EXPECT_EQ(inet_ai_family_from_address(&addr, &err), c.family);
        // With both families off the return value is AF_UNSPEC, the same as for no preference at
        // all, so callers must look at the error to notice the conflict.
        EXPECT_EQ(take_error(err), c.error ? "Cannot disable IPv4 and IPv6 at same time" : "");
    }
    EXPECT_EQ(inet_netfamily(AF_INET), NETWORK_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(inet_netfamily(AF_INET6), NETWORK_ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(inet_netfamily(AF_UNIX), NETWORK_ADDRESS_FAMILY_UNIX);
    EXPECT_EQ(inet_netfamily(12345), NETWORK_ADDRESS_FAMILY_UNKNOWN);
}

TEST(SocketLoopbackTest, ListenConnectAndDescribeBothEnds)
{
    Error *err = nullptr;
    // Port 0 asks the system for a free port, which local_port then finds out.
    AddrPtr laddr = parse("127.0.0.1:0");
    int lfd = socket_listen(laddr.get(), &err);
    ASSERT_GE(lfd, 0) << take_error(err);
    int port = local_port(lfd);
    ASSERT_GT(port, 0);

    std::string text = "127.0.0.1:" + std::to_string(port);
    // The kernel completes a connection to a listening socket before accept is called, so one
    // thread can connect first and accept afterwards without blocking.
    int cfd = inet_connect(text.c_str(), &err);
    ASSERT_GE(cfd, 0) << take_error(err);
    int afd = yvor_accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);

    ASSERT_EQ(yvor_send_wrap(cfd, "ping", 4, 0), 4);
    // Zero-filled and larger than the message, so the four received bytes end in a terminator for
    // the string comparison.
    char buf[8] = {};
    ASSERT_EQ(yvor_recv_wrap(afd, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "ping");

    // Seen from the client, the remote end is the listener, so its port must match the one read
    // earlier.
    AddrPtr peer(socket_remote_address(cfd, &err));
    ASSERT_NE(peer, nullptr) << take_error(err);
    EXPECT_EQ(peer->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(peer->u.inet.host, "127.0.0.1");
    EXPECT_EQ(atoi(peer->u.inet.port), port);
    EXPECT_TRUE(peer->u.inet.has_ipv4 && peer->u.inet.ipv4);
    EXPECT_FALSE(peer->u.inet.has_ipv6);

    /* An fd address naming a socket gives that socket back. */
    std::string fdtext = "fd:" + std::to_string(afd);
    AddrPtr fdaddr = parse(fdtext.c_str());
    // The same descriptor comes back, not a duplicate, so afd is closed just once below.
    EXPECT_EQ(socket_connect(fdaddr.get(), &err), afd) << take_error(err);

    // Runs while lfd is still open; closing the descriptor is a separate step.
    socket_listen_cleanup(lfd, &err);
    EXPECT_EQ(take_error(err), "");
    yvor_closesocket_wrap(afd);
    yvor_closesocket_wrap(cfd);
    // The listener has to be closed before the next connect, which would otherwise succeed even
    // with nobody accepting.
    yvor_closesocket_wrap(lfd);

    /* Nobody listens any more: the connect is refused. */
    cfd = inet_connect(text.c_str(), &err);
    EXPECT_EQ(cfd, -1);
    // Read before take_error and the string building, which could overwrite errno.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(take_error(err), std::string("Failed to connect socket: ") + strerror(ECONNREFUSED));

    /* Not a socket at all: its family is refused. */
    struct sockaddr_storage ss = {};
    ss.ss_family = AF_UNIX;
    // The message gives the family as a number, and AF_UNIX is 1.
    EXPECT_EQ(socket_sockaddr_to_address(&ss, sizeof(ss), &err), nullptr);
    EXPECT_EQ(take_error(err), "socket family 1 unsupported");
}

TEST(SocketLoopbackTest, PortRangeSkipsPortsInUse)
{
    Error *err = nullptr;
    AddrPtr first = parse("127.0.0.1:0");
    int held = socket_listen(first.get(), &err);
    ASSERT_GE(held, 0) << take_error(err);
    int port = local_port(held);
    ASSERT_GT(port, 0);
    // The parser refuses a "to" above 65535, so the range port to port + 8 must fit below that.
    ASSERT_LT(port, 65535 - 8);

    std::string text = "127.0.0.1:" + std::to_string(port) + ",to=" + std::to_string(port + 8);
    AddrPtr range = parse(text.c_str());
    int fd = socket_listen(range.get(), &err);
    ASSERT_GE(fd, 0) << take_error(err);
    int got = local_port(fd);
    // If 40000 is held, the range is 40000 to 40008 and the first try fails, so a result from
    // 40001 to 40008 is expected.
    EXPECT_GT(got, port);
    EXPECT_LE(got, port + 8);
    yvor_closesocket_wrap(fd);

    /* A range ending below its start tries nothing. */
    text = "127.0.0.1:" + std::to_string(port) + ",to=" + std::to_string(port - 1);
    range = parse(text.c_str());
    // The text parses, since "to" is not compared with the port there. With no port tried there is
    // no bind failure to report, hence the general message.
    EXPECT_EQ(socket_listen(range.get(), &err), -1);
    EXPECT_EQ(take_error(err), "Failed to create a socket");

    /* A single port in use. */
    text = "127.0.0.1:" + std::to_string(port);
    range = parse(text.c_str());
    // Without "to" the range is a single port, so the bind failure itself reaches the caller.
    EXPECT_EQ(socket_listen(range.get(), &err), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(take_error(err), std::string("Failed to find an available port: ") + strerror(EADDRINUSE));
    yvor_closesocket_wrap(held);
}

TEST(SocketLoopbackTest, DatagramToAPeer)
{
    int rx = yvor_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the bind picks a free port.
    ASSERT_EQ(yvor_bind_wrap(rx, (struct sockaddr *)&sin, sizeof(sin)), 0);
    int port = local_port(rx);

    Error *err = nullptr;
    std::string text = "127.0.0.1:" + std::to_string(port);
    AddrPtr remote = parse(text.c_str());
    // A null local address leaves the sending side unspecified. The socket is tied to the remote,
    // which is why the send below names no destination.
    int tx = socket_dgram(remote.get(), nullptr, &err);
    ASSERT_GE(tx, 0) << take_error(err);
    ASSERT_EQ(yvor_send_wrap(tx, "dg", 2, 0), 2);
    char buf[4] = {};
    ASSERT_EQ(yvor_recv_wrap(rx, buf, sizeof(buf), 0), 2);
    EXPECT_STREQ(buf, "dg");
    yvor_closesocket_wrap(tx);
    yvor_closesocket_wrap(rx);

    // Built by hand with literals, so it must not go into an AddrPtr.
    SocketAddress noport = {};
    noport.type = SOCKET_ADDRESS_TYPE_INET;
    noport.u.inet.host = (char *)"127.0.0.1";
    noport.u.inet.port = (char *)"";
    EXPECT_EQ(socket_dgram(&noport, nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "remote port not specified");
    AddrPtr unixaddr = parse("unix:/tmp/x");
    EXPECT_EQ(socket_dgram(unixaddr.get(), nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "socket type unsupported for datagram");
    // The remote is valid this time, so the refusal comes from checking the local address.
    EXPECT_EQ(socket_dgram(remote.get(), unixaddr.get(), &err), -1);
    EXPECT_EQ(take_error(err), "socket type unsupported for datagram");
}

TEST(SocketAddressTest, UnixAndVsockAreRefused)
{
    AddrPtr u = parse("unix:/tmp/yvor-test.sock");
    // cid and port stay null, so the refusal has to rest on the type alone.
    SocketAddress vs = {};
    vs.type = SOCKET_ADDRESS_TYPE_VSOCK;
    // Both functions have the same signature, so one loop covers connecting and listening.
    for (auto *call : { socket_connect, socket_listen }) {
        Error *err = nullptr;
        errno = 0;
        EXPECT_EQ(call(u.get(), &err), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_EQ(take_error(err), "unix sockets are not available on windows");
        EXPECT_EQ(call(&vs, &err), -1);
        EXPECT_EQ(take_error(err), "socket family AF_VSOCK unsupported");
    }
    Error *err = nullptr;
    EXPECT_EQ(unix_listen("/tmp/yvor-test.sock,x", &err), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(take_error(err), "unix sockets are not available on windows");
    // An empty path before the comma meets the same refusal as a real one, not a complaint about
    // the path.
    EXPECT_EQ(unix_listen(",x", &err), -1);
    EXPECT_EQ(take_error(err), "unix sockets are not available on windows");
    EXPECT_EQ(unix_connect("/tmp/yvor-test.sock", &err), -1);
    EXPECT_EQ(take_error(err), "unix sockets are not available on windows");
}

/*
 * An "fd" address comes from outside (an address text, a record in a file
 * name); when it names a descriptor that is not a socket, the descriptor is
 * the host's, and it must stay open.
 */
TEST(SocketAddressTest, FdThatIsNotASocketIsRefusedAndLeftOpen)
{
    int fds[2];
    // Pipe ends are valid open descriptors that are not sockets, which is the case under test.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(fd_is_socket(fds[0]));

    std::string text = "fd:" + std::to_string(fds[0]);
    AddrPtr addr = parse(text.c_str());
    for (auto *call : { socket_connect, socket_listen }) {
        Error *err = nullptr;
        EXPECT_EQ(call(addr.get(), &err), -1);
        EXPECT_EQ(take_error(err), "File descriptor '" + std::to_string(fds[0]) + "' is not a socket");
        // F_GETFD succeeds only on an open descriptor, so this catches an error path that closes
        // it.
        EXPECT_GE(fcntl(fds[0], F_GETFD), 0) << "the descriptor was closed";
    }
    // Passing a byte through shows that the number still refers to this same pipe, not merely to
    // some open descriptor.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fds[0]);
    close(fds[1]);

    Error *err = nullptr;
    // Parsing accepts a name after "fd:", and only the connect tries to read it as a number,
    // failing with EINVAL.
    addr = parse("fd:monitor-name");
    EXPECT_EQ(socket_connect(addr.get(), &err), -1);
    EXPECT_EQ(take_error(err), std::string("Unable to parse FD number monitor-name: ") + strerror(EINVAL));
}

// The sources live on the stack and point at literals. A flattened address that shared a pointer
// with them would make AddrPtr free memory that never came from the heap.
TEST(SocketAddressTest, FlattenCopiesEveryKindDeeply)
{
    EXPECT_EQ(socket_address_flatten(nullptr), nullptr);

    InetSocketAddress inet = {};
    inet.host = (char *)"example.org";
    inet.port = (char *)"10809";
    inet.has_to = true;
    inet.to = 10810;
    inet.has_ipv6 = inet.ipv6 = true;
    UnixSocketAddress ux = { (char *)"/run/x.sock" };
    VsockSocketAddress vs = { (char *)"3", (char *)"1024" };
    String fd = { (char *)"4" };

    // The type selects which union member is read, so each step below changes the type and the
    // matching data pointer together.
    SocketAddressLegacy legacy = {};
    legacy.type = SOCKET_ADDRESS_LEGACY_KIND_INET;
    legacy.u.inet.data = &inet;
    AddrPtr a(socket_address_flatten(&legacy));
    ASSERT_EQ(a->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(a->u.inet.host, "example.org");
    // This compares addresses, where the STREQ above compares text: equal text at a different
    // address shows a copy.
    EXPECT_NE(a->u.inet.host, inet.host);
    EXPECT_STREQ(a->u.inet.port, "10809");
    EXPECT_TRUE(a->u.inet.has_to);
    EXPECT_EQ(a->u.inet.to, 10810);
    EXPECT_TRUE(a->u.inet.has_ipv6 && a->u.inet.ipv6);

    legacy.type = SOCKET_ADDRESS_LEGACY_KIND_UNIX;
    legacy.u.y_unix.data = &ux;
    a.reset(socket_address_flatten(&legacy));
    ASSERT_EQ(a->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(a->u.y_unix.path, "/run/x.sock");
    EXPECT_NE(a->u.y_unix.path, ux.path);

    legacy.type = SOCKET_ADDRESS_LEGACY_KIND_VSOCK;
    legacy.u.vsock.data = &vs;
    a.reset(socket_address_flatten(&legacy));
    ASSERT_EQ(a->type, SOCKET_ADDRESS_TYPE_VSOCK);
    EXPECT_STREQ(a->u.vsock.cid, "3");
    EXPECT_STREQ(a->u.vsock.port, "1024");

    legacy.type = SOCKET_ADDRESS_LEGACY_KIND_FD;
    legacy.u.fd.data = &fd;
    a.reset(socket_address_flatten(&legacy));
    ASSERT_EQ(a->type, SOCKET_ADDRESS_TYPE_FD);
    EXPECT_STREQ(a->u.fd.str, "4");
    EXPECT_NE(a->u.fd.str, fd.str);
}

} // namespace
