/*
 * The glib watch sources of channels: over one descriptor, over a read and a
 * write descriptor, and over a socket through the channel's event.
 *
 * Thread: whichever thread iterates the context the source is attached to.
 */
#include "io/channel.h"

#include "win32/handle.h"
#include "win32/winsock-events.h"

namespace {

struct YIOChannelFDSource {
    GSource parent;
    GPollFD fd;
    YIOChannel *ioc;
    GIOCondition condition;
};

struct YIOChannelFDPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    YIOChannel *ioc;
    GIOCondition condition;
};

struct YIOChannelSocketSource {
    GSource parent;
    GPollFD fd;
    YIOChannel *ioc;
    SOCKET socket;
    int revents;
    GIOCondition condition;
};

gboolean yio_channel_fd_source_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    return FALSE;
}

/*
 * The conditions of `condition` that `revents` satisfies. A descriptor whose
 * peer is gone reports hang-up or error alone (a pipe at end of stream is not
 * "readable"); that wakes a reader or writer too, so that its next transfer
 * sees the end of stream or the failure instead of waiting forever.
 */
GIOCondition yio_channel_fd_ready(gushort revents, GIOCondition condition)
{
    int ready = revents & condition;
    if (revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
        ready |= condition & (G_IO_IN | G_IO_OUT);
    }
    return (GIOCondition)ready;
}

gboolean yio_channel_fd_source_check(GSource *source)
{
    YIOChannelFDSource *s = (YIOChannelFDSource *)source;
    return yio_channel_fd_ready(s->fd.revents, s->condition) != 0;
}

gboolean yio_channel_fd_source_dispatch(GSource *source, GSourceFunc callback,
                                        gpointer user_data)
{
    YIOChannelFunc func = (YIOChannelFunc)(void *)callback;
    YIOChannelFDSource *s = (YIOChannelFDSource *)source;
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, yio_channel_fd_ready(s->fd.revents, s->condition), user_data);
}

void yio_channel_fd_source_finalize(GSource *source)
{
    YIOChannelFDSource *s = (YIOChannelFDSource *)source;
    object_unref(OBJECT(s->ioc));
}

GSourceFuncs yio_channel_fd_source_funcs = {
    yio_channel_fd_source_prepare,
    yio_channel_fd_source_check,
    yio_channel_fd_source_dispatch,
    yio_channel_fd_source_finalize,
    nullptr,
    nullptr,
};

/* Each descriptor answers for its own direction only. */
GIOCondition yio_channel_fd_pair_ready(YIOChannelFDPairSource *s)
{
    GIOCondition rd = (GIOCondition)(s->condition & ~G_IO_OUT);
    GIOCondition wr = (GIOCondition)(s->condition & ~G_IO_IN);
    return (GIOCondition)(yio_channel_fd_ready(s->fdread.revents, rd) |
                          yio_channel_fd_ready(s->fdwrite.revents, wr));
}

gboolean yio_channel_fd_pair_source_check(GSource *source)
{
    YIOChannelFDPairSource *s = (YIOChannelFDPairSource *)source;
    return yio_channel_fd_pair_ready(s) != 0;
}

gboolean yio_channel_fd_pair_source_dispatch(GSource *source, GSourceFunc callback,
                                             gpointer user_data)
{
    YIOChannelFunc func = (YIOChannelFunc)(void *)callback;
    YIOChannelFDPairSource *s = (YIOChannelFDPairSource *)source;
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, yio_channel_fd_pair_ready(s), user_data);
}

void yio_channel_fd_pair_source_finalize(GSource *source)
{
    YIOChannelFDPairSource *s = (YIOChannelFDPairSource *)source;
    object_unref(OBJECT(s->ioc));
}

GSourceFuncs yio_channel_fd_pair_source_funcs = {
    yio_channel_fd_source_prepare,
    yio_channel_fd_pair_source_check,
    yio_channel_fd_pair_source_dispatch,
    yio_channel_fd_pair_source_finalize,
    nullptr,
    nullptr,
};

gboolean yio_channel_socket_source_check(GSource *source)
{
    YIOChannelSocketSource *s = (YIOChannelSocketSource *)source;
    if (s->condition == 0) {
        return FALSE;
    }
    ResetEvent(s->ioc->event);
    WSANETWORKEVENTS ev;
    WSAEnumNetworkEvents(s->socket, s->ioc->event, &ev);

    winsock::fd_set rfds, wfds, xfds;
    winsock::fd_zero(&rfds);
    winsock::fd_zero(&wfds);
    winsock::fd_zero(&xfds);
    if (s->condition & G_IO_IN) {
        winsock::fd_set_add(s->socket, &rfds);
    }
    if (s->condition & G_IO_OUT) {
        winsock::fd_set_add(s->socket, &wfds);
    }
    if (s->condition & G_IO_PRI) {
        winsock::fd_set_add(s->socket, &xfds);
    }
    struct timeval tv0 = { 0, 0 };
    s->revents = 0;
    if (winsock::select(0, &rfds, &wfds, &xfds, &tv0) > 0) {
        if (winsock::fd_isset(s->socket, &rfds)) {
            s->revents |= G_IO_IN;
        }
        if (winsock::fd_isset(s->socket, &wfds)) {
            s->revents |= G_IO_OUT;
        }
        if (winsock::fd_isset(s->socket, &xfds)) {
            s->revents |= G_IO_PRI;
        }
    }
    return s->revents != 0;
}

gboolean yio_channel_socket_source_dispatch(GSource *source, GSourceFunc callback,
                                            gpointer user_data)
{
    YIOChannelFunc func = (YIOChannelFunc)(void *)callback;
    YIOChannelSocketSource *s = (YIOChannelSocketSource *)source;
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, (GIOCondition)s->revents, user_data);
}

void yio_channel_socket_source_finalize(GSource *source)
{
    YIOChannelSocketSource *s = (YIOChannelSocketSource *)source;
    object_unref(OBJECT(s->ioc));
}

GSourceFuncs yio_channel_socket_source_funcs = {
    yio_channel_fd_source_prepare,
    yio_channel_socket_source_check,
    yio_channel_socket_source_dispatch,
    yio_channel_socket_source_finalize,
    nullptr,
    nullptr,
};

} // namespace

GSource *yio_channel_create_fd_watch(YIOChannel *ioc, int fd, GIOCondition condition)
{
    GSource *source = g_source_new(&yio_channel_fd_source_funcs, sizeof(YIOChannelFDSource));
    YIOChannelFDSource *s = (YIOChannelFDSource *)source;
    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    /* A host descriptor is what the host's poll waits on, so it goes in as is. */
    s->fd.fd = fd;
    s->fd.events = (gushort)condition;
    g_source_add_poll(source, &s->fd);
    return source;
}

GSource *yio_channel_create_fd_pair_watch(YIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_fd_pair_source_funcs, sizeof(YIOChannelFDPairSource));
    YIOChannelFDPairSource *s = (YIOChannelFDPairSource *)source;
    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fdread.fd = fdread;
    s->fdread.events = (gushort)(condition & G_IO_IN);
    s->fdwrite.fd = fdwrite;
    s->fdwrite.events = (gushort)(condition & G_IO_OUT);
    /* Only the descriptors of directions asked for are polled: the poll
     * reports error or hang-up whatever it asks, and a pipe whose reader
     * has gone would otherwise wake an input wait over and over. */
    if (condition & G_IO_IN) {
        g_source_add_poll(source, &s->fdread);
    }
    if (condition & G_IO_OUT) {
        g_source_add_poll(source, &s->fdwrite);
    }
    return source;
}

GSource *yio_channel_create_socket_watch(YIOChannel *ioc, int socket, GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_socket_source_funcs, sizeof(YIOChannelSocketSource));
    YIOChannelSocketSource *s = (YIOChannelSocketSource *)source;
    WSAEventSelect((SOCKET)socket, ioc->event,
                   FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->socket = (SOCKET)socket;
    s->condition = condition;
    s->revents = 0;
    s->fd.fd = win32_handle_poll_fd(ioc->event);
    s->fd.events = G_IO_IN;
    g_source_add_poll(source, &s->fd);
    return source;
}
