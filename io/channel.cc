/*
 * The channel base object: generic operations, the all-loops, coroutine
 * parking and the private wait loop.
 */
#include "io/channel.h"

#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"
#include "win32/handle.h"

// Provides the generic calls on a channel, most of which go through hooks in the object's class.
// The all-loops repeat a vectored read or write until the buffers are used up, waiting whenever
// the hook reports that it would block. Inside a coroutine that wait parks the caller in
// read_coroutine or write_coroutine and arms handlers in the channel's AioContext; elsewhere it
// runs a temporary GLib main loop. A context must be attached while both coroutine fields are
// null, and detaching clears them. Watches offer the same readiness events to callers that bring
// their own callback.
bool yio_channel_has_feature(YIOChannel *ioc, YIOChannelFeature feature)
{
    return ioc->features & (1u << feature);
}

// The feature is a bit number, not a mask: value 3 sets 1u << 3, which is 8. Bits already set are
// kept.
void yio_channel_set_feature(YIOChannel *ioc, YIOChannelFeature feature)
{
    ioc->features |= (1u << feature);
}

void yio_channel_set_name(YIOChannel *ioc, const char *name)
{
    // g_free and g_strdup both accept null, so the first naming works and a null name clears the
    // old one. The string is copied, so the caller keeps ownership of its own.
    g_free(ioc->name);
    ioc->name = g_strdup(name);
}

ssize_t yio_channel_readv_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // Asking for either output counts as a request for descriptors, and it is refused before the
    // hook runs, so no data is consumed. Callers that want only bytes pass null for both.
    if ((fds || nfds) && !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    return klass->io_readv(ioc, iov, niov, fds, nfds, errp);
}

ssize_t yio_channel_writev_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // Here nfds is a count rather than a pointer, so a nonzero count or a non-null array triggers
    // the check.
    if ((fds || nfds) && !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    return klass->io_writev(ioc, iov, niov, fds, nfds, errp);
}

ssize_t yio_channel_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_readv_full(ioc, iov, niov, nullptr, nullptr, errp);
}

ssize_t yio_channel_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_writev_full(ioc, iov, niov, nullptr, 0, errp);
}

ssize_t yio_channel_read(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = { .iov_base = buf, .iov_len = buflen };
    return yio_channel_readv_full(ioc, &iov, 1, nullptr, nullptr, errp);
}

ssize_t yio_channel_write(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = { .iov_base = (char *)buf, .iov_len = buflen };
    return yio_channel_writev_full(ioc, &iov, 1, nullptr, 0, errp);
}

namespace {

/* Waits for the condition the way the caller's context allows. */
void yio_channel_wait_for(YIOChannel *ioc, GIOCondition condition)
{
    // A coroutine has to yield so that its thread's event loop can go on running; other callers
    // have nothing to yield to and block in a private loop. Either way the caller must retry its
    // I/O afterwards, since this returns no result.
    if (yvor_in_coroutine()) {
        yio_channel_yield(ioc, condition);
    } else {
        yio_channel_wait(ioc, condition);
    }
}

} // namespace

// Returns 1 when the buffers are full, 0 when the stream ends before the first byte, and -1 on an
// error or an end midway. With 8 bytes wanted, reads of 3 and then 0 give -1, while a first read
// of 0 gives 0 and leaves errp unset.
int yio_channel_readv_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp)
{
    unsigned nlocal = (unsigned)niov;
    // The loop consumes its vector as data arrives, so it works on a copy and leaves the caller's
    // const array alone. The pointer in local stays at the start of the allocation for g_free,
    // because iov_discard_front may move local_iov.
    struct iovec *local = g_new(struct iovec, niov ? niov : 1);
    struct iovec *local_iov = local;
    nlocal = iov_copy(local_iov, nlocal, iov, (unsigned)niov, 0, iov_size(iov, (unsigned)niov));
    bool partial = false;
    int ret = 1;

    while (nlocal > 0) {
        ssize_t len = yio_channel_readv(ioc, local_iov, nlocal, errp);
        // Tested ahead of the error check so that would-block leads to a wait and another attempt,
        // not to a failure.
        if (len == YIO_CHANNEL_WOULD_BLOCK) {
            yio_channel_wait_for(ioc, G_IO_IN);
            continue;
        }
        if (len < 0) {
            ret = -1;
            break;
        }
        if (len == 0) {
            if (partial) {
                error_setg(errp, "Unexpected end-of-file before all bytes were read");
                ret = -1;
            } else {
                ret = 0;
            }
            break;
        }
        partial = true;
        // Drops the bytes just received, so the next read continues behind them: after 3 of 8
        // bytes, 5 remain to be filled.
        iov_discard_front(&local_iov, &nlocal, (size_t)len);
    }
    g_free(local);
    return ret;
}

int yio_channel_readv_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    int ret = yio_channel_readv_all_eof(ioc, iov, niov, errp);
    // The call above sets no error for an end before the first byte, so one is set here. The
    // results 1, 0 and -1 thus become 0, -1 and -1.
    if (ret == 0) {
        error_setg(errp, "Unexpected end-of-file before all bytes were read");
        return -1;
    }
    return ret == 1 ? 0 : ret;
}

// Returns 0 once the data is written and flushed, or -1 as soon as a write fails. A failure can
// come after part of the data has gone out, and the caller is not told how much.
int yio_channel_writev_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    unsigned nlocal = (unsigned)niov;
    struct iovec *local = g_new(struct iovec, niov ? niov : 1);
    struct iovec *local_iov = local;
    nlocal = iov_copy(local_iov, nlocal, iov, (unsigned)niov, 0, iov_size(iov, (unsigned)niov));
    int ret = 0;

    while (nlocal > 0) {
        ssize_t len = yio_channel_writev(ioc, local_iov, nlocal, errp);
        if (len == YIO_CHANNEL_WOULD_BLOCK) {
            yio_channel_wait_for(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            ret = -1;
            break;
        }
        iov_discard_front(&local_iov, &nlocal, (size_t)len);
    }
    g_free(local);
    // The size is taken from the caller's untouched vector, because the working copy has been used
    // up by now. An empty write skips the flush, and a failed flush becomes the result of the
    // whole call.
    if (ret == 0 && iov_size(iov, (unsigned)niov)) {
        ret = yio_channel_flush(ioc, errp);
    }
    return ret;
}

int yio_channel_flush(YIOChannel *ioc, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // A class without the hook counts as having nothing to flush, which is success.
    return klass->io_flush ? klass->io_flush(ioc, errp) : 0;
}

int yio_channel_read_all_eof(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = { .iov_base = buf, .iov_len = buflen };
    return yio_channel_readv_all_eof(ioc, &iov, 1, errp);
}

int yio_channel_read_all(YIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = { .iov_base = buf, .iov_len = buflen };
    return yio_channel_readv_all(ioc, &iov, 1, errp);
}

int yio_channel_write_all(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = { .iov_base = (char *)buf, .iov_len = buflen };
    return yio_channel_writev_all(ioc, &iov, 1, errp);
}

int yio_channel_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    // Called without a null test, as are io_close, io_readv, io_writev and io_create_watch, so a
    // concrete class has to supply these hooks.
    return YIO_CHANNEL_GET_CLASS(ioc)->io_set_blocking(ioc, enabled, errp);
}

int yio_channel_close(YIOChannel *ioc, Error **errp)
{
    return YIO_CHANNEL_GET_CLASS(ioc)->io_close(ioc, errp);
}

int yio_channel_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // A missing hook is reported as an error, since returning success would let the caller believe
    // that the data path had been stopped.
    if (!klass->io_shutdown) {
        error_setg(errp, "Data path shutdown not supported");
        return -1;
    }
    return klass->io_shutdown(ioc, how, errp);
}

void yio_channel_set_cork(YIOChannel *ioc, bool enabled)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    // Corking is optional: without the hook the request is dropped, and the caller gets no sign of
    // it. The delay setting below works likewise.
    if (klass->io_set_cork) {
        klass->io_set_cork(ioc, enabled);
    }
}

void yio_channel_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_delay) {
        klass->io_set_delay(ioc, enabled);
    }
}

off_t yio_channel_io_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_seek) {
        error_setg(errp, "Channel does not support random access");
        return -1;
    }
    return klass->io_seek(ioc, offset, whence, errp);
}

// The caller owns the returned reference and must drop it, even after attaching the source to a
// context.
GSource *yio_channel_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    GSource *source = YIO_CHANNEL_GET_CLASS(ioc)->io_create_watch(ioc, condition);
    if (ioc->name) {
        g_source_set_name(source, ioc->name);
    }
    return source;
}

guint yio_channel_add_watch_full(YIOChannel *ioc, GIOCondition condition, YIOChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify,
                                 GMainContext *context)
{
    GSource *source = yio_channel_create_watch(ioc, condition);
    // GSourceFunc is only a carrier type here. The source's dispatch code has to call the function
    // with the YIOChannelFunc signature, so a source that calls it as a plain GSourceFunc would
    // pass the wrong arguments.
    g_source_set_callback(source, (GSourceFunc)(void *)func, user_data, notify);
    guint id = g_source_attach(source, context);
    // Attaching gave the context its own reference, so this drops only the creator's. The watch
    // then lives until it is removed or its callback returns FALSE.
    g_source_unref(source);
    return id;
}

guint yio_channel_add_watch(YIOChannel *ioc, GIOCondition condition, YIOChannelFunc func,
                            gpointer user_data, GDestroyNotify notify)
{
    // A null context means GLib's default main context.
    return yio_channel_add_watch_full(ioc, condition, func, user_data, notify, nullptr);
}

GSource *yio_channel_add_watch_source(YIOChannel *ioc, GIOCondition condition,
                                      YIOChannelFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext *context)
{
    guint id = yio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource *source = g_main_context_find_source_by_id(context, id);
    // The lookup returns a borrowed pointer, so a reference is added for the caller, who must
    // release it with g_source_unref.
    g_source_ref(source);
    return source;
}

void yio_channel_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                    IOHandler *io_write, void *opaque)
{
    YIOChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    /* A channel that never blocks (the buffer channel) has no descriptor to
     * watch and no hook. */
    if (klass->io_set_aio_fd_handler) {
        klass->io_set_aio_fd_handler(ioc, ctx, io_read, io_write, opaque);
    }
}

namespace {

void yio_channel_restart_read(void *opaque);
void yio_channel_restart_write(void *opaque);

/* Registers a handler for each direction with a parked coroutine; none removes. */
void yio_channel_set_aio_fd_handlers(YIOChannel *ioc)
{
    AioContext *ctx = ioc->ctx ? ioc->ctx : iohandler_get_aio_context();
    // Both directions are worked out afresh on each call because they are registered as a pair. If
    // a reader resumes while a writer is still parked, rd becomes null and wr stays set, so the
    // writer keeps its handler.
    IOHandler *rd = ioc->read_coroutine ? yio_channel_restart_read : nullptr;
    IOHandler *wr = ioc->write_coroutine ? yio_channel_restart_write : nullptr;
    yio_channel_set_aio_fd_handler(ioc, ctx, rd, wr, ioc);
}

void yio_channel_restart_read(void *opaque)
{
    YIOChannel *ioc = (YIOChannel *)opaque;
    Coroutine *co = ioc->read_coroutine;
    // The field is cleared first so that the re-registration drops the read handler. Both steps
    // come before the wake because the coroutine may park again at once, and yio_channel_yield
    // asserts that the field is null.
    ioc->read_coroutine = nullptr;
    yio_channel_set_aio_fd_handlers(ioc);
    aio_co_wake(co);
}

void yio_channel_restart_write(void *opaque)
{
    YIOChannel *ioc = (YIOChannel *)opaque;
    Coroutine *co = ioc->write_coroutine;
    // Same order as for reading: clear, register again, then wake. A parked reader keeps its
    // handler throughout.
    ioc->write_coroutine = nullptr;
    yio_channel_set_aio_fd_handlers(ioc);
    aio_co_wake(co);
}

} // namespace

// Resumes parked coroutines without waiting for the descriptor to become ready. The bits are
// tested separately, so G_IO_IN | G_IO_OUT with only a writer parked restarts just the writer.
void yio_channel_wake(YIOChannel *ioc, GIOCondition condition)
{
    if ((condition & G_IO_IN) && ioc->read_coroutine) {
        yio_channel_restart_read(ioc);
    }
    if ((condition & G_IO_OUT) && ioc->write_coroutine) {
        yio_channel_restart_write(ioc);
    }
}

void yio_channel_attach_aio_context(YIOChannel *ioc, AioContext *ctx)
{
    // A parked coroutine has its handler registered in the current context. Switching contexts
    // under it would send later updates to the new one and leave the old registration behind.
    yvor_assert(!ioc->read_coroutine);
    yvor_assert(!ioc->write_coroutine);
    ioc->ctx = ctx;
}

void yio_channel_detach_aio_context(YIOChannel *ioc)
{
    // The order matters: with both fields null, the next call removes both handlers, and ctx must
    // still be set then so that they are removed from the context that holds them.
    ioc->read_coroutine = nullptr;
    ioc->write_coroutine = nullptr;
    yio_channel_set_aio_fd_handlers(ioc);
    ioc->ctx = nullptr;
}

// The condition must be exactly G_IO_IN or G_IO_OUT; a combination of the two aborts. One
// coroutine may be parked per direction, so a reader and a writer can wait at the same time, but
// two readers cannot.
void coroutine_fn yio_channel_yield(YIOChannel *ioc, GIOCondition condition)
{
    yvor_assert(yvor_in_coroutine());
    if (condition == G_IO_IN) {
        yvor_assert(!ioc->read_coroutine);
        ioc->read_coroutine = yvor_coroutine_self();
    } else if (condition == G_IO_OUT) {
        yvor_assert(!ioc->write_coroutine);
        ioc->write_coroutine = yvor_coroutine_self();
    } else {
        abort();
    }
    // The handlers are chosen from the coroutine fields, so this has to follow the assignment
    // above. It also has to precede the yield, as nothing would otherwise be armed to resume this
    // coroutine.
    yio_channel_set_aio_fd_handlers(ioc);
    yvor_coroutine_yield();
}

namespace {

gboolean yio_channel_wait_complete(YIOChannel *, GIOCondition, gpointer opaque)
{
    g_main_loop_quit((GMainLoop *)opaque);
    // FALSE makes GLib remove the source, so the watch fires once.
    return FALSE;
}

} // namespace

void yio_channel_wait(YIOChannel *ioc, GIOCondition condition)
{
    // A fresh context holds nothing but this one watch, so blocking here does not dispatch
    // unrelated sources from the default context.
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    GSource *source = yio_channel_create_watch(ioc, condition);
    g_source_set_callback(source, (GSourceFunc)(void *)yio_channel_wait_complete, loop, nullptr);
    g_source_attach(source, ctxt);
    g_main_loop_run(loop);
    g_source_unref(source);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
}

namespace {

void yio_channel_finalize(Object *obj)
{
    YIOChannel *ioc = YIO_CHANNEL(obj);
    g_free(ioc->name);
    // The event handle is optional, but once set it belongs to the channel and is closed with it.
    if (ioc->event) {
        CloseHandle(ioc->event);
    }
}

// The type is abstract, so only subclasses can be instantiated; class_size makes room for the hook
// table that they fill in.
const TypeInfo yio_channel_info = {
    .name = TYPE_YIO_CHANNEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIOChannel),
    .instance_finalize = yio_channel_finalize,
    .abstract = true,
    .class_size = sizeof(YIOChannelClass),
};

} // namespace

void yio_channel_register_types(void)
{
    type_register_static(&yio_channel_info);
}
