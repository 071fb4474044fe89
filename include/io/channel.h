/*
 * I/O channels: an abstract, reference-counted byte stream object ("yio-channel")
 * whose concrete kinds fill a class of operations, the generic calls that
 * dispatch to it, the read-everything / write-everything loops, coroutine
 * parking through event-loop fd handlers, and the glib watch sources that
 * report readiness of descriptors and sockets.
 *
 * Thread: a channel is driven from one thread at a time (the thread polling
 * its event-loop context, or the one running a private wait loop). Channels
 * carry no locks; the reference count is atomic.
 */
#ifndef IO_CHANNEL_H
#define IO_CHANNEL_H

#include "yvor/osdep.h"

#include <glib.h>
#include <sys/uio.h>

#include "block/aio.h"
#include "win32/wintypes.h"
#include "yom/object.h"
#include "yvor/coroutine.h"

#define TYPE_YIO_CHANNEL "yio-channel"
#define YIO_CHANNEL(obj) OBJECT_CHECK(YIOChannel, (obj), TYPE_YIO_CHANNEL)
#define YIO_CHANNEL_GET_CLASS(obj) OBJECT_GET_CLASS(YIOChannelClass, (obj), TYPE_YIO_CHANNEL)
#define YIO_CHANNEL_CLASS(klass) OBJECT_CLASS_CHECK(YIOChannelClass, (klass), TYPE_YIO_CHANNEL)

/* Result of a read or write that cannot proceed now; no error is set. */
#define YIO_CHANNEL_WOULD_BLOCK -2

typedef enum YIOChannelFeature {
    YIO_CHANNEL_FEATURE_FD_PASS = 0,
    YIO_CHANNEL_FEATURE_SHUTDOWN = 1,
    YIO_CHANNEL_FEATURE_LISTEN = 2,
} YIOChannelFeature;

typedef enum YIOChannelShutdown {
    YIO_CHANNEL_SHUTDOWN_BOTH = 0,
    YIO_CHANNEL_SHUTDOWN_READ = 1,
    YIO_CHANNEL_SHUTDOWN_WRITE = 2,
} YIOChannelShutdown;

typedef struct YIOChannel YIOChannel;
typedef struct YIOChannelClass YIOChannelClass;

/* Watch callback; false removes the watch. */
typedef gboolean (*YIOChannelFunc)(YIOChannel *ioc, GIOCondition condition, gpointer data);

struct YIOChannel {
    Object parent;
    uint32_t features;            /* bit n = YIOChannelFeature n */
    char *name;                   /* may be null; names every watch source */
    AioContext *ctx;              /* null: the I/O-handler context */
    Coroutine *read_coroutine;    /* parked until readable */
    Coroutine *write_coroutine;   /* parked until writable */
    HANDLE event;                 /* socket channels' wake-up event; may be null */
};

struct YIOChannelClass {
    ObjectClass parent;
    ssize_t (*io_writev)(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                         size_t nfds, Error **errp);
    ssize_t (*io_readv)(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                        size_t *nfds, Error **errp);
    int (*io_close)(YIOChannel *ioc, Error **errp);
    GSource *(*io_create_watch)(YIOChannel *ioc, GIOCondition condition);
    int (*io_set_blocking)(YIOChannel *ioc, bool enabled, Error **errp);
    /* Optional from here on. */
    int (*io_shutdown)(YIOChannel *ioc, YIOChannelShutdown how, Error **errp);
    void (*io_set_cork)(YIOChannel *ioc, bool enabled);
    void (*io_set_delay)(YIOChannel *ioc, bool enabled);
    off_t (*io_seek)(YIOChannel *ioc, off_t offset, int whence, Error **errp);
    void (*io_set_aio_fd_handler)(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                  IOHandler *io_write, void *opaque);
    /* One slot more than the usual table, for channels that hold output
     * their writes accepted (WebSocket): hands it on to what the channel
     * runs over, waiting as the all-loops wait; 0 or -1. */
    int (*io_flush)(YIOChannel *ioc, Error **errp);
};

bool yio_channel_has_feature(YIOChannel *ioc, YIOChannelFeature feature);
void yio_channel_set_feature(YIOChannel *ioc, YIOChannelFeature feature);
/* Replaces the name with a copy of name (may be null). */
void yio_channel_set_name(YIOChannel *ioc, const char *name);

/*
 * Reads and writes: a byte count (read 0 = end of stream),
 * YIO_CHANNEL_WOULD_BLOCK, or -1 with errp set. Descriptors asked for or
 * given to a channel without FD_PASS: EINVAL.
 */
ssize_t yio_channel_readv_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp);
ssize_t yio_channel_writev_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, Error **errp);
ssize_t yio_channel_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_read(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
ssize_t yio_channel_write(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp);

/*
 * The all-loops. On would-block they yield the current coroutine (inside
 * one) or block the thread in yio_channel_wait (outside). readv_all_eof:
 * 1 all read, 0 end of stream before the first byte, -1 error. readv_all and
 * writev_all: 0 or -1. writev_all returns once every byte has gone to what
 * the channel runs over (yio_channel_flush), so that no tail waits for a
 * context the caller may never run.
 */
int yio_channel_readv_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp);
int yio_channel_readv_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_writev_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_read_all_eof(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
int yio_channel_read_all(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
int yio_channel_write_all(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp);
/* Waits, as the all-loops do, until output the channel holds has gone to
 * what it runs over; 0 at once for channels that write through, or -1. */
int yio_channel_flush(YIOChannel *ioc, Error **errp);

int yio_channel_set_blocking(YIOChannel *ioc, bool enabled, Error **errp);
int yio_channel_close(YIOChannel *ioc, Error **errp);
int yio_channel_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp);
void yio_channel_set_cork(YIOChannel *ioc, bool enabled);
void yio_channel_set_delay(YIOChannel *ioc, bool enabled);
off_t yio_channel_io_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp);

/* A new watch source (the caller owns its reference). */
GSource *yio_channel_create_watch(YIOChannel *ioc, GIOCondition condition);
/* Attaches a watch to context (null = glib's default) and returns its id. */
guint yio_channel_add_watch_full(YIOChannel *ioc, GIOCondition condition, YIOChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify,
                                 GMainContext *context);
guint yio_channel_add_watch(YIOChannel *ioc, GIOCondition condition, YIOChannelFunc func,
                            gpointer user_data, GDestroyNotify notify);
/* As add_watch_full, returning the attached source with a reference the caller owns. */
GSource *yio_channel_add_watch_source(YIOChannel *ioc, GIOCondition condition,
                                      YIOChannelFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext *context);

void yio_channel_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                    IOHandler *io_write, void *opaque);
/* No coroutine may be parked. */
void yio_channel_attach_aio_context(YIOChannel *ioc, AioContext *ctx);
/* Forgets any parked coroutine: the channel never resumes it. */
void yio_channel_detach_aio_context(YIOChannel *ioc);
/* Parks the current coroutine until G_IO_IN or G_IO_OUT is reported. */
void coroutine_fn yio_channel_yield(YIOChannel *ioc, GIOCondition condition);
/* Resumes the coroutines parked for the directions in `condition`, for a
 * channel that became ready without its descriptor saying so (input it
 * already took in). Thread: the thread of the channel's context. */
void yio_channel_wake(YIOChannel *ioc, GIOCondition condition);
/* Blocks the thread (no time limit) until the condition is reported. */
void yio_channel_wait(YIOChannel *ioc, GIOCondition condition);

/* Watch sources over a descriptor, a read/write descriptor pair, and a socket
 * (the latter through the channel's event). Each holds a channel reference. */
GSource *yio_channel_create_fd_watch(YIOChannel *ioc, int fd, GIOCondition condition);
GSource *yio_channel_create_fd_pair_watch(YIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition);
GSource *yio_channel_create_socket_watch(YIOChannel *ioc, int socket, GIOCondition condition);

void yio_channel_register_types(void);

#endif /* IO_CHANNEL_H */
