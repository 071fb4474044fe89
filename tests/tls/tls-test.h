/*
 * Shared pieces of the TLS tests: one throw-away PKI per test program (made
 * by certtool on first use, removed at exit), credentials objects built
 * from property lists, and a pair of non-blocking socket channels.
 */
#ifndef TESTS_TLS_TLS_TEST_H
#define TESTS_TLS_TLS_TEST_H

#include "yvor/osdep.h"

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "common/certs.h"
#include "common/peer.h"
#include "common/support.h"
#include "crypto/tlscredsanon.h"
#include "crypto/tlscredsx509.h"
#include "crypto/tlssession.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "yom/object_interfaces.h"
#include "yvor/error.h"
#include "yvor/scope.h"

namespace tlstest {

using testsupport::take_error;
using Props = std::vector<std::pair<std::string, std::string>>;

inline void remove_tree(const std::string &path)
{
    GDir *d = g_dir_open(path.c_str(), 0, nullptr);
    if (d) {
        while (const char *name = g_dir_read_name(d)) {
            remove_tree(path + "/" + name);
        }
        g_dir_close(d);
        g_rmdir(path.c_str());
    } else {
        g_unlink(path.c_str());
    }
}

inline bool read_text(const std::string &path, std::string *out)
{
    char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return false;
    }
    out->assign(text, len);
    g_free(text);
    return true;
}

inline bool write_text(const std::string &path, const std::string &text)
{
    return g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), nullptr);
}

/*
 * The test PKI of tests/common/certs.h, with "dh-params.pem" (the
 * parameters certtool ships) in every server folder so that server loads
 * need not generate any. Empty when certtool is missing or failed (the
 * reason in *why).
 */
inline const std::string &pki(std::string *why = nullptr)
{
    static std::string dir;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (!testpeer::have_tool("certtool")) {
            failure = "certtool is not installed";
        } else {
            char *d = g_dir_make_tmp("yvor-tls-XXXXXX", nullptr);
            std::string tmp = d;
            g_free(d);
            std::string reason;
            testtool::Tool dh = testtool::run_tool({"certtool", "--get-dh-params"});
            if (!testcerts::make_pki(tmp, &reason)) {
                failure = reason;
            } else if (dh.status != 0) {
                failure = "certtool --get-dh-params failed: " + dh.out;
            } else {
                /* Keep only the PEM block of the tool's output. */
                size_t from = dh.out.find("-----BEGIN DH PARAMETERS-----");
                size_t to = dh.out.find("-----END DH PARAMETERS-----");
                std::string pem =
                    from < to && to != std::string::npos
                        ? dh.out.substr(from, to - from) + "-----END DH PARAMETERS-----\n"
                        : std::string();
                for (const char *sub :
                     {"server", "other-server", "wrong-host", "expired", "not-yet"}) {
                    write_text(tmp + "/" + sub + "/dh-params.pem", pem);
                }
                /* A client that trusts the CA but has no certificate. */
                g_mkdir(std::string(tmp + "/client-ca-only").c_str(), 0700);
                std::string ca;
                read_text(tmp + "/ca-cert.pem", &ca);
                write_text(tmp + "/client-ca-only/ca-cert.pem", ca);
                dir = tmp;
                std::atexit([] { remove_tree(dir); });
            }
            if (dir.empty()) {
                remove_tree(tmp);
            }
        }
    }
    if (why) {
        *why = failure;
    }
    return dir;
}

/* Fails (CI) or skips the test when the PKI cannot be made. */
#define TLSTEST_REQUIRE_PKI()                                                                      \
    do {                                                                                           \
        TESTPEER_REQUIRE_TOOL("certtool");                                                         \
        std::string why_;                                                                          \
        if (tlstest::pki(&why_).empty()) {                                                         \
            FAIL() << why_;                                                                        \
        }                                                                                          \
    } while (0)

/* A new, completed credentials object (the caller's reference, not in the
 * object tree), or null with errp set. */
inline Object *new_creds(const char *type, const Props &props, Error **errp)
{
    testsupport::init_object_types();
    Object *obj = object_new(type);
    for (const auto &[name, value] : props) {
        Error *err = nullptr;
        object_property_parse(obj, value.c_str(), name.c_str(), &err);
        if (err) {
            error_propagate(errp, err);
            object_unref(obj);
            return nullptr;
        }
    }
    Error *err = nullptr;
    user_creatable_complete(obj, &err);
    if (err) {
        error_propagate(errp, err);
        object_unref(obj);
        return nullptr;
    }
    return obj;
}

inline YCryptoTLSCreds *x509(const char *endpoint, const std::string &dir, Props extra = {})
{
    Props p = {{"endpoint", endpoint}, {"dir", dir}};
    p.insert(p.end(), extra.begin(), extra.end());
    return YCRYPTO_TLS_CREDS(new_creds(TYPE_YCRYPTO_TLS_CREDS_X509, p, &error_abort));
}

inline YCryptoTLSCreds *anon(const char *endpoint, Props extra = {})
{
    Props p = {{"endpoint", endpoint}};
    if (g_str_equal(endpoint, "server")) {
        p.push_back({"dir", pki() + "/server"});
    }
    p.insert(p.end(), extra.begin(), extra.end());
    return YCRYPTO_TLS_CREDS(new_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, p, &error_abort));
}

inline void unref(YCryptoTLSCreds *creds)
{
    object_unref(OBJECT(creds));
}

/* Two connected socket channels, non-blocking. */
struct ChannelPair {
    YIOChannel *a = nullptr;
    YIOChannel *b = nullptr;
    ChannelPair()
    {
        testsupport::init_object_types();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = YIO_CHANNEL(yio_channel_socket_new_fd(sv[0], &error_abort));
        b = YIO_CHANNEL(yio_channel_socket_new_fd(sv[1], &error_abort));
        yio_channel_set_blocking(a, false, &error_abort);
        yio_channel_set_blocking(b, false, &error_abort);
    }
    ~ChannelPair()
    {
        object_unref(OBJECT(a));
        object_unref(OBJECT(b));
    }
};

/* The outcome of one channel handshake. */
struct HandshakeResult {
    bool done = false;
    std::string error;
};

inline void note_handshake(YIOTask *task, gpointer opaque)
{
    HandshakeResult *r = static_cast<HandshakeResult *>(opaque);
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        r->error = take_error(err);
    }
    r->done = true;
}

/* Iterates ctx until cond() holds (or 60 s pass). */
template <typename Cond>
inline bool drive_until(GMainContext *ctx, Cond cond)
{
    gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    /* Wakes the blocking iteration now and then so that the bound holds. */
    GSource *tick = g_timeout_source_new(100);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    auto drop_tick = yvor_scope_exit([&] {
        g_source_destroy(tick);
        g_source_unref(tick);
    });
    for (;;) {
        if (cond()) {
            return true;
        }
        if (g_get_monotonic_time() > end) {
            return false;
        }
        g_main_context_iteration(ctx, TRUE);
    }
}

/* Iterates ctx until every result is done (or 60 s pass). */
inline bool drive(GMainContext *ctx, std::initializer_list<const HandshakeResult *> results)
{
    return drive_until(ctx, [&] {
        for (const HandshakeResult *r : results) {
            if (!r->done) {
                return false;
            }
        }
        return true;
    });
}

} // namespace tlstest

#endif /* TESTS_TLS_TLS_TEST_H */
