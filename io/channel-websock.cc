/*
 * The WebSocket server channel: the upgrade handshake, frame decoding and
 * encoding, and the background watch that moves bytes through the master.
 */
#include "io/channel-websock.h"

#include <time.h>

#include "crypto/hash.h"
#include "yvor/error.h"
#include "yvor/iov.h"

namespace {

constexpr const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyLen = 24;

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kControlBit = 0x08;

constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;

/* Header sizes of client frames, masking key included. */
constexpr size_t kHeader7 = 6;
constexpr size_t kHeader16 = 8;
constexpr size_t kHeader64 = 14;
/* The largest header of a frame we send. */
constexpr size_t kMaxHeaderOut = 10;

constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseProtocol = 1002;
constexpr uint16_t kCloseUnsupported = 1003;
constexpr uint16_t kClosePolicy = 1008;
constexpr uint16_t kCloseTooBig = 1009;

const char kReplyCommon[] = "Server: YVOR VNC\r\n"
                            "Date: %s\r\n";

const char kReplyOk[] = "HTTP/1.1 101 Switching Protocols\r\n"
                        "%s"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: %s\r\n"
                        "Sec-WebSocket-Protocol: binary\r\n"
                        "\r\n";
const char kReplyBadRequest[] = "HTTP/1.1 400 Bad Request\r\n"
                                "%s"
                                "Connection: close\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "\r\n";
// The status code stays as the protocol of this channel has always sent it.
const char kReplyTooLarge[] = "HTTP/1.1 403 Request Entity Too Large\r\n"
                              "%s"
                              "Connection: close\r\n"
                              "\r\n";
const char kReplyNotFound[] = "HTTP/1.1 404 Not Found\r\n"
                              "%s"
                              "Connection: close\r\n"
                              "\r\n";
const char kReplyServerError[] = "HTTP/1.1 500 Internal Server Error\r\n"
                                 "%s"
                                 "Connection: close\r\n"
                                 "\r\n";

typedef struct YIOChannelWebsockHTTPHeader {
    char *name;
    char *value;
} YIOChannelWebsockHTTPHeader;

/*
 * "Date: ..." per HTTP: "%a, %d %b %Y %H:%M:%S GMT" of the UTC time. The day
 * and month names come from fixed English tables, because strftime's follow
 * the host locale and a non-English host would send an invalid date.
 */
void websock_date(char *buf, size_t len)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    if (!gmtime_r(&now, &tm)) {
        memset(&tm, 0, sizeof(tm));
        tm.tm_mday = 1;
        tm.tm_year = 70;
    }
    g_snprintf(buf, len, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
               months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void websock_append(Buffer *buf, const void *data, size_t len)
{
    buffer_reserve(buf, len);
    buffer_append(buf, data, len);
}

/* Formats a reply (template with the common lines' "%s", then an optional
 * accept key) onto encoutput. */
void websock_queue_reply(YIOChannelWebsock *wioc, const char *tmpl, const char *accept = nullptr)
{
    char date[128];
    websock_date(date, sizeof(date));
    char *common = g_strdup_printf(kReplyCommon, date);
    char *reply = g_strdup_printf(tmpl, common, accept);
    websock_append(&wioc->encoutput, reply, strlen(reply));
    g_free(reply);
    g_free(common);
}

const char *websock_find_header(YIOChannelWebsockHTTPHeader *hdrs, size_t nhdrs, const char *name)
{
    for (size_t i = 0; i < nhdrs; i++) {
        if (strcmp(hdrs[i].name, name) == 0) {
            return hdrs[i].value;
        }
    }
    return nullptr;
}

/* Checks the request text (the header block without its terminator) and
 * queues the reply; false with errp set on a refusal. */
bool websock_handshake_process(YIOChannelWebsock *wioc, char *text, Error **errp)
{
    char *nl = strstr(text, "\r\n");
    if (!nl) {
        error_setg(errp, "Missing HTTP header delimiter");
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    *nl = '\0';
    char *headers = nl + 2;

    char *sp = strchr(text, ' ');
    if (!sp) {
        error_setg(errp, "Missing HTTP path delimiter");
        return false;
    }
    *sp = '\0';
    const char *method = text;
    if (strcmp(method, "GET") != 0) {
        error_setg(errp, "Unsupported HTTP method %s", method);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    char *path = sp + 1;
    sp = strchr(path, ' ');
    if (!sp) {
        error_setg(errp, "Missing HTTP version delimiter");
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    *sp = '\0';
    const char *version = sp + 1;
    if (strcmp(path, "/") != 0) {
        error_setg(errp, "Unexpected HTTP path %s", path);
        websock_queue_reply(wioc, kReplyNotFound);
        return false;
    }
    if (strcmp(version, "HTTP/1.1") != 0) {
        error_setg(errp, "Unsupported HTTP version %s", version);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }

    YIOChannelWebsockHTTPHeader hdrs[YIO_CHANNEL_WEBSOCK_MAX_HEADERS];
    size_t nhdrs = 0;
    char *line = headers;
    while (line) {
        char *next = strstr(line, "\r\n");
        if (next) {
            *next = '\0';
            next += 2;
        }
        char *colon = strchr(line, ':');
        if (!colon) {
            error_setg(errp, "Malformed HTTP header");
            websock_queue_reply(wioc, kReplyBadRequest);
            return false;
        }
        if (nhdrs == YIO_CHANNEL_WEBSOCK_MAX_HEADERS) {
            error_setg(errp, "Too many HTTP headers");
            websock_queue_reply(wioc, kReplyBadRequest);
            return false;
        }
        *colon = '\0';
        for (char *p = line; *p; p++) {
            *p = g_ascii_tolower(*p);
        }
        char *value = colon + 1;
        while (*value == ' ') {
            value++;
        }
        hdrs[nhdrs].name = line;
        hdrs[nhdrs].value = value;
        nhdrs++;
        line = next;
    }

    static const struct {
        const char *name;
        const char *missing;
    } wanted[] = {
        {"sec-websocket-protocol", "Missing websocket protocol header data"},
        {"sec-websocket-version", "Missing websocket version header data"},
        {"sec-websocket-key", "Missing websocket key header data"},
        {"host", "Missing websocket host header data"},
        {"connection", "Missing websocket connection header data"},
        {"upgrade", "Missing websocket upgrade header data"},
    };
    const char *values[G_N_ELEMENTS(wanted)];
    for (size_t i = 0; i < G_N_ELEMENTS(wanted); i++) {
        values[i] = websock_find_header(hdrs, nhdrs, wanted[i].name);
        if (!values[i]) {
            error_setg(errp, "%s", wanted[i].missing);
            websock_queue_reply(wioc, kReplyBadRequest);
            return false;
        }
    }
    const char *protocol = values[0], *ver = values[1], *key = values[2];
    const char *connection = values[4], *upgrade = values[5];

    if (!strstr(protocol, "binary")) {
        error_setg(errp, "No '%s' protocol is supported by client '%s'", "binary", protocol);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    if (strcmp(ver, "13") != 0) {
        error_setg(errp, "Version '%s' is not supported by client '%s'", "13", ver);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    if (strlen(key) != kKeyLen) {
        error_setg(errp, "Key length '%zu' was not as expected '%d'", strlen(key), (int)kKeyLen);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    bool upgrade_token = false;
    char **tokens = g_strsplit(connection, ",", 0);
    for (char **t = tokens; *t; t++) {
        if (g_ascii_strcasecmp(g_strstrip(*t), "Upgrade") == 0) {
            upgrade_token = true;
        }
    }
    g_strfreev(tokens);
    if (!upgrade_token) {
        error_setg(errp, "No connection upgrade requested '%s'", connection);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }
    if (g_ascii_strcasecmp(upgrade, "websocket") != 0) {
        error_setg(errp, "Incorrect upgrade method '%s'", upgrade);
        websock_queue_reply(wioc, kReplyBadRequest);
        return false;
    }

    char combined[kKeyLen + sizeof(kGuid)];
    memcpy(combined, key, kKeyLen);
    memcpy(combined + kKeyLen, kGuid, sizeof(kGuid));
    char *accept = nullptr;
    if (ycrypto_hash_base64(YCRYPTO_HASH_ALG_SHA1, combined, kKeyLen + sizeof(kGuid) - 1, &accept,
                            errp) < 0) {
        websock_queue_reply(wioc, kReplyServerError);
        return false;
    }
    websock_queue_reply(wioc, kReplyOk, accept);
    g_free(accept);
    return true;
}

/* Reply sender: the master's G_IO_OUT watch, data = the task. */
gboolean websock_handshake_send(YIOChannel *master, GIOCondition, gpointer opaque)
{
    YIOTask *task = (YIOTask *)opaque;
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(task));
    if (wioc->encoutput.offset) {
        Error *err = nullptr;
        ssize_t ret = yio_channel_write(master, (const char *)wioc->encoutput.buffer,
                                        wioc->encoutput.offset, &err);
        if (ret == YIO_CHANNEL_WOULD_BLOCK) {
            return TRUE;
        }
        if (ret < 0) {
            yio_task_set_error(task, err);
            yio_task_complete(task);
            return FALSE;
        }
        buffer_advance(&wioc->encoutput, (size_t)ret);
        if (wioc->encoutput.offset) {
            return TRUE;
        }
    }
    if (wioc->io_err) {
        yio_task_set_error(task, wioc->io_err);
        wioc->io_err = nullptr;
    }
    yio_task_complete(task);
    return FALSE;
}

void websock_start_reply(YIOChannelWebsock *wioc, YIOTask *task)
{
    yio_channel_add_watch(wioc->master, G_IO_OUT, websock_handshake_send, task, nullptr);
}

/* Handshake input: the master's G_IO_IN watch, data = the task. */
gboolean websock_handshake_io(YIOChannel *master, GIOCondition, gpointer opaque)
{
    YIOTask *task = (YIOTask *)opaque;
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(task));
    Buffer *in = &wioc->encinput;
    size_t want = YIO_CHANNEL_WEBSOCK_MAX_HANDSHAKE - in->offset;
    Error *err = nullptr;
    buffer_reserve(in, want);
    ssize_t ret = yio_channel_read(master, (char *)buffer_end(in), want, &err);
    if (ret == YIO_CHANNEL_WOULD_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        yio_task_set_error(task, err);
        yio_task_complete(task);
        return FALSE;
    }
    in->offset += (size_t)ret;

    const char *end = (const char *)memmem(in->buffer, in->offset, "\r\n\r\n", 4);
    if (end) {
        size_t textlen = (size_t)(end - (const char *)in->buffer);
        /* A NUL inside the block ends the text early; the checks then refuse it. */
        char *text = g_strndup((const char *)in->buffer, textlen);
        websock_handshake_process(wioc, text, &wioc->io_err);
        g_free(text);
        buffer_advance(in, textlen + 4);
        websock_start_reply(wioc, task);
        return FALSE;
    }
    if (in->offset >= YIO_CHANNEL_WEBSOCK_MAX_HANDSHAKE) {
        websock_queue_reply(wioc, kReplyTooLarge);
        error_setg(&wioc->io_err, "End of headers not found in first %d bytes",
                   YIO_CHANNEL_WEBSOCK_MAX_HANDSHAKE);
        websock_start_reply(wioc, task);
        return FALSE;
    }
    if (ret == 0) {
        error_setg(&err, "End of headers not found before connection closed");
        yio_task_set_error(task, err);
        yio_task_complete(task);
        return FALSE;
    }
    return TRUE;
}

/* Appends a frame of opcode with the first size bytes of the vector. */
void websock_encode(YIOChannelWebsock *wioc, uint8_t opcode, const struct iovec *iov, size_t niov,
                    size_t size)
{
    yvor_assert(size <= iov_size(iov, (unsigned)niov));
    uint8_t header[kMaxHeaderOut];
    size_t hlen = yio_channel_websock_frame_header(header, opcode, size);
    buffer_reserve(&wioc->encoutput, hlen + size);
    buffer_append(&wioc->encoutput, header, hlen);
    for (size_t i = 0; i < niov && size; i++) {
        size_t n = MIN(iov[i].iov_len, size);
        buffer_append(&wioc->encoutput, iov[i].iov_base, n);
        size -= n;
    }
}

/* Writes held output to the master: the bytes written, or a negative
 * result (would-block only when nothing was written). */
ssize_t websock_write_wire(YIOChannelWebsock *wioc, Error **errp)
{
    ssize_t done = 0;
    while (wioc->encoutput.offset) {
        ssize_t ret = yio_channel_write(wioc->master, (const char *)wioc->encoutput.buffer,
                                        wioc->encoutput.offset, errp);
        if (ret < 0) {
            if (ret == YIO_CHANNEL_WOULD_BLOCK && done > 0) {
                return done;
            }
            return ret;
        }
        if (ret == 0) {
            break;
        }
        buffer_advance(&wioc->encoutput, (size_t)ret);
        wioc->pong_remain = wioc->pong_remain > (size_t)ret ? wioc->pong_remain - (size_t)ret : 0;
        done += ret;
    }
    return done;
}

/* Sends a close frame (errors ignored), then shuts the master down. */
void websock_write_close(YIOChannelWebsock *wioc, uint16_t code, const char *reason)
{
    uint8_t payload[2 + YIO_CHANNEL_WEBSOCK_MAX_CONTROL];
    size_t len = 2;
    payload[0] = (uint8_t)(code >> 8);
    payload[1] = (uint8_t)code;
    if (reason) {
        size_t rlen = MIN(strlen(reason), sizeof(payload) - 2 - 2);
        memcpy(payload + 2, reason, rlen);
        len += rlen;
    }
    struct iovec iov = {.iov_base = payload, .iov_len = len};
    websock_encode(wioc, kOpClose, &iov, 1, len);
    websock_write_wire(wioc, nullptr);
    yio_channel_shutdown(wioc->master, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

/* Refuses the connection: close frame, master shut down, errp set. */
int websock_refuse(YIOChannelWebsock *wioc, uint16_t code, const char *reason, Error **errp,
                   const char *fmt, ...) G_GNUC_PRINTF(5, 6);
int websock_refuse(YIOChannelWebsock *wioc, uint16_t code, const char *reason, Error **errp,
                   const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    error_setg(errp, "%s", msg);
    g_free(msg);
    websock_write_close(wioc, code, reason);
    return -1;
}

/* XORs len bytes with the key; len a multiple of 4 keeps it aligned for
 * the next piece of the same frame. */
void websock_unmask(uint8_t *p, size_t len, YIOChannelWebsockMask mask)
{
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        w ^= mask.u;
        memcpy(p + i, &w, 4);
    }
    for (; i < len; i++) {
        p[i] ^= mask.c[i % 4];
    }
}

/* Decodes one frame header; 1 done, YIO_CHANNEL_WOULD_BLOCK needs more
 * bytes, -1 refused. */
int websock_decode_header(YIOChannelWebsock *wioc, Error **errp)
{
    Buffer *in = &wioc->encinput;
    if (in->offset < kHeader7) {
        return YIO_CHANNEL_WOULD_BLOCK;
    }
    const uint8_t *h = in->buffer;
    bool fin = h[0] & kFin;
    bool masked = h[1] & kMaskBit;
    uint8_t lcode = h[1] & kLengthBits;
    uint8_t op = h[0] & kOpcodeBits;

    /*
     * A continuation extends the message in progress. Control frames may come
     * between the pieces of a message, so they must not replace its opcode:
     * the next continuation would be taken for a control frame and its data
     * lost from the stream.
     */
    if (op == kOpContinuation) {
        op = wioc->msg_opcode;
    } else if (!(op & kControlBit)) {
        wioc->msg_opcode = op;
    }
    wioc->opcode = op;
    if (op == kOpClose) {
        return 1;
    }
    if (!fin && op != kOpBinary) {
        return websock_refuse(wioc, kClosePolicy, "only binary frames may be fragmented", errp,
                              "only binary websocket frames may be fragmented");
    }
    if (fin && op != kOpBinary && op != kOpPing && op != kOpPong) {
        return websock_refuse(
            wioc, kCloseUnsupported, "only binary, close, ping, and pong frames are supported",
            errp,
            "unsupported opcode: %#04x; only binary, close, ping, and pong websocket frames "
            "are supported",
            op);
    }
    if (!masked) {
        return websock_refuse(wioc, kCloseProtocol, "client frames must be masked", errp,
                              "client websocket frames must be masked");
    }
    if (lcode > YIO_CHANNEL_WEBSOCK_MAX_CONTROL && (op & kControlBit)) {
        return websock_refuse(wioc, kCloseProtocol, "control frame is too large", errp,
                              "websocket control frame is too large");
    }

    uint64_t len;
    size_t hlen;
    if (lcode < kLen16) {
        len = lcode;
        hlen = kHeader7;
    } else if (lcode == kLen16) {
        if (in->offset < kHeader16) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        len = ((uint64_t)h[2] << 8) | h[3];
        hlen = kHeader16;
    } else {
        if (in->offset < kHeader64) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        len = 0;
        for (int i = 2; i < 10; i++) {
            len = (len << 8) | h[i];
        }
        hlen = kHeader64;
        // Lengths past 32 bits are refused whole: cutting them to their low
        // half would take the rest of the payload for frame headers.
        if (len >> 32) {
            return websock_refuse(wioc, kCloseTooBig, "frame is too large", errp,
                                  "websocket frame length %" PRIu64 " is too large", len);
        }
    }
    memcpy(wioc->mask.c, h + hlen - 4, 4);
    wioc->payload_remain = len;
    buffer_advance(in, hlen);
    return 1;
}

/* Decodes held input: 1 all held bytes taken, YIO_CHANNEL_WOULD_BLOCK more
 * are needed, -1 refused or closed by the peer. */
int websock_decode(YIOChannelWebsock *wioc, Error **errp)
{
    Buffer *in = &wioc->encinput;
    while (in->offset) {
        if (wioc->payload_remain == 0) {
            int ret = websock_decode_header(wioc, errp);
            if (ret != 1) {
                return ret;
            }
        }

        size_t take;
        if (wioc->payload_remain > in->offset) {
            if (wioc->opcode & kControlBit) {
                return YIO_CHANNEL_WOULD_BLOCK;
            }
            take = in->offset & ~(size_t)3;
            if (!take) {
                return YIO_CHANNEL_WOULD_BLOCK;
            }
            wioc->payload_remain -= take;
        } else {
            take = (size_t)wioc->payload_remain;
            wioc->payload_remain = 0;
        }
        websock_unmask(in->buffer, take, wioc->mask);

        switch (wioc->opcode) {
        case kOpBinary:
            websock_append(&wioc->rawinput, in->buffer, take);
            break;
        case kOpClose:
            error_setg(errp, "websocket closed by peer");
            websock_write_close(wioc, kCloseNormal, "peer requested close");
            return -1;
        case kOpPing:
            if (!wioc->pong_remain) {
                struct iovec iov = {.iov_base = in->buffer, .iov_len = take};
                websock_encode(wioc, kOpPong, &iov, 1, take);
                wioc->pong_remain = wioc->encoutput.offset;
            }
            break;
        default:
            break;
        }
        buffer_advance(in, take);
    }
    return 1;
}

/*
 * Reads from the master and decodes: 1 all held input decoded, 0 end of
 * stream, YIO_CHANNEL_WOULD_BLOCK more input needed, -1 error.
 */
int websock_read_wire(YIOChannelWebsock *wioc, Error **errp)
{
    Buffer *in = &wioc->encinput;
    if (!wioc->io_eof && in->offset < YIO_CHANNEL_WEBSOCK_READ_CHUNK) {
        size_t want = YIO_CHANNEL_WEBSOCK_READ_CHUNK - in->offset;
        buffer_reserve(in, want);
        ssize_t ret = yio_channel_read(wioc->master, (char *)buffer_end(in), want, errp);
        if (ret == -1) {
            return -1;
        }
        if (ret > 0) {
            in->offset += (size_t)ret;
        } else if (ret == 0) {
            wioc->io_eof = true;
        } else if (!in->offset) {
            return YIO_CHANNEL_WOULD_BLOCK;
        }
        // Would-block with bytes held goes on to decode them: frames that came
        // with the handshake would otherwise wait for the client's next bytes.
    }
    if (wioc->io_eof && !in->offset) {
        return 0;
    }
    int ret = websock_decode(wioc, errp);
    // A frame cut short by the end of the stream can never complete.
    if (ret == YIO_CHANNEL_WOULD_BLOCK && wioc->io_eof) {
        return 0;
    }
    return ret;
}

gboolean websock_flush(YIOChannel *master, GIOCondition condition, gpointer opaque);

/* What the background work waits for on the master now; 0 for nothing. */
GIOCondition websock_wanted(YIOChannelWebsock *wioc)
{
    if (wioc->io_err) {
        return (GIOCondition)0;
    }
    int cond = 0;
    if (wioc->encoutput.offset) {
        cond |= G_IO_OUT;
    }
    // The limit is on decoded input that the user has not read yet, so that
    // a user who stops reading also stops the master being drained.
    if (wioc->rawinput.offset < YIO_CHANNEL_WEBSOCK_MAX_BUFFER && !wioc->io_eof) {
        cond |= G_IO_IN;
    }
    return (GIOCondition)cond;
}

/* The background work for what the master is ready for: held output
 * written, input read and decoded; failures kept in io_err. */
void websock_pump(YIOChannelWebsock *wioc, GIOCondition condition)
{
    if (wioc->io_err) {
        return;
    }
    ssize_t ret = 0;
    if (condition & G_IO_OUT) {
        ret = websock_write_wire(wioc, &wioc->io_err);
        if (ret == YIO_CHANNEL_WOULD_BLOCK) {
            ret = 0;
        }
    }
    if ((condition & G_IO_IN) && ret >= 0) {
        websock_read_wire(wioc, &wioc->io_err);
    }
}

/*
 * Resumes coroutines parked on the master that the background work has made
 * ready: input it took in leaves the master without data, so the master's
 * descriptor would never wake a reader for it.
 */
void websock_wake_parked(YIOChannelWebsock *wioc)
{
    int cond = 0;
    if (wioc->rawinput.offset || wioc->io_eof || wioc->io_err) {
        cond |= G_IO_IN;
    }
    if (wioc->encoutput.offset < YIO_CHANNEL_WEBSOCK_MAX_BUFFER || wioc->io_err) {
        cond |= G_IO_OUT;
    }
    yio_channel_wake(YIO_CHANNEL(wioc), (GIOCondition)cond);
}

/* Re-arms the background watch on the master for what is wanted now. */
void websock_set_watch(YIOChannelWebsock *wioc)
{
    if (wioc->io_tag) {
        g_source_remove(wioc->io_tag);
        wioc->io_tag = 0;
    }
    GIOCondition cond = websock_wanted(wioc);
    if (!cond) {
        return;
    }
    object_ref(OBJECT(wioc));
    wioc->io_tag = yio_channel_add_watch(wioc->master, (GIOCondition)cond, websock_flush, wioc,
                                         [](gpointer p) { object_unref(OBJECT(p)); });
}

gboolean websock_flush(YIOChannel *, GIOCondition condition, gpointer opaque)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(opaque);
    wioc->io_tag = 0; /* returning FALSE removes this watch */
    websock_pump(wioc, condition);
    websock_set_watch(wioc);
    websock_wake_parked(wioc);
    return FALSE;
}

/* ---- channel operations ---- */

void yio_channel_websock_finalize(Object *obj)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(obj);
    buffer_free(&wioc->encinput);
    buffer_free(&wioc->encoutput);
    buffer_free(&wioc->rawinput);
    if (wioc->master) {
        object_unref(OBJECT(wioc->master));
    }
    if (wioc->io_tag) {
        g_source_remove(wioc->io_tag);
    }
    error_free(wioc->io_err);
}

ssize_t yio_channel_websock_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **,
                                  size_t *, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    // Payload decoded before a close frame or a failure is handed out first;
    // the error follows once it has been read, so the client's last bytes
    // before its close are not lost.
    if (wioc->io_err && !wioc->rawinput.offset) {
        error_propagate(errp, error_copy(wioc->io_err));
        return -1;
    }
    if (!wioc->rawinput.offset) {
        Error *err = nullptr;
        int ret = websock_read_wire(wioc, &err);
        if (ret == -1 && wioc->rawinput.offset) {
            wioc->io_err = err;
        } else if (ret < 0) {
            error_propagate(errp, err);
            return ret;
        }
    }
    size_t got = 0;
    for (size_t i = 0; i < niov && got < wioc->rawinput.offset; i++) {
        size_t n = MIN(iov[i].iov_len, wioc->rawinput.offset - got);
        memcpy(iov[i].iov_base, wioc->rawinput.buffer + got, n);
        got += n;
    }
    buffer_advance(&wioc->rawinput, got);
    websock_set_watch(wioc);
    // A read that decoded only control frames is not the end of the stream.
    if (!got && !wioc->io_eof && iov_size(iov, (unsigned)niov)) {
        return YIO_CHANNEL_WOULD_BLOCK;
    }
    return (ssize_t)got;
}

/* A user's write of held output to the master: 0 (all written or the
 * master would block; the background watch re-armed), or -1 on failure
 * (the background watch removed). */
int websock_write_held(YIOChannelWebsock *wioc, Error **errp)
{
    Error *err = nullptr;
    ssize_t ret = websock_write_wire(wioc, &err);
    if (ret < 0 && ret != YIO_CHANNEL_WOULD_BLOCK) {
        if (wioc->io_tag) {
            g_source_remove(wioc->io_tag);
            wioc->io_tag = 0;
        }
        error_propagate(errp, err);
        return -1;
    }
    websock_set_watch(wioc);
    return 0;
}

ssize_t yio_channel_websock_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *,
                                   size_t, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    if (wioc->io_err) {
        error_propagate(errp, error_copy(wioc->io_err));
        return -1;
    }
    if (wioc->io_eof) {
        error_setg(errp, "%s", "Broken pipe");
        return -1;
    }
    size_t held = wioc->encoutput.offset;
    size_t room = held < YIO_CHANNEL_WEBSOCK_MAX_BUFFER ? YIO_CHANNEL_WEBSOCK_MAX_BUFFER - held : 0;
    size_t want = MIN(iov_size(iov, (unsigned)niov), room);
    if (want) {
        websock_encode(wioc, kOpBinary, iov, niov, want);
    }
    if (websock_write_held(wioc, errp) < 0) {
        return -1;
    }
    return want ? (ssize_t)want : YIO_CHANNEL_WOULD_BLOCK;
}

/*
 * Writes held output until none is left, waiting for the master to take
 * more: parked on the master's descriptor inside a coroutine (through the
 * fd-handler hook below), in a private loop on the master outside one. The
 * background watch would send it too, but only from glib's default
 * context, which a process that runs its own contexts may never turn.
 */
int yio_channel_websock_flush(YIOChannel *ioc, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    for (;;) {
        if (wioc->io_err) {
            error_propagate(errp, error_copy(wioc->io_err));
            return -1;
        }
        if (websock_write_held(wioc, errp) < 0) {
            return -1;
        }
        if (!wioc->encoutput.offset) {
            return 0;
        }
        if (yvor_in_coroutine()) {
            yio_channel_yield(ioc, G_IO_OUT);
        } else {
            yio_channel_wait(wioc->master, G_IO_OUT);
        }
    }
}

int yio_channel_websock_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    return yio_channel_set_blocking(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled, errp);
}

void yio_channel_websock_set_delay(YIOChannel *ioc, bool enabled)
{
    yio_channel_set_delay(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled);
}

void yio_channel_websock_set_cork(YIOChannel *ioc, bool enabled)
{
    yio_channel_set_cork(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled);
}

int yio_channel_websock_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    return yio_channel_shutdown(YIO_CHANNEL_WEBSOCK(ioc)->master, how, errp);
}

int yio_channel_websock_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    // The background watch polls the master's descriptor, which is gone now.
    if (wioc->io_tag) {
        g_source_remove(wioc->io_tag);
        wioc->io_tag = 0;
    }
    return yio_channel_close(wioc->master, errp);
}

/*
 * Parked coroutines wait on the master's descriptor: without this hook a
 * coroutine's all-loops would park for good. Reads decode held input before
 * they park, so a frame already taken in is never waited for.
 */
void yio_channel_websock_set_aio_fd_handler(YIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                            IOHandler *io_write, void *opaque)
{
    yio_channel_set_aio_fd_handler(YIO_CHANNEL_WEBSOCK(ioc)->master, ctx, io_read, io_write,
                                   opaque);
}

/*
 * A watch on the channel. The background watch lives in glib's default
 * context, which a caller waiting in a context of its own (the all-loops
 * outside coroutines) never runs; so each watch also carries, as a child
 * source, a master watch for the background work wanted when it was last
 * armed, and so wakes in whatever context it is attached to.
 */
struct YIOChannelWebsockSource {
    GSource parent;
    YIOChannelWebsock *wioc;
    GIOCondition condition;
    GSource *child;          /* the master watch, or null */
    GIOCondition child_cond; /* what the child waits for */
};

gboolean websock_child_io(YIOChannel *, GIOCondition condition, gpointer opaque);

/* Replaces the child when the work wanted has changed. */
void websock_source_arm(YIOChannelWebsockSource *s)
{
    GIOCondition want = websock_wanted(s->wioc);
    if (s->child && s->child_cond == want) {
        return;
    }
    if (s->child) {
        g_source_remove_child_source(&s->parent, s->child);
        s->child = nullptr;
    }
    if (!want) {
        return;
    }
    GSource *child = yio_channel_create_watch(s->wioc->master, want);
    g_source_set_callback(child, (GSourceFunc)(void *)websock_child_io, s, nullptr);
    g_source_add_child_source(&s->parent, child);
    g_source_unref(child);
    s->child = child;
    s->child_cond = want;
}

/* The child's callback (data = the parent, which outlives it). */
gboolean websock_child_io(YIOChannel *, GIOCondition condition, gpointer opaque)
{
    YIOChannelWebsockSource *s = (YIOChannelWebsockSource *)opaque;
    YIOChannelWebsock *wioc = s->wioc;
    websock_pump(wioc, condition);
    gboolean keep = websock_wanted(wioc) == s->child_cond;
    if (!keep) {
        /* This child goes with its FALSE; a fresh one waits for what is wanted now. */
        s->child = nullptr;
        websock_source_arm(s);
    }
    websock_wake_parked(wioc);
    return keep;
}

GIOCondition websock_source_ready(GSource *source)
{
    YIOChannelWebsockSource *s = (YIOChannelWebsockSource *)source;
    YIOChannelWebsock *wioc = s->wioc;
    int cond = 0;
    if (wioc->rawinput.offset || wioc->io_eof) {
        cond |= G_IO_IN;
    }
    if (wioc->encoutput.offset < YIO_CHANNEL_WEBSOCK_MAX_BUFFER) {
        cond |= G_IO_OUT;
    }
    // A background failure stops the background watch; without this the
    // waiter would never see the error that its next read or write returns.
    if (wioc->io_err) {
        cond |= G_IO_IN | G_IO_OUT;
    }
    return (GIOCondition)(cond & s->condition);
}

gboolean websock_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return websock_source_ready(source) != 0;
}

gboolean websock_source_check(GSource *source)
{
    return websock_source_ready(source) != 0;
}

gboolean websock_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    YIOChannelFunc func = (YIOChannelFunc)(void *)callback;
    YIOChannelWebsockSource *s = (YIOChannelWebsockSource *)source;
    if (!func) {
        return FALSE;
    }
    GIOCondition ready = websock_source_ready(source);
    /* Woken by the child's work only, with nothing for the caller yet. */
    if (ready && !func(YIO_CHANNEL(s->wioc), ready, user_data)) {
        return FALSE;
    }
    if (!g_source_is_destroyed(source)) {
        websock_source_arm(s);
    }
    return TRUE;
}

void websock_source_finalize(GSource *source)
{
    object_unref(OBJECT(((YIOChannelWebsockSource *)source)->wioc));
}

GSourceFuncs yio_channel_websock_source_funcs = {
    websock_source_prepare,
    websock_source_check,
    websock_source_dispatch,
    websock_source_finalize,
    nullptr,
    nullptr,
};

GSource *yio_channel_websock_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    websock_set_watch(wioc);
    GSource *source =
        g_source_new(&yio_channel_websock_source_funcs, sizeof(YIOChannelWebsockSource));
    YIOChannelWebsockSource *s = (YIOChannelWebsockSource *)source;
    s->wioc = wioc;
    object_ref(OBJECT(wioc));
    s->condition = condition;
    s->child = nullptr;
    websock_source_arm(s);
    return source;
}

void yio_channel_websock_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    k->io_writev = yio_channel_websock_writev;
    k->io_readv = yio_channel_websock_readv;
    k->io_close = yio_channel_websock_close;
    k->io_create_watch = yio_channel_websock_create_watch;
    k->io_set_blocking = yio_channel_websock_set_blocking;
    k->io_shutdown = yio_channel_websock_shutdown;
    k->io_set_cork = yio_channel_websock_set_cork;
    k->io_set_delay = yio_channel_websock_set_delay;
    k->io_set_aio_fd_handler = yio_channel_websock_set_aio_fd_handler;
    k->io_flush = yio_channel_websock_flush;
}

const TypeInfo yio_channel_websock_info = {
    .name = TYPE_YIO_CHANNEL_WEBSOCK,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelWebsock),
    .instance_finalize = yio_channel_websock_finalize,
    .class_init = yio_channel_websock_class_init,
};

} // namespace

size_t yio_channel_websock_frame_header(uint8_t *out, uint8_t opcode, uint64_t len)
{
    out[0] = kFin | (opcode & kOpcodeBits);
    if (len < kLen16) {
        out[1] = (uint8_t)len;
        return 2;
    }
    if (len <= 0xFFFF) {
        out[1] = kLen16;
        out[2] = (uint8_t)(len >> 8);
        out[3] = (uint8_t)len;
        return 4;
    }
    out[1] = kLen64;
    for (int i = 0; i < 8; i++) {
        out[2 + i] = (uint8_t)(len >> (56 - 8 * i));
    }
    return 10;
}

YIOChannelWebsock *yio_channel_websock_new_server(YIOChannel *master)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(object_new(TYPE_YIO_CHANNEL_WEBSOCK));
    wioc->master = master;
    object_ref(OBJECT(master));
    if (yio_channel_has_feature(master, YIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(YIO_CHANNEL(wioc), YIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    return wioc;
}

void yio_channel_websock_handshake(YIOChannelWebsock *ioc, YIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    yio_channel_add_watch(ioc->master, G_IO_IN, websock_handshake_io, task, nullptr);
}

void yio_channel_websock_register_types(void)
{
    type_register_static(&yio_channel_websock_info);
}
