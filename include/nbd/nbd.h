/*
 * The NBD protocol as this library speaks it, in both directions: magic
 * numbers, message layouts, options, reply types, information items,
 * commands, flags, structured-reply chunk types and wire error numbers, the
 * name tables used in messages, the client side of the handshake and the
 * small helpers that the client and the server share.
 *
 * Every multi-byte integer on the wire is big-endian. The packed structures
 * below lay the wire messages out byte for byte; they hold wire (big-endian)
 * values only where a function says so, and are otherwise filled and read
 * field by field through the nbd_ld and nbd_st helpers.
 *
 * Thread: every function runs in the thread of its channel; the negotiation
 * needs a blocking channel, the request writer and reply reader work on a
 * blocking channel or in a coroutine of the channel's context.
 */
#ifndef NBD_NBD_H
#define NBD_NBD_H

#include "yvor/osdep.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <glib.h>

#include "io/channel.h"
#include "yvor/typedefs.h"

typedef struct YCryptoTLSCreds YCryptoTLSCreds;
typedef struct YIOTask YIOTask;
typedef struct YIOChannelSocket YIOChannelSocket;

/* Magic numbers. */
#define NBD_GREETING_MAGIC         "NBDMAGIC" /* 8 ASCII bytes, no terminator on the wire */
#define NBD_GREETING_MAGIC_LEN     8
#define NBD_IHAVEOPT_MAGIC         UINT64_C(0x49484156454F5054) /* "IHAVEOPT" */
#define NBD_OLDSTYLE_MAGIC         UINT64_C(0x0000420281861253)
#define NBD_OPTION_REPLY_MAGIC     UINT64_C(0x0003e889045565a9)
#define NBD_REQUEST_MAGIC          UINT32_C(0x25609513)
#define NBD_SIMPLE_REPLY_MAGIC     UINT32_C(0x67446698)
#define NBD_STRUCTURED_REPLY_MAGIC UINT32_C(0x668e33ef)

/* Greetings: old style 152 bytes (magics, size, 32-bit flags, 124 zeroes);
 * new style 18 bytes (magics, 16-bit handshake flags). */
#define NBD_OLDSTYLE_GREETING_LEN 152
#define NBD_NEWSTYLE_GREETING_LEN 18
#define NBD_RESERVED_ZEROES_LEN   124

/* Handshake flags (server, 16-bit). */
#define NBD_FLAG_FIXED_NEWSTYLE (1u << 0)
#define NBD_FLAG_NO_ZEROES      (1u << 1)

/* Client flags (32-bit). */
#define NBD_FLAG_C_FIXED_NEWSTYLE (1u << 0)
#define NBD_FLAG_C_NO_ZEROES      (1u << 1)

/* Options. */
#define NBD_OPT_EXPORT_NAME       1u
#define NBD_OPT_ABORT             2u
#define NBD_OPT_LIST              3u
/* 4 is unnamed */
#define NBD_OPT_STARTTLS          5u
#define NBD_OPT_INFO              6u
#define NBD_OPT_GO                7u
#define NBD_OPT_STRUCTURED_REPLY  8u
#define NBD_OPT_LIST_META_CONTEXT 9u
#define NBD_OPT_SET_META_CONTEXT  10u

/* Option reply types; bit 31 marks an error. */
#define NBD_REP_ERR(value)   ((UINT32_C(1) << 31) | (value))
#define NBD_REP_ISERR(value) (((value) & (UINT32_C(1) << 31)) != 0)

#define NBD_REP_ACK          1u
#define NBD_REP_SERVER       2u
#define NBD_REP_INFO         3u
#define NBD_REP_META_CONTEXT 4u

#define NBD_REP_ERR_UNSUP           NBD_REP_ERR(1u)
#define NBD_REP_ERR_POLICY          NBD_REP_ERR(2u)
#define NBD_REP_ERR_INVALID         NBD_REP_ERR(3u)
#define NBD_REP_ERR_PLATFORM        NBD_REP_ERR(4u)
#define NBD_REP_ERR_TLS_REQD        NBD_REP_ERR(5u)
#define NBD_REP_ERR_UNKNOWN         NBD_REP_ERR(6u)
#define NBD_REP_ERR_SHUTDOWN        NBD_REP_ERR(7u)
#define NBD_REP_ERR_BLOCK_SIZE_REQD NBD_REP_ERR(8u)

/* Information items of NBD_OPT_INFO and NBD_OPT_GO. */
#define NBD_INFO_EXPORT      0u
#define NBD_INFO_NAME        1u
#define NBD_INFO_DESCRIPTION 2u
#define NBD_INFO_BLOCK_SIZE  3u

/* The one metadata context, and its extent flags. */
#define NBD_META_NS                  "base"
#define NBD_META_BASE_ALLOCATION     "base:allocation"
#define NBD_META_BASE_ALLOCATION_LEN 15
#define NBD_STATE_HOLE               (1u << 0)
#define NBD_STATE_ZERO               (1u << 1)

/* Transmission flags (16-bit). */
#define NBD_FLAG_HAS_FLAGS         (1u << 0)
#define NBD_FLAG_READ_ONLY         (1u << 1)
#define NBD_FLAG_SEND_FLUSH        (1u << 2)
#define NBD_FLAG_SEND_FUA          (1u << 3)
#define NBD_FLAG_SEND_TRIM         (1u << 5)
#define NBD_FLAG_SEND_WRITE_ZEROES (1u << 6)
#define NBD_FLAG_SEND_DF           (1u << 7)
/* Every connection to the export sees the same data: a write completed on one
 * is read by all, and a flush on one flushes what all of them wrote. Never
 * announced by the server itself; the host that creates an export decides. */
#define NBD_FLAG_CAN_MULTI_CONN    (1u << 8)

/* Commands. */
#define NBD_CMD_READ         0u
#define NBD_CMD_WRITE        1u
#define NBD_CMD_DISC         2u
#define NBD_CMD_FLUSH        3u
#define NBD_CMD_TRIM         4u
/* 5 is unnamed */
#define NBD_CMD_WRITE_ZEROES 6u
#define NBD_CMD_BLOCK_STATUS 7u

/* Command flags (16-bit). */
#define NBD_CMD_FLAG_FUA     (1u << 0)
#define NBD_CMD_FLAG_NO_HOLE (1u << 1)
#define NBD_CMD_FLAG_DF      (1u << 2)
#define NBD_CMD_FLAG_REQ_ONE (1u << 3)

/* Structured reply chunk flags and types; bit 15 of a type marks an error. */
#define NBD_REPLY_FLAG_DONE (1u << 0)

#define NBD_REPLY_ERR(value)          ((1u << 15) | (value))
#define nbd_reply_type_is_error(type) (((type) & (1u << 15)) != 0)

#define NBD_REPLY_TYPE_NONE         0u
#define NBD_REPLY_TYPE_OFFSET_DATA  1u
#define NBD_REPLY_TYPE_OFFSET_HOLE  2u
#define NBD_REPLY_TYPE_BLOCK_STATUS 5u
#define NBD_REPLY_TYPE_ERROR        NBD_REPLY_ERR(1u)
#define NBD_REPLY_TYPE_ERROR_OFFSET NBD_REPLY_ERR(2u)

/* Error numbers on the wire (not the host's). */
#define NBD_SUCCESS   0
#define NBD_EPERM     1
#define NBD_EIO       5
#define NBD_ENOMEM    12
#define NBD_EINVAL    22
#define NBD_ENOSPC    28
#define NBD_EOVERFLOW 75
#define NBD_ESHUTDOWN 108

/* The longest option error message read, export-list entry, and read or
 * write of the block driver. */
#define NBD_MAX_BUFFER_SIZE (32 * 1024 * 1024)

/* Export names compared against a LIST are at most this long. */
#define NBD_MAX_NAME_SIZE 256

/* Default TCP port. */
#define NBD_DEFAULT_PORT 10809

/* Wire layouts. */
#pragma pack(push, 1)

/* Option request header (client to server), followed by `length` bytes. */
struct NBDOption {
    uint64_t magic; /* NBD_IHAVEOPT_MAGIC */
    uint32_t option;
    uint32_t length;
};

/* Option reply header (server to client), followed by `length` bytes. */
struct NBDOptionReply {
    uint64_t magic; /* NBD_OPTION_REPLY_MAGIC */
    uint32_t option;
    uint32_t type;
    uint32_t length;
};

/* Old-style greeting. */
struct NBDOldStyleGreeting {
    char passwd[8]; /* NBD_GREETING_MAGIC */
    uint64_t magic; /* NBD_OLDSTYLE_MAGIC */
    uint64_t size;
    uint32_t flags; /* upper 16 bits zero */
    uint8_t reserved[NBD_RESERVED_ZEROES_LEN];
};

/* New-style greeting. */
struct NBDNewStyleGreeting {
    char passwd[8]; /* NBD_GREETING_MAGIC */
    uint64_t magic; /* NBD_IHAVEOPT_MAGIC */
    uint16_t flags;
};

/* Request (client to server), followed by `len` data bytes for a write. */
struct NBDRequestWire {
    uint32_t magic; /* NBD_REQUEST_MAGIC */
    uint16_t flags;
    uint16_t type;
    uint64_t handle;
    uint64_t from;
    uint32_t len;
};

/* Simple reply (server to client); a successful read is followed by data. */
struct NBDSimpleReply {
    uint32_t magic; /* NBD_SIMPLE_REPLY_MAGIC */
    uint32_t error;
    uint64_t handle;
};

/* Structured reply chunk header, followed by `length` payload bytes. */
struct NBDStructuredReplyChunk {
    uint32_t magic; /* NBD_STRUCTURED_REPLY_MAGIC */
    uint16_t flags;
    uint16_t type;
    uint64_t handle;
    uint32_t length;
};

/* NBD_REPLY_TYPE_OFFSET_DATA: header and offset; data follows. */
struct NBDStructuredReadData {
    NBDStructuredReplyChunk h;
    uint64_t offset;
};

/* NBD_REPLY_TYPE_OFFSET_HOLE: header, offset and hole size. */
struct NBDStructuredReadHole {
    NBDStructuredReplyChunk h;
    uint64_t offset;
    uint32_t length;
};

/* Error chunks: header, error and message length; the message follows
 * (and, for NBD_REPLY_TYPE_ERROR_OFFSET, a 64-bit offset after it). */
struct NBDStructuredError {
    NBDStructuredReplyChunk h;
    uint32_t error;
    uint16_t message_length;
};

/* NBD_REPLY_TYPE_BLOCK_STATUS: header and context id; extents follow. */
struct NBDStructuredMeta {
    NBDStructuredReplyChunk h;
    uint32_t context_id;
};

/* One block-status extent. */
struct NBDExtent {
    uint32_t length;
    uint32_t flags; /* NBD_STATE_* */
};

#pragma pack(pop)

static_assert(sizeof(NBDOption) == 16, "option request header");
static_assert(sizeof(NBDOptionReply) == 20, "option reply header");
static_assert(sizeof(NBDOldStyleGreeting) == NBD_OLDSTYLE_GREETING_LEN, "old-style greeting");
static_assert(sizeof(NBDNewStyleGreeting) == NBD_NEWSTYLE_GREETING_LEN, "new-style greeting");
static_assert(sizeof(NBDRequestWire) == 28, "request");
static_assert(sizeof(NBDSimpleReply) == 16, "simple reply");
static_assert(sizeof(NBDStructuredReplyChunk) == 20, "structured chunk header");
static_assert(sizeof(NBDStructuredReadData) == 28, "data chunk header");
static_assert(sizeof(NBDStructuredReadHole) == 32, "hole chunk");
static_assert(sizeof(NBDStructuredError) == 26, "error chunk header");
static_assert(sizeof(NBDStructuredMeta) == 24, "block-status chunk header");
static_assert(sizeof(NBDExtent) == 8, "extent");
static_assert(offsetof(NBDRequestWire, handle) == 8 && offsetof(NBDRequestWire, from) == 16 &&
                  offsetof(NBDRequestWire, len) == 24,
              "request field offsets");
static_assert(offsetof(NBDStructuredReplyChunk, handle) == 8 &&
                  offsetof(NBDStructuredReplyChunk, length) == 16,
              "chunk field offsets");

/* Big-endian loads and stores at any alignment. */
static inline uint16_t nbd_ld16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return __builtin_bswap16(v);
}
static inline uint32_t nbd_ld32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return __builtin_bswap32(v);
}
static inline uint64_t nbd_ld64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return __builtin_bswap64(v);
}
static inline void nbd_st16(void *p, uint16_t v)
{
    v = __builtin_bswap16(v);
    memcpy(p, &v, sizeof(v));
}
static inline void nbd_st32(void *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof(v));
}
static inline void nbd_st64(void *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof(v));
}

/* Decoded forms (host byte order). */

/* Negotiated export data; `request_sizes`, `structured_reply` and
 * `base_allocation` are the caller's wishes on input, the last two what was
 * agreed on output. */
struct NBDExportInfo {
    bool request_sizes;
    bool structured_reply;
    bool base_allocation;
    uint64_t size;
    uint16_t flags;
    uint32_t min_block; /* 0 when the server sent no block sizes */
    uint32_t opt_block;
    uint32_t max_block;
    uint32_t meta_base_allocation_id;
};

/* A request as the client builds it and the server decodes it. */
struct NBDRequest {
    uint64_t handle;
    uint64_t from;
    uint32_t len;
    uint16_t flags; /* NBD_CMD_FLAG_* */
    uint16_t type;  /* NBD_CMD_* */
};

/* A decoded reply header: simple reply or structured chunk. Both start
 * with the magic and carry the handle. */
struct NBDSimpleReplyHdr {
    uint32_t magic;
    uint32_t error; /* wire error number */
    uint64_t handle;
};
struct NBDStructuredReplyHdr {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t handle;
    uint32_t length;
};
union NBDReply {
    NBDSimpleReplyHdr simple;
    NBDStructuredReplyHdr structured;
    struct {
        uint32_t magic;
        uint32_t _skip;
        uint64_t handle;
    };
};
static_assert(offsetof(NBDSimpleReplyHdr, handle) == offsetof(NBDStructuredReplyHdr, handle),
              "both reply headers keep the handle at one place");

static inline bool nbd_reply_is_simple(const NBDReply *reply)
{
    return reply->magic == NBD_SIMPLE_REPLY_MAGIC;
}
static inline bool nbd_reply_is_structured(const NBDReply *reply)
{
    return reply->magic == NBD_STRUCTURED_REPLY_MAGIC;
}

/* State of a TLS handshake that a nested main loop waits for. */
struct NBDTLSHandshakeData {
    GMainLoop *loop;
    bool complete;
    Error *error;
};

/* Name tables: the names used in messages ("<unknown>" and
 * "<unknown error>" for values without a name). */
const char *nbd_opt_lookup(uint32_t opt);
const char *nbd_rep_lookup(uint32_t rep);
const char *nbd_info_lookup(uint16_t info);
const char *nbd_cmd_lookup(uint16_t cmd);
const char *nbd_reply_type_lookup(uint16_t type);
const char *nbd_err_lookup(int err);

/* Wire error number to host error number (unknown values: EINVAL). */
int nbd_errno_to_system_errno(int err);
/* Host error number (positive) to wire error number (server side). */
int system_errno_to_nbd_errno(int err);

/* Reads and discards `size` bytes. Returns 0 or -EIO. */
int nbd_drop(YIOChannel *ioc, size_t size, Error **errp);

/* Completion of a TLS handshake task: records the error, marks the data
 * complete and quits its loop. `opaque` is an NBDTLSHandshakeData. */
void nbd_tls_handshake(YIOTask *task, void *opaque);

/* The client handshake on the blocking channel `ioc` for export `name`
 * (null: the empty name), upgrading to TLS with `tlscreds` when given
 * (the server verified against `hostname`); the TLS channel is returned in
 * `*outioc` (null without TLS). Returns 0 or -EINVAL. */
int nbd_receive_negotiate(YIOChannel *ioc, const char *name, YCryptoTLSCreds *tlscreds,
                          const char *hostname, YIOChannel **outioc, NBDExportInfo *info,
                          Error **errp);

/* Writes the 28-byte request. Returns 0 or -EIO. Coroutine: may yield when
 * the channel is non-blocking and has a context. */
int nbd_send_request(YIOChannel *ioc, NBDRequest *request);

/* Reads one reply header (never its payload). Returns 1 with `reply`
 * filled, 0 at a clean end of stream before the first byte, -EIO on a read
 * failure, -EINVAL for an unknown magic. Coroutine: may yield. */
int nbd_receive_reply(YIOChannel *ioc, NBDReply *reply, Error **errp);

/* Attaching a kernel NBD device is not available here: -ENOTSUP. */
int nbd_init(int fd, YIOChannelSocket *sioc, NBDExportInfo *info, Error **errp);
int nbd_client(int fd);
int nbd_disconnect(int fd);


/* ======== The server: exports over block backends and their clients ========
 *
 * Thread: everything runs on the thread of the exports' context; the
 * negotiation and the requests run in coroutines there. Reference counts
 * are plain integers used only on that thread.
 */

#include "block/block-backend.h"
#include "yapi/yapi-types-block.h"
#include "yvor/coroutine.h"
#include "yvor/notify.h"
#include "yvor/queue.h"

/* Requests of one connection in flight at once: a client node sends at
 * most this many, a server client receives or serves at most this many. */
#define MAX_NBD_REQUESTS 16
/* Payload bytes (read and write buffers) of one client allocated at once,
 * beyond which the next request waits: one client cannot hold 16 requests
 * of NBD_MAX_BUFFER_SIZE each. */
#define NBD_SERVER_PAYLOAD_BUDGET (2 * NBD_MAX_BUFFER_SIZE)
/* Longest export name accepted in an option. */
#define NBD_SERVER_MAX_NAME 256
/* The id of "base:allocation", the only metadata context of the server. */
#define NBD_META_ID_BASE_ALLOCATION 0

typedef struct NBDExport NBDExport;
typedef struct NBDClient NBDClient;

/* A payload buffer of `size` bytes (> 0) for a request of exp's clients,
 * reused from released ones where one of its size class is kept; null when
 * memory is short. Released with nbd_payload_free and the same size. */
uint8_t *nbd_payload_alloc(NBDExport *exp, size_t size);
void nbd_payload_free(uint8_t *data, size_t size);
/* Payload buffers taken from the allocator so far (all others were
 * reused): what tests and the benchmark read to see the reuse work. */
uint64_t nbd_payload_allocations(void);

/* The contexts that SET_META_CONTEXT selected. */
typedef struct NBDExportMetaContexts {
    char export_name[NBD_SERVER_MAX_NAME + 1]; /* the export the selection was made for */
    bool valid;                                /* the selection was completed */
    bool base_allocation;                      /* "base:allocation" selected */
} NBDExportMetaContexts;

/* One connection; reference-counted (the creator's, one per request in
 * flight, one per running receive or negotiation coroutine). */
struct NBDClient {
    int refcount;
    void (*close_fn)(NBDClient *client, bool negotiated); /* may be null */
    NBDExport *exp;            /* null until the client chose an export */
    YCryptoTLSCreds *tlscreds; /* referenced; when set, TLS is required */
    char *tlsaclname;          /* owned; may be null */
    YIOChannelSocket *sioc;    /* referenced; may be null for other channels */
    YIOChannel *ioc;           /* referenced; the socket, or TLS over it */
    Coroutine *recv_coroutine; /* the coroutine reading a request */
    CoMutex send_lock;         /* serialises whole replies */
    Coroutine *send_coroutine; /* the coroutine writing a reply */
    /* Replies queued for the client's sender, oldest first: a pool worker
     * that owns the socket while sender_active (nbd/server.cc). The
     * queue's links and sender_active are guarded by send_queue_lock. */
    YvorMutex send_queue_lock;
    struct NBDSendEntry *send_queue_head, *send_queue_tail;
    bool sender_active;
    bool recv_parked;          /* parked on the channel at a context detach */
    bool send_parked;
    YTailqLink<NBDClient> next; /* in the export's client list */
    int nb_requests;            /* requests allocated and not yet released */
    uint64_t payload_bytes;     /* their payload buffers */
    bool closing;               /* set once by the close */
    bool structured_reply;
    NBDExportMetaContexts export_meta;
    uint32_t opt;    /* option being negotiated */
    uint32_t optlen; /* its bytes not yet read */
};

/* One published view of a node; reference-counted (the list's while named,
 * one per attached client, the creator's). */
struct NBDExport {
    int refcount;
    void (*close)(NBDExport *exp); /* once, when freed; may be null */
    BlockBackend *blk;             /* owned; all I/O goes through it */
    char *name;                    /* owned; null while unlisted */
    char *description;             /* owned; may be null */
    int64_t dev_offset;            /* backend offset of the export's byte 0 */
    int64_t size;                  /* bytes, a multiple of 512 */
    uint16_t nbdflags;             /* the export's own transmission flags */
    YTailq<NBDClient, &NBDClient::next> clients;
    YTailqLink<NBDExport> next;       /* in the list of named exports */
    AioContext *ctx;                  /* the backend's; null while detached */
    BlockBackend *eject_notifier_blk; /* referenced; may be null */
    Notifier eject_notifier;          /* its node's removal closes the export */
};

/* An unnamed export of `bs` with one reference: `size` bytes from
 * `dev_offset` (negative: the node's length), rounded down to a multiple
 * of 512. Null with errp set when the node cannot be attached or its
 * length is unknown. */
NBDExport *nbd_export_new(BlockDriverState *bs, int64_t dev_offset, int64_t size,
                          uint16_t nbdflags, void (*close)(NBDExport *), bool writethrough,
                          BlockBackend *on_eject_blk, Error **errp);
/* The first listed export of that name (bytes compared), or null. */
NBDExport *nbd_export_find(const char *name);
/* Lists the export under a copy of `name`, or unlists it (null). */
void nbd_export_set_name(NBDExport *exp, const char *name);
void nbd_export_set_description(NBDExport *exp, const char *description);
/* Closes every client, unlists the export and drops its description. */
void nbd_export_close(NBDExport *exp);
/* Closes the export; in safe mode refused while clients are attached. */
void nbd_export_remove(NBDExport *exp, NbdServerRemoveMode mode, Error **errp);
void nbd_export_get(NBDExport *exp);
/* The last reference closes and frees the export (its close callback first). */
void nbd_export_put(NBDExport *exp);
BlockBackend *nbd_export_get_blockdev(NBDExport *exp);

/* A client on an accepted socket, its negotiation started at once (old
 * style when `exp` is given without TLS credentials, else new style). The
 * caller holds one reference; `close_fn` is told when the client closes
 * (negotiated: whether it got past the negotiation). The client's channel
 * waits in the export's context (the main context without an export);
 * a STARTTLS handshake runs from watches on glib's default main context,
 * which the host iterates (main_loop_wait does). */
NBDClient *nbd_client_new(NBDExport *exp, YIOChannelSocket *sioc, YCryptoTLSCreds *tlscreds,
                          const char *tlsaclname, void (*close_fn)(NBDClient *, bool));
/* As nbd_client_new over any channel (`sioc` may be null: then no TLS). */
NBDClient *nbd_client_new_channel(NBDExport *exp, YIOChannelSocket *sioc, YIOChannel *ioc,
                                  YCryptoTLSCreds *tlscreds, const char *tlsaclname,
                                  void (*close_fn)(NBDClient *, bool));
void nbd_client_get(NBDClient *client);
/* The last reference frees a closed client. */
void nbd_client_put(NBDClient *client);
bool nbd_client_is_closing(NBDClient *client);

#endif /* NBD_NBD_H */
