/*
 * Large read replies while several clients of one export are busy: every
 * byte of every reply checked, replies whole whichever way they went out,
 * a client that goes away in the middle of a reply, and an export closed
 * while a reply waits on a client that stopped reading.
 *
 * "Stuck" below is a client with many large reads in flight that reads
 * none of its replies: its requests stay in flight (the replies fill the
 * socket buffers), so the other client's replies are sent while another
 * client of the export is busy.
 */
#include "nbdserver/server_fixture.h"

#include <map>
#include <utility>

namespace nbdtest {
namespace {

using ServerLargeReplies = ServerTest;

constexpr int64_t kExportSize = 64 << 20;
constexpr uint32_t kStuckReadLen = 2 << 20;
constexpr int kStuckReads = MAX_NBD_REQUESTS;

/* The reads a client has in flight: handle -> (offset, length). */
using Pending = std::map<uint64_t, std::pair<uint64_t, uint32_t>>;

/* Where `data` differs from the export's pattern at `off`; "" when not. */
std::string compare_pattern(const std::string &data, uint64_t off)
{
    for (size_t i = 0; i < data.size(); i++) {
        if ((uint8_t)data[i] != ServerTest::pattern_byte((int64_t)(off + i))) {
            return "byte " + std::to_string(off + i) + " differs";
        }
    }
    return "";
}

/* Reads the replies of every pending read, in whatever order they come,
 * and checks each byte; "" when all are right. */
std::string check_read_replies(RawClient &c, Pending pending, bool structured)
{
    std::map<uint64_t, uint64_t> got;
    while (!pending.empty()) {
        if (!structured) {
            uint8_t h[16];
            if (!c.read_exact(h, sizeof(h)) || nbd_ld32(h) != NBD_SIMPLE_REPLY_MAGIC) {
                return "no simple reply header";
            }
            auto it = pending.find(nbd_ld64(h + 8));
            if (it == pending.end() || nbd_ld32(h + 4) != 0) {
                return "unexpected handle or error";
            }
            std::string data = c.read_str(it->second.second);
            if (data.size() != it->second.second) {
                return "short data";
            }
            std::string bad = compare_pattern(data, it->second.first);
            if (!bad.empty()) {
                return bad;
            }
            pending.erase(it);
            continue;
        }
        Chunk ch;
        if (!c.read_chunk(&ch)) {
            return "no chunk";
        }
        auto it = pending.find(ch.handle);
        if (it == pending.end()) {
            return "unexpected handle " + std::to_string(ch.handle);
        }
        uint64_t from = it->second.first;
        uint32_t len = it->second.second;
        if (ch.type == NBD_REPLY_TYPE_OFFSET_DATA) {
            if (ch.payload.size() < 8) {
                return "short data chunk";
            }
            uint64_t off = nbd_ld64(ch.payload.data());
            std::string data = ch.payload.substr(8);
            if (off < from || off + data.size() > from + len) {
                return "data chunk outside its request";
            }
            std::string bad = compare_pattern(data, off);
            if (!bad.empty()) {
                return bad;
            }
            got[ch.handle] += data.size();
        } else if (ch.type != NBD_REPLY_TYPE_NONE || len != 0) {
            return "unexpected chunk type " + std::to_string(ch.type);
        }
        if (ch.flags & NBD_REPLY_FLAG_DONE) {
            if (got[ch.handle] != len) {
                return "reply of " + std::to_string(got[ch.handle]) + " bytes for " +
                       std::to_string(len);
            }
            pending.erase(it);
        }
    }
    return "";
}

/* Sends `count` reads of `len` bytes, handles from `first`, spread over
 * the export; what is in flight. */
Pending send_reads(RawClient &c, int count, uint32_t len, uint64_t first, uint16_t flags = 0)
{
    Pending p;
    for (int i = 0; i < count; i++) {
        uint64_t off = ((uint64_t)i * (len + 4096)) % (uint64_t)(kExportSize - len);
        uint64_t handle = first + (uint64_t)i;
        if (!c.send_request(NBD_CMD_READ, off, len, flags, handle)) {
            return {};
        }
        p[handle] = {off, len};
    }
    return p;
}

TEST_F(ServerLargeReplies, EveryByteArrivesWhileAnotherClientIsBusy)
{
    default_export(kExportSize);
    /* Sizes around the point where replies leave the serving thread, and
     * far above it; at most MAX_NBD_REQUESTS a round. */
    const std::vector<uint32_t> sizes = {
        17,  4096,   65535,    65536,  65537, 1u << 20,      (4u << 20) + 512,
        512, 300000, 8u << 20, 131072, 1,     (1u << 20) - 1};
    for (bool structured : {false, true}) {
        SCOPED_TRACE(structured ? "structured replies" : "simple replies");
        std::string failure = "did not run";
        ASSERT_TRUE(serve_while([&] {
            RawClient stuck, busy;
            if (!stuck.connect_to(port) || stuck.go("disk", structured) < 0 ||
                !busy.connect_to(port) || busy.go("disk", structured) < 0) {
                failure = "negotiation failed";
                return;
            }
            Pending stuck_reads = send_reads(stuck, kStuckReads, kStuckReadLen, 1000);
            for (int round = 0; round < 3; round++) {
                Pending p;
                for (size_t i = 0; i < sizes.size(); i++) {
                    uint64_t off =
                        (i * 5000003 + (uint64_t)round * 777) % (uint64_t)(kExportSize - sizes[i]);
                    /* Structured reads either way: sparse (data chunks
                     * per extent) or as one chunk. */
                    uint16_t flags = structured && (i % 2) ? NBD_CMD_FLAG_DF : 0;
                    if (!busy.send_request(NBD_CMD_READ, off, sizes[i], flags, i + 1)) {
                        failure = "send failed";
                        return;
                    }
                    p[i + 1] = {off, sizes[i]};
                }
                failure = check_read_replies(busy, p, structured);
                if (!failure.empty()) {
                    return;
                }
            }
            /* The stuck client's replies went out in pieces as its socket
             * took them: they are whole too. */
            failure = check_read_replies(stuck, stuck_reads, structured);
        }));
        EXPECT_EQ(failure, "");
    }
    EXPECT_TRUE(pump_until([&] { return closed_negotiated == 4; }, 30000));
}

TEST_F(ServerLargeReplies, ClientClosingMidReplyIsDroppedAndOthersGoOn)
{
    default_export(kExportSize);
    std::string failure = "did not run";
    ASSERT_TRUE(serve_while([&] {
        RawClient stuck, leaving;
        if (!stuck.connect_to(port) || stuck.go() < 0 || !leaving.connect_to(port) ||
            leaving.go() < 0) {
            failure = "negotiation failed";
            return;
        }
        Pending stuck_reads = send_reads(stuck, kStuckReads, kStuckReadLen, 1000);
        /* Eight replies of 8 MiB; the first one read in part, then the
         * connection is reset. */
        send_reads(leaving, 8, 8 << 20, 1);
        uint8_t h[16];
        std::string part;
        if (!leaving.read_exact(h, sizeof(h)) || (part = leaving.read_str(1 << 20)).empty()) {
            failure = "no reply started";
            return;
        }
        linger lg = {1, 0};
        setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        leaving.close_fd();
        failure = check_read_replies(stuck, stuck_reads, false);
    }));
    EXPECT_EQ(failure, "");
    /* The one that left is closed and released; the other is still
     * attached until it disconnects. */
    EXPECT_TRUE(pump_until([&] { return closed_negotiated >= 1; }, 30000));
    EXPECT_TRUE(pump_until([&] { return closed_negotiated == 2 && clients.empty(); }, 30000));
}

TEST_F(ServerLargeReplies, ClosingTheExportEndsRepliesToClientsThatStoppedReading)
{
    default_export(kExportSize);
    RawClient a, b;
    std::atomic<int> stage{0};
    std::thread peer([&] {
        if (a.connect_to(port) && a.go() >= 0 && b.connect_to(port) && b.go() >= 0 &&
            !send_reads(a, kStuckReads, kStuckReadLen, 1).empty() &&
            !send_reads(b, kStuckReads, kStuckReadLen, 1).empty()) {
            stage = 1;
        } else {
            stage = -1;
        }
        yvor_notify_event();
    });
    ASSERT_TRUE(pump_until([&] { return stage.load() != 0; }, 30000));
    peer.join();
    ASSERT_EQ(stage.load(), 1);
    /* Both with replies in flight: more than their sockets can hold, so
     * they stay so. */
    ASSERT_TRUE(pump_until(
        [&] {
            int busy = 0;
            for (NBDClient *c = exp->clients.first; c; c = exp->clients.next(c)) {
                busy += c->nb_requests > 0;
            }
            return busy == 2;
        },
        30000));
    nbd_export_close(exp);
    EXPECT_TRUE(pump_until([&] { return exp->clients.empty() && clients.empty(); }, 30000));
    EXPECT_EQ(closed_negotiated, 2);
}

} // namespace
} // namespace nbdtest
