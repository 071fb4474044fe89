/*
 * What an NBD server sends the client. Byte 0 chooses:
 *   bits 0-1: 0 the handshake: the rest of the input is the server's side of
 *             the negotiation; 1, 2, 3 one request (a 4 KiB read, a block
 *             status query, a 512-byte write) on a node whose handshake went
 *             well, answered by the rest of the input as reply headers and
 *             chunks;
 *   bit 2: structured replies are offered; bit 3: "base:allocation" is
 *   offered; bit 4: block sizes (512/4096/64 KiB) are sent.
 * In the replies, a handle below 16 stands for the request's own handle (the
 * client's handles are not known in advance); any other value is sent as
 * it is. The server's bytes go through a socket, since the client also
 * writes; after them the server closes its side, so the client always sees
 * an end and must answer with an error or a result, never wait.
 */
#include "fuzz/fuzz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "yapi/ymp/ydict.h"
#include "yom/object.h"
#include "yvor/error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends all n bytes, since one send may take only part of them. An interrupted call is retried;
// any other failure, the timeout of set_timeout included, gives false.
bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would end the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Fills exactly n bytes or gives false, which also covers a peer that ends its stream part-way.
// With n of 0 it succeeds without touching the socket.
bool recv_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads and drops what the client still writes until it closes, so that the client does not block
// on a full buffer and, over TCP, close does not meet unread data and reset the connection before
// the replies are read.
void drain(int fd)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r == 0 || (r < 0 && errno != EINTR)) {
            break;
        }
    }
}

void set_timeout(int fd)
{
    // Ten seconds for each single call, not for the whole exchange. An expired wait fails with
    // EAGAIN, which the helpers above treat as the end.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The client negotiates on this thread over sv[0]; the thread on sv[1] sends the input without
// first reading what the client asks.
void negotiate_run(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        yvor_fuzz_fail("socketpair: %s", strerror(errno));
    }
    set_timeout(sv[1]);
    /* The whole input fits the socket's buffer: write it, then end. */
    std::thread server([&] {
        send_all(sv[1], data, size);
        shutdown(sv[1], SHUT_WR);
        drain(sv[1]);
    });
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    NBDExportInfo info = {};
    // The client asks for all three extensions, so that the input decides which of them are
    // negotiated.
    info.request_sizes = true;
    info.structured_reply = true;
    info.base_allocation = true;
    YIOChannel *tioc = nullptr;
    Error *err = nullptr;
    int ret = nbd_receive_negotiate(YIO_CHANNEL(sioc), "x", nullptr, nullptr, &tioc, &info, &err);
    // An error object must come with a negative result and only then, and the one failure code
    // accepted is -EINVAL.
    if ((ret < 0) != (err != nullptr) || (ret < 0 && ret != -EINVAL)) {
        yvor_fuzz_fail("negotiation returned %d with%s an error", ret, err ? "" : "out");
    }
    if (ret == 0 && info.size > (uint64_t)INT64_MAX) {
        yvor_fuzz_fail("an export size beyond a signed length was accepted");
    }
    // A min_block of 0 means no sizes were set, and testing it first also keeps the modulo from
    // dividing by zero. 512/65536 passes; 4096/6000 fails, as 6000 % 4096 is 1904.
    if (ret == 0 && info.min_block &&
        (info.min_block > 65536 || info.max_block < info.min_block ||
         info.max_block % info.min_block)) {
        yvor_fuzz_fail("block sizes %u/%u were accepted", info.min_block, info.max_block);
    }
    error_free(err);
    // The client's end must go before the join: the server thread sits in drain until it sees that
    // end or times out.
    object_unref(OBJECT(sioc));
    server.join();
    close(sv[1]);
}

// Big-endian, the byte order of the protocol: 0x1234 becomes 12 34. The wider forms build on this
// one, high half first.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
void put64(Bytes &b, uint64_t v)
{
    put32(b, uint32_t(v >> 32));
    put32(b, uint32_t(v));
}
// One option reply: a 20-byte header (magic 8, option 4, type 4, length 4), then the data, which
// may be empty.
void opt_reply(Bytes &b, uint32_t opt, uint32_t type, const Bytes &d)
{
    put64(b, NBD_OPTION_REPLY_MAGIC);
    put32(b, opt);
    put32(b, type);
    put32(b, uint32_t(d.size()));
    b.insert(b.end(), d.begin(), d.end());
}

/* The server's handshake: answers each option until GO. */
bool serve_handshake(int fd, uint8_t mode)
{
    Bytes g;
    for (char c : std::string("NBDMAGIC")) {
        g.push_back(uint8_t(c));
    }
    put64(g, NBD_IHAVEOPT_MAGIC);
    put16(g, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    if (!send_all(fd, g.data(), g.size())) {
        return false;
    }
    // The client's flags are read only to move the stream on to its first option.
    uint8_t cflags[4];
    if (!recv_all(fd, cflags, 4)) {
        return false;
    }
    for (;;) {
        uint8_t hdr[16];
        if (!recv_all(fd, hdr, 16)) {
            return false;
        }
        // An option header is 8 bytes of magic, the option at 8 and the payload length at 12.
        uint32_t opt = nbd_ld32(hdr + 8), len = nbd_ld32(hdr + 12);
        Bytes skip(len);
        if (len > 4096 || (len && !recv_all(fd, skip.data(), len))) {
            return false;
        }
        Bytes r;
        if (opt == NBD_OPT_STRUCTURED_REPLY) {
            opt_reply(r, opt, (mode & 4) ? NBD_REP_ACK : NBD_REP_ERR_UNSUP, {});
        } else if (opt == NBD_OPT_SET_META_CONTEXT) {
            if (mode & 8) {
                Bytes d;
                put32(d, 1);
                for (char c : std::string(NBD_META_BASE_ALLOCATION)) {
                    d.push_back(uint8_t(c));
                }
                opt_reply(r, opt, NBD_REP_META_CONTEXT, d);
            }
            // Without bit 3 this acknowledgement stands alone, which tells the client that no
            // context matched.
            opt_reply(r, opt, NBD_REP_ACK, {});
        } else if (opt == NBD_OPT_GO) {
            if (mode & 16) {
                Bytes d;
                put16(d, NBD_INFO_BLOCK_SIZE);
                put32(d, 512);
                put32(d, 4096);
                put32(d, 65536);
                opt_reply(r, opt, NBD_REP_INFO, d);
            }
            Bytes d;
            put16(d, NBD_INFO_EXPORT);
            // An export of 1 MiB, so the requests, which start at 4096 and span at most 65536
            // bytes, lie within it. It is not flagged read-only, as the write needs.
            put64(d, 1 << 20);
            put16(d, NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_WRITE_ZEROES);
            opt_reply(r, opt, NBD_REP_INFO, d);
            opt_reply(r, opt, NBD_REP_ACK, {});
            // GO ends the negotiation; the next bytes from the client are its request.
            return send_all(fd, r.data(), r.size());
        } else {
            opt_reply(r, opt, NBD_REP_ERR_UNSUP, {});
        }
        if (!send_all(fd, r.data(), r.size())) {
            return false;
        }
    }
}

/* Puts the request's handle where a reply names a handle below 16. */
void patch_handles(Bytes &b, uint64_t handle)
{
    // Steps over whole replies where it finds them and otherwise moves on one byte, so junk ahead
    // of a reply does not hide it.
    size_t i = 0;
    while (i + 16 <= b.size()) {
        uint32_t magic = nbd_ld32(&b[i]);
        if (magic == NBD_SIMPLE_REPLY_MAGIC) {
            if (nbd_ld64(&b[i + 8]) < 16) {
                nbd_st64(&b[i + 8], handle);
            }
            i += 16;
        } else if (magic == NBD_STRUCTURED_REPLY_MAGIC && i + 20 <= b.size()) {
            if (nbd_ld64(&b[i + 8]) < 16) {
                nbd_st64(&b[i + 8], handle);
            }
            // The claimed length is cut to what is left, so i cannot pass the end: in 50 bytes
            // with i at 0, a length of 100 counts as 30 and i becomes 50. The check for 20 bytes
            // above keeps the subtraction from wrapping.
            i += 20 + MIN((size_t)nbd_ld32(&b[i + 16]), b.size() - i - 20);
        } else {
            i++;
        }
    }
}

void request_run(uint8_t mode, const uint8_t *data, size_t size)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for the URL.
    // Listening starts before the client opens, so its connection can queue even if the thread has
    // not reached accept.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        yvor_fuzz_fail("loopback listener: %s", strerror(errno));
    }
    Bytes replies(data, data + size);
    std::thread server([&] {
        /* The fuzzer's timer signal interrupts system calls: retry them. */
        int fd;
        do {
            fd = accept(lfd, nullptr, nullptr);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return;
        }
        set_timeout(fd);
        // A request header is 28 bytes with the handle at offset 8. The data of a write is left
        // for drain.
        uint8_t req[28];
        if (serve_handshake(fd, mode) && recv_all(fd, req, sizeof(req))) {
            patch_handles(replies, nbd_ld64(req + 8));
            send_all(fd, replies.data(), replies.size());
        }
        // Reached after a failed handshake too, so the client sees an end in either case.
        shutdown(fd, SHUT_WR);
        drain(fd);
        close(fd);
    });

    std::string url = "nbd://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "nbd");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(url.c_str(), nullptr, options, BDRV_O_READ_WRITE, &err);
    if (bs) {
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        if (blk_insert_bs(blk, bs, &err) == 0) {
            std::vector<uint8_t> buf(65536, 0xa5);
            int ret = 0;
            switch (mode & 3) {
            case 1:
                ret = blk_pread(blk, 4096, buf.data(), 4096);
                break;
            case 2: {
                int64_t pnum = 0, map = 0;
                BlockDriverState *file = nullptr;
                ret = bdrv_block_status(bs, 4096, 65536, &pnum, &map, &file);
                // The status may cover less than was asked, but a success must make progress and
                // stay within the range.
                if (ret >= 0 && (pnum <= 0 || pnum > 65536)) {
                    yvor_fuzz_fail("block status of %lld bytes for 65536 asked", (long long)pnum);
                }
                break;
            }
            default:
                ret = blk_pwrite(blk, 4096, buf.data(), 512, (BdrvRequestFlags)0);
                break;
            }
            // The replies may well make the read fail, but a positive result has to be the full
            // 4096 bytes.
            if (ret > 0 && (mode & 3) == 1 && ret != 4096) {
                yvor_fuzz_fail("a read returned %d", ret);
            }
        }
        bdrv_unref(bs);
        blk_unref(blk);
    }
    error_free(err);
    // Wakes a thread still blocked in accept because the client never connected; the join would
    // otherwise hang. The descriptor is closed only after the join, so its number cannot be reused
    // while the thread holds it.
    shutdown(lfd, SHUT_RDWR);
    server.join();
    close(lfd);
}

void nbd_client_reply_init()
{
    yvor_fuzz_init_library();
}

void nbd_client_reply_run(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return;
    }
    uint8_t mode = data[0];
    // Bits 2 to 4 matter only to request_run. A first byte of 0x1d, for example, is a read with
    // structured replies, the allocation context and block sizes all on.
    if ((mode & 3) == 0) {
        negotiate_run(data + 1, size - 1);
    } else {
        request_run(mode, data + 1, size - 1);
    }
}

const YvorFuzzTarget nbd_client_reply_target = {
    .name = "nbd-client-reply",
    .init = nbd_client_reply_init,
    .run = nbd_client_reply_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(nbd_client_reply_target);
