/*
 * The network listener ("yio-net-listener"): a set of listening socket
 * channels whose accepted connections go to a client callback.
 *
 * Thread: the thread that iterates the callback's context (accept watches)
 * or calls wait_client.
 */
#ifndef IO_NET_LISTENER_H
#define IO_NET_LISTENER_H

#include "io/channel-socket.h"

#define TYPE_YIO_NET_LISTENER "yio-net-listener"
#define YIO_NET_LISTENER(obj) OBJECT_CHECK(YIONetListener, (obj), TYPE_YIO_NET_LISTENER)

typedef struct YIONetListener YIONetListener;
typedef void (*YIONetListenerClientFunc)(YIONetListener *listener, YIOChannelSocket *sioc,
                                         gpointer data);

struct YIONetListener {
    Object parent;
    char *name;
    YIOChannelSocket **sioc;
    GSource **io_source; /* parallel to sioc: the accept watch, or the timer
                            of a pause (see backoff_ms); null while neither */
    size_t nsioc;
    bool connected;
    YIONetListenerClientFunc io_func;
    gpointer io_data;
    GDestroyNotify io_notify;
    guint backoff_ms; /* the current pause after accepts failed for want of
                         resources; 0 while accepts succeed */
};

YIONetListener *yio_net_listener_new(void);
void yio_net_listener_set_name(YIONetListener *listener, const char *name);
/* Listens on every address addr resolves to; 0 if any listen succeeded. */
int yio_net_listener_open_sync(YIONetListener *listener, SocketAddress *addr, Error **errp);
void yio_net_listener_add(YIONetListener *listener, YIOChannelSocket *sioc);
void yio_net_listener_set_client_func_full(YIONetListener *listener,
                                           YIONetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context);
void yio_net_listener_set_client_func(YIONetListener *listener, YIONetListenerClientFunc func,
                                      gpointer data, GDestroyNotify notify);
/* Blocks until a client connects; the new channel. */
YIOChannelSocket *yio_net_listener_wait_client(YIONetListener *listener);
void yio_net_listener_disconnect(YIONetListener *listener);
bool yio_net_listener_is_connected(YIONetListener *listener);

void yio_net_listener_register_types(void);

#endif /* IO_NET_LISTENER_H */
