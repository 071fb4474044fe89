/*
 * Tasks, the resolver and the listener on loopback.
 */
#include "yvor/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/support.h"
#include "io/dns-resolver.h"
#include "io/net-listener.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

using testsupport::take_error;

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::main_context();
        testsupport::init_object_types();
    }
    /* Iterates the context until done is set. */
    static void drive(GMainContext *ctx, const bool &done)
    {
        while (!done) {
            g_main_context_iteration(ctx, TRUE);
        }
    }
};

TEST_F(NetTest, ResolverKinds)
{
    YIODNSResolver *r = yio_dns_resolver_get_instance();
    EXPECT_EQ(r, yio_dns_resolver_get_instance());
    Error *err = nullptr;
    SocketAddress **addrs = nullptr;
    size_t n = 0;

    /* Non-inet kinds come back as one copy. */
    for (const char *text : { "unix:/tmp/some.sock", "fd:myfd" }) {
        SocketAddress *a = socket_parse(text, &error_abort);
        ASSERT_EQ(yio_dns_resolver_lookup_sync(r, a, &n, &addrs, &error_abort), 0) << text;
        ASSERT_EQ(n, 1u);
        EXPECT_NE(addrs[0], a);
        EXPECT_EQ(addrs[0]->type, a->type);
        yapi_free_SocketAddress(addrs[0]);
        g_free(addrs);
        yapi_free_SocketAddress(a);
    }

    /* An empty host gives the passive addresses of the port, numerically. */
    SocketAddress *a = socket_parse(":4567", &error_abort);
    ASSERT_EQ(yio_dns_resolver_lookup_sync(r, a, &n, &addrs, &error_abort), 0);
    ASSERT_GE(n, 1u);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(addrs[i]->type, SOCKET_ADDRESS_TYPE_INET);
        std::string host = addrs[i]->u.inet.host;
        EXPECT_TRUE(host == "0.0.0.0" || host == "::") << host;
        EXPECT_STREQ(addrs[i]->u.inet.port, "4567");
        EXPECT_TRUE(addrs[i]->u.inet.has_numeric && addrs[i]->u.inet.numeric);
        yapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);

    /* No host, and a name that cannot resolve. */
    g_free(a->u.inet.host);
    a->u.inet.host = nullptr;
    EXPECT_EQ(yio_dns_resolver_lookup_sync(r, a, &n, &addrs, &err), -1);
    EXPECT_EQ(take_error(err), "host not specified");
    a->u.inet.host = g_strdup("no-such-host.invalid");
    EXPECT_EQ(yio_dns_resolver_lookup_sync(r, a, &n, &addrs, &err), -1);
    EXPECT_EQ(take_error(err).rfind("address resolution failed for no-such-host.invalid:4567: ", 0),
              0u);
    yapi_free_SocketAddress(a);
}

struct Lookup {
    bool done = false;
    std::string error;
    std::vector<std::string> hosts;
};

void lookup_done(YIOTask *task, gpointer opaque)
{
    Lookup *l = (Lookup *)opaque;
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        l->error = take_error(err);
    } else {
        SocketAddress **addrs;
        size_t n;
        yio_dns_resolver_lookup_result(yio_dns_resolver_get_instance(), task, &n, &addrs);
        for (size_t i = 0; i < n; i++) {
            l->hosts.push_back(addrs[i]->u.inet.host);
            yapi_free_SocketAddress(addrs[i]);
        }
        g_free(addrs);
    }
    l->done = true;
}

/* Asynchronous lookups complete in the default context, with results or errors. */
TEST_F(NetTest, ResolverAsync)
{
    YIODNSResolver *r = yio_dns_resolver_get_instance();
    SocketAddress *good = socket_parse("127.0.0.1:80", &error_abort);
    SocketAddress *bad = socket_parse("no-such-host.invalid:80", &error_abort);
    Lookup l1, l2;
    yio_dns_resolver_lookup_async(r, good, lookup_done, &l1, nullptr);
    yio_dns_resolver_lookup_async(r, bad, lookup_done, &l2, nullptr);
    yapi_free_SocketAddress(good);
    yapi_free_SocketAddress(bad);
    drive(nullptr, l1.done);
    drive(nullptr, l2.done);
    EXPECT_EQ(l1.error, "");
    EXPECT_EQ(l1.hosts, std::vector<std::string>{ "127.0.0.1" });
    EXPECT_NE(l2.error.find("address resolution failed"), std::string::npos);
    EXPECT_TRUE(l2.hosts.empty());
}

struct Connect {
    bool done = false;
    std::string error;
};

void connect_done(YIOTask *task, gpointer opaque)
{
    Connect *c = (Connect *)opaque;
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        c->error = take_error(err);
    }
    c->done = true;
}

struct Clients {
    std::vector<YIOChannelSocket *> accepted;
};

void on_client(YIONetListener *, YIOChannelSocket *sioc, gpointer data)
{
    object_ref(OBJECT(sioc));
    ((Clients *)data)->accepted.push_back(sioc);
}

/* A listener hands several clients, connected asynchronously, to its
 * callback; wait_client takes one more; after disconnect connects fail. */
TEST_F(NetTest, ListenerAcceptsClients)
{
    YIONetListener *listener = yio_net_listener_new();
    yio_net_listener_set_name(listener, "srv");
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    Error *err = nullptr;
    ASSERT_EQ(yio_net_listener_open_sync(listener, addr, &err), 0) << take_error(err);
    yapi_free_SocketAddress(addr);
    ASSERT_EQ(listener->nsioc, 1u);
    EXPECT_TRUE(yio_net_listener_is_connected(listener));
    EXPECT_STREQ(YIO_CHANNEL(listener->sioc[0])->name, "srv-listen");
    SocketAddress *local = yio_channel_socket_get_local_address(listener->sioc[0], &error_abort);

    Clients clients;
    yio_net_listener_set_client_func(listener, on_client, &clients, nullptr);
    GMainContext *done_ctx = g_main_context_new();
    const int n = 3;
    YIOChannelSocket *conn[n + 1];
    Connect results[n];
    /* One at a time: the listen queue is one connection long. Completions
     * arrive in their own context, accepts in the default one. */
    for (int i = 0; i < n; i++) {
        conn[i] = yio_channel_socket_new();
        yio_channel_socket_connect_async(conn[i], local, connect_done, &results[i], nullptr,
                                         done_ctx);
        drive(done_ctx, results[i].done);
        EXPECT_EQ(results[i].error, "");
        while (clients.accepted.size() < (size_t)i + 1) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    for (int i = 0; i < n; i++) {
        char c = (char)('a' + i);
        ASSERT_EQ(yio_channel_write_all(YIO_CHANNEL(conn[i]), &c, 1, &error_abort), 0);
    }
    std::string got;
    for (YIOChannelSocket *s : clients.accepted) {
        char c;
        ASSERT_EQ(yio_channel_read_all(YIO_CHANNEL(s), &c, 1, &error_abort), 0);
        got += c;
        object_unref(OBJECT(s));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, "abc");

    /* The blocking wait, without the callback seeing the client. */
    conn[n] = yio_channel_socket_new();
    ASSERT_EQ(yio_channel_socket_connect_sync(conn[n], local, &error_abort), 0);
    YIOChannelSocket *waited = yio_net_listener_wait_client(listener);
    ASSERT_NE(waited, nullptr);
    EXPECT_EQ(clients.accepted.size(), (size_t)n);
    ASSERT_EQ(yio_channel_write_all(YIO_CHANNEL(waited), "w", 1, &error_abort), 0);
    char c = 0;
    ASSERT_EQ(yio_channel_read_all(YIO_CHANNEL(conn[n]), &c, 1, &error_abort), 0);
    EXPECT_EQ(c, 'w');
    object_unref(OBJECT(waited));

    yio_net_listener_disconnect(listener);
    EXPECT_FALSE(yio_net_listener_is_connected(listener));
    YIOChannelSocket *late = yio_channel_socket_new();
    Connect refused;
    yio_channel_socket_connect_async(late, local, connect_done, &refused, nullptr, done_ctx);
    drive(done_ctx, refused.done);
    EXPECT_NE(refused.error, "");

    object_unref(OBJECT(late));
    for (YIOChannelSocket *s : conn) {
        object_unref(OBJECT(s));
    }
    yapi_free_SocketAddress(local);
    object_unref(OBJECT(listener));
    g_main_context_unref(done_ctx);
}

/* A host name with several addresses gets a listening channel for each one
 * that can listen. */
TEST_F(NetTest, ListenerOnEveryResolvedAddress)
{
    SocketAddress *addr = socket_parse("localhost:0", &error_abort);
    SocketAddress **addrs;
    size_t n;
    ASSERT_EQ(yio_dns_resolver_lookup_sync(yio_dns_resolver_get_instance(), addr, &n, &addrs,
                                           &error_abort),
              0);
    size_t listenable = 0;
    for (size_t i = 0; i < n; i++) {
        int fd = socket_listen(addrs[i], nullptr);
        if (fd >= 0) {
            listenable++;
            closesocket((SOCKET)fd);
        }
        yapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);

    YIONetListener *listener = yio_net_listener_new();
    ASSERT_EQ(yio_net_listener_open_sync(listener, addr, &error_abort), 0);
    EXPECT_EQ(listener->nsioc, listenable);
    object_unref(OBJECT(listener));
    yapi_free_SocketAddress(addr);
}

} // namespace
