/*
 * The client handshake against a scripted server over a socket pair, and
 * the wire tables: what the client sends, which replies it refuses and with
 * which text.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/support.h"
#include "fake_server.h"
#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "yom/object.h"

using fakenbd::Bytes;
using fakenbd::Conn;

namespace {

// Carries what one client handshake leaves behind: the return value, the text of its error, and
// the info block. The info block works in both directions: negotiate() fills its request fields
// before the call, and the tests read from the same fields what was agreed.
struct Outcome {
    int ret = 0;
    std::string error;
    NBDExportInfo info = {};
};

/* Runs the client handshake for `name` against `script`. */
Outcome negotiate(const char *name, std::function<void(Conn &)> script, bool structured = true,
                  bool meta = true, bool sizes = true)
{
    testsupport::init_object_types();
    // The server owns the script and its end of the socket pair; the client drives the other end
    // through client_fd. The script has to run while the client does, because each side blocks
    // waiting for the other's bytes.
    fakenbd::PairServer server(std::move(script));
    Outcome out;
    Error *err = nullptr;
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(server.client_fd, &error_abort);
    // These three go in as requests and the handshake overwrites the first two with the result. A
    // true passed here can therefore come back false, which is what the fallback tests check.
    out.info.structured_reply = structured;
    out.info.base_allocation = meta;
    out.info.request_sizes = sizes;
    YIOChannel *tioc = nullptr;
    out.ret =
        nbd_receive_negotiate(YIO_CHANNEL(sioc), name, nullptr, nullptr, &tioc, &out.info, &err);
    out.error = testsupport::take_error(err);
    object_unref(OBJECT(sioc)); /* closes the client end: the script sees EOF */
    // Joining has to come after the unref above. A script that ends in read_option() waits until
    // the client sends something or closes, so joining with the client end still open could hang.
    // Once joined, variables that the script captured by reference can be read by the test without
    // a race.
    server.join();
    return out;
}

// Sends the complete old-style greeting in one piece and reads nothing, since this protocol has no
// option phase. Size and flags come straight from the caller, so a test can pass flags that the
// client must refuse.
void greet_oldstyle(Conn &c, uint64_t size, uint32_t flags)
{
    Bytes b;
    fakenbd::put(b, "NBDMAGIC");
    fakenbd::put64(b, NBD_OLDSTYLE_MAGIC);
    fakenbd::put64(b, size);
    fakenbd::put32(b, flags);
    // The fields so far take 8 + 8 + 8 + 4 = 28 bytes; the resize adds 124 zero bytes to reach the
    // fixed length of 152.
    b.resize(152, 0);
    c.send(b);
}

// The script moves in lockstep with the client: it reads one option, checks it, then answers. The
// order structured reply, meta context, GO is thus part of what is tested. All expectations on the
// result wait until negotiate() has joined the script.
TEST(NbdNegotiate, FullHandshakeAgreesEverything)
{
    uint32_t client_flags = 0;
    Outcome o = negotiate("exp", [&](Conn &c) {
        client_flags = c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
        Conn::Option sr = c.read_option();
        EXPECT_EQ(sr.opt, NBD_OPT_STRUCTURED_REPLY);
        c.opt_reply(sr.opt, NBD_REP_ACK);
        Conn::Option meta = c.read_option();
        EXPECT_EQ(meta.opt, NBD_OPT_SET_META_CONTEXT);
        /* export name, one query "base:allocation" */
        Bytes want;
        // Strings carry a 32-bit length in front and the query list a 32-bit count, so the payload
        // is 4 + 3 + 4 + 4 + 15 = 30 bytes. The whole buffer is compared, so an extra or missing
        // query fails too.
        fakenbd::put32(want, 3);
        fakenbd::put(want, "exp");
        fakenbd::put32(want, 1);
        fakenbd::put32(want, 15);
        fakenbd::put(want, "base:allocation");
        EXPECT_EQ(meta.data, want);
        // The context item carries the id that the server picked, and the ACK after it ends the
        // answer. The id 42 must turn up in meta_base_allocation_id.
        c.meta_context(meta.opt, 42, "base:allocation");
        c.opt_reply(meta.opt, NBD_REP_ACK);
        Conn::Option go = c.read_option();
        EXPECT_EQ(go.opt, NBD_OPT_GO);
        // GO carries the name with its 32-bit length, then a 16-bit count of info requests and the
        // requests themselves. There is one here, for block sizes, because negotiate() sets
        // request_sizes by default: 4 + 3 + 2 + 2 = 11 bytes.
        Bytes gowant;
        fakenbd::put32(gowant, 3);
        fakenbd::put(gowant, "exp");
        fakenbd::put16(gowant, 1);
        fakenbd::put16(gowant, NBD_INFO_BLOCK_SIZE);
        EXPECT_EQ(go.data, gowant);
        Bytes bs;
        fakenbd::put16(bs, NBD_INFO_BLOCK_SIZE);
        fakenbd::put32(bs, 512);
        fakenbd::put32(bs, 4096);
        fakenbd::put32(bs, 1 << 20);
        c.opt_reply(NBD_OPT_GO, NBD_REP_INFO, bs);
        Bytes unknown;
        // An info item of a type the client does not know must be consumed together with its
        // payload. If its seven text bytes stayed in the stream, the export item that follows
        // would be read from the wrong place.
        fakenbd::put16(unknown, 99);
        fakenbd::put(unknown, "ignored");
        c.opt_reply(NBD_OPT_GO, NBD_REP_INFO, unknown);
        // The export item has to come before the ACK: an ACK without one is an error, as the table
        // of malformed answers shows.
        c.info_export(12345, NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH);
        c.opt_reply(NBD_OPT_GO, NBD_REP_ACK);
    });
    ASSERT_EQ(o.ret, 0) << o.error;
    EXPECT_EQ(client_flags, NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES);
    EXPECT_TRUE(o.info.structured_reply);
    EXPECT_TRUE(o.info.base_allocation);
    EXPECT_EQ(o.info.meta_base_allocation_id, 42u);
    EXPECT_EQ(o.info.size, 12345u);
    EXPECT_EQ(o.info.flags, NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH);
    EXPECT_EQ(o.info.min_block, 512u);
    EXPECT_EQ(o.info.opt_block, 4096u);
    EXPECT_EQ(o.info.max_block, 1u << 20);
}

// An old-style server has one unnamed export, so the handshake passes only with a null name.
// Structured replies are requested here by default, and the flag must come back false because
// there is no option phase to agree them in.
TEST(NbdNegotiate, OldStyleServer)
{
    auto server = [](Conn &c) {
        greet_oldstyle(c, 1 << 20, NBD_FLAG_HAS_FLAGS | NBD_FLAG_READ_ONLY);
    };
    Outcome o = negotiate(nullptr, server);
    ASSERT_EQ(o.ret, 0) << o.error;
    EXPECT_EQ(o.info.size, 1u << 20);
    EXPECT_EQ(o.info.flags, NBD_FLAG_HAS_FLAGS | NBD_FLAG_READ_ONLY);
    EXPECT_FALSE(o.info.structured_reply);

    /* Any name, the empty one included, is refused. */
    for (const char *name : {"", "x"}) {
        o = negotiate(name, server);
        EXPECT_EQ(o.ret, -EINVAL);
        EXPECT_EQ(o.error, "Server does not support export names");
    }
    // The flags travel as a 32-bit field, but 0x10000 is the first value that does not fit in 16
    // bits, and it is refused.
    o = negotiate(nullptr, [](Conn &c) { greet_oldstyle(c, 1, 0x10000); });
    EXPECT_EQ(o.error, "Unexpected export flags 10000x");
}

TEST(NbdNegotiate, NonFixedServerGetsExportNameWithZeroes)
{
    // Starts at a value the client would not send, so that the later comparison with 0 proves that
    // the script stored the flags.
    uint32_t client_flags = 99;
    std::string sent_name;
    Outcome o = negotiate("disk", [&](Conn &c) {
        client_flags = c.greet_newstyle(0);
        // Without the fixed-newstyle flag the client may not try options and fall back, so the
        // very first option must be EXPORT_NAME, even though structured replies and meta contexts
        // were requested.
        Conn::Option en = c.read_option();
        EXPECT_EQ(en.opt, NBD_OPT_EXPORT_NAME);
        // For this option the payload is the bare name with no length in front, unlike the payload
        // of GO.
        sent_name.assign(en.data.begin(), en.data.end());
        Bytes b;
        fakenbd::put64(b, 4096);
        fakenbd::put16(b, NBD_FLAG_HAS_FLAGS);
        // EXPORT_NAME is answered without an option reply header: 8 bytes of size, 2 of flags,
        // then 124 reserved zeros because their omission was not agreed. That makes 134 bytes.
        b.resize(b.size() + 124, 0);
        c.send(b);
    });
    ASSERT_EQ(o.ret, 0) << o.error;
    EXPECT_EQ(client_flags, 0u);
    EXPECT_EQ(sent_name, "disk");
    EXPECT_EQ(o.info.size, 4096u);
    EXPECT_FALSE(o.info.structured_reply);
}

// Drives the client down its whole fallback chain by refusing every option except EXPORT_NAME. The
// client must also read the 124 reserved bytes here, since the greeting did not offer to leave
// them out.
TEST(NbdNegotiate, FixedWithoutNoZeroesReadsReservedBlockAfterFallbacks)
{
    /* GO and LIST unsupported: EXPORT_NAME follows without a name check. */
    uint32_t client_flags = 0;
    std::vector<uint32_t> opts;
    Outcome o = negotiate("any", [&](Conn &c) {
        client_flags = c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE);
        for (;;) {
            Conn::Option op = c.read_option();
            // A failed read means that the client closed its end; the script must return then, or
            // the loop would keep answering a dead connection.
            if (!op.ok) {
                return;
            }
            opts.push_back(op.opt);
            // EXPORT_NAME has no way to report an error and ends the option phase, so it gets raw
            // export data instead of an option reply, and the script stops.
            if (op.opt == NBD_OPT_EXPORT_NAME) {
                Bytes b;
                fakenbd::put64(b, 8192);
                fakenbd::put16(b, NBD_FLAG_HAS_FLAGS);
                b.resize(b.size() + 124, 0);
                c.send(b);
                return;
            }
            // The two-byte message makes the client consume an error payload before it sends the
            // next option; left unread, it would be taken for the start of the next reply header.
            c.opt_reply(op.opt, NBD_REP_ERR_UNSUP, {'n', 'o'});
        }
    });
    ASSERT_EQ(o.ret, 0) << o.error;
    EXPECT_EQ(client_flags, NBD_FLAG_C_FIXED_NEWSTYLE);
    // SET_META_CONTEXT is missing from the list although it was requested: with structured replies
    // refused, the client does not ask for a context.
    EXPECT_EQ(opts, (std::vector<uint32_t>{NBD_OPT_STRUCTURED_REPLY, NBD_OPT_GO, NBD_OPT_LIST,
                                           NBD_OPT_EXPORT_NAME}));
    EXPECT_EQ(o.info.size, 8192u);
    EXPECT_FALSE(o.info.structured_reply);
}

// One server script serves all three runs. Structured replies are not requested, so the client
// starts with GO, is told it is unsupported, and asks for the list. Only a name found there leads
// to EXPORT_NAME.
TEST(NbdNegotiate, ListFallbackChecksTheName)
{
    auto server = [](Conn &c) {
        c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
        for (;;) {
            Conn::Option op = c.read_option();
            // A client that finds no match ends with ABORT or by closing; either one finishes the
            // script so that the join returns.
            if (!op.ok || op.opt == NBD_OPT_ABORT) {
                return;
            }
            if (op.opt == NBD_OPT_LIST) {
                // Each export is a reply of its own: the name length, the name, then free text
                // filling the rest of the payload. The overlong name comes first, so the client
                // can find "wanted" only if it skipped exactly the right number of bytes. The ACK
                // after the loop ends the list.
                for (std::string name :
                     {std::string(300, 'l'), std::string("other"), std::string("wanted")}) {
                    Bytes d;
                    fakenbd::put32(d, uint32_t(name.size()));
                    fakenbd::put(d, name);
                    fakenbd::put(d, "description");
                    c.opt_reply(op.opt, NBD_REP_SERVER, d);
                }
                c.opt_reply(op.opt, NBD_REP_ACK);
            } else if (op.opt == NBD_OPT_EXPORT_NAME) {
                // Just 10 bytes this time: both sides agreed to leave out the reserved zeros, so
                // padding here would be left over in the stream.
                Bytes b;
                fakenbd::put64(b, 512);
                fakenbd::put16(b, NBD_FLAG_HAS_FLAGS);
                c.send(b);
                return;
            } else {
                c.opt_reply(op.opt, NBD_REP_ERR_UNSUP);
            }
        }
    };
    Outcome o = negotiate("wanted", server, false);
    EXPECT_EQ(o.ret, 0) << o.error;
    EXPECT_EQ(o.info.size, 512u);
    o = negotiate("missing", server, false);
    EXPECT_EQ(o.ret, -EINVAL);
    EXPECT_EQ(o.error, "No export with name 'missing' available");
    /* A listed name longer than any export name is skipped, not read. */
    o = negotiate(std::string(300, 'l').c_str(), server, false);
    EXPECT_EQ(o.error, "No export with name '" + std::string(300, 'l') + "' available");
}

// Acknowledging the context request without naming a context is a valid answer, not an error. The
// handshake goes on, base_allocation drops from the requested true to false, and structured
// replies stay agreed. The empty export name is accepted here, unlike with an old-style server.
TEST(NbdNegotiate, BareAckToMetaContextLeavesItNotAgreed)
{
    Outcome o = negotiate("", [](Conn &c) {
        fakenbd::Export e;
        e.base_allocation = false;
        fakenbd::handshake(c, e);
    });
    ASSERT_EQ(o.ret, 0) << o.error;
    EXPECT_TRUE(o.info.structured_reply);
    EXPECT_FALSE(o.info.base_allocation);
}

/* One malformed server answer per row: the client fails with the text,
 * and sends ABORT exactly when the row says so. */
struct BadCase {
    const char *what;
    std::function<void(Conn &)> answer; /* after the greeting and client flags */
    // The complete error text, compared for equality, so a change of wording in the client has to
    // be made here as well.
    const char *error;
    // Whether the next option after the bad answer is ABORT. False covers a client that just
    // closes the connection.
    bool abort;
};

// Answers under the GO option. The row that echoes a wrong option number has to call opt_reply()
// directly instead.
void go_reply(Conn &c, uint32_t type, const Bytes &d = {})
{
    c.opt_reply(NBD_OPT_GO, type, d);
}
// Builds the 14-byte block size item: a 16-bit type and three 32-bit sizes. It checks nothing, so
// rows can pass combinations that a server must not send.
Bytes block_size(uint32_t min, uint32_t pref, uint32_t max)
{
    Bytes d;
    fakenbd::put16(d, NBD_INFO_BLOCK_SIZE);
    fakenbd::put32(d, min);
    fakenbd::put32(d, pref);
    fakenbd::put32(d, max);
    return d;
}

TEST(NbdNegotiate, MalformedServerAnswersAreRefused)
{
    // The three rows without ABORT are those where the server has acknowledged GO itself. That ACK
    // ends the option phase, so an ABORT option would no longer be understood; the client can only
    // close.
    const BadCase cases[] = {
        {"ack before export item", [](Conn &c) { go_reply(c, NBD_REP_ACK); },
         "broken server omitted NBD_INFO_EXPORT", false},
        {"ack with payload", [](Conn &c) { go_reply(c, NBD_REP_ACK, {1}); },
         "server sent invalid NBD_REP_ACK", false},
        {"preferred below minimum",
         [](Conn &c) { go_reply(c, NBD_REP_INFO, block_size(512, 256, 4096)); },
         "server preferred block size 256is not valid", true},
        {"minimum not a power of two",
         [](Conn &c) { go_reply(c, NBD_REP_INFO, block_size(768, 1024, 4096)); },
         "server minimum block size 768is not a power of two", true},
        {"short export item",
         [](Conn &c) {
             // The item lacks its 16-bit flags. Once the client has taken the 2-byte type, 8 bytes
             // remain where size and flags need 10, hence the 8 in the message.
             Bytes d;
             fakenbd::put16(d, NBD_INFO_EXPORT);
             fakenbd::put64(d, 1);
             go_reply(c, NBD_REP_INFO, d);
         },
         "remaining export info len 8 is unexpected size", true},
        {"info too short", [](Conn &c) { go_reply(c, NBD_REP_INFO, {0}); },
         "NBD_REP_INFO length 1 is too short", true},
        {"unexpected reply type", [](Conn &c) { go_reply(c, NBD_REP_SERVER); },
         "unexpected reply type 2 (server), expected 3", true},
        {"wrong option echoed", [](Conn &c) { c.opt_reply(NBD_OPT_LIST, NBD_REP_ACK); },
         "Unexpected option type 3 expected 7", true},
        {"bad reply magic",
         [](Conn &c) {
             // Twenty bytes is a full option reply header (8 + 4 + 4 + 4), so the client fails on
             // the magic and not on a short read.
             Bytes b(20, 0);
             c.send(b);
         },
         "Unexpected option reply magic", true},
        {"policy error with message",
         [](Conn &c) {
             // The server's own words are sent along, but the compared error holds only the
             // client's text for this error type.
             go_reply(c, NBD_REP_ERR_POLICY, {'n', 'o', 'p', 'e'});
         },
         "Denied by server for option 7 (go)", true},
        {"unknown export", [](Conn &c) { go_reply(c, NBD_REP_ERR_UNKNOWN); },
         "Requested export not available", true},
        {"unknown error type", [](Conn &c) { go_reply(c, NBD_REP_ERR(77)); },
         "Unknown error code when asking for option 7 (go)", true},
        {"error message over 32 MiB",
         [](Conn &c) {
             // Only the header is sent, announcing one byte more than the limit. The client must
             // refuse on the length alone, since the message never comes. The number in the text
             // is the reply type in decimal: 2147483648 for the error bit plus 3.
             Bytes b;
             fakenbd::put64(b, NBD_OPTION_REPLY_MAGIC);
             fakenbd::put32(b, NBD_OPT_GO);
             fakenbd::put32(b, NBD_REP_ERR_INVALID);
             fakenbd::put32(b, NBD_MAX_BUFFER_SIZE + 1);
             c.send(b);
         },
         "server error 2147483651 (invalid) message is too long", true},
        {"huge export size",
         [](Conn &c) {
             // 2^63 is one more than a signed 64-bit size can hold. The item itself is well formed
             // and the ACK follows it, so this failure sends no ABORT.
             c.info_export(UINT64_C(1) << 63, NBD_FLAG_HAS_FLAGS);
             go_reply(c, NBD_REP_ACK);
         },
         "Server sent an export size of 9223372036854775808 bytes, which is too large", false},
    };
    for (const BadCase &bc : cases) {
        SCOPED_TRACE(bc.what);
        bool aborted = false;
        Outcome o = negotiate(
            "x",
            [&](Conn &c) {
                c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
                Conn::Option go = c.read_option();
                EXPECT_EQ(go.opt, NBD_OPT_GO);
                bc.answer(c);
                // Reads what the client does about the answer. At end of stream `ok` is false, so
                // `aborted` is set only by a real ABORT option.
                Conn::Option next = c.read_option();
                aborted = next.ok && next.opt == NBD_OPT_ABORT;
            },
            false, false, true);
        EXPECT_EQ(o.ret, -EINVAL);
        EXPECT_EQ(o.error, bc.error);
        EXPECT_EQ(aborted, bc.abort);
    }
}

/* What the client keeps of the block sizes a server sends: a minimum
 * above 64 KiB or a maximum below the minimum would make no sane alignment
 * and limits, and is dropped whole; a maximum of 0xffffffff (the usual "no
 * limit") or one that is not a multiple of the minimum keeps the minimum
 * and preferred sizes, the maximum rounded down to a multiple of the
 * minimum (the node caps it at its own request limit). */
TEST(NbdNegotiate, BlockSizesKeptAndDropped)
{
    // The first line of fields is what the server sends, the second what must remain, with zeros
    // for sizes dropped whole. For example, 4096 * 3 + 512 = 12800 rounds down to 12288 for a
    // minimum of 4096, and 0xffffffff becomes 0xfffffe00 for 512 but stays as it is for 1.
    struct {
        uint32_t min, pref, max;
        uint32_t kept_min, kept_pref, kept_max;
    } cases[] = {
        {1u << 20, 1u << 20, 1u << 25, 0, 0, 0},
        {4096, 4096, 512, 0, 0, 0},
        {4096, 4096, 0xffffffffu, 4096, 4096, 0xfffff000u},
        {4096, 65536, 0xffffffffu, 4096, 65536, 0xfffff000u},
        {1, 4096, 0xffffffffu, 1, 4096, 0xffffffffu},
        {512, 4096, 0xffffffffu, 512, 4096, 0xfffffe00u},
        {4096, 4096, 4096 * 3 + 512, 4096, 4096, 4096 * 3},
        {512, 4096, 1u << 20, 512, 4096, 1u << 20},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.min << "/" << tc.pref << "/" << tc.max);
        Outcome o = negotiate(
            "x",
            [&](Conn &c) {
                c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
                // Takes the GO option off the stream; its content is checked by other tests. It is
                // the first option because structured replies and contexts are not requested.
                c.read_option();
                go_reply(c, NBD_REP_INFO, block_size(tc.min, tc.pref, tc.max));
                c.info_export(1 << 20, NBD_FLAG_HAS_FLAGS);
                go_reply(c, NBD_REP_ACK);
            },
            false, false, true);
        // Unusable limits are dropped without failing the handshake, even when the maximum is
        // below the minimum. A preferred size below the minimum is an error instead, as the
        // malformed answers show.
        ASSERT_EQ(o.ret, 0) << o.error;
        EXPECT_EQ(o.info.min_block, tc.kept_min);
        EXPECT_EQ(o.info.opt_block, tc.kept_pref);
        EXPECT_EQ(o.info.max_block, tc.kept_max);
    }
}

TEST(NbdNegotiate, GreetingFailures)
{
    struct {
        // Two rows hold just the first 8 bytes, so the client must judge those before it reads on.
        // In the third they are right, and the second magic matches neither protocol style.
        Bytes greeting;
        const char *error;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, "Server connection closed unexpectedly"},
        {{'N', 'B', 'D', 'M', 'A', 'G', 'I', 'X'}, "Invalid magic received"},
        {{'N', 'B', 'D', 'M', 'A', 'G', 'I', 'C', 1, 2, 3, 4, 5, 6, 7, 8}, "Bad magic received"},
    };
    for (auto &tc : cases) {
        Outcome o = negotiate("x", [&](Conn &c) { c.send(tc.greeting); });
        EXPECT_EQ(o.ret, -EINVAL);
        EXPECT_EQ(o.error, tc.error);
    }
    /* A plain end of stream fails the first read. */
    Outcome o = negotiate("x", [](Conn &) {});
    // Tests for the prefix only, since the rest of the text comes from the layer that failed to
    // read.
    EXPECT_EQ(o.error.rfind("Failed to read data: ", 0), 0u) << o.error;
}

TEST(NbdNegotiate, MetaContextFailures)
{
    struct {
        // Receives the option number to echo, so each answer is wrong only in the one way its row
        // is about. "base:allocatioX" has the right length and fails on content; "base:alloc"
        // fails on length, reported as 14 because the 4-byte id counts with the 10 letters.
        std::function<void(Conn &, uint32_t)> answer;
        const char *error;
    } cases[] = {
        {[](Conn &c, uint32_t opt) { c.meta_context(opt, 1, "base:allocatioX"); },
         "Failed to negotiate meta context 'base:allocation', server answered with different "
         "context 'base:allocatioX'"},
        {[](Conn &c, uint32_t opt) { c.meta_context(opt, 1, "base:alloc"); },
         "Failed to negotiate meta context 'base:allocation', server answered with unexpected "
         "length 14"},
        {[](Conn &c, uint32_t opt) {
             c.meta_context(opt, 1, "base:allocation");
             c.opt_reply(opt, NBD_REP_ACK, {1, 2});
         },
         "Unexpected length to ACK response"},
        {[](Conn &c, uint32_t opt) { c.opt_reply(opt, NBD_REP_SERVER); },
         "Unexpected reply type 2 expected 1"},
    };
    for (auto &tc : cases) {
        Outcome o = negotiate("x", [&](Conn &c) {
            c.greet_newstyle(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
            // The structured reply request must be acknowledged first, or the client would not
            // send the context request that the row answers.
            c.opt_reply(c.read_option().opt, NBD_REP_ACK);
            tc.answer(c, c.read_option().opt);
            // Holds the server end open until the client sends its next option or closes, so the
            // script does not hang up while the client is still handling the bad answer.
            c.read_option();
        });
        EXPECT_EQ(o.ret, -EINVAL);
        EXPECT_EQ(o.error, tc.error);
    }
}

TEST(NbdWire, ErrorMapsAndNames)
{
    // Wire numbers are fixed by the protocol and need not equal the host's errno values, so each
    // is mapped explicitly. The last row is a number outside the table: it becomes EINVAL, while
    // its name stays "<unknown>".
    struct {
        int wire, host;
        const char *name;
    } rows[] = {
        {0, 0, "success"},
        {1, EPERM, "EPERM"},
        {5, EIO, "EIO"},
        {12, ENOMEM, "ENOMEM"},
        {22, EINVAL, "EINVAL"},
        {28, ENOSPC, "ENOSPC"},
        {75, EOVERFLOW, "EOVERFLOW"},
        {108, ESHUTDOWN, "ESHUTDOWN"},
        {99, EINVAL, "<unknown>"},
    };
    for (auto &r : rows) {
        EXPECT_EQ(nbd_errno_to_system_errno(r.wire), r.host) << r.wire;
        EXPECT_STREQ(nbd_err_lookup(r.wire), r.name);
    }
    // The way back is not one to one: EROFS shares 1 with EPERM, and EFBIG shares 28 with ENOSPC.
    // EROFS sent over the wire therefore arrives as EPERM. ENOTSUP goes out as 22, the number of
    // EINVAL.
    struct {
        int host, wire;
    } back[] = {{0, 0},           {EIO, 5},     {ENOMEM, 12}, {EPERM, 1},
                {EROFS, 1},       {EFBIG, 28},  {ENOSPC, 28}, {EOVERFLOW, 75},
                {ESHUTDOWN, 108}, {EINVAL, 22}, {ENOTSUP, 22}};
    for (auto &r : back) {
        EXPECT_EQ(system_errno_to_nbd_errno(r.host), r.wire) << r.host;
    }
    // Numbers without an entry must give a printable string and not null, as the lookups feed
    // error messages.
    EXPECT_STREQ(nbd_opt_lookup(4), "<unknown>");
    EXPECT_STREQ(nbd_opt_lookup(NBD_OPT_LIST_META_CONTEXT), "list meta context");
    EXPECT_STREQ(nbd_rep_lookup(NBD_REP_ERR_BLOCK_SIZE_REQD), "block size required");
    EXPECT_STREQ(nbd_cmd_lookup(5), "<unknown>");
    EXPECT_STREQ(nbd_cmd_lookup(NBD_CMD_WRITE_ZEROES), "write zeroes");
    // Bit 15 marks an error chunk. 0x8003 has it set and is named an unknown error; plain 3 does
    // not and is only unknown.
    EXPECT_STREQ(nbd_reply_type_lookup(0x8003), "<unknown error>");
    EXPECT_STREQ(nbd_reply_type_lookup(3), "<unknown>");
    EXPECT_STREQ(nbd_reply_type_lookup(NBD_REPLY_TYPE_ERROR_OFFSET), "error at offset");
    EXPECT_STREQ(nbd_info_lookup(NBD_INFO_BLOCK_SIZE), "block size");
}

TEST(NbdWire, ReplyHeaderReader)
{
    testsupport::init_object_types();
    fakenbd::PairServer server([](Conn &c) {
        // Three messages go out back to back. The chunk has no payload, so reading its header
        // alone leaves the stream at the next one. The last is a bare 4-byte magic, which the
        // reader must reject without waiting for the rest of a header.
        c.simple_reply(0x1122334455667788, 5);
        c.chunk(NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, 9, {});
        Bytes bad;
        fakenbd::put32(bad, 0xdeadbeef);
        c.send(bad);
    });
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(server.client_fd, &error_abort);
    YIOChannel *ioc = YIO_CHANNEL(sioc);
    NBDReply r;
    Error *err = nullptr;
    // 1 means a header was read, 0 an end of stream before any byte of one, and a negative value
    // an error.
    ASSERT_EQ(nbd_receive_reply(ioc, &r, &err), 1);
    EXPECT_TRUE(nbd_reply_is_simple(&r));
    EXPECT_EQ(r.simple.error, 5u);
    // The handle sits in the same field for both reply kinds, so callers can match a reply to its
    // request before looking at its kind.
    EXPECT_EQ(r.handle, 0x1122334455667788u);
    ASSERT_EQ(nbd_receive_reply(ioc, &r, &err), 1);
    EXPECT_TRUE(nbd_reply_is_structured(&r));
    EXPECT_EQ(r.structured.flags, NBD_REPLY_FLAG_DONE);
    EXPECT_EQ(r.handle, 9u);
    EXPECT_EQ(nbd_receive_reply(ioc, &r, &err), -EINVAL);
    EXPECT_EQ(testsupport::take_error(err), "invalid magic (got 0xdeadbeef)");
    EXPECT_EQ(nbd_receive_reply(ioc, &r, &err), 0); /* clean end of stream */
    object_unref(OBJECT(sioc));
}

} // namespace
