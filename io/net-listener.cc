/*
 * The network listener.
 */
#include "yvor/osdep.h"

#include <cerrno>

#include "io/net-listener.h"

#include "io/dns-resolver.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/error.h"

YIONetListener *yio_net_listener_new(void)
{
    return YIO_NET_LISTENER(object_new(TYPE_YIO_NET_LISTENER));
}

void yio_net_listener_set_name(YIONetListener *listener, const char *name)
{
    g_free(listener->name);
    listener->name = g_strdup(name);
}

namespace {

/*
 * An accept that fails for want of descriptors or memory leaves the
 * connection in the listen queue, so the socket stays readable and a watch
 * would call again at once, for as long as the shortage lasts. Such a
 * failure pauses accepting instead: 10 ms, doubling while the failures go
 * on, at most 1 s. The first accept that succeeds ends the back-off; an
 * accept that succeeds never waits.
 */
constexpr guint YIO_NET_LISTENER_BACKOFF_MIN_MS = 10;
constexpr guint YIO_NET_LISTENER_BACKOFF_MAX_MS = 1000;

bool yio_net_listener_out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

/* The pause before the next accept after one more failure. */
guint yio_net_listener_next_backoff(guint *backoff_ms)
{
    *backoff_ms = *backoff_ms ? MIN(*backoff_ms * 2, YIO_NET_LISTENER_BACKOFF_MAX_MS)
                              : YIO_NET_LISTENER_BACKOFF_MIN_MS;
    return *backoff_ms;
}

gboolean yio_net_listener_channel_func(YIOChannel *ioc, GIOCondition, gpointer opaque);

void yio_net_listener_unref_notify(gpointer opaque)
{
    object_unref(OBJECT(opaque));
}

GSource *yio_net_listener_watch(YIONetListener *listener, size_t i, GMainContext *context)
{
    object_ref(OBJECT(listener));
    return yio_channel_add_watch_source(YIO_CHANNEL(listener->sioc[i]), G_IO_IN,
                                        yio_net_listener_channel_func, listener,
                                        yio_net_listener_unref_notify, context);
}

/* The pause is over: watch the channel again, in the same context. */
gboolean yio_net_listener_resume(gpointer opaque)
{
    YIONetListener *listener = YIO_NET_LISTENER(opaque);
    GSource *pause = g_main_current_source();
    size_t i = 0;
    while (i < listener->nsioc && listener->io_source[i] != pause) {
        i++;
    }
    yvor_assert(i < listener->nsioc);
    listener->io_source[i] = yio_net_listener_watch(listener, i, g_source_get_context(pause));
    g_source_unref(pause);
    return G_SOURCE_REMOVE;
}

/* Replaces the accept watch of channel i (the source being dispatched) by a
 * timer. The timer takes the watch's place in io_source, so that dropping
 * the watches (disconnect, a new callback, a wait) also ends a pause, and it
 * holds its own reference on the listener as the watch does. */
void yio_net_listener_pause(YIONetListener *listener, size_t i)
{
    GSource *watch = listener->io_source[i];
    GSource *timer = g_timeout_source_new(yio_net_listener_next_backoff(&listener->backoff_ms));
    object_ref(OBJECT(listener));
    g_source_set_callback(timer, yio_net_listener_resume, listener, yio_net_listener_unref_notify);
    g_source_attach(timer, g_source_get_context(watch));
    listener->io_source[i] = timer;
    g_source_destroy(watch);
    g_source_unref(watch);
}

gboolean yio_net_listener_channel_func(YIOChannel *ioc, GIOCondition, gpointer opaque)
{
    YIONetListener *listener = YIO_NET_LISTENER(opaque);
    YIOChannelSocket *sioc = yio_channel_socket_accept(YIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        if (yio_net_listener_out_of_resources(errno)) {
            size_t i = 0;
            while (i < listener->nsioc && YIO_CHANNEL(listener->sioc[i]) != ioc) {
                i++;
            }
            yvor_assert(i < listener->nsioc);
            yio_net_listener_pause(listener, i);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
    listener->backoff_ms = 0;
    if (listener->io_func) {
        listener->io_func(listener, sioc, listener->io_data);
    }
    object_unref(OBJECT(sioc));
    return G_SOURCE_CONTINUE;
}

void yio_net_listener_drop_watches(YIONetListener *listener)
{
    for (size_t i = 0; i < listener->nsioc; i++) {
        if (listener->io_source[i]) {
            g_source_destroy(listener->io_source[i]);
            g_source_unref(listener->io_source[i]);
            listener->io_source[i] = nullptr;
        }
    }
}

} // namespace

int yio_net_listener_open_sync(YIONetListener *listener, SocketAddress *addr, Error **errp)
{
    YIODNSResolver *resolver = yio_dns_resolver_get_instance();
    SocketAddress **resaddrs = nullptr;
    size_t nresaddrs = 0;
    Error *err = nullptr;
    bool success = false;

    if (yio_dns_resolver_lookup_sync(resolver, addr, &nresaddrs, &resaddrs, errp) < 0) {
        return -1;
    }
    for (size_t i = 0; i < nresaddrs; i++) {
        YIOChannelSocket *sioc = yio_channel_socket_new();
        if (yio_channel_socket_listen_sync(sioc, resaddrs[i], err ? nullptr : &err) == 0) {
            success = true;
            yio_net_listener_add(listener, sioc);
        }
        object_unref(OBJECT(sioc));
        yapi_free_SocketAddress(resaddrs[i]);
    }
    g_free(resaddrs);

    if (success) {
        error_free(err);
        return 0;
    }
    error_propagate(errp, err);
    return -1;
}

void yio_net_listener_add(YIONetListener *listener, YIOChannelSocket *sioc)
{
    if (listener->name) {
        char *name = g_strdup_printf("%s-listen", listener->name);
        yio_channel_set_name(YIO_CHANNEL(sioc), name);
        g_free(name);
    }
    listener->sioc = g_renew(YIOChannelSocket *, listener->sioc, listener->nsioc + 1);
    listener->io_source = g_renew(GSource *, listener->io_source, listener->nsioc + 1);
    listener->sioc[listener->nsioc] = sioc;
    object_ref(OBJECT(sioc));
    listener->io_source[listener->nsioc] = nullptr;
    listener->nsioc++;
    listener->connected = true;
    if (listener->io_func) {
        listener->io_source[listener->nsioc - 1] =
            yio_net_listener_watch(listener, listener->nsioc - 1, nullptr);
    }
}

void yio_net_listener_set_client_func_full(YIONetListener *listener,
                                           YIONetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context)
{
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    listener->io_func = func;
    listener->io_data = data;
    listener->io_notify = notify;
    yio_net_listener_drop_watches(listener);
    if (func) {
        for (size_t i = 0; i < listener->nsioc; i++) {
            listener->io_source[i] = yio_net_listener_watch(listener, i, context);
        }
    }
}

void yio_net_listener_set_client_func(YIONetListener *listener, YIONetListenerClientFunc func,
                                      gpointer data, GDestroyNotify notify)
{
    yio_net_listener_set_client_func_full(listener, func, data, notify, nullptr);
}

namespace {

struct YIONetListenerClientWait {
    GMainLoop *loop;
    YIOChannelSocket *sioc;
    guint backoff_ms;
};

gboolean yio_net_listener_wait_client_func(YIOChannel *ioc, GIOCondition, gpointer opaque)
{
    auto *data = (YIONetListenerClientWait *)opaque;
    // Accept only while no client is held: a later connection stays queued
    // for the next wait instead of being accepted and dropped.
    if (data->sioc) {
        return TRUE;
    }
    data->sioc = yio_channel_socket_accept(YIO_CHANNEL_SOCKET(ioc), nullptr);
    if (data->sioc) {
        g_main_loop_quit(data->loop);
    } else if (yio_net_listener_out_of_resources(errno)) {
        // The private context serves only this wait, so pausing the thread
        // is the same as pausing the watch.
        g_usleep((gulong)yio_net_listener_next_backoff(&data->backoff_ms) * 1000);
    }
    return TRUE;
}

} // namespace

YIOChannelSocket *yio_net_listener_wait_client(YIONetListener *listener)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    YIONetListenerClientWait data = { loop, nullptr, 0 };
    GSource **sources = g_new0(GSource *, listener->nsioc ? listener->nsioc : 1);

    yio_net_listener_drop_watches(listener);
    for (size_t i = 0; i < listener->nsioc; i++) {
        sources[i] = yio_channel_create_watch(YIO_CHANNEL(listener->sioc[i]), G_IO_IN);
        g_source_set_callback(sources[i], (GSourceFunc)(void *)yio_net_listener_wait_client_func,
                              &data, nullptr);
        g_source_attach(sources[i], ctxt);
    }
    g_main_loop_run(loop);
    for (size_t i = 0; i < listener->nsioc; i++) {
        g_source_destroy(sources[i]);
        g_source_unref(sources[i]);
    }
    g_free(sources);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);

    if (listener->io_func) {
        for (size_t i = 0; i < listener->nsioc; i++) {
            listener->io_source[i] = yio_net_listener_watch(listener, i, nullptr);
        }
    }
    return data.sioc;
}

void yio_net_listener_disconnect(YIONetListener *listener)
{
    if (!listener->connected) {
        return;
    }
    yio_net_listener_drop_watches(listener);
    for (size_t i = 0; i < listener->nsioc; i++) {
        yio_channel_close(YIO_CHANNEL(listener->sioc[i]), nullptr);
    }
    listener->connected = false;
}

bool yio_net_listener_is_connected(YIONetListener *listener)
{
    return listener->connected;
}

namespace {

void yio_net_listener_finalize(Object *obj)
{
    YIONetListener *listener = YIO_NET_LISTENER(obj);
    if (listener->connected) {
        yio_net_listener_disconnect(listener);
    }
    // The callback's data would otherwise leak with the listener.
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    for (size_t i = 0; i < listener->nsioc; i++) {
        object_unref(OBJECT(listener->sioc[i]));
    }
    g_free(listener->io_source);
    g_free(listener->sioc);
    g_free(listener->name);
}

const TypeInfo yio_net_listener_info = {
    .name = TYPE_YIO_NET_LISTENER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIONetListener),
    .instance_finalize = yio_net_listener_finalize,
};

} // namespace

void yio_net_listener_register_types(void)
{
    type_register_static(&yio_net_listener_info);
}
