/*
 * A scripted NBD server for the client tests: it runs on its own thread,
 * over a socket pair or one accepted loopback connection, and a script
 * (the test's lambda) decides byte by byte what it answers. Reads time out
 * after 20 s so that a client fault fails the test instead of hanging it.
 */
#ifndef TESTS_NBDCLIENT_FAKE_SERVER_H
#define TESTS_NBDCLIENT_FAKE_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "nbd/nbd.h"

namespace fakenbd {

using Bytes = std::vector<uint8_t>;

// Appends in big-endian order, as NBD sends integers: 0x1234 becomes 0x12, 0x34. put32 and put64
// write their high half first and end up here, so this alone fixes the byte order.
inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
inline void put64(Bytes &b, uint64_t v)
{
    put32(b, uint32_t(v >> 32));
    put32(b, uint32_t(v));
}
// Appends the raw characters without a length or a terminating NUL; the caller supplies any length
// field.
inline void put(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}

/* One connection, server side. */
struct Conn {
    // Conn never closes this; the server class that fills it in does.
    int fd = -1;
    // Set by a failed read or send and never cleared, so a run of reads can be checked once at its
    // end.
    bool broken = false;

    bool read_exact(void *buf, size_t n)
    {
        if (!fdio::recv_full(fd, buf, n)) {
            broken = true;
            return false;
        }
        return true;
    }
    // An empty result means either n == 0 or a failed read; only broken tells them apart.
    Bytes read_bytes(size_t n)
    {
        Bytes b(n);
        if (n && !read_exact(b.data(), n)) {
            b.clear();
        }
        return b;
    }
    uint16_t r16()
    {
        // Zeroed so that a failed read does not return uninitialised bytes. The value is
        // meaningless then, so callers test broken.
        uint8_t b[2] = {};
        read_exact(b, 2);
        return nbd_ld16(b);
    }
    uint32_t r32()
    {
        uint8_t b[4] = {};
        read_exact(b, 4);
        return nbd_ld32(b);
    }
    uint64_t r64()
    {
        uint8_t b[8] = {};
        read_exact(b, 8);
        return nbd_ld64(b);
    }
    bool send(const Bytes &b)
    {
        if (!fdio::send_full(fd, b.data(), b.size())) {
            broken = true;
            return false;
        }
        return true;
    }

    /* The 18-byte new-style greeting, then the client's 4-byte flags. */
    uint32_t greet_newstyle(uint16_t flags)
    {
        Bytes b;
        put(b, "NBDMAGIC");
        put64(b, NBD_IHAVEOPT_MAGIC);
        put16(b, flags);
        send(b);
        return r32();
    }

    struct Option {
        uint32_t opt = 0;
        Bytes data;
        // True only once the header was valid and all the data arrived; opt may be filled in even
        // when this is false.
        bool ok = false;
    };
    Option read_option()
    {
        Option o;
        uint64_t magic = r64();
        o.opt = r32();
        uint32_t len = r32();
        // The length is checked before read_bytes allocates, so a garbled header cannot demand up
        // to 4 GiB. Exactly 1 MiB still passes.
        if (broken || magic != NBD_IHAVEOPT_MAGIC || len > (1u << 20)) {
            return o;
        }
        o.data = read_bytes(len);
        o.ok = !broken;
        return o;
    }
    void opt_reply(uint32_t opt, uint32_t type, const Bytes &data = {})
    {
        // The header is 8 + 4 + 4 + 4 = 20 bytes; empty data gives a length of 0.
        Bytes b;
        put64(b, NBD_OPTION_REPLY_MAGIC);
        put32(b, opt);
        put32(b, type);
        put32(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        send(b);
    }
    void info_export(uint64_t size, uint16_t flags)
    {
        // The payload is 2 + 8 + 2 = 12 bytes. An INFO reply does not finish the option, so the
        // caller must still send an ACK.
        Bytes d;
        put16(d, NBD_INFO_EXPORT);
        put64(d, size);
        put16(d, flags);
        opt_reply(NBD_OPT_GO, NBD_REP_INFO, d);
    }
    void meta_context(uint32_t opt, uint32_t id, const std::string &name)
    {
        // The name carries no length of its own; the client derives it from the reply length. A
        // 15-character name makes a 19-byte payload.
        Bytes d;
        put32(d, id);
        put(d, name);
        opt_reply(opt, NBD_REP_META_CONTEXT, d);
    }

    /* A request header; false at end of stream. */
    bool read_request(NBDRequest *req)
    {
        // Separate statements keep the reads in wire order, 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes. A
        // write's payload is left in the stream, and the caller must consume it before the next
        // call.
        uint32_t magic = r32();
        req->flags = r16();
        req->type = r16();
        req->handle = r64();
        req->from = r64();
        req->len = r32();
        return !broken && magic == NBD_REQUEST_MAGIC;
    }
    void simple_reply(uint64_t handle, uint32_t error, const Bytes &data = {})
    {
        // A simple reply has no length field: data follows the 16-byte header directly, and the
        // client has to know its size from the request.
        Bytes b;
        put32(b, NBD_SIMPLE_REPLY_MAGIC);
        put32(b, error);
        put64(b, handle);
        b.insert(b.end(), data.begin(), data.end());
        send(b);
    }
    void chunk(uint16_t flags, uint16_t type, uint64_t handle, const Bytes &payload)
    {
        Bytes b;
        put32(b, NBD_STRUCTURED_REPLY_MAGIC);
        put16(b, flags);
        put16(b, type);
        put64(b, handle);
        put32(b, uint32_t(payload.size()));
        b.insert(b.end(), payload.begin(), payload.end());
        send(b);
    }
    void data_chunk(uint16_t flags, uint64_t handle, uint64_t offset, const Bytes &data)
    {
        // The 8-byte offset counts towards the chunk length, so 512 bytes of data are announced as
        // 520.
        Bytes p;
        put64(p, offset);
        p.insert(p.end(), data.begin(), data.end());
        chunk(flags, NBD_REPLY_TYPE_OFFSET_DATA, handle, p);
    }
    void hole_chunk(uint16_t flags, uint64_t handle, uint64_t offset, uint32_t size)
    {
        // The payload is always 12 bytes; size tells how many zeroes the hole stands for, and none
        // of them are sent.
        Bytes p;
        put64(p, offset);
        put32(p, size);
        chunk(flags, NBD_REPLY_TYPE_OFFSET_HOLE, handle, p);
    }
};

/* What the standard handshake offers. */
struct Export {
    uint64_t size = 1 << 20;
    uint16_t flags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA |
                     NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES;
    // Pass the same value to serve_rest, or its reply format will not match what was negotiated.
    bool structured = true;
    bool base_allocation = true;
    uint32_t context_id = 7;
};

/* Fixed new-style handshake with no-zeroes, answering the options a
 * client sends up to GO. False when the client gave up. */
inline bool handshake(Conn &c, const Export &e)
{
    c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    for (;;) {
        Conn::Option o = c.read_option();
        if (!o.ok) {
            return false;
        }
        switch (o.opt) {
        case NBD_OPT_STRUCTURED_REPLY:
            c.opt_reply(o.opt, e.structured ? NBD_REP_ACK : NBD_REP_ERR_UNSUP);
            break;
        case NBD_OPT_SET_META_CONTEXT:
            // The queries in the option data are not examined. Without the context the client gets
            // a bare ACK, which means that nothing was selected.
            if (e.base_allocation) {
                c.meta_context(o.opt, e.context_id, NBD_META_BASE_ALLOCATION);
            }
            c.opt_reply(o.opt, NBD_REP_ACK);
            break;
        case NBD_OPT_GO:
            // The order matters: the ACK ends the option phase, so the export's size and flags
            // must precede it. The next bytes from the client are then requests.
            c.info_export(e.size, e.flags);
            c.opt_reply(o.opt, NBD_REP_ACK);
            return true;
        default:
            // Refusing an unknown option keeps the loop running, so the client can fall back to
            // another one.
            c.opt_reply(o.opt, NBD_REP_ERR_UNSUP);
            if (o.opt == NBD_OPT_ABORT) {
                return false;
            }
            break;
        }
    }
}

/* Answers every further request with success (reads with zeroes) until
 * the client disconnects. */
inline void serve_rest(Conn &c, bool structured = true)
{
    NBDRequest req;
    while (c.read_request(&req)) {
        switch (req.type) {
        case NBD_CMD_DISC:
            return;
        case NBD_CMD_WRITE:
            // The payload must be drained, or the next header would be read out of the written
            // data.
            c.read_bytes(req.len);
            break;
        case NBD_CMD_READ:
            if (structured) {
                c.data_chunk(NBD_REPLY_FLAG_DONE, req.handle, req.from, Bytes(req.len, 0));
            } else {
                c.simple_reply(req.handle, 0, Bytes(req.len, 0));
            }
            // The read is already answered; falling through would send a second reply for the same
            // handle.
            continue;
        default:
            break;
        }
        if (structured) {
            c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, req.handle, {});
        } else {
            c.simple_reply(req.handle, 0);
        }
    }
}

inline void set_timeout(int fd)
{
    // The limit applies to each blocking socket call, not to the script as a whole.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

/* A server thread on one end of a socket pair; the other end is handed
 * to the client. */
class PairServer {
public:
    explicit PairServer(std::function<void(Conn &)> script)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            client_fd = sv[0];
            conn_.fd = sv[1];
            set_timeout(sv[1]);
            // The thread uses conn_ through this, so the object must stay in place until join. The
            // shutdown gives the client end of stream as soon as the script returns, while the
            // descriptor stays open until join closes it.
            thread_ = std::thread([this, script] {
                script(conn_);
                ::shutdown(conn_.fd, SHUT_RDWR);
            });
        }
    }
    ~PairServer() { join(); }
    void join()
    {
        // Both guards make repeated calls harmless, including the destructor's after an explicit
        // join. The wait lasts until the script returns.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (conn_.fd >= 0) {
            ::close(conn_.fd);
            conn_.fd = -1;
        }
    }
    int client_fd = -1; /* the client's end; the client closes it */

private:
    Conn conn_;
    std::thread thread_;
};

/* A server thread accepting one connection on a loopback port (::1 when
 * ipv6; port stays -1 when that cannot be had). */
class TcpServer {
public:
    explicit TcpServer(std::function<void(Conn &)> script, bool ipv6 = false) : ipv6_(ipv6)
    {
        // Zeroing leaves the port at 0, so the kernel picks a free one.
        sockaddr_storage ss{};
        socklen_t len;
        if (ipv6) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof(*a6);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        listen_fd_ = socket(ss.ss_family, SOCK_STREAM, 0);
        // getsockname overwrites ss with the address actually bound, which is where the chosen
        // port comes from. On failure no thread starts, and join still closes any socket that was
        // opened.
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
            return;
        }
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        // The socket is already listening, so a client may connect before this thread reaches
        // accept.
        thread_ = std::thread([this, script] {
            Conn c;
            // The timeout is not set on the listening socket, so this waits until a client
            // connects or join shuts that socket down.
            c.fd = accept(listen_fd_, nullptr, nullptr);
            if (c.fd < 0) {
                return;
            }
            set_timeout(c.fd);
            script(c);
            ::shutdown(c.fd, SHUT_RDWR);
            ::close(c.fd);
        });
    }
    ~TcpServer() { join(); }
    void join()
    {
        // On Linux this wakes a thread still blocked in accept, so it must come before the join,
        // which would otherwise wait forever if no client came. Closing waits until after the
        // join, so the thread cannot use a recycled descriptor number.
        if (listen_fd_ >= 0) {
            ::shutdown(listen_fd_, SHUT_RDWR);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
    }
    std::string url(const std::string &export_name = "x") const
    {
        return std::string(ipv6_ ? "nbd://[::1]:" : "nbd://127.0.0.1:") + std::to_string(port) +
               "/" + export_name;
    }
    int port = -1;

private:
    bool ipv6_ = false;
    int listen_fd_ = -1;
    std::thread thread_;
};

} // namespace fakenbd

#endif /* TESTS_NBDCLIENT_FAKE_SERVER_H */
