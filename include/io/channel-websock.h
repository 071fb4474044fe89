/*
 * The server side of the WebSocket protocol over a master channel
 * ("yio-channel-websock"): it answers the client's HTTP upgrade request,
 * then carries a byte stream as binary frames. Reads unmask and join the
 * payloads of the client's binary frames; each write goes out as one
 * unmasked binary frame. Pings are answered, a close frame ends the
 * connection, other frame kinds are refused with a close frame.
 *
 * All network I/O goes through the master. A background watch on the
 * master, attached to glib's default main context, flushes queued output
 * and reads new input; whoever uses the channel must iterate that context.
 * The channel has no event-loop fd handler, so no coroutine can park on it.
 *
 * Thread: one thread at a time, the one iterating glib's default context.
 */
#ifndef IO_CHANNEL_WEBSOCK_H
#define IO_CHANNEL_WEBSOCK_H

#include "io/channel.h"
#include "io/task.h"

#include "yvor/buffer.h"

#define TYPE_YIO_CHANNEL_WEBSOCK "yio-channel-websock"
#define YIO_CHANNEL_WEBSOCK(obj) OBJECT_CHECK(YIOChannelWebsock, (obj), TYPE_YIO_CHANNEL_WEBSOCK)

/* Limits of the handshake and the framing. */
enum {
    YIO_CHANNEL_WEBSOCK_MAX_HANDSHAKE = 4096, /* the header block must end within it */
    YIO_CHANNEL_WEBSOCK_MAX_HEADERS = 32,     /* header lines taken */
    YIO_CHANNEL_WEBSOCK_READ_CHUNK = 4096,    /* raw input topped up to this per read */
    YIO_CHANNEL_WEBSOCK_MAX_BUFFER = 8192,    /* held frames of writes; held decoded input */
    YIO_CHANNEL_WEBSOCK_MAX_CONTROL = 125,    /* payload bytes of a control frame */
};

typedef union YIOChannelWebsockMask {
    uint8_t c[4];
    uint32_t u;
} YIOChannelWebsockMask;

typedef struct YIOChannelWebsock {
    YIOChannel parent;
    YIOChannel *master;         /* referenced */
    Buffer encinput;            /* raw bytes from the master, not yet decoded */
    Buffer encoutput;           /* handshake reply or frames, not yet written */
    Buffer rawinput;            /* decoded payload not yet read by the user */
    uint64_t payload_remain;    /* of the current frame; 0: a header comes next */
    size_t pong_remain;         /* encoutput bytes up to the end of a queued pong; 0: none */
    YIOChannelWebsockMask mask; /* of the current frame */
    guint io_tag;               /* background watch on the master; 0 when none */
    Error *io_err;              /* first error of background I/O; sticky */
    bool io_eof;                /* the master reported end of stream */
    uint8_t opcode;             /* of the frame being decoded */
    uint8_t msg_opcode;         /* of the message that continuation frames extend */
} YIOChannelWebsock;

/* A server channel over master (referenced), with master's SHUTDOWN feature. */
YIOChannelWebsock *yio_channel_websock_new_server(YIOChannel *master);

/*
 * Answers the client's upgrade request from a G_IO_IN watch on the master
 * (glib's default context). func(task, opaque) runs once, after the reply
 * has been written, with the handshake's error (if any) in the task; then
 * opaque is freed with destroy.
 */
void yio_channel_websock_handshake(YIOChannelWebsock *ioc, YIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy);

/*
 * Writes the header of an unmasked final frame of opcode carrying len bytes
 * (at most 10 bytes into out) and returns its size: the length itself up to
 * 125, else 126 and 16 bits up to 65535, else 127 and 64 bits.
 */
size_t yio_channel_websock_frame_header(uint8_t *out, uint8_t opcode, uint64_t len);

void yio_channel_websock_register_types(void);

#endif /* IO_CHANNEL_WEBSOCK_H */
