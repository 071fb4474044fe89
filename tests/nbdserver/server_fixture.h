/*
 * What the NBD server tests share: a raw image exported under the name
 * "disk" by the server running inside the test process, a loopback
 * listener whose connections become server clients, a pump of the main
 * loop while a peer (a tool or a thread speaking raw NBD) runs, and a raw
 * client for the wire.
 *
 * Thread: the server and the main loop run on the test's thread; peers run
 * on threads or processes of their own and never touch the server.
 */
#ifndef TESTS_NBDSERVER_SERVER_FIXTURE_H
#define TESTS_NBDSERVER_SERVER_FIXTURE_H

#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block/block_int.h"
#include "common/fd_io.h"
#include "block/nbd.h"
#include "common/block_image.h"
#include "common/peer.h"
#include "common/support.h"
#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"

namespace nbdtest {

/* ---- the raw client: blocking POSIX calls with generous time limits ---- */

struct OptReply {
    uint32_t opt = 0;
    uint32_t type = 0;
    std::string data;
};

struct Chunk {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t handle = 0;
    std::string payload;
};

class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient() { close_fd(); }

    bool connect_to(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            return false;
        }
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        return connect(fd_, (sockaddr *)&a, sizeof(a)) == 0;
    }

    void close_fd()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    bool write_all(const void *buf, size_t len) { return fdio::send_full(fd_, buf, len); }
    bool write_str(const std::string &s) { return write_all(s.data(), s.size()); }

    /* Exactly len bytes, or false (end of stream, error, time limit). */
    bool read_exact(void *buf, size_t len) { return fdio::recv_full(fd_, buf, len); }
    std::string read_str(size_t len)
    {
        std::string s(len, '\0');
        if (!read_exact(s.data(), len)) {
            s.clear();
        }
        return s;
    }

    /* True when the server closed the connection (end of stream or reset)
     * without sending anything more. */
    bool closed_by_server()
    {
        char c;
        ssize_t n = recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    /* The 18-byte greeting, answered with client flags. The handshake
     * flags, or -1. */
    int handshake(uint32_t client_flags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)
    {
        uint8_t g[18];
        if (!read_exact(g, sizeof(g)) || memcmp(g, "NBDMAGIC", 8) != 0 ||
            nbd_ld64(g + 8) != NBD_IHAVEOPT_MAGIC) {
            return -1;
        }
        uint8_t f[4];
        nbd_st32(f, client_flags);
        if (!write_all(f, sizeof(f))) {
            return -1;
        }
        return nbd_ld16(g + 16);
    }

    bool send_option(uint32_t opt, const std::string &data)
    {
        return send_option_len(opt, (uint32_t)data.size(), data);
    }
    /* An option header with any length, followed by `data`. */
    bool send_option_len(uint32_t opt, uint32_t len, const std::string &data)
    {
        uint8_t h[16];
        nbd_st64(h, NBD_IHAVEOPT_MAGIC);
        nbd_st32(h + 8, opt);
        nbd_st32(h + 12, len);
        return write_all(h, sizeof(h)) && write_str(data);
    }

    bool read_reply(OptReply *r)
    {
        uint8_t h[20];
        if (!read_exact(h, sizeof(h)) || nbd_ld64(h) != NBD_OPTION_REPLY_MAGIC) {
            return false;
        }
        r->opt = nbd_ld32(h + 8);
        r->type = nbd_ld32(h + 12);
        uint32_t len = nbd_ld32(h + 16);
        if (len > (1u << 20)) {
            return false;
        }
        r->data = read_str(len);
        return r->data.size() == len;
    }

    /* Replies up to and including the first that is not INFO, SERVER or
     * META_CONTEXT. */
    std::vector<OptReply> read_replies()
    {
        std::vector<OptReply> out;
        for (;;) {
            OptReply r;
            if (!read_reply(&r)) {
                return out;
            }
            out.push_back(r);
            if (r.type != NBD_REP_INFO && r.type != NBD_REP_SERVER &&
                r.type != NBD_REP_META_CONTEXT) {
                return out;
            }
        }
    }

    /* The payload of GO or INFO: name, then the information requests. */
    static std::string info_payload(const std::string &name, std::vector<uint16_t> requests)
    {
        std::string s = be32((uint32_t)name.size()) + name + be16((uint16_t)requests.size());
        for (uint16_t r : requests) {
            s += be16(r);
        }
        return s;
    }
    /* The payload of LIST or SET_META_CONTEXT. */
    static std::string meta_payload(const std::string &name, std::vector<std::string> queries)
    {
        std::string s = be32((uint32_t)name.size()) + name + be32((uint32_t)queries.size());
        for (const auto &q : queries) {
            s += be32((uint32_t)q.size()) + q;
        }
        return s;
    }

    /* Fixed new style, optionally structured replies and base:allocation,
     * then GO on `name`. The transmission flags, or -1. */
    int go(const std::string &name = "disk", bool structured = false, bool meta = false,
           uint64_t *size = nullptr)
    {
        if (handshake() < 0) {
            return -1;
        }
        OptReply r;
        if (structured) {
            if (!send_option(NBD_OPT_STRUCTURED_REPLY, "") || !read_reply(&r) ||
                r.type != NBD_REP_ACK) {
                return -1;
            }
        }
        if (meta) {
            if (!send_option(NBD_OPT_SET_META_CONTEXT,
                             meta_payload(name, {"base:allocation"}))) {
                return -1;
            }
            auto rs = read_replies();
            if (rs.size() != 2 || rs.back().type != NBD_REP_ACK) {
                return -1;
            }
        }
        if (!send_option(NBD_OPT_GO, info_payload(name, {NBD_INFO_BLOCK_SIZE}))) {
            return -1;
        }
        int flags = -1;
        for (const auto &x : read_replies()) {
            if (x.type == NBD_REP_INFO && x.data.size() == 12 &&
                nbd_ld16(x.data.data()) == NBD_INFO_EXPORT) {
                if (size) {
                    *size = nbd_ld64(x.data.data() + 2);
                }
                flags = nbd_ld16(x.data.data() + 10);
            } else if (x.type == NBD_REP_ACK) {
                return flags;
            }
        }
        return -1;
    }

    bool send_request(uint16_t type, uint64_t from, uint32_t len, uint16_t flags = 0,
                      uint64_t handle = 1, const std::string &payload = "")
    {
        uint8_t h[28];
        nbd_st32(h, NBD_REQUEST_MAGIC);
        nbd_st16(h + 4, flags);
        nbd_st16(h + 6, type);
        nbd_st64(h + 8, handle);
        nbd_st64(h + 16, from);
        nbd_st32(h + 24, len);
        return write_all(h, sizeof(h)) && write_str(payload);
    }

    /* A simple reply: its wire error, or -1 when none came; a successful
     * read's `data_len` bytes into *data. */
    int read_simple(uint64_t *handle = nullptr, size_t data_len = 0, std::string *data = nullptr)
    {
        uint8_t h[16];
        if (!read_exact(h, sizeof(h)) || nbd_ld32(h) != NBD_SIMPLE_REPLY_MAGIC) {
            return -1;
        }
        if (handle) {
            *handle = nbd_ld64(h + 8);
        }
        int err = (int)nbd_ld32(h + 4);
        if (err == 0 && data_len) {
            std::string d = read_str(data_len);
            if (d.size() != data_len) {
                return -1;
            }
            if (data) {
                *data = d;
            }
        }
        return err;
    }

    bool read_chunk(Chunk *c)
    {
        uint8_t h[20];
        if (!read_exact(h, sizeof(h)) || nbd_ld32(h) != NBD_STRUCTURED_REPLY_MAGIC) {
            return false;
        }
        c->flags = nbd_ld16(h + 4);
        c->type = nbd_ld16(h + 6);
        c->handle = nbd_ld64(h + 8);
        uint32_t len = nbd_ld32(h + 16);
        if (len > (1u << 26)) {
            return false;
        }
        c->payload = read_str(len);
        return c->payload.size() == len;
    }

    /* Chunks of one reply, up to the one marked done. */
    std::vector<Chunk> read_chunks()
    {
        std::vector<Chunk> out;
        for (;;) {
            Chunk c;
            if (!read_chunk(&c)) {
                return out;
            }
            out.push_back(c);
            if (c.flags & NBD_REPLY_FLAG_DONE) {
                return out;
            }
        }
    }

    static std::string be16(uint16_t v)
    {
        std::string s(2, '\0');
        nbd_st16(s.data(), v);
        return s;
    }
    static std::string be32(uint32_t v)
    {
        std::string s(4, '\0');
        nbd_st32(s.data(), v);
        return s;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

/* The error chunk's wire error and message. */
inline bool parse_error_chunk(const Chunk &c, uint32_t *err, std::string *msg)
{
    if (c.type != NBD_REPLY_TYPE_ERROR || c.payload.size() < 6) {
        return false;
    }
    *err = nbd_ld32(c.payload.data());
    uint16_t len = nbd_ld16(c.payload.data() + 4);
    if (c.payload.size() != 6u + len) {
        return false;
    }
    *msg = c.payload.substr(6);
    return true;
}

/* ---- the fixture ---- */

class ServerTest : public testing::Test {
public:
    char *dir = nullptr;
    std::string image;
    BlockDriverState *bs = nullptr;
    NBDExport *exp = nullptr;
    int listen_fd = -1;
    int port = -1;
    /* Export given to new clients (old style when set without TLS). */
    NBDExport *client_export = nullptr;
    YCryptoTLSCreds *tlscreds = nullptr;
    const char *tlsacl = nullptr;
    std::vector<NBDClient *> clients; /* still referenced by the test */
    int closed_negotiated = 0;
    int closed_early = 0;

    static ServerTest *current;

    void SetUp() override
    {
        testimg::init_block_layer();
        testsupport::init_object_types();
        current = this;
        dir = testimg::make_temp_dir("nbdserver-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        stop_server();
        current = nullptr;
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }

    /* A raw image of `size` bytes whose content is `fill` (a pattern when
     * empty: byte i is (i * 7 + i / 4096) & 0xff). */
    void make_raw(const std::string &file, int64_t size, bool pattern = true)
    {
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        if (pattern) {
            std::vector<uint8_t> buf(1 << 20);
            for (int64_t off = 0; off < size; off += (int64_t)buf.size()) {
                size_t n = (size_t)MIN((int64_t)buf.size(), size - off);
                for (size_t i = 0; i < n; i++) {
                    buf[i] = pattern_byte(off + (int64_t)i);
                }
                ASSERT_EQ(pwrite(fd, buf.data(), n, off), (ssize_t)n);
            }
        }
        close(fd);
    }

    static uint8_t pattern_byte(int64_t i) { return (uint8_t)((i * 7 + i / 4096) & 0xff); }

    std::string read_file(const std::string &file, int64_t off, size_t len)
    {
        std::string s(len, '\0');
        int fd = open(file.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, s.data(), len, off), (ssize_t)len);
        close(fd);
        return s;
    }

    /* Opens `file` as `format` and exports it as "disk". */
    void export_file(const std::string &file, const char *format = "raw",
                     uint16_t nbdflags = 0, int64_t size = -1)
    {
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", format);
        Error *err = nullptr;
        int flags = (nbdflags & NBD_FLAG_READ_ONLY) ? 0 : BDRV_O_READ_WRITE;
        bs = bdrv_open(file.c_str(), nullptr, opts, flags, &err);
        ASSERT_NE(bs, nullptr) << testsupport::take_error(err);
        exp = nbd_export_new(bs, 0, size, nbdflags, nullptr, false, nullptr, &err);
        ASSERT_NE(exp, nullptr) << testsupport::take_error(err);
        nbd_export_set_name(exp, "disk");
    }

    /* A qcow2 image of `size` bytes (64 KiB clusters) whose clusters at
     * `data` hold 'D' bytes, the rest unallocated; exported as "disk". */
    void sparse_qcow2(int64_t size, std::vector<int64_t> data)
    {
        image = path("sparse.qcow2");
        std::string msg = testimg::create_image(bdrv_find_format("qcow2"), image,
                                                "size=" + std::to_string(size));
        ASSERT_EQ(msg, "");
        BlockBackend *blk = testimg::open_backend(image, "qcow2", BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        std::string d(65536, 'D');
        for (int64_t off : data) {
            ASSERT_EQ(blk_pwrite(blk, off, d.data(), 65536, (BdrvRequestFlags)0), 65536);
        }
        blk_unref(blk);
        export_file(image, "qcow2");
        start_listener();
    }

    /* The default: a 4 MiB raw image with the pattern, exported as "disk". */
    void default_export(int64_t size = 4 << 20, uint16_t nbdflags = 0)
    {
        image = path("disk.raw");
        make_raw(image, size);
        export_file(image, "raw", nbdflags);
        start_listener();
    }

    static void close_cb(NBDClient *client, bool negotiated)
    {
        ServerTest *t = current;
        if (negotiated) {
            t->closed_negotiated++;
        } else {
            t->closed_early++;
        }
        for (auto it = t->clients.begin(); it != t->clients.end(); ++it) {
            if (*it == client) {
                t->clients.erase(it);
                nbd_client_put(client);
                break;
            }
        }
    }

    static void accept_cb(void *opaque)
    {
        ServerTest *t = (ServerTest *)opaque;
        int fd = accept4(t->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        Error *err = nullptr;
        YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, &err);
        if (!sioc) {
            error_free(err);
            close(fd);
            return;
        }
        NBDClient *client =
            nbd_client_new(t->client_export, sioc, t->tlscreds, t->tlsacl, close_cb);
        object_unref(OBJECT(sioc));
        if (nbd_client_is_closing(client)) {
            /* Closed during the first steps of its negotiation: close_cb
             * did not know it yet. */
            nbd_client_put(client);
        } else {
            t->clients.push_back(client);
        }
    }

    void start_listener()
    {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd, (sockaddr *)&a, sizeof(a)), 0);
        ASSERT_EQ(listen(listen_fd, 64), 0);
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(listen_fd, (sockaddr *)&a, &len), 0);
        port = ntohs(a.sin_port);
        aio_set_fd_handler(testsupport::main_context(), listen_fd, false, accept_cb, nullptr,
                           nullptr, this);
    }

    /* Closes the listener and every export, and runs the loop until every
     * client is gone. */
    void stop_server()
    {
        if (listen_fd >= 0) {
            aio_set_fd_handler(testsupport::main_context(), listen_fd, false, nullptr, nullptr,
                               nullptr, nullptr);
            close(listen_fd);
            listen_fd = -1;
        }
        if (exp) {
            nbd_export_close(exp);
            pump_until([&] { return exp->clients.empty() && clients.empty(); }, 30000);
            EXPECT_TRUE(exp->clients.empty());
            EXPECT_TRUE(clients.empty());
            nbd_export_put(exp);
            exp = nullptr;
        }
        if (bs) {
            bdrv_unref(bs);
            bs = nullptr;
        }
    }

    static gboolean heartbeat(gpointer) { return G_SOURCE_CONTINUE; }

    /* Runs the main loop until cond holds or wait_ms passed; whether it
     * holds. A heartbeat wakes the loop so that cond is looked at often. */
    template <typename Cond>
    bool pump_until(Cond cond, int wait_ms)
    {
        guint hb = g_timeout_add(5, heartbeat, nullptr);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        bool ok = true;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) {
                ok = false;
                break;
            }
            main_loop_wait(false);
        }
        g_source_remove(hb);
        return ok;
    }

    /* Runs fn on a thread while the server serves; false when it did not
     * end within wait_ms (the thread is still joined: its sockets time
     * out). */
    bool serve_while(std::function<void()> fn, int wait_ms = 120000)
    {
        std::atomic<bool> done{false};
        std::thread th([&] {
            fn();
            done = true;
            yvor_notify_event();
        });
        bool ok = pump_until([&] { return done.load(); }, wait_ms);
        if (!ok) {
            /* Let the peer's sockets time out while the loop still runs. */
            pump_until([&] { return done.load(); }, 60000);
        }
        th.join();
        return ok;
    }

    /* Runs a tool while the server serves. */
    testtool::Tool run_peer(const std::vector<std::string> &args)
    {
        testtool::Tool t;
        EXPECT_TRUE(serve_while([&] { t = testtool::run_tool(args); }));
        return t;
    }

    std::string uri(const std::string &name = "disk")
    {
        return "nbd://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

inline ServerTest *ServerTest::current = nullptr;

} // namespace nbdtest

#endif /* TESTS_NBDSERVER_SERVER_FIXTURE_H */
