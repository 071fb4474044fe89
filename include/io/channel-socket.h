/*
 * The channel over a stream socket ("yio-channel-socket").
 *
 * Thread: one thread at a time, as every channel.
 */
#ifndef IO_CHANNEL_SOCKET_H
#define IO_CHANNEL_SOCKET_H

#include "io/channel.h"
#include "io/task.h"

#include <sys/socket.h>

#include "yapi/yapi-types-sockets.h"

#define TYPE_YIO_CHANNEL_SOCKET "yio-channel-socket"
#define YIO_CHANNEL_SOCKET(obj) OBJECT_CHECK(YIOChannelSocket, (obj), TYPE_YIO_CHANNEL_SOCKET)

typedef struct YIOChannelSocket {
    YIOChannel parent;
    int fd; /* -1 while none is open */
    struct sockaddr_storage localAddr;
    socklen_t localAddrLen;
    struct sockaddr_storage remoteAddr; /* all zero for an unconnected socket */
    socklen_t remoteAddrLen;
} YIOChannelSocket;

/* A channel without a socket, with SHUTDOWN and its event. */
YIOChannelSocket *yio_channel_socket_new(void);
/* A channel around an existing socket; null when its addresses cannot be
 * read (the socket is left to the caller). */
YIOChannelSocket *yio_channel_socket_new_fd(int fd, Error **errp);

/* Blocking set-up of the channel's socket; 0, or -1 with errp set. */
int yio_channel_socket_connect_sync(YIOChannelSocket *sioc, SocketAddress *addr, Error **errp);
int yio_channel_socket_listen_sync(YIOChannelSocket *sioc, SocketAddress *addr, Error **errp);
int yio_channel_socket_dgram_sync(YIOChannelSocket *sioc, SocketAddress *localAddr,
                                  SocketAddress *remoteAddr, Error **errp);

/*
 * The same on a task thread: callback(task, opaque) runs in context (null =
 * glib's default) once the socket is set up or failed (the task's error).
 */
void yio_channel_socket_connect_async(YIOChannelSocket *sioc, SocketAddress *addr,
                                      YIOTaskFunc callback, gpointer opaque,
                                      GDestroyNotify destroy, GMainContext *context);
void yio_channel_socket_listen_async(YIOChannelSocket *sioc, SocketAddress *addr,
                                     YIOTaskFunc callback, gpointer opaque,
                                     GDestroyNotify destroy, GMainContext *context);
void yio_channel_socket_dgram_async(YIOChannelSocket *sioc, SocketAddress *localAddr,
                                    SocketAddress *remoteAddr, YIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context);

/* A socket channel for a socket, otherwise a file channel. */
YIOChannel *yio_channel_new_fd(int fd, Error **errp);

/* A new channel for the next connection, or null with errp set and errno
 * holding the reason. */
YIOChannelSocket *yio_channel_socket_accept(YIOChannelSocket *sioc, Error **errp);

SocketAddress *yio_channel_socket_get_local_address(YIOChannelSocket *sioc, Error **errp);
SocketAddress *yio_channel_socket_get_remote_address(YIOChannelSocket *sioc, Error **errp);

void yio_channel_socket_register_types(void);

#endif /* IO_CHANNEL_SOCKET_H */
