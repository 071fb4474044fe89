/*
 * NBD protocol driver: a remote NBD export as a node ("nbd", "nbd+tcp",
 * "nbd+unix").
 *
 * One connection per node. Up to MAX_NBD_REQUESTS requests are in flight;
 * one reply-reader coroutine reads every reply header and wakes the request
 * that owns it, which then reads its own payload and wakes the reader again.
 * Every length, offset and count of a reply is checked against its request
 * before it places data or sizes a buffer; a reply that breaks the protocol
 * ends the session (every later request fails with -EIO).
 *
 * Coroutine: all request work runs in coroutines of the node's context, on
 * its thread. `send_mutex` covers request writing and slot bookkeeping; the
 * reader and the requests hand the single `reply` header to each other by
 * waking and yielding.
 */
#include "yvor/osdep.h"

#include <cerrno>
#include <map>

#include "block/aio.h"
#include "block/block_int.h"
#include "block/yobject-util.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "yapi/clone-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ystring.h"
#include "yapi/yapi-visit-sockets.h"
#include "yom/object.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/sockets.h"
#include "yvor/uri.h"

/* A structured read may be answered in pieces; disjoint pieces beyond
 * this many are refused (a bound on what the coverage record holds). */
#define NBD_MAX_READ_PIECES 65536

#define EN_OPTSTR ":exportname="

// One slot of the request table. The slot's position in `requests` gives the request its wire
// handle, and a non-null `coroutine` is what marks the slot as taken. nbd_co_send_request claims a
// slot; a failed send or the end of the reply loop frees it.
struct NBDClientRequest {
    Coroutine *coroutine;
    uint64_t offset; /* of the request, for the checks of its chunks */
    bool receiving;  /* parked until the reader has its reply header */
};

// State of one connection. It is embedded in BDRVNBDState, so its address stays fixed while the
// node is open, which the handles rely on: they are derived from that address.
struct NBDClientSession {
    YIOChannelSocket *sioc; /* the socket */
    YIOChannel *ioc;        /* traffic: the TLS channel after STARTTLS, else the socket */
    // Filled in by the handshake: export size, flags, block sizes and the agreed extensions. The
    // request paths treat it as constant afterwards.
    NBDExportInfo info;

    // Held from claiming a slot until the request and its payload are written, so that the bytes
    // of two requests can't interleave on the stream.
    CoMutex send_mutex;
    // Senders wait here while the table is full. Each release of a slot wakes one of them.
    CoQueue free_sema;
    Coroutine *read_reply_co; /* null when the reader has stopped */
    // Claimed slots, including those whose coroutine was just cleared but whose release still
    // waits for the mutex. It is therefore never smaller than the number of slots with a
    // coroutine.
    int in_flight;

    NBDClientRequest requests[MAX_NBD_REQUESTS];
    NBDReply reply; /* the header just read; handle 0 while none is pending */
    BlockDriverState *bs;
    // Set once and not cleared again by this driver. Code that has yielded must test it again,
    // since another coroutine may have ended the session in the meantime.
    bool quit;
};

// Per-node state. The address and the two strings belong to the node: nbd_open fills them and
// frees them if it fails, otherwise nbd_close does. They outlive the connect because
// nbd_refresh_filename builds the node's name and options from them.
struct BDRVNBDState {
    NBDClientSession client;
    SocketAddress *saddr;
    char *export_name;
    // Null when the connection doesn't use TLS.
    char *tlscredsid;
};

// Progress through the chunks of one reply. It starts zeroed; `ret` and `err` hold the error that
// will be reported, `fatal` tells whether that error also ended the session, and `done` means that
// the last chunk announced by the server has been read.
struct NBDReplyChunkIter {
    int ret;
    bool fatal;
    Error *err;
    // `only_structured` makes a simple reply an error. A read sets it up front when structured
    // replies were agreed; other requests set it after their first structured chunk, as a reply
    // can't change form midway.
    bool done, only_structured;
};

static BDRVNBDState *nbd_state(BlockDriverState *bs)
{
    return (BDRVNBDState *)bs->opaque;
}

static NBDClientSession *nbd_get_client_session(BlockDriverState *bs)
{
    return &nbd_state(bs)->client;
}

/* The handle of slot i is i XOR the session's address as a signed 32-bit
 * value widened to 64 bits; the value is opaque on the wire. */
static uint64_t nbd_handle_key(NBDClientSession *s)
{
    // Going through int32_t keeps the low 32 bits and copies bit 31 into the upper half. Both
    // directions use this same key, so XOR with it twice gives the index back.
    return (uint64_t)(int64_t)(int32_t)(intptr_t)s;
}
static uint64_t index_to_handle(NBDClientSession *s, int index)
{
    return (uint64_t)index ^ nbd_handle_key(s);
}
static uint64_t handle_to_index(NBDClientSession *s, uint64_t handle)
{
    // The result isn't range checked here. A handle this session didn't issue usually yields a
    // huge unsigned number, so a caller that takes handles from the wire must compare it with
    // MAX_NBD_REQUESTS before indexing.
    return handle ^ nbd_handle_key(s);
}

/* The bytes of [offset, offset + bytes) that lie inside the export. The
 * block layer sizes a node in whole sectors, so an export whose size is not
 * a multiple of 512 gets requests that reach past its end (and, with a
 * server's minimum block size, past the last sector): they are cut here
 * before they go out, since the server refuses any byte past its end. */
static uint64_t nbd_bytes_inside(NBDClientSession *s, uint64_t offset, uint64_t bytes)
{
    // The early return also protects the subtraction below from wrapping. With a size of 1000, a
    // request for 512 bytes at 512 gives MIN(512, 488) = 488, and one at 1024 gives 0.
    if (offset >= s->info.size) {
        return 0;
    }
    return MIN(bytes, s->info.size - offset);
}

/* ---- reply reader ---- */

static void nbd_recv_coroutines_wake_all(NBDClientSession *s)
{
    // Wakes just the requests parked for a header. A claimed slot with `receiving` false belongs
    // to a coroutine that is still sending or is busy with its payload; waking it here would
    // resume it at the wrong yield. Such a request notices `quit` at its next check.
    for (int i = 0; i < MAX_NBD_REQUESTS; i++) {
        NBDClientRequest *req = &s->requests[i];
        if (req->coroutine && req->receiving) {
            aio_co_wake(req->coroutine);
        }
    }
}

// Body of the reader coroutine. Each round reads one header into `s->reply`, hands it to its owner
// and sleeps until the owner has consumed the payload, because the next header begins right after
// that payload. Leaving the loop for whatever reason ends the session.
static coroutine_fn void nbd_read_reply_entry(void *opaque)
{
    NBDClientSession *s = (NBDClientSession *)opaque;
    Error *local_err = nullptr;

    while (!s->quit) {
        int ret = nbd_receive_reply(s->ioc, &s->reply, &local_err);
        if (local_err) {
            // The error is reported here and the variable reset, since the next round passes it to
            // nbd_receive_reply again.
            error_report_err(local_err);
            local_err = nullptr;
        }
        // Only a positive result means that a header was read. Zero or a negative value leaves
        // nothing to dispatch, so the reader stops.
        if (ret <= 0) {
            break;
        }
        /* A handle that no waiting request owns, or a structured chunk
         * that was never agreed, means the stream cannot be trusted. */
        uint64_t i = handle_to_index(s, s->reply.handle);
        if (i >= MAX_NBD_REQUESTS || !s->requests[i].coroutine || !s->requests[i].receiving ||
            (nbd_reply_is_structured(&s->reply) && !s->info.structured_reply)) {
            break;
        }
        aio_co_wake(s->requests[i].coroutine);
        // Sleeps until nbd_co_receive_one_chunk wakes it. Reading on before that would take
        // payload bytes for a header and overwrite `s->reply` while the owner still uses it.
        yvor_coroutine_yield();
    }

    // `quit` must be set before the requests are woken: they were parked for a header that won't
    // come, and this flag is how they tell a closed session from a delivered reply.
    s->quit = true;
    nbd_recv_coroutines_wake_all(s);
    // Cleared so that no request tries to wake a finished coroutine. It is also the condition
    // nbd_teardown_connection polls on, hence the kick that follows, which makes the poller look
    // again.
    s->read_reply_co = nullptr;
    aio_wait_kick(bdrv_get_aio_wait(s->bs));
}

/* ---- sending ---- */

static int coroutine_fn nbd_co_send_request(BlockDriverState *bs, NBDRequest *request,
                                            YVORIOVector *yiov)
{
    NBDClientSession *s = nbd_get_client_session(bs);
    int rc, i;

    yvor_co_mutex_lock(&s->send_mutex);
    // A loop, because another sender may take the freed place before this one holds the mutex
    // again.
    while (s->in_flight == MAX_NBD_REQUESTS) {
        yvor_co_queue_wait(&s->free_sema, &s->send_mutex);
    }
    s->in_flight++;

    for (i = 0; i < MAX_NBD_REQUESTS; i++) {
        if (s->requests[i].coroutine == nullptr) {
            break;
        }
    }
    // Can't fail: the count was below the maximum before this request was added, and occupied
    // slots never outnumber it, so at least one slot is empty.
    yvor_assert(i < MAX_NBD_REQUESTS);

    s->requests[i].coroutine = yvor_coroutine_self();
    // Kept because the server reports chunk positions as export offsets; the receipt needs the
    // start of the request to turn them into buffer positions.
    s->requests[i].offset = request->from;
    s->requests[i].receiving = false;
    request->handle = index_to_handle(s, i);

    // Tested after the wait for a slot, during which the session may have ended. The failure goes
    // through `err` so that the slot just claimed is given back.
    if (s->quit) {
        rc = -EIO;
        goto err;
    }
    if (!s->ioc) {
        rc = -EPIPE;
        goto err;
    }

    if (yiov) {
        // Corking holds the small header back so that it can leave together with the payload,
        // instead of in a packet of its own. It is undone below on success and failure alike, or
        // data could stay stuck in the socket.
        yio_channel_set_cork(s->ioc, true);
        rc = nbd_send_request(s->ioc, request);
        // Sending the header may yield, so `quit` is looked at again before the payload goes out.
        // If the session ended meanwhile, the request fails with -EIO rather than waiting for a
        // reply.
        if (rc >= 0 && !s->quit) {
            if (yio_channel_writev_all(s->ioc, yiov->iov, (size_t)yiov->niov, nullptr) < 0) {
                rc = -EIO;
            }
        } else if (rc >= 0) {
            rc = -EIO;
        }
        yio_channel_set_cork(s->ioc, false);
    } else {
        rc = nbd_send_request(s->ioc, request);
    }

err:
    if (rc < 0) {
        // A failed send may have left part of a request on the stream, and the server would read
        // whatever comes next as its remainder. The connection can't be resynchronised, so the
        // whole session ends, not just this request.
        s->quit = true;
        s->requests[i].coroutine = nullptr;
        s->in_flight--;
        yvor_co_queue_next(&s->free_sema);
    }
    yvor_co_mutex_unlock(&s->send_mutex);
    return rc;
}

/* ---- receiving ---- */

/* Reads the payload of an error chunk and turns it into an error number
 * (*request_ret) and message. */
static int nbd_parse_error_payload(NBDStructuredReplyHdr *chunk, uint8_t *payload, int *request_ret,
                                   Error **errp)
{
    yvor_assert(chunk->type & (1u << 15));

    // Four bytes of error number and two of message length are the least an error chunk can hold.
    // The check also keeps `length - 6` below from wrapping.
    if (chunk->length < 6) {
        error_setg(errp, "Protocol error: invalid payload for structured error");
        return -EINVAL;
    }
    uint32_t error = nbd_errno_to_system_errno((int)nbd_ld32(payload));
    // An error chunk with error 0 would leave *request_ret at 0, and the caller would take a
    // failed request for a successful one.
    if (error == 0) {
        error_setg(errp, "Protocol error: server sent structured error chunk with error = 0");
        return -EINVAL;
    }
    *request_ret = -(int)error;
    uint16_t message_size = nbd_ld16(payload + 4);
    // The message has to fit behind the six fixed bytes: a message of 10 bytes needs a chunk of at
    // least 16. Bytes after the message are tolerated and ignored.
    if (message_size > chunk->length - 6) {
        error_setg(errp,
                   "Protocol error: server sent structured error chunk with incorrect message "
                   "size");
        return -EINVAL;
    }
    /* The server's message, when any, is the error text. */
    if (message_size) {
        // The precision bounds the print, since the text on the wire has no terminating null.
        error_setg(errp, "%.*s", (int)message_size, (const char *)payload + 6);
    } else {
        error_setg(errp, "%s", strerror((int)error));
    }
    return 0;
}

/* Reads an OFFSET_DATA chunk into the matching part of the caller's
 * vector, after checking that it lies inside the request. */
static int nbd_co_receive_offset_data_payload(NBDClientSession *s, uint64_t orig_offset,
                                              YVORIOVector *yiov, uint64_t *data_offset,
                                              uint64_t *data_size, Error **errp)
{
    NBDStructuredReplyHdr *chunk = &s->reply.structured;
    yvor_assert(nbd_reply_is_structured(&s->reply));

    // The payload is an 8-byte offset followed by data, and a chunk without data is refused. The
    // size recorded for coverage is therefore at least 1.
    if (chunk->length <= 8) {
        error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA");
        return -EINVAL;
    }
    uint8_t obuf[8];
    if (yio_channel_read_all(s->ioc, (char *)obuf, sizeof(obuf), errp) < 0) {
        return -EIO;
    }
    uint64_t offset = nbd_ld64(obuf);
    uint64_t size = chunk->length - 8;

    // Comparing by subtraction avoids the sum `offset + size`, which a huge offset could wrap; the
    // size test before it keeps the subtraction from going negative. For a 1024-byte request at
    // 4096 and a chunk of 512 bytes, offsets from 4096 up to 4608 pass.
    if (offset < orig_offset || size > yiov->size || offset > orig_offset + yiov->size - size) {
        error_setg(errp, "Protocol error: server sent chunk exceeding requested region");
        return -EINVAL;
    }

    // A vector over the part of the caller's buffers that this chunk fills, so that the data needs
    // no bounce buffer. A slice can't have more elements than the whole, so `niov` entries are
    // enough.
    YVORIOVector sub;
    yvor_iovec_init(&sub, yiov->niov);
    yvor_iovec_concat(&sub, yiov, offset - orig_offset, size);
    int ret = yio_channel_readv_all(s->ioc, sub.iov, (size_t)sub.niov, errp);
    yvor_iovec_destroy(&sub);
    if (ret < 0) {
        return -EIO;
    }
    *data_offset = offset;
    *data_size = size;
    return 0;
}

// Upper bound on an allocation whose size the server chooses. Read data doesn't count against it,
// because that goes straight into the caller's buffers.
#define NBD_MAX_MALLOC_PAYLOAD 1000
/* Reads the payload of a structured chunk that is not read in place. */
static coroutine_fn int nbd_co_receive_structured_payload(NBDClientSession *s, void **payload,
                                                          Error **errp)
{
    yvor_assert(nbd_reply_is_structured(&s->reply));
    uint32_t len = s->reply.structured.length;

    // *payload stays as the caller set it, which is null on the paths here. Code that parses a
    // payload must therefore check the chunk's length before it touches the pointer.
    if (len == 0) {
        return 0;
    }
    // A null `payload` is how a caller states that the reply may carry none. The bytes stay
    // unread, which is acceptable because the error ends the session.
    if (payload == nullptr) {
        error_setg(errp, "Unexpected structured payload");
        return -EINVAL;
    }
    if (len > NBD_MAX_MALLOC_PAYLOAD) {
        error_setg(errp, "Payload too large");
        return -EINVAL;
    }
    *payload = g_malloc(len);
    if (yio_channel_read_all(s->ioc, (char *)*payload, len, errp) < 0) {
        // On failure nothing is left for the caller to free.
        g_free(*payload);
        *payload = nullptr;
        return -EIO;
    }
    return 0;
}

/* Where the data chunks of a structured read landed: disjoint byte ranges,
 * start to end. */
using NBDCoverage = std::map<uint64_t, uint64_t>;

/* Records [offset, offset + size); -EINVAL when it overlaps what a
 * previous chunk covered or there are too many pieces. */
static int nbd_coverage_add(NBDCoverage *cov, uint64_t offset, uint64_t size, Error **errp)
{
    // Offsets are relative to the start of the request and were already checked against its size,
    // so the sum can't wrap. Example: with [0, 512) recorded, adding 1024 bytes at 1024 makes a
    // second piece; adding 512 bytes at 512 then joins both into [0, 2048).
    uint64_t end = offset + size;
    // The first piece that starts at or after `offset`. As the pieces are disjoint and sorted,
    // only this one and the one before it can overlap or touch the new range.
    auto next = cov->lower_bound(offset);
    if (next != cov->end() && next->first < end) {
        error_setg(errp, "Protocol error: server sent overlapping chunks");
        return -EINVAL;
    }
    if (next != cov->begin()) {
        auto prev = std::prev(next);
        if (prev->second > offset) {
            error_setg(errp, "Protocol error: server sent overlapping chunks");
            return -EINVAL;
        }
        // The new range continues the previous piece, which is extended instead of adding an
        // entry. If it also closes the gap to the next piece, the two become one.
        if (prev->second == offset) {
            prev->second = end;
            if (next != cov->end() && next->first == end) {
                prev->second = next->second;
                cov->erase(next);
            }
            return 0;
        }
    }
    // The new range touches only the piece after it. The start is the map's key, so the piece has
    // to be erased and inserted again under its new start.
    if (next != cov->end() && next->first == end) {
        uint64_t next_end = next->second;
        cov->erase(next);
        (*cov)[offset] = next_end;
        return 0;
    }
    // Tested after the merges, so chunks that extend an existing piece are accepted even when the
    // map is full. A server that answers in order keeps a single entry however many chunks it
    // sends.
    if (cov->size() >= NBD_MAX_READ_PIECES) {
        error_setg(errp, "Protocol error: server sent too many chunks");
        return -EINVAL;
    }
    (*cov)[offset] = end;
    return 0;
}

/*
 * Waits for the reply header of `handle` and reads one chunk: a simple
 * reply with its data (into yiov), or a structured chunk. An OFFSET_DATA
 * chunk is read in place (its range returned through data_offset/size);
 * other payloads into *payload (when not null). *request_ret gets the
 * server's error (negative) when it sent one. Returns 0, or a negative
 * error number when the session is broken.
 */
static coroutine_fn int nbd_co_do_receive_one_chunk(NBDClientSession *s, uint64_t handle,
                                                    bool only_structured, int *request_ret,
                                                    YVORIOVector *yiov, void **payload,
                                                    uint64_t *data_offset, uint64_t *data_size,
                                                    Error **errp)
{
    // The handle comes from this request's own send, so the index needs no range check here.
    uint64_t i = handle_to_index(s, handle);
    *request_ret = 0;
    if (payload) {
        *payload = nullptr;
    }

    // Must be set before the yield: the reader ends the session when a header names a slot that
    // isn't receiving. It is cleared right after, so that the request isn't woken as if parked
    // while it waits for its payload.
    s->requests[i].receiving = true;
    yvor_coroutine_yield();
    s->requests[i].receiving = false;
    // Two events end the yield: the reader delivered a header or it stopped. In the second case
    // `s->reply` isn't ours and must not be looked at.
    if (!s->ioc || s->quit) {
        error_setg(errp, "Connection closed");
        return -EIO;
    }
    yvor_assert(s->reply.handle == handle);

    if (nbd_reply_is_simple(&s->reply)) {
        // A simple reply can't say which parts of a read failed or are holes, and once structured
        // replies are in force for this request it breaks the protocol.
        if (only_structured) {
            error_setg(errp,
                       "Protocol error: simple reply when structured reply chunk was expected");
            return -EINVAL;
        }
        *request_ret = -nbd_errno_to_system_errno((int)s->reply.simple.error);
        if (*request_ret < 0) {
            error_setg(errp, "%s", strerror(-*request_ret));
        }
        // No data follows a simple reply that reports an error, so trying to read any would
        // swallow the next header. The return value is 0 all the same: the request failed but the
        // session is intact.
        if (*request_ret < 0 || !yiov) {
            return 0;
        }
        if (yio_channel_readv_all(s->ioc, yiov->iov, (size_t)yiov->niov, errp) < 0) {
            return -EIO;
        }
        return 0;
    }

    /* A structured chunk; the reader only passes one on when structured
     * replies were agreed. */
    yvor_assert(s->info.structured_reply);
    NBDStructuredReplyHdr *chunk = &s->reply.structured;

    if (chunk->type == NBD_REPLY_TYPE_NONE) {
        // A chunk of this type has no content and just ends the reply. Without the DONE flag it
        // would leave the end of the reply undefined, so it is refused.
        if (!(chunk->flags & NBD_REPLY_FLAG_DONE)) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk without "
                             "NBD_REPLY_FLAG_DONE flag set");
            return -EINVAL;
        }
        if (chunk->length) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length");
            return -EINVAL;
        }
        return 0;
    }

    if (chunk->type == NBD_REPLY_TYPE_OFFSET_DATA) {
        // The request has no buffer for data, as is the case for a write or a block status query.
        if (!yiov) {
            error_setg(errp, "Unexpected NBD_REPLY_TYPE_OFFSET_DATA chunk");
            return -EINVAL;
        }
        return nbd_co_receive_offset_data_payload(s, s->requests[i].offset, yiov, data_offset,
                                                  data_size, errp);
    }

    void *local_payload = nullptr;
    // An error chunk is valid for any request, also one whose caller accepts no payload. It is
    // read into a local buffer and reduced to *request_ret and a message, so the caller's *payload
    // remains null for it.
    if (nbd_reply_type_is_error(chunk->type)) {
        payload = &local_payload;
    }
    int ret = nbd_co_receive_structured_payload(s, payload, errp);
    if (ret < 0) {
        return ret;
    }
    if (nbd_reply_type_is_error(chunk->type)) {
        ret = nbd_parse_error_payload(chunk, (uint8_t *)local_payload, request_ret, errp);
        g_free(local_payload);
        return ret;
    }
    return 0;
}

/* As above, then: a broken session sets `quit`; the reply header is copied
 * to *reply when asked; the reader is woken in both cases. */
static coroutine_fn int nbd_co_receive_one_chunk(NBDClientSession *s, uint64_t handle,
                                                 bool only_structured, int *request_ret,
                                                 YVORIOVector *yiov, NBDReply *reply,
                                                 void **payload, uint64_t *data_offset,
                                                 uint64_t *data_size, Error **errp)
{
    int ret = nbd_co_do_receive_one_chunk(s, handle, only_structured, request_ret, yiov, payload,
                                          data_offset, data_size, errp);
    // A negative result means that the position in the stream is no longer known, as opposed to an
    // error the server reported for this request, which arrives through *request_ret.
    if (ret < 0) {
        s->quit = true;
    } else {
        // The copy has to be made before the reader is woken, since the reader overwrites
        // `s->reply` with the next header.
        if (reply) {
            *reply = s->reply;
        }
        s->reply.handle = 0;
    }
    // Woken after a failure too: the reader is parked in its loop, and only by running again does
    // it see `quit`, wake the other requests and finish. The pointer is null once it has stopped.
    if (s->read_reply_co) {
        aio_co_wake(s->read_reply_co);
    }
    return ret;
}

/* The first error wins, except that a fatal error replaces an earlier
 * non-fatal one; later messages are dropped. */
static void nbd_iter_error(NBDReplyChunkIter *iter, bool fatal, int ret, Error **local_err)
{
    yvor_assert(ret < 0);
    // Example: an error chunk gives -EIO, not fatal; a malformed chunk then gives -EINVAL, fatal,
    // and replaces it. Whatever follows is dropped, because `fatal` and `ret` are both set by
    // then.
    if ((fatal && !iter->fatal) || iter->ret == 0) {
        if (iter->ret != 0) {
            error_free(iter->err);
            iter->err = nullptr;
        }
        iter->fatal = fatal;
        iter->ret = ret;
        // Takes over *local_err. In the other branch it is freed, so the caller's variable is
        // consumed either way and can be used again.
        error_propagate(&iter->err, *local_err);
    } else {
        error_free(*local_err);
    }
    *local_err = nullptr;
}

static void nbd_iter_fatal_error(NBDClientSession *s, NBDReplyChunkIter *iter, int ret,
                                 Error **local_err)
{
    // Used by the loop bodies when a chunk was read completely but its content is unacceptable.
    // The loop isn't left at once: the next call of nbd_reply_chunk_iter_receive sees `quit` and
    // frees the slot.
    s->quit = true;
    nbd_iter_error(iter, true, ret, local_err);
}

/* True when the caller's loop body must run for the chunk just read. */
static coroutine_fn bool nbd_reply_chunk_iter_receive(NBDClientSession *s, NBDReplyChunkIter *iter,
                                                      uint64_t handle, YVORIOVector *yiov,
                                                      NBDReply *reply, void **payload,
                                                      uint64_t *data_offset, uint64_t *data_size)
{
    // Callers must repeat the call until it returns false, because that is the only place where
    // the slot of a request that was sent is released. Breaking out of such a loop early would
    // leak the slot and in time block every sender.
    int ret, request_ret;
    NBDReply local_reply;
    Error *local_err = nullptr;

    if (s->quit) {
        error_setg(&local_err, "Connection closed");
        // When a loop body has already recorded the fatal error that set `quit`, this generic one
        // is dropped and the more precise message survives.
        nbd_iter_error(iter, true, -EIO, &local_err);
        goto break_loop;
    }
    // The previous chunk had the DONE flag. Waiting for another header would park the coroutine
    // for something the server has no reason to send.
    if (iter->done) {
        goto break_loop;
    }
    if (reply == nullptr) {
        reply = &local_reply;
    }
    // Zeroed because a failed receipt doesn't fill it in, yet its type is examined below.
    memset(reply, 0, sizeof(*reply));
    *data_size = 0;

    ret = nbd_co_receive_one_chunk(s, handle, iter->only_structured, &request_ret, yiov, reply,
                                   payload, data_offset, data_size, &local_err);
    if (ret < 0) {
        nbd_iter_error(iter, true, ret, &local_err);
    } else if (request_ret < 0) {
        // The server reported an error and the stream is still usable, so normally this isn't
        // fatal. More chunks may follow and have to be consumed before the request ends.
        nbd_iter_error(iter, s->quit, request_ret, &local_err);
    } else {
        error_free(local_err);
        local_err = nullptr;
    }

    // A simple reply is complete in itself, and after a broken session there is nothing more to
    // read. The loop body runs for structured chunks only, which the callers assert.
    if (nbd_reply_is_simple(reply) || s->quit) {
        goto break_loop;
    }
    iter->only_structured = true;
    if (reply->structured.type == NBD_REPLY_TYPE_NONE) {
        yvor_assert(reply->structured.flags & NBD_REPLY_FLAG_DONE);
        goto break_loop;
    }
    // The final chunk may carry content, so the loop body still has to run for it. The flag makes
    // the next call stop instead.
    if (reply->structured.flags & NBD_REPLY_FLAG_DONE) {
        iter->done = true;
    }
    return true;

break_loop:
    // The slot is emptied before the count goes down. In the opposite order a waiting sender could
    // see room in the count and then find no empty slot, which trips the assertion in
    // nbd_co_send_request.
    s->requests[handle_to_index(s, handle)].coroutine = nullptr;
    yvor_co_mutex_lock(&s->send_mutex);
    s->in_flight--;
    yvor_co_queue_next(&s->free_sema);
    yvor_co_mutex_unlock(&s->send_mutex);
    return false;
}

/* Consumes every chunk of a reply that carries no data. */
static coroutine_fn int nbd_co_receive_return_code(NBDClientSession *s, uint64_t handle,
                                                   Error **errp)
{
    NBDReplyChunkIter iter = {};
    // Never read. They are passed because each receipt resets the data size through its pointer,
    // whether or not data is expected.
    uint64_t off, size;
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, nullptr, nullptr, nullptr, &off, &size)) {
        /* No payload is expected: the receipt already refused any. */
    }
    error_propagate(errp, iter.err);
    return iter.ret;
}

// Gathers the reply of a read into `yiov`. Data may come as one simple reply, or as data and hole
// chunks in any order. For the latter a coverage record proves that each byte of the buffer was
// set exactly once.
static coroutine_fn int nbd_co_receive_cmdread_reply(NBDClientSession *s, uint64_t handle,
                                                     uint64_t offset, YVORIOVector *yiov,
                                                     Error **errp)
{
    NBDReplyChunkIter iter = {};
    NBDReply reply = {};
    void *payload = nullptr;
    uint64_t data_offset = 0, data_size = 0;
    Error *local_err = nullptr;
    NBDCoverage coverage;

    // With structured replies agreed, a read has to be answered by one. This is set before the
    // first chunk so that a simple reply is refused from the start.
    iter.only_structured = s->info.structured_reply;
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, yiov, &reply, &payload, &data_offset,
                                        &data_size)) {
        int ret;
        NBDStructuredReplyHdr *chunk = &reply.structured;
        yvor_assert(nbd_reply_is_structured(&reply));

        switch (chunk->type) {
        case NBD_REPLY_TYPE_OFFSET_DATA:
            /* Read in place during receipt; record what it covered. */
            ret = nbd_coverage_add(&coverage, data_offset - offset, data_size, &local_err);
            // An overlap is found after the data has already been stored. That does no harm beyond
            // the request's own buffer, and the read fails, so its content isn't used.
            if (ret < 0) {
                nbd_iter_fatal_error(s, &iter, ret, &local_err);
            }
            break;
        case NBD_REPLY_TYPE_OFFSET_HOLE: {
            uint8_t *p = (uint8_t *)payload;
            // Eight bytes of offset and four of hole size. The length is checked before `p` is
            // used, as the pointer is null for an empty payload.
            if (chunk->length != 12) {
                error_setg(&local_err,
                           "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE");
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            uint64_t hole_offset = nbd_ld64(p);
            // A zero size is refused because the coverage record needs non-empty ranges. The
            // position is bounded in the same way as for data chunks, by subtracting the size from
            // the end of the request.
            uint32_t hole_size = nbd_ld32(p + 8);
            if (hole_size == 0 || hole_offset < offset || hole_size > yiov->size ||
                hole_offset > offset + yiov->size - hole_size) {
                error_setg(&local_err,
                           "Protocol error: server sent chunk exceeding requested region");
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            ret = nbd_coverage_add(&coverage, hole_offset - offset, hole_size, &local_err);
            if (ret < 0) {
                nbd_iter_fatal_error(s, &iter, ret, &local_err);
                break;
            }
            // The server sends no bytes for a hole, so the zeroes are written here. This comes
            // after the overlap check so that a hole can't wipe data that has already arrived.
            yvor_iovec_memset(yiov, hole_offset - offset, 0, hole_size);
            break;
        }
        default:
            if (!nbd_reply_type_is_error(chunk->type)) {
                /* Not an error chunk: the receipt did not record anything. */
                error_setg(&local_err, "Unexpected reply type: %d (%s) for CMD_READ", chunk->type,
                           nbd_reply_type_lookup(chunk->type));
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
            }
            break;
        }
        // Each chunk gets its own allocation and the next receipt resets the pointer, so it is
        // released here every round. It is null for data and error chunks.
        g_free(payload);
        payload = nullptr;
    }

    /* A structured reply that ends without error must have covered the
     * whole request: the rest of the buffer would hold stale memory. */
    if (iter.ret == 0 && s->info.structured_reply && !nbd_reply_is_simple(&reply)) {
        // The pieces are disjoint and lie inside the request, so their lengths add up to its size
        // exactly when nothing is missing. For 4096 bytes, data for [0, 2048) and a hole for the
        // rest give 4096; without the hole the sum is 2048 and the read fails.
        uint64_t covered = 0;
        for (const auto &piece : coverage) {
            covered += piece.second - piece.first;
        }
        if (covered != yiov->size) {
            error_setg(&iter.err, "Protocol error: server did not send the whole requested "
                                  "region");
            iter.ret = -EIO;
            s->quit = true;
        }
    }
    error_propagate(errp, iter.err);
    return iter.ret;
}

// Takes the single extent that a block status query asks for. On success `extent->length` is
// between 1 and `length`; a rejected extent has its length put back to 0, so that zero reliably
// means that there is none.
static coroutine_fn int nbd_co_receive_blockstatus_reply(NBDClientSession *s, uint64_t handle,
                                                         uint64_t offset, uint64_t length,
                                                         NBDExtent *extent, Error **errp)
{
    NBDReplyChunkIter iter = {};
    NBDReply reply = {};
    void *payload = nullptr;
    uint64_t off, size;
    Error *local_err = nullptr;
    bool received = false;

    yvor_assert(!extent->length);
    while (nbd_reply_chunk_iter_receive(s, &iter, handle, nullptr, &reply, &payload, &off, &size)) {
        NBDStructuredReplyHdr *chunk = &reply.structured;
        yvor_assert(nbd_reply_is_structured(&reply));

        switch (chunk->type) {
        case NBD_REPLY_TYPE_BLOCK_STATUS: {
            // The request asks for one extent in one context, so a second chunk would overwrite an
            // answer that was already accepted.
            if (received) {
                error_setg(&local_err, "Several BLOCK_STATUS chunks in reply");
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            received = true;
            // Four bytes of context id, then one extent of four bytes length and four bytes flags:
            // 12 bytes for exactly one extent.
            if (chunk->length != 12) {
                error_setg(&local_err,
                           "Protocol error: invalid payload for NBD_REPLY_TYPE_BLOCK_STATUS");
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            uint8_t *p = (uint8_t *)payload;
            uint32_t context_id = nbd_ld32(p);
            extent->length = nbd_ld32(p + 4);
            extent->flags = nbd_ld32(p + 8);
            if (s->info.meta_base_allocation_id != context_id) {
                error_setg(&local_err,
                           "Protocol error: unexpected context id %d for "
                           "NBD_REPLY_TYPE_BLOCK_STATUS, when negotiated context id is %d",
                           (int)context_id, (int)s->info.meta_base_allocation_id);
                extent->length = 0;
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            /* Only the extent that ends the export may be shorter than
             * the server's minimum block. */
            if (extent->length == 0 || extent->length > length ||
                (s->info.min_block && extent->length % s->info.min_block &&
                 offset + extent->length != s->info.size)) {
                error_setg(&local_err,
                           "Protocol error: server sent status chunk with invalid length");
                extent->length = 0;
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
                break;
            }
            break;
        }
        default:
            if (!nbd_reply_type_is_error(chunk->type)) {
                error_setg(&local_err, "Unexpected reply type: %d (%s) for CMD_BLOCK_STATUS",
                           chunk->type, nbd_reply_type_lookup(chunk->type));
                nbd_iter_fatal_error(s, &iter, -EINVAL, &local_err);
            }
            break;
        }
        g_free(payload);
        payload = nullptr;
    }

    // Reached with no error recorded when the server ends the reply without an extent, for example
    // with a successful simple reply. It becomes -EIO, since the caller asserts a non-zero length
    // after success.
    if (!extent->length && !iter.err) {
        error_setg(&iter.err, "Server did not reply with any status extents");
        if (!iter.ret) {
            iter.ret = -EIO;
        }
    }
    error_propagate(errp, iter.err);
    return iter.ret;
}

/* Sends a request that carries no reply data (with its payload for a
 * write) and returns the server's result. */
static int coroutine_fn nbd_co_request(BlockDriverState *bs, NBDRequest *request,
                                       YVORIOVector *write_yiov)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    Error *local_err = nullptr;

    // Reads and block status queries have reply loops of their own. This path consumes just a
    // result, and would reject their data as a protocol error.
    yvor_assert(request->type != NBD_CMD_READ);
    if (write_yiov) {
        yvor_assert(request->type == NBD_CMD_WRITE);
        // The header announces `len` bytes and the server takes exactly that many as payload. Any
        // difference would shift the start of the next request.
        yvor_assert(request->len == iov_size(write_yiov->iov, (unsigned)write_yiov->niov));
    } else {
        yvor_assert(request->type != NBD_CMD_WRITE);
    }
    int ret = nbd_co_send_request(bs, request, write_yiov);
    if (ret < 0) {
        return ret;
    }
    ret = nbd_co_receive_return_code(client, request->handle, &local_err);
    // Prints the message here, as the block layer gets just the error number.
    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

/* ---- operations ---- */

static int coroutine_fn nbd_client_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                             YVORIOVector *yiov, int flags)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_READ;
    request.from = offset;
    Error *local_err = nullptr;

    // nbd_refresh_limits caps transfers at this size, so a larger request breaks the block layer's
    // contract. The bound also makes the later cast to 32 bits lossless.
    yvor_assert(bytes <= NBD_MAX_BUFFER_SIZE);
    yvor_assert(!flags);

    /* What lies past the export's end reads as zeroes. */
    uint64_t inside = nbd_bytes_inside(client, offset, bytes);
    // For an export of 1000 bytes, a read of 512 bytes at 512 asks the server for 488 and clears
    // the last 24 here.
    if (inside < bytes) {
        yvor_iovec_memset(yiov, inside, 0, bytes - inside);
    }
    if (!inside) {
        return 0;
    }
    request.len = (uint32_t)inside;
    // The reply code takes the length of the request from the vector it gets, so that vector must
    // be cut to `inside`. With the full one, the coverage check would wait for bytes that were not
    // requested.
    YvorSubVector sub(yiov, 0, inside);
    int ret = nbd_co_send_request(bs, &request, nullptr);
    if (ret < 0) {
        return ret;
    }
    ret = nbd_co_receive_cmdread_reply(client, request.handle, offset, sub.get(), &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

static int coroutine_fn nbd_client_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                              YVORIOVector *yiov, int flags)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_WRITE;
    request.from = offset;

    yvor_assert(!(client->info.flags & NBD_FLAG_READ_ONLY));
    if (flags & BDRV_REQ_FUA) {
        // The flag is offered to the block layer in nbd_client_init only when the server announces
        // it, so it can't arrive here otherwise.
        yvor_assert(client->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    yvor_assert(bytes <= NBD_MAX_BUFFER_SIZE);

    /* Past the export's end only the zeroes that a read there gives back
     * can be written (they are what a partial-sector write carries); any
     * other byte there would be lost. */
    uint64_t inside = nbd_bytes_inside(client, offset, bytes);
    if (inside < bytes) {
        YvorSubVector tail(yiov, inside, bytes - inside);
        // Checked before anything is sent, so a refused write leaves the export unchanged.
        if (!yvor_iovec_is_zero(tail.get())) {
            error_report("Cannot write non-zero data past the end of the NBD export (%" PRIu64
                         " bytes)",
                         client->info.size);
            return -ENOSPC;
        }
    }
    if (!inside) {
        return 0;
    }
    request.len = (uint32_t)inside;
    YvorSubVector sub(yiov, 0, inside);
    return nbd_co_request(bs, &request, sub.get());
}

static int coroutine_fn nbd_client_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                                    BdrvRequestFlags flags)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_WRITE_ZEROES;
    request.from = (uint64_t)offset;

    yvor_assert(!(client->info.flags & NBD_FLAG_READ_ONLY));
    // Tells the block layer that the operation isn't available here, as distinct from an I/O
    // error.
    if (!(client->info.flags & NBD_FLAG_SEND_WRITE_ZEROES)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_FUA) {
        yvor_assert(client->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    // The meaning is inverted on the wire: the block layer grants permission to unmap, whereas the
    // protocol has a flag to forbid it. Without the permission the server has to keep the range
    // allocated.
    if (!(flags & BDRV_REQ_MAY_UNMAP)) {
        request.flags |= NBD_CMD_FLAG_NO_HOLE;
    }
    /* Past the export's end there is nothing to zero: it reads as zeroes. */
    request.len = (uint32_t)nbd_bytes_inside(client, (uint64_t)offset, (uint64_t)bytes);
    if (!request.len) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

static int coroutine_fn nbd_client_co_flush(BlockDriverState *bs)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_FLUSH;

    // A server that doesn't announce the command must not be sent it, and the flush then counts as
    // successful.
    if (!(client->info.flags & NBD_FLAG_SEND_FLUSH)) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

static int coroutine_fn nbd_client_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_TRIM;
    request.from = (uint64_t)offset;

    yvor_assert(!(client->info.flags & NBD_FLAG_READ_ONLY));
    request.len = (uint32_t)nbd_bytes_inside(client, (uint64_t)offset, (uint64_t)bytes);
    // A discard is a hint, so success is reported without sending anything when the server lacks
    // the command or when nothing of the range lies inside the export.
    if (!(client->info.flags & NBD_FLAG_SEND_TRIM) || !request.len) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

// Answers for a range that starts at `offset`: *pnum gets the number of bytes the answer holds
// for, and the result tells whether they hold data or read as zeroes. It may cover less than
// `bytes`, in which case the block layer asks again for the rest.
static int coroutine_fn nbd_client_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                                   int64_t bytes, int64_t *pnum, int64_t *map,
                                                   BlockDriverState **file)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDExtent extent = {};
    Error *local_err = nullptr;
    (void)map;
    (void)file;

    /* Past the export's end: a hole that reads as zeroes. */
    uint64_t inside = nbd_bytes_inside(client, (uint64_t)offset, (uint64_t)bytes);
    if (!inside) {
        *pnum = bytes;
        return BDRV_BLOCK_READS_ZERO;
    }
    // Without the allocation context the server can't be asked. Calling the entire range data is
    // correct, though it hides any holes.
    if (!client->info.base_allocation) {
        *pnum = bytes;
        return BDRV_BLOCK_HAS_DATA;
    }

    uint32_t align = bs->bl.request_alignment ? bs->bl.request_alignment : 1;
    // The largest multiple of the alignment that fits a signed 32-bit length: with 512 this is
    // 4194303 * 512 = 2147483136. Rounding down keeps a capped request aligned.
    uint64_t len = MIN(inside, (uint64_t)(INT32_MAX / align) * align);
    if (client->info.max_block) {
        len = MIN(len, (uint64_t)client->info.max_block);
    }
    NBDRequest request = {};
    request.type = NBD_CMD_BLOCK_STATUS;
    request.from = (uint64_t)offset;
    request.len = (uint32_t)len;
    request.flags = NBD_CMD_FLAG_REQ_ONE;

    int ret = nbd_co_send_request(bs, &request, nullptr);
    if (ret < 0) {
        return ret;
    }
    ret = nbd_co_receive_blockstatus_reply(client, request.handle, (uint64_t)offset, len, &extent,
                                           &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
    if (ret < 0) {
        return ret;
    }
    // Holds because the reply function turns a missing or rejected extent into an error. A zero
    // here would give *pnum = 0, and a caller stepping through the range would make no progress.
    yvor_assert(extent.length);
    /* An extent that reaches the export's end also stands for the rest of
     * the range, past the end: a hole reading as zeroes agrees with either
     * answer of the extent. */
    if ((uint64_t)offset + extent.length == client->info.size) {
        *pnum = bytes;
    } else {
        /* Without block sizes from the server the node's alignment is our
         * own choice, and the server may answer in smaller units: an extent
         * is cut to the alignment, and one below it is reported as data
         * (always a safe answer), rather than breaking the block layer's
         * contract. */
        uint32_t node_align = bs->bl.request_alignment ? bs->bl.request_alignment : 1;
        // With an alignment of 512, an extent of 1300 bytes is cut to 1024. One of 100 bytes is
        // raised to 512 with its flags cleared, because the bytes after it may differ and calling
        // them a hole or zero could lose data.
        if (extent.length % node_align) {
            if (extent.length > node_align) {
                extent.length -= extent.length % node_align;
            } else {
                extent.length = node_align;
                extent.flags = 0;
            }
        }
        *pnum = extent.length;
    }
    // The two flags are translated separately. No flags give data, HOLE and ZERO together give
    // just reads-as-zero, and ZERO alone gives both bits: allocated, but known to be zero.
    return (extent.flags & NBD_STATE_HOLE ? 0 : BDRV_BLOCK_HAS_DATA) |
           (extent.flags & NBD_STATE_ZERO ? BDRV_BLOCK_READS_ZERO : 0);
}

/* ---- session set-up and tear-down ---- */

static void nbd_client_detach_aio_context(BlockDriverState *bs)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    yio_channel_detach_aio_context(client->ioc);
}

// Also used by nbd_client_init for the first start: a new coroutine and a parked one are both
// started by scheduling them in the context.
static void nbd_client_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    yio_channel_attach_aio_context(client->ioc, new_context);
    /* Detaching forgot the parked reader: schedule it in the new context. */
    if (client->read_reply_co) {
        aio_co_schedule(new_context, client->read_reply_co);
    }
}

static void nbd_teardown_connection(BlockDriverState *bs)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    yvor_assert(client->ioc);

    /* Finish any pending coroutines. */
    yio_channel_shutdown(client->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    // The shutdown makes the reader's pending read end, upon which it wakes the waiting requests
    // and clears the pointer. The channel may be released only after that, since the reader uses
    // it until then.
    BDRV_POLL_WHILE(bs, client->read_reply_co);

    nbd_client_detach_aio_context(bs);
    object_unref(OBJECT(client->sioc));
    client->sioc = nullptr;
    // Done for both pointers even if they name the same object: nbd_client_init took one reference
    // for each.
    object_unref(OBJECT(client->ioc));
    client->ioc = nullptr;
}

static void nbd_client_close(BlockDriverState *bs)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    NBDRequest request = {};
    request.type = NBD_CMD_DISC;

    // There is no connection, so there is nobody to say goodbye to and nothing to tear down.
    if (client->ioc == nullptr) {
        return;
    }
    // The result is ignored on purpose: the connection is closed next whether or not the server
    // hears about it.
    nbd_send_request(client->ioc, &request);
    nbd_teardown_connection(bs);
}

// Performs the handshake over a connected socket and starts the reader. The caller keeps its own
// reference to `sioc` in every case; on failure the session holds no reference and no reader
// exists, so there is nothing to tear down.
static int nbd_client_init(BlockDriverState *bs, YIOChannelSocket *sioc, const char *export_name,
                           YCryptoTLSCreds *tlscreds, const char *hostname, Error **errp)
{
    NBDClientSession *client = nbd_get_client_session(bs);
    YIOChannel *tioc = nullptr;

    client->bs = bs;
    // The handshake is a plain sequence of reads and writes outside the reader, so the socket
    // blocks until it is finished.
    yio_channel_set_blocking(YIO_CHANNEL(sioc), true, nullptr);

    // On entry these three say what to ask for. After the handshake the same fields are used as
    // what was agreed, so later code must test them instead of assuming support.
    client->info.request_sizes = true;
    client->info.structured_reply = true;
    client->info.base_allocation = true;
    int ret = nbd_receive_negotiate(YIO_CHANNEL(sioc), export_name, tlscreds, hostname, &tioc,
                                    &client->info, errp);
    if (ret < 0) {
        if (tioc) {
            object_unref(OBJECT(tioc));
        }
        return ret;
    }
    // Refused at open, so that the write paths can assert a writable export instead of handling
    // this case per request.
    if ((client->info.flags & NBD_FLAG_READ_ONLY) && !bdrv_is_read_only(bs)) {
        error_setg(errp, "request for write access conflicts with read-only export");
        if (tioc) {
            object_unref(OBJECT(tioc));
        }
        return -EACCES;
    }
    // Capabilities are advertised to the block layer only as far as the server has them. The
    // assertions on the FUA flag in the write functions depend on this.
    if (client->info.flags & NBD_FLAG_SEND_FUA) {
        bs->supported_write_flags = BDRV_REQ_FUA;
        bs->supported_zero_flags |= BDRV_REQ_FUA;
    }
    if (client->info.flags & NBD_FLAG_SEND_WRITE_ZEROES) {
        bs->supported_zero_flags |= BDRV_REQ_MAY_UNMAP;
    }

    yvor_co_mutex_init(&client->send_mutex);
    yvor_co_queue_init(&client->free_sema);
    client->sioc = sioc;
    // The session needs a reference of its own because nbd_open drops the caller's, on success
    // too.
    object_ref(OBJECT(client->sioc));
    if (!tioc) {
        client->ioc = YIO_CHANNEL(sioc);
        // Without TLS both pointers name the socket, with one reference each. With TLS the
        // reference to the channel returned by the handshake is taken over instead, so no extra
        // one is added.
        object_ref(OBJECT(client->ioc));
    } else {
        client->ioc = tioc;
    }

    /* Now that we're connected, set the socket to be non-blocking and
     * start the reply reader in the node's context. */
    yio_channel_set_blocking(client->ioc, false, nullptr);
    // Creating the coroutine doesn't run it. It must be stored before the attach call, which
    // schedules whatever `read_reply_co` holds.
    client->read_reply_co = yvor_coroutine_create(nbd_read_reply_entry, client);
    nbd_client_attach_aio_context(bs, bdrv_get_aio_context(bs));
    return 0;
}

/* ---- file names and options ---- */

static int nbd_parse_uri(const char *filename, YDict *options)
{
    URI *uri = uri_parse(filename);
    QueryParams *qp = nullptr;
    const char *p;
    int ret = 0;
    bool is_unix;

    if (!uri) {
        return -EINVAL;
    }

    if (!g_strcmp0(uri->scheme, "nbd")) {
        is_unix = false;
    } else if (!g_strcmp0(uri->scheme, "nbd+tcp")) {
        is_unix = false;
    } else if (!g_strcmp0(uri->scheme, "nbd+unix")) {
        is_unix = true;
    } else {
        ret = -EINVAL;
        goto out;
    }

    p = uri->path ? uri->path : "/";
    // The export name is the path without its leading slashes: "/disk" becomes "disk". An empty or
    // bare "/" path sets no option, which leaves the choice of export to the default.
    p += strspn(p, "/");
    if (p[0]) {
        ydict_put_str(options, "export", p);
    }

    qp = query_params_parse(uri->query);
    // A Unix URI needs exactly one query parameter, the socket path, and a TCP URI accepts none.
    // Unknown parameters are thus rejected instead of being silently ignored.
    if (qp->n > 1 || (is_unix && !qp->n) || (!is_unix && qp->n)) {
        ret = -EINVAL;
        goto out;
    }

    if (is_unix) {
        // A host or port makes no sense together with a socket path, so a URI that has both is
        // treated as malformed.
        if (uri->server || uri->port || strcmp(qp->p[0].name, "socket") != 0 || !qp->p[0].value) {
            ret = -EINVAL;
            goto out;
        }
        ydict_put_str(options, "server.type", "unix");
        ydict_put_str(options, "server.path", qp->p[0].value);
    } else {
        if (!uri->server) {
            ret = -EINVAL;
            goto out;
        }
        ydict_put_str(options, "server.type", "inet");
        /* A bracketed IPv6 literal loses its brackets. */
        if (uri->server[0] == '[') {
            size_t len = strlen(uri->server);
            // For "[::1]" the length is 5, so 3 characters are copied from the second one on:
            // "::1". The length test covers a lone bracket, where the subtraction would wrap.
            g_autofree char *host = g_strndup(uri->server + 1, len >= 2 ? len - 2 : 0);
            ydict_put_str(options, "server.host", host);
        } else {
            ydict_put_str(options, "server.host", uri->server);
        }
        g_autofree char *port_str = g_strdup_printf("%d", uri->port ? uri->port : NBD_DEFAULT_PORT);
        ydict_put_str(options, "server.port", port_str);
    }

out:
    // Still null when the scheme was rejected before the query was parsed.
    if (qp) {
        query_params_free(qp);
    }
    uri_free(uri);
    return ret;
}

// A file name already determines server and export. Options that set the same things would leave
// it unclear which of them wins, so the combination is an error.
static bool nbd_has_filename_options_conflict(YDict *options, Error **errp)
{
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        const char *key = ydict_entry_key(e);
        if (!strcmp(key, "host") || !strcmp(key, "port") || !strcmp(key, "path") ||
            !strcmp(key, "export") || g_str_has_prefix(key, "server.")) {
            error_setg(errp, "Option '%s' cannot be used with a file name", key);
            return true;
        }
    }
    return false;
}

// Turns a file name into options. It accepts URIs and the older "nbd:" form; for example
// "nbd:unix:/run/sock:exportname=disk" gives the path "/run/sock" and the export "disk". Nothing
// is connected or resolved here.
static void nbd_parse_filename(const char *filename, YDict *options, Error **errp)
{
    if (nbd_has_filename_options_conflict(options, errp)) {
        return;
    }

    if (strstr(filename, "://")) {
        if (nbd_parse_uri(filename, options) < 0) {
            error_setg(errp, "No valid URL specified");
        }
        return;
    }

    // A copy, because the name is cut in two at the export marker. The cut comes first so that the
    // export name isn't taken for part of the socket path or port.
    g_autofree char *file = g_strdup(filename);
    char *export_name = strstr(file, EN_OPTSTR);
    if (export_name) {
        if (export_name[strlen(EN_OPTSTR)] == 0) {
            return;
        }
        export_name[0] = 0; /* truncate 'file' */
        export_name += strlen(EN_OPTSTR);
        ydict_put_str(options, "export", export_name);
    }

    if (!g_str_has_prefix(file, "nbd:")) {
        error_setg(errp, "File name string for NBD must start with 'nbd:'");
        return;
    }
    const char *host_spec = file + strlen("nbd:");
    if (!*host_spec) {
        return;
    }

    if (g_str_has_prefix(host_spec, "unix:")) {
        ydict_put_str(options, "server.type", "unix");
        ydict_put_str(options, "server.path", host_spec + strlen("unix:"));
    } else {
        InetSocketAddress *addr = g_new0(InetSocketAddress, 1);
        // On a parse error the message is already in `errp` and no server option is set. The
        // address is just a carrier for the two strings and is freed in both cases.
        if (inet_parse(addr, host_spec, errp) == 0) {
            ydict_put_str(options, "server.type", "inet");
            ydict_put_str(options, "server.host", addr->host);
            ydict_put_str(options, "server.port", addr->port);
        }
        yapi_free_InetSocketAddress(addr);
    }
}

// Rewrites the flat path, host and port options as "server." options, so that nbd_config has a
// single form to deal with. Returns false with an error set when they contradict each other or a
// given "server." option.
static bool nbd_process_legacy_socket_options(YDict *output_options, YvorOpts *legacy_opts,
                                              Error **errp)
{
    const char *path = yvor_opt_get(legacy_opts, "path");
    const char *host = yvor_opt_get(legacy_opts, "host");
    const char *port = yvor_opt_get(legacy_opts, "port");

    if (!path && !host && !port) {
        return true;
    }
    for (const YDictEntry *e = ydict_first(output_options); e; e = ydict_next(output_options, e)) {
        if (g_str_has_prefix(ydict_entry_key(e), "server.")) {
            error_setg(errp, "Cannot use 'server' and path/host/port at the same time");
            return false;
        }
    }
    if (path && host) {
        error_setg(errp, "path and host may not be used at the same time");
        return false;
    } else if (path) {
        if (port) {
            error_setg(errp, "port may not be used without host");
            return false;
        }
        ydict_put_str(output_options, "server.type", "unix");
        ydict_put_str(output_options, "server.path", path);
    } else if (host) {
        ydict_put_str(output_options, "server.type", "inet");
        ydict_put_str(output_options, "server.host", host);
        ydict_put_str(output_options, "server.port", port ? port : G_STRINGIFY(NBD_DEFAULT_PORT));
    }
    return true;
}

// Builds the typed address from the "server." options. The flat keys are first nested by the
// crumple step, which is the shape the visitor expects. Returns null with an error set on failure;
// otherwise the caller owns the result.
static SocketAddress *nbd_config(BDRVNBDState *, YDict *options, Error **errp)
{
    SocketAddress *saddr = nullptr;
    YDict *addr = nullptr;
    YObject *crumpled_addr = nullptr;
    Visitor *iv = nullptr;
    Error *local_err = nullptr;

    ydict_extract_subydict(options, &addr, "server.");
    if (!ydict_size(addr)) {
        error_setg(errp, "NBD server address missing");
        goto done;
    }
    crumpled_addr = ydict_crumple(addr, errp);
    if (!crumpled_addr) {
        goto done;
    }
    iv = yobject_input_visitor_new_keyval(crumpled_addr);
    visit_type_SocketAddress(iv, nullptr, &saddr, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto done;
    }

// Shared by success and failure; what was not reached is still null at this point.
done:
    yobject_decref(addr);
    yobject_decref(crumpled_addr);
    if (iv) {
        visit_free(iv);
    }
    return saddr;
}

/* The TLS credentials object `id`, referenced, for the client endpoint. */
static YCryptoTLSCreds *nbd_get_tls_creds(const char *id, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_setg(errp, "No TLS credentials with id '%s'", id);
        return nullptr;
    }
    YCryptoTLSCreds *creds = (YCryptoTLSCreds *)object_dynamic_cast(obj, TYPE_YCRYPTO_TLS_CREDS);
    if (!creds) {
        error_setg(errp, "Object with id '%s' is not TLS credentials", id);
        return nullptr;
    }
    // Credentials are made for one side of the handshake, and this driver is always the client.
    if (creds->endpoint != YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT) {
        error_setg(errp, "Expecting TLS credentials with a client endpoint");
        return nullptr;
    }
    // The lookup result is borrowed. The extra reference keeps the credentials alive through the
    // handshake, and nbd_open drops it.
    object_ref(obj);
    return creds;
}

// Connects synchronously and returns a socket that the caller must unref, or null with an error
// set.
static YIOChannelSocket *nbd_establish_connection(SocketAddress *saddr, Error **errp)
{
    YIOChannelSocket *sioc = yio_channel_socket_new();
    Error *local_err = nullptr;

    yio_channel_set_name(YIO_CHANNEL(sioc), "nbd-client");
    yio_channel_socket_connect_sync(sioc, saddr, &local_err);
    if (local_err) {
        object_unref(OBJECT(sioc));
        error_propagate(errp, local_err);
        return nullptr;
    }
    // Turns off the delaying of small packets, since most requests are a short header that a
    // caller is waiting on. For writes, corking in nbd_co_send_request joins header and payload
    // again.
    yio_channel_set_delay(YIO_CHANNEL(sioc), false);
    return sioc;
}

// The flat options of the driver. The nested "server." keys aren't listed, so they stay in the
// dictionary when these are absorbed, and nbd_config picks them up there.
static YvorOptsList nbd_runtime_opts = {
    .name = "nbd",
    .desc =
        {
            {.name = "host", .type = YVOR_OPT_STRING, .help = "TCP host to connect to"},
            {.name = "port", .type = YVOR_OPT_STRING, .help = "TCP port to connect to"},
            {.name = "path", .type = YVOR_OPT_STRING, .help = "Unix socket path to connect to"},
            {.name = "export", .type = YVOR_OPT_STRING, .help = "Name of the NBD export to open"},
            {.name = "tls-creds",
             .type = YVOR_OPT_STRING,
             .help = "ID of the TLS credentials to use"},
            {},
        },
};

// Works in the order options, address, credentials, connection, handshake, so that configuration
// mistakes are found before the network is touched. The label at the end is passed on success as
// well, to drop the local references.
static int nbd_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVNBDState *s = nbd_state(bs);
    YvorOpts *opts = nullptr;
    Error *local_err = nullptr;
    YIOChannelSocket *sioc = nullptr;
    YCryptoTLSCreds *tlscreds = nullptr;
    const char *hostname = nullptr;
    // The result for each failure before the connection attempt; the later steps set their own.
    int ret = -EINVAL;

    opts = yvor_opts_create(&nbd_runtime_opts, nullptr, 0, &error_abort);
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto error;
    }

    /* Translate the legacy options to the nested server address. */
    if (!nbd_process_legacy_socket_options(options, opts, errp)) {
        goto error;
    }

    s->saddr = nbd_config(s, options, errp);
    if (!s->saddr) {
        goto error;
    }

    s->export_name = g_strdup(yvor_opt_get(opts, "export"));
    s->tlscredsid = g_strdup(yvor_opt_get(opts, "tls-creds"));
    if (s->tlscredsid) {
        tlscreds = nbd_get_tls_creds(s->tlscredsid, errp);
        if (!tlscreds) {
            goto error;
        }
        // The handshake gets the peer's host name along with the credentials, and a Unix socket
        // address has none to offer.
        if (s->saddr->type != SOCKET_ADDRESS_TYPE_INET) {
            error_setg(errp, "TLS only supported over IP sockets");
            goto error;
        }
        // Borrowed from the address, which outlives the handshake.
        hostname = s->saddr->u.inet.host;
    }

    sioc = nbd_establish_connection(s->saddr, errp);
    if (!sioc) {
        ret = -ECONNREFUSED;
        goto error;
    }

    ret = nbd_client_init(bs, sioc, s->export_name, tlscreds, hostname, errp);

error:
    if (sioc) {
        object_unref(OBJECT(sioc));
    }
    if (tlscreds) {
        object_unref(OBJECT(tlscreds));
    }
    // Only a failed open frees the node's fields. They are set to null as well, so nothing stale
    // remains in the node.
    if (ret < 0) {
        yapi_free_SocketAddress(s->saddr);
        s->saddr = nullptr;
        g_free(s->export_name);
        s->export_name = nullptr;
        g_free(s->tlscredsid);
        s->tlscredsid = nullptr;
    }
    yvor_opts_del(opts);
    return ret;
}

static int coroutine_fn nbd_co_flush(BlockDriverState *bs)
{
    return nbd_client_co_flush(bs);
}

// Runs with the values from the handshake. The transfer limit set here is what the size assertions
// in the read and write functions rely on.
static void nbd_refresh_limits(BlockDriverState *bs, Error **)
{
    NBDClientSession *s = nbd_get_client_session(bs);
    uint32_t max = NBD_MAX_BUFFER_SIZE;
    // The smaller of the server's maximum and the driver's own applies. A zero means that the
    // server stated no maximum.
    if (s->info.max_block && s->info.max_block < max) {
        max = s->info.max_block;
    }

    bs->bl.max_pdiscard = (int32_t)max;
    bs->bl.max_pwrite_zeroes = (int32_t)max;
    bs->bl.max_transfer = max;

    // Raises the preferred size but doesn't lower one that is already larger.
    if (s->info.opt_block && s->info.opt_block > bs->bl.opt_transfer) {
        bs->bl.opt_transfer = s->info.opt_block;
    }
    // Without a minimum from the server, whole sectors are used. nbd_client_co_block_status fits
    // extents to this value.
    bs->bl.request_alignment = s->info.min_block ? s->info.min_block : BDRV_SECTOR_SIZE;
}

static void nbd_close(BlockDriverState *bs)
{
    BDRVNBDState *s = nbd_state(bs);

    // The connection goes first, while the rest of the node's state is still complete.
    nbd_client_close(bs);
    yapi_free_SocketAddress(s->saddr);
    s->saddr = nullptr;
    g_free(s->export_name);
    s->export_name = nullptr;
    g_free(s->tlscredsid);
    s->tlscredsid = nullptr;
}

static int64_t nbd_getlength(BlockDriverState *bs)
{
    // The exact size in bytes, not rounded to sectors. The block layer's rounding is what makes
    // the clipping in the request functions necessary.
    return (int64_t)nbd_get_client_session(bs)->info.size;
}

static void nbd_detach_aio_context(BlockDriverState *bs)
{
    nbd_client_detach_aio_context(bs);
}

static void nbd_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    nbd_client_attach_aio_context(bs, new_context);
}

// Rebuilds how this node could be opened again: a short name when one can express the address, and
// in every case the full set of options.
static void nbd_refresh_filename(BlockDriverState *bs, YDict *)
{
    BDRVNBDState *s = nbd_state(bs);
    YDict *opts = ydict_new();
    YObject *saddr_yobj = nullptr;
    Visitor *ov;
    const char *host = nullptr, *port = nullptr, *path = nullptr;

    if (s->saddr->type == SOCKET_ADDRESS_TYPE_INET) {
        const InetSocketAddress *inet = &s->saddr->u.inet;
        // The short name has no place for these settings. If one is present, host and port stay
        // null and no name is written, rather than one that drops the setting.
        if (!inet->has_ipv4 && !inet->has_ipv6 && !inet->has_to) {
            host = inet->host;
            port = inet->port;
        }
    } else if (s->saddr->type == SOCKET_ADDRESS_TYPE_UNIX) {
        path = s->saddr->u.y_unix.path;
    }

    ydict_put_str(opts, "driver", "nbd");

    /* An IPv6 literal is bracketed, so that the name parses back. */
    g_autofree char *host_text = nullptr;
    if (host) {
        // The colons of the literal would otherwise run into the one before the port: "::1" is
        // written as "[::1]".
        host_text = strchr(host, ':') ? g_strdup_printf("[%s]", host) : g_strdup(host);
    }
    if (path && s->export_name) {
        snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd+unix:///%s?socket=%s",
                 s->export_name, path);
    } else if (path && !s->export_name) {
        snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd+unix://?socket=%s", path);
    } else if (host && s->export_name) {
        snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s/%s", host_text, port,
                 s->export_name);
    } else if (host && !s->export_name) {
        snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s", host_text, port);
    }

    // The address is written out through the same visitor type that nbd_config reads it with, so
    // both directions agree on the keys.
    ov = yobject_output_visitor_new(&saddr_yobj);
    SocketAddress *saddr = s->saddr;
    visit_type_SocketAddress(ov, nullptr, &saddr, &error_abort);
    visit_complete(ov, &saddr_yobj);
    visit_free(ov);
    // The dictionary takes over the object, so it isn't released separately.
    ydict_put_obj(opts, "server", saddr_yobj);

    if (s->export_name) {
        ydict_put_str(opts, "export", s->export_name);
    }
    if (s->tlscredsid) {
        ydict_put_str(opts, "tls-creds", s->tlscredsid);
    }
    // Turns the nested "server" object into dotted "server." keys, the form in which nbd_open
    // expects its options.
    ydict_flatten(opts);
    // Drops the options of an earlier call before they are replaced; the node then owns the new
    // dictionary.
    yobject_decref(bs->full_open_options);
    bs->full_open_options = opts;
}

/* The three drivers differ only in the protocol prefix they claim. */
constexpr BlockDriver nbd_driver(const char *protocol_name)
{
    // `instance_size` is what makes the block layer provide room for BDRVNBDState, which nbd_state
    // then finds in `opaque`. As a constant expression the table needs no code at start-up.
    return BlockDriver{
        .format_name = "nbd",
        .instance_size = sizeof(BDRVNBDState),
        .bdrv_parse_filename = nbd_parse_filename,
        .bdrv_file_open = nbd_open,
        .bdrv_close = nbd_close,
        .bdrv_refresh_filename = nbd_refresh_filename,
        .bdrv_co_preadv = nbd_client_co_preadv,
        .bdrv_co_pwritev = nbd_client_co_pwritev,
        .bdrv_co_pwrite_zeroes = nbd_client_co_pwrite_zeroes,
        .bdrv_co_pdiscard = nbd_client_co_pdiscard,
        .bdrv_co_block_status = nbd_client_co_block_status,
        .bdrv_co_flush_to_os = nbd_co_flush,
        .protocol_name = protocol_name,
        .bdrv_getlength = nbd_getlength,
        .bdrv_refresh_limits = nbd_refresh_limits,
        .bdrv_detach_aio_context = nbd_detach_aio_context,
        .bdrv_attach_aio_context = nbd_attach_aio_context,
    };
}

// These have static storage because registration passes their addresses, which must stay valid for
// as long as the block layer may look drivers up.
constinit const BlockDriver bdrv_nbd = nbd_driver("nbd");
constinit const BlockDriver bdrv_nbd_tcp = nbd_driver("nbd+tcp");
constinit const BlockDriver bdrv_nbd_unix = nbd_driver("nbd+unix");

void bdrv_nbd_init(void)
{
    bdrv_register(&bdrv_nbd);
    bdrv_register(&bdrv_nbd_tcp);
    bdrv_register(&bdrv_nbd_unix);
}
