/*
 * ServerRequests after the negotiation, spoken to by a raw client: reads in both
 * reply modes, writes, trims, zero writes, flushes and block status, and
 * every refusal, with the connection staying usable wherever the protocol
 * allows it — and another client served while one misbehaves.
 */
#include "nbdserver/server_fixture.h"

#include <sys/stat.h>

namespace nbdtest {
namespace {

using ServerRequests = ServerTest;

TEST_F(ServerRequests, SimpleRepliesForEveryCommand)
{
    default_export(1 << 20);
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.go(), 0x6d);

        std::string payload(8192, '\0');
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = (char)(i * 13 + 1);
        }
        ASSERT_TRUE(c.send_request(NBD_CMD_WRITE, 65536, 8192, NBD_CMD_FLAG_FUA, 1, payload));
        EXPECT_EQ(c.read_simple(), 0);
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 65536, 8192, 0, 2));
        std::string back;
        EXPECT_EQ(c.read_simple(nullptr, 8192, &back), 0);
        EXPECT_TRUE(back == payload);

        ASSERT_TRUE(c.send_request(NBD_CMD_FLUSH, 0, 0, 0, 3));
        EXPECT_EQ(c.read_simple(), 0);
        ASSERT_TRUE(c.send_request(NBD_CMD_WRITE_ZEROES, 65536, 4096, NBD_CMD_FLAG_NO_HOLE, 4));
        EXPECT_EQ(c.read_simple(), 0);
        ASSERT_TRUE(c.send_request(NBD_CMD_TRIM, 131072, 65536, NBD_CMD_FLAG_FUA, 5));
        EXPECT_EQ(c.read_simple(), 0);
        /* A read of length 0: a reply without data. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 0, 0, 6));
        uint64_t h = 0;
        EXPECT_EQ(c.read_simple(&h), 0);
        EXPECT_EQ(h, 6u);
        /* Ending exactly at the end is valid. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, (1 << 20) - 512, 512, 0, 7));
        EXPECT_EQ(c.read_simple(nullptr, 512), 0);
        ASSERT_TRUE(c.send_request(NBD_CMD_FLUSH, 0, 0, 0, 8));
        EXPECT_EQ(c.read_simple(), 0);
    });
    EXPECT_TRUE(read_file(image, 65536, 4096) == std::string(4096, '\0'));
    std::string written = read_file(image, 65536 + 4096, 4096);
    for (size_t i = 0; i < 4096; i++) {
        ASSERT_EQ((uint8_t)written[i], (uint8_t)((i + 4096) * 13 + 1)) << i;
    }
}

/* Refusals are answered EINVAL (with the text in structured mode) and the
 * connection stays usable. */
TEST_F(ServerRequests, RefusalsKeepTheConnectionUsable)
{
    default_export(1 << 20);
    const uint64_t size = 1 << 20;
    struct Case {
        uint16_t type;
        uint16_t flags;
        uint64_t from;
        uint32_t len;
        std::string payload;
        std::string text;
    } cases[] = {
        {NBD_CMD_READ, 0, size - 512, 513, "",
         "operation past EOF; From: 1048064, Len: 513, Size: 1048576"},
        {NBD_CMD_READ, 0, UINT64_MAX - 10, 20, "",
         "operation past EOF; From: 18446744073709551605, Len: 20, Size: 1048576"},
        {NBD_CMD_WRITE, 0, size, 16, std::string(16, 'w'),
         "operation past EOF; From: 1048576, Len: 16, Size: 1048576"},
        {NBD_CMD_TRIM, 0, size + 1, 0, "", "operation past EOF; From: 1048577, Len: 0, Size: 1048576"},
        {NBD_CMD_READ, NBD_CMD_FLAG_NO_HOLE, 0, 512, "",
         "unsupported flags for command read (got 0x2)"},
        {NBD_CMD_WRITE, NBD_CMD_FLAG_DF, 0, 4, "abcd",
         "unsupported flags for command write (got 0x4)"},
        {NBD_CMD_FLUSH, 0x80, 0, 0, "", "unsupported flags for command flush (got 0x80)"},
        {NBD_CMD_BLOCK_STATUS, NBD_CMD_FLAG_NO_HOLE, 0, 512, "",
         "unsupported flags for command block status (got 0x2)"},
        {NBD_CMD_READ, 0, 0, NBD_MAX_BUFFER_SIZE + 1, "",
         "len (33554433 ) is larger than max len (33554432)"},
        {5, 0, 0, 0, "", "invalid request type (5) received"},
        {8, 0, 0, 0, "", "invalid request type (8) received"},
        /* Flags are looked at before the command. */
        {9, NBD_CMD_FLAG_DF, 0, 0, "", "unsupported flags for command <unknown> (got 0x4)"},
    };
    serve_while([&] {
        for (bool structured : {false, true}) {
            RawClient c;
            ASSERT_TRUE(c.connect_to(port));
            ASSERT_GE(c.go("disk", structured), 0);
            uint64_t handle = 100;
            for (const Case &k : cases) {
                ASSERT_TRUE(c.send_request(k.type, k.from, k.len, k.flags, ++handle, k.payload));
                if (structured) {
                    Chunk ch;
                    ASSERT_TRUE(c.read_chunk(&ch)) << k.text;
                    uint32_t err = 0;
                    std::string msg;
                    ASSERT_TRUE(parse_error_chunk(ch, &err, &msg)) << k.text;
                    EXPECT_EQ(ch.flags, NBD_REPLY_FLAG_DONE);
                    EXPECT_EQ(ch.handle, handle);
                    EXPECT_EQ(err, (uint32_t)NBD_EINVAL);
                    EXPECT_EQ(msg, k.text);
                } else {
                    uint64_t h = 0;
                    EXPECT_EQ(c.read_simple(&h), NBD_EINVAL) << k.text;
                    EXPECT_EQ(h, handle);
                }
            }
            ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 4, NBD_CMD_FLAG_FUA, 1));
            if (structured) {
                auto chunks = c.read_chunks();
                ASSERT_EQ(chunks.size(), 1u);
                EXPECT_EQ(chunks[0].payload.substr(8), read_file(image, 0, 4));
            } else {
                std::string d;
                EXPECT_EQ(c.read_simple(nullptr, 4, &d), 0);
                EXPECT_EQ(d, read_file(image, 0, 4));
            }
        }
    });
    /* The refused write past the end left the file alone. */
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)size);
}

TEST_F(ServerRequests, ReadOnlyExportRefusesChanges)
{
    default_export(1 << 20, NBD_FLAG_READ_ONLY);
    std::string before = read_file(image, 0, 4096);
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.go("disk", true), 0xed | NBD_FLAG_READ_ONLY);
        uint64_t handle = 0;
        for (uint16_t type : {NBD_CMD_WRITE, NBD_CMD_TRIM, NBD_CMD_WRITE_ZEROES}) {
            std::string payload = type == NBD_CMD_WRITE ? std::string(4096, 'x') : "";
            ASSERT_TRUE(c.send_request(type, 0, 4096, 0, ++handle, payload));
            Chunk ch;
            ASSERT_TRUE(c.read_chunk(&ch));
            uint32_t err = 0;
            std::string msg;
            ASSERT_TRUE(parse_error_chunk(ch, &err, &msg));
            EXPECT_EQ(err, (uint32_t)NBD_EINVAL);
            EXPECT_EQ(msg, "Export is read-only");
        }
    });
    EXPECT_EQ(read_file(image, 0, 4096), before);
}

TEST_F(ServerRequests, StructuredReadsSendHolesDataAndDone)
{
    /* Data in the first and third 64 KiB, a hole between. */
    sparse_qcow2(1 << 20, {0, 131072});
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.go("disk", true), 0);

        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 196608, 0, 11));
        auto chunks = c.read_chunks();
        ASSERT_GE(chunks.size(), 3u);
        /* The chunks cover the range in order; holes only where zeroes are. */
        uint64_t pos = 0;
        bool saw_hole = false;
        std::string whole;
        for (size_t i = 0; i < chunks.size(); i++) {
            const Chunk &ch = chunks[i];
            EXPECT_EQ(ch.handle, 11u);
            EXPECT_EQ((ch.flags & NBD_REPLY_FLAG_DONE) != 0, i + 1 == chunks.size());
            ASSERT_GE(ch.payload.size(), 8u);
            EXPECT_EQ(nbd_ld64(ch.payload.data()), pos);
            if (ch.type == NBD_REPLY_TYPE_OFFSET_HOLE) {
                ASSERT_EQ(ch.payload.size(), 12u);
                uint32_t n = nbd_ld32(ch.payload.data() + 8);
                saw_hole = true;
                whole += std::string(n, '\0');
                pos += n;
            } else {
                ASSERT_EQ(ch.type, NBD_REPLY_TYPE_OFFSET_DATA);
                whole += ch.payload.substr(8);
                pos += ch.payload.size() - 8;
            }
        }
        EXPECT_TRUE(saw_hole);
        EXPECT_EQ(pos, 196608u);
        EXPECT_TRUE(whole == std::string(65536, 'D') + std::string(65536, '\0') +
                             std::string(65536, 'D'));

        /* DF: one data chunk, no holes. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 196608, NBD_CMD_FLAG_DF, 12));
        chunks = c.read_chunks();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].type, NBD_REPLY_TYPE_OFFSET_DATA);
        EXPECT_TRUE(chunks[0].payload.substr(8) == std::string(65536, 'D') +
                                                       std::string(65536, '\0') +
                                                       std::string(65536, 'D'));

        /* Length 0: a single done chunk. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 4096, 0, 0, 13));
        chunks = c.read_chunks();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].type, NBD_REPLY_TYPE_NONE);
        EXPECT_EQ(chunks[0].flags, NBD_REPLY_FLAG_DONE);
        EXPECT_EQ(chunks[0].payload, "");
    });
}

TEST_F(ServerRequests, BlockStatusSendsTheLeadingExtent)
{
    sparse_qcow2(1 << 20, {65536});
    struct Case {
        uint64_t from;
        uint32_t len;
        uint16_t flags;
        uint32_t ext_len;
        uint32_t ext_flags;
    } cases[] = {
        {0, 1 << 20, 0, 65536, NBD_STATE_HOLE | NBD_STATE_ZERO},
        {65536, 1 << 19, NBD_CMD_FLAG_REQ_ONE, 65536, 0},
        {65536 + 4096, 4096, 0, 4096, 0},
        {131072, 65536, 0, 65536, NBD_STATE_HOLE | NBD_STATE_ZERO},
    };
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.go("disk", true, true), 0);
        uint64_t handle = 0;
        for (const Case &k : cases) {
            ASSERT_TRUE(c.send_request(NBD_CMD_BLOCK_STATUS, k.from, k.len, k.flags, ++handle));
            Chunk ch;
            ASSERT_TRUE(c.read_chunk(&ch));
            EXPECT_EQ(ch.type, NBD_REPLY_TYPE_BLOCK_STATUS);
            EXPECT_EQ(ch.flags, NBD_REPLY_FLAG_DONE);
            EXPECT_EQ(ch.handle, handle);
            ASSERT_EQ(ch.payload.size(), 12u);
            EXPECT_EQ(nbd_ld32(ch.payload.data()), 0u);
            EXPECT_EQ(nbd_ld32(ch.payload.data() + 4), k.ext_len) << k.from;
            EXPECT_EQ(nbd_ld32(ch.payload.data() + 8), k.ext_flags) << k.from;
        }
        /* An empty range has no valid extent: refused. */
        ASSERT_TRUE(c.send_request(NBD_CMD_BLOCK_STATUS, 0, 0, 0, 99));
        Chunk ch;
        ASSERT_TRUE(c.read_chunk(&ch));
        uint32_t err = 0;
        std::string msg;
        ASSERT_TRUE(parse_error_chunk(ch, &err, &msg));
        EXPECT_EQ(err, (uint32_t)NBD_EINVAL);
    });
}

/* A bad client is dropped (or answered) while another keeps being served. */
TEST_F(ServerRequests, MisbehavingClientsDoNotDisturbOthers)
{
    default_export(1 << 20);
    struct Case {
        const char *what;
        std::function<void(RawClient &)> act;
        bool reply_first;   /* an error reply comes before the close */
        bool client_closes; /* the client goes away itself */
    } cases[] = {
        {"bad request magic", [](RawClient &c) { c.write_str(std::string(28, 'z')); }, false,
         false},
        {"disconnect request", [](RawClient &c) { c.send_request(NBD_CMD_DISC, 0, 0, 0, 1); },
         false, false},
        {"disconnect in the middle of a write",
         [](RawClient &c) {
             c.send_request(NBD_CMD_WRITE, 0, 65536, 0, 1, std::string(1000, 'h'));
         },
         false, true},
        {"disconnect in the middle of a request",
         [](RawClient &c) { c.write_str(std::string(10, '\0')); }, false, true},
        {"write longer than 32 MiB",
         [](RawClient &c) {
             /* The "payload" holds a request that must never be served. */
             c.send_request(NBD_CMD_WRITE, 0, NBD_MAX_BUFFER_SIZE + 1, 0, 1);
             c.send_request(NBD_CMD_WRITE_ZEROES, 0, 4096, 0, 2);
         },
         true, false},
    };
    serve_while([&] {
        RawClient good;
        ASSERT_TRUE(good.connect_to(port));
        ASSERT_GE(good.go("disk"), 0);
        uint64_t h = 1000;
        for (const Case &k : cases) {
            RawClient bad;
            ASSERT_TRUE(bad.connect_to(port));
            ASSERT_GE(bad.go("disk"), 0);
            k.act(bad);
            if (k.reply_first) {
                EXPECT_EQ(bad.read_simple(), NBD_EINVAL) << k.what;
            }
            if (k.client_closes) {
                bad.close_fd();
            } else {
                EXPECT_TRUE(bad.closed_by_server()) << k.what;
            }
            ASSERT_TRUE(good.send_request(NBD_CMD_READ, 0, 4096, 0, ++h));
            std::string d;
            uint64_t got = 0;
            EXPECT_EQ(good.read_simple(&got, 4096, &d), 0) << k.what;
            EXPECT_EQ(got, h);
            EXPECT_TRUE(d == read_file(image, 0, 4096)) << k.what;
        }
    });
    /* Neither the half-sent write nor the smuggled zero write reached the
     * image. */
    std::string head = read_file(image, 0, 65536);
    for (int64_t i = 0; i < 65536; i++) {
        ASSERT_EQ((uint8_t)head[i], pattern_byte(i)) << i;
    }
}

/* Many requests sent at once: never more than 16 nor more than the payload
 * budget allocated, and every one answered. */
TEST_F(ServerRequests, RequestsInFlightAreBounded)
{
    default_export(64 << 20);
    int max_requests = 0;
    uint64_t max_payload = 0;
    std::atomic<bool> done{false};
    const int n = 40;
    std::thread th([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.go("disk"), 0);
        for (int i = 0; i < n; i++) {
            uint32_t len = (i % 4 == 0) ? (uint32_t)NBD_MAX_BUFFER_SIZE : 65536;
            ASSERT_TRUE(c.send_request(NBD_CMD_READ, (uint64_t)(i % 2) << 20, len, 0, i));
        }
        std::vector<bool> seen(n);
        for (int i = 0; i < n; i++) {
            uint64_t h = 0;
            /* Replies may come in any order; their sizes follow the handle. */
            uint8_t hdr[16];
            ASSERT_TRUE(c.read_exact(hdr, 16));
            ASSERT_EQ(nbd_ld32(hdr + 4), 0u);
            h = nbd_ld64(hdr + 8);
            ASSERT_LT(h, (uint64_t)n);
            EXPECT_FALSE(seen[h]);
            seen[h] = true;
            uint32_t len = (h % 4 == 0) ? (uint32_t)NBD_MAX_BUFFER_SIZE : 65536;
            std::string d = c.read_str(len);
            ASSERT_EQ(d.size(), len);
        }
        done = true;
        yvor_notify_event();
    });
    bool ok = pump_until(
        [&] {
            if (!clients.empty()) {
                max_requests = MAX(max_requests, clients[0]->nb_requests);
                max_payload = MAX(max_payload, clients[0]->payload_bytes);
            }
            return done.load();
        },
        120000);
    th.join();
    EXPECT_TRUE(ok);
    EXPECT_GE(max_requests, 2);
    EXPECT_LE(max_requests, MAX_NBD_REQUESTS);
    EXPECT_LE(max_payload, (uint64_t)NBD_SERVER_PAYLOAD_BUDGET + NBD_MAX_BUFFER_SIZE);
}

/* An export the host made larger than its backend: requests for the part
 * past the backend's end are answered with an error, and the server goes
 * on serving. */
TEST_F(ServerRequests, ExportLargerThanItsBackendAnswersPastTheEnd)
{
    image = path("short.raw");
    make_raw(image, 1 << 20);
    export_file(image, "raw", 0, 2 << 20);
    start_listener();
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.go("disk", true, true), 0xed);
        const uint64_t past = (1 << 20) + 4096;
        struct {
            uint16_t type, flags;
            std::string payload;
        } cases[] = {
            {NBD_CMD_READ, 0, ""},               /* sparse read */
            {NBD_CMD_READ, NBD_CMD_FLAG_DF, ""}, /* one data chunk */
            {NBD_CMD_BLOCK_STATUS, 0, ""},
            {NBD_CMD_WRITE, 0, std::string(4096, 'w')},
        };
        uint64_t handle = 1;
        for (const auto &k : cases) {
            ASSERT_TRUE(c.send_request(k.type, past, 4096, k.flags, handle, k.payload));
            auto chunks = c.read_chunks();
            ASSERT_FALSE(chunks.empty()) << k.type;
            EXPECT_EQ(chunks.back().type, NBD_REPLY_TYPE_ERROR) << k.type;
            EXPECT_EQ(chunks.back().handle, handle++);
        }
        /* The part inside the backend still reads. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 4096, NBD_CMD_FLAG_DF, handle));
        auto chunks = c.read_chunks();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].type, NBD_REPLY_TYPE_OFFSET_DATA);
    });
}

/* Payload buffers are kept for later requests of any size: once buffers
 * of one size fill the cache (many 256 KiB requests at once, or 4 MiB
 * ones up to the cache's byte limit), requests of another size still reuse
 * their own buffers instead of taking a fresh one each; a size within a
 * buffer's class reuses it too, and buffers past the largest class are
 * never kept. */
TEST_F(ServerRequests, PayloadBuffersOfAnySizeAreReused)
{
    default_export(1 << 20);
    auto hold_and_release = [&](size_t size, int count) {
        std::vector<uint8_t *> held;
        for (int i = 0; i < count; i++) {
            held.push_back(nbd_payload_alloc(exp, size));
            ASSERT_NE(held.back(), nullptr);
            memset(held.back(), 0x5a, size);
        }
        for (uint8_t *b : held) {
            nbd_payload_free(b, size);
        }
    };
    struct {
        size_t first;
        int count;
        size_t then;
    } cases[] = {
        {256 << 10, 2 * MAX_NBD_REQUESTS, 64 << 10},
        {4 << 20, 2 * MAX_NBD_REQUESTS, 64 << 10},
        {64 << 10, MAX_NBD_REQUESTS, 256 << 10},
        {60000, 1, 65536},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.first << " then " << tc.then);
        hold_and_release(tc.first, tc.count);
        uint64_t before = nbd_payload_allocations();
        for (int i = 0; i < 64; i++) {
            hold_and_release(tc.then, 1);
        }
        EXPECT_LE(nbd_payload_allocations() - before, 1u);
    }
    uint64_t before = nbd_payload_allocations();
    hold_and_release(NBD_MAX_BUFFER_SIZE, 1);
    hold_and_release(NBD_MAX_BUFFER_SIZE, 1);
    EXPECT_EQ(nbd_payload_allocations() - before, 2u);
}

} // namespace
} // namespace nbdtest
