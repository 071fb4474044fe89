/*
 * The TLS channel over socket channels: the task-driven handshake, a
 * handshake that completes in its first step, plaintext transfer,
 * would-block reads, refusals through the task, and the features and
 * operations forwarded to the master.
 */
#include "tls-test.h"

#include <thread>

#include "block/aio.h"
#include "yvor/coroutine.h"

using namespace tlstest;

namespace {

class TLSChannelTest : public ::testing::Test {
protected:
    void SetUp() override { TLSTEST_REQUIRE_PKI(); }
};

/* Handshakes a client and a server channel over the pair in the default
 * context; their results. */
void handshake_pair(YIOChannelTLS *c, YIOChannelTLS *s, HandshakeResult *cr, HandshakeResult *sr)
{
    yio_channel_tls_handshake(c, note_handshake, cr, nullptr, nullptr);
    yio_channel_tls_handshake(s, note_handshake, sr, nullptr, nullptr);
    ASSERT_TRUE(drive(nullptr, {cr, sr}));
}

TEST_F(TLSChannelTest, X509HandshakeAndTransfer)
{
    const std::string &d = pki();
    YCryptoTLSCreds *cc = x509("client", d + "/client");
    YCryptoTLSCreds *sc = x509("server", d + "/server");
    ChannelPair pair;
    YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, "localhost", &error_abort);
    YIOChannelTLS *s = yio_channel_tls_new_server(pair.b, sc, nullptr, &error_abort);
    /* The channels hold the credentials through their sessions. */
    unref(cc);
    unref(sc);

    EXPECT_TRUE(yio_channel_has_feature(YIO_CHANNEL(c), YIO_CHANNEL_FEATURE_SHUTDOWN));
    EXPECT_FALSE(yio_channel_has_feature(YIO_CHANNEL(s), YIO_CHANNEL_FEATURE_SHUTDOWN));

    HandshakeResult cr, sr;
    handshake_pair(c, s, &cr, &sr);
    ASSERT_EQ(cr.error, "");
    ASSERT_EQ(sr.error, "");
    char *peer = ycrypto_tls_session_get_peer_name(yio_channel_tls_get_session(s));
    EXPECT_STREQ(peer, "CN=Test Client");
    g_free(peer);

    /* Nothing sent yet: a read would block. */
    char one;
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(s), &one, 1, &err), YIO_CHANNEL_WOULD_BLOCK);
    EXPECT_EQ(err, nullptr);

    /* Megabytes one way while a thread reads them on the other end, in
     * elements of odd sizes, then a reply. */
    const size_t total = 3 << 20;
    std::vector<char> out(total), in(total);
    for (size_t i = 0; i < total; i++) {
        out[i] = (char)(i * 131 + (i >> 13));
    }
    std::thread reader([&] {
        struct iovec iov[3] = {
            {in.data(), 777}, {in.data() + 777, total - 1554}, {in.data() + total - 777, 777}};
        EXPECT_EQ(yio_channel_readv_all(YIO_CHANNEL(s), iov, 3, &error_abort), 0);
        EXPECT_EQ(yio_channel_write_all(YIO_CHANNEL(s), "done", 4, &error_abort), 0);
    });
    /* An empty element in the middle sends nothing and fails nothing. */
    struct iovec wiov[3] = {{out.data(), 1000}, {out.data(), 0}, {out.data() + 1000, total - 1000}};
    EXPECT_EQ(yio_channel_writev_all(YIO_CHANNEL(c), wiov, 3, &error_abort), 0);
    char reply[4];
    EXPECT_EQ(yio_channel_read_all(YIO_CHANNEL(c), reply, 4, &error_abort), 0);
    reader.join();
    EXPECT_TRUE(in == out);
    EXPECT_EQ(std::string(reply, 4), "done");

    /* Shutdown and close reach the master; the peer sees the end. */
    EXPECT_EQ(yio_channel_shutdown(YIO_CHANNEL(c), YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    yio_channel_set_blocking(YIO_CHANNEL(s), true, &error_abort);
    EXPECT_LE(yio_channel_read(YIO_CHANNEL(s), &one, 1, &err), 0);
    take_error(err);
    EXPECT_EQ(yio_channel_close(YIO_CHANNEL(c), &error_abort), 0);
    EXPECT_EQ(YIO_CHANNEL_SOCKET(pair.a)->fd, -1);

    object_unref(OBJECT(c));
    object_unref(OBJECT(s));
}

TEST_F(TLSChannelTest, AnonymousOverPair)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = anon("server");
    ChannelPair pair;
    YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, nullptr, &error_abort);
    YIOChannelTLS *s = yio_channel_tls_new_server(pair.b, sc, nullptr, &error_abort);
    HandshakeResult cr, sr;
    handshake_pair(c, s, &cr, &sr);
    EXPECT_EQ(cr.error, "");
    EXPECT_EQ(sr.error, "");
    EXPECT_EQ(yio_channel_write(YIO_CHANNEL(c), "ping", 4, &error_abort), 4);
    char buf[8];
    /* The record is in the socket now; read until it is decrypted. */
    ssize_t got = YIO_CHANNEL_WOULD_BLOCK;
    while (got == YIO_CHANNEL_WOULD_BLOCK) {
        got = yio_channel_read(YIO_CHANNEL(s), buf, sizeof(buf), &error_abort);
    }
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    object_unref(OBJECT(c));
    object_unref(OBJECT(s));
    unref(cc);
    unref(sc);
}

/* Refused credentials and failed handshakes come back through the task;
 * the channel stays for the owner to drop. */
TEST_F(TLSChannelTest, RefusalsThroughTheTask)
{
    const std::string &d = pki();
    struct Case {
        const char *what;
        bool anon_client;
        std::string server_dir;
        std::string client_error_prefix;
    } cases[] = {
        {"wrong host", false, d + "/wrong-host",
         "Certificate does not match the hostname localhost"},
        {"other CA", false, d + "/other-server", "The certificate hasn't got a known issuer"},
        {"no common key exchange", true, d + "/server", "TLS handshake failed: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        YCryptoTLSCreds *cc = k.anon_client ? anon("client") : x509("client", d + "/client");
        /* The unrelated CA's server fails our own load check. */
        YCryptoTLSCreds *sc = x509("server", k.server_dir, {{"sanity-check", "off"}});
        ChannelPair pair;
        YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, "localhost", &error_abort);
        YIOChannelTLS *s = yio_channel_tls_new_server(pair.b, sc, nullptr, &error_abort);
        HandshakeResult cr, sr;
        yio_channel_tls_handshake(c, note_handshake, &cr, nullptr, nullptr);
        yio_channel_tls_handshake(s, note_handshake, &sr, nullptr, nullptr);
        /* A side that gave up sends nothing more: closing it releases
         * the other one. */
        ASSERT_TRUE(drive_until(nullptr, [&] { return cr.done || sr.done; }));
        yio_channel_close(YIO_CHANNEL(cr.done ? c : s), nullptr);
        ASSERT_TRUE(drive(nullptr, {&cr, &sr}));
        EXPECT_EQ(cr.error.rfind(k.client_error_prefix, 0), 0u) << cr.error;
        object_unref(OBJECT(c));
        object_unref(OBJECT(s));
        unref(cc);
        unref(sc);
    }
}

/* A handshake that cannot send waits for the master to become writable:
 * with the socket full, the client's hello goes out only once the other
 * end drains it (a wait for readability would never wake). */
TEST_F(TLSChannelTest, SendingStepWaitsForWritable)
{
    YCryptoTLSCreds *cc = anon("client");
    ChannelPair pair;
    int afd = YIO_CHANNEL_SOCKET(pair.a)->fd;
    int bfd = YIO_CHANNEL_SOCKET(pair.b)->fd;
    std::vector<char> junk(4096, 'j');
    size_t filled = 0;
    for (;;) {
        ssize_t w = send(afd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        filled += (size_t)w;
    }
    ASSERT_GT(filled, 0u);

    YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, nullptr, &error_abort);
    HandshakeResult cr;
    yio_channel_tls_handshake(c, note_handshake, &cr, nullptr, nullptr);
    EXPECT_FALSE(cr.done);
    EXPECT_EQ(ycrypto_tls_session_get_handshake_status(yio_channel_tls_get_session(c)),
              YCRYPTO_TLS_HANDSHAKE_SENDING);

    /* Drain the junk; then the watch fires and the hello follows it. */
    size_t drained = 0;
    while (drained < filled) {
        char buf[4096];
        ssize_t r = recv(bfd, buf, std::min(sizeof(buf), filled - drained), 0);
        ASSERT_GT(r, 0);
        drained += (size_t)r;
    }
    unsigned char first = 0;
    ASSERT_TRUE(
        drive_until(nullptr, [&] { return recv(bfd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1; }));
    EXPECT_EQ(first, 0x16); /* a TLS handshake record */
    EXPECT_FALSE(cr.done);

    /* The peer goes away: the handshake fails through the task. */
    yio_channel_close(pair.b, &error_abort);
    ASSERT_TRUE(drive(nullptr, {&cr}));
    EXPECT_EQ(cr.error.rfind("TLS handshake failed: ", 0), 0u) << cr.error;
    object_unref(OBJECT(c));
    unref(cc);
}

struct CoRead {
    YIOChannel *ioc;
    char buf[6];
    int ret = 99;
    bool done = false;
};

void coroutine_fn co_read(void *opaque)
{
    CoRead *r = (CoRead *)opaque;
    r->ret = yio_channel_read_all(r->ioc, r->buf, sizeof(r->buf), &error_abort);
    r->done = true;
}

/* A coroutine reading the TLS channel parks through the master's fd
 * handlers and is woken by each record. */
TEST_F(TLSChannelTest, CoroutineParksOnTheMaster)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = anon("server");
    ChannelPair pair;
    YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, nullptr, &error_abort);
    YIOChannelTLS *s = yio_channel_tls_new_server(pair.b, sc, nullptr, &error_abort);
    HandshakeResult cr, sr;
    handshake_pair(c, s, &cr, &sr);
    ASSERT_EQ(cr.error + sr.error, "");

    AioContext *ctx = testsupport::main_context();
    yio_channel_attach_aio_context(YIO_CHANNEL(s), ctx);
    CoRead r{YIO_CHANNEL(s), {}};
    yvor_coroutine_enter(yvor_coroutine_create(co_read, &r));
    EXPECT_FALSE(r.done);
    EXPECT_EQ(yio_channel_write_all(YIO_CHANNEL(c), "hel", 3, &error_abort), 0);
    while (r.buf[2] != 'l') {
        aio_poll(ctx, true);
    }
    EXPECT_FALSE(r.done);
    EXPECT_EQ(yio_channel_write_all(YIO_CHANNEL(c), "lo!", 3, &error_abort), 0);
    while (!r.done) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(std::string(r.buf, 6), "hello!");
    yio_channel_detach_aio_context(YIO_CHANNEL(s));

    object_unref(OBJECT(c));
    object_unref(OBJECT(s));
    unref(cc);
    unref(sc);
}

TEST_F(TLSChannelTest, ConstructorRefusalReleasesMaster)
{
    YCryptoTLSCreds *sc = anon("server");
    ChannelPair pair;
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_tls_new_client(pair.a, sc, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Credentials endpoint doesn't match session");
    EXPECT_EQ(OBJECT(pair.a)->ref, 1u);
    EXPECT_EQ(OBJECT(sc)->ref, 1u);
    unref(sc);
}

/* Over blocking masters the first step does the whole handshake, so the
 * task completes before yio_channel_tls_handshake returns. */
TEST_F(TLSChannelTest, BlockingMasterCompletesInFirstStep)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = anon("server");
    ChannelPair pair;
    yio_channel_set_blocking(pair.a, true, &error_abort);
    yio_channel_set_blocking(pair.b, true, &error_abort);
    YIOChannelTLS *c = yio_channel_tls_new_client(pair.a, cc, nullptr, &error_abort);
    YIOChannelTLS *s = yio_channel_tls_new_server(pair.b, sc, nullptr, &error_abort);

    HandshakeResult sr;
    std::thread server([&] {
        GMainContext *ctx = g_main_context_new();
        yio_channel_tls_handshake(s, note_handshake, &sr, nullptr, ctx);
        g_main_context_unref(ctx);
    });
    HandshakeResult cr;
    yio_channel_tls_handshake(c, note_handshake, &cr, nullptr, nullptr);
    EXPECT_TRUE(cr.done);
    EXPECT_EQ(cr.error, "");
    server.join();
    EXPECT_TRUE(sr.done);
    EXPECT_EQ(sr.error, "");

    object_unref(OBJECT(c));
    object_unref(OBJECT(s));
    unref(cc);
    unref(sc);
}

} // namespace
