/*
 * TLS sessions between two of our own sessions over a socket pair: the
 * handshake step by step, the direction it waits for, plaintext transfer
 * and the peer checks against the CA, the host name and an access list.
 */
#include "tls-test.h"

#include <unistd.h>

#include "yvor/acl.h"

using namespace tlstest;

namespace {

/* One end of a raw socket pair as a session transport. */
struct Transport {
    int fd = -1;
    bool block_writes = false; /* pretend the socket is full */
    bool broken = false;       /* pretend the transport failed */
};

// Write callback of a session, with opaque the Transport given at registration. A broken transport
// is tested before a blocked one, so EPIPE wins when both flags are set. EAGAIN is what tells the
// session to try again later, and any other errno is a real failure.
ssize_t transport_write(const char *buf, size_t len, void *opaque)
{
    Transport *t = static_cast<Transport *>(opaque);
    if (t->broken) {
        errno = EPIPE;
        return -1;
    }
    if (t->block_writes) {
        errno = EAGAIN;
        return -1;
    }
    // Both ends run on one thread, so a blocking send could never be relieved by the peer.
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE return instead of a SIGPIPE that
    // would end the test program.
    return send(t->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t transport_read(char *buf, size_t len, void *opaque)
{
    Transport *t = static_cast<Transport *>(opaque);
    // An empty socket gives -1 with EAGAIN, which a handshake step reports as still waiting to
    // receive.
    return recv(t->fd, buf, len, MSG_DONTWAIT);
}

// Owns the two sessions and both descriptors, but not the credentials, which the caller releases
// after the pair is gone. The callbacks hold the addresses of ct and st, so a pair must stay where
// it was built; a copy would also free the sessions and close the descriptors twice.
struct SessionPair {
    Transport ct, st;
    YCryptoTLSSession *client = nullptr;
    YCryptoTLSSession *server = nullptr;

    // The host name goes only to the client, which compares it with the server's certificate, and
    // the access list name only to the server, which looks the client up in it. A failed session
    // creation aborts the program through error_abort, so tests of refusals call
    // ycrypto_tls_session_new themselves.
    SessionPair(YCryptoTLSCreds *ccreds, YCryptoTLSCreds *screds, const char *hostname = nullptr,
                const char *aclname = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ct.fd = sv[0];
        st.fd = sv[1];
        client = ycrypto_tls_session_new(ccreds, hostname, nullptr,
                                         YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort);
        server = ycrypto_tls_session_new(screds, nullptr, aclname,
                                         YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, &error_abort);
        ycrypto_tls_session_set_callbacks(client, transport_write, transport_read, &ct);
        ycrypto_tls_session_set_callbacks(server, transport_write, transport_read, &st);
    }
    ~SessionPair()
    {
        // The sessions go first, while the descriptors and Transport objects that their callbacks
        // use still exist.
        ycrypto_tls_session_free(client);
        ycrypto_tls_session_free(server);
        close(ct.fd);
        close(st.fd);
    }

    /* Steps both handshakes until both are complete; false (with the
     * errors) when one fails. Between steps, a session that is not done
     * names a direction. */
    bool handshake(std::string *cerr, std::string *serr)
    {
        // Each result is 1 while that side still has steps to do, 0 once it is complete and
        // negative on failure. A side that reached 0 is not stepped again while the other
        // finishes.
        int cr = 1, sr = 1;
        // Neither side blocks, so a handshake that stalls would spin here for ever without the
        // bound of 100 rounds.
        for (int round = 0; round < 100 && (cr == 1 || sr == 1); round++) {
            // A fresh error for each round is enough for both steps, because the first failure
            // returns at once and so the server never gets an error the client has already set.
            Error *err = nullptr;
            if (cr == 1) {
                cr = ycrypto_tls_session_handshake(client, &err);
                if (cr < 0) {
                    *cerr = take_error(err);
                    return false;
                }
                if (cr == 1) {
                    EXPECT_NE(ycrypto_tls_session_get_handshake_status(client),
                              YCRYPTO_TLS_HANDSHAKE_COMPLETE);
                }
            }
            if (sr == 1) {
                sr = ycrypto_tls_session_handshake(server, &err);
                if (sr < 0) {
                    *serr = take_error(err);
                    return false;
                }
            }
        }
        // This is also reached when the rounds run out. The two expectations then show which side
        // is incomplete, and the caller gets false with both strings untouched.
        EXPECT_EQ(ycrypto_tls_session_get_handshake_status(client), YCRYPTO_TLS_HANDSHAKE_COMPLETE);
        EXPECT_EQ(ycrypto_tls_session_get_handshake_status(server), YCRYPTO_TLS_HANDSHAKE_COMPLETE);
        return cr == 0 && sr == 0;
    }

    // Runs the peer check of one side and returns its message, or an empty string when the peer is
    // accepted. It belongs after a completed handshake.
    static std::string check(YCryptoTLSSession *s)
    {
        Error *err = nullptr;
        int ret = ycrypto_tls_session_check_credentials(s, &err);
        std::string text = take_error(err);
        // The return value and the error must agree: 0 comes with no error, and a refusal must
        // give a reason.
        EXPECT_EQ(ret == 0, text.empty()) << text;
        return text;
    }
};

class TLSSessionTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // pki() without testing it for an empty path.
    void SetUp() override { TLSTEST_REQUIRE_PKI(); }
};

TEST_F(TLSSessionTest, CreationRefusals)
{
    const std::string &d = pki();
    YCryptoTLSCreds *xserver = x509("server", d + "/server");
    // A bogus priority does not stop the credentials from being made, since x509() and anon()
    // would abort on an error. It is only refused when a session tries to use it.
    YCryptoTLSCreds *xbadprio = x509("client", d + "/client", {{"priority", "BOGUS"}});
    YCryptoTLSCreds *abadprio = anon("client", {{"priority", "BOGUS"}});
    struct Case {
        YCryptoTLSCreds *creds;
        YCryptoTLSCredsEndpoint endpoint;
        std::string prefix;
    } cases[] = {
        {xserver, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, "Credentials endpoint doesn't match session"},
        {xbadprio, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
         "Cannot set default TLS session priority BOGUS: "},
        /* The anonymous key exchange is appended to the credentials' priority. */
        {abadprio, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
         "Unable to set TLS session priority BOGUS:+ANON-DH: "},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_tls_session_new(c.creds, nullptr, nullptr, c.endpoint, &err), nullptr);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The text after the prefix is left open, and a missing error gives an empty string,
        // which fails.
        EXPECT_EQ(take_error(err).rfind(c.prefix, 0), 0u) << c.prefix;
    }
    /* A failed creation leaves no reference on the credentials behind. */
    EXPECT_EQ(OBJECT(xserver)->ref, 1u);
    unref(xserver);
    unref(xbadprio);
    unref(abadprio);
}

/* Anonymous credentials: the handshake step by step, the directions, reads
 * that would block, plaintext both ways, and no peer name. */
TEST_F(TLSSessionTest, AnonymousStepwise)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = anon("server");
    {
        // The enclosing block destroys the pair, and with it both sessions, before the credentials
        // are released below.
        SessionPair p(cc, sc);
        Error *err = nullptr;

        /* The server has nothing to read yet. */
        EXPECT_EQ(ycrypto_tls_session_handshake(p.server, &error_abort), 1);
        EXPECT_EQ(ycrypto_tls_session_get_handshake_status(p.server),
                  YCRYPTO_TLS_HANDSHAKE_RECVING);
        /* A client whose transport is full waits to send its hello. */
        p.ct.block_writes = true;
        EXPECT_EQ(ycrypto_tls_session_handshake(p.client, &error_abort), 1);
        EXPECT_EQ(ycrypto_tls_session_get_handshake_status(p.client),
                  YCRYPTO_TLS_HANDSHAKE_SENDING);
        p.ct.block_writes = false;
        /* Once the hello is out, it waits for the server's answer. */
        EXPECT_EQ(ycrypto_tls_session_handshake(p.client, &error_abort), 1);
        EXPECT_EQ(ycrypto_tls_session_get_handshake_status(p.client),
                  YCRYPTO_TLS_HANDSHAKE_RECVING);

        std::string cerr, serr;
        // handshake() carries on from the middle: the client's hello is already in the socket, so
        // the server's first step in the loop has something to read.
        ASSERT_TRUE(p.handshake(&cerr, &serr)) << cerr << serr;
        // Anonymous credentials carry no certificates, so there is nothing to refuse and both
        // checks must accept.
        EXPECT_EQ(SessionPair::check(p.client), "");
        EXPECT_EQ(SessionPair::check(p.server), "");
        EXPECT_EQ(ycrypto_tls_session_get_peer_name(p.client), nullptr);
        EXPECT_GT(ycrypto_tls_session_get_key_size(p.client, &err), 0);

        char buf[64];
        // The handshake has itself run into EAGAIN, so errno is cleared to make sure the value
        // tested below was set by this read.
        errno = 0;
        EXPECT_EQ(ycrypto_tls_session_read(p.server, buf, sizeof(buf)), -1);
        EXPECT_EQ(errno, EAGAIN);

        EXPECT_EQ(ycrypto_tls_session_write(p.client, "hello", 5), 5);
        // The write has already put the whole message into the socket pair, so a single read on
        // the same thread returns all 5 bytes, although the buffer has room for 64.
        EXPECT_EQ(ycrypto_tls_session_read(p.server, buf, sizeof(buf)), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(ycrypto_tls_session_write(p.server, "back", 4), 4);
        EXPECT_EQ(ycrypto_tls_session_read(p.client, buf, sizeof(buf)), 4);
        EXPECT_EQ(std::string(buf, 4), "back");

        /* A transport that fails outright surfaces as EIO. */
        p.ct.broken = true;
        // The callback sets EPIPE, so finding EIO afterwards shows that the session replaced the
        // transport's own error code.
        errno = 0;
        EXPECT_EQ(ycrypto_tls_session_write(p.client, "x", 1), -1);
        EXPECT_EQ(errno, EIO);
    }
    unref(cc);
    unref(sc);
}

/* Credentials that a session holds refuse to unload or reload under it
 * (its GnuTLS session points at their data) and unload once it is gone. */
TEST_F(TLSSessionTest, CredentialsInUseStayLoaded)
{
    const std::string &d = pki();
    YCryptoTLSCreds *cc = x509("client", d + "/client");
    YCryptoTLSCreds *sc = anon("server");
    YCryptoTLSCreds *ac = anon("client");
    for (YCryptoTLSCreds *creds : {cc, ac}) {
        YCryptoTLSSession *s = ycrypto_tls_session_new(
            creds, "localhost", nullptr, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort);
        // False asks for an unload and true for a reload. Both would replace data the session
        // still uses, so setting true is refused even though the credentials are loaded already.
        for (bool value : {false, true}) {
            Error *err = nullptr;
            object_property_set_bool(OBJECT(creds), value, "loaded", &err);
            EXPECT_EQ(take_error(err), "TLS credentials are in use by 1 TLS session") << value;
            EXPECT_TRUE(object_property_get_bool(OBJECT(creds), "loaded", &error_abort));
        }
        ycrypto_tls_session_free(s);
        // With the session freed, the same request that was refused above must pass; error_abort
        // ends the program if a use is still counted.
        object_property_set_bool(OBJECT(creds), false, "loaded", &error_abort);
        // Both client objects leave the loop unloaded, which is why ac has to be loaded again
        // before the pair below can use it.
        EXPECT_FALSE(object_property_get_bool(OBJECT(creds), "loaded", &error_abort));
    }
    /* A handshake over credentials whose unloading was refused still works. */
    object_property_set_bool(OBJECT(ac), true, "loaded", &error_abort);
    {
        SessionPair p(ac, sc);
        Error *err = nullptr;
        // The server's credentials were not part of the loop, so this also covers the refusal on
        // the server side, now with a live pair.
        object_property_set_bool(OBJECT(sc), false, "loaded", &err);
        EXPECT_FALSE(take_error(err).empty());
        std::string cerr, serr;
        EXPECT_TRUE(p.handshake(&cerr, &serr)) << cerr << serr;
    }
    unref(cc);
    unref(sc);
    unref(ac);
}

TEST_F(TLSSessionTest, NoCallbacksIsEIO)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = anon("server");
    YCryptoTLSSession *s = ycrypto_tls_session_new(cc, nullptr, nullptr,
                                                   YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort);
    Error *err = nullptr;
    // No transport callbacks were set, so the first step has no way to send its hello and must
    // return an error, not 1 for a handshake in progress.
    EXPECT_EQ(ycrypto_tls_session_handshake(s, &err), -1);
    EXPECT_EQ(take_error(err).rfind("TLS handshake failed: ", 0), 0u);
    ycrypto_tls_session_free(s);
    // Freeing a null session has to be harmless.
    ycrypto_tls_session_free(nullptr);
    unref(cc);
    unref(sc);
}

/* X.509 peer checks: each row a client and server set-up and what each
 * side's check says after a successful handshake ("" = accepted). */
TEST_F(TLSSessionTest, X509PeerChecks)
{
    const std::string &d = pki();
    // Sessions find an access list by its name, so creating it here is enough to make it visible
    // to the servers below. This one gets no entries, and the "ACL denies" row relies on an empty
    // list refusing the client.
    yvor_acl *deny = yvor_acl_init("tls-test-deny");
    yvor_acl_reset(deny);
    yvor_acl *allow = yvor_acl_init("tls-test-allow");
    yvor_acl_reset(allow);
    // The entry is the client certificate's name in the same form as the session reports it.
    yvor_acl_append(allow, 0, "CN=Test Client");

    /* A server whose revocation list names the client's certificate. */
    std::string revoking = d + "/server-revoking";
    // The revocation list is the last file made, so when the test is repeated in one process its
    // presence means the folder is ready. The folder lies inside the PKI directory and is removed
    // with it at exit.
    if (!g_file_test((revoking + "/ca-crl.pem").c_str(), G_FILE_TEST_EXISTS)) {
        g_mkdir(revoking.c_str(), 0700);
        for (const char *f :
             {"ca-cert.pem", "server-cert.pem", "server-key.pem", "dh-params.pem"}) {
            std::string t;
            ASSERT_TRUE(read_text(d + "/server/" + f, &t));
            write_text(revoking + "/" + f, t);
        }
        write_text(revoking + "/crl.tmpl", "crl_next_update = 30\ncrl_number = 1\n");
        // The CA's key signs a list with one entry, the certificate in the client folder that the
        // other rows accept, so revocation is the only difference.
        testtool::Tool t =
            testtool::run_tool({"certtool", "--generate-crl", "--load-ca-privkey",
                                d + "/ca-key.pem", "--load-ca-certificate", d + "/ca-cert.pem",
                                "--load-certificate", d + "/client/client-cert.pem", "--template",
                                revoking + "/crl.tmpl", "--outfile", revoking + "/ca-crl.pem"});
        ASSERT_EQ(t.status, 0) << t.out;
    }

    // The expected messages are compared in full, and each side is judged on its own: in the
    // "wrong host" row the client refuses while the server still accepts.
    struct Case {
        const char *what;
        std::string server_dir;
        std::string client_dir;
        // Null means that the client compares no name, so even the wrong-host certificate is
        // accepted.
        const char *hostname;
        // Null means that no access list is consulted. A name without a list, such as
        // tls-test-none, makes the check fail instead of letting the client in.
        const char *aclname;
        // These go to the server's credentials only; the client's are built from its folder alone.
        Props server_props;
        std::string client_says;
        std::string server_says;
    } cases[] = {
        {"all good", d + "/server", d + "/client", "localhost", "tls-test-allow", {}, "", ""},
        {"IP address as host name", d + "/server", d + "/client", "127.0.0.1", nullptr, {}, "", ""},
        {"other CA",
         d + "/other-server",
         d + "/client",
         "localhost",
         nullptr,
         {{"sanity-check", "off"}},
         "The certificate hasn't got a known issuer",
         ""},
        {"wrong host",
         d + "/wrong-host",
         d + "/client",
         "localhost",
         nullptr,
         {},
         "Certificate does not match the hostname localhost",
         ""},
        {"no host name, no comparison",
         d + "/wrong-host",
         d + "/client",
         nullptr,
         nullptr,
         {},
         "",
         ""},
        {"expired server",
         d + "/expired",
         d + "/client",
         "localhost",
         nullptr,
         {{"sanity-check", "off"}},
         "The certificate is not trusted",
         ""},
        {"ACL missing",
         d + "/server",
         d + "/client",
         "localhost",
         "tls-test-none",
         {},
         "",
         "Cannot find ACL tls-test-none"},
        {"ACL denies",
         d + "/server",
         d + "/client",
         "localhost",
         "tls-test-deny",
         {},
         "",
         "TLS x509 ACL check for CN=Test Client is denied"},
        {"revoked client",
         revoking,
         d + "/client",
         "localhost",
         nullptr,
         {},
         "",
         "The certificate has been revoked"},
        {"client without certificate",
         d + "/server",
         d + "/client-ca-only",
         "localhost",
         nullptr,
         {},
         "",
         "Verify failed: No certificate was found."},
        {"client without certificate, verify-peer off",
         d + "/server",
         d + "/client-ca-only",
         "localhost",
         nullptr,
         {{"verify-peer", "off"}},
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        YCryptoTLSCreds *sc = x509("server", c.server_dir, c.server_props);
        YCryptoTLSCreds *cc = x509("client", c.client_dir);
        {
            SessionPair p(cc, sc, c.hostname, c.aclname);
            std::string cerr, serr;
            // A bad certificate does not stop the handshake. Even the expired and revoked rows
            // must complete it, and the refusal comes from the separate check, which is why
            // callers must not skip that check.
            ASSERT_TRUE(p.handshake(&cerr, &serr)) << cerr << serr;
            EXPECT_EQ(SessionPair::check(p.client), c.client_says);
            EXPECT_EQ(SessionPair::check(p.server), c.server_says);
            // The folder is compared as well because the "no host name" row accepts the server but
            // uses the wrong-host certificate, whose name is not the one expected here.
            if (c.client_says.empty() && c.server_dir == d + "/server") {
                char *name = ycrypto_tls_session_get_peer_name(p.client);
                EXPECT_STREQ(name, "CN=localhost");
                g_free(name);
            }
            // The folder test leaves out the client without a certificate, which is accepted when
            // verify-peer is off but has no name to report.
            if (c.server_says.empty() && c.client_dir == d + "/client" && c.server_props.empty()) {
                char *name = ycrypto_tls_session_get_peer_name(p.server);
                EXPECT_STREQ(name, "CN=Test Client");
                // The caller owns the returned name.
                g_free(name);
            }
        }
        unref(sc);
        unref(cc);
    }
}

/* Anonymous on one side and X.509 on the other share no key exchange. */
TEST_F(TLSSessionTest, MismatchedKindsFailHandshake)
{
    YCryptoTLSCreds *cc = anon("client");
    YCryptoTLSCreds *sc = x509("server", pki() + "/server");
    {
        SessionPair p(cc, sc);
        std::string cerr, serr;
        EXPECT_FALSE(p.handshake(&cerr, &serr));
        // handshake() stops at the first side that fails, so only one string is filled. Joining
        // them tests the message without fixing which side notices first.
        EXPECT_EQ((cerr + serr).rfind("TLS handshake failed: ", 0), 0u) << cerr << serr;
    }
    unref(cc);
    unref(sc);
}

} // namespace
