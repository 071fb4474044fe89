/*
 * Tasks, the resolver and the listener on loopback.
 */
#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    bool released = false; /* the listener let go of its callback data */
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

namespace {

/* Iterates the default context until cond() holds or `ms` have passed;
 * whether it holds. */
bool iterate_until(const std::function<bool()> &cond, guint ms)
{
    bool expired = false;
    guint id = g_timeout_add(
        ms,
        [](gpointer p) {
            *(bool *)p = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!cond() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (!expired) {
        g_source_remove(id);
    }
    return cond();
}

double process_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Every free descriptor of the process taken by copies of one, and given
 * back. The limit is lowered first (this runs in a child process), so that
 * filling the table is quick. */
struct DescriptorFill {
    std::vector<int> fds;

    static bool lower_limit()
    {
        int highest = 2;
        GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
        if (!dir) {
            return false;
        }
        while (const char *name = g_dir_read_name(dir)) {
            highest = std::max(highest, atoi(name));
        }
        g_dir_close(dir);
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
            return false;
        }
        rlim_t want = (rlim_t)highest + 64;
        if (rl.rlim_cur > want) {
            rl.rlim_cur = want;
        }
        return setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    bool fill(int fd)
    {
        for (;;) {
            int d = dup(fd);
            if (d < 0) {
                return errno == EMFILE;
            }
            fds.push_back(d);
        }
    }
    void release()
    {
        for (int d : fds) {
            close(d);
        }
        fds.clear();
    }
};

/* A plain client connected to the listener's port (loopback: the connect
 * completes in the listen queue, before any accept). */
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void note_released(gpointer data)
{
    ((Clients *)data)->released = true;
}

/* The child's side of ListenerBacksOffWhileOutOfDescriptors: exits 0, or
 * 1 with what went wrong on standard error. */
[[noreturn]] void listener_out_of_descriptors()
{
    auto fail = [](const std::string &why) {
        fprintf(stderr, "%s\n", why.c_str());
        fflush(stderr);
        _exit(1);
    };
    if (!DescriptorFill::lower_limit()) {
        fail("cannot lower the descriptor limit");
    }
    YIONetListener *listener = yio_net_listener_new();
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    if (yio_net_listener_open_sync(listener, addr, nullptr) < 0) {
        fail("cannot listen");
    }
    yapi_free_SocketAddress(addr);
    SocketAddress *local = yio_channel_socket_get_local_address(listener->sioc[0], &error_abort);
    int port = atoi(local->u.inet.port);
    yapi_free_SocketAddress(local);
    Clients clients;
    yio_net_listener_set_client_func(listener, on_client, &clients, note_released);
    auto accepted = [&](size_t n) {
        return [&clients, n] { return clients.accepted.size() >= n; };
    };

    /* Out of descriptors with a connection waiting: every accept fails. A
     * listener that polls at full speed burns about the whole wait. */
    DescriptorFill table;
    int c1 = connect_to(port);
    if (c1 < 0 || !table.fill(c1)) {
        fail("cannot fill the descriptor table");
    }
    const double wait_s = 1.5;
    double cpu = process_cpu_seconds();
    iterate_until([] { return false; }, guint(wait_s * 1000));
    cpu = process_cpu_seconds() - cpu;
    if (!clients.accepted.empty()) {
        fail("accepted without a free descriptor");
    }
    if (cpu > wait_s / 5) {
        fail("the failing listener used " + std::to_string(cpu) + " s of CPU in " +
             std::to_string(wait_s) + " s");
    }

    /* Descriptors free again: the waiting client is accepted, and the next
     * one as well. */
    table.release();
    if (!iterate_until(accepted(1), 20000)) {
        fail("no accept once descriptors were free");
    }
    int c2 = connect_to(port);
    if (c2 < 0 || !iterate_until(accepted(2), 20000)) {
        fail("the next client was not accepted");
    }

    /* Closed while pausing after a failed accept: nothing of the listener
     * is left to fire (it is freed at its last reference, and runs nothing
     * afterwards). The first iteration fails the accept of the waiting
     * client; the pause that follows is longer than these 5 ms. */
    int c3 = connect_to(port);
    if (c3 < 0 || !table.fill(c3)) {
        fail("cannot fill the descriptor table again");
    }
    iterate_until([] { return false; }, 5);
    yio_net_listener_disconnect(listener);
    object_unref(OBJECT(listener));
    if (!clients.released) {
        fail("the closed listener is still referenced");
    }
    table.release();
    iterate_until([] { return false; }, 500);
    if (clients.accepted.size() != 2) {
        fail("a closed listener accepted");
    }

    /* The blocking wait for a client pauses the same way; another thread
     * frees the descriptors after measuring. */
    listener = yio_net_listener_new();
    addr = socket_parse("127.0.0.1:0", &error_abort);
    if (yio_net_listener_open_sync(listener, addr, nullptr) < 0) {
        fail("cannot listen again");
    }
    yapi_free_SocketAddress(addr);
    local = yio_channel_socket_get_local_address(listener->sioc[0], &error_abort);
    int c4 = connect_to(atoi(local->u.inet.port));
    yapi_free_SocketAddress(local);
    /* The thread starts before the table is full (the sanitizers' run-time
     * needs descriptors to start one). */
    double wait_cpu = 0;
    std::atomic<bool> released{false};
    std::mutex lock;
    std::condition_variable cond;
    bool filled = false;
    std::thread freer([&] {
        {
            std::unique_lock<std::mutex> hold(lock);
            cond.wait(hold, [&] { return filled; });
        }
        double start = process_cpu_seconds();
        g_usleep(gulong(wait_s * G_USEC_PER_SEC));
        wait_cpu = process_cpu_seconds() - start;
        released = true;
        table.release();
    });
    /* One descriptor stays free: the wait's own main context takes it for
     * its wake-up. */
    if (c4 < 0 || !table.fill(c4)) {
        fail("cannot fill the descriptor table for the wait");
    }
    close(table.fds.back());
    table.fds.pop_back();
    {
        std::lock_guard<std::mutex> hold(lock);
        filled = true;
    }
    cond.notify_one();
    YIOChannelSocket *waited = yio_net_listener_wait_client(listener);
    bool accepted_after_release = released;
    freer.join();
    if (!waited) {
        fail("the wait returned no client");
    }
    if (!accepted_after_release) {
        fail("the wait accepted without a free descriptor");
    }
    if (wait_cpu > wait_s / 5) {
        fail("the waiting listener used " + std::to_string(wait_cpu) + " s of CPU in " +
             std::to_string(wait_s) + " s");
    }
    object_unref(OBJECT(waited));
    object_unref(OBJECT(listener));

    for (YIOChannelSocket *s : clients.accepted) {
        object_unref(OBJECT(s));
    }
    for (int fd : {c1, c2, c3, c4}) {
        close(fd);
    }
    _exit(0);
}

} // namespace

/* A listener whose accepts fail for want of descriptors pauses between
 * attempts instead of spinning, accepts again once descriptors are free,
 * and leaves nothing behind when closed during a pause; so does the
 * blocking wait for a client. In a child process
 * (a threadsafe death test), since it lowers the descriptor limit. */
TEST_F(NetTest, ListenerBacksOffWhileOutOfDescriptors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(listener_out_of_descriptors(), testing::ExitedWithCode(0), "");
}
