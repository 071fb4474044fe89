/*
 * The WebSocket server channel over loopback sockets: the upgrade handshake
 * and its refusals, frames of every length form both ways, masking, ping
 * and pong, close, refused frame kinds, input in pieces, the output limit,
 * and an independent client (Node's ws package) echoing binary messages
 * through the channel.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/fd_io.h"
#include "block/aio.h"
#include "common/support.h"
#include "io/channel-socket.h"
#include "io/channel-websock.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

using testsupport::take_error;

/* Iterates glib's default context until done() holds; false after 30 s. */
bool drive(const std::function<bool()> &done)
{
    bool expired = false;
    guint timer = g_timeout_add_seconds(
        30,
        [](gpointer p) {
            *(bool *)p = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done()) {
        if (expired) {
            return false;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!expired) {
        g_source_remove(timer);
    }
    return true;
}

/* A client frame: byte 0 as given, the length in the form asked for (7, 16
 * or 64 bits; 0 = the shortest), masked with key unless mask is false. */
std::string client_frame(uint8_t b0, const std::string &payload, int form = 0, bool mask = true,
                         uint32_t key = 0x37a1c45e, uint64_t claimed = UINT64_MAX)
{
    uint64_t len = claimed == UINT64_MAX ? payload.size() : claimed;
    if (form == 0) {
        form = len < 126 ? 7 : len <= 0xFFFF ? 16 : 64;
    }
    std::string f(1, (char)b0);
    uint8_t m = mask ? 0x80 : 0;
    if (form == 7) {
        f += (char)(m | len);
    } else if (form == 16) {
        f += (char)(m | 126);
        f += (char)(len >> 8);
        f += (char)len;
    } else {
        f += (char)(m | 127);
        for (int i = 7; i >= 0; i--) {
            f += (char)(len >> (8 * i));
        }
    }
    uint8_t k[4] = {(uint8_t)(key >> 24), (uint8_t)(key >> 16), (uint8_t)(key >> 8), (uint8_t)key};
    if (mask) {
        f.append((const char *)k, 4);
    }
    for (size_t i = 0; i < payload.size(); i++) {
        f += (char)(mask ? payload[i] ^ k[i % 4] : payload[i]);
    }
    return f;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

/* A frame as the server sent it. */
struct Frame {
    uint8_t b0 = 0;
    size_t header = 0; /* bytes of the header */
    std::string payload;
};

/* Splits server output into frames; false when it ends inside one. */
bool parse_frames(const std::string &s, std::vector<Frame> &out)
{
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 2) {
            return false;
        }
        const uint8_t *h = (const uint8_t *)s.data() + pos;
        EXPECT_EQ(h[1] & 0x80, 0) << "server frames are not masked";
        uint64_t len = h[1] & 0x7F;
        size_t hl = 2;
        if (len == 126) {
            hl = 4;
        } else if (len == 127) {
            hl = 10;
        }
        if (s.size() - pos < hl) {
            return false;
        }
        if (hl == 4) {
            len = ((uint64_t)h[2] << 8) | h[3];
        } else if (hl == 10) {
            len = 0;
            for (int i = 2; i < 10; i++) {
                len = (len << 8) | h[i];
            }
        }
        if (s.size() - pos - hl < len) {
            return false;
        }
        out.push_back({h[0], hl, s.substr(pos + hl, len)});
        pos += hl + len;
    }
    return true;
}

std::string close_payload(uint16_t code, const std::string &reason)
{
    return std::string(1, (char)(code >> 8)) + (char)code + reason;
}

const char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers good_headers()
{
    return {{"Host", "127.0.0.1"},
            {"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Key", kSampleKey},
            {"Sec-WebSocket-Protocol", "binary"},
            {"Sec-WebSocket-Version", "13"}};
}

std::string request(const Headers &headers, const std::string &line = "GET / HTTP/1.1")
{
    std::string r = line + "\r\n";
    for (const auto &h : headers) {
        r += h.first + ": " + h.second + "\r\n";
    }
    return r + "\r\n";
}

/* One loopback connection: a raw client socket, and the server end wrapped
 * in a websocket channel (non-blocking). */
class Conn {
public:
    Conn()
    {
        testsupport::main_context();
        testsupport::init_object_types();
        Error *err = nullptr;
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        lioc = yio_channel_socket_new();
        EXPECT_EQ(yio_channel_socket_listen_sync(lioc, addr, &err), 0) << take_error(err);
        yapi_free_SocketAddress(addr);
        SocketAddress *local = yio_channel_socket_get_local_address(lioc, &error_abort);
        client = yio_channel_socket_new();
        EXPECT_EQ(yio_channel_socket_connect_sync(client, local, &err), 0) << take_error(err);
        yapi_free_SocketAddress(local);
        server = yio_channel_socket_accept(lioc, &err);
        EXPECT_NE(server, nullptr) << take_error(err);
        ws = yio_channel_websock_new_server(YIO_CHANNEL(server));
        EXPECT_EQ(yio_channel_set_blocking(wsc(), false, &error_abort), 0);
        fd = client->fd;
    }
    ~Conn()
    {
        join();
        yio_channel_close(wsc(), nullptr);
        object_unref(OBJECT(ws));
        object_unref(OBJECT(server));
        object_unref(OBJECT(client));
        object_unref(OBJECT(lioc));
    }
    YIOChannel *wsc() { return YIO_CHANNEL(ws); }

    /* Client bytes, written from a thread so that large ones cannot stall
     * the loop that must drain them. */
    void send(const std::string &bytes)
    {
        join();
        feeder = std::thread([this, bytes] {
            fdio::send_full(fd, bytes.data(), bytes.size());
        });
        if (bytes.size() <= 4096) {
            join();
        }
    }
    void join()
    {
        if (feeder.joinable()) {
            feeder.join();
        }
    }

    /* Receives into `got` until enough(got) or end of stream. */
    bool recv_until(const std::function<bool(const std::string &)> &enough)
    {
        GSource *src = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(
            src, (GSourceFunc)(void *)+[](gint, GIOCondition, gpointer) { return TRUE; }, nullptr,
            nullptr);
        g_source_attach(src, nullptr);
        bool ok = drive([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    got.append(buf, (size_t)n);
                    continue;
                }
                if (n == 0) {
                    client_eof = true;
                }
                break;
            }
            return client_eof || enough(got);
        });
        g_source_destroy(src);
        g_source_unref(src);
        return ok;
    }
    /* Receives until the server's output is complete frames, n of them. */
    std::vector<Frame> recv_frames(size_t n)
    {
        std::vector<Frame> frames;
        recv_until([&](const std::string &s) {
            frames.clear();
            return parse_frames(s, frames) && frames.size() >= n;
        });
        frames.clear();
        parse_frames(got, frames);
        got.clear();
        return frames;
    }

    /* Runs the handshake with request; the reply stays in `got`. Without
     * want_reply, only what has come by the end of the handshake is taken. */
    std::string handshake(const std::string &req, bool want_reply = true)
    {
        struct Result {
            bool done = false;
            Error *err = nullptr;
        } res;
        yio_channel_websock_handshake(
            ws,
            [](YIOTask *task, gpointer p) {
                Result *r = (Result *)p;
                yio_task_propagate_error(task, &r->err);
                r->done = true;
            },
            &res, nullptr);
        send(req);
        EXPECT_TRUE(drive([&] { return res.done; }));
        join();
        recv_until([want_reply](const std::string &s) {
            return !want_reply || s.find("\r\n\r\n") != std::string::npos;
        });
        return take_error(res.err);
    }
    void open()
    {
        ASSERT_EQ(handshake(request(good_headers())), "");
        ASSERT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
        got.clear();
    }

    /* Reads from the channel until n bytes came, the end of stream or an
     * error; `last` is the last result, `err` the error text. */
    std::string read(size_t n)
    {
        std::string data;
        GSource *w = yio_channel_create_watch(wsc(), G_IO_IN);
        g_source_set_callback(
            w, (GSourceFunc)(void *)+[](YIOChannel *, GIOCondition, gpointer) { return TRUE; },
            nullptr, nullptr);
        g_source_attach(w, nullptr);
        EXPECT_TRUE(drive([&] {
            for (;;) {
                char buf[65536];
                Error *e = nullptr;
                last = yio_channel_read(wsc(), buf, sizeof(buf), &e);
                err = take_error(e);
                if (last > 0) {
                    data.append(buf, (size_t)last);
                    continue;
                }
                return data.size() >= n || last == 0 || last == -1;
            }
        }));
        g_source_destroy(w);
        g_source_unref(w);
        return data;
    }

    YIOChannelSocket *lioc = nullptr, *client = nullptr, *server = nullptr;
    YIOChannelWebsock *ws = nullptr;
    int fd = -1;
    std::thread feeder;
    std::string got;
    bool client_eof = false;
    ssize_t last = 0;
    std::string err;
};

TEST(Websock, HandshakeAnswersTheKeyAndKeepsPipelinedFrames)
{
    Conn c;
    /* A frame sent with the request must be read without further client bytes. */
    EXPECT_EQ(c.handshake(request(good_headers()) + client_frame(0x82, "pipelined")), "");
    std::regex reply("HTTP/1\\.1 101 Switching Protocols\r\n"
                     "Server: YVOR VNC\r\n"
                     "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                     "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     std::regex_replace(std::string(kSampleAccept), std::regex("\\+"), "\\+") +
                     "\r\n"
                     "Sec-WebSocket-Protocol: binary\r\n"
                     "\r\n");
    EXPECT_TRUE(std::regex_match(c.got, reply)) << c.got;
    EXPECT_EQ(c.read(9), "pipelined");
}

TEST(Websock, HandshakeVariantsAccepted)
{
    Headers many = good_headers();
    for (int i = 0; many.size() < 32; i++) {
        many.push_back({"X-Filler-" + std::to_string(i), "x"});
    }
    Headers list_token = good_headers();
    list_token[2].second = "keep-alive,  upgrade ";
    Headers mixed = good_headers();
    mixed[1].second = "WebSocket";
    mixed[3].first = "SEC-WEBSOCKET-KEY";
    mixed[4].second = "chat, binary";
    const std::string spaced = "GET / HTTP/1.1\r\nHost:127.0.0.1\r\nUpgrade:    websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key:" +
                               std::string(kSampleKey) +
                               "\r\nSec-WebSocket-Protocol: binary\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n";
    for (const std::string &req : {request(many), request(list_token), request(mixed), spaced}) {
        Conn c;
        EXPECT_EQ(c.handshake(req), "") << req;
        EXPECT_EQ(c.got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << c.got;
        EXPECT_NE(c.got.find(std::string("Sec-WebSocket-Accept: ") + kSampleAccept + "\r\n"),
                  std::string::npos);
    }
}

TEST(Websock, HandshakesRefused)
{
    auto with = [](size_t i, const std::string &value) {
        Headers h = good_headers();
        h[i].second = value;
        return request(h);
    };
    auto without = [](size_t i) {
        Headers h = good_headers();
        h.erase(h.begin() + (long)i);
        return request(h);
    };
    Headers too_many = good_headers();
    for (int i = 0; too_many.size() < 33; i++) {
        too_many.push_back({"X-Filler-" + std::to_string(i), "x"});
    }
    Headers no_colon = good_headers();
    std::string oversize = "GET / HTTP/1.1\r\nX-Long: ";
    oversize += std::string(4096 - oversize.size(), 'a');

    const struct {
        std::string req;
        std::string status; /* "" = no reply */
        std::string error;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", "Missing HTTP header delimiter"},
        {"GET\r\nHost: x\r\n\r\n", "", "Missing HTTP path delimiter"},
        {request(good_headers(), "POST / HTTP/1.1"), "400 Bad Request",
         "Unsupported HTTP method POST"},
        {request(good_headers(), "GET /"), "400 Bad Request", "Missing HTTP version delimiter"},
        {request(good_headers(), "GET /chat HTTP/1.1"), "404 Not Found",
         "Unexpected HTTP path /chat"},
        {request(good_headers(), "GET / HTTP/1.0"), "400 Bad Request",
         "Unsupported HTTP version HTTP/1.0"},
        {request(good_headers()).insert(16, "NoColonHere\r\n"), "400 Bad Request",
         "Malformed HTTP header"},
        {request(too_many), "400 Bad Request", "Too many HTTP headers"},
        {without(4), "400 Bad Request", "Missing websocket protocol header data"},
        {without(5), "400 Bad Request", "Missing websocket version header data"},
        {without(3), "400 Bad Request", "Missing websocket key header data"},
        {without(0), "400 Bad Request", "Missing websocket host header data"},
        {without(2), "400 Bad Request", "Missing websocket connection header data"},
        {without(1), "400 Bad Request", "Missing websocket upgrade header data"},
        {with(4, "chat"), "400 Bad Request", "No 'binary' protocol is supported by client 'chat'"},
        {with(5, "8"), "400 Bad Request", "Version '13' is not supported by client '8'"},
        {with(3, "abc"), "400 Bad Request", "Key length '3' was not as expected '24'"},
        {with(2, "keep-alive"), "400 Bad Request", "No connection upgrade requested 'keep-alive'"},
        {with(1, "h2c"), "400 Bad Request", "Incorrect upgrade method 'h2c'"},
        {oversize, "403 Request Entity Too Large", "End of headers not found in first 4096 bytes"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.error);
        Conn c;
        EXPECT_EQ(c.handshake(tc.req, !tc.status.empty()), tc.error);
        if (tc.status.empty()) {
            EXPECT_EQ(c.got, "");
            continue;
        }
        EXPECT_EQ(c.got.rfind("HTTP/1.1 " + tc.status + "\r\nServer: YVOR VNC\r\nDate: ", 0), 0u)
            << c.got;
        EXPECT_NE(c.got.find("\r\nConnection: close\r\n"), std::string::npos) << c.got;
        EXPECT_EQ(c.got.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos,
                  tc.status[0] == '4' && tc.status[1] == '0' && tc.status[2] == '0')
            << c.got;
        EXPECT_EQ(c.got.size() - c.got.find("\r\n\r\n"), 4u) << c.got;
    }

    /* The client leaves before its header block ends: no reply. */
    Conn c;
    struct Result {
        bool done = false;
        Error *err = nullptr;
    } res;
    yio_channel_websock_handshake(
        c.ws,
        [](YIOTask *task, gpointer p) {
            yio_task_propagate_error(task, &((Result *)p)->err);
            ((Result *)p)->done = true;
        },
        &res, nullptr);
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
    ASSERT_TRUE(drive([&] { return res.done; }));
    EXPECT_EQ(take_error(res.err), "End of headers not found before connection closed");
}

TEST(Websock, IncomingFrameLengthsOfEveryForm)
{
    Conn c;
    c.open();
    std::string wire, expect;
    unsigned seed = 0;
    /* Shortest forms at each boundary, then longer forms than needed. */
    const struct {
        size_t size;
        int form;
    } frames[] = {{0, 0},     {1, 0},     {125, 0}, {126, 0}, {65535, 0},
                  {65536, 0}, {70001, 0}, {5, 16},  {7, 64}};
    for (const auto &f : frames) {
        std::string p = pattern(f.size, seed++);
        wire += client_frame(0x82, p, f.form, true, 0x9e3779b9u * seed);
        expect += p;
    }
    c.send(wire);
    std::string data = c.read(expect.size());
    ASSERT_EQ(data.size(), expect.size());
    EXPECT_TRUE(data == expect);
}

TEST(Websock, OutgoingFrameLengthsOfEveryForm)
{
    Conn c;
    c.open();
    Error *err = nullptr;
    const size_t sizes[] = {1, 125, 126, 8192};
    for (size_t n : sizes) {
        std::string p = pattern(n, (unsigned)n);
        ASSERT_EQ(yio_channel_write(c.wsc(), p.data(), p.size(), &err), (ssize_t)n)
            << take_error(err);
        std::vector<Frame> f = c.recv_frames(1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].b0, 0x82);
        EXPECT_EQ(f[0].header, n <= 125 ? 2u : 4u) << n;
        EXPECT_TRUE(f[0].payload == p) << n;
    }
    /* One write is one frame of at most 8192 bytes. */
    std::string big = pattern(10000, 3);
    size_t held = c.ws->encoutput.offset;
    ssize_t n = yio_channel_write(c.wsc(), big.data(), big.size(), &err);
    ASSERT_EQ(n, (ssize_t)(8192 - held)) << take_error(err);
    std::vector<Frame> f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].payload == big.substr(0, (size_t)n));

    /* The encoder's forms past what one write can produce. */
    const struct {
        uint64_t len;
        std::vector<uint8_t> header;
    } forms[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0xFFFFFFFFull, {0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &tc : forms) {
        uint8_t out[10];
        size_t len = yio_channel_websock_frame_header(out, 0x2, tc.len);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), tc.header) << tc.len;
    }
}

TEST(Websock, FramesRefusedWithClose)
{
    const struct {
        std::string frame;
        uint16_t code;
        std::string reason;
        std::string error;
    } cases[] = {
        {client_frame(0x82, "abcd", 0, false), 1002, "client frames must be masked",
         "client websocket frames must be masked"},
        {client_frame(0x81, "text"), 1003,
         "only binary, close, ping, and pong frames are supported",
         "unsupported opcode: 0x01; only binary, close, ping, and pong websocket frames are "
         "supported"},
        {client_frame(0x8F, "x"), 1003, "only binary, close, ping, and pong frames are supported",
         "unsupported opcode: 0x0f; only binary, close, ping, and pong websocket frames are "
         "supported"},
        {client_frame(0x09, "p"), 1008, "only binary frames may be fragmented",
         "only binary websocket frames may be fragmented"},
        {client_frame(0x01, "t"), 1008, "only binary frames may be fragmented",
         "only binary websocket frames may be fragmented"},
        {client_frame(0x89, std::string(126, 'p')), 1002, "control frame is too large",
         "websocket control frame is too large"},
        /* Cut to its low 32 bits this length would be 5, and the bytes after
         * the payload would be taken for a new frame. */
        {client_frame(0x82, "12345", 64, true, 0x01020304, (1ull << 32) + 5) +
             client_frame(0x82, "next"),
         1009, "frame is too large", "websocket frame length 4294967301 is too large"},
        {client_frame(0x82, "", 64, true, 0x01020304, 1ull << 63), 1009, "frame is too large",
         "websocket frame length 9223372036854775808 is too large"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.error);
        Conn c;
        c.open();
        c.send(tc.frame);
        EXPECT_EQ(c.read(1), "");
        EXPECT_EQ(c.last, -1);
        EXPECT_EQ(c.err, tc.error);
        std::vector<Frame> f = c.recv_frames(1);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].b0, 0x88);
        EXPECT_EQ(f[0].payload, close_payload(tc.code, tc.reason));
        /* The master is shut down after the close frame. */
        c.recv_until([](const std::string &) { return false; });
        EXPECT_TRUE(c.client_eof);
        EXPECT_EQ(c.got, "");
    }
}

TEST(Websock, PingPongAndInterleavedControlFrames)
{
    Conn c;
    c.open();
    /* A read that decodes only a ping is not the end of the stream. */
    c.send(client_frame(0x89, "hello"));
    std::vector<ssize_t> results;
    char scratch[8];
    c.recv_until([&](const std::string &s) {
        results.push_back(yio_channel_read(c.wsc(), scratch, sizeof(scratch), &error_abort));
        std::vector<Frame> f;
        return parse_frames(s, f) && !f.empty();
    });
    for (ssize_t r : results) {
        EXPECT_EQ(r, YIO_CHANNEL_WOULD_BLOCK);
    }
    std::vector<Frame> f;
    ASSERT_TRUE(parse_frames(c.got, f));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].b0, 0x8A);
    EXPECT_EQ(f[0].payload, "hello");
    c.got.clear();

    /* A second ping while the first pong is still queued gets no answer; a
     * pong from the client is ignored; a ping between the pieces of a
     * message leaves the message whole. */
    c.send(client_frame(0x89, "one") + client_frame(0x89, "two") + client_frame(0x8A, "pong") +
           client_frame(0x02, "abcd") + client_frame(0x89, "mid") + client_frame(0x00, "efg") +
           client_frame(0x80, "hij"));
    EXPECT_EQ(c.read(10), "abcdefghij");
    f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].b0, 0x8A);
    EXPECT_EQ(f[0].payload, "one");

    /* Once the pong has gone out, pings are answered again. */
    c.send(client_frame(0x89, "three"));
    f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, "three");
    /* Nothing else was queued or sent: the unanswered pings stay unanswered. */
    c.send(client_frame(0x82, "end!"));
    EXPECT_EQ(c.read(4), "end!");
    EXPECT_EQ(c.ws->encoutput.offset, 0u);
    c.recv_until([](const std::string &) { return true; });
    EXPECT_FALSE(c.client_eof);
    EXPECT_EQ(c.got, "");
}

TEST(Websock, PeerCloseAnsweredWithNormalClose)
{
    Conn c;
    c.open();
    c.send(client_frame(0x82, "last") + client_frame(0x88, close_payload(1001, "going away")));
    EXPECT_EQ(c.read(5), "last");
    EXPECT_EQ(c.last, -1);
    EXPECT_EQ(c.err, "websocket closed by peer");
    std::vector<Frame> f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].b0, 0x88);
    EXPECT_EQ(f[0].payload, close_payload(1000, "peer requested close"));
    c.recv_until([](const std::string &) { return false; });
    EXPECT_TRUE(c.client_eof);
}

TEST(Websock, InputInPieces)
{
    /* Request and frames one byte per write; the result is the same. */
    Conn c;
    std::string wire = request(good_headers());
    std::string frames = client_frame(0x82, "0123456789", 16) + client_frame(0x89, "x") +
                         client_frame(0x02, "ab") + client_frame(0x80, pattern(300, 1), 64);
    struct Result {
        bool done = false;
        Error *err = nullptr;
    } res;
    yio_channel_websock_handshake(
        c.ws,
        [](YIOTask *task, gpointer p) {
            yio_task_propagate_error(task, &((Result *)p)->err);
            ((Result *)p)->done = true;
        },
        &res, nullptr);
    for (char ch : wire) {
        c.send(std::string(1, ch));
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_TRUE(drive([&] { return res.done; }));
    EXPECT_EQ(take_error(res.err), "");
    c.recv_until([](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    ASSERT_EQ(c.got.rfind("HTTP/1.1 101 ", 0), 0u) << c.got;
    c.got.erase(0, c.got.find("\r\n\r\n") + 4);
    std::string data;
    for (char ch : frames) {
        c.send(std::string(1, ch));
        char buf[512];
        ssize_t n = yio_channel_read(c.wsc(), buf, sizeof(buf), &error_abort);
        ASSERT_TRUE(n > 0 || n == YIO_CHANNEL_WOULD_BLOCK) << n;
        if (n > 0) {
            data.append(buf, (size_t)n);
        }
    }
    data += c.read(12 + 300 - data.size());
    EXPECT_TRUE(data == "0123456789ab" + pattern(300, 1));
    std::vector<Frame> f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].b0, 0x8A);
    EXPECT_EQ(f[0].payload, "x");

    /* A payload that arrives in part is handed on in multiples of 4 bytes
     * until its last piece. */
    Conn d;
    d.open();
    std::string frame = client_frame(0x82, "ABCDEFGHIJ");
    d.send(frame.substr(0, 6 + 5));
    EXPECT_EQ(d.read(1), "ABCD");
    char scratch[16];
    EXPECT_EQ(yio_channel_read(d.wsc(), scratch, sizeof(scratch), &error_abort),
              YIO_CHANNEL_WOULD_BLOCK);
    d.send(frame.substr(6 + 5));
    EXPECT_EQ(d.read(6), "EFGHIJ");
}

TEST(Websock, OutputLimitAndBackgroundFlush)
{
    Conn c;
    int small = 4096;
    ASSERT_EQ(setsockopt(c.server->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    c.open();
    /* The client does not read: writes fill the output up to its limit. */
    std::string sent;
    Error *err = nullptr;
    ssize_t n = 0;
    for (int i = 0; i < 100000; i++) {
        std::string p = pattern(8192, (unsigned)i);
        n = yio_channel_write(c.wsc(), p.data(), p.size(), &err);
        if (n == YIO_CHANNEL_WOULD_BLOCK) {
            break;
        }
        ASSERT_GT(n, 0) << take_error(err);
        sent += p.substr(0, (size_t)n);
    }
    ASSERT_EQ(n, YIO_CHANNEL_WOULD_BLOCK);
    EXPECT_GE(c.ws->encoutput.offset, 8192u);

    /* The background watch drains what is held once the client reads. */
    std::vector<Frame> f;
    c.recv_until([&](const std::string &s) {
        f.clear();
        if (!parse_frames(s, f)) {
            return false;
        }
        size_t total = 0;
        for (const Frame &fr : f) {
            total += fr.payload.size();
        }
        return total >= sent.size();
    });
    std::string echoed;
    for (const Frame &fr : f) {
        EXPECT_EQ(fr.b0, 0x82);
        echoed += fr.payload;
    }
    EXPECT_TRUE(echoed == sent);
    EXPECT_EQ(c.ws->encoutput.offset, 0u);
    EXPECT_EQ(yio_channel_write(c.wsc(), "more", 4, &error_abort), 4);
}

TEST(Websock, BackgroundRefusalWakesTheWatchAndSticks)
{
    Conn c;
    c.open();
    bool woken = false;
    /* Nobody reads: the background watch meets the refusal. */
    yio_channel_add_watch(
        c.wsc(), G_IO_IN,
        [](YIOChannel *, GIOCondition, gpointer p) {
            *(bool *)p = true;
            return FALSE;
        },
        &woken, nullptr);
    c.send(client_frame(0x82, "abcd", 0, false));
    ASSERT_TRUE(drive([&] { return woken; }));
    Error *err = nullptr;
    char scratch[4];
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(yio_channel_read(c.wsc(), scratch, sizeof(scratch), &err), -1);
        EXPECT_EQ(take_error(err), "client websocket frames must be masked");
        EXPECT_EQ(yio_channel_write(c.wsc(), "x", 1, &err), -1);
        EXPECT_EQ(take_error(err), "client websocket frames must be masked");
    }
    std::vector<Frame> f = c.recv_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, close_payload(1002, "client frames must be masked"));
}

TEST(Websock, EndOfStreamInsideAFrame)
{
    Conn c;
    c.open();
    /* Partial payloads go out in multiples of 4: "ef" never completes. */
    c.send(client_frame(0x82, "abcdefghij").substr(0, 12));
    ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
    EXPECT_EQ(c.read(100), "abcd");
    EXPECT_EQ(c.last, 0);
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_write(c.wsc(), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), "Broken pipe");
}

/* Reads frames from the client's socket in small pieces until their
 * payloads hold `want` bytes or the socket ends; the payloads, joined. */
std::string read_payloads(int fd, size_t want)
{
    std::string wire, payloads;
    std::vector<Frame> f;
    while (payloads.size() < want) {
        char piece[1024];
        ssize_t n = recv(fd, piece, sizeof(piece), 0);
        if (n <= 0) {
            break;
        }
        wire.append(piece, (size_t)n);
        f.clear();
        if (parse_frames(wire, f)) {
            payloads.clear();
            for (const Frame &fr : f) {
                payloads += fr.payload;
            }
        }
    }
    return payloads;
}

/*
 * The all-loops outside coroutines wait in a private context, which the
 * background watch in glib's default context never reaches: a read must
 * still wake for a frame that comes later, and a write for held output to
 * drain to a slow client. Nothing here iterates the default context.
 */
TEST(Websock, AllLoopsWaitInTheirOwnContext)
{
    Conn c;
    int small = 4096;
    ASSERT_EQ(setsockopt(c.server->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    struct timeval bound = {30, 0};
    ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
    c.open();

    const std::string big = pattern(8 * YIO_CHANNEL_WEBSOCK_MAX_BUFFER, 3);
    char buf[8] = {};
    int rret = 1, wret = 1;
    size_t held = 1;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread user([&] {
        rret = yio_channel_read_all(c.wsc(), buf, sizeof(buf), nullptr);
        wret = yio_channel_write_all(c.wsc(), big.data(), big.size(), nullptr);
        held = c.ws->encoutput.offset;
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    c.send(client_frame(0x82, "abcd"));
    c.send(client_frame(0x82, "efgh"));
    /* Read by hand, slowly enough that the writer must wait for room. */
    std::string echoed = read_payloads(c.fd, big.size());
    std::unique_lock<std::mutex> lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; })) {
        fprintf(stderr, "the channel's all-loops never woke\n");
        abort();
    }
    lk.unlock();
    user.join();
    EXPECT_EQ(rret, 0);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(wret, 0);
    EXPECT_EQ(held, 0u) << "the write returned with output still held";
    EXPECT_TRUE(echoed == big);
}

struct CoIO {
    YIOChannel *ioc;
    std::string out;
    char buf[8] = {};
    int rret = 1, wret = 1;
    size_t held = 1; /* output the channel still held when the write returned */
    bool done = false;
};

void coroutine_fn co_read_then_write(void *opaque)
{
    CoIO *io = (CoIO *)opaque;
    io->rret = yio_channel_read_all(io->ioc, io->buf, sizeof(io->buf), nullptr);
    io->wret = yio_channel_write_all(io->ioc, io->out.data(), io->out.size(), nullptr);
    io->held = YIO_CHANNEL_WEBSOCK(io->ioc)->encoutput.offset;
    io->done = true;
}

void coroutine_fn co_write(void *opaque)
{
    CoIO *io = (CoIO *)opaque;
    io->wret = yio_channel_write_all(io->ioc, io->out.data(), io->out.size(), nullptr);
    io->held = YIO_CHANNEL_WEBSOCK(io->ioc)->encoutput.offset;
    io->done = true;
}

/* Small socket buffers both ways, so that output waits for the client,
 * and a bound on the client's reads; then the handshake. */
void open_slow(Conn &c)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(c.server->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    struct timeval bound = {30, 0};
    ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
    c.open();
}

/* A coroutine's all-loops park through the master's descriptor: woken for
 * frames that come later, and for room when a slow client holds up output. */
TEST(Websock, CoroutineParksOnTheMaster)
{
    Conn c;
    ASSERT_NO_FATAL_FAILURE(open_slow(c));
    AioContext *ctx = testsupport::main_context();
    yio_channel_attach_aio_context(c.wsc(), ctx);

    CoIO io{c.wsc(), pattern(8 * YIO_CHANNEL_WEBSOCK_MAX_BUFFER, 9)};
    yvor_coroutine_enter(yvor_coroutine_create(co_read_then_write, &io));
    EXPECT_FALSE(io.done);
    c.send(client_frame(0x82, "abcd"));
    c.send(client_frame(0x82, "efgh"));

    /* The client reads from a thread; it ends with all output or after the
     * bound. */
    std::atomic<bool> client_done{false};
    std::string echoed;
    std::thread client([&] {
        echoed = read_payloads(c.fd, io.out.size());
        client_done = true;
    });
    /* Output the coroutine handed over goes out through the background
     * watch, in glib's default context: both turn, as in a main loop. */
    while (!client_done) {
        aio_poll(ctx, false);
        g_main_context_iteration(nullptr, FALSE);
    }
    client.join();
    ASSERT_TRUE(io.done) << "the coroutine was never woken";
    EXPECT_EQ(io.rret, 0);
    EXPECT_EQ(std::string(io.buf, 8), "abcdefgh");
    EXPECT_EQ(io.wret, 0);
    EXPECT_EQ(io.held, 0u) << "the write returned with output still held";
    EXPECT_TRUE(echoed == io.out);
    yio_channel_detach_aio_context(c.wsc());
}

/* Fills the socket `fd` and what lies between it and its unread peer with
 * raw bytes, until a write would block; the bytes written. */
size_t fill_socket(int fd)
{
    const std::string junk(4096, 'j');
    size_t n = 0;
    for (;;) {
        ssize_t r = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            n += (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return n;
        }
    }
}

/*
 * A write-all that the master cannot take at once, driven both ways: from
 * a coroutine in a context that is the only one turned, and from a thread
 * that runs nothing but the all-loop's own wait. Either way the tail must
 * reach the client: the write returns only once nothing is held, since
 * nothing would turn glib's default context where the background watch
 * sends held output.
 */
TEST(Websock, WriteAllReturnsOnceNothingIsHeld)
{
    for (bool in_coroutine : {true, false}) {
        SCOPED_TRACE(in_coroutine ? "in a coroutine" : "in a thread");
        Conn c;
        ASSERT_NO_FATAL_FAILURE(open_slow(c));
        /* One frame's worth, which the channel takes whole: only its
         * sending can wait. */
        CoIO io{c.wsc(), pattern(YIO_CHANNEL_WEBSOCK_MAX_BUFFER - 16, 5)};
        size_t junk = fill_socket(c.server->fd);
        ASSERT_GT(junk, 0u);

        std::atomic<bool> client_done{false};
        std::string echoed;
        auto read_all_of_it = [&] {
            std::string skipped(junk, '\0');
            if (fdio::recv_full(c.fd, skipped.data(), junk)) {
                echoed = read_payloads(c.fd, io.out.size());
            }
            client_done = true;
        };
        if (in_coroutine) {
            AioContext *ctx = testsupport::main_context();
            yio_channel_attach_aio_context(c.wsc(), ctx);
            yvor_coroutine_enter(yvor_coroutine_create(co_write, &io));
            std::thread client(read_all_of_it);
            while (!client_done) {
                aio_poll(ctx, false);
            }
            client.join();
            yio_channel_detach_aio_context(c.wsc());
        } else {
            std::thread user([&] {
                io.wret = yio_channel_write_all(io.ioc, io.out.data(), io.out.size(), nullptr);
                io.held = c.ws->encoutput.offset;
                io.done = true;
            });
            read_all_of_it();
            user.join();
        }
        ASSERT_TRUE(io.done);
        EXPECT_EQ(io.wret, 0);
        EXPECT_EQ(io.held, 0u) << "the write returned with output still held";
        EXPECT_TRUE(echoed == io.out) << echoed.size() << " of " << io.out.size() << " bytes";
    }
}

/* The node program and the folder holding node_modules/ws. */
struct NodeOracle {
    std::string node, ws_dir;
};

bool find_node_oracle(NodeOracle &o)
{
    char *node = g_find_program_in_path("node");
    if (!node) {
        return false;
    }
    o.node = node;
    g_free(node);
    o.ws_dir = YVOR_NODE_ORACLE_DIR;
    std::string pkg = o.ws_dir + "/node_modules/ws/package.json";
    return g_file_test(pkg.c_str(), G_FILE_TEST_EXISTS);
}

TEST(Websock, NodeClientEchoedThroughTheChannel)
{
    NodeOracle o;
    if (!find_node_oracle(o)) {
        if (g_strcmp0(g_getenv("CI"), "true") == 0) {
            FAIL() << "node and the ws package are required under CI (scripts/install-deps.sh "
                      "installs them into "
                   << YVOR_NODE_ORACLE_DIR << ")";
        }
        GTEST_SKIP() << "node or the ws package is missing";
    }
    testsupport::main_context();
    testsupport::init_object_types();
    Error *err = nullptr;
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    YIOChannelSocket *lioc = yio_channel_socket_new();
    ASSERT_EQ(yio_channel_socket_listen_sync(lioc, addr, &err), 0) << take_error(err);
    yapi_free_SocketAddress(addr);
    SocketAddress *local = yio_channel_socket_get_local_address(lioc, &error_abort);
    std::string port = local->u.inet.port;
    yapi_free_SocketAddress(local);

    std::string script = std::string(YVOR_TESTS_IO_DIR) + "/websock_echo_client.js";
    const char *argv[] = {o.node.c_str(), script.c_str(), port.c_str(), o.ws_dir.c_str(), nullptr};
    GPid pid;
    GError *gerr = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, (char **)argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                              nullptr, &pid, &gerr))
        << gerr->message;
    struct Child {
        bool exited = false;
        int status = -1;
    } child;
    g_child_watch_add(
        pid,
        [](GPid p, gint status, gpointer data) {
            ((Child *)data)->exited = true;
            ((Child *)data)->status = status;
            g_spawn_close_pid(p);
        },
        &child);

    /* Accept the client from a watch, so that a client that never comes
     * shows as its exit rather than a blocked accept. */
    YIOChannelSocket *sioc = nullptr;
    struct Accept {
        YIOChannelSocket *lioc;
        YIOChannelSocket **sioc;
    } acc = {lioc, &sioc};
    guint atag = yio_channel_add_watch(
        YIO_CHANNEL(lioc), G_IO_IN,
        [](YIOChannel *, GIOCondition, gpointer p) {
            Accept *a = (Accept *)p;
            *a->sioc = yio_channel_socket_accept(a->lioc, &error_abort);
            return FALSE;
        },
        &acc, nullptr);
    ASSERT_TRUE(drive([&] { return sioc || child.exited; }));
    if (!sioc) {
        g_source_remove(atag);
    }
    ASSERT_NE(sioc, nullptr) << "the client exited with status " << child.status;

    YIOChannelWebsock *ws = yio_channel_websock_new_server(YIO_CHANNEL(sioc));
    YIOChannel *wsc = YIO_CHANNEL(ws);
    yio_channel_set_blocking(wsc, false, &error_abort);
    struct Echo {
        bool handshake_done = false;
        std::string handshake_err;
        std::string pending;
        bool ended = false;
        std::string end_err;
        size_t echoed = 0;
    } echo;
    yio_channel_websock_handshake(
        ws,
        [](YIOTask *task, gpointer p) {
            Error *e = nullptr;
            yio_task_propagate_error(task, &e);
            ((Echo *)p)->handshake_err = take_error(e);
            ((Echo *)p)->handshake_done = true;
        },
        &echo, nullptr);
    ASSERT_TRUE(drive([&] { return echo.handshake_done || child.exited; }));
    ASSERT_EQ(echo.handshake_err, "");

    /* Echo: read what came, write back what is held, until the stream ends. */
    auto pump = [&] {
        char buf[65536];
        for (;;) {
            Error *e = nullptr;
            ssize_t n = yio_channel_read(wsc, buf, sizeof(buf), &e);
            if (n > 0) {
                echo.pending.append(buf, (size_t)n);
                continue;
            }
            if (n != YIO_CHANNEL_WOULD_BLOCK) {
                echo.ended = true;
                echo.end_err = take_error(e);
            }
            break;
        }
        while (!echo.ended && !echo.pending.empty()) {
            Error *e = nullptr;
            ssize_t n = yio_channel_write(wsc, echo.pending.data(), echo.pending.size(), &e);
            if (n == YIO_CHANNEL_WOULD_BLOCK) {
                break;
            }
            if (n < 0) {
                echo.ended = true;
                echo.end_err = take_error(e);
                break;
            }
            echo.pending.erase(0, (size_t)n);
            echo.echoed += (size_t)n;
        }
    };
    GSource *w = nullptr;
    bool ok = drive([&] {
        if (w) {
            g_source_destroy(w);
            g_source_unref(w);
            w = nullptr;
        }
        pump();
        if (echo.ended) {
            return child.exited;
        }
        w = yio_channel_create_watch(
            wsc, (GIOCondition)(G_IO_IN | (echo.pending.empty() ? 0 : G_IO_OUT)));
        g_source_set_callback(
            w, (GSourceFunc)(void *)+[](YIOChannel *, GIOCondition, gpointer) { return TRUE; },
            nullptr, nullptr);
        g_source_attach(w, nullptr);
        return false;
    });
    if (w) {
        g_source_destroy(w);
        g_source_unref(w);
    }
    if (!ok) {
        kill(pid, SIGKILL);
        drive([&] { return child.exited; });
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(child.exited);
    EXPECT_TRUE(g_spawn_check_wait_status(child.status, nullptr))
        << "the client failed; status " << child.status;
    EXPECT_EQ(echo.end_err, "websocket closed by peer");
    EXPECT_EQ(echo.echoed, 1u + 125 + 126 + 65535 + 65536 + (1u << 20));

    yio_channel_close(wsc, nullptr);
    object_unref(OBJECT(ws));
    object_unref(OBJECT(sioc));
    object_unref(OBJECT(lioc));
}

} // namespace
