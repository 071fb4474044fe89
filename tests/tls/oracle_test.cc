/*
 * Our TLS channel against GnuTLS's own tools on loopback: our client talks
 * to gnutls-serv's echo server, and gnutls-cli talks to our server, each
 * moving megabytes checked byte for byte; refusals (wrong CA, wrong host
 * name, no client certificate) give our errors on our side.
 */
#include "tls-test.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "yapi/yapi-visit-sockets.h"
#include "yvor/acl.h"
#include "yvor/sockets.h"

using namespace tlstest;

namespace {

const size_t TOTAL = 4 << 20;

std::vector<char> pattern(size_t n, unsigned seed)
{
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (char)(x >> 16);
    }
    return v;
}

class TLSOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TLSTEST_REQUIRE_PKI();
        testsupport::init_object_types();
        char *d = g_dir_make_tmp("yvor-tls-log-XXXXXX", nullptr);
        logdir_ = d;
        g_free(d);
    }
    void TearDown() override { remove_tree(logdir_); }

    /* A TLS client channel to 127.0.0.1:port after its handshake; null
     * with the handshake's error in *error. */
    static YIOChannelTLS *connect(int port, YCryptoTLSCreds *creds, const char *hostname,
                                  std::string *error)
    {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        std::string where = "127.0.0.1:" + std::to_string(port);
        SocketAddress *addr = socket_parse(where.c_str(), &error_abort);
        EXPECT_EQ(yio_channel_socket_connect_sync(sioc, addr, &error_abort), 0);
        yapi_free_SocketAddress(addr);
        yio_channel_set_blocking(YIO_CHANNEL(sioc), false, &error_abort);
        YIOChannelTLS *tioc =
            yio_channel_tls_new_client(YIO_CHANNEL(sioc), creds, hostname, &error_abort);
        object_unref(OBJECT(sioc));
        HandshakeResult r;
        yio_channel_tls_handshake(tioc, note_handshake, &r, nullptr, nullptr);
        EXPECT_TRUE(drive(nullptr, {&r}));
        if (!r.done || !r.error.empty()) {
            *error = r.done ? r.error : "handshake did not finish";
            object_unref(OBJECT(tioc));
            return nullptr;
        }
        return tioc;
    }

    /* Sends TOTAL bytes in chunks and checks that each comes back. The
     * echo server answers whole lines, so the data is lines of 1 KiB of
     * printable bytes. */
    static void echo_check(YIOChannelTLS *tioc)
    {
        std::vector<char> out = pattern(TOTAL, 7);
        for (size_t i = 0; i < TOTAL; i++) {
            out[i] = i % 1024 == 1023 ? '\n' : (char)('!' + (unsigned char)out[i] % 94);
        }
        std::vector<char> in(TOTAL);
        const size_t chunk = 64 << 10;
        for (size_t at = 0; at < TOTAL; at += chunk) {
            ASSERT_EQ(
                yio_channel_write_all(YIO_CHANNEL(tioc), out.data() + at, chunk, &error_abort), 0);
            ASSERT_EQ(yio_channel_read_all(YIO_CHANNEL(tioc), in.data() + at, chunk, &error_abort),
                      0);
        }
        EXPECT_TRUE(in == out);
    }

    std::string logdir_;
};

/* Our client against gnutls-serv --echo. */
TEST_F(TLSOracleTest, OurClientToGnutlsServ)
{
    TESTPEER_REQUIRE_TOOL("gnutls-serv");
    const std::string &d = pki();
    auto serv_x509 = [&](const std::string &dir) {
        return std::vector<std::string>{"gnutls-serv",
                                        "--echo",
                                        "-p",
                                        "{port}",
                                        "--x509cafile",
                                        d + "/ca-cert.pem",
                                        "--x509certfile",
                                        dir + "/server-cert.pem",
                                        "--x509keyfile",
                                        dir + "/server-key.pem"};
    };
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        const char *what;
        std::vector<std::string> serv;
        bool anonymous;
        std::string client_dir;
        std::string error_prefix; /* "" = the echo must work */
        Props client_props = {};
        bool fails_on_read = false; /* refused after our handshake completed */
    } cases[] = {
        {"anonymous",
         {"gnutls-serv", "--echo", "-p", "{port}", "--priority", "NORMAL:+ANON-DH", "--dhparams",
          d + "/server/dh-params.pem"},
         true,
         "",
         ""},
        {"x509, no client certificate", with(serv_x509(d + "/server"), {"-a"}), false,
         d + "/client-ca-only", ""},
        {"x509, client certificate required", with(serv_x509(d + "/server"), {"-r"}), false,
         d + "/client", ""},
        /* Under TLS 1.2 the server refuses before it finishes its part of
         * the handshake; under TLS 1.3 our handshake is complete by then
         * and the refusal arrives with the first read. */
        {"client certificate required, none given (TLS 1.2)",
         with(serv_x509(d + "/server"), {"-r"}),
         false,
         d + "/client-ca-only",
         "TLS handshake failed: ",
         {{"priority", "NORMAL:-VERS-TLS1.3"}}},
        {"client certificate required, none given (TLS 1.3)",
         with(serv_x509(d + "/server"), {"-r"}),
         false,
         d + "/client-ca-only",
         "Cannot read from TLS channel: ",
         {},
         true},
        {"wrong CA", serv_x509(d + "/other-server"), false, d + "/client",
         "The certificate hasn't got a known issuer"},
        {"wrong host name", serv_x509(d + "/wrong-host"), false, d + "/client",
         "Certificate does not match the hostname localhost"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpeer::Peer serv;
        std::string why;
        std::string log = logdir_ + "/serv" + std::to_string(n++) + ".log";
        ASSERT_TRUE(serv.start(c.serv, log, &why)) << why;

        YCryptoTLSCreds *creds = c.anonymous ? anon("client", c.client_props)
                                             : x509("client", c.client_dir, c.client_props);
        std::string error;
        YIOChannelTLS *tioc = connect(serv.port(), creds, "localhost", &error);
        unref(creds);
        if (c.fails_on_read) {
            ASSERT_NE(tioc, nullptr) << error;
            Error *err = nullptr;
            char buf[16];
            /* The server may have refused and gone before our write. */
            if (yio_channel_write_all(YIO_CHANNEL(tioc), "x\n", 2, &err) < 0) {
                error = take_error(err);
                EXPECT_EQ(error.rfind("Cannot write to TLS channel: ", 0), 0u) << error;
            } else {
                EXPECT_EQ(yio_channel_read_all(YIO_CHANNEL(tioc), buf, sizeof(buf), &err), -1);
                error = take_error(err);
                EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
            }
            object_unref(OBJECT(tioc));
        } else if (c.error_prefix.empty()) {
            ASSERT_NE(tioc, nullptr) << error << "\n" << testpeer::Peer::read_log(log);
            echo_check(tioc);
            object_unref(OBJECT(tioc));
        } else {
            EXPECT_EQ(tioc, nullptr);
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
            if (tioc) {
                object_unref(OBJECT(tioc));
            }
        }
    }
}

/* gnutls-cli run with pipes: what we write to its standard input it sends
 * to our server, and what our server sends it prints on its output. */
struct Cli {
    GPid pid = -1;
    int in = -1, out = -1;

    bool start(const std::vector<std::string> &args, std::string *why)
    {
        std::vector<char *> argv;
        std::vector<std::string> full = args;
        full[0] = testtool::find_tool(full[0]);
        for (auto &a : full) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        GError *gerr = nullptr;
        if (!g_spawn_async_with_pipes(
                nullptr, argv.data(), nullptr,
                (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                nullptr, &pid, &in, &out, nullptr, &gerr)) {
            *why = gerr->message;
            g_error_free(gerr);
            return false;
        }
        return true;
    }
    void close_input()
    {
        if (in >= 0) {
            close(in);
            in = -1;
        }
    }
    /* The exit status, waiting up to 60 s (then it is killed: -1). */
    int finish()
    {
        close_input();
        int st = 0;
        bool done =
            testpeer::Peer::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60000);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        if (out >= 0) {
            close(out);
        }
        g_spawn_close_pid(pid);
        pid = -1;
        return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Cli()
    {
        if (pid > 0) {
            finish();
        }
    }
};

/* gnutls-cli against our server: data both ways, and a client without a
 * certificate refused by our peer check. */
TEST_F(TLSOracleTest, GnutlsCliToOurServer)
{
    TESTPEER_REQUIRE_TOOL("gnutls-cli");
    const std::string &d = pki();
    yvor_acl *acl = yvor_acl_init("tls-oracle-allow");
    yvor_acl_reset(acl);
    yvor_acl_append(acl, 0, "CN=Test Client");

    struct Case {
        const char *what;
        bool anonymous;
        bool client_cert;
        const char *aclname;
        std::string server_error; /* "" = the transfer must work */
    } cases[] = {
        {"client certificate, allowed by the ACL", false, true, "tls-oracle-allow", ""},
        {"no client certificate", false, false, nullptr,
         "Verify failed: No certificate was found."},
        {"anonymous", true, false, nullptr, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        YIOChannelSocket *lsock = yio_channel_socket_new();
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        ASSERT_EQ(yio_channel_socket_listen_sync(lsock, addr, &error_abort), 0);
        yapi_free_SocketAddress(addr);
        SocketAddress *local = yio_channel_socket_get_local_address(lsock, &error_abort);
        std::string port = local->u.inet.port;
        yapi_free_SocketAddress(local);

        std::string log = logdir_ + "/cli" + std::to_string(n++) + ".log";
        std::vector<std::string> args = {"gnutls-cli",       "-p",        port, "--x509cafile",
                                         d + "/ca-cert.pem", "--logfile", log,  "localhost"};
        if (c.anonymous) {
            /* The tool offers anonymous key exchange only below TLS 1.3,
             * and our anonymous server must not be offered certificate
             * key exchanges besides (it picks one and lacks a certificate). */
            args = {"gnutls-cli",
                    "-p",
                    port,
                    "--priority",
                    "NORMAL:-VERS-TLS1.3:-KX-ALL:+ANON-DH",
                    "--insecure",
                    "--logfile",
                    log,
                    "localhost"};
        }
        if (c.client_cert) {
            args.insert(args.end() - 1, {"--x509certfile", d + "/client/client-cert.pem",
                                         "--x509keyfile", d + "/client/client-key.pem"});
        }
        Cli cli;
        std::string why;
        ASSERT_TRUE(cli.start(args, &why)) << why;

        YIOChannelSocket *sioc = yio_channel_socket_accept(lsock, &error_abort);
        object_unref(OBJECT(lsock));
        yio_channel_set_blocking(YIO_CHANNEL(sioc), false, &error_abort);
        YCryptoTLSCreds *sc = c.anonymous ? anon("server") : x509("server", d + "/server");
        YIOChannelTLS *tioc =
            yio_channel_tls_new_server(YIO_CHANNEL(sioc), sc, c.aclname, &error_abort);
        object_unref(OBJECT(sioc));
        unref(sc);

        HandshakeResult r;
        yio_channel_tls_handshake(tioc, note_handshake, &r, nullptr, nullptr);
        ASSERT_TRUE(drive(nullptr, {&r}));
        if (!c.server_error.empty()) {
            EXPECT_EQ(r.error, c.server_error);
            object_unref(OBJECT(tioc));
            cli.finish();
            continue;
        }
        ASSERT_EQ(r.error, "") << testpeer::Peer::read_log(log);

        /* Client to us through its input, us to the client through its
         * output, both at once. */
        std::vector<char> up = pattern(TOTAL, 1), down = pattern(TOTAL, 2);
        std::vector<char> got_up(TOTAL), got_down;
        std::thread feeder([&] {
            size_t at = 0;
            while (at < TOTAL) {
                ssize_t w = write(cli.in, up.data() + at, std::min<size_t>(TOTAL - at, 65536));
                if (w <= 0) {
                    break;
                }
                at += (size_t)w;
            }
        });
        std::thread drainer([&] {
            char buf[65536];
            while (got_down.size() < TOTAL) {
                ssize_t r2 = read(cli.out, buf, sizeof(buf));
                if (r2 <= 0) {
                    break;
                }
                got_down.insert(got_down.end(), buf, buf + r2);
            }
        });
        EXPECT_EQ(yio_channel_read_all(YIO_CHANNEL(tioc), got_up.data(), TOTAL, &error_abort), 0);
        EXPECT_EQ(yio_channel_write_all(YIO_CHANNEL(tioc), down.data(), TOTAL, &error_abort), 0);
        feeder.join();
        drainer.join();
        EXPECT_TRUE(got_up == up);
        EXPECT_EQ(got_down.size(), TOTAL);
        EXPECT_TRUE(got_down == down);

        /* At the end of its input the client ends the session; we read
         * the end of the stream. */
        cli.close_input();
        char one;
        yio_channel_set_blocking(YIO_CHANNEL(tioc), true, &error_abort);
        EXPECT_EQ(yio_channel_read(YIO_CHANNEL(tioc), &one, 1, &error_abort), 0);
        object_unref(OBJECT(tioc));
        cli.finish();
    }
}

} // namespace
