/*
 * NBD helpers shared by the client and the server: the name tables, the two
 * error-number maps, discarding bytes from a channel and the completion of a
 * TLS handshake that a nested main loop waits for.
 */
#include "yvor/osdep.h"

#include <cerrno>

#include "io/task.h"
#include "nbd/nbd.h"
#include "yvor/error.h"

// These helpers keep no state between calls: what they change belongs to the caller, namely the
// channel position, the Error and the handshake record. The lookup functions return string
// literals, which nobody may free, and answer a value they don't list with a placeholder instead
// of null, so a number sent by the peer can go straight into a message. The two error maps
// translate between protocol and host numbers at the wire boundary, and both lose detail. The last
// three functions refuse with -ENOTSUP.
int nbd_drop(YIOChannel *ioc, size_t size, Error **errp)
{
    char small[1024];
    char *buffer = small;
    size_t buffer_size = sizeof(small);
    // Up to 1024 bytes fit the stack buffer; more takes a heap buffer capped at 65536, so a huge
    // size costs reads, not memory. 150000 bytes go as 65536, 65536 and 18928.
    if (size > sizeof(small)) {
        buffer_size = MIN(size, (size_t)65536);
        buffer = (char *)g_malloc(buffer_size);
    }
    int ret = 0;
    while (size > 0) {
        size_t count = MIN(size, buffer_size);
        // After a failure the bytes already read are gone, so the stream position is lost and the
        // drop can't be repeated with the same size. Leaving by break still reaches the free
        // below.
        if (yio_channel_read_all(ioc, buffer, count, errp) < 0) {
            ret = -EIO;
            break;
        }
        size -= count;
    }
    if (buffer != small) {
        g_free(buffer);
    }
    return ret;
}

void nbd_tls_handshake(YIOTask *task, void *opaque)
{
    NBDTLSHandshakeData *data = (NBDTLSHandshakeData *)opaque;
    yio_task_propagate_error(task, &data->error);
    data->complete = true;
    // A null loop means nobody is waiting in one. A quit before the loop runs has no lasting
    // effect, so the waiter must test complete before running it.
    if (data->loop) {
        g_main_loop_quit(data->loop);
    }
}

const char *nbd_opt_lookup(uint32_t opt)
{
    switch (opt) {
    case NBD_OPT_EXPORT_NAME:
        return "export name";
    case NBD_OPT_ABORT:
        return "abort";
    case NBD_OPT_LIST:
        return "list";
    case NBD_OPT_STARTTLS:
        return "starttls";
    case NBD_OPT_INFO:
        return "info";
    case NBD_OPT_GO:
        return "go";
    case NBD_OPT_STRUCTURED_REPLY:
        return "structured reply";
    case NBD_OPT_LIST_META_CONTEXT:
        return "list meta context";
    case NBD_OPT_SET_META_CONTEXT:
        return "set meta context";
    default:
        return "<unknown>";
    }
}

const char *nbd_rep_lookup(uint32_t rep)
{
    switch (rep) {
    case NBD_REP_ACK:
        return "ack";
    case NBD_REP_SERVER:
        return "server";
    case NBD_REP_INFO:
        return "info";
    case NBD_REP_META_CONTEXT:
        return "meta context";
    case NBD_REP_ERR_UNSUP:
        return "unsupported";
    case NBD_REP_ERR_POLICY:
        return "denied by policy";
    case NBD_REP_ERR_INVALID:
        return "invalid";
    case NBD_REP_ERR_PLATFORM:
        return "platform lacks support";
    case NBD_REP_ERR_TLS_REQD:
        return "TLS required";
    // A listed code for a missing export, distinct from the default's "<unknown>" for an unlisted
    // reply.
    case NBD_REP_ERR_UNKNOWN:
        return "export unknown";
    case NBD_REP_ERR_SHUTDOWN:
        return "server shutting down";
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        return "block size required";
    default:
        return "<unknown>";
    }
}

const char *nbd_info_lookup(uint16_t info)
{
    switch (info) {
    case NBD_INFO_EXPORT:
        return "export";
    case NBD_INFO_NAME:
        return "name";
    case NBD_INFO_DESCRIPTION:
        return "description";
    case NBD_INFO_BLOCK_SIZE:
        return "block size";
    default:
        return "<unknown>";
    }
}

// The server calls this for bad flags before it has rejected unknown types, so the default is
// reachable.
const char *nbd_cmd_lookup(uint16_t cmd)
{
    switch (cmd) {
    case NBD_CMD_READ:
        return "read";
    case NBD_CMD_WRITE:
        return "write";
    case NBD_CMD_DISC:
        return "disconnect";
    case NBD_CMD_FLUSH:
        return "flush";
    case NBD_CMD_TRIM:
        return "trim";
    case NBD_CMD_WRITE_ZEROES:
        return "write zeroes";
    case NBD_CMD_BLOCK_STATUS:
        return "block status";
    default:
        return "<unknown>";
    }
}

const char *nbd_reply_type_lookup(uint16_t type)
{
    switch (type) {
    case NBD_REPLY_TYPE_NONE:
        return "none";
    case NBD_REPLY_TYPE_OFFSET_DATA:
        return "data";
    case NBD_REPLY_TYPE_OFFSET_HOLE:
        return "hole";
    case NBD_REPLY_TYPE_BLOCK_STATUS:
        return "block status";
    case NBD_REPLY_TYPE_ERROR:
        return "generic error";
    case NBD_REPLY_TYPE_ERROR_OFFSET:
        return "error at offset";
    default:
        // An unlisted type can still be recognised as an error.
        return nbd_reply_type_is_error(type) ? "<unknown error>" : "<unknown>";
    }
}

// Expects protocol numbers; convert a host errno with system_errno_to_nbd_errno first.
const char *nbd_err_lookup(int err)
{
    switch (err) {
    case NBD_SUCCESS:
        return "success";
    case NBD_EPERM:
        return "EPERM";
    case NBD_EIO:
        return "EIO";
    case NBD_ENOMEM:
        return "ENOMEM";
    case NBD_EINVAL:
        return "EINVAL";
    case NBD_ENOSPC:
        return "ENOSPC";
    case NBD_EOVERFLOW:
        return "EOVERFLOW";
    case NBD_ESHUTDOWN:
        return "ESHUTDOWN";
    default:
        return "<unknown>";
    }
}

int nbd_errno_to_system_errno(int err)
{
    switch (err) {
    case NBD_SUCCESS:
        return 0;
    case NBD_EPERM:
        return EPERM;
    case NBD_EIO:
        return EIO;
    case NBD_ENOMEM:
        return ENOMEM;
    case NBD_EINVAL:
        return EINVAL;
    case NBD_ENOSPC:
        return ENOSPC;
    case NBD_EOVERFLOW:
        return EOVERFLOW;
    case NBD_ESHUTDOWN:
        return ESHUTDOWN;
    // An unlisted error must not turn into 0, which would read as success.
    default:
        return EINVAL;
    }
}

// Takes positive numbers, so callers negate a -errno result first; a negative one would land in
// the default.
int system_errno_to_nbd_errno(int err)
{
    switch (err) {
    case 0:
        return NBD_SUCCESS;
    case EPERM:
    // EROFS shares a protocol number with EPERM, so it comes back as EPERM on the other side.
    case EROFS:
        return NBD_EPERM;
    case EIO:
        return NBD_EIO;
    case ENOMEM:
        return NBD_ENOMEM;
    case EFBIG:
    case ENOSPC:
        return NBD_ENOSPC;
    case EOVERFLOW:
        return NBD_EOVERFLOW;
    case ESHUTDOWN:
        return NBD_ESHUTDOWN;
    // Every other nonzero errno, such as ENOMEDIUM, stays an error; the server's structured error
    // reply asserts a nonzero result.
    default:
        return NBD_EINVAL;
    }
}

int nbd_init(int fd, YIOChannelSocket *sioc, NBDExportInfo *info, Error **errp)
{
    (void)fd;
    (void)sioc;
    (void)info;
    error_setg(errp, "nbd_init is only supported on Linux");
    return -ENOTSUP;
}

int nbd_client(int fd)
{
    (void)fd;
    // Without an Error parameter, the return value is the only report; fd is left untouched.
    return -ENOTSUP;
}

int nbd_disconnect(int fd)
{
    (void)fd;
    return -ENOTSUP;
}
