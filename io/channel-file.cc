/*
 * The file, command and buffer channels.
 */
#include "io/channel-file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include "yvor/error.h"
#include "yvor/oslib-socket.h"
#include "yvor/oslib.h"

namespace {

/* readv with EINTR repeated; would-block as YIO_CHANNEL_WOULD_BLOCK. */
ssize_t fd_readv(int fd, const struct iovec *iov, size_t niov, const char *what, Error **errp)
{
    for (;;) {
        ssize_t ret = ::readv(fd, iov, (int)niov);
        // Zero is passed on as a plain result; for a file or pipe it means end of data, which
        // callers must keep apart from would-block.
        if (ret >= 0) {
            return ret;
        }
        // Would-block is a normal outcome on a non-blocking descriptor, so errp stays untouched;
        // only the -1 return comes with an error set.
        if (errno == EAGAIN) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        if (errno != EINTR) {
            error_setg_errno(errp, errno, "Unable to read from %s", what);
            return -1;
        }
    }
}

/*
 * writev with EINTR repeated. SIGPIPE is held back for the calling thread
 * around the write, so that a closed pipe gives EPIPE rather than killing the
 * host; a signal raised here is consumed before the mask is restored.
 */
ssize_t fd_writev(int fd, const struct iovec *iov, size_t niov, const char *what, Error **errp)
{
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Records whether a SIGPIPE was already waiting before this write. Pending standard signals do
    // not queue, so one raised by the write would merge with the earlier one, and consuming it
    // would swallow a signal that belongs to someone else.
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t ret;
    int err = 0;
    for (;;) {
        ret = ::writev(fd, iov, (int)niov);
        // A result of 0 counts as success only when no vectors were passed. A short count is
        // returned as it is, so the caller has to send the remainder.
        if (ret > 0 || (ret == 0 && niov == 0)) {
            break;
        }
        // errno is saved at once because the signal calls below may overwrite it before the error
        // is reported.
        err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err == EPIPE && !was_pending) {
            // The zero timeout makes this a poll: it removes the pending SIGPIPE if there is one
            // and never sleeps.
            struct timespec zero = { 0, 0 };
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        break;
    }
    // Restoring the mask comes last; unblocking while the SIGPIPE of this write was still pending
    // would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (ret > 0 || (ret == 0 && niov == 0)) {
        return ret;
    }
    if (err == EAGAIN) {
        return YIO_CHANNEL_WOULD_BLOCK;
    }
    error_setg_errno(errp, err, "Unable to write to %s", what);
    return -1;
}

void fd_set_blocking(int fd, bool enabled)
{
    if (enabled) {
        yvor_set_block(fd);
    } else {
        yvor_set_nonblock(fd);
    }
}

/* ---- file ---- */

void yio_channel_file_init(Object *obj)
{
    // 0 is a valid descriptor, so "none" has to be -1; the finalizer relies on this to skip the
    // close when no descriptor was ever stored.
    YIO_CHANNEL_FILE(obj)->fd = -1;
}

// Closes the descriptor if the channel still holds one. A successful explicit close leaves -1
// behind, so the number, which the system may have reused by then, is not closed twice.
void yio_channel_file_finalize(Object *obj)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(obj);
    if (fioc->fd != -1) {
        yvor_close(fioc->fd);
        fioc->fd = -1;
    }
}

ssize_t yio_channel_file_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                               size_t *, Error **errp)
{
    return fd_readv(YIO_CHANNEL_FILE(ioc)->fd, iov, niov, "file", errp);
}

ssize_t yio_channel_file_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                size_t, Error **errp)
{
    return fd_writev(YIO_CHANNEL_FILE(ioc)->fd, iov, niov, "file", errp);
}

// Ignores the error argument and reports success without checking the outcome of the mode change.
int yio_channel_file_set_blocking(YIOChannel *ioc, bool enabled, Error **)
{
    fd_set_blocking(YIO_CHANNEL_FILE(ioc)->fd, enabled);
    return 0;
}

// Returns the resulting position from the start of the file, whatever whence was, so an offset of
// 0 with SEEK_CUR just reports the current position. Descriptors that cannot seek, such as pipes,
// fail here with ESPIPE.
off_t yio_channel_file_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    off_t ret = lseek(YIO_CHANNEL_FILE(ioc)->fd, offset, whence);
    if (ret == (off_t)-1) {
        error_setg_errno(errp, errno, "Unable to seek to offset %lld whence %d in file",
                         (long long)offset, whence);
        return -1;
    }
    return ret;
}

int yio_channel_file_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    if (yvor_close(fioc->fd) < 0) {
        error_setg_errno(errp, errno, "Unable to close file");
        return -1;
    }
    fioc->fd = -1;
    return 0;
}

GSource *yio_channel_file_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    return yio_channel_create_fd_watch(ioc, YIO_CHANNEL_FILE(ioc)->fd, condition);
}

void yio_channel_file_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                         IOHandler *io_write, void *opaque)
{
    aio_set_fd_handler(ctx, YIO_CHANNEL_FILE(ioc)->fd, false, io_read, io_write, nullptr,
                       opaque);
}

void yio_channel_file_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    k->io_writev = yio_channel_file_writev;
    k->io_readv = yio_channel_file_readv;
    k->io_close = yio_channel_file_close;
    k->io_create_watch = yio_channel_file_create_watch;
    k->io_set_blocking = yio_channel_file_set_blocking;
    k->io_seek = yio_channel_file_seek;
    k->io_set_aio_fd_handler = yio_channel_file_set_aio_fd_handler;
}

const TypeInfo yio_channel_file_info = {
    .name = TYPE_YIO_CHANNEL_FILE,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelFile),
    .instance_init = yio_channel_file_init,
    .instance_finalize = yio_channel_file_finalize,
    .class_init = yio_channel_file_class_init,
};

/* ---- command ---- */

void yio_channel_command_init(Object *obj)
{
    // Both descriptors start at -1 so that finalizing a channel that was never filled in closes
    // nothing.
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(obj);
    cioc->readfd = -1;
    cioc->writefd = -1;
    cioc->pid = -1;
}

/* Closes both descriptors (a shared one once); 0, or -1 with errno. */
int yio_channel_command_close_fds(YIOChannelCommand *cioc)
{
    int ret = 0, err = 0;
    // errno is copied right after each failing close, since the next close may change it. If both
    // fail, the second error is the one reported.
    if (cioc->readfd != -1 && yvor_close(cioc->readfd) < 0) {
        ret = -1;
        err = errno;
    }
    // One descriptor may serve both directions, as with a socket. With readfd and writefd both 5,
    // the first test closes 5 and this comparison skips it; readfd must therefore keep its value
    // until after this test.
    if (cioc->writefd != -1 && cioc->writefd != cioc->readfd && yvor_close(cioc->writefd) < 0) {
        ret = -1;
        err = errno;
    }
    cioc->readfd = -1;
    cioc->writefd = -1;
    // Hands the saved error to the caller, which builds its message from errno; after success
    // errno is 0.
    errno = err;
    return ret;
}

// Can follow an explicit close without harm, because the helper resets both descriptors to -1. A
// close failure is dropped here, as a finalizer has nowhere to report it.
void yio_channel_command_finalize(Object *obj)
{
    yio_channel_command_close_fds(YIO_CHANNEL_COMMAND(obj));
}

ssize_t yio_channel_command_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                                  size_t *, Error **errp)
{
    return fd_readv(YIO_CHANNEL_COMMAND(ioc)->readfd, iov, niov, "command", errp);
}

ssize_t yio_channel_command_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                   size_t, Error **errp)
{
    return fd_writev(YIO_CHANNEL_COMMAND(ioc)->writefd, iov, niov, "command", errp);
}

int yio_channel_command_set_blocking(YIOChannel *ioc, bool enabled, Error **)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    fd_set_blocking(cioc->readfd, enabled);
    fd_set_blocking(cioc->writefd, enabled);
    return 0;
}

int yio_channel_command_close(YIOChannel *ioc, Error **errp)
{
    if (yio_channel_command_close_fds(YIO_CHANNEL_COMMAND(ioc)) < 0) {
        error_setg_errno(errp, errno, "Unable to close command");
        return -1;
    }
    return 0;
}

// Reading and writing may use different descriptors, so the watch is given both, unlike the
// single-descriptor watch of the file channel.
GSource *yio_channel_command_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    return yio_channel_create_fd_pair_watch(ioc, cioc->readfd, cioc->writefd, condition);
}

void yio_channel_command_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx,
                                            IOHandler *io_read, IOHandler *io_write,
                                            void *opaque)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(ioc);
    // Each direction is registered on its own descriptor, with the other direction's handler left
    // null, so that readiness of one end does not run the handler meant for the other.
    aio_set_fd_handler(ctx, cioc->readfd, false, io_read, nullptr, nullptr, opaque);
    aio_set_fd_handler(ctx, cioc->writefd, false, nullptr, io_write, nullptr, opaque);
}

// io_seek is left unset here, whereas the file and buffer channels provide it.
void yio_channel_command_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    k->io_writev = yio_channel_command_writev;
    k->io_readv = yio_channel_command_readv;
    k->io_close = yio_channel_command_close;
    k->io_create_watch = yio_channel_command_create_watch;
    k->io_set_blocking = yio_channel_command_set_blocking;
    k->io_set_aio_fd_handler = yio_channel_command_set_aio_fd_handler;
}

const TypeInfo yio_channel_command_info = {
    .name = TYPE_YIO_CHANNEL_COMMAND,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelCommand),
    .instance_init = yio_channel_command_init,
    .instance_finalize = yio_channel_command_finalize,
    .class_init = yio_channel_command_class_init,
};

/* ---- buffer ---- */

void yio_channel_buffer_free_data(YIOChannelBuffer *bioc)
{
    // Resetting the pointer and all three counters together leaves a valid empty buffer: a later
    // write allocates afresh, and a second call is harmless because g_free accepts null.
    g_free(bioc->data);
    bioc->data = nullptr;
    bioc->capacity = bioc->usage = bioc->offset = 0;
}

void yio_channel_buffer_finalize(Object *obj)
{
    yio_channel_buffer_free_data(YIO_CHANNEL_BUFFER(obj));
}

// Copies from the current position and advances it, returning 0 at the end of the data rather than
// would-block. With usage 10, offset 4 and vectors of 4 and 8 bytes, it copies 4, then 2, and
// returns 6 with the offset at 10.
ssize_t yio_channel_buffer_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                                 size_t *, Error **)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);
    ssize_t ret = 0;
    // The offset test also protects the subtraction below: after a seek past the end, usage -
    // offset would wrap to a huge size.
    for (size_t i = 0; i < niov && bioc->offset < bioc->usage; i++) {
        size_t want = MIN(iov[i].iov_len, bioc->usage - bioc->offset);
        memcpy(iov[i].iov_base, bioc->data + bioc->offset, want);
        bioc->offset += want;
        ret += (ssize_t)want;
    }
    return ret;
}

// Writes at the current position, overwriting or extending the data, and takes the whole request
// or nothing. With usage 4, offset 10 and 3 bytes to write, capacity grows to at least 13, bytes 4
// to 9 become zero, and usage and offset both end at 13.
ssize_t yio_channel_buffer_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                  size_t, Error **errp)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    // A position sought far past the end must not wrap the size computation.
    if (total > SIZE_MAX - bioc->offset) {
        error_setg_errno(errp, EFBIG, "Unable to write to buffer");
        return -1;
    }
    // Growth is to the exact size needed, with no spare room. g_realloc may move the block, so
    // pointers into data do not survive a write; it aborts the process when memory runs out.
    if (bioc->offset + total > bioc->capacity) {
        bioc->capacity = bioc->offset + total;
        bioc->data = (uint8_t *)g_realloc(bioc->data, bioc->capacity);
    }
    // A seek past the end leaves a gap that g_realloc does not clear; it is zeroed so that readers
    // do not get leftover heap bytes.
    if (bioc->usage < bioc->offset) {
        memset(bioc->data + bioc->usage, 0, bioc->offset - bioc->usage);
        bioc->usage = bioc->offset;
    }
    for (size_t i = 0; i < niov; i++) {
        memcpy(bioc->data + bioc->offset, iov[i].iov_base, iov[i].iov_len);
        bioc->offset += iov[i].iov_len;
        // Overwriting inside existing data must not shorten it: with usage 10, writing 3 bytes at
        // offset 2 moves the offset to 5 and keeps usage at 10.
        bioc->usage = MAX(bioc->usage, bioc->offset);
    }
    return (ssize_t)total;
}

// Nothing to switch: buffer reads and writes complete at once in either mode.
int yio_channel_buffer_set_blocking(YIOChannel *, bool, Error **)
{
    return 0;
}

// Takes the offset as an absolute position, whatever whence says. No memory is touched, even past
// the end; the next write allocates and zero-fills the gap, while a read there returns 0. Reads
// and writes share this one position, so data just written must be sought back to before it can be
// read.
off_t yio_channel_buffer_seek(YIOChannel *ioc, off_t offset, int, Error **errp)
{
    // A negative position has no meaning here and would wrap the size_t offset.
    if (offset < 0) {
        error_setg_errno(errp, EINVAL, "Unable to seek to offset %lld in buffer",
                         (long long)offset);
        return -1;
    }
    YIO_CHANNEL_BUFFER(ioc)->offset = (size_t)offset;
    return offset;
}

int yio_channel_buffer_close(YIOChannel *ioc, Error **)
{
    yio_channel_buffer_free_data(YIO_CHANNEL_BUFFER(ioc));
    return 0;
}

// An event source for a buffer, which has no descriptor to poll. The GSource must stay the first
// member, because glib allocates and passes the structure as a GSource * and the callbacks cast it
// back. bioc is a counted reference, held until the source is finalized.
struct YIOChannelBufferSource {
    GSource parent;
    YIOChannelBuffer *bioc;
    GIOCondition condition;
};

gboolean yio_channel_buffer_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    // A buffer is always ready, so a watch for input or output fires on every loop iteration, even
    // when there is nothing left to read. A watch for other conditions alone, such as G_IO_HUP,
    // never fires; the timeout of -1 then adds no wakeup of its own.
    return !!(((YIOChannelBufferSource *)source)->condition & (G_IO_IN | G_IO_OUT));
}

gboolean yio_channel_buffer_source_check(GSource *source)
{
    return !!(((YIOChannelBufferSource *)source)->condition & (G_IO_IN | G_IO_OUT));
}

gboolean yio_channel_buffer_source_dispatch(GSource *source, GSourceFunc callback,
                                            gpointer user_data)
{
    // glib stores every callback as a GSourceFunc; the cast restores the real signature, so the
    // callback set on this source must be a YIOChannelFunc.
    YIOChannelFunc func = (YIOChannelFunc)(void *)callback;
    YIOChannelBufferSource *s = (YIOChannelBufferSource *)source;
    if (!func) {
        // FALSE tells glib to remove the source, which is also how the callback's own return value
        // below is taken.
        return FALSE;
    }
    // Only the input and output bits are reported: a watch for G_IO_IN | G_IO_HUP calls back with
    // G_IO_IN.
    return func(YIO_CHANNEL(s->bioc), (GIOCondition)(s->condition & (G_IO_IN | G_IO_OUT)),
                user_data);
}

void yio_channel_buffer_source_finalize(GSource *source)
{
    // Drops the reference taken in yio_channel_buffer_create_watch.
    object_unref(OBJECT(((YIOChannelBufferSource *)source)->bioc));
}

GSourceFuncs yio_channel_buffer_source_funcs = {
    yio_channel_buffer_source_prepare,
    yio_channel_buffer_source_check,
    yio_channel_buffer_source_dispatch,
    yio_channel_buffer_source_finalize,
    nullptr,
    nullptr,
};

// Returns an unattached source whose reference belongs to the caller, who sets the callback and
// attaches it.
GSource *yio_channel_buffer_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_buffer_source_funcs, sizeof(YIOChannelBufferSource));
    YIOChannelBufferSource *s = (YIOChannelBufferSource *)source;
    s->bioc = YIO_CHANNEL_BUFFER(ioc);
    // Keeps the buffer alive while the source exists, even if its creator lets go of it first; the
    // source's finalizer gives the reference back.
    object_ref(OBJECT(ioc));
    s->condition = condition;
    return source;
}

// No io_set_aio_fd_handler is set, since there is no descriptor to register with an event-loop
// context.
void yio_channel_buffer_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    k->io_writev = yio_channel_buffer_writev;
    k->io_readv = yio_channel_buffer_readv;
    k->io_close = yio_channel_buffer_close;
    k->io_create_watch = yio_channel_buffer_create_watch;
    k->io_set_blocking = yio_channel_buffer_set_blocking;
    k->io_seek = yio_channel_buffer_seek;
}

const TypeInfo yio_channel_buffer_info = {
    .name = TYPE_YIO_CHANNEL_BUFFER,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelBuffer),
    .instance_finalize = yio_channel_buffer_finalize,
    .class_init = yio_channel_buffer_class_init,
};

} // namespace

// The channel takes over fd: closing or finalizing it closes the descriptor, so the caller must
// not close it as well.
YIOChannelFile *yio_channel_file_new_fd(int fd)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(object_new(TYPE_YIO_CHANNEL_FILE));
    fioc->fd = fd;
    return fioc;
}

YIOChannelFile *yio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(object_new(TYPE_YIO_CHANNEL_FILE));
    fioc->fd = yvor_open(path, flags, mode);
    // The error is built before the unref, whose cleanup could change errno. With fd at -1 the
    // finalizer has nothing to close.
    if (fioc->fd < 0) {
        error_setg_errno(errp, errno, "Unable to open %s", path);
        object_unref(OBJECT(fioc));
        return nullptr;
    }
    return fioc;
}

// Takes the write end first, then the read end; swapping two ints would go unnoticed by the
// compiler. The channel owns both from here on, and the same descriptor may be passed twice.
YIOChannelCommand *yio_channel_command_new_pid(int writefd, int readfd, pid_t pid)
{
    YIOChannelCommand *cioc = YIO_CHANNEL_COMMAND(object_new(TYPE_YIO_CHANNEL_COMMAND));
    cioc->writefd = writefd;
    cioc->readfd = readfd;
    cioc->pid = pid;
    return cioc;
}

// Ignores its arguments and always fails with ENOSYS, so callers must handle null;
// yio_channel_command_new_pid is the way to wrap a command that already runs.
YIOChannelCommand *yio_channel_command_new_spawn(const char *const[], int, Error **errp)
{
    error_setg_errno(errp, ENOSYS, "Command spawn not supported on this platform");
    return nullptr;
}

// capacity only reserves room: usage stays 0, so reads return 0 until something is written. With
// capacity 0 no block is allocated, and the first write of data creates it.
YIOChannelBuffer *yio_channel_buffer_new(size_t capacity)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(object_new(TYPE_YIO_CHANNEL_BUFFER));
    if (capacity) {
        bioc->data = (uint8_t *)g_malloc0(capacity);
        bioc->capacity = capacity;
    }
    return bioc;
}

// Registration has to happen before the constructors above run, because object_new looks the type
// up by its name.
void yio_channel_file_register_types(void)
{
    type_register_static(&yio_channel_file_info);
}

void yio_channel_command_register_types(void)
{
    type_register_static(&yio_channel_command_info);
}

void yio_channel_buffer_register_types(void)
{
    type_register_static(&yio_channel_buffer_info);
}
