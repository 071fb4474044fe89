/*
 * The WebSocket server channel's handshake and frame decoder, fed from a
 * buffer channel. The input up to and including the first blank line
 * ("\r\n\r\n") is the client's upgrade request; the rest is the client's
 * frames, placed after the reply once the handshake has finished (the buffer
 * channel reads and writes at one position, so the reply would otherwise
 * overwrite them). The channel is then read to its end and written to once;
 * the main loop is not run meanwhile, so queued pongs stay queued instead of
 * overwriting frames still to be read.
 */
#include "fuzz/fuzz.h"

#include "io/channel-file.h"
#include "io/channel-websock.h"
#include "yvor/error.h"

namespace {

void websock_run(const uint8_t *data, size_t size)
{
    const uint8_t *end = (const uint8_t *)memmem(data, size, "\r\n\r\n", 4);
    size_t reqlen = end ? (size_t)(end - data) + 4 : size;

    YIOChannelBuffer *bioc = yio_channel_buffer_new(0);
    YIOChannel *master = YIO_CHANNEL(bioc);
    if (reqlen) {
        yio_channel_write(master, (const char *)data, reqlen, &error_abort);
    }
    yio_channel_io_seek(master, 0, SEEK_SET, &error_abort);
    YIOChannelWebsock *wioc = yio_channel_websock_new_server(master);
    YIOChannel *ioc = YIO_CHANNEL(wioc);

    struct Result {
        bool done = false;
        bool failed = false;
    } res;
    yio_channel_websock_handshake(
        wioc,
        [](YIOTask *task, gpointer p) {
            Error *err = nullptr;
            ((Result *)p)->failed = yio_task_propagate_error(task, &err);
            error_free(err);
            ((Result *)p)->done = true;
        },
        &res, nullptr);
    /* The buffer channel is always ready: each step takes one iteration. */
    for (int i = 0; i < 16 && !res.done; i++) {
        g_main_context_iteration(nullptr, FALSE);
    }
    if (!res.done) {
        yvor_fuzz_fail("the handshake did not finish on a buffer that is always ready");
    }
    /* The reply follows what the handshake read: the request, or the first
     * 4096 bytes when the request is longer. */
    size_t reply_at = MIN(reqlen, (size_t)YIO_CHANNEL_WEBSOCK_MAX_HANDSHAKE);
    if (bioc->usage > reply_at &&
        (bioc->usage - reply_at < 9 || memcmp(bioc->data + reply_at, "HTTP/1.1 ", 9) != 0)) {
        yvor_fuzz_fail("the handshake reply does not start with a status line");
    }

    if (!res.failed) {
        size_t frames_at = bioc->offset;
        if (size > reqlen) {
            yio_channel_write(master, (const char *)data + reqlen, size - reqlen, &error_abort);
        }
        yio_channel_io_seek(master, (off_t)frames_at, SEEK_SET, &error_abort);

        /* Every decoded byte is accounted for by the payload lengths, so
         * reads cannot outnumber the input's bytes. */
        size_t total = 0;
        for (size_t rounds = 0; rounds <= size + 16; rounds++) {
            char buf[1024];
            Error *err = nullptr;
            ssize_t n = yio_channel_read(ioc, buf, sizeof(buf), &err);
            error_free(err);
            if (n > (ssize_t)sizeof(buf)) {
                yvor_fuzz_fail("read returned %zd bytes into %zu", n, sizeof(buf));
            }
            if (n > 0) {
                total += (size_t)n;
                continue;
            }
            if (n == 0 || n == -1) {
                break;
            }
            /* Would-block: only control frames were decoded, or the buffer
             * ended inside a frame, which the next read reports. */
        }
        if (total > size) {
            yvor_fuzz_fail("%zu payload bytes out of %zu input bytes", total, size);
        }
        if (wioc->encoutput.offset > YIO_CHANNEL_WEBSOCK_MAX_BUFFER + 1024) {
            yvor_fuzz_fail("%zu bytes of output held", wioc->encoutput.offset);
        }
        Error *err = nullptr;
        yio_channel_write(ioc, (const char *)data, MIN(size, (size_t)300), &err);
        error_free(err);
    }

    /* Drops the background watch and the buffer's data. */
    yio_channel_close(ioc, nullptr);
    object_unref(OBJECT(wioc));
    object_unref(OBJECT(bioc));
}

/* A request the handshake accepts, then frames of every kind. */
void websock_write_seeds(const char *dir)
{
    const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto frame = [](uint8_t b0, const std::string &p, int form) {
        std::string f(1, (char)b0);
        if (form == 7) {
            f += (char)(0x80 | p.size());
        } else if (form == 16) {
            f += (char)(0x80 | 126);
            f += (char)(p.size() >> 8);
            f += (char)p.size();
        } else {
            f += (char)(0x80 | 127);
            for (int i = 7; i >= 0; i--) {
                f += (char)((uint64_t)p.size() >> (8 * i));
            }
        }
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(key, 4);
        for (size_t i = 0; i < p.size(); i++) {
            f += (char)(p[i] ^ key[i % 4]);
        }
        return f;
    };
    const std::string seeds[] = {
        req,
        req + frame(0x82, "hello", 7) + frame(0x89, "ping", 7) + frame(0x82, "", 7),
        req + frame(0x02, std::string(200, 'a'), 16) + frame(0x89, "p", 7) +
            frame(0x80, std::string(300, 'b'), 64),
        req + frame(0x82, "x", 7) +
            frame(0x88,
                  "\x03\xe8"
                  "bye",
                  7),
        "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    int i = 0;
    for (const std::string &s : seeds) {
        char *path = g_strdup_printf("%s/seed-%d", dir, i++);
        yvor_fuzz_write_file(path, s.data(), s.size());
        g_free(path);
    }
}

const YvorFuzzTarget websock_target = {
    .name = "websock",
    .init = yvor_fuzz_init_library,
    .run = websock_run,
    .mutate = nullptr,
    .write_seeds = websock_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(websock_target);
