/*
 * TLS channel: a TLS session over a master channel. Ciphertext moves
 * through the master from the session's transport callbacks; the channel's
 * own reads and writes carry plaintext.
 */
#include "yvor/osdep.h"

#include "io/channel-tls.h"
#include "trace/trace-io.h"

namespace {

/* One pending handshake step: the task and the context its watch runs in
 * (referenced while held; null = glib's default). */
typedef struct YIOChannelTLSData {
    // The TLS channel is not stored here, because the task's source object is that channel.
    YIOTask *task;
    GMainContext *context;
} YIOChannelTLSData;

// Sends ciphertext for the session through the master. The session understands errno rather than
// channel codes, so would-block becomes EAGAIN and other failures become EIO. A short count goes
// back unchanged.
ssize_t yio_channel_tls_write_handler(const char *buf, size_t len, void *opaque)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(opaque);
    ssize_t ret = yio_channel_write(tioc->master, buf, len, nullptr);
    if (ret == YIO_CHANNEL_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// The receiving counterpart, with the same errno mapping. A return of 0 from the master, its end
// of stream, passes through as 0.
ssize_t yio_channel_tls_read_handler(char *buf, size_t len, void *opaque)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(opaque);
    ssize_t ret = yio_channel_read(tioc->master, buf, len, nullptr);
    if (ret == YIO_CHANNEL_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// Shared by the client and server constructors. It takes its own reference on master, so the
// caller keeps the one it has.
YIOChannelTLS *yio_channel_tls_new(YIOChannel *master, YCryptoTLSCreds *creds, const char *hostname,
                                   const char *aclname, YCryptoTLSCredsEndpoint endpoint,
                                   Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(object_new(TYPE_YIO_CHANNEL_TLS));
    tioc->master = master;
    object_ref(OBJECT(master));

    tioc->session = ycrypto_tls_session_new(creds, hostname, aclname, endpoint, errp);
    if (!tioc->session) {
        // Finalize then runs with master set and session null, and gives back the reference taken
        // above.
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    // The callbacks get tioc as their opaque and read tioc->master, so master must stay set for as
    // long as the session may do I/O.
    ycrypto_tls_session_set_callbacks(tioc->session, yio_channel_tls_write_handler,
                                      yio_channel_tls_read_handler, tioc);
    return tioc;
}

// Declared early because the handshake step and its watch callback refer to each other.
gboolean yio_channel_tls_handshake_io(YIOChannel *ioc, GIOCondition condition, gpointer user_data);

// Runs one handshake step, then either completes the task or parks it in a watch on the master. A
// client, for example, sends its first message, finds no reply yet and waits for G_IO_IN; the
// watch calls this again until the status is complete. Each path does one of the two, so the task
// is completed once.
void yio_channel_tls_handshake_task(YIOChannelTLS *ioc, YIOTask *task, GMainContext *context)
{
    Error *err = nullptr;

    if (ycrypto_tls_session_handshake(ioc->session, &err) < 0) {
        trace_yio_channel_tls_handshake_fail(ioc);
        // The task takes the error from here, so err is not freed in this function.
        yio_task_set_error(task, err);
        yio_task_complete(task);
        return;
    }

    YCryptoTLSSessionHandshakeStatus status =
        ycrypto_tls_session_get_handshake_status(ioc->session);
    if (status == YCRYPTO_TLS_HANDSHAKE_COMPLETE) {
        trace_yio_channel_tls_handshake_complete(ioc);
        // Finishing the key exchange is not enough: the peer's credentials are checked too. A
        // refusal completes the task with an error, so the callback must look at the task's error
        // before using the channel.
        if (ycrypto_tls_session_check_credentials(ioc->session, &err) < 0) {
            trace_yio_channel_tls_credentials_deny(ioc);
            yio_task_set_error(task, err);
        } else {
            trace_yio_channel_tls_credentials_allow(ioc);
        }
        yio_task_complete(task);
        return;
    }

    trace_yio_channel_tls_handshake_pending(ioc, status);
    YIOChannelTLSData *data = g_new0(YIOChannelTLSData, 1);
    data->task = task;
    data->context = context;
    if (context) {
        // The watch may outlive the caller's own reference to the context.
        // yio_channel_tls_handshake_io drops this one.
        g_main_context_ref(context);
    }
    // Waits for the direction in which the session is stuck. Waiting for G_IO_OUT while it needs
    // input would wake at once and repeat the step without progress.
    GIOCondition condition = status == YCRYPTO_TLS_HANDSHAKE_SENDING ? G_IO_OUT : G_IO_IN;
    yio_channel_add_watch_full(ioc->master, condition, yio_channel_tls_handshake_io, data, nullptr,
                               context);
}

gboolean yio_channel_tls_handshake_io(YIOChannel *, GIOCondition, gpointer user_data)
{
    YIOChannelTLSData *data = (YIOChannelTLSData *)user_data;
    YIOTask *task = data->task;
    GMainContext *context = data->context;
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(yio_task_get_source(task));

    // The fields were copied to locals first. If the handshake is still pending, the next step
    // allocates a fresh record with its own context reference.
    g_free(data);
    yio_channel_tls_handshake_task(tioc, task, context);
    // Dropped only after the step, which may still need the context to add another watch.
    if (context) {
        g_main_context_unref(context);
    }
    // Removes this watch; a step that is still pending has already added its own.
    return FALSE;
}

ssize_t yio_channel_tls_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                              size_t *, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    ssize_t got = 0;

    for (size_t i = 0; i < niov; i++) {
        ssize_t ret =
            ycrypto_tls_session_read(tioc->session, (char *)iov[i].iov_base, iov[i].iov_len);
        if (ret < 0) {
            if (errno == EAGAIN) {
                // Plaintext already delivered must be reported, or the caller would lose it. With
                // two 100-byte elements, 100 bytes and then EAGAIN return 100; EAGAIN on the first
                // element returns would-block.
                return got ? got : YIO_CHANNEL_WOULD_BLOCK;
            }
            error_setg_errno(errp, errno, "Cannot read from TLS channel");
            return -1;
        }
        got += ret;
        // A short read means the session has no more to give for now. Filling the next element
        // would also leave a gap, as the caller counts bytes from the start of the array.
        if ((size_t)ret < iov[i].iov_len) {
            break;
        }
    }
    return got;
}

ssize_t yio_channel_tls_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t,
                               Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    ssize_t done = 0;

    for (size_t i = 0; i < niov; i++) {
        /* An empty element sends nothing; passing it to the session would
         * make a stale errno decide the result. */
        if (iov[i].iov_len == 0) {
            continue;
        }
        ssize_t ret =
            ycrypto_tls_session_write(tioc->session, (const char *)iov[i].iov_base, iov[i].iov_len);
        if (ret <= 0) {
            if (errno == EAGAIN) {
                return done ? done : YIO_CHANNEL_WOULD_BLOCK;
            }
            error_setg_errno(errp, errno, "Cannot write to TLS channel");
            return -1;
        }
        done += ret;
        // Stops at the first partial write, so later elements cannot overtake the unsent tail.
        // With lengths 10, 0 and 20, if the session takes 10 and then 5, the result is 15 and the
        // caller resumes 5 bytes into the third element.
        if ((size_t)ret < iov[i].iov_len) {
            break;
        }
    }
    return done;
}

// The session does its I/O through the master, so the master's mode decides whether TLS reads and
// writes can block.
int yio_channel_tls_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    return yio_channel_set_blocking(YIO_CHANNEL_TLS(ioc)->master, enabled, errp);
}

void yio_channel_tls_set_delay(YIOChannel *ioc, bool enabled)
{
    yio_channel_set_delay(YIO_CHANNEL_TLS(ioc)->master, enabled);
}

void yio_channel_tls_set_cork(YIOChannel *ioc, bool enabled)
{
    yio_channel_set_cork(YIO_CHANNEL_TLS(ioc)->master, enabled);
}

int yio_channel_tls_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    return yio_channel_shutdown(YIO_CHANNEL_TLS(ioc)->master, how, errp);
}

// Closes only the master; the session stays allocated until finalize.
int yio_channel_tls_close(YIOChannel *ioc, Error **errp)
{
    return yio_channel_close(YIO_CHANNEL_TLS(ioc)->master, errp);
}

void yio_channel_tls_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                        IOHandler *io_write, void *opaque)
{
    yio_channel_set_aio_fd_handler(YIO_CHANNEL_TLS(ioc)->master, ctx, io_read, io_write, opaque);
}

// The readiness watched is the master's, so it concerns ciphertext rather than plaintext.
GSource *yio_channel_tls_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    return yio_channel_create_watch(YIO_CHANNEL_TLS(ioc)->master, condition);
}

// Also runs for a channel whose session could not be created. It drops the reference on master
// taken in yio_channel_tls_new.
void yio_channel_tls_finalize(Object *obj)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(obj);
    object_unref(OBJECT(tioc->master));
    ycrypto_tls_session_free(tioc->session);
    tioc->master = nullptr;
    tioc->session = nullptr;
}

void yio_channel_tls_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *ioc_klass = YIO_CHANNEL_CLASS(klass);
    ioc_klass->io_writev = yio_channel_tls_writev;
    ioc_klass->io_readv = yio_channel_tls_readv;
    ioc_klass->io_close = yio_channel_tls_close;
    ioc_klass->io_create_watch = yio_channel_tls_create_watch;
    ioc_klass->io_set_blocking = yio_channel_tls_set_blocking;
    ioc_klass->io_shutdown = yio_channel_tls_shutdown;
    ioc_klass->io_set_cork = yio_channel_tls_set_cork;
    ioc_klass->io_set_delay = yio_channel_tls_set_delay;
    ioc_klass->io_set_aio_fd_handler = yio_channel_tls_set_aio_fd_handler;
}

// No instance_init is listed; yio_channel_tls_new sets master and session itself.
const TypeInfo yio_channel_tls_info = {
    .name = TYPE_YIO_CHANNEL_TLS,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelTLS),
    .instance_finalize = yio_channel_tls_finalize,
    .class_init = yio_channel_tls_class_init,
};

} // namespace

YIOChannelTLS *yio_channel_tls_new_client(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp)
{
    YIOChannelTLS *tioc = yio_channel_tls_new(master, creds, hostname, nullptr,
                                              YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (!tioc) {
        return nullptr;
    }
    // Shutdown is forwarded to the master, so the client channel offers it only if the master
    // does.
    if (yio_channel_has_feature(master, YIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(YIO_CHANNEL(tioc), YIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    trace_yio_channel_tls_new_client(tioc, master, creds, hostname ? hostname : "<none>");
    return tioc;
}

YIOChannelTLS *yio_channel_tls_new_server(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *aclname, Error **errp)
{
    YIOChannelTLS *tioc = yio_channel_tls_new(master, creds, nullptr, aclname,
                                              YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (!tioc) {
        return nullptr;
    }
    trace_yio_channel_tls_new_server(tioc, master, creds, aclname ? aclname : "<none>");
    return tioc;
}

// Starts the handshake on the calling thread and continues from watches in context. If the first
// step fails or finishes at once, the task is already completed when this returns, so whatever the
// callback needs must be ready before the call.
void yio_channel_tls_handshake(YIOChannelTLS *ioc, YIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    trace_yio_channel_tls_handshake_start(ioc);
    yio_channel_tls_handshake_task(ioc, task, context);
}

// The session still belongs to the channel and is freed with it; the caller must not free it or
// keep it longer.
YCryptoTLSSession *yio_channel_tls_get_session(YIOChannelTLS *ioc)
{
    return ioc->session;
}

void yio_channel_tls_register_types(void)
{
    type_register_static(&yio_channel_tls_info);
}
