/*
 * The NBD server: named exports over block backends, the per-connection
 * negotiation (old style, or fixed new style with its options, TLS,
 * structured replies and the "base:allocation" context), and the request
 * loop that serves reads, writes, flushes, trims, zero writes and block
 * status from coroutines.
 *
 * Everything here runs on the thread of the exports' context, in
 * coroutines; reference counts and request counts are plain integers used
 * only on that thread. The one exception is the copy of large replies into
 * the socket, which a pool worker, the client's sender, may do while the
 * replies' coroutines wait (nbd_sender_run); the sender touches only the
 * socket, the client's send queue and the replies in it.
 *
 * Rules that keep a hostile or broken client from hurting the server or
 * the other clients:
 *  (1) every length, count and offset a client sends is checked against
 *      what is left of its option, the name limit, NBD_MAX_BUFFER_SIZE or
 *      the export size before it sizes a buffer or a loop;
 *  (2) a client has at most MAX_NBD_REQUESTS requests and at most
 *      NBD_SERVER_PAYLOAD_BUDGET payload bytes allocated at once; the next
 *      request is not read until both allow it;
 *  (3) the next request is read only once the current one's payload has
 *      been consumed, so payload bytes are never taken for a request;
 *  (4) a failure of one client closes that client only.
 */
#include "yvor/osdep.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>

#include "block/block.h"
#include "block/nbd.h"
#include "block/thread-pool.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "io/task.h"
#include "nbd/nbd.h"
#include "win32/winsock-events.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"
#include "yvor/oslib.h"

namespace {

/* Transmission flags every export announces; structured replies add DF. */
constexpr uint16_t kBaseTransmissionFlags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH |
                                            NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_TRIM |
                                            NBD_FLAG_SEND_WRITE_ZEROES;
static_assert(kBaseTransmissionFlags == 0x6d, "base transmission flags");

/* Option error texts are formatted from bounded parts (names of at most
 * NBD_SERVER_MAX_NAME bytes); anything longer is a fault of this file. */
constexpr size_t kMaxErrorText = 4096;

/* One request in flight. */
struct NBDRequestData {
    NBDClient *client;
    uint8_t *data;   /* payload buffer (backend's aligned allocator) or null */
    uint32_t budget; /* payload bytes counted against the client's budget */
    bool complete;   /* the request's payload has been consumed */
};

YTailq<NBDExport, &NBDExport::next> exports;

void client_close(NBDClient *client, bool negotiated);
void nbd_client_receive_next_request(NBDClient *client);

/* ---- option replies ---- */

/* Writes an option reply header for the current option. 0 or -EIO. */
int coroutine_fn nbd_negotiate_send_rep_len(NBDClient *client, uint32_t type, uint32_t len,
                                            Error **errp)
{
    yvor_assert(len < NBD_MAX_BUFFER_SIZE);
    uint8_t rep[sizeof(NBDOptionReply)];
    nbd_st64(rep, NBD_OPTION_REPLY_MAGIC);
    nbd_st32(rep + 8, client->opt);
    nbd_st32(rep + 12, type);
    nbd_st32(rep + 16, len);
    if (yio_channel_write_all(client->ioc, (const char *)rep, sizeof(rep), errp) < 0) {
        return -EIO;
    }
    return 0;
}

int coroutine_fn nbd_negotiate_send_rep(NBDClient *client, uint32_t type, Error **errp)
{
    return nbd_negotiate_send_rep_len(client, type, 0, errp);
}

int coroutine_fn G_GNUC_PRINTF(4, 0)
    nbd_negotiate_send_rep_verr(NBDClient *client, uint32_t type, Error **errp, const char *fmt,
                                va_list va)
{
    g_autofree char *msg = g_strdup_vprintf(fmt, va);
    size_t len = strlen(msg);
    yvor_assert(len < kMaxErrorText);
    int ret = nbd_negotiate_send_rep_len(client, type, (uint32_t)len, errp);
    if (ret < 0) {
        return ret;
    }
    if (yio_channel_write_all(client->ioc, msg, len, errp) < 0) {
        error_prepend(errp, "write failed (error message): ");
        return -EIO;
    }
    return 0;
}

int coroutine_fn G_GNUC_PRINTF(4, 5)
    nbd_negotiate_send_rep_err(NBDClient *client, uint32_t type, Error **errp, const char *fmt,
                               ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

/* Discards the rest of the option, then sends an error reply of `type`. */
int coroutine_fn G_GNUC_PRINTF(4, 0)
    nbd_opt_vdrop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, va_list va)
{
    int ret = nbd_drop(client->ioc, client->optlen, errp);
    client->optlen = 0;
    if (ret < 0) {
        return ret;
    }
    return nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
}

int coroutine_fn G_GNUC_PRINTF(4, 5)
    nbd_opt_drop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

int coroutine_fn G_GNUC_PRINTF(3, 4)
    nbd_opt_invalid(NBDClient *client, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, NBD_REP_ERR_INVALID, errp, fmt, va);
    va_end(va);
    return ret;
}

/* Answers an option that carries bytes it should not; when `fatal`, the
 * negotiation fails too once the reply went out. */
int coroutine_fn nbd_reject_length(NBDClient *client, bool fatal, Error **errp)
{
    yvor_assert(client->optlen);
    const char *name = nbd_opt_lookup(client->opt);
    int ret = nbd_opt_invalid(client, errp, "option '%s' has unexpected length", name);
    if (fatal && !ret) {
        error_setg(errp, "option '%s' has unexpected length", name);
        return -EINVAL;
    }
    return ret;
}

/* Reads `size` bytes of the current option: 1 when read, 0 when the option
 * was too short (answered), negative on a channel failure. */
int coroutine_fn nbd_opt_read(NBDClient *client, void *buffer, size_t size, Error **errp)
{
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s",
                               nbd_opt_lookup(client->opt));
    }
    client->optlen -= size;
    if (yio_channel_read_all(client->ioc, (char *)buffer, size, errp) < 0) {
        return -EIO;
    }
    return 1;
}

/* As nbd_opt_read, discarding the bytes. */
int coroutine_fn nbd_opt_skip(NBDClient *client, size_t size, Error **errp)
{
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s",
                               nbd_opt_lookup(client->opt));
    }
    client->optlen -= size;
    return nbd_drop(client->ioc, size, errp) < 0 ? -EIO : 1;
}

/* Reads a 32-bit name length and the name into `name` (at least
 * NBD_SERVER_MAX_NAME + 1 bytes), terminated. 1, 0 (answered) or negative. */
int coroutine_fn nbd_opt_read_name(NBDClient *client, char *name, uint32_t *length,
                                   Error **errp)
{
    uint8_t lenbuf[4];
    int ret = nbd_opt_read(client, lenbuf, sizeof(lenbuf), errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_ld32(lenbuf);
    if (len > NBD_SERVER_MAX_NAME) {
        return nbd_opt_invalid(client, errp, "Invalid name length: %" PRIu32, len);
    }
    ret = nbd_opt_read(client, name, len, errp);
    if (ret <= 0) {
        return ret;
    }
    name[len] = '\0';
    if (length) {
        *length = len;
    }
    return 1;
}

/* ---- export attachment ---- */

/* Makes `exp` the client's export (list link and reference). */
void nbd_client_attach_export(NBDClient *client, NBDExport *exp)
{
    if (client->exp == exp) {
        return;
    }
    if (client->exp) {
        /* A client created for one export that then chose another. */
        client->exp->clients.remove(client);
        nbd_export_put(client->exp);
    }
    client->exp = exp;
    exp->clients.insert_tail(client);
    nbd_export_get(exp);
    if (client->export_meta.valid) {
        client->export_meta.valid =
            g_strcmp0(client->export_meta.export_name, exp->name) == 0;
    }
}

/* ---- the options ---- */

int coroutine_fn nbd_negotiate_send_rep_list(NBDClient *client, NBDExport *exp, Error **errp)
{
    const char *name = exp->name ? exp->name : "";
    const char *desc = exp->description ? exp->description : "";
    size_t name_len = strlen(name);
    size_t desc_len = strlen(desc);
    uint32_t len = (uint32_t)(4 + name_len + desc_len);

    int ret = nbd_negotiate_send_rep_len(client, NBD_REP_SERVER, len, errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t lenbuf[4];
    nbd_st32(lenbuf, (uint32_t)name_len);
    if (yio_channel_write_all(client->ioc, (const char *)lenbuf, sizeof(lenbuf), errp) < 0) {
        error_prepend(errp, "write failed (name length): ");
        return -EINVAL;
    }
    if (yio_channel_write_all(client->ioc, name, name_len, errp) < 0) {
        error_prepend(errp, "write failed (name buffer): ");
        return -EINVAL;
    }
    if (yio_channel_write_all(client->ioc, desc, desc_len, errp) < 0) {
        error_prepend(errp, "write failed (description buffer): ");
        return -EINVAL;
    }
    return 0;
}

int coroutine_fn nbd_negotiate_handle_list(NBDClient *client, Error **errp)
{
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }
    for (NBDExport *exp = exports.first; exp; exp = exports.next(exp)) {
        if (nbd_negotiate_send_rep_list(client, exp, errp)) {
            return -EINVAL;
        }
    }
    return nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
}

/* EXPORT_NAME: 0 when the client is attached (negotiation done), negative
 * otherwise. */
int coroutine_fn nbd_negotiate_handle_export_name(NBDClient *client, uint16_t myflags,
                                                  bool no_zeroes, Error **errp)
{
    char name[NBD_SERVER_MAX_NAME + 1];
    if (client->optlen > NBD_SERVER_MAX_NAME) {
        error_setg(errp, "Bad length received");
        return -EINVAL;
    }
    if (yio_channel_read_all(client->ioc, name, client->optlen, errp) < 0) {
        error_prepend(errp, "read failed: ");
        return -EIO;
    }
    name[client->optlen] = '\0';
    client->optlen = 0;

    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        error_setg(errp, "export not found");
        return -EINVAL;
    }

    uint8_t buf[8 + 2 + NBD_RESERVED_ZEROES_LEN] = {};
    nbd_st64(buf, (uint64_t)exp->size);
    nbd_st16(buf + 8, (uint16_t)(myflags | exp->nbdflags));
    size_t len = no_zeroes ? 10 : sizeof(buf);
    if (yio_channel_write_all(client->ioc, (const char *)buf, len, errp) < 0) {
        error_prepend(errp, "write failed: ");
        return -EINVAL;
    }
    nbd_client_attach_export(client, exp);
    return 0;
}

/* One information item of INFO or GO. */
int coroutine_fn nbd_negotiate_send_info(NBDClient *client, uint16_t info, uint32_t length,
                                         const void *buf, Error **errp)
{
    int ret = nbd_negotiate_send_rep_len(client, NBD_REP_INFO, 2 + length, errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t type[2];
    nbd_st16(type, info);
    struct iovec iov[2] = {{type, sizeof(type)}, {(void *)buf, length}};
    if (yio_channel_writev_all(client->ioc, iov, length ? 2 : 1, errp) < 0) {
        return -EIO;
    }
    return 0;
}

/* INFO or GO: 1 when GO attached the client (negotiation done), 0 when the
 * option was answered and the loop goes on, negative on failure. */
int coroutine_fn nbd_negotiate_handle_info(NBDClient *client, uint16_t myflags, Error **errp)
{
    char name[NBD_SERVER_MAX_NAME + 1];
    uint32_t namelen = 0;
    bool sendname = false;
    bool blocksize = false;

    int rc = nbd_opt_read_name(client, name, &namelen, errp);
    if (rc <= 0) {
        return rc;
    }
    uint8_t buf[4];
    rc = nbd_opt_read(client, buf, 2, errp);
    if (rc <= 0) {
        return rc;
    }
    uint16_t requests = nbd_ld16(buf);
    for (uint16_t i = 0; i < requests; i++) {
        /* Each request is 2 bytes of the option: the loop ends as soon as
         * the option is used up. */
        rc = nbd_opt_read(client, buf, 2, errp);
        if (rc <= 0) {
            return rc;
        }
        switch (nbd_ld16(buf)) {
        case NBD_INFO_NAME:
            sendname = true;
            break;
        case NBD_INFO_BLOCK_SIZE:
            blocksize = true;
            break;
        default:
            break;
        }
    }
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }

    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_UNKNOWN, errp,
                                          "export '%s' not present", name);
    }

    if (sendname) {
        rc = nbd_negotiate_send_info(client, NBD_INFO_NAME, namelen, name, errp);
        if (rc < 0) {
            return rc;
        }
    }
    if (exp->description) {
        size_t len = strlen(exp->description);
        rc = nbd_negotiate_send_info(client, NBD_INFO_DESCRIPTION, (uint32_t)len,
                                     exp->description, errp);
        if (rc < 0) {
            return rc;
        }
    }

    uint8_t sizes[12];
    uint32_t min = (client->opt == NBD_OPT_INFO || blocksize) ? 512 : 1;
    uint32_t max = MIN(blk_get_max_transfer(exp->blk), (uint32_t)NBD_MAX_BUFFER_SIZE);
    nbd_st32(sizes, min);
    nbd_st32(sizes + 4, 4096);
    nbd_st32(sizes + 8, max);
    rc = nbd_negotiate_send_info(client, NBD_INFO_BLOCK_SIZE, sizeof(sizes), sizes, errp);
    if (rc < 0) {
        return rc;
    }

    uint8_t export_item[10];
    nbd_st64(export_item, (uint64_t)exp->size);
    nbd_st16(export_item + 8, (uint16_t)(myflags | exp->nbdflags));
    rc = nbd_negotiate_send_info(client, NBD_INFO_EXPORT, sizeof(export_item), export_item,
                                 errp);
    if (rc < 0) {
        return rc;
    }

    if (client->opt == NBD_OPT_INFO && !blocksize) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_BLOCK_SIZE_REQD, errp,
                                          "request NBD_INFO_BLOCK_SIZE to use this export");
    }

    rc = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
    if (rc < 0) {
        return rc;
    }
    if (client->opt == NBD_OPT_GO) {
        nbd_client_attach_export(client, exp);
        return 1;
    }
    return 0;
}

/* One query of LIST_META_CONTEXT or SET_META_CONTEXT: 1 when consumed, 0
 * when the option was answered, negative on failure. Queries for other
 * namespaces or contexts are skipped without a reply. */
int coroutine_fn nbd_negotiate_meta_query(NBDClient *client, NBDExportMetaContexts *meta,
                                          Error **errp)
{
    uint8_t lenbuf[4];
    int ret = nbd_opt_read(client, lenbuf, sizeof(lenbuf), errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_ld32(lenbuf);
    if (len < 5) {
        /* length too short */
        return nbd_opt_skip(client, len, errp);
    }
    char query[10];
    ret = nbd_opt_read(client, query, 5, errp);
    if (ret <= 0) {
        return ret;
    }
    len -= 5;
    if (memcmp(query, "base:", 5) != 0) {
        /* not for base: namespace */
        return nbd_opt_skip(client, len, errp);
    }
    if (len == 0) {
        if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
            meta->base_allocation = true;
        }
        return 1;
    }
    if (len != 10) {
        /* not base:allocation */
        return nbd_opt_skip(client, len, errp);
    }
    ret = nbd_opt_read(client, query, 10, errp);
    if (ret <= 0) {
        return ret;
    }
    if (memcmp(query, "allocation", 10) == 0) {
        meta->base_allocation = true;
    }
    return 1;
}

int coroutine_fn nbd_negotiate_meta_queries(NBDClient *client, Error **errp)
{
    NBDExportMetaContexts local;
    NBDExportMetaContexts *meta =
        client->opt == NBD_OPT_SET_META_CONTEXT ? &client->export_meta : &local;
    memset(meta, 0, sizeof(*meta));

    int ret = nbd_opt_read_name(client, meta->export_name, nullptr, errp);
    if (ret <= 0) {
        return ret;
    }
    if (!nbd_export_find(meta->export_name)) {
        return nbd_opt_drop(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present",
                            meta->export_name);
    }
    uint8_t buf[4];
    ret = nbd_opt_read(client, buf, sizeof(buf), errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t nb_queries = nbd_ld32(buf);
    if (client->opt == NBD_OPT_LIST_META_CONTEXT && nb_queries == 0) {
        meta->base_allocation = true;
    }
    /* Every query takes at least 4 bytes of the option, so a count larger
     * than the option allows ends at the first short read. */
    for (uint32_t i = 0; i < nb_queries; i++) {
        ret = nbd_negotiate_meta_query(client, meta, errp);
        if (ret <= 0) {
            return ret;
        }
    }
    if (client->optlen) {
        /* Bytes after the last query. */
        return nbd_reject_length(client, false, errp);
    }

    if (meta->base_allocation) {
        uint8_t rep[4 + NBD_META_BASE_ALLOCATION_LEN];
        nbd_st32(rep, NBD_META_ID_BASE_ALLOCATION);
        memcpy(rep + 4, NBD_META_BASE_ALLOCATION, NBD_META_BASE_ALLOCATION_LEN);
        ret = nbd_negotiate_send_rep_len(client, NBD_REP_META_CONTEXT, sizeof(rep), errp);
        if (ret < 0) {
            return ret;
        }
        if (yio_channel_write_all(client->ioc, (const char *)rep, sizeof(rep), errp) < 0) {
            return -EIO;
        }
    }
    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
    if (ret == 0) {
        meta->valid = true;
    }
    return ret;
}

/* ---- STARTTLS ---- */

struct NBDServerTLSHandshake {
    Coroutine *co;
    bool complete;
    Error *error;
};

void nbd_server_tls_handshake_done(YIOTask *task, gpointer opaque)
{
    NBDServerTLSHandshake *data = (NBDServerTLSHandshake *)opaque;
    yio_task_propagate_error(task, &data->error);
    data->complete = true;
    if (data->co) {
        aio_co_wake(data->co);
    }
}

/* Acknowledges STARTTLS and runs the server side of the handshake. The new
 * channel, or null with errp set. */
YIOChannel *coroutine_fn nbd_negotiate_handle_starttls(NBDClient *client, Error **errp)
{
    yvor_assert(client->opt == NBD_OPT_STARTTLS);
    if (nbd_negotiate_send_rep(client, NBD_REP_ACK, errp) < 0) {
        return nullptr;
    }
    YIOChannelTLS *tioc =
        yio_channel_tls_new_server(client->ioc, client->tlscreds, client->tlsaclname, errp);
    if (!tioc) {
        return nullptr;
    }
    yio_channel_set_name(YIO_CHANNEL(tioc), "nbd-server-tls");

    /* The handshake runs from watches on glib's default context while this
     * coroutine waits, instead of in a private nested loop: a peer that
     * stalls its handshake then holds only its own connection, not the
     * whole thread. */
    NBDServerTLSHandshake data = {};
    yio_channel_tls_handshake(tioc, nbd_server_tls_handshake_done, &data, nullptr, nullptr);
    if (!data.complete) {
        data.co = yvor_coroutine_self();
        while (!data.complete) {
            yvor_coroutine_yield();
        }
    }
    if (data.error) {
        object_unref(OBJECT(tioc));
        error_propagate(errp, data.error);
        return nullptr;
    }
    /* Waits on the TLS channel park in the context the socket used. */
    yio_channel_attach_aio_context(YIO_CHANNEL(tioc), client->ioc->ctx);
    return YIO_CHANNEL(tioc);
}

/* ---- the negotiation ---- */

/*
 * The option haggling of fixed (or plain) new style. 0 when the client is
 * attached to an export, 1 when the client ended the negotiation (ABORT;
 * the client is closed, nothing reported), negative on failure.
 */
int coroutine_fn nbd_negotiate_options(NBDClient *client, uint16_t myflags, Error **errp)
{
    uint8_t flagsbuf[4];
    if (yio_channel_read_all(client->ioc, (char *)flagsbuf, sizeof(flagsbuf), errp) < 0) {
        error_prepend(errp, "read failed: ");
        return -EIO;
    }
    uint32_t flags = nbd_ld32(flagsbuf);
    bool fixed = false;
    bool no_zeroes = false;
    if (flags & NBD_FLAG_C_FIXED_NEWSTYLE) {
        fixed = true;
        flags &= ~NBD_FLAG_C_FIXED_NEWSTYLE;
    }
    if (flags & NBD_FLAG_C_NO_ZEROES) {
        no_zeroes = true;
        flags &= ~NBD_FLAG_C_NO_ZEROES;
    }
    if (flags != 0) {
        error_setg(errp, "Unknown client flags 0x%" PRIx32 " received", flags);
        return -EINVAL;
    }

    for (;;) {
        uint8_t hdr[sizeof(NBDOption)];
        if (yio_channel_read_all(client->ioc, (char *)hdr, 8, errp) < 0) {
            error_prepend(errp, "read failed: ");
            return -EINVAL;
        }
        if (nbd_ld64(hdr) != NBD_IHAVEOPT_MAGIC) {
            error_setg(errp, "Bad magic received");
            return -EINVAL;
        }
        if (yio_channel_read_all(client->ioc, (char *)hdr + 8, 8, errp) < 0) {
            error_prepend(errp, "read failed: ");
            return -EINVAL;
        }
        uint32_t option = nbd_ld32(hdr + 8);
        uint32_t length = nbd_ld32(hdr + 12);
        yvor_assert(client->optlen == 0);
        client->opt = option;
        client->optlen = length;
        if (length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "len (%" PRIu32 " ) is larger than max len (%u)", length,
                       NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }

        int ret;
        if (client->tlscreds && client->ioc == YIO_CHANNEL(client->sioc)) {
            if (!fixed) {
                error_setg(errp, "Unsupported option 0x%" PRIx32, option);
                return -EINVAL;
            }
            switch (option) {
            case NBD_OPT_STARTTLS: {
                if (length) {
                    /* A malformed STARTTLS ends the connection: there is
                     * no sane state to go on from before TLS. */
                    return nbd_reject_length(client, true, errp);
                }
                YIOChannel *tioc = nbd_negotiate_handle_starttls(client, errp);
                if (!tioc) {
                    return -EIO;
                }
                ret = 0;
                object_unref(OBJECT(client->ioc));
                client->ioc = tioc;
                break;
            }
            case NBD_OPT_EXPORT_NAME:
                /* EXPORT_NAME has no error reply: the refusal is the close. */
                error_setg(errp, "Option 0x%x not permitted before TLS", option);
                return -EINVAL;
            default:
                ret = nbd_opt_drop(client, NBD_REP_ERR_TLS_REQD, errp,
                                   "Option 0x%" PRIx32 "not permitted before TLS", option);
                if (ret < 0) {
                    return ret;
                }
                if (option == NBD_OPT_ABORT) {
                    return 1;
                }
                break;
            }
        } else if (fixed) {
            switch (option) {
            case NBD_OPT_EXPORT_NAME:
                return nbd_negotiate_handle_export_name(client, myflags, no_zeroes, errp);
            case NBD_OPT_ABORT:
                /* The client is going away: the acknowledgement is a
                 * courtesy, and its failure does not matter. */
                nbd_negotiate_send_rep(client, NBD_REP_ACK, nullptr);
                return 1;
            case NBD_OPT_LIST:
                ret = nbd_negotiate_handle_list(client, errp);
                break;
            case NBD_OPT_STARTTLS:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->tlscreds) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "TLS already enabled");
                } else {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_POLICY, errp,
                                                     "TLS not configured");
                }
                break;
            case NBD_OPT_INFO:
            case NBD_OPT_GO:
                ret = nbd_negotiate_handle_info(client, myflags, errp);
                if (ret == 1) {
                    yvor_assert(option == NBD_OPT_GO);
                    return 0;
                }
                break;
            case NBD_OPT_STRUCTURED_REPLY:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->structured_reply) {
                    ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                     "structured reply already negotiated");
                } else {
                    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                    client->structured_reply = true;
                    myflags |= NBD_FLAG_SEND_DF;
                }
                break;
            case NBD_OPT_LIST_META_CONTEXT:
            case NBD_OPT_SET_META_CONTEXT:
                if (!client->structured_reply) {
                    ret = nbd_opt_invalid(client, errp,
                                          "request option '%s' when structured reply is not "
                                          "negotiated",
                                          nbd_opt_lookup(option));
                } else {
                    ret = nbd_negotiate_meta_queries(client, errp);
                }
                break;
            default:
                ret = nbd_opt_drop(client, NBD_REP_ERR_UNSUP, errp,
                                   "Unsupported option %" PRIu32 " (%s)", option,
                                   nbd_opt_lookup(option));
                break;
            }
        } else {
            /* Plain new style: EXPORT_NAME is the only option, and there
             * is no way to answer any other. */
            if (option == NBD_OPT_EXPORT_NAME) {
                return nbd_negotiate_handle_export_name(client, myflags, no_zeroes, errp);
            }
            error_setg(errp, "Unsupported option %" PRIu32 " (%s)", option,
                       nbd_opt_lookup(option));
            return -EINVAL;
        }
        if (ret < 0) {
            return ret;
        }
    }
}

/* The greeting and the options. 0 on success, 1 for a quiet end, negative
 * with errp (maybe) set on failure. */
int coroutine_fn nbd_negotiate(NBDClient *client, Error **errp)
{
    yio_channel_set_blocking(client->ioc, false, nullptr);
    /* Replies are written whole; holding back their tails until the peer
     * acknowledges earlier data only delays them. */
    yio_channel_set_delay(client->ioc, false);

    uint16_t myflags = kBaseTransmissionFlags;
    bool oldstyle = client->exp && !client->tlscreds;
    if (oldstyle) {
        uint8_t buf[NBD_OLDSTYLE_GREETING_LEN] = {};
        memcpy(buf, NBD_GREETING_MAGIC, NBD_GREETING_MAGIC_LEN);
        nbd_st64(buf + 8, NBD_OLDSTYLE_MAGIC);
        nbd_st64(buf + 16, (uint64_t)client->exp->size);
        nbd_st32(buf + 24, (uint32_t)(client->exp->nbdflags | myflags));
        if (yio_channel_write_all(client->ioc, (const char *)buf, sizeof(buf), errp) < 0) {
            error_prepend(errp, "write failed: ");
            return -EINVAL;
        }
        return 0;
    }

    uint8_t buf[NBD_NEWSTYLE_GREETING_LEN];
    memcpy(buf, NBD_GREETING_MAGIC, NBD_GREETING_MAGIC_LEN);
    nbd_st64(buf + 8, NBD_IHAVEOPT_MAGIC);
    nbd_st16(buf + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    if (yio_channel_write_all(client->ioc, (const char *)buf, sizeof(buf), errp) < 0) {
        error_prepend(errp, "write failed: ");
        return -EINVAL;
    }
    int ret = nbd_negotiate_options(client, myflags, errp);
    if (ret < 0 && errp && *errp) {
        error_prepend(errp, "option negotiation failed: ");
    }
    return ret;
}

void coroutine_fn nbd_co_client_start(void *opaque)
{
    NBDClient *client = (NBDClient *)opaque;
    Error *local_err = nullptr;

    if (client->exp) {
        nbd_export_get(client->exp);
        client->exp->clients.insert_tail(client);
    }
    int ret = nbd_negotiate(client, &local_err);
    if (ret) {
        if (ret < 0 && local_err) {
            error_report_err(local_err);
        } else {
            error_free(local_err);
        }
        client_close(client, false);
    } else {
        yvor_assert(client->optlen == 0);
        nbd_client_receive_next_request(client);
    }
    /* The negotiation's own reference. */
    nbd_client_put(client);
}

/* ---- clients ---- */

void client_close(NBDClient *client, bool negotiated)
{
    if (client->closing) {
        return;
    }
    client->closing = true;
    /* Fails the coroutines' channel operations, so that they end and drop
     * their references. The socket itself is shut down: a server TLS
     * channel has no shutdown of its own, and a reader waiting inside the
     * session would otherwise wait for the peer. */
    YIOChannel *shut = client->sioc ? YIO_CHANNEL(client->sioc) : client->ioc;
    if (yio_channel_has_feature(shut, YIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yio_channel_shutdown(shut, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    if (client->close_fn) {
        client->close_fn(client, negotiated);
    }
}

/* ---- requests ---- */

/*
 * Payload buffers of released requests, kept for the next request instead
 * of going back to the allocator: a fresh large buffer is a fresh mapping,
 * whose page faults and unmapping cost more than the transfer itself.
 *
 * Buffers up to kPayloadCacheMaxSize come in power-of-two size classes, so
 * a request takes any kept buffer of its class, whatever size it was first
 * made for. Each class keeps at most a few connections' worth of buffers,
 * and all kept buffers together at most kPayloadCacheMaxBytes: to keep one
 * more, kept buffers of the largest other classes give way (a few at a
 * time), so that a workload that moves to another request size keeps its
 * buffers too. A kept buffer is only ever sent after a successful read has
 * filled the range that is sent.
 *
 * Thread: exports may serve from different contexts, so the cache is
 * taken under a lock, held for a few list operations only (buffers are
 * made and freed outside it).
 */
constexpr size_t kPayloadMinClassShift = 12;
constexpr size_t kPayloadMaxClassShift = 22;
constexpr size_t kPayloadCacheMaxSize = size_t(1) << kPayloadMaxClassShift;
constexpr size_t kPayloadClasses = kPayloadMaxClassShift - kPayloadMinClassShift + 1;
constexpr size_t kPayloadSlotsPerClass = 4 * MAX_NBD_REQUESTS;
constexpr size_t kPayloadCacheMaxBytes = 64 << 20;
/* Buffers of other classes freed at most to keep one buffer. */
constexpr size_t kPayloadMaxEvictions = 16;
struct PayloadClass {
    uint8_t *bufs[kPayloadSlotsPerClass];
    size_t count;
};
PayloadClass payload_cache[kPayloadClasses];
size_t payload_cache_bytes;
GMutex payload_cache_lock;
uint64_t payload_allocations;

/*
 * Every payload buffer has room for a reply header in front of its data
 * (kPayloadHeadroom bytes, which keeps the data aligned): a read's reply
 * header is built right before the data it introduces and both go out in
 * one send, where two would cost a system call and a small packet more.
 */
constexpr size_t kPayloadHeadroom = 4096;
static_assert(sizeof(NBDStructuredReadData) <= kPayloadHeadroom, "a header fits in front");

/* The size class of a payload of `size` bytes (> 0), or -1 when it is too
 * large to be kept. */
int payload_class(size_t size)
{
    if (size > kPayloadCacheMaxSize) {
        return -1;
    }
    size_t shift = kPayloadMinClassShift;
    while ((size_t(1) << shift) < size) {
        shift++;
    }
    return int(shift - kPayloadMinClassShift);
}

size_t payload_class_size(int cls)
{
    return size_t(1) << (size_t(cls) + kPayloadMinClassShift);
}

} // namespace

uint8_t *nbd_payload_alloc(NBDExport *exp, size_t size)
{
    int cls = payload_class(size);
    if (cls >= 0) {
        g_mutex_lock(&payload_cache_lock);
        PayloadClass &pc = payload_cache[cls];
        if (pc.count) {
            uint8_t *buf = pc.bufs[--pc.count];
            payload_cache_bytes -= payload_class_size(cls);
            g_mutex_unlock(&payload_cache_lock);
            return buf + kPayloadHeadroom;
        }
        g_mutex_unlock(&payload_cache_lock);
        size = payload_class_size(cls);
    }
    uint8_t *buf = (uint8_t *)blk_try_blockalign(exp->blk, kPayloadHeadroom + size);
    if (!buf) {
        return nullptr;
    }
    __atomic_fetch_add(&payload_allocations, 1, __ATOMIC_RELAXED);
    return buf + kPayloadHeadroom;
}

void nbd_payload_free(uint8_t *data, size_t size)
{
    uint8_t *buf = data - kPayloadHeadroom;
    int cls = payload_class(size);
    if (cls < 0) {
        yvor_vfree(buf);
        return;
    }
    const size_t bytes = payload_class_size(cls);
    uint8_t *evicted[kPayloadMaxEvictions];
    size_t nevicted = 0;
    g_mutex_lock(&payload_cache_lock);
    PayloadClass &pc = payload_cache[cls];
    if (pc.count < kPayloadSlotsPerClass) {
        for (int other = int(kPayloadClasses) - 1;
             other >= 0 && payload_cache_bytes + bytes > kPayloadCacheMaxBytes; other--) {
            PayloadClass &oc = payload_cache[other];
            while (other != cls && oc.count && nevicted < kPayloadMaxEvictions &&
                   payload_cache_bytes + bytes > kPayloadCacheMaxBytes) {
                evicted[nevicted++] = oc.bufs[--oc.count];
                payload_cache_bytes -= payload_class_size(other);
            }
        }
        if (payload_cache_bytes + bytes <= kPayloadCacheMaxBytes) {
            pc.bufs[pc.count++] = buf;
            payload_cache_bytes += bytes;
            buf = nullptr;
        }
    }
    g_mutex_unlock(&payload_cache_lock);
    for (size_t i = 0; i < nevicted; i++) {
        yvor_vfree(evicted[i]);
    }
    if (buf) {
        yvor_vfree(buf);
    }
}

uint64_t nbd_payload_allocations(void)
{
    return __atomic_load_n(&payload_allocations, __ATOMIC_RELAXED);
}

namespace {

/* Sends `hdr` and the payload data after it as one piece: the header is
 * copied into the headroom in front of `data`. */
int coroutine_fn nbd_co_send_with_payload(NBDClient *client, const uint8_t *hdr,
                                          size_t hdrlen, uint8_t *data, size_t len,
                                          Error **errp);

NBDRequestData *nbd_request_get(NBDClient *client)
{
    yvor_assert(client->nb_requests <= MAX_NBD_REQUESTS - 1);
    client->nb_requests++;
    NBDRequestData *req = g_new0(NBDRequestData, 1);
    nbd_client_get(client);
    req->client = client;
    return req;
}

void nbd_request_put(NBDRequestData *req)
{
    NBDClient *client = req->client;
    if (req->data) {
        nbd_payload_free(req->data, req->budget);
    }
    client->payload_bytes -= req->budget;
    g_free(req);
    client->nb_requests--;
    nbd_client_receive_next_request(client);
    nbd_client_put(client);
}

void coroutine_fn nbd_trip(void *opaque);

/* Starts the coroutine that reads the next request, when the limits allow
 * one and none is reading. */
void nbd_client_receive_next_request(NBDClient *client)
{
    if (client->recv_coroutine || client->closing || !client->exp || !client->exp->ctx ||
        client->nb_requests >= MAX_NBD_REQUESTS ||
        client->payload_bytes >= NBD_SERVER_PAYLOAD_BUDGET) {
        return;
    }
    nbd_client_get(client);
    client->recv_coroutine = yvor_coroutine_create(nbd_trip, client);
    aio_co_schedule(client->exp->ctx, client->recv_coroutine);
}

/*
 * Large replies (a read's data) through the client's sender.
 *
 * Copying a reply into the kernel is most of what serving a read costs, and
 * on the context's thread it would serialise every client of the export. So
 * while several clients of the export are busy (nbd_send_on_worker), a
 * reply of at least kWorkerSendMin bytes on a plain socket joins the
 * client's send queue, and a pool worker of the export's context, the
 * client's sender, writes the queued replies one after another, whole and
 * in order, while their coroutines wait and the other clients' coroutines
 * run. A reply queued while the sender writes the one before it goes out
 * right behind it, without a hand-off back to the context in between, so
 * the socket is kept fed as long as replies come. While a sender is active
 * it alone writes to the socket: every other reply of the client, a small
 * one too, joins the queue behind it (it is started under the send lock,
 * which a coroutine writing on its own holds throughout its write).
 *
 * The sender keeps writing while the socket takes data, waiting up to
 * kWorkerSendWaitMs at a time for room; when the peer takes nothing for
 * that long, it hands the reply at the head back to its coroutine, which
 * parks on the channel as any other send does and starts a sender again
 * once the socket is writable, so a peer that stops reading holds no
 * worker. A failed write fails its reply (the request then closes the
 * client), and with it every reply behind. A close shuts the socket down,
 * which ends the sender's wait and fails its write. The client outlives
 * the sender because every queued reply's request holds a reference, and
 * the sender lets go of the client (sender_active false) before it wakes
 * the last reply's coroutine and touches nothing of it afterwards; a
 * payload lives until its coroutine has been woken.
 *
 * TLS channels keep the coroutine path: a session's state is not safe to
 * use from another thread.
 */
constexpr size_t kWorkerSendMin = 64 << 10;
constexpr int kWorkerSendWaitMs = 20;

enum NBDSendState { NBD_SEND_QUEUED, NBD_SEND_PARKED, NBD_SEND_DONE, NBD_SEND_FAILED };

} // namespace

/* One reply in a client's send queue, on its coroutine's stack. */
struct NBDSendEntry {
    struct iovec *iov; /* what is left to send; trimmed by the sender */
    unsigned niov;
    AioContext *ctx; /* where its coroutine runs */
    Coroutine *co;   /* woken when the sender hands it back or is done with it */
    int state;       /* NBDSendState; set by the sender before the wake */
    Error *err;      /* a failed write's error */
    NBDSendEntry *next;
};

namespace {

/* Writes what is left of `e`: NBD_SEND_DONE, NBD_SEND_FAILED, or
 * NBD_SEND_PARKED when the socket stayed full. Thread: the sender. */
int nbd_sender_write(NBDClient *client, NBDSendEntry *e)
{
    while (e->niov) {
        ssize_t len = yio_channel_writev(client->ioc, e->iov, e->niov, &e->err);
        if (len == YIO_CHANNEL_WOULD_BLOCK) {
            winsock::fd_set wr;
            winsock::fd_zero(&wr);
            winsock::fd_set_add((SOCKET)client->sioc->fd, &wr);
            struct timeval limit = {0, kWorkerSendWaitMs * 1000};
            if (winsock::select(0, nullptr, &wr, nullptr, &limit) <= 0) {
                /* Full for that long (or no answer): the coroutine waits. */
                return NBD_SEND_PARKED;
            }
            continue;
        }
        if (len < 0) {
            return NBD_SEND_FAILED;
        }
        iov_discard_front(&e->iov, &e->niov, (size_t)len);
    }
    return NBD_SEND_DONE;
}

/* The client's sender: writes the queue's replies until it is empty or the
 * peer stops taking data. Thread: a pool worker. */
int nbd_sender_run(void *opaque)
{
    NBDClient *client = (NBDClient *)opaque;
    for (;;) {
        yvor_mutex_lock(&client->send_queue_lock);
        NBDSendEntry *e = client->send_queue_head;
        yvor_mutex_unlock(&client->send_queue_lock);
        yvor_assert(e); /* only the sender takes entries off */
        int state = nbd_sender_write(client, e);
        bool last = false;
        if (state != NBD_SEND_PARKED) {
            yvor_mutex_lock(&client->send_queue_lock);
            client->send_queue_head = e->next;
            if (!e->next) {
                client->send_queue_tail = nullptr;
                client->sender_active = false;
                last = true;
            }
            yvor_mutex_unlock(&client->send_queue_lock);
        }
        AioContext *ctx = e->ctx;
        Coroutine *co = e->co;
        __atomic_store_n(&e->state, state, __ATOMIC_RELEASE);
        /* Not aio_co_wake: this thread is in no context. */
        aio_co_schedule(ctx, co);
        if (last || state == NBD_SEND_PARKED) {
            return 0;
        }
    }
}

/* Whether another client of the client's export is being served: has
 * requests in flight besides the one its reader waits for. */
bool nbd_export_has_other_busy_client(NBDClient *client)
{
    NBDExport *exp = client->exp;
    for (NBDClient *c = exp->clients.first; c; c = exp->clients.next(c)) {
        int serving = c->nb_requests - (c->recv_coroutine ? 1 : 0);
        if (c != client && serving > 0 && !c->closing) {
            return true;
        }
    }
    return false;
}

/* Whether a reply of `size` bytes goes to the client's sender: only while
 * the context's thread serves several busy clients. One busy client alone
 * is served faster by the thread itself, as the hand-off to and back from a
 * worker costs more than it frees. */
bool nbd_send_on_worker(NBDClient *client, size_t size)
{
    return size >= kWorkerSendMin && client->sioc && client->ioc == YIO_CHANNEL(client->sioc) &&
           client->exp && client->exp->ctx && nbd_export_has_other_busy_client(client);
}

/*
 * Queues a reply for the client's sender, starting one when none is
 * active, and waits until it has been written. The caller holds the send
 * lock, which this releases. Coroutine: yields. 0 or -EIO.
 */
int coroutine_fn nbd_co_send_queued(NBDClient *client, const struct iovec *iov, unsigned niov,
                                    size_t size, Error **errp)
{
    g_autofree struct iovec *local = g_new(struct iovec, niov);
    NBDSendEntry e = {};
    e.iov = local;
    e.niov = iov_copy(local, niov, iov, niov, 0, size);
    e.ctx = client->exp->ctx;
    e.co = yvor_coroutine_self();
    e.state = NBD_SEND_QUEUED;
    yvor_mutex_lock(&client->send_queue_lock);
    bool start = !client->sender_active;
    client->sender_active = true;
    if (client->send_queue_tail) {
        client->send_queue_tail->next = &e;
    } else {
        client->send_queue_head = &e;
    }
    client->send_queue_tail = &e;
    yvor_mutex_unlock(&client->send_queue_lock);
    yvor_co_mutex_unlock(&client->send_lock);
    if (start) {
        thread_pool_submit(aio_get_thread_pool(e.ctx), nbd_sender_run, client);
    }
    for (;;) {
        /* Exactly one wake per hand-back, and one at the end. */
        yvor_coroutine_yield();
        if (__atomic_load_n(&e.state, __ATOMIC_ACQUIRE) != NBD_SEND_PARKED) {
            break;
        }
        /* The peer stopped reading: wait for room on the channel (still at
         * the head of the queue, so still the socket's only writer). */
        client->send_coroutine = e.co;
        yio_channel_yield(client->ioc, G_IO_OUT);
        client->send_coroutine = nullptr;
        e.state = NBD_SEND_QUEUED;
        /* The export may have moved to another context meanwhile. */
        e.ctx = client->exp->ctx;
        thread_pool_submit(aio_get_thread_pool(e.ctx), nbd_sender_run, client);
    }
    if (e.state == NBD_SEND_FAILED) {
        if (e.err) {
            error_propagate(errp, e.err);
        } else {
            error_setg(errp, "Unable to write to socket");
        }
        return -EIO;
    }
    return 0;
}

/* Sends one reply vector whole, under the send lock: the context's thread
 * writes it, unless it goes to (or must wait behind) the client's sender.
 * 0 or -EIO. */
int coroutine_fn nbd_co_send_iov(NBDClient *client, struct iovec *iov, unsigned niov,
                                 Error **errp)
{
    yvor_co_mutex_lock(&client->send_lock);
    size_t size = iov_size(iov, niov);
    yvor_mutex_lock(&client->send_queue_lock);
    bool behind_sender = client->sender_active;
    yvor_mutex_unlock(&client->send_queue_lock);
    if (behind_sender || nbd_send_on_worker(client, size)) {
        return nbd_co_send_queued(client, iov, niov, size, errp);
    }
    client->send_coroutine = yvor_coroutine_self();
    int ret = yio_channel_writev_all(client->ioc, iov, niov, errp) < 0 ? -EIO : 0;
    client->send_coroutine = nullptr;
    yvor_co_mutex_unlock(&client->send_lock);
    return ret;
}

int coroutine_fn nbd_co_send_with_payload(NBDClient *client, const uint8_t *hdr,
                                          size_t hdrlen, uint8_t *data, size_t len,
                                          Error **errp)
{
    memcpy(data - hdrlen, hdr, hdrlen);
    struct iovec iov[1] = {{data - hdrlen, hdrlen + len}};
    return nbd_co_send_iov(client, iov, 1, errp);
}

/* `error` is a positive host error number (0 for success); `data`, when
 * `len` is not 0, is (inside) a request's payload buffer. */
int coroutine_fn nbd_co_send_simple_reply(NBDClient *client, uint64_t handle, int error,
                                          uint8_t *data, size_t len, Error **errp)
{
    uint8_t hdr[sizeof(NBDSimpleReply)];
    nbd_st32(hdr, NBD_SIMPLE_REPLY_MAGIC);
    nbd_st32(hdr + 4, (uint32_t)system_errno_to_nbd_errno(error));
    nbd_st64(hdr + 8, handle);
    if (len) {
        return nbd_co_send_with_payload(client, hdr, sizeof(hdr), data, len, errp);
    }
    struct iovec iov[1] = {{hdr, sizeof(hdr)}};
    return nbd_co_send_iov(client, iov, 1, errp);
}

void set_chunk_header(uint8_t *hdr, uint16_t flags, uint16_t type, uint64_t handle,
                      uint32_t length)
{
    nbd_st32(hdr, NBD_STRUCTURED_REPLY_MAGIC);
    nbd_st16(hdr + 4, flags);
    nbd_st16(hdr + 6, type);
    nbd_st64(hdr + 8, handle);
    nbd_st32(hdr + 16, length);
}

int coroutine_fn nbd_co_send_structured_done(NBDClient *client, uint64_t handle, Error **errp)
{
    uint8_t hdr[sizeof(NBDStructuredReplyChunk)];
    set_chunk_header(hdr, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, handle, 0);
    struct iovec iov[1] = {{hdr, sizeof(hdr)}};
    return nbd_co_send_iov(client, iov, 1, errp);
}

/* `data` is (inside) a request's payload buffer; the bytes in front of it
 * have been sent already or are headroom. */
int coroutine_fn nbd_co_send_structured_read(NBDClient *client, uint64_t handle,
                                             uint64_t offset, uint8_t *data, size_t size,
                                             bool final, Error **errp)
{
    yvor_assert(size && size <= NBD_MAX_BUFFER_SIZE);
    uint8_t hdr[sizeof(NBDStructuredReadData)];
    set_chunk_header(hdr, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_DATA, handle,
                     (uint32_t)(8 + size));
    nbd_st64(hdr + 20, offset);
    return nbd_co_send_with_payload(client, hdr, sizeof(hdr), data, size, errp);
}

int coroutine_fn nbd_co_send_structured_hole(NBDClient *client, uint64_t handle,
                                             uint64_t offset, uint32_t size, bool final,
                                             Error **errp)
{
    uint8_t hdr[sizeof(NBDStructuredReadHole)];
    set_chunk_header(hdr, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_HOLE, handle,
                     12);
    nbd_st64(hdr + 20, offset);
    nbd_st32(hdr + 28, size);
    struct iovec iov[1] = {{hdr, sizeof(hdr)}};
    return nbd_co_send_iov(client, iov, 1, errp);
}

/* `error` is a positive host error number; `msg` may be null. */
int coroutine_fn nbd_co_send_structured_error(NBDClient *client, uint64_t handle, int error,
                                              const char *msg, Error **errp)
{
    uint32_t nbd_err = (uint32_t)system_errno_to_nbd_errno(error);
    yvor_assert(nbd_err);
    size_t len = msg ? strlen(msg) : 0;
    /* The message length is a 16-bit field. */
    len = MIN(len, (size_t)UINT16_MAX);
    uint8_t hdr[sizeof(NBDStructuredError)];
    set_chunk_header(hdr, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, handle,
                     (uint32_t)(6 + len));
    nbd_st32(hdr + 20, nbd_err);
    nbd_st16(hdr + 24, (uint16_t)len);
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {(void *)msg, len}};
    return nbd_co_send_iov(client, iov, len ? 2 : 1, errp);
}

int coroutine_fn nbd_co_send_extent(NBDClient *client, uint64_t handle, uint32_t length,
                                    uint32_t flags, Error **errp)
{
    uint8_t buf[sizeof(NBDStructuredMeta) + sizeof(NBDExtent)];
    set_chunk_header(buf, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, handle, 12);
    nbd_st32(buf + 20, NBD_META_ID_BASE_ALLOCATION);
    nbd_st32(buf + 24, length);
    nbd_st32(buf + 28, flags);
    struct iovec iov[1] = {{buf, sizeof(buf)}};
    return nbd_co_send_iov(client, iov, 1, errp);
}

/* A reply for a result: a structured error chunk with the text for a
 * failure in structured mode, a simple reply otherwise. */
int coroutine_fn nbd_send_generic_reply(NBDClient *client, uint64_t handle, int ret,
                                        const char *error_msg, Error **errp)
{
    if (client->structured_reply && ret < 0) {
        return nbd_co_send_structured_error(client, handle, -ret, error_msg, errp);
    }
    return nbd_co_send_simple_reply(client, handle, ret < 0 ? -ret : 0, nullptr, 0, errp);
}

/* Reads and checks one request. 0 for a valid request; -EIO when the
 * client must be dropped (errp set unless the stream simply ended or the
 * client said goodbye); another negative value for a request to be
 * rejected with the text in errp. */
int coroutine_fn nbd_co_receive_request(NBDRequestData *req, NBDRequest *request,
                                        Error **errp)
{
    NBDClient *client = req->client;
    yvor_assert(client->recv_coroutine == yvor_coroutine_self());

    uint8_t buf[sizeof(NBDRequestWire)];
    int rc = yio_channel_read_all_eof(client->ioc, (char *)buf, sizeof(buf), errp);
    if (rc <= 0) {
        return -EIO;
    }
    uint32_t magic = nbd_ld32(buf);
    if (magic != NBD_REQUEST_MAGIC) {
        error_setg(errp, "invalid magic (got 0x%" PRIx32 ")", magic);
        return -EIO;
    }
    request->flags = nbd_ld16(buf + 4);
    request->type = nbd_ld16(buf + 6);
    request->handle = nbd_ld64(buf + 8);
    request->from = nbd_ld64(buf + 16);
    request->len = nbd_ld32(buf + 24);

    if (request->type != NBD_CMD_WRITE) {
        /* No payload: the next request can be read at once. */
        req->complete = true;
    }
    if (request->type == NBD_CMD_DISC) {
        return -EIO;
    }

    NBDExport *exp = client->exp;
    if (request->type == NBD_CMD_READ || request->type == NBD_CMD_WRITE) {
        if (request->len > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "len (%" PRIu32 " ) is larger than max len (%u)", request->len,
                       NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        if (request->len) {
            /* Zero-length transfers need no buffer (the allocator takes no
             * empty sizes). */
            req->data = nbd_payload_alloc(exp, request->len);
            if (!req->data) {
                error_setg(errp, "No memory");
                return -ENOMEM;
            }
            req->budget = request->len;
            client->payload_bytes += req->budget;
        }
    }
    if (request->type == NBD_CMD_WRITE) {
        if (request->len &&
            yio_channel_read_all(client->ioc, (char *)req->data, request->len, errp) < 0) {
            error_prepend(errp, "reading from socket failed: ");
            return -EIO;
        }
        req->complete = true;
    }

    if ((exp->nbdflags & NBD_FLAG_READ_ONLY) &&
        (request->type == NBD_CMD_WRITE || request->type == NBD_CMD_TRIM ||
         request->type == NBD_CMD_WRITE_ZEROES)) {
        error_setg(errp, "Export is read-only");
        return -EROFS;
    }
    /* `from` is checked alone first, so that the sum cannot wrap. */
    if (request->from > (uint64_t)exp->size ||
        request->from + request->len > (uint64_t)exp->size) {
        error_setg(errp, "operation past EOF; From: %" PRIu64 ", Len: %" PRIu32
                         ", Size: %" PRIu64,
                   request->from, request->len, (uint64_t)exp->size);
        return -EINVAL;
    }
    uint16_t valid_flags = NBD_CMD_FLAG_FUA;
    if (request->type == NBD_CMD_READ && client->structured_reply) {
        valid_flags |= NBD_CMD_FLAG_DF;
    } else if (request->type == NBD_CMD_WRITE_ZEROES) {
        valid_flags |= NBD_CMD_FLAG_NO_HOLE;
    } else if (request->type == NBD_CMD_BLOCK_STATUS) {
        valid_flags |= NBD_CMD_FLAG_REQ_ONE;
    }
    if (request->flags & ~valid_flags) {
        error_setg(errp, "unsupported flags for command %s (got 0x%x)",
                   nbd_cmd_lookup(request->type), request->flags);
        return -EINVAL;
    }
    return 0;
}

/* The sparse read of structured replies: ranges that read as zeroes go out
 * as hole chunks, the rest as data chunks. A failed data read is returned
 * (the client is dropped); a failed status query is answered. */
int coroutine_fn nbd_co_send_sparse_read(NBDClient *client, uint64_t handle, uint64_t offset,
                                         uint8_t *data, uint32_t size, Error **errp)
{
    NBDExport *exp = client->exp;
    uint32_t progress = 0;
    while (progress < size) {
        BlockDriverState *bs = blk_bs(exp->blk);
        int64_t pnum = 0;
        int status = bs ? bdrv_block_status_above(bs, nullptr,
                                                  exp->dev_offset + (int64_t)offset + progress,
                                                  size - progress, &pnum, nullptr, nullptr)
                        : -ENOMEDIUM;
        if (status >= 0 && pnum <= 0) {
            /* The backend ends before the export does (the host gave a
             * larger size): nothing can be read there. */
            status = -EIO;
        }
        if (status < 0) {
            g_autofree char *msg =
                g_strdup_printf("unable to check for holes: %s", strerror(-status));
            return nbd_co_send_structured_error(client, handle, -status, msg, errp);
        }
        yvor_assert(pnum > 0 && pnum <= size - progress);
        uint32_t count = (uint32_t)pnum;
        bool final = progress + count == size;
        int ret;
        if (status & BDRV_BLOCK_READS_ZERO) {
            ret = nbd_co_send_structured_hole(client, handle, offset + progress, count, final,
                                              errp);
        } else {
            ret = blk_pread(exp->blk, exp->dev_offset + (int64_t)offset + progress,
                            data + progress, (int)count);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "reading from file failed");
                return ret;
            }
            ret = nbd_co_send_structured_read(client, handle, offset + progress,
                                              data + progress, count, final, errp);
        }
        if (ret < 0) {
            return ret;
        }
        progress += count;
    }
    return 0;
}

int coroutine_fn nbd_do_cmd_read(NBDClient *client, NBDRequest *request, uint8_t *data,
                                 Error **errp)
{
    NBDExport *exp = client->exp;
    int64_t off = (int64_t)request->from + exp->dev_offset;

    if (request->flags & NBD_CMD_FLAG_FUA) {
        int ret = blk_co_flush(exp->blk);
        if (ret < 0) {
            return nbd_send_generic_reply(client, request->handle, ret, "flush failed", errp);
        }
    }
    if (client->structured_reply && !(request->flags & NBD_CMD_FLAG_DF) && request->len) {
        return nbd_co_send_sparse_read(client, request->handle, request->from, data,
                                       request->len, errp);
    }
    if (request->len) {
        int ret = blk_pread(exp->blk, off, data, (int)request->len);
        if (ret < 0) {
            return nbd_send_generic_reply(client, request->handle, ret,
                                          "reading from file failed", errp);
        }
    }
    if (client->structured_reply) {
        if (request->len) {
            return nbd_co_send_structured_read(client, request->handle, request->from, data,
                                               request->len, true, errp);
        }
        return nbd_co_send_structured_done(client, request->handle, errp);
    }
    return nbd_co_send_simple_reply(client, request->handle, 0, data, request->len, errp);
}

/* The extent of "base:allocation" at the start of the range: the longest
 * leading run whose flags are equal. */
int coroutine_fn nbd_do_cmd_block_status(NBDClient *client, NBDRequest *request, Error **errp)
{
    NBDExport *exp = client->exp;
    if (request->len == 0) {
        /* An extent of length 0 is no valid answer: refuse the request
         * instead of sending one. */
        return nbd_send_generic_reply(client, request->handle, -EINVAL,
                                      "block status of an empty range", errp);
    }
    BlockDriverState *bs = blk_bs(exp->blk);
    int64_t offset = (int64_t)request->from + exp->dev_offset;
    uint64_t remaining = request->len;
    uint64_t length = 0;
    uint32_t flags = 0;
    while (remaining) {
        int64_t num = 0;
        int ret = bs ? bdrv_block_status_above(bs, nullptr, offset, (int64_t)remaining, &num,
                                               nullptr, nullptr)
                     : -ENOMEDIUM;
        if (ret >= 0 && num <= 0) {
            /* The backend ends before the export does: the extent ends
             * there, and one that cannot start is an error. */
            if (length) {
                break;
            }
            ret = -EIO;
        }
        if (ret < 0) {
            return nbd_co_send_structured_error(client, request->handle, -ret,
                                                "can't get block status", errp);
        }
        yvor_assert(num > 0 && (uint64_t)num <= remaining);
        uint32_t f = ((ret & BDRV_BLOCK_READS_ZERO) ? NBD_STATE_ZERO : 0) |
                     ((ret & BDRV_BLOCK_IN_LAYER) ? 0 : NBD_STATE_HOLE);
        if (length == 0) {
            flags = f;
        } else if (f != flags) {
            break;
        }
        offset += num;
        remaining -= (uint64_t)num;
        length += (uint64_t)num;
    }
    return nbd_co_send_extent(client, request->handle, (uint32_t)length, flags, errp);
}

/* Trims and zero writes in pieces the block layer's int counts can hold:
 * a request may cover up to 4 GiB - 1 bytes. */
int coroutine_fn nbd_co_pieces(NBDExport *exp, int64_t off, uint32_t len, bool zero,
                               BdrvRequestFlags flags)
{
    uint64_t left = len;
    while (left) {
        int piece = (int)MIN(left, (uint64_t)BDRV_REQUEST_MAX_BYTES);
        int ret = zero ? blk_co_pwrite_zeroes(exp->blk, off, piece, flags)
                       : blk_co_pdiscard(exp->blk, off, piece);
        if (ret < 0) {
            return ret;
        }
        off += piece;
        left -= (uint64_t)piece;
    }
    return 0;
}

/* Serves a valid request; 0, or a negative value when the reply could not
 * be sent (errp set). */
int coroutine_fn nbd_handle_request(NBDClient *client, NBDRequest *request, uint8_t *data,
                                    Error **errp)
{
    NBDExport *exp = client->exp;
    int64_t off = (int64_t)request->from + exp->dev_offset;
    int ret;

    switch (request->type) {
    case NBD_CMD_READ:
        return nbd_do_cmd_read(client, request, data, errp);

    case NBD_CMD_WRITE: {
        int flags = (request->flags & NBD_CMD_FLAG_FUA) ? BDRV_REQ_FUA : 0;
        struct iovec iov = {data, request->len};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        ret = blk_co_pwritev(exp->blk, off, request->len, &yiov, (BdrvRequestFlags)flags);
        return nbd_send_generic_reply(client, request->handle, ret, "writing to file failed",
                                      errp);
    }

    case NBD_CMD_FLUSH:
        ret = blk_co_flush(exp->blk);
        return nbd_send_generic_reply(client, request->handle, ret, "flush failed", errp);

    case NBD_CMD_TRIM:
        ret = nbd_co_pieces(exp, off, request->len, false, (BdrvRequestFlags)0);
        if (ret == 0 && (request->flags & NBD_CMD_FLAG_FUA)) {
            ret = blk_co_flush(exp->blk);
        }
        return nbd_send_generic_reply(client, request->handle, ret, "discard failed", errp);

    case NBD_CMD_WRITE_ZEROES: {
        int flags = 0;
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        if (!(request->flags & NBD_CMD_FLAG_NO_HOLE)) {
            flags |= BDRV_REQ_MAY_UNMAP;
        }
        ret = nbd_co_pieces(exp, off, request->len, true, (BdrvRequestFlags)flags);
        return nbd_send_generic_reply(client, request->handle, ret, "writing to file failed",
                                      errp);
    }

    case NBD_CMD_BLOCK_STATUS:
        if (client->export_meta.valid && client->export_meta.base_allocation) {
            return nbd_do_cmd_block_status(client, request, errp);
        }
        return nbd_send_generic_reply(client, request->handle, -EINVAL,
                                      "CMD_BLOCK_STATUS not negotiated", errp);

    default: {
        g_autofree char *msg =
            g_strdup_printf("invalid request type (%u) received", request->type);
        return nbd_send_generic_reply(client, request->handle, -EINVAL, msg, errp);
    }
    }
}

/* One request, in its own coroutine. */
void coroutine_fn nbd_trip(void *opaque)
{
    NBDClient *client = (NBDClient *)opaque;
    NBDRequest request = {};
    Error *local_err = nullptr;

    if (client->closing) {
        client->recv_coroutine = nullptr;
        nbd_client_put(client);
        return;
    }

    NBDRequestData *req = nbd_request_get(client);
    int ret = nbd_co_receive_request(req, &request, &local_err);
    client->recv_coroutine = nullptr;

    if (client->closing) {
        /* The client went away while the request was read: nothing to
         * answer. */
        error_free(local_err);
        nbd_request_put(req);
        nbd_client_put(client);
        return;
    }

    /* The next request may be read only once this one's payload has been
     * consumed: the bytes of a payload never read would otherwise be taken
     * for requests. */
    if (req->complete) {
        nbd_client_receive_next_request(client);
    }

    if (ret == -EIO) {
        goto disconnect;
    }

    if (ret < 0) {
        /* Requests rejected while decoding are answered EINVAL whatever
         * the cause, with the cause as text. */
        const char *msg = error_get_pretty(local_err);
        g_autofree char *text = g_strdup(msg);
        error_free(local_err);
        local_err = nullptr;
        ret = nbd_send_generic_reply(client, request.handle, -EINVAL, text, &local_err);
    } else {
        ret = nbd_handle_request(client, &request, req->data, &local_err);
    }
    if (ret < 0) {
        error_prepend(&local_err, "Failed to send reply: ");
        goto disconnect;
    }

    /* A payload that was never read leaves the stream unusable. */
    if (!req->complete) {
        error_setg(&local_err, "Request handling failed in intermediate state");
        goto disconnect;
    }

    nbd_request_put(req);
    nbd_client_put(client);
    return;

disconnect:
    if (local_err) {
        error_reportf_err(local_err, "Disconnect client, due to: ");
    }
    nbd_request_put(req);
    client_close(client, true);
    nbd_client_put(client);
}

/* ---- backend context changes ---- */

void blk_aio_attached(AioContext *ctx, void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    exp->ctx = ctx;
    for (NBDClient *client = exp->clients.first; client; client = exp->clients.next(client)) {
        yio_channel_attach_aio_context(client->ioc, ctx);
        /* Only the coroutines that were parked on the channel when it was
         * detached wait for it; one that is merely scheduled must not be
         * scheduled twice. */
        if (client->recv_parked && client->recv_coroutine) {
            aio_co_schedule(ctx, client->recv_coroutine);
        }
        if (client->send_parked && client->send_coroutine) {
            aio_co_schedule(ctx, client->send_coroutine);
        }
        client->recv_parked = false;
        client->send_parked = false;
        nbd_client_receive_next_request(client);
    }
}

void blk_aio_detach(void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    for (NBDClient *client = exp->clients.first; client; client = exp->clients.next(client)) {
        client->recv_parked = client->ioc->read_coroutine != nullptr;
        client->send_parked = client->ioc->write_coroutine != nullptr;
        yio_channel_detach_aio_context(client->ioc);
    }
    exp->ctx = nullptr;
}

void nbd_eject_notifier(Notifier *n, void *)
{
    NBDExport *exp = container_of(n, NBDExport, eject_notifier);
    nbd_export_close(exp);
}

} // namespace

/* ---- exports ---- */

NBDExport *nbd_export_new(BlockDriverState *bs, int64_t dev_offset, int64_t size,
                          uint16_t nbdflags, void (*close)(NBDExport *), bool writethrough,
                          BlockBackend *on_eject_blk, Error **errp)
{
    NBDExport *exp = g_new0(NBDExport, 1);

    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    bdrv_invalidate_cache(bs, nullptr);
    aio_context_release(ctx);

    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    if (!(nbdflags & NBD_FLAG_READ_ONLY)) {
        perm |= BLK_PERM_WRITE;
    }
    BlockBackend *blk = blk_new(perm, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                          BLK_PERM_WRITE_UNCHANGED | BLK_PERM_GRAPH_MOD);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        g_free(exp);
        return nullptr;
    }
    blk_set_enable_write_cache(blk, !writethrough);

    exp->refcount = 1;
    exp->blk = blk;
    exp->dev_offset = dev_offset;
    exp->nbdflags = nbdflags;
    if (size < 0) {
        size = blk_getlength(blk);
        if (size < 0) {
            error_setg_errno(errp, (int)-size, "Failed to determine the NBD export's length");
            blk_unref(blk);
            g_free(exp);
            return nullptr;
        }
    }
    exp->size = size & ~(int64_t)(BDRV_SECTOR_SIZE - 1);
    exp->close = close;
    exp->ctx = blk_get_aio_context(blk);
    blk_add_aio_context_notifier(blk, blk_aio_attached, blk_aio_detach, exp);

    if (on_eject_blk) {
        blk_ref(on_eject_blk);
        exp->eject_notifier_blk = on_eject_blk;
        exp->eject_notifier.notify = nbd_eject_notifier;
        blk_add_remove_bs_notifier(on_eject_blk, &exp->eject_notifier);
    }
    return exp;
}

NBDExport *nbd_export_find(const char *name)
{
    for (NBDExport *exp = exports.first; exp; exp = exports.next(exp)) {
        if (strcmp(name, exp->name) == 0) {
            return exp;
        }
    }
    return nullptr;
}

void nbd_export_set_name(NBDExport *exp, const char *name)
{
    if (exp->name == name) {
        return;
    }
    nbd_export_get(exp);
    if (exp->name) {
        g_free(exp->name);
        exp->name = nullptr;
        exports.remove(exp);
        nbd_export_put(exp);
    }
    if (name) {
        nbd_export_get(exp);
        exp->name = g_strdup(name);
        exports.insert_tail(exp);
    }
    nbd_export_put(exp);
}

void nbd_export_set_description(NBDExport *exp, const char *description)
{
    g_free(exp->description);
    exp->description = g_strdup(description);
}

void nbd_export_close(NBDExport *exp)
{
    nbd_export_get(exp);
    for (NBDClient *client = exp->clients.first, *next; client; client = next) {
        next = exp->clients.next(client);
        if (!client->closing) {
            client_close(client, true);
        }
    }
    nbd_export_set_name(exp, nullptr);
    nbd_export_set_description(exp, nullptr);
    nbd_export_put(exp);
}

void nbd_export_remove(NBDExport *exp, NbdServerRemoveMode mode, Error **errp)
{
    if (mode == NBD_SERVER_REMOVE_MODE_HARD || exp->clients.empty()) {
        nbd_export_close(exp);
        return;
    }
    yvor_assert(mode == NBD_SERVER_REMOVE_MODE_SAFE);
    error_setg(errp, "export '%s' still in use", exp->name);
    error_append_hint(errp, "Use mode='hard' to force client disconnect\n");
}

void nbd_export_get(NBDExport *exp)
{
    yvor_assert(exp->refcount > 0);
    exp->refcount++;
}

void nbd_export_put(NBDExport *exp)
{
    yvor_assert(exp->refcount > 0);
    if (exp->refcount == 1) {
        nbd_export_close(exp);
    }
    /* Closing drops the list's reference (when named) but balances its
     * own, so the caller's reference is still counted here. */
    yvor_assert(exp->refcount > 0);
    if (--exp->refcount == 0) {
        yvor_assert(exp->name == nullptr);
        yvor_assert(exp->description == nullptr);
        if (exp->close) {
            exp->close(exp);
        }
        if (exp->blk) {
            if (exp->eject_notifier_blk) {
                notifier_remove(&exp->eject_notifier);
                blk_unref(exp->eject_notifier_blk);
            }
            blk_remove_aio_context_notifier(exp->blk, blk_aio_attached, blk_aio_detach, exp);
            blk_unref(exp->blk);
            exp->blk = nullptr;
        }
        g_free(exp);
    }
}

BlockBackend *nbd_export_get_blockdev(NBDExport *exp)
{
    return exp->blk;
}

void nbd_export_close_all(void)
{
    for (NBDExport *exp = exports.first, *next; exp; exp = next) {
        next = exports.next(exp);
        AioContext *ctx = blk_get_aio_context(exp->blk);
        aio_context_acquire(ctx);
        nbd_export_close(exp);
        aio_context_release(ctx);
    }
}

/* ---- clients ---- */

NBDClient *nbd_client_new_channel(NBDExport *exp, YIOChannelSocket *sioc, YIOChannel *ioc,
                                  YCryptoTLSCreds *tlscreds, const char *tlsaclname,
                                  void (*close_fn)(NBDClient *, bool))
{
    NBDClient *client = g_new0(NBDClient, 1);
    client->refcount = 1;
    client->exp = exp;
    client->tlscreds = tlscreds;
    if (tlscreds) {
        object_ref(OBJECT(tlscreds));
    }
    client->tlsaclname = g_strdup(tlsaclname);
    client->sioc = sioc;
    if (sioc) {
        object_ref(OBJECT(sioc));
    }
    client->ioc = ioc;
    object_ref(OBJECT(ioc));
    client->close_fn = close_fn;
    yvor_co_mutex_init(&client->send_lock);
    yvor_mutex_init(&client->send_queue_lock);

    /* The channel waits in the context that runs the client's coroutines,
     * so that polling that context alone serves the client. */
    AioContext *ctx = exp && exp->ctx ? exp->ctx : yvor_get_aio_context();
    yio_channel_attach_aio_context(ioc, ctx);

    /* The negotiation holds its own reference, so that a close (and the
     * host's release in its close callback) while it waits on the channel
     * leaves it a live client to finish with. */
    nbd_client_get(client);
    Coroutine *co = yvor_coroutine_create(nbd_co_client_start, client);
    yvor_coroutine_enter(co);
    return client;
}

NBDClient *nbd_client_new(NBDExport *exp, YIOChannelSocket *sioc, YCryptoTLSCreds *tlscreds,
                          const char *tlsaclname, void (*close_fn)(NBDClient *, bool))
{
    return nbd_client_new_channel(exp, sioc, YIO_CHANNEL(sioc), tlscreds, tlsaclname,
                                  close_fn);
}

void nbd_client_get(NBDClient *client)
{
    client->refcount++;
}

void nbd_client_put(NBDClient *client)
{
    if (--client->refcount == 0) {
        /* The last reference is dropped by whoever closed the client or by
         * the last coroutine after the close. */
        yvor_assert(client->closing);
        yio_channel_detach_aio_context(client->ioc);
        if (client->sioc) {
            object_unref(OBJECT(client->sioc));
        }
        object_unref(OBJECT(client->ioc));
        if (client->tlscreds) {
            object_unref(OBJECT(client->tlscreds));
        }
        g_free(client->tlsaclname);
        /* Every queued reply's request held a reference. */
        yvor_assert(!client->sender_active);
        yvor_mutex_destroy(&client->send_queue_lock);
        if (client->exp) {
            client->exp->clients.remove(client);
            nbd_export_put(client->exp);
        }
        g_free(client);
    }
}

bool nbd_client_is_closing(NBDClient *client)
{
    return client->closing;
}
