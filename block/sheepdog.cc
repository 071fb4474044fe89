/*
 * Sheepdog protocol drivers: "sheepdog", "sheepdog+tcp" and "sheepdog+unix".
 *
 * A node talks to one cluster daemon. Guest requests are split into object
 * requests sent on the node's long-lived main socket and answered, matched
 * by request id, by a single receiving coroutine; every other operation
 * (lookups, inode reads and writes, snapshots) opens a short-lived
 * connection of its own.
 *
 * Invariants of the in-memory object table (the inode's data_vdi_id):
 * (1) an entry becomes the VDI's own id only after the daemon confirmed the
 *     create of that object;
 * (2) a discard clears the entry at once, before the daemon answers;
 * (3) entries changed by a guest write are written back to the inode object
 *     before the write completes.
 *
 * Thread and coroutine rules: everything runs in the node's context. `lock`
 * keeps one sender on the main socket, `queue_lock` guards the request
 * lists, and guest requests whose object ranges overlap wait in
 * `overlapping_queue`, so that an object is never created or copied twice
 * at once. A broken main socket is reconnected once a second, forever; the
 * requests in flight are resent in the order they were first sent.
 */
#include "yvor/osdep.h"

#include <atomic>
#include <cinttypes>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/sheepdog.h"
#include "block/snapshot.h"
#include "block/yobject-util.h"
#include "win32/winsock2.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-sockets.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/bitops.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib-socket.h"
#include "yvor/scope.h"
#include "yvor/sockets.h"
#include "yvor/uri.h"

#define SD_NANOSECONDS_PER_SECOND INT64_C(1000000000)
/* Snapshot table entries cleared per inode write when a snapshot is deleted. */
#define SD_DISCARD_BATCH 128
// This is also the sum of the widest erasure-coded layout that parse_redundancy accepts, 16 data
// plus 15 parity strips, so nr_copies stays at or below 31 for both kinds of redundancy.
#define SD_MAX_COPIES 31

/* ---- records ---- */

typedef struct SheepdogConfig {
    // path points into qp and host points into uri, so both are usable only until sd_config_done
    // releases those two objects. vdi and tag are copies held in the record itself.
    char *path;                 /* unix socket path, or null */
    char *host;                 /* null: the local host */
    int port;                   /* 0: the default */
    char vdi[SHEEPDOG_NAME_LEN];
    char tag[SHEEPDOG_TAG_LEN];
    uint32_t snap_id;           /* 0: the current VDI */
    URI *uri;
    QueryParams *qp;
} SheepdogConfig;

// The kind selects the opcode in add_aio_request and the handling of the answer in
// aio_read_response. The table write-back of sd_write_done also runs as AIOCB_WRITE_UDATA, which
// is why code that means guest data tests is_data_obj as well.
typedef enum AIOCBState {
    AIOCB_WRITE_UDATA = 0,
    AIOCB_READ_UDATA = 1,
    AIOCB_FLUSH_CACHE = 2,
    AIOCB_DISCARD_OBJ = 3,
} AIOCBState;

typedef struct BDRVSheepdogState BDRVSheepdogState;

/* One guest request; lives in its coroutine's frame. */
typedef struct SheepdogAIOCB {
    BDRVSheepdogState *s;
    YVORIOVector *yiov;
    int64_t sector_num;
    int nb_sectors;
    // Starts at 0 and becomes -EIO as soon as one object request fails; later successes do not
    // reset it, so one bad object fails the whole guest request.
    int ret;
    AIOCBState aiocb_type;
    // The coroutine that sd_wait_pending parks and that aio_read_response wakes when nr_pending
    // drops to 0.
    Coroutine *coroutine;
    int nr_pending;             /* object requests outstanding, +1 while issuing */
    // First and last object index the request may touch, both inclusive, computed once in
    // sd_aio_setup. sd_aio_wait_overlaps compares these ranges to decide who has to wait.
    uint32_t min_affect_data_idx;
    uint32_t max_affect_data_idx;
    // Range of table entries that changed because an object was created for this request.
    // aio_read_response widens it and sd_write_done consumes it.
    uint32_t min_dirty_data_idx; /* empty: UINT32_MAX / 0 */
    uint32_t max_dirty_data_idx;
    YTailqLink<struct SheepdogAIOCB> aiocb_siblings;
} SheepdogAIOCB;

/* One object request from sending until its response. */
typedef struct AIOReq {
    SheepdogAIOCB *aiocb;
    unsigned int iov_offset;    /* into the owner's vector, or into the inode */
    uint64_t oid;
    // The object to copy from when SHEEPDOG_FLAG_COPY_ON_WRITE is set in flags; it is sent as
    // cow_oid and is 0 in a request that was issued without a copy.
    uint64_t base_oid;
    uint64_t offset;
    unsigned int data_len;
    uint8_t flags;
    // Taken from aioreq_seq_num and kept across resends, so an answer is matched by the same id
    // whichever connection finally carries it.
    uint32_t id;
    // Selects the creating opcode on sending, and on success tells aio_read_response to record the
    // VDI as the new owner of the table entry.
    bool create;
    bool sent;                  /* its send has been tried and ended (under `lock`) */
    YTailqLink<struct AIOReq> aio_siblings;
} AIOReq;

// Both list types are intrusive: the link sits inside the element. An AIOReq can therefore be on
// only one of the two request lists at a time and has to be removed from one before it is inserted
// into the other.
typedef YTailq<AIOReq, &AIOReq::aio_siblings> AIOReqList;
typedef YTailq<SheepdogAIOCB, &SheepdogAIOCB::aiocb_siblings> AIOCBList;

struct BDRVSheepdogState {
    BlockDriverState *bs;
    AioContext *aio_context;
    // Working copy of the VDI's inode: a header with size, ids and redundancy, followed by the
    // object table. Reads and writes consult this copy, not the daemon, to find the owner of an
    // object.
    SheepdogInode inode;
    char name[SHEEPDOG_NAME_LEN];
    // Set by sd_open when a snapshot id or tag was given. The first guest write then goes through
    // sd_create_branch, which clears it.
    bool is_snapshot;
    // Either SHEEPDOG_FLAG_CACHE or SHEEPDOG_FLAG_DIRECT. It is merged into the flags of object
    // requests and decides whether sd_co_flush_to_disk sends anything.
    uint32_t cache_flags;
    bool discard_supported;
    SocketAddress *addr;        /* owned */
    int fd;                     /* main socket; -1 while reconnecting */
    CoMutex lock;               /* one sender on the main socket */
    // Set only while its owner holds `lock`. co_write_request wakes it when the socket can take
    // more bytes, and reconnect_to_sdog enters it to make it give up on a closed socket.
    Coroutine *co_send;
    // Non-null while a receiver owns the read side of the main socket. co_read_response starts a
    // new receiver only when this is null, so two coroutines never read the same stream at once.
    Coroutine *co_recv;
    bool recv_waiting;          /* co_recv waits for the main socket */
    uint32_t aioreq_seq_num;
    AIOReqList inflight_aio_head; /* newest first */
    // Filled only inside reconnect_to_sdog, as a staging list between taking the requests off the
    // in-flight list and sending them again.
    AIOReqList failed_aio_head;   /* oldest first */
    CoMutex queue_lock;
    CoQueue overlapping_queue;
    AIOCBList inflight_aiocb_head; /* newest first */
};

typedef struct BDRVSheepdogReopenState {
    // The replacement socket, or the negative error of a failed connection, which sd_reopen_abort
    // must not close.
    int fd;
    uint32_t cache_flags;
} BDRVSheepdogReopenState;

static BDRVSheepdogState *sd_state(BlockDriverState *bs)
{
    return (BDRVSheepdogState *)bs->opaque;
}

static uint32_t sd_object_size(const BDRVSheepdogState *s)
{
    // The shifted constant is 32 bits wide, so the result holds for shifts up to 31, which is 2
    // GiB. A shift of 22, for instance, gives objects of 4 MiB.
    return UINT32_C(1) << s->inode.block_size_shift;
}

static const char *sd_errno_text(int ret)
{
    // Accepts both signs, since callers pass negative error numbers while strerror wants the
    // positive one.
    return strerror(ret < 0 ? -ret : ret);
}

/* ---- connections and synchronous requests ---- */

static void sd_close_socket(int fd)
{
    if (fd >= 0) {
        closesocket(fd);
    }
}

/* A new non-blocking connection to the daemon, or -EIO with errp set. */
static int connect_to_sdog(BDRVSheepdogState *s, Error **errp)
{
    // Each call yields a separate socket that the caller has to close. It uses only s->addr, which
    // is why sd_co_create can call it through a scratch state that never had a node.
    int fd = socket_connect(s->addr, errp);
    if (fd < 0) {
        return -EIO;
    }
    // Small request headers should leave at once instead of waiting to be merged, and only TCP has
    // this delay. A failure costs latency, not correctness, so it is reported and the connection
    // is used anyway.
    if (s->addr->type == SOCKET_ADDRESS_TYPE_INET && socket_set_nodelay(fd) < 0) {
        error_report("%s", strerror(errno));
    }
    // The coroutine transfers rely on this: a socket that is not ready makes them yield to the
    // event loop instead of blocking the whole thread.
    yvor_set_nonblock(fd);
    return fd;
}

// Arguments and result of one do_req call. The record lives in do_req's frame, and the pointers
// refer to the caller's buffers, so do_req must not return before finished is true.
typedef struct SheepdogReqCo {
    int sockfd;
    BlockDriverState *bs;
    AioContext *aio_context;
    SheepdogReq *hdr;
    void *data;
    unsigned int *wlen;
    unsigned int *rlen;
    int ret;
    bool finished;              /* atomic */
    Coroutine *co;
} SheepdogReqCo;

static void restart_co_req(void *opaque)
{
    SheepdogReqCo *srco = (SheepdogReqCo *)opaque;
    // co is null before the exchange has started and again after it has ended; a handler call at
    // such a moment has nobody to wake.
    if (srco->co) {
        aio_co_wake(srco->co);
    }
}

/* The error of a transfer that moved `got` of `want` bytes: the call's
 * error, or -EIO for a connection that ended early. */
static int sd_transfer_error(ssize_t got)
{
    return got < 0 ? (int)got : -EIO;
}

static void coroutine_fn do_co_req(void *opaque)
{
    SheepdogReqCo *srco = (SheepdogReqCo *)opaque;
    int sockfd = srco->sockfd;
    SheepdogReq *hdr = srco->hdr;
    unsigned int *rlen = srco->rlen;
    ssize_t got;
    int ret = 0;

    // The coroutine has to be recorded before the handler is installed, because restart_co_req
    // finds its target through this field.
    srco->co = yvor_coroutine_self();
    aio_set_fd_handler(srco->aio_context, sockfd, false, nullptr, restart_co_req, nullptr, srco);

    got = yvor_co_send_recv(sockfd, hdr, sizeof(*hdr), true);
    // The payload's outcome is folded into got: a complete payload leaves got at the header size,
    // and a short one or an error turns it into -EIO. The single test below then covers header and
    // payload together.
    if (got == (ssize_t)sizeof(*hdr) && *srco->wlen) {
        got = yvor_co_send_recv(sockfd, srco->data, *srco->wlen, true) == (ssize_t)*srco->wlen
                  ? (ssize_t)sizeof(*hdr)
                  : -EIO;
    }
    if (got != (ssize_t)sizeof(*hdr)) {
        ret = sd_transfer_error(got);
        error_report("failed to send a req, %s", sd_errno_text(ret));
        goto out;
    }

    // From here on the coroutine waits for input. The write handler is dropped at the same time,
    // since a socket that stays writable would otherwise keep waking the coroutine while it waits
    // for the answer.
    aio_set_fd_handler(srco->aio_context, sockfd, false, restart_co_req, nullptr, nullptr, srco);
    // The answer overwrites the request in the same memory. Callers therefore read their header
    // through a response type afterwards and can no longer rely on the request fields they filled
    // in.
    got = yvor_co_send_recv(sockfd, hdr, sizeof(*hdr), false);
    if (got != (ssize_t)sizeof(*hdr)) {
        ret = sd_transfer_error(got);
        error_report("failed to get a rsp, %s", sd_errno_text(ret));
        goto out;
    }
    /* Never more than the caller's buffer holds, whatever the daemon
     * announces; the connection is closed after this request. */
    if (*rlen > hdr->data_length) {
        *rlen = hdr->data_length;
    }
    if (*rlen) {
        got = yvor_co_send_recv(sockfd, srco->data, *rlen, false);
        if (got != (ssize_t)*rlen) {
            ret = sd_transfer_error(got);
            error_report("failed to get the data, %s", sd_errno_text(ret));
            goto out;
        }
    }
    ret = 0;
out:
    // Reached on success and on failure alike. The handler carries a pointer to srco, which
    // disappears when do_req returns, so it must be removed before completion is announced.
    aio_set_fd_handler(srco->aio_context, sockfd, false, nullptr, nullptr, nullptr, nullptr);
    srco->co = nullptr;
    // The result is stored before finished is set, because the polling loop in do_req reads ret as
    // soon as it sees finished.
    srco->ret = ret;
    std::atomic_ref<bool>(srco->finished).store(true);
    if (srco->bs) {
        bdrv_wakeup(srco->bs);
    }
}

/*
 * One request on socket sockfd: the header and *wlen payload bytes of data
 * out, the response header into hdr and at most *rlen payload bytes into
 * data (*rlen lowered to what came). 0 or a negative error number.
 * Coroutine: may yield; outside a coroutine it polls until done.
 */
static int do_req(int sockfd, BlockDriverState *bs, SheepdogReq *hdr, void *data,
                  unsigned int *wlen, unsigned int *rlen)
{
    SheepdogReqCo srco = {
        .sockfd = sockfd,
        .bs = bs,
        .aio_context = bs ? bdrv_get_aio_context(bs) : yvor_get_aio_context(),
        .hdr = hdr,
        .data = data,
        .wlen = wlen,
        .rlen = rlen,
        .ret = 0,
        .finished = false,
        .co = nullptr,
    };
    // A coroutine runs the exchange directly and yields inside it. Other callers get a new
    // coroutine and drive the event loop themselves until it has finished.
    if (yvor_in_coroutine()) {
        do_co_req(&srco);
    } else {
        Coroutine *co = yvor_coroutine_create(do_co_req, &srco);
        if (bs) {
            bdrv_coroutine_enter(bs, co);
            BDRV_POLL_WHILE(bs, !std::atomic_ref<bool>(srco.finished).load());
        } else {
            // Without a node there is no node context to poll, so the thread's current context,
            // the same one stored in srco.aio_context, is driven by hand.
            yvor_coroutine_enter(co);
            while (!std::atomic_ref<bool>(srco.finished).load()) {
                aio_poll(yvor_get_aio_context(), true);
            }
        }
    }
    return srco.ret;
}

static int read_write_object(int fd, BlockDriverState *bs, char *buf, uint64_t oid,
                             uint8_t copies, unsigned int datalen, uint64_t offset,
                             bool write, bool create, uint32_t cache_flags)
{
    SheepdogObjReq hdr = {};
    SheepdogObjRsp *rsp = (SheepdogObjRsp *)&hdr;
    unsigned int wlen, rlen;

    // Exactly one of the two lengths is nonzero for a nonempty transfer: a write sends datalen
    // bytes and expects no payload back, a read sends none and expects up to datalen.
    if (write) {
        wlen = datalen;
        rlen = 0;
        hdr.flags = SHEEPDOG_FLAG_WRITE | cache_flags;
        hdr.opcode = create ? SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT : SHEEPDOG_OPCODE_WRITE_OBJECT;
    } else {
        wlen = 0;
        rlen = datalen;
        hdr.flags = cache_flags;
        hdr.opcode = SHEEPDOG_OPCODE_READ_OBJECT;
    }
    hdr.oid = oid;
    hdr.data_length = datalen;
    hdr.offset = offset;
    hdr.copies = copies;

    // rsp is another view of hdr, so its fields mean something only after this call has returned
    // 0. A transport error keeps its own code, while a refusal by the daemon becomes -EIO below.
    int ret = do_req(fd, bs, (SheepdogReq *)&hdr, buf, &wlen, &rlen);
    if (ret) {
        error_report("failed to send a request to the sheep");
        return ret;
    }
    if (rsp->result != SHEEPDOG_RESULT_SUCCESS) {
        error_report("%s", sd_strerror(rsp->result));
        return -EIO;
    }
    return 0;
}

static int read_object(int fd, BlockDriverState *bs, char *buf, uint64_t oid, uint8_t copies,
                       unsigned int datalen, uint64_t offset, uint32_t cache_flags)
{
    return read_write_object(fd, bs, buf, oid, copies, datalen, offset, false, false,
                             cache_flags);
}

static int write_object(int fd, BlockDriverState *bs, char *buf, uint64_t oid, uint8_t copies,
                        unsigned int datalen, uint64_t offset, bool create,
                        uint32_t cache_flags)
{
    return read_write_object(fd, bs, buf, oid, copies, datalen, offset, true, create,
                             cache_flags);
}

// Translates a name plus snapshot id or tag into a VDI id, on a connection of its own. Id 0 with
// an empty tag asks for the current VDI. With lock set, the request also takes the VDI's lock.
// Returns -ENOENT for an unknown VDI, -EBUSY for one locked elsewhere and -EIO for other refusals.
static int find_vdi_name(BDRVSheepdogState *s, const char *filename, uint32_t snapid,
                         const char *tag, uint32_t *vid, bool lock, Error **errp)
{
    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    auto close_fd = yvor_scope_exit([fd] { sd_close_socket(fd); });

    // Name and tag sit in two fixed fields, the tag starting at byte SHEEPDOG_NAME_LEN however
    // short the name is. A name that fills its field has no terminator.
    char buf[SHEEPDOG_NAME_LEN + SHEEPDOG_TAG_LEN] = {};
    /* Each at most 256 bytes, zero-filled. */
    memcpy(buf, filename, strnlen(filename, SHEEPDOG_NAME_LEN));
    // strnlen limits the copy to the field, and the rest stays zero from the initialiser, so no
    // stray memory is sent to the daemon.
    memcpy(buf + SHEEPDOG_NAME_LEN, tag, strnlen(tag, SHEEPDOG_TAG_LEN));

    SheepdogVdiReq hdr = {};
    SheepdogVdiRsp *rsp = (SheepdogVdiRsp *)&hdr;
    hdr.proto_ver = SHEEPDOG_PROTOCOL_VERSION;
    hdr.opcode = lock ? SHEEPDOG_OPCODE_LOCK_VDI : SHEEPDOG_OPCODE_GET_VDI_INFO;
    unsigned int wlen = sizeof(buf), rlen = 0;
    hdr.data_length = wlen;
    hdr.snapid = snapid;
    hdr.flags = SHEEPDOG_FLAG_WRITE;

    int ret = do_req(fd, s->bs, (SheepdogReq *)&hdr, buf, &wlen, &rlen);
    if (ret) {
        error_setg_errno(errp, -ret, "cannot get vdi info");
        return ret;
    }
    if (rsp->result != SHEEPDOG_RESULT_SUCCESS) {
        error_setg(errp, "cannot get vdi info, %s, %s %" PRIu32 " %s", sd_strerror(rsp->result),
                   filename, snapid, tag);
        if (rsp->result == SHEEPDOG_RESULT_NO_VDI) {
            return -ENOENT;
        }
        if (rsp->result == SHEEPDOG_RESULT_VDI_LOCKED) {
            return -EBUSY;
        }
        return -EIO;
    }
    // A success answer still has to carry an acceptable id. *vid feeds object ids and thus decides
    // which objects are read and written, so a bad one is refused here.
    if (sd_vdi_rsp_id(rsp, vid) < 0) {
        error_setg(errp, "cannot get vdi info, the daemon answered VDI id %" PRIu32,
                   rsp->vdi_id);
        return -EIO;
    }
    return 0;
}

/* Reads the inode header of VDI vid into buf (SHEEPDOG_INODE_HEADER_SIZE
 * bytes) over fd and checks it. */
static int sd_read_inode_header(BDRVSheepdogState *s, int fd, uint32_t vid, uint8_t copies,
                                SheepdogInode *buf)
{
    int ret = read_object(fd, s->bs, (char *)buf, vid_to_vdi_oid(vid), copies,
                          SHEEPDOG_INODE_HEADER_SIZE, 0, s->cache_flags);
    if (ret < 0) {
        return ret;
    }
    Error *err = nullptr;
    // Checked before the caller can use it, since sizes and shifts from this header end up in
    // divisions and table indexes. The flag true tells sd_check_inode that only the header was
    // read.
    if (sd_check_inode(buf, true, &err) < 0) {
        error_report_err(err);
        return -EIO;
    }
    return 0;
}

// Points the node at the VDI that its name, snapid and tag now resolve to. Only the header is
// replaced and the object table is kept: entries owned by the previous VDI then differ from the
// new vdi_id, so later writes to them become copy-on-write. Returns 0 also when nothing had to
// change.
static int reload_inode(BDRVSheepdogState *s, uint32_t snapid, const char *tag)
{
    Error *local_err = nullptr;
    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return -EIO;
    }
    auto close_fd = yvor_scope_exit([fd] { sd_close_socket(fd); });

    uint32_t vid = 0;
    int ret = find_vdi_name(s, s->name, snapid, tag, &vid, false, &local_err);
    if (ret) {
        error_report_err(local_err);
        return ret;
    }
    SheepdogInode *inode = (SheepdogInode *)g_malloc0(sizeof(SheepdogInode));
    auto free_inode = yvor_scope_exit([inode] { g_free(inode); });
    ret = sd_read_inode_header(s, fd, vid, s->inode.nr_copies, inode);
    if (ret) {
        return ret;
    }
    // An unchanged id means the node is already on that VDI, and the header in memory is left as
    // it is.
    if (inode->vdi_id != s->inode.vdi_id) {
        memcpy(&s->inode, inode, SHEEPDOG_INODE_HEADER_SIZE);
    }
    return 0;
}

/* ---- file names ---- */

static void sd_config_done(SheepdogConfig *cfg)
{
    // Must run after the last use of cfg->path and cfg->host, which point into these objects. It
    // works after a failed parse too, because sd_parse_uri zeroes the record before anything else.
    if (cfg->qp) {
        query_params_free(cfg->qp);
    }
    uri_free(cfg->uri);
}

/* A snapshot id (decimal, 32 bits, not 0) or a tag (shorter than 256). */
static bool sd_parse_snapid_or_tag(const char *str, uint32_t *snapid, char tag[SHEEPDOG_TAG_LEN])
{
    // The text counts as a number only if it is nonempty and all digits. "42" gives id 42 and an
    // empty tag, "v1" gives id 0 and tag "v1", and "4294967296" is refused because it needs 33
    // bits. An empty string is accepted as id 0 with an empty tag.
    bool number = str[0] != '\0';
    for (const char *p = str; *p; p++) {
        if (*p < '0' || *p > '9') {
            number = false;
            break;
        }
    }
    if (number) {
        uint64_t v = 0;
        // An all-digit text that is 0 or out of range is an error and does not fall back to being
        // a tag, so a mistyped id is not looked up under a name.
        if (yvor_strtou64(str, nullptr, 10, &v) < 0 || v == 0 || v > UINT32_MAX) {
            return false;
        }
        *snapid = (uint32_t)v;
        tag[0] = '\0';
        return true;
    }
    if (strlen(str) >= SHEEPDOG_TAG_LEN) {
        return false;
    }
    *snapid = 0;
    pstrcpy(tag, SHEEPDOG_TAG_LEN, str);
    return true;
}

static void sd_parse_uri(SheepdogConfig *cfg, const char *filename, Error **errp)
{
    // Zeroing first makes every early return leave a record that sd_config_done can release.
    memset(cfg, 0, sizeof(*cfg));
    URI *uri = cfg->uri = uri_parse(filename);
    if (!uri) {
        error_setg(errp, "invalid URI '%s'", filename);
        return;
    }

    bool is_unix = false;
    if (!g_strcmp0(uri->scheme, "sheepdog")) {
        is_unix = false;
    } else if (!g_strcmp0(uri->scheme, "sheepdog+tcp")) {
        is_unix = false;
    } else if (!g_strcmp0(uri->scheme, "sheepdog+unix")) {
        is_unix = true;
    } else {
        error_setg(errp, "URI scheme must be 'sheepdog', 'sheepdog+tcp', or 'sheepdog+unix'");
        return;
    }

    if (uri->path == nullptr || !strcmp(uri->path, "/")) {
        error_setg(errp, "missing file path in URI");
        return;
    }
    // The slash that separates the authority from the path is not part of the VDI name: "/disk"
    // names the VDI "disk".
    const char *vdi = uri->path[0] == '/' ? uri->path + 1 : uri->path;
    if (strlen(vdi) >= SHEEPDOG_NAME_LEN) {
        error_setg(errp, "VDI name is too long");
        return;
    }
    pstrcpy(cfg->vdi, sizeof(cfg->vdi), vdi);

    cfg->qp = query_params_parse(uri->query);
    // A unix socket is addressed by the single query parameter `socket`, and a host or port beside
    // it is contradictory. The TCP schemes are the reverse: server and port come from the
    // authority and no query parameter is accepted.
    if (is_unix) {
        if (uri->server || uri->port) {
            error_setg(errp, "URI scheme %s doesn't accept a server address", uri->scheme);
            return;
        }
        if (!uri->query) {
            error_setg(errp, "URI scheme %s requires query parameter 'socket'", uri->scheme);
            return;
        }
        if (cfg->qp->n != 1 || strcmp(cfg->qp->p[0].name, "socket") || !cfg->qp->p[0].value) {
            error_setg(errp, "unexpected query parameters");
            return;
        }
        cfg->path = cfg->qp->p[0].value;
    } else {
        if (cfg->qp->n > 0) {
            error_setg(errp, "unexpected query parameters");
            return;
        }
        cfg->host = uri->server;
        cfg->port = uri->port;
    }

    if (uri->fragment) {
        if (!sd_parse_snapid_or_tag(uri->fragment, &cfg->snap_id, cfg->tag)) {
            error_setg(errp, "'%s' is not a valid snapshot ID", uri->fragment);
            return;
        }
    } else {
        cfg->snap_id = 0;
    }
}

/* [sheepdog:][host:port:]vdiname[:snapshot], as the URI it stands for. */
static void parse_vdiname(SheepdogConfig *cfg, const char *filename, Error **errp)
{
    const char *rest = filename;
    if (g_str_has_prefix(rest, "sheepdog:")) {
        rest += strlen("sheepdog:");
    }
    // Two colons mean that the text starts with host and port; with one or none, everything is VDI
    // and snapshot. "localhost:7000:disk:v1" splits into "localhost:7000" and "disk:v1", while
    // "disk:v1" has no address part.
    const char *first = strchr(rest, ':');
    const char *second = first ? strchr(first + 1, ':') : nullptr;
    char *host_port;
    char *vdi;
    if (second) {
        host_port = g_strndup(rest, (gsize)(second - rest));
        vdi = g_strdup(second + 1);
    } else {
        host_port = g_strdup("");
        vdi = g_strdup(rest);
    }
    char *colon = strchr(vdi, ':');
    if (colon) {
        *colon = '#';
    }
    char *text = g_strdup_printf("sheepdog://%s/%s", host_port, vdi);
    Error *err = nullptr;
    sd_parse_uri(cfg, text, &err);
    // The URI was built here and not typed by the user, so its specific error is replaced by one
    // about the file name.
    if (err) {
        error_free(err);
        error_setg(errp, "Can't parse filename");
    }
    g_free(text);
    g_free(host_port);
    g_free(vdi);
}

static void sd_parse_filename(const char *filename, YDict *options, Error **errp)
{
    SheepdogConfig cfg;
    Error *err = nullptr;

    // "://" marks the URI form; everything else is read as the older colon-separated form. Both
    // paths go through sd_parse_uri, so cfg is initialised even when parsing fails.
    if (strstr(filename, "://")) {
        sd_parse_uri(&cfg, filename, &err);
    } else {
        parse_vdiname(&cfg, filename, &err);
    }
    if (err) {
        error_propagate(errp, err);
        sd_config_done(&cfg);
        return;
    }

    if (cfg.path) {
        ydict_set_default_str(options, "server.path", cfg.path);
        ydict_set_default_str(options, "server.type", "unix");
    } else {
        ydict_set_default_str(options, "server.type", "inet");
        ydict_set_default_str(options, "server.host", cfg.host ? cfg.host : "localhost");
        // The port is stored as text, like the other address options, because sd_server_config
        // later reads them with a visitor for string values.
        char port[16];
        snprintf(port, sizeof(port), "%d", cfg.port ? cfg.port : SHEEPDOG_DEFAULT_PORT);
        ydict_set_default_str(options, "server.port", port);
    }
    ydict_set_default_str(options, "vdi", cfg.vdi);
    ydict_set_default_str(options, "tag", cfg.tag);
    // Left out when no id was given: sd_open refuses a "snap-id" that is present but 0.
    if (cfg.snap_id) {
        char snap[16];
        snprintf(snap, sizeof(snap), "%" PRIu32, cfg.snap_id);
        ydict_set_default_str(options, "snap-id", snap);
    }
    sd_config_done(&cfg);
}

/* ---- the request engine ---- */

static AIOReq *alloc_aio_req(BDRVSheepdogState *s, SheepdogAIOCB *acb, uint64_t oid,
                             unsigned int data_len, uint64_t offset, uint8_t flags, bool create,
                             uint64_t base_oid, unsigned int iov_offset)
{
    // The request is freed by aio_read_response once its final answer is in. Until then it belongs
    // to the in-flight list, or for a short time to the code that resends it.
    AIOReq *aio_req = g_new0(AIOReq, 1);
    aio_req->aiocb = acb;
    aio_req->iov_offset = iov_offset;
    aio_req->oid = oid;
    aio_req->base_oid = base_oid;
    aio_req->offset = offset;
    aio_req->data_len = data_len;
    aio_req->flags = flags;
    // Ids grow in issuing order and wrap at 32 bits; they have to be unique only among the
    // requests in flight.
    aio_req->id = s->aioreq_seq_num++;
    aio_req->create = create;
    // Counted at creation and not on sending, so a resend of the same request does not count it
    // twice. Every allocated request must therefore be passed to add_aio_request, or its owner
    // would wait forever.
    acb->nr_pending++;
    return aio_req;
}

static void co_write_request(void *opaque)
{
    BDRVSheepdogState *s = (BDRVSheepdogState *)opaque;
    if (s->co_send) {
        aio_co_wake(s->co_send);
    }
}

static void coroutine_fn aio_read_response(void *opaque);

static void co_read_response(void *opaque)
{
    BDRVSheepdogState *s = (BDRVSheepdogState *)opaque;
    // Without a receiver, incoming bytes start one. It runs for a single response and clears
    // co_recv, so the next readable event creates the next receiver.
    if (!s->co_recv) {
        s->co_recv = yvor_coroutine_create(aio_read_response, s);
        aio_co_enter(s->aio_context, s->co_recv);
    } else if (s->recv_waiting) {
        /* Only a receiver parked on the main socket is woken: one busy
         * with a reload or a reconnection waits for something else. */
        aio_co_wake(s->co_recv);
    }
}

/* Sends one object request on the main socket; it stays in flight (and is
 * resent after a reconnection) whether or not the send succeeds.
 * Coroutine: may yield. */
static void coroutine_fn add_aio_request(BDRVSheepdogState *s, AIOReq *aio_req,
                                         struct iovec *iov, int niov, AIOCBState aiocb_type)
{
    // The fields are copied because a discard rewrites oid, offset and length below for the wire.
    // aio_req itself keeps naming the data object, from which a resend can derive the same values
    // again.
    uint64_t oid = aio_req->oid;
    unsigned int wlen = 0;
    uint64_t offset = aio_req->offset;
    unsigned int datalen = aio_req->data_len;
    uint8_t flags = aio_req->flags;
    unsigned int iov_offset = aio_req->iov_offset;
    SheepdogObjReq hdr = {};

    // The request is listed before a single byte is sent. If the connection breaks during the
    // send, reconnect_to_sdog still finds it and resends it.
    yvor_co_mutex_lock(&s->queue_lock);
    aio_req->sent = false;
    s->inflight_aio_head.insert_head(aio_req);
    yvor_co_mutex_unlock(&s->queue_lock);

    if (!s->inode.nr_copies) {
        error_report("bug");
    }

    switch (aiocb_type) {
    case AIOCB_READ_UDATA:
        hdr.opcode = SHEEPDOG_OPCODE_READ_OBJECT;
        hdr.flags = flags;
        break;
    case AIOCB_WRITE_UDATA:
        hdr.opcode = aio_req->create ? SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT
                                     : SHEEPDOG_OPCODE_WRITE_OBJECT;
        hdr.flags = SHEEPDOG_FLAG_WRITE | flags;
        wlen = datalen;
        break;
    case AIOCB_FLUSH_CACHE:
        hdr.opcode = SHEEPDOG_OPCODE_FLUSH_VDI;
        break;
    case AIOCB_DISCARD_OBJ: {
        /* The object leaves the table: its entry is cleared in memory now
         * and in the inode object by this request. */
        uint32_t idx = data_oid_to_idx(oid);
        s->inode.data_vdi_id[idx] = 0;
        // For idx 5, for example, the target is the four bytes that begin 20 bytes into the table.
        // The payload is the zero word supplied by sd_co_pdiscard.
        offset = offsetof(SheepdogInode, data_vdi_id) + (uint64_t)idx * sizeof(uint32_t);
        oid = vid_to_vdi_oid(s->inode.vdi_id);
        wlen = datalen = sizeof(uint32_t);
        hdr.opcode = SHEEPDOG_OPCODE_WRITE_OBJECT;
        hdr.flags = SHEEPDOG_FLAG_WRITE | flags;
        break;
    }
    }
    hdr.flags |= s->cache_flags;
    hdr.oid = oid;
    // The source for copy-on-write; the daemon is asked to use it through the flag set by
    // sd_co_rw_vector or resend_aioreq.
    hdr.cow_oid = aio_req->base_oid;
    hdr.copies = s->inode.nr_copies;
    hdr.data_length = datalen;
    hdr.offset = offset;
    hdr.id = aio_req->id;

    // Held across the yields of the send, so that header and payload of one request reach the
    // stream back to back. Another request's bytes between them would make the stream unreadable
    // for the daemon.
    yvor_co_mutex_lock(&s->lock);
    s->co_send = yvor_coroutine_self();
    int fd = s->fd;
    // While the socket is being replaced nothing is sent. The request is still marked as tried
    // below, and that mark is what makes reconnect_to_sdog pick it up for resending.
    if (fd >= 0) {
        aio_set_fd_handler(s->aio_context, fd, false, co_read_response, co_write_request, nullptr,
                           s);
        // Corking holds back partial packets until it is lifted, so the header and the data that
        // follows leave together even though they are written by two calls.
        socket_set_cork(fd, 1);
        ssize_t got = yvor_co_send_recv(fd, &hdr, sizeof(hdr), true);
        if (got != (ssize_t)sizeof(hdr)) {
            // A failed send is only reported. The request stays in flight and is recovered by the
            // reconnection, so the caller needs no error path.
            error_report("failed to send a req, %s", sd_errno_text(sd_transfer_error(got)));
        } else if (wlen) {
            got = yvor_co_sendv_recvv(fd, iov, (unsigned)niov, iov_offset, wlen, true);
            if (got != (ssize_t)wlen) {
                error_report("failed to send a data, %s", sd_errno_text(sd_transfer_error(got)));
            }
        }
        socket_set_cork(fd, 0);
        /* A reconnection may have closed the socket meanwhile. */
        if (s->fd == fd) {
            aio_set_fd_handler(s->aio_context, fd, false, co_read_response, nullptr, nullptr, s);
        }
    }
    /* Only now may a response complete it: an answer that comes while its
     * data is still going out is one the daemon cannot have given, and the
     * data still comes from the owner's buffer. Nothing yields between the
     * last byte and this. */
    aio_req->sent = true;
    s->co_send = nullptr;
    yvor_co_mutex_unlock(&s->lock);
}

static void coroutine_fn resend_aioreq(BDRVSheepdogState *s, AIOReq *aio_req)
{
    SheepdogAIOCB *acb = aio_req->aiocb;

    // The creation decision is made afresh, because the table may have changed since the first
    // attempt. Owner 0 means create, another VDI's id means create with a copy from that object,
    // and the own id means a plain write.
    aio_req->create = false;
    /* Copy-on-write is decided again from the table as it is now. */
    aio_req->flags &= ~SHEEPDOG_FLAG_COPY_ON_WRITE;
    if (acb->aiocb_type == AIOCB_WRITE_UDATA && is_data_obj(aio_req->oid)) {
        uint32_t idx = data_oid_to_idx(aio_req->oid);
        uint32_t owner = s->inode.data_vdi_id[idx];
        if (owner != s->inode.vdi_id) {
            if (owner) {
                aio_req->flags |= SHEEPDOG_FLAG_COPY_ON_WRITE;
                aio_req->base_oid = vid_to_data_oid(owner, idx);
            }
            aio_req->create = true;
        }
    }

    if (is_data_obj(aio_req->oid) || acb->aiocb_type == AIOCB_FLUSH_CACHE) {
        /* A flush is resent as a flush, not as a write of the inode. */
        add_aio_request(s, aio_req, acb->yiov ? acb->yiov->iov : nullptr,
                        acb->yiov ? acb->yiov->niov : 0, acb->aiocb_type);
    } else {
        // What is left here is a table write-back, whose data comes from the inode in memory.
        // iov_offset of the request is an offset into that structure, so the vector has to start
        // at its beginning.
        struct iovec iov = {&s->inode, sizeof(s->inode)};
        add_aio_request(s, aio_req, &iov, 1, AIOCB_WRITE_UDATA);
    }
}

/* Drops the main socket, connects again (once a second until it works) and
 * resends every request in flight, oldest first. Coroutine: may yield. */
static void coroutine_fn reconnect_to_sdog(BDRVSheepdogState *s)
{
    if (s->fd >= 0) {
        // The handler goes before the descriptor is closed, so that the event loop does not watch
        // a number that a new connection may reuse.
        aio_set_fd_handler(s->aio_context, s->fd, false, nullptr, nullptr, nullptr, nullptr);
        closesocket(s->fd);
        s->fd = -1;
    }

    /* A sender parked on the old socket fails now and leaves. */
    while (s->co_send != nullptr) {
        yvor_aio_coroutine_enter(s->aio_context, s->co_send);
    }

    while (s->fd < 0) {
        Error *local_err = nullptr;
        int fd = connect_to_sdog(s, &local_err);
        if (fd < 0) {
            error_report_err(local_err);
            yvor_co_sleep_ns(YVOR_CLOCK_REALTIME, SD_NANOSECONDS_PER_SECOND);
            continue;
        }
        s->fd = fd;
        // The read handler is installed before the requests are resent. While this coroutine is
        // co_recv and does not wait on the socket, co_read_response ignores the events, and
        // answers stay in the socket until it has finished.
        aio_set_fd_handler(s->aio_context, fd, false, co_read_response, nullptr, nullptr, s);
    }

    /* A request still waiting for its turn to send goes out once, on the
     * new socket, from its own coroutine; the others are resent here. */
    yvor_co_mutex_lock(&s->queue_lock);
    // Walking from newest to oldest and inserting at the head reverses the order: in flight 9, 8,
    // 7 becomes 7, 8, 9 on the failed list. Resending from its head puts 7, then 8, then 9 back at
    // the head of the in-flight list, which restores newest first.
    for (AIOReq *aio_req = s->inflight_aio_head.first, *next; aio_req; aio_req = next) {
        next = AIOReqList::next(aio_req);
        if (aio_req->sent) {
            s->inflight_aio_head.remove(aio_req);
            s->failed_aio_head.insert_head(aio_req);
        }
    }
    while (AIOReq *aio_req = s->failed_aio_head.pop_head()) {
        // add_aio_request takes queue_lock itself and may yield, so the lock cannot be held across
        // the resend. Popping one request at a time keeps the list consistent between the turns.
        yvor_co_mutex_unlock(&s->queue_lock);
        resend_aioreq(s, aio_req);
        yvor_co_mutex_lock(&s->queue_lock);
    }
    yvor_co_mutex_unlock(&s->queue_lock);
}

/* The receiving coroutine: one response from the main socket. */
static void coroutine_fn aio_read_response(void *opaque)
{
    BDRVSheepdogState *s = (BDRVSheepdogState *)opaque;
    int fd = s->fd;
    SheepdogObjRsp rsp;
    AIOReq *aio_req = nullptr;
    SheepdogAIOCB *acb;
    uint32_t payload = 0;
    ssize_t got;

    // Permits co_read_response to wake this coroutine, and only for the duration of the transfer.
    // A wake at another yield point would resume code that is waiting for a lock, a timer or a
    // different connection.
    s->recv_waiting = true;
    got = yvor_co_send_recv(fd, &rsp, sizeof(rsp), false);
    s->recv_waiting = false;
    if (got != (ssize_t)sizeof(rsp)) {
        error_report("failed to get the header, %s", sd_errno_text(sd_transfer_error(got)));
        goto err;
    }

    /* A request whose send has not ended has not been asked yet: its
     * sender still holds it. */
    for (AIOReq *r = s->inflight_aio_head.first; r; r = AIOReqList::next(r)) {
        if (r->id == rsp.id && r->sent) {
            aio_req = r;
            break;
        }
    }
    if (!aio_req) {
        error_report("cannot find aio_req %x", rsp.id);
        goto err;
    }
    acb = aio_req->aiocb;
    /* A length the request did not ask for leaves the stream unreadable:
     * the connection is dropped and the request resent. */
    if (sd_obj_rsp_payload(&rsp, acb->aiocb_type == AIOCB_READ_UDATA, aio_req->data_len,
                           &payload) < 0) {
        error_report("wrong length %" PRIu32 " in the response to request %x", rsp.data_length,
                     rsp.id);
        goto err;
    }

    switch (acb->aiocb_type) {
    case AIOCB_WRITE_UDATA:
        // Only a confirmed create of a data object changes ownership. The write-back of the table
        // has the same request type but targets the inode, so it must not be taken for an object.
        if (aio_req->create && is_data_obj(aio_req->oid) &&
            rsp.result == SHEEPDOG_RESULT_SUCCESS) {
            uint32_t idx = data_oid_to_idx(aio_req->oid);
            s->inode.data_vdi_id[idx] = s->inode.vdi_id;
            // The range grows around each new index. Creating objects 3 and 5 gives 3..5, and
            // sd_write_done then writes three entries, the one in between with its current value.
            acb->max_dirty_data_idx = MAX(idx, acb->max_dirty_data_idx);
            acb->min_dirty_data_idx = MIN(idx, acb->min_dirty_data_idx);
        }
        break;
    case AIOCB_READ_UDATA:
        // The data goes straight into the guest's vector, at the place recorded when the request
        // was split. Nothing was received into it by an error answer without payload.
        if (payload) {
            s->recv_waiting = true;
            got = yvor_co_sendv_recvv(fd, acb->yiov->iov, (unsigned)acb->yiov->niov,
                                      aio_req->iov_offset, payload, false);
            s->recv_waiting = false;
            if (got != (ssize_t)payload) {
                error_report("failed to get the data, %s",
                             sd_errno_text(sd_transfer_error(got)));
                goto err;
            }
        }
        break;
    case AIOCB_FLUSH_CACHE:
        if (rsp.result == SHEEPDOG_RESULT_INVALID_PARAMETERS) {
            /* The daemon has no write cache: nothing to flush, ever. */
            s->cache_flags = SHEEPDOG_FLAG_DIRECT;
            rsp.result = SHEEPDOG_RESULT_SUCCESS;
        }
        break;
    case AIOCB_DISCARD_OBJ:
        if (rsp.result == SHEEPDOG_RESULT_INVALID_PARAMETERS) {
            error_report("server doesn't support discard command");
            rsp.result = SHEEPDOG_RESULT_SUCCESS;
            // Discards are only a hint to free space, so a daemon that cannot do them is no error
            // for the guest; sd_co_pdiscard skips them from now on.
            s->discard_supported = false;
        }
        break;
    }

    // The response has been read completely, payload included, so the socket can be handed to a
    // new receiver. This must not happen earlier, or a second coroutine would read from the middle
    // of this response. What follows may yield while other answers are being processed.
    s->co_recv = nullptr;
    yvor_co_mutex_lock(&s->queue_lock);
    s->inflight_aio_head.remove(aio_req);
    yvor_co_mutex_unlock(&s->queue_lock);

    if (rsp.result == SHEEPDOG_RESULT_READ_ONLY) {
        /* The VDI became a snapshot meanwhile: continue on the current one. */
        if (oid_to_vid(aio_req->oid) == s->inode.vdi_id) {
            if (reload_inode(s, 0, "") < 0) {
                /* Kept in flight, so that the reconnection resends it. */
                yvor_co_mutex_lock(&s->queue_lock);
                // It was taken off the list above; without putting it back, the reconnection would
                // not know it and its owner would never be woken.
                s->inflight_aio_head.insert_head(aio_req);
                yvor_co_mutex_unlock(&s->queue_lock);
                if (s->co_recv) {
                    /* A newer receiver owns the socket: ending the stream
                     * makes it reconnect. */
                    if (s->fd >= 0) {
                        yvor_shutdown_wrap(s->fd, SD_BOTH);
                    }
                    return;
                }
                goto reconnect;
            }
        }
        // The index within the VDI stays the same and only the VDI id in the object id changes.
        // resend_aioreq then compares the entry's owner with the new VDI and normally turns the
        // write into a copy-on-write create.
        if (is_data_obj(aio_req->oid)) {
            aio_req->oid = vid_to_data_oid(s->inode.vdi_id, data_oid_to_idx(aio_req->oid));
        } else {
            aio_req->oid = vid_to_vdi_oid(s->inode.vdi_id);
        }
        resend_aioreq(s, aio_req);
        return;
    }
    if (rsp.result != SHEEPDOG_RESULT_SUCCESS) {
        acb->ret = -EIO;
        error_report("%s", sd_strerror(rsp.result));
    }

    g_free(aio_req);
    // The last answer wakes the owner. While the owner is still issuing it holds one count itself,
    // so this cannot reach 0 and wake a coroutine that is not parked in sd_wait_pending.
    if (!--acb->nr_pending) {
        aio_co_wake(acb->coroutine);
    }
    return;

err:
reconnect:
    /* No other receiver runs while the socket is replaced. */
    s->co_recv = yvor_coroutine_self();
    reconnect_to_sdog(s);
    s->co_recv = nullptr;
}

static void sd_aio_setup(SheepdogAIOCB *acb, BDRVSheepdogState *s, YVORIOVector *yiov,
                         int64_t sector_num, int nb_sectors, AIOCBState type)
{
    uint32_t object_size = sd_object_size(s);

    acb->s = s;
    acb->yiov = yiov;
    acb->sector_num = sector_num;
    acb->nb_sectors = nb_sectors;
    acb->ret = 0;
    acb->aiocb_type = type;
    // Captures the calling coroutine, so the setup has to run in the coroutine that later waits
    // for the request.
    acb->coroutine = yvor_coroutine_self();
    acb->nr_pending = 0;
    // An empty range is written as minimum above maximum, so MIN and MAX work for the first index
    // without a special case.
    acb->min_dirty_data_idx = UINT32_MAX;
    acb->max_dirty_data_idx = 0;
    acb->aiocb_siblings = {};
    // With 4 MiB objects, a request for bytes 3 MiB to 9 MiB covers objects 0 to 2. The last index
    // is taken from the end offset itself, so a request ending exactly at 8 MiB also claims object
    // 2.
    acb->min_affect_data_idx = (uint32_t)((uint64_t)sector_num * BDRV_SECTOR_SIZE / object_size);
    acb->max_affect_data_idx =
        (uint32_t)(((uint64_t)sector_num + (uint64_t)nb_sectors) * BDRV_SECTOR_SIZE / object_size);
}

/* Waits until no guest request in progress shares an object with acb,
 * then lists acb. Coroutine: may yield. */
static void coroutine_fn sd_aio_wait_overlaps(SheepdogAIOCB *acb)
{
    BDRVSheepdogState *s = acb->s;

    yvor_co_mutex_lock(&s->queue_lock);
retry:
    for (SheepdogAIOCB *cb = s->inflight_aiocb_head.first; cb; cb = AIOCBList::next(cb)) {
        // Two inclusive ranges are disjoint only if one ends before the other begins: 2..4 and
        // 5..6 may run together, 2..4 and 4..6 may not.
        if (!(cb->max_affect_data_idx < acb->min_affect_data_idx ||
              acb->max_affect_data_idx < cb->min_affect_data_idx)) {
            yvor_co_queue_wait(&s->overlapping_queue, &s->queue_lock);
            // Waiting gives up queue_lock, so the list may be different afterwards and cb may be
            // gone. The scan restarts from the head instead of following its link.
            goto retry;
        }
    }
    s->inflight_aiocb_head.insert_head(acb);
    yvor_co_mutex_unlock(&s->queue_lock);
}

static void coroutine_fn sd_aio_complete(SheepdogAIOCB *acb)
{
    BDRVSheepdogState *s = acb->s;

    yvor_co_mutex_lock(&s->queue_lock);
    s->inflight_aiocb_head.remove(acb);
    // All waiters are woken, since it is not known here which of them were blocked by this
    // request. Each one scans the list again and goes back to waiting if something else still
    // overlaps.
    yvor_co_queue_restart_all(&s->overlapping_queue);
    yvor_co_mutex_unlock(&s->queue_lock);
}

/* Waits for the object requests of acb after issuing (the issuing count
 * taken by the caller is dropped here). Coroutine: may yield. */
static void coroutine_fn sd_wait_pending(SheepdogAIOCB *acb)
{
    // For three objects the count is 4 once all are issued. If two answers have come by then it is
    // 2, this drop makes it 1 and the coroutine parks until the third. If all three have come, it
    // reaches 0 here and there is nothing to wait for.
    if (--acb->nr_pending) {
        yvor_coroutine_yield();
    }
}

static int sd_create_branch(BDRVSheepdogState *s);

// Splits a guest request at object boundaries and sends one object request per piece. It returns
// after all of them are answered, with the combined result in acb->ret. Pieces that need no
// transfer, such as reads of unallocated objects, are finished on the spot.
static void coroutine_fn sd_co_rw_vector(SheepdogAIOCB *acb)
{
    BDRVSheepdogState *s = acb->s;
    uint32_t object_size = sd_object_size(s);
    uint64_t byte_offset = (uint64_t)acb->sector_num * BDRV_SECTOR_SIZE;
    uint64_t total = (uint64_t)acb->nb_sectors * BDRV_SECTOR_SIZE;
    uint64_t idx = byte_offset / object_size;
    uint64_t offset = byte_offset % object_size;
    uint64_t done = 0;

    // A snapshot is not written to. The branch has to exist before the loop, because it replaces
    // the id and the table from which owners and object ids are derived below.
    if (acb->aiocb_type == AIOCB_WRITE_UDATA && s->is_snapshot) {
        if (sd_create_branch(s) < 0) {
            acb->ret = -EIO;
            return;
        }
    }

    // The caller's own count, dropped in sd_wait_pending. Without it an early answer could bring
    // the count to 0 while later pieces are still being sent.
    acb->nr_pending++;
    while (done < total) {
        // Only the first piece can start inside an object, and each piece ends at the object's end
        // or the request's. With 4 MiB objects, 6 MiB starting at 3 MiB becomes pieces of 1, 4 and
        // 1 MiB in objects 0, 1 and 2.
        unsigned int len = (unsigned int)MIN(total - done, object_size - offset);
        bool create = false;
        uint8_t flags = 0;
        uint64_t old_oid = 0;

        if (idx >= SHEEPDOG_MAX_DATA_OBJECTS) {
            // Beyond the table there is no entry to consult. Pieces already sent are still waited
            // for after the loop, since their requests refer to acb and the guest's buffers.
            acb->ret = -EIO;
            break;
        }
        uint32_t owner = s->inode.data_vdi_id[idx];
        uint64_t oid = vid_to_data_oid(owner, (uint32_t)idx);

        switch (acb->aiocb_type) {
        case AIOCB_READ_UDATA:
            // An entry of 0 means that no object exists, and its range reads as zeros without
            // asking the daemon.
            if (!owner) {
                yvor_iovec_memset(acb->yiov, (size_t)done, 0, len);
                goto next;
            }
            break;
        case AIOCB_WRITE_UDATA:
            // Three cases: no object yet means a plain create; an object of another VDI means a
            // create that copies the rest of the object from it; an own object is written in
            // place. The new object carries this VDI's id in each case.
            if (!owner) {
                create = true;
            } else if (owner != s->inode.vdi_id) {
                create = true;
                flags = SHEEPDOG_FLAG_COPY_ON_WRITE;
                old_oid = oid;
            }
            oid = vid_to_data_oid(s->inode.vdi_id, (uint32_t)idx);
            break;
        case AIOCB_DISCARD_OBJ:
            /* Only a whole allocated object leaves the table. */
            if (len != object_size || !owner) {
                goto next;
            }
            break;
        case AIOCB_FLUSH_CACHE:
            break;
        }

        {
            AIOReq *aio_req =
                alloc_aio_req(s, acb, oid, len, offset, flags, create, old_oid,
                              acb->aiocb_type == AIOCB_DISCARD_OBJ ? 0 : (unsigned int)done);
            add_aio_request(s, aio_req, acb->yiov->iov, acb->yiov->niov, acb->aiocb_type);
        }
    next:
        offset = 0;
        idx++;
        done += len;
    }
    sd_wait_pending(acb);
}

/* Writes the table entries that acb changed back to the inode object. */
static void coroutine_fn sd_write_done(SheepdogAIOCB *acb)
{
    BDRVSheepdogState *s = acb->s;
    uint32_t mn = acb->min_dirty_data_idx;
    uint32_t mx = acb->max_dirty_data_idx;

    // Nothing was created, so the table on the daemon is already current and no request is needed.
    // This is the normal case for overwrites of own objects.
    if (mn > mx) {
        return;
    }
    unsigned int offset =
        (unsigned int)(offsetof(SheepdogInode, data_vdi_id) + (uint64_t)mn * sizeof(uint32_t));
    unsigned int data_len = (mx - mn + 1) * (unsigned int)sizeof(uint32_t);
    struct iovec iov = {&s->inode, sizeof(s->inode)};

    // The range is reset before the write-back is sent, since it has been turned into offset and
    // length and must not be counted a second time.
    acb->min_dirty_data_idx = UINT32_MAX;
    acb->max_dirty_data_idx = 0;
    acb->nr_pending++;
    // The same value serves twice: as the position within the inode object on the daemon and as
    // the position within the inode structure in memory, because the two have the same layout.
    AIOReq *aio_req = alloc_aio_req(s, acb, vid_to_vdi_oid(s->inode.vdi_id), data_len, offset, 0,
                                    false, 0, offset);
    add_aio_request(s, aio_req, &iov, 1, AIOCB_WRITE_UDATA);
    sd_wait_pending(acb);
}

static int sd_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                       Error **errp);

static int coroutine_fn sd_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                    YVORIOVector *yiov)
{
    BDRVSheepdogState *s = sd_state(bs);
    SheepdogAIOCB acb;

    // The order is fixed: the setup computes the object range, the wait uses it and lists the
    // request, and the completion takes it off the list before acb leaves this frame. A request
    // that stayed listed would leave a dangling pointer.
    sd_aio_setup(&acb, s, yiov, sector_num, nb_sectors, AIOCB_READ_UDATA);
    sd_aio_wait_overlaps(&acb);
    sd_co_rw_vector(&acb);
    sd_aio_complete(&acb);
    return acb.ret;
}

static int coroutine_fn sd_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                     YVORIOVector *yiov)
{
    BDRVSheepdogState *s = sd_state(bs);
    SheepdogAIOCB acb;
    int64_t end = (sector_num + nb_sectors) * BDRV_SECTOR_SIZE;

    // A write past the end grows the VDI first, so the size on the daemon covers the data before
    // the data is sent. The caller passes no error object; only the return code reaches the guest.
    if ((uint64_t)end > s->inode.vdi_size) {
        int ret = sd_truncate(bs, end, PREALLOC_MODE_OFF, nullptr);
        if (ret < 0) {
            return ret;
        }
    }

    sd_aio_setup(&acb, s, yiov, sector_num, nb_sectors, AIOCB_WRITE_UDATA);
    sd_aio_wait_overlaps(&acb);
    sd_co_rw_vector(&acb);
    // Runs even if some object failed, because the objects that were created have to be entered in
    // the stored table. It precedes the completion, so an overlapping request starts only after
    // the table entries were written back.
    sd_write_done(&acb);
    sd_aio_complete(&acb);
    return acb.ret;
}

static int coroutine_fn sd_co_flush_to_disk(BlockDriverState *bs)
{
    BDRVSheepdogState *s = sd_state(bs);
    SheepdogAIOCB acb;

    // With direct access there is no daemon-side cache to flush, so the call costs no round trip.
    if (s->cache_flags != SHEEPDOG_FLAG_CACHE) {
        return 0;
    }
    sd_aio_setup(&acb, s, nullptr, 0, 0, AIOCB_FLUSH_CACHE);
    // A flush touches no object range and does not join the overlap list. It takes its own issuing
    // count as sd_co_rw_vector does, so an answer cannot complete it before it starts waiting.
    acb.nr_pending++;
    AIOReq *aio_req =
        alloc_aio_req(s, &acb, vid_to_vdi_oid(s->inode.vdi_id), 0, 0, 0, false, 0, 0);
    add_aio_request(s, aio_req, nullptr, 0, AIOCB_FLUSH_CACHE);
    sd_wait_pending(&acb);
    return acb.ret;
}

static int coroutine_fn sd_co_pdiscard(BlockDriverState *bs, int64_t offset, int bytes)
{
    BDRVSheepdogState *s = sd_state(bs);
    SheepdogAIOCB acb;
    // Payload for every object request of this discard: the value 0 for a table entry. It may live
    // in this frame because sd_co_rw_vector returns only after the last answer.
    uint32_t zero = 0;
    struct iovec iov = {&zero, sizeof(zero)};
    YVORIOVector discard_iov;

    if (!s->discard_supported) {
        return 0;
    }
    if (offset % BDRV_SECTOR_SIZE || bytes % BDRV_SECTOR_SIZE) {
        return -ENOTSUP;
    }
    yvor_iovec_init_external(&discard_iov, &iov, 1);
    // Pieces that do not cover a whole object are skipped later without an error. With 4 MiB
    // objects, discarding 2 MiB to 9 MiB drops only object 1.
    sd_aio_setup(&acb, s, &discard_iov, offset / BDRV_SECTOR_SIZE, bytes / BDRV_SECTOR_SIZE,
                 AIOCB_DISCARD_OBJ);
    sd_aio_wait_overlaps(&acb);
    sd_co_rw_vector(&acb);
    sd_aio_complete(&acb);
    return acb.ret;
}

static int coroutine_fn sd_co_block_status(BlockDriverState *bs, bool, int64_t offset,
                                           int64_t bytes, int64_t *pnum, int64_t *map,
                                           BlockDriverState **file)
{
    BDRVSheepdogState *s = sd_state(bs);
    // Allocation is known per object only, so the answer is the run of objects in the same state
    // as the first one. With 4 MiB objects, a query at 1 MiB where only object 0 is allocated
    // reports 3 MiB of data.
    uint64_t object_size = sd_object_size(s);
    uint64_t start = (uint64_t)offset / object_size;
    uint64_t end = DIV_ROUND_UP((uint64_t)offset + (uint64_t)bytes, object_size);
    uint64_t idx;
    int ret = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;

    end = MIN(end, (uint64_t)SHEEPDOG_MAX_DATA_OBJECTS);
    for (idx = start; idx < end; idx++) {
        if (s->inode.data_vdi_id[idx] == 0) {
            break;
        }
    }
    // The first object is unallocated, so the run of unallocated objects is measured instead and
    // the status is 0. Such ranges read as zeros, as sd_co_rw_vector shows.
    if (idx == start) {
        ret = 0;
        for (idx = start + 1; idx < end; idx++) {
            if (s->inode.data_vdi_id[idx] != 0) {
                break;
            }
        }
    }
    /* The run ends where object idx begins: counting whole objects from
     * start would overshoot by the offset into the first one. */
    int64_t count = (int64_t)(idx * object_size) - offset;
    *pnum = MIN(count, bytes);
    *map = offset;
    if (ret & BDRV_BLOCK_OFFSET_VALID) {
        *file = bs;
    }
    return ret;
}

static int64_t sd_getlength(BlockDriverState *bs)
{
    return (int64_t)sd_state(bs)->inode.vdi_size;
}

static int64_t sd_get_allocated_file_size(BlockDriverState *bs)
{
    BDRVSheepdogState *s = sd_state(bs);
    uint64_t object_size = sd_object_size(s);
    // Counts whole objects with a nonzero entry, including those still owned by another VDI and
    // shared with it. A 10 MiB image with 4 MiB objects has three entries; two in use give 8 MiB.
    uint64_t last = DIV_ROUND_UP(s->inode.vdi_size, object_size);
    uint64_t size = 0;

    for (uint64_t i = 0; i < last; i++) {
        if (s->inode.data_vdi_id[i]) {
            size += object_size;
        }
    }
    return (int64_t)size;
}

static void sd_detach_aio_context(BlockDriverState *bs)
{
    BDRVSheepdogState *s = sd_state(bs);
    if (s->fd >= 0) {
        // Only the main socket's handler is bound to the context. The short-lived connections pick
        // their context anew in each do_req call.
        aio_set_fd_handler(s->aio_context, s->fd, false, nullptr, nullptr, nullptr, nullptr);
    }
}

static void sd_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    BDRVSheepdogState *s = sd_state(bs);
    // The new context is stored even while no socket exists, because reconnect_to_sdog installs
    // its handler in s->aio_context once it has connected.
    s->aio_context = new_context;
    if (s->fd >= 0) {
        aio_set_fd_handler(new_context, s->fd, false, co_read_response, nullptr, nullptr, s);
    }
}

/* ---- open, reopen, close ---- */

static int get_sheep_fd(BDRVSheepdogState *s, Error **errp)
{
    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    aio_set_fd_handler(s->aio_context, fd, false, co_read_response, nullptr, nullptr, s);
    return fd;
}

// Only the flat options are listed. The "server." group is nested and typed, and sd_server_config
// takes it out of the same dictionary separately.
static YvorOptsList runtime_opts = {
    .name = "sheepdog",
    .desc = {
        {.name = "vdi", .type = YVOR_OPT_STRING},
        {.name = "snap-id", .type = YVOR_OPT_NUMBER},
        {.name = "tag", .type = YVOR_OPT_STRING},
        {},
    },
};

static SocketAddress *sd_server_config(YDict *options, Error **errp)
{
    YDict *server = nullptr;
    SocketAddress *saddr = nullptr;
    Error *local_err = nullptr;

    // The prefix is stripped, so "server.host" becomes "host" in the new dictionary. Crumpling
    // turns the remaining dotted keys into nested objects, which the visitor converts into a typed
    // address owned by the caller.
    ydict_extract_subydict(options, &server, "server.");
    YObject *crumpled = ydict_crumple(server, errp);
    yobject_decref(server);
    if (!crumpled) {
        return nullptr;
    }
    Visitor *iv = yobject_input_visitor_new_keyval(crumpled);
    visit_type_SocketAddress(iv, nullptr, &saddr, &local_err);
    visit_free(iv);
    yobject_decref(crumpled);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    return saddr;
}

// Order matters here: options are checked before any connection exists, the VDI is then looked up
// and locked under its name, and only after that is its inode read and validated. A failure after
// the connection unwinds through err, an earlier one through err_no_fd.
static int sd_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVSheepdogState *s = sd_state(bs);
    Error *local_err = nullptr;
    uint32_t vid = 0;
    int ret = 0;
    const char *vdi, *snap_id_str, *tag;
    uint64_t snap_id;
    int fd;

    s->bs = bs;
    s->aio_context = bdrv_get_aio_context(bs);
    // Marks that there is no main socket yet; other code tests for a negative value before it
    // touches the handler or closes the socket.
    s->fd = -1;

    YvorOpts *opts = yvor_opts_create(&runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    s->addr = sd_server_config(options, errp);
    if (!s->addr) {
        return -EINVAL;
    }

    vdi = yvor_opt_get(opts, "vdi");
    snap_id_str = yvor_opt_get(opts, "snap-id");
    snap_id = yvor_opt_get_number(opts, "snap-id", 0);
    tag = yvor_opt_get(opts, "tag");
    if (!vdi) {
        error_setg(errp, "parameter 'vdi' is missing");
        ret = -EINVAL;
        goto err_no_fd;
    }
    if (strlen(vdi) >= SHEEPDOG_NAME_LEN) {
        error_setg(errp, "value of parameter 'vdi' is too long");
        ret = -EINVAL;
        goto err_no_fd;
    }
    if (snap_id > UINT32_MAX) {
        // A number that does not fit the 32-bit field is mapped to 0, so that one test below
        // rejects both it and an explicit 0. An absent option also yields 0 but has no string and
        // is accepted.
        snap_id = 0;
    }
    if (snap_id_str && !snap_id) {
        error_setg(errp, "'snap-id=%s' is not a valid snapshot ID", snap_id_str);
        ret = -EINVAL;
        goto err_no_fd;
    }
    if (!tag) {
        tag = "";
    }
    if (strlen(tag) >= SHEEPDOG_TAG_LEN) {
        error_setg(errp, "value of parameter 'tag' is too long");
        ret = -EINVAL;
        goto err_no_fd;
    }

    s->inflight_aio_head = {};
    s->failed_aio_head = {};
    s->inflight_aiocb_head = {};
    /* The sender and request locks are needed from the first response on. */
    yvor_co_mutex_init(&s->lock);
    yvor_co_mutex_init(&s->queue_lock);
    yvor_co_queue_init(&s->overlapping_queue);
    pstrcpy(s->name, sizeof(s->name), vdi);

    s->fd = get_sheep_fd(s, errp);
    if (s->fd < 0) {
        ret = s->fd;
        goto err_no_fd;
    }

    ret = find_vdi_name(s, vdi, (uint32_t)snap_id, tag, &vid, true, errp);
    if (ret) {
        goto err;
    }

    s->cache_flags = (flags & BDRV_O_CACHE_DIRECT) ? SHEEPDOG_FLAG_DIRECT : SHEEPDOG_FLAG_CACHE;
    s->discard_supported = true;
    // Naming a snapshot opens it for reading. The flag makes the first write branch off a new
    // working VDI.
    if (snap_id || tag[0]) {
        s->is_snapshot = true;
    }

    fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        ret = fd;
        goto err;
    }
    // The whole inode is read, table included, since owners are looked up in memory from now on.
    // The copy count of this VDI is not known before its inode is there, hence the 0.
    ret = read_object(fd, s->bs, (char *)&s->inode, vid_to_vdi_oid(vid), 0, sizeof(s->inode), 0,
                      s->cache_flags);
    closesocket(fd);
    if (ret) {
        error_setg(errp, "Can't read snapshot inode");
        goto err;
    }
    ret = sd_check_inode(&s->inode, false, errp);
    if (ret) {
        goto err;
    }

    bs->total_sectors = (int64_t)(s->inode.vdi_size / BDRV_SECTOR_SIZE);
    return 0;

err:
    aio_set_fd_handler(s->aio_context, s->fd, false, nullptr, nullptr, nullptr, nullptr);
    closesocket(s->fd);
    s->fd = -1;
err_no_fd:
    yapi_free_SocketAddress(s->addr);
    // The null address tells sd_close that there is nothing to release.
    s->addr = nullptr;
    return ret;
}

static int sd_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BDRVSheepdogState *s = sd_state(state->bs);
    BDRVSheepdogReopenState *re_s = g_new0(BDRVSheepdogReopenState, 1);

    // The new socket and flags are collected in a separate record. The live state stays unchanged
    // until the commit, so an abort only has to throw the record away.
    state->opaque = re_s;
    re_s->cache_flags =
        (state->flags & BDRV_O_CACHE_DIRECT) ? SHEEPDOG_FLAG_DIRECT : SHEEPDOG_FLAG_CACHE;
    re_s->fd = get_sheep_fd(s, errp);
    if (re_s->fd < 0) {
        return re_s->fd;
    }
    return 0;
}

static void sd_reopen_commit(BDRVReopenState *state)
{
    BDRVSheepdogReopenState *re_s = (BDRVSheepdogReopenState *)state->opaque;
    BDRVSheepdogState *s = sd_state(state->bs);

    // The old handler is removed and the old socket closed before the new descriptor takes its
    // place. The new one already has its read handler from get_sheep_fd.
    if (s->fd >= 0) {
        aio_set_fd_handler(s->aio_context, s->fd, false, nullptr, nullptr, nullptr, nullptr);
        closesocket(s->fd);
    }
    s->fd = re_s->fd;
    s->cache_flags = re_s->cache_flags;
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void sd_reopen_abort(BDRVReopenState *state)
{
    BDRVSheepdogReopenState *re_s = (BDRVSheepdogReopenState *)state->opaque;
    BDRVSheepdogState *s = sd_state(state->bs);

    if (!re_s) {
        return;
    }
    /* A failed prepare leaves a negative error here, not a socket. */
    if (re_s->fd >= 0) {
        aio_set_fd_handler(s->aio_context, re_s->fd, false, nullptr, nullptr, nullptr, nullptr);
        closesocket(re_s->fd);
    }
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void sd_close(BlockDriverState *bs)
{
    BDRVSheepdogState *s = sd_state(bs);
    Error *local_err = nullptr;

    // No address means that the open failed or the node was closed already, so a second call does
    // nothing.
    if (!s->addr) {
        return;
    }
    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        // Failing to reach the daemon does not stop the close: the local socket and address are
        // released in any case, and only the lock release is not delivered.
        error_report_err(local_err);
    } else {
        SheepdogVdiReq hdr = {};
        SheepdogVdiRsp *rsp = (SheepdogVdiRsp *)&hdr;
        // The name is sent with its terminating zero and without padding, unlike the fixed-size
        // name buffers of the create and delete requests.
        unsigned int wlen = (unsigned int)strlen(s->name) + 1, rlen = 0;
        hdr.opcode = SHEEPDOG_OPCODE_RELEASE_VDI;
        hdr.base_vdi_id = s->inode.vdi_id;
        hdr.data_length = wlen;
        hdr.flags = SHEEPDOG_FLAG_WRITE;
        int ret = do_req(fd, s->bs, (SheepdogReq *)&hdr, s->name, &wlen, &rlen);
        closesocket(fd);
        // A VDI that is not locked is already in the wanted state, so that answer is not reported
        // as an error.
        if (!ret && rsp->result != SHEEPDOG_RESULT_SUCCESS &&
            rsp->result != SHEEPDOG_RESULT_VDI_NOT_LOCKED) {
            error_report("%s, %s", sd_strerror(rsp->result), s->name);
        }
    }
    if (s->fd >= 0) {
        aio_set_fd_handler(bdrv_get_aio_context(bs), s->fd, false, nullptr, nullptr, nullptr,
                           nullptr);
        closesocket(s->fd);
        s->fd = -1;
    }
    yapi_free_SocketAddress(s->addr);
    s->addr = nullptr;
}

/* ---- VDIs: creation, branches, snapshots ---- */

static int do_sd_create(BDRVSheepdogState *s, uint32_t *vdi_id, int snapshot, Error **errp)
{
    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }

    char buf[SHEEPDOG_NAME_LEN] = {};
    pstrcpy(buf, sizeof(buf), s->name);

    SheepdogVdiReq hdr = {};
    SheepdogVdiRsp *rsp = (SheepdogVdiRsp *)&hdr;
    unsigned int wlen = SHEEPDOG_NAME_LEN, rlen = 0;
    hdr.opcode = SHEEPDOG_OPCODE_NEW_VDI;
    hdr.base_vdi_id = s->inode.vdi_id;
    hdr.flags = SHEEPDOG_FLAG_WRITE;
    hdr.snapid = (uint32_t)snapshot;
    hdr.data_length = wlen;
    hdr.vdi_size = s->inode.vdi_size;
    hdr.copy_policy = (uint8_t)s->inode.copy_policy;
    hdr.copies = s->inode.nr_copies;
    hdr.block_size_shift = s->inode.block_size_shift;

    // No node is passed because sd_co_create calls this with a scratch state that has none; do_req
    // then uses the current context.
    int ret = do_req(fd, nullptr, (SheepdogReq *)&hdr, buf, &wlen, &rlen);
    closesocket(fd);
    if (ret) {
        error_setg_errno(errp, -ret, "create failed");
        return ret;
    }
    if (rsp->result != SHEEPDOG_RESULT_SUCCESS) {
        error_setg(errp, "%s, %s", sd_strerror(rsp->result), s->inode.name);
        return -EIO;
    }
    uint32_t vid = 0;
    if (sd_vdi_rsp_id(rsp, &vid) < 0) {
        error_setg(errp, "create failed: the daemon answered VDI id %" PRIu32, rsp->vdi_id);
        return -EIO;
    }
    if (vdi_id) {
        *vdi_id = vid;
    }
    return 0;
}

/* Deletes the working VDI of the node's name; true when it is gone. */
static bool sd_delete(BDRVSheepdogState *s)
{
    Error *local_err = nullptr;
    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return false;
    }

    char buf[SHEEPDOG_NAME_LEN] = {};
    pstrcpy(buf, sizeof(buf), s->name);
    SheepdogVdiReq hdr = {};
    SheepdogVdiRsp *rsp = (SheepdogVdiRsp *)&hdr;
    unsigned int wlen = SHEEPDOG_NAME_LEN, rlen = 0;
    hdr.opcode = SHEEPDOG_OPCODE_DELETE_VDI;
    hdr.data_length = wlen;
    hdr.flags = SHEEPDOG_FLAG_WRITE;
    hdr.base_vdi_id = s->inode.vdi_id;

    int ret = do_req(fd, s->bs, (SheepdogReq *)&hdr, buf, &wlen, &rlen);
    closesocket(fd);
    if (ret) {
        return false;
    }
    switch (rsp->result) {
    // The aim is that the VDI is gone, so one that was missing already counts as deleted. Other
    // refusals return false, which makes sd_create_branch request the new VDI with the snapshot
    // argument set.
    case SHEEPDOG_RESULT_NO_VDI:
        error_report("%s was already deleted", s->name);
        return true;
    case SHEEPDOG_RESULT_SUCCESS:
        return true;
    default:
        error_report("%s, %s", sd_strerror(rsp->result), s->name);
        return false;
    }
}

/* Makes the node writable again: a new working VDI based on the snapshot
 * it shows, in place of the working VDI of its name. */
static int sd_create_branch(BDRVSheepdogState *s)
{
    Error *local_err = nullptr;
    uint32_t vid = 0;

    // The old working VDI has to go first because the new one takes the same name. If it could not
    // be deleted, the create is sent with snapshot set to 1 instead of 0.
    bool deleted = sd_delete(s);
    int ret = do_sd_create(s, &vid, !deleted, &local_err);
    if (ret) {
        error_report_err(local_err);
        return ret;
    }

    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return fd;
    }
    SheepdogInode *buf = (SheepdogInode *)g_malloc0(sizeof(SheepdogInode));
    auto free_buf = yvor_scope_exit([buf] { g_free(buf); });
    // The inode is read into a separate buffer and checked there. A failed or invalid read
    // therefore leaves the node's own inode unchanged.
    ret = read_object(fd, s->bs, (char *)buf, vid_to_vdi_oid(vid), s->inode.nr_copies,
                      sizeof(*buf), 0, s->cache_flags);
    closesocket(fd);
    if (ret < 0) {
        return ret;
    }
    if (sd_check_inode(buf, false, &local_err) < 0) {
        error_report_err(local_err);
        return -EIO;
    }
    // Unlike reload_inode this replaces the table too, since the node may have been showing a
    // different snapshot. From here on vdi_id is the new VDI, and objects inherited from the
    // snapshot are copied on their first write.
    memcpy(&s->inode, buf, sizeof(*buf));
    s->is_snapshot = false;
    return 0;
}

static int sd_snapshot_create(BlockDriverState *bs, YVORSnapshotInfo *sn_info)
{
    BDRVSheepdogState *s = sd_state(bs);
    Error *local_err = nullptr;
    uint32_t new_vid = 0;

    if (s->is_snapshot) {
        error_report("You can't create a snapshot of a snapshot VDI, %s (%" PRIu32 ").", s->name,
                     s->inode.vdi_id);
        return -EINVAL;
    }

    // The snapshot's details are written into the current VDI, because that one becomes the
    // snapshot while the guest continues on a new VDI.
    s->inode.vm_state_size = sn_info->vm_state_size;
    s->inode.vm_clock_nsec = sn_info->vm_clock_nsec;
    memset(s->inode.tag, 0, sizeof(s->inode.tag));
    pstrcpy(s->inode.tag, sizeof(s->inode.tag), sn_info->name);

    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return fd;
    }
    auto close_fd = yvor_scope_exit([fd] { closesocket(fd); });

    // The header must be stored before the new VDI is created, so that the VDI left behind already
    // carries its tag and VM state size.
    int ret = write_object(fd, s->bs, (char *)&s->inode, vid_to_vdi_oid(s->inode.vdi_id),
                           s->inode.nr_copies, SHEEPDOG_INODE_HEADER_SIZE, 0, false,
                           s->cache_flags);
    if (ret < 0) {
        error_report("failed to write snapshot's inode.");
        return ret;
    }
    ret = do_sd_create(s, &new_vid, 1, &local_err);
    if (ret < 0) {
        error_reportf_err(local_err, "failed to create inode for snapshot: ");
        return ret;
    }
    SheepdogInode *inode = (SheepdogInode *)g_malloc0(sizeof(SheepdogInode));
    auto free_inode = yvor_scope_exit([inode] { g_free(inode); });
    ret = sd_read_inode_header(s, fd, new_vid, s->inode.nr_copies, inode);
    if (ret < 0) {
        error_report("failed to read new inode info. %s", sd_errno_text(ret));
        return ret;
    }
    // Only the header changes. The table still names the former VDI as the owner of its objects,
    // and since vdi_id is now different, the next write to any of them creates a copy and leaves
    // the snapshot's object alone.
    memcpy(&s->inode, inode, SHEEPDOG_INODE_HEADER_SIZE);
    return 0;
}

static int sd_snapshot_goto(BlockDriverState *bs, const char *snapshot_id)
{
    BDRVSheepdogState *s = sd_state(bs);
    uint32_t snapid = 0;
    char tag[SHEEPDOG_TAG_LEN];

    if (!sd_parse_snapid_or_tag(snapshot_id, &snapid, tag)) {
        return -EINVAL;
    }

    /* Only the VDI's part of the state is kept for a failure: the lists,
     * locks and socket are live and stay as they are. */
    SheepdogInode *old_inode = (SheepdogInode *)g_malloc(sizeof(SheepdogInode));
    auto free_old = yvor_scope_exit([old_inode] { g_free(old_inode); });
    memcpy(old_inode, &s->inode, sizeof(*old_inode));
    bool old_is_snapshot = s->is_snapshot;

    // First the header of the wanted snapshot is loaded, so that s->inode.vdi_id becomes the base.
    // Then sd_create_branch builds a writable VDI on it and loads the full table.
    int ret = reload_inode(s, snapid, tag);
    if (ret == 0) {
        ret = sd_create_branch(s);
    }
    if (ret) {
        memcpy(&s->inode, old_inode, sizeof(*old_inode));
        s->is_snapshot = old_is_snapshot;
        error_report("failed to open. recover old bdrv_sd_state.");
        return ret;
    }
    return 0;
}

/* Clears the object table of inode (a snapshot about to be deleted) in
 * runs of at most SD_DISCARD_BATCH allocated entries. */
static int remove_objects(BDRVSheepdogState *s, SheepdogInode *inode, Error **errp)
{
    uint64_t object_size = UINT64_C(1) << inode->block_size_shift;
    uint32_t max_idx = (uint32_t)DIV_ROUND_UP(inode->vdi_size, object_size);
    uint32_t start_idx = 0;

    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    auto close_fd = yvor_scope_exit([fd] { closesocket(fd); });

    for (;;) {
        // Entries that are already 0 in front of a run need no write, so the run starts at the
        // first allocated one.
        while (start_idx < max_idx && !inode->data_vdi_id[start_idx]) {
            start_idx++;
        }
        uint32_t nr_objs = 0;
        uint32_t end_idx = start_idx;
        // The limit counts allocated entries only; zeros in between belong to the run and are
        // rewritten as zeros. With 300 allocated entries the runs are 0..127, 128..255 and
        // 256..299, three writes in all. Entries at 5 and 200 alone make one run from 5 to the
        // end.
        while (end_idx < max_idx && nr_objs < SD_DISCARD_BATCH) {
            if (inode->data_vdi_id[end_idx]) {
                inode->data_vdi_id[end_idx] = 0;
                nr_objs++;
            }
            end_idx++;
        }
        unsigned int len = nr_objs ? (end_idx - start_idx) * (unsigned int)sizeof(uint32_t) : 0;
        // The cleared entries are sent from the table in memory. The target offset relies on the
        // table following directly after the header in the inode object.
        int ret = write_object(fd, s->bs, (char *)&inode->data_vdi_id[start_idx],
                               vid_to_vdi_oid(inode->vdi_id), inode->nr_copies, len,
                               SHEEPDOG_INODE_HEADER_SIZE + (uint64_t)start_idx * sizeof(uint32_t),
                               false, s->cache_flags);
        if (ret < 0) {
            error_setg(errp, "Failed to discard snapshot inode");
            return ret;
        }
        if (end_idx >= max_idx) {
            return 0;
        }
        start_idx = end_idx;
    }
}

static int sd_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *,
                              Error **errp)
{
    BDRVSheepdogState *s = sd_state(bs);
    unsigned long snap_id = 0;
    char snap_tag[SHEEPDOG_TAG_LEN] = {};
    uint32_t vid = 0;
    int ret;

    if (!snapshot_id || yvor_strtoul(snapshot_id, nullptr, 10, &snap_id) < 0 ||
        snap_id > UINT32_MAX) {
        error_setg(errp, "Invalid snapshot ID: %s", snapshot_id ? snapshot_id : "<null>");
        return -EINVAL;
    }
    if (!snap_id) {
        pstrcpy(snap_tag, sizeof(snap_tag), snapshot_id);
    }

    /* The lookup comes first so that the table cleared is the snapshot's
     * own, never the open image's. */
    ret = find_vdi_name(s, s->name, (uint32_t)snap_id, snap_tag, &vid, true, errp);
    if (ret) {
        return ret;
    }
    {
        int fd = connect_to_sdog(s, errp);
        if (fd < 0) {
            return fd;
        }
        SheepdogInode *inode = (SheepdogInode *)g_malloc0(sizeof(SheepdogInode));
        auto free_inode = yvor_scope_exit([inode] { g_free(inode); });
        // The snapshot's table goes into a buffer of its own, which remove_objects then clears.
        // The node's inode serves here only for the copy count and for the comparison below.
        ret = read_object(fd, s->bs, (char *)inode, vid_to_vdi_oid(vid), s->inode.nr_copies,
                          sizeof(*inode), 0, s->cache_flags);
        closesocket(fd);
        if (ret < 0) {
            error_setg(errp, "Failed to discard snapshot inode");
            return ret;
        }
        ret = sd_check_inode(inode, false, errp);
        if (ret < 0) {
            return ret;
        }
        // The lookup led to the VDI that the node itself is using. Clearing that table would drop
        // the live image's objects, so this is treated as a snapshot not found.
        if (inode->vdi_id == s->inode.vdi_id) {
            error_setg(errp, "Can't find the snapshot");
            return -ENOENT;
        }
        // The table is cleared before the VDI is deleted, while the inode can still be addressed
        // and written.
        ret = remove_objects(s, inode, errp);
        if (ret < 0) {
            return ret;
        }
    }

    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    char buf[SHEEPDOG_NAME_LEN + SHEEPDOG_TAG_LEN] = {};
    pstrcpy(buf, SHEEPDOG_NAME_LEN, s->name);
    pstrcpy(buf + SHEEPDOG_NAME_LEN, SHEEPDOG_TAG_LEN, snap_tag);
    SheepdogVdiReq hdr = {};
    SheepdogVdiRsp *rsp = (SheepdogVdiRsp *)&hdr;
    unsigned int wlen = sizeof(buf), rlen = 0;
    hdr.opcode = SHEEPDOG_OPCODE_DELETE_VDI;
    hdr.data_length = wlen;
    hdr.flags = SHEEPDOG_FLAG_WRITE;
    hdr.snapid = (uint32_t)snap_id;

    ret = do_req(fd, s->bs, (SheepdogReq *)&hdr, buf, &wlen, &rlen);
    closesocket(fd);
    if (ret) {
        error_setg_errno(errp, -ret, "Couldn't send request to server");
        return ret;
    }
    switch (rsp->result) {
    case SHEEPDOG_RESULT_SUCCESS:
        return 0;
    case SHEEPDOG_RESULT_NO_VDI:
        error_setg(errp, "Can't find the snapshot");
        return -ENOENT;
    default:
        error_setg(errp, "%s", sd_strerror(rsp->result));
        return -EIO;
    }
}

static int sd_snapshot_list(BlockDriverState *bs, YVORSnapshotInfo **psn_tab)
{
    BDRVSheepdogState *s = sd_state(bs);
    Error *local_err = nullptr;
    const uint32_t max = SHEEPDOG_MAX_CHILDREN;
    int found = 0;

    *psn_tab = nullptr;
    // One bit for each VDI id. It is zeroed because do_req accepts a shorter answer, and missing
    // bytes then read as unused ids.
    uint8_t *vdi_inuse = (uint8_t *)g_malloc0(SHEEPDOG_VDI_LIST_SIZE);
    auto free_inuse = yvor_scope_exit([vdi_inuse] { g_free(vdi_inuse); });

    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return fd;
    }
    SheepdogReq req = {};
    SheepdogRsp *rsp = (SheepdogRsp *)&req;
    unsigned int wlen = 0, rlen = SHEEPDOG_VDI_LIST_SIZE;
    req.opcode = SHEEPDOG_OPCODE_READ_VDI_LIST;
    req.data_length = rlen;
    int ret = do_req(fd, s->bs, &req, vdi_inuse, &wlen, &rlen);
    closesocket(fd);
    if (ret) {
        return ret;
    }
    if (rsp->result != SHEEPDOG_RESULT_SUCCESS) {
        error_report("%s", sd_strerror(rsp->result));
        return -EIO;
    }

    fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return fd;
    }
    auto close_fd = yvor_scope_exit([fd] { closesocket(fd); });

    YVORSnapshotInfo *sn_tab = g_new0(YVORSnapshotInfo, max);
    SheepdogInode *inode = (SheepdogInode *)g_malloc0(sizeof(SheepdogInode));
    auto free_inode = yvor_scope_exit([inode] { g_free(inode); });
    // VDIs of one name are searched from the slot given by the hash of the name, moving up by one
    // on each collision and wrapping at the end. The mask takes the place of a modulo and needs
    // SHEEPDOG_MAX_VDIS to be a power of two.
    uint32_t vid = (uint32_t)(sd_fnv1a_64(s->name) & (SHEEPDOG_MAX_VDIS - 1));
    for (uint32_t walked = 0; walked < SHEEPDOG_MAX_VDIS && (uint32_t)found < max;
         walked++, vid = (vid + 1) % SHEEPDOG_MAX_VDIS) {
        // The first unused slot ends the chain. Id 10, for example, is bit 2 of byte 1.
        if (!(vdi_inuse[vid / 8] & (1U << (vid % 8)))) {
            break;
        }
        // An inode that cannot be read or fails its check is skipped, and the walk goes on with
        // the next slot. One bad VDI does not hide the remaining snapshots.
        if (sd_read_inode_header(s, fd, vid, 0, inode) < 0) {
            continue;
        }
        // The chain can also contain other names with nearby hashes. An entry is kept only when
        // the inode is accepted as a snapshot of this name; otherwise the same array element is
        // reused for the next candidate.
        if (sd_inode_to_snapshot(inode, s->name, &sn_tab[found])) {
            found++;
        }
    }
    *psn_tab = sn_tab;
    // The array passes to the caller, also when the count is 0. On the error returns above it is
    // still null.
    return found;
}

// Moves VM state in object-sized pieces over one connection. VM state objects have ids of their
// own, built from the VDI id and the position, so they do not pass through the object table.
// Returns size on success or a negative error.
static int do_load_save_vmstate(BDRVSheepdogState *s, uint8_t *data, int64_t pos, int size,
                                bool load)
{
    Error *local_err = nullptr;
    uint64_t object_size = sd_object_size(s);
    int remaining = size;
    int done = 0;

    if (pos < 0) {
        return -EINVAL;
    }
    int fd = connect_to_sdog(s, &local_err);
    if (fd < 0) {
        error_report_err(local_err);
        return fd;
    }
    auto close_fd = yvor_scope_exit([fd] { closesocket(fd); });

    // State is saved under the current VDI, which becomes the snapshot when sd_snapshot_create
    // moves on. After going back to a snapshot the node is on a new branch, so loading looks under
    // the parent's id.
    uint32_t vid = load ? s->inode.parent_vdi_id : s->inode.vdi_id;
    while (remaining) {
        uint64_t vdi_index = (uint64_t)pos / object_size;
        uint64_t offset = (uint64_t)pos % object_size;
        // A piece ends at the object boundary. With 4 MiB objects, 3 MiB at position 2 MiB become
        // 2 MiB in object 0 and 1 MiB at the start of object 1.
        unsigned int data_len = (unsigned int)MIN((uint64_t)remaining, object_size - offset);
        if (vdi_index > UINT32_MAX) {
            return -EINVAL;
        }
        uint64_t oid = vid_to_vmstate_oid(vid, (uint32_t)vdi_index);
        int ret;
        if (load) {
            ret = read_object(fd, s->bs, (char *)data + done, oid, s->inode.nr_copies, data_len,
                              offset, s->cache_flags);
        } else {
            // The write that starts at offset 0 creates the object; one that starts further in
            // uses the plain write. Saving therefore depends on each object being begun at its
            // first byte.
            ret = write_object(fd, s->bs, (char *)data + done, oid, s->inode.nr_copies,
                               data_len, offset, offset == 0, s->cache_flags);
        }
        if (ret < 0) {
            error_report("failed to save vmstate %s", sd_errno_text(ret));
            return ret;
        }
        pos += data_len;
        done += (int)data_len;
        remaining -= (int)data_len;
    }
    return size;
}

static int coroutine_fn sd_save_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    BDRVSheepdogState *s = sd_state(bs);
    size_t size = yiov->size;
    // The helper counts in int, so larger vectors are refused before the cast.
    if (size > INT_MAX) {
        return -EINVAL;
    }
    // The object writes need contiguous memory, so the vector is gathered first. At least one byte
    // is allocated so that an empty vector also gets a valid pointer.
    uint8_t *buf = (uint8_t *)g_malloc(size ? size : 1);
    yvor_iovec_to_buf(yiov, 0, buf, size);
    int ret = do_load_save_vmstate(s, buf, pos, (int)size, false);
    g_free(buf);
    return ret;
}

static int coroutine_fn sd_load_vmstate(BlockDriverState *bs, YVORIOVector *yiov, int64_t pos)
{
    BDRVSheepdogState *s = sd_state(bs);
    size_t size = yiov->size;
    if (size > INT_MAX) {
        return -EINVAL;
    }
    uint8_t *buf = (uint8_t *)g_malloc0(size ? size : 1);
    int ret = do_load_save_vmstate(s, buf, pos, (int)size, true);
    // The vector is filled only after the whole load succeeded; a failure halfway leaves the
    // caller's buffers unchanged.
    if (ret >= 0) {
        yvor_iovec_from_buf(yiov, 0, buf, size);
    }
    g_free(buf);
    return ret;
}

/* ---- resizing and preallocation ---- */

static int sd_prealloc(BlockDriverState *bs, int64_t old_size, int64_t new_size, Error **errp)
{
    BDRVSheepdogState *s = sd_state(bs);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                BLK_PERM_ALL);
    uint8_t *buf = nullptr;
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out_with_err_set;
    }
    // Permits the backend created here to issue requests that are not clipped at the size it
    // knows.
    blk_set_allow_write_beyond_eof(blk, true);
    {
        // Pieces are one object or 4 MiB, whichever is smaller, so large objects do not need a
        // buffer of their full size.
        uint64_t buf_size = MIN((uint64_t)sd_object_size(s), UINT64_C(4) << 20);
        buf = (uint8_t *)g_malloc((size_t)buf_size);
        uint64_t max_idx = DIV_ROUND_UP((uint64_t)new_size, buf_size);
        // Begins with the piece that contains old_size, which rewrites existing data with itself.
        // From 0 to 10 MiB with 4 MiB pieces, max_idx is 3 and the last piece is 2 MiB long.
        for (uint64_t idx = (uint64_t)old_size / buf_size; idx < max_idx; idx++) {
            uint64_t start = idx * buf_size;
            /* The last piece stops at the new size, so the image does not
             * grow past it. */
            int len = (int)MIN(buf_size, (uint64_t)new_size - start);
            // Reading and writing back leaves the contents as they are but forces allocation: an
            // unallocated object reads as zeros, and the write then creates it. Data shared with a
            // base is copied in the same way.
            ret = blk_pread(blk, (int64_t)start, buf, len);
            if (ret < 0) {
                goto out;
            }
            ret = blk_pwrite(blk, (int64_t)start, buf, len, (BdrvRequestFlags)0);
            if (ret < 0) {
                goto out;
            }
        }
        // A successful write leaves a byte count in ret, while the callers expect 0.
        ret = 0;
    }
out:
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Can't pre-allocate");
    }
out_with_err_set:
    blk_unref(blk);
    g_free(buf);
    return ret;
}

static int sd_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                       Error **errp)
{
    BDRVSheepdogState *s = sd_state(bs);
    uint64_t max_vdi_size = (uint64_t)SHEEPDOG_MAX_DATA_OBJECTS << s->inode.block_size_shift;
    uint64_t old_size = s->inode.vdi_size;

    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_FULL) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    // An equal size passes this test and only rewrites the header, which lets full preallocation
    // run on an image that is not growing.
    if (offset < 0 || (uint64_t)offset < old_size) {
        error_setg(errp, "shrinking is not supported");
        return -EINVAL;
    }
    // The table has a fixed number of entries, so the object size bounds the image. Growing past
    // this would give the image offsets that have no entry.
    if ((uint64_t)offset > max_vdi_size) {
        error_setg(errp, "too big image size");
        return -EINVAL;
    }

    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    // The new size is set in memory first because the header is sent straight from s->inode. Only
    // the header is written: new entries are 0, and the table needs no change.
    s->inode.vdi_size = (uint64_t)offset;
    int ret = write_object(fd, s->bs, (char *)&s->inode, vid_to_vdi_oid(s->inode.vdi_id),
                           s->inode.nr_copies, SHEEPDOG_INODE_HEADER_SIZE, 0, false,
                           s->cache_flags);
    closesocket(fd);
    if (ret < 0) {
        /* The daemon kept the old size: so does the node. */
        s->inode.vdi_size = old_size;
        error_setg_errno(errp, -ret, "failed to update an inode");
        return ret;
    }
    if (prealloc == PREALLOC_MODE_FULL) {
        ret = sd_prealloc(bs, (int64_t)old_size, offset, errp);
    }
    return ret;
}

/* ---- image creation ---- */

static int parse_redundancy(BDRVSheepdogState *s, SheepdogRedundancy *opt)
{
    // Translates the redundancy record into the two inode fields that do_sd_create sends. Values
    // out of range return -EINVAL; nr_copies is the total number of pieces kept for an object.
    switch (opt->type) {
    case SHEEPDOG_REDUNDANCY_TYPE_FULL: {
        int64_t copies = opt->u.full.copies;
        if (copies < 1 || copies > SD_MAX_COPIES) {
            return -EINVAL;
        }
        s->inode.copy_policy = 0;
        s->inode.nr_copies = (uint8_t)copies;
        return 0;
    }
    case SHEEPDOG_REDUNDANCY_TYPE_ERASURE_CODED: {
        int64_t data = opt->u.erasure_coded.data_strips;
        int64_t parity = opt->u.erasure_coded.parity_strips;
        if (data != 2 && data != 4 && data != 8 && data != 16) {
            return -EINVAL;
        }
        if (parity < 1 || parity > 15) {
            return -EINVAL;
        }
        // Half the data strips go into the upper four bits and the parity count into the lower
        // four, which is why parity stops at 15. For 4:2 the value is (2 << 4) + 2 = 34 with six
        // pieces. The largest, 16:15, gives 143 and still fits the 8-bit field of the request.
        s->inode.copy_policy = (uint16_t)(((data / 2) << 4) + parity);
        s->inode.nr_copies = (uint8_t)(data + parity);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

/* The cluster's object size shift, or 22 when it has none. */
static int sd_get_cluster_default_shift(BDRVSheepdogState *s, uint8_t *shift, Error **errp)
{
    int fd = connect_to_sdog(s, errp);
    if (fd < 0) {
        return fd;
    }
    SheepdogReq hdr = {};
    SheepdogClusterRsp *rsp = (SheepdogClusterRsp *)&hdr;
    unsigned int wlen = 0, rlen = 0;
    hdr.proto_ver = SHEEPDOG_PROTOCOL_VERSION;
    hdr.opcode = SHEEPDOG_OPCODE_GET_CLUSTER_DEFAULT;
    // Neither payload nor node is involved: the answer is contained in the response header, and
    // the caller may be creating an image with no node open yet.
    int ret = do_req(fd, nullptr, &hdr, nullptr, &wlen, &rlen);
    closesocket(fd);
    if (ret) {
        error_setg_errno(errp, -ret, "failed to get cluster default");
        return ret;
    }
    /* The shift sizes every object: one outside 2^20..2^31 is refused. */
    if (sd_cluster_rsp_shift(rsp, shift) < 0) {
        error_setg(errp, "failed to get cluster default: object size shift %u",
                   rsp->block_size_shift);
        return -EIO;
    }
    return 0;
}

static int sd_create_prealloc(BlockdevOptionsSheepdog *location, int64_t size, Error **errp)
{
    YObject *obj = nullptr;
    Error *local_err = nullptr;

    // bdrv_open takes a dictionary and not the typed record, so the location is converted back:
    // written out as an object, flattened to dotted keys and given its driver name.
    Visitor *v = yobject_output_visitor_new(&obj);
    visit_type_BlockdevOptionsSheepdog(v, nullptr, &location, &local_err);
    if (!local_err) {
        visit_complete(v, &obj);
    }
    visit_free(v);
    if (local_err) {
        error_propagate(errp, local_err);
        yobject_decref(obj);
        return -EINVAL;
    }
    YDict *options = yobject_to<YDict>(obj);
    ydict_flatten(options);
    ydict_put_str(options, "driver", "sheepdog");

    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, options, BDRV_O_PROTOCOL | BDRV_O_READ_WRITE, errp);
    if (!bs) {
        return -EIO;
    }
    // The new image already has its final size but no objects, so the whole range from 0 is
    // allocated through an ordinary node, which is released again afterwards.
    int ret = sd_prealloc(bs, 0, size, errp);
    bdrv_unref(bs);
    return ret;
}

static int coroutine_fn sd_co_create(BlockdevCreateOptions *options, Error **errp)
{
    yvor_assert(options->driver == BLOCKDEV_DRIVER_SHEEPDOG);
    BlockdevCreateOptionsSheepdog *opts = &options->u.sheepdog;
    // A state without a node, used only to carry address, name and inode fields to the helpers. It
    // is freed as plain memory, so nothing it points to is released with it.
    BDRVSheepdogState *s = (BDRVSheepdogState *)g_malloc0(sizeof(BDRVSheepdogState));
    auto free_s = yvor_scope_exit([s] { g_free(s); });
    int ret;

    /* The scratch state borrows the record's server address; the record
     * keeps owning it. */
    s->addr = opts->location->server;
    s->fd = -1;
    if (strlen(opts->location->vdi) >= SHEEPDOG_NAME_LEN) {
        error_setg(errp, "'vdi' string too long");
        return -EINVAL;
    }
    pstrcpy(s->name, sizeof(s->name), opts->location->vdi);
    pstrcpy(s->inode.name, sizeof(s->inode.name), opts->location->vdi);
    s->inode.vdi_size = opts->size;

    PreallocMode prealloc = opts->has_preallocation ? opts->preallocation : PREALLOC_MODE_OFF;
    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_FULL) {
        error_setg(errp, "Preallocation mode not supported for Sheepdog");
        return -EINVAL;
    }

    if (opts->has_redundancy && parse_redundancy(s, opts->redundancy) < 0) {
        error_setg(errp, "Invalid redundancy mode");
        return -EINVAL;
    }

    if (opts->has_object_size) {
        uint64_t object_size = opts->object_size;
        // A power of two has a single bit set, so subtracting 1 and masking gives 0: 4 MiB passes
        // and yields shift 22, while 6 MiB fails. Zero would pass the mask test and is excluded
        // separately.
        if (object_size == 0 || (object_size & (object_size - 1)) ||
            object_size < (UINT64_C(1) << SHEEPDOG_MIN_BLOCK_SIZE_SHIFT) ||
            object_size > (UINT64_C(1) << SHEEPDOG_MAX_BLOCK_SIZE_SHIFT)) {
            error_setg(errp, "Invalid object_size. obect_size needs to be power of 2 and be "
                             "limited from 2^20 to 2^31");
            return -EINVAL;
        }
        s->inode.block_size_shift = (uint8_t)ctz64(object_size);
    }

    if (opts->has_backing_file) {
        const BlockDriver *drv = bdrv_find_protocol(opts->backing_file, true, nullptr);
        if (!drv || !drv->protocol_name || strcmp(drv->protocol_name, "sheepdog") != 0) {
            error_setg(errp, "backing_file must be a sheepdog image");
            return -EINVAL;
        }
        BlockBackend *blk =
            blk_new_open(opts->backing_file, nullptr, nullptr, BDRV_O_PROTOCOL, errp);
        if (!blk) {
            return -EIO;
        }
        BlockDriverState *base_bs = blk_bs(blk);
        /* The state below is read as this driver's. */
        if (!base_bs->drv || strcmp(base_bs->drv->format_name, "sheepdog") != 0) {
            blk_unref(blk);
            error_setg(errp, "backing_file must be a sheepdog image");
            return -EINVAL;
        }
        BDRVSheepdogState *base = sd_state(base_bs);
        // Only a snapshot may serve as a base, since its objects no longer change. A writable VDI
        // could alter data that the clone still shares with it.
        if (!is_snapshot(&base->inode)) {
            blk_unref(blk);
            error_setg(errp, "cannot clone from a non snapshot vdi");
            return -EINVAL;
        }
        // The id is copied out before the backend is released, because base belongs to the node
        // behind it. do_sd_create sends it as the base; without a backing file it stays 0.
        s->inode.vdi_id = base->inode.vdi_id;
        blk_unref(blk);
    }

    if (!opts->has_object_size) {
        // The cluster is asked only when the user gave no size. The shift has to be known before
        // the next step, because the largest image size follows from it.
        ret = sd_get_cluster_default_shift(s, &s->inode.block_size_shift, errp);
        if (ret < 0) {
            return ret;
        }
    }

    uint64_t max_vdi_size = (uint64_t)SHEEPDOG_MAX_DATA_OBJECTS << s->inode.block_size_shift;
    if (s->inode.vdi_size > max_vdi_size) {
        error_setg(errp, "An image is too large. The maximum image size is %" PRIu64 "GB",
                   max_vdi_size / 1024 / 1024 / 1024);
        return -EINVAL;
    }

    // The new id is not needed here: when preallocation follows, it opens the image by its
    // location like any other user.
    ret = do_sd_create(s, nullptr, 0, errp);
    if (ret) {
        return ret;
    }

    if (prealloc == PREALLOC_MODE_FULL) {
        ret = sd_create_prealloc(opts->location, (int64_t)opts->size, errp);
    }
    return ret;
}

/* "N" (full copies) or "D:P" (data and parity strips). */
static int parse_redundancy_str(SheepdogRedundancy **out, const char *opt)
{
    char text[10];
    pstrcpy(text, sizeof(text), opt);
    char *colon = strchr(text, ':');
    long copy = 0, parity = 0;

    // The colon is replaced by a terminator, so the first number can be parsed alone. "3" gives
    // three full copies; "4:2" gives four data and two parity strips. Whether the numbers are
    // allowed is decided later by parse_redundancy.
    if (colon) {
        *colon = '\0';
    }
    if (yvor_strtol(text, nullptr, 10, &copy) < 0) {
        return -EINVAL;
    }
    if (colon && yvor_strtol(colon + 1, nullptr, 10, &parity) < 0) {
        return -EINVAL;
    }
    SheepdogRedundancy *r = g_new0(SheepdogRedundancy, 1);
    if (!colon) {
        r->type = SHEEPDOG_REDUNDANCY_TYPE_FULL;
        r->u.full.copies = copy;
    } else {
        r->type = SHEEPDOG_REDUNDANCY_TYPE_ERASURE_CODED;
        r->u.erasure_coded.data_strips = copy;
        r->u.erasure_coded.parity_strips = parity;
    }
    *out = r;
    return 0;
}

static int coroutine_fn sd_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    BlockdevCreateOptions *create_options = nullptr;
    Error *local_err = nullptr;
    // The command-line options use underscores and the typed record uses hyphens. The keys have to
    // be renamed before the visitor runs, as it knows only the record's names.
    static const YDictRenames renames[] = {
        {"backing_file", "backing-file"},
        {"object_size", "object-size"},
        {nullptr, nullptr},
    };
    int ret;

    // Taken out of the options first because its short text form does not match the record's
    // structured field. It is parsed by hand and put into the record after the visitor has
    // finished.
    char *redundancy = yvor_opt_get_del(opts, "redundancy");
    auto free_redundancy = yvor_scope_exit([redundancy] { g_free(redundancy); });

    YDict *ydict = yvor_opts_to_ydict(opts, nullptr);
    auto free_dict = yvor_scope_exit([&ydict] { yobject_decref(ydict); });
    ydict_put_str(ydict, "driver", "sheepdog");

    YDict *location_ydict = ydict_new();
    ydict_put_obj(ydict, "location", location_ydict);
    // Turns the file name into the same location options that opening uses, so creation and
    // opening agree on address, VDI name and defaults.
    sd_parse_filename(filename, location_ydict, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    ydict_flatten(ydict);
    if (!ydict_rename_keys(ydict, renames, errp)) {
        return -EINVAL;
    }

    YObject *crumpled = ydict_crumple(ydict, errp);
    if (!crumpled) {
        return -EINVAL;
    }
    Visitor *v = yobject_input_visitor_new_keyval(crumpled);
    visit_type_BlockdevCreateOptions(v, nullptr, &create_options, &local_err);
    visit_free(v);
    yobject_decref(crumpled);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    auto free_record = yvor_scope_exit(
        [&create_options] { yapi_free_BlockdevCreateOptions(create_options); });

    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_SHEEPDOG);
    // The image length is counted in sectors, so a partial last sector is completed: with 512-byte
    // sectors, 1000 bytes become 1024.
    create_options->u.sheepdog.size =
        ROUND_UP(create_options->u.sheepdog.size, (uint64_t)BDRV_SECTOR_SIZE);

    if (redundancy) {
        ret = parse_redundancy_str(&create_options->u.sheepdog.redundancy, redundancy);
        if (ret < 0) {
            error_setg(errp, "Invalid redundancy mode");
            return -EINVAL;
        }
        create_options->u.sheepdog.has_redundancy = true;
    }
    return sd_co_create(create_options, errp);
}

// The names here are the ones users type. "object_size" and "backing_file" are renamed in
// sd_co_create_opts, and "redundancy" is handled there as text.
static YvorOptsList sd_create_opts = {
    .name = "sheepdog-create-opts",
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "backing_file", .type = YVOR_OPT_STRING,
         .help = "File name of a base image"},
        {.name = "preallocation", .type = YVOR_OPT_STRING,
         .help = "Preallocation mode (allowed values: off, full)"},
        {.name = "redundancy", .type = YVOR_OPT_STRING,
         .help = "Redundancy of the image"},
        {.name = "object_size", .type = YVOR_OPT_SIZE,
         .help = "Object size of the image"},
        {},
    },
};

/* ---- driver tables ---- */

/* The three tables differ only in their protocol name. */
/* The three drivers differ only in the protocol prefix they claim. */
constexpr BlockDriver sd_driver(const char *protocol_name)
{
    // One function fills the tables so that they cannot drift apart. format_name is the same in
    // each, and sd_co_create relies on it to recognise a base node whose state has this driver's
    // layout.
    return BlockDriver{
        .format_name = "sheepdog",
        .instance_size = sizeof(BDRVSheepdogState),
        .bdrv_parse_filename = sd_parse_filename,
        .bdrv_reopen_prepare = sd_reopen_prepare,
        .bdrv_reopen_commit = sd_reopen_commit,
        .bdrv_reopen_abort = sd_reopen_abort,
        .bdrv_file_open = sd_open,
        .bdrv_close = sd_close,
        .bdrv_co_create = sd_co_create,
        .bdrv_co_create_opts = sd_co_create_opts,
        .bdrv_co_readv = sd_co_readv,
        .bdrv_co_writev = sd_co_writev,
        .bdrv_co_pdiscard = sd_co_pdiscard,
        .bdrv_co_block_status = sd_co_block_status,
        .bdrv_co_flush_to_disk = sd_co_flush_to_disk,
        .protocol_name = protocol_name,
        .bdrv_truncate = sd_truncate,
        .bdrv_getlength = sd_getlength,
        .bdrv_get_allocated_file_size = sd_get_allocated_file_size,
        .bdrv_snapshot_create = sd_snapshot_create,
        .bdrv_snapshot_goto = sd_snapshot_goto,
        .bdrv_snapshot_delete = sd_snapshot_delete,
        .bdrv_snapshot_list = sd_snapshot_list,
        .bdrv_save_vmstate = sd_save_vmstate,
        .bdrv_load_vmstate = sd_load_vmstate,
        .create_opts = &sd_create_opts,
        .bdrv_has_zero_init = bdrv_has_zero_init_1,
        .bdrv_detach_aio_context = sd_detach_aio_context,
        .bdrv_attach_aio_context = sd_attach_aio_context,
        .list = {},
    };
}

// constinit guarantees that the table is built at compile time, so it is complete before any
// start-up code can reach it, whatever the order of initialisation.
constinit static const BlockDriver bdrv_sheepdog = sd_driver("sheepdog");
constinit static const BlockDriver bdrv_sheepdog_tcp = sd_driver("sheepdog+tcp");
constinit static const BlockDriver bdrv_sheepdog_unix = sd_driver("sheepdog+unix");

void bdrv_sheepdog_init(void)
{
    // The tables are registered by address, so they have static storage. Each scheme accepted by
    // sd_parse_uri has one entry here.
    bdrv_register(&bdrv_sheepdog);
    bdrv_register(&bdrv_sheepdog_tcp);
    bdrv_register(&bdrv_sheepdog_unix);
}
