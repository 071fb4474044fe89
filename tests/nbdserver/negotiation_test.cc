/*
 * Exports and the negotiation, spoken to by a raw client: the greetings,
 * every option with its replies and refusals, which problems keep the
 * option loop going and which drop the connection.
 */
#include "nbdserver/server_fixture.h"

namespace nbdtest {
namespace {

using ServerNegotiation = ServerTest;

// Names the item in an information reply: its data starts with a two-byte type, which is looked up
// by name. Data shorter than two bytes gives an empty string, so a bare acknowledgement fails the
// comparison instead of being read past its end.
std::string info_type(const OptReply &r)
{
    return r.data.size() >= 2 ? std::string(nbd_info_lookup(nbd_ld16(r.data.data()))) : "";
}

// One connection goes through LIST, INFO twice and GO, and then reads, so each step also shows
// that the one before left the stream aligned. Reply counts are asserted before the replies are
// indexed.
TEST_F(ServerNegotiation, ListInfoAndGoAnswerWithTheExportsItems)
{
    default_export();
    nbd_export_set_description(exp, "a test disk");
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_EQ(c.handshake(), NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);

        ASSERT_TRUE(c.send_option(NBD_OPT_LIST, ""));
        auto rs = c.read_replies();
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].type, NBD_REP_SERVER);
        EXPECT_EQ(rs[0].opt, NBD_OPT_LIST);
        // The payload is the name's length in four bytes, the name, and then the description,
        // which has no length of its own and fills the rest.
        EXPECT_EQ(rs[0].data, RawClient::be32(4) + "disk" + "a test disk");
        EXPECT_EQ(rs[1].type, NBD_REP_ACK);
        EXPECT_EQ(rs[1].data, "");

        /* INFO without a block-size request: the items, then the refusal
         * and no acknowledgement; the advertised minimum is 512. */
        ASSERT_TRUE(c.send_option(NBD_OPT_INFO, RawClient::info_payload("disk", {})));
        rs = c.read_replies();
        ASSERT_EQ(rs.size(), 4u);
        EXPECT_EQ(info_type(rs[0]), "description");
        EXPECT_EQ(rs[0].data.substr(2), "a test disk");
        EXPECT_EQ(info_type(rs[1]), "block size");
        // Two bytes of type and three four-byte sizes make 14: the minimum at offset 2, the
        // preferred size at 6 and the maximum at 10.
        ASSERT_EQ(rs[1].data.size(), 14u);
        EXPECT_EQ(nbd_ld32(rs[1].data.data() + 2), 512u);
        EXPECT_EQ(nbd_ld32(rs[1].data.data() + 6), 4096u);
        EXPECT_LE(nbd_ld32(rs[1].data.data() + 10), (uint32_t)NBD_MAX_BUFFER_SIZE);
        EXPECT_EQ(info_type(rs[2]), "export");
        // Two bytes of type, eight of export size at offset 2 and two of transmission flags at
        // offset 10 make 12.
        ASSERT_EQ(rs[2].data.size(), 12u);
        EXPECT_EQ(nbd_ld64(rs[2].data.data() + 2), 4u << 20);
        EXPECT_EQ(nbd_ld16(rs[2].data.data() + 10), 0x6d);
        EXPECT_EQ(rs[3].type, NBD_REP_ERR_BLOCK_SIZE_REQD);
        EXPECT_EQ(rs[3].data, "request NBD_INFO_BLOCK_SIZE to use this export");

        /* An unknown export: refused, and the loop goes on. */
        ASSERT_TRUE(c.send_option(NBD_OPT_INFO,
                                  RawClient::info_payload("nope", {NBD_INFO_BLOCK_SIZE})));
        rs = c.read_replies();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].type, NBD_REP_ERR_UNKNOWN);
        EXPECT_EQ(rs[0].data, "export 'nope' not present");

        /* GO asking for the name only: a minimum of 1. */
        ASSERT_TRUE(c.send_option(NBD_OPT_GO, RawClient::info_payload("disk", {NBD_INFO_NAME})));
        rs = c.read_replies();
        // The name comes because it was asked for; description, block size and export come
        // unasked, and ACK ends the list. Unlike INFO above, GO is acknowledged although no block
        // size was requested.
        ASSERT_EQ(rs.size(), 5u);
        EXPECT_EQ(info_type(rs[0]), "name");
        EXPECT_EQ(rs[0].data.substr(2), "disk");
        EXPECT_EQ(info_type(rs[1]), "description");
        EXPECT_EQ(nbd_ld32(rs[2].data.data() + 2), 1u);
        EXPECT_EQ(info_type(rs[3]), "export");
        EXPECT_EQ(rs[4].type, NBD_REP_ACK);

        /* Transmission: a read of the pattern. */
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 4096, 512, 0, 77));
        uint64_t handle = 0;
        std::string data;
        EXPECT_EQ(c.read_simple(&handle, 512, &data), 0);
        // The handle sent with the request comes back unchanged, which is how a client matches a
        // reply to its request.
        EXPECT_EQ(handle, 77u);
        EXPECT_EQ(data, read_file(image, 4096, 512));
    });
}

TEST_F(ServerNegotiation, StructuredRepliesOnceAddDontFragment)
{
    default_export();
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.handshake(), 0);
        OptReply r;
        ASSERT_TRUE(c.send_option(NBD_OPT_STRUCTURED_REPLY, ""));
        ASSERT_TRUE(c.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ACK);
        // Asking a second time is an error but not a fatal one: the same connection goes on to GO
        // below.
        ASSERT_TRUE(c.send_option(NBD_OPT_STRUCTURED_REPLY, ""));
        ASSERT_TRUE(c.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ERR_INVALID);
        EXPECT_EQ(r.data, "structured reply already negotiated");
        ASSERT_TRUE(c.send_option(NBD_OPT_GO, RawClient::info_payload("disk", {})));
        auto rs = c.read_replies();
        // No name was asked for and no description was set, so the replies are block size, export
        // and ACK, and the flags are read from rs[1].
        ASSERT_EQ(rs.size(), 3u);
        // This is 0x6d, the flags without structured replies, with the don't-fragment bit 0x80
        // added. The bit appears only after the negotiation, so the flags depend on the options
        // that came before GO.
        EXPECT_EQ(nbd_ld16(rs[1].data.data() + 10), 0xed);
        EXPECT_EQ(rs[2].type, NBD_REP_ACK);
    });
}

// The cases run on one connection after structured replies are negotiated, since before that the
// option is refused. The last part shows that a later SET replaces an earlier selection.
TEST_F(ServerNegotiation, MetaContextQueries)
{
    default_export();
    struct Case {
        uint32_t opt;
        std::vector<std::string> queries;
        // True if base:allocation comes back. LIST matches an empty query list and the bare
        // namespace "base:", while SET selects nothing for either and needs the full name.
        // Prefixes such as "ba", longer names and other namespaces match nothing, yet are no
        // error: the answer is then a plain ACK.
        bool listed;
    } cases[] = {
        {NBD_OPT_LIST_META_CONTEXT, {}, true},
        {NBD_OPT_LIST_META_CONTEXT, {"base:"}, true},
        {NBD_OPT_SET_META_CONTEXT, {"base:"}, false},
        {NBD_OPT_SET_META_CONTEXT, {}, false},
        {NBD_OPT_SET_META_CONTEXT, {"base:allocation"}, true},
        {NBD_OPT_LIST_META_CONTEXT, {"ba", "other:dirty", "base:allocatio", "base:allocationX"},
         false},
        {NBD_OPT_SET_META_CONTEXT, {"other:allocation", "base:allocation"}, true},
    };
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.handshake(), 0);
        OptReply r;

        /* Before structured replies: refused. */
        ASSERT_TRUE(c.send_option(NBD_OPT_SET_META_CONTEXT,
                                  RawClient::meta_payload("disk", {"base:allocation"})));
        ASSERT_TRUE(c.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ERR_INVALID);
        EXPECT_EQ(r.data, std::string("request option '") +
                              nbd_opt_lookup(NBD_OPT_SET_META_CONTEXT) +
                              "' when structured reply is not negotiated");

        ASSERT_TRUE(c.send_option(NBD_OPT_STRUCTURED_REPLY, ""));
        ASSERT_TRUE(c.read_reply(&r));

        for (const Case &k : cases) {
            ASSERT_TRUE(c.send_option(k.opt, RawClient::meta_payload("disk", k.queries)));
            auto rs = c.read_replies();
            // A match gives one META_CONTEXT reply and the ACK; without a match the ACK stands
            // alone. Two queries of which one matches, as in the last case, still give one
            // context.
            ASSERT_EQ(rs.size(), k.listed ? 2u : 1u) << k.opt << " " << k.queries.size();
            if (k.listed) {
                EXPECT_EQ(rs[0].type, NBD_REP_META_CONTEXT);
                // The data is a four-byte context id, 0 for both LIST and SET, followed by the
                // name.
                EXPECT_EQ(rs[0].data, RawClient::be32(0) + "base:allocation");
            }
            EXPECT_EQ(rs.back().type, NBD_REP_ACK);
        }

        ASSERT_TRUE(c.send_option(NBD_OPT_LIST_META_CONTEXT,
                                  RawClient::meta_payload("nope", {"base:allocation"})));
        ASSERT_TRUE(c.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ERR_UNKNOWN);
        EXPECT_EQ(r.data, "export 'nope' not present");

        /* The last SET selected nothing: block status is refused. */
        ASSERT_TRUE(c.send_option(NBD_OPT_SET_META_CONTEXT, RawClient::meta_payload("disk", {})));
        // A single reply is the ACK, so no context is selected any more, although the last case in
        // the table had selected one.
        ASSERT_EQ(c.read_replies().size(), 1u);
        ASSERT_TRUE(c.send_option(NBD_OPT_GO, RawClient::info_payload("disk", {})));
        ASSERT_EQ(c.read_replies().back().type, NBD_REP_ACK);
        ASSERT_TRUE(c.send_request(NBD_CMD_BLOCK_STATUS, 0, 4096, 0, 5));
        Chunk ch;
        // With structured replies negotiated the refusal arrives as an error chunk, not as a
        // simple reply, and carries a message besides the error number.
        ASSERT_TRUE(c.read_chunk(&ch));
        uint32_t err = 0;
        std::string msg;
        ASSERT_TRUE(parse_error_chunk(ch, &err, &msg));
        EXPECT_EQ(err, (uint32_t)NBD_EINVAL);
        EXPECT_EQ(msg, "CMD_BLOCK_STATUS not negotiated");
        EXPECT_EQ(ch.handle, 5u);
    });
}

/* A selection holds only for the export it was made for. */
TEST_F(ServerNegotiation, MetaContextSelectionFollowsTheExportName)
{
    default_export();
    // A second export of the same node, 1 MiB long. This test holds the creator's reference to it
    // and gives it back at the end.
    NBDExport *other = nbd_export_new(bs, 0, 1 << 20, 0, nullptr, false, nullptr, &error_abort);
    nbd_export_set_name(other, "other");
    serve_while([&] {
        // GO ends the negotiation, so each name needs a connection of its own. Both select the
        // context for "disk"; entering "other" must drop that selection, and its block status
        // request ends in an error chunk.
        for (const char *go_name : {"disk", "other"}) {
            RawClient c;
            ASSERT_TRUE(c.connect_to(port));
            ASSERT_GE(c.handshake(), 0);
            OptReply r;
            ASSERT_TRUE(c.send_option(NBD_OPT_STRUCTURED_REPLY, ""));
            ASSERT_TRUE(c.read_reply(&r));
            ASSERT_TRUE(c.send_option(NBD_OPT_SET_META_CONTEXT,
                                      RawClient::meta_payload("disk", {"base:allocation"})));
            ASSERT_EQ(c.read_replies().size(), 2u);
            ASSERT_TRUE(c.send_option(NBD_OPT_GO, RawClient::info_payload(go_name, {})));
            ASSERT_EQ(c.read_replies().back().type, NBD_REP_ACK);
            ASSERT_TRUE(c.send_request(NBD_CMD_BLOCK_STATUS, 0, 4096, 0, 1));
            Chunk ch;
            ASSERT_TRUE(c.read_chunk(&ch));
            EXPECT_EQ(ch.type, std::string(go_name) == "disk" ? NBD_REPLY_TYPE_BLOCK_STATUS
                                                              : NBD_REPLY_TYPE_ERROR)
                << go_name;
        }
    });
    // Closing comes first, then the loop runs until the clients have gone, and the reference is
    // dropped last because the wait still reads the client list through it.
    nbd_export_close(other);
    pump_until([&] { return other->clients.empty(); }, 30000);
    nbd_export_put(other);
}

TEST_F(ServerNegotiation, AnsweredProblemsKeepTheLoopGoing)
{
    default_export();
    // The length cases, worked out: a name length of 300 is over the limit even though 300 bytes
    // follow; a length of 10 is followed by 4 bytes; a count of 3 items is followed by one; "ab"
    // is too short to hold the four-byte length; and "junk" is 4 bytes more than a complete
    // payload.
    struct Case {
        uint32_t opt;
        std::string payload;
        uint32_t type;
        std::string text;
    } cases[] = {
        {NBD_OPT_LIST, "x", NBD_REP_ERR_INVALID, "option 'list' has unexpected length"},
        {NBD_OPT_STARTTLS, "", NBD_REP_ERR_POLICY, "TLS not configured"},
        {NBD_OPT_STARTTLS, "xy", NBD_REP_ERR_INVALID, "option 'starttls' has unexpected length"},
        {NBD_OPT_STRUCTURED_REPLY, "z", NBD_REP_ERR_INVALID,
         "option 'structured reply' has unexpected length"},
        {4, "abc", NBD_REP_ERR_UNSUP, "Unsupported option 4 (<unknown>)"},
        {0xdeadbeef, std::string(1000, 'q'), NBD_REP_ERR_UNSUP,
         "Unsupported option 3735928559 (<unknown>)"},
        {NBD_OPT_GO, RawClient::be32(300) + std::string(300, 'n') + RawClient::be16(0),
         NBD_REP_ERR_INVALID, "Invalid name length: 300"},
        {NBD_OPT_GO, RawClient::be32(10) + "disk", NBD_REP_ERR_INVALID,
         "Inconsistent lengths in option go"},
        {NBD_OPT_INFO, RawClient::be32(4) + "disk" + RawClient::be16(3) + RawClient::be16(1),
         NBD_REP_ERR_INVALID, "Inconsistent lengths in option info"},
        {NBD_OPT_GO, RawClient::info_payload("disk", {}) + "junk", NBD_REP_ERR_INVALID,
         "option 'go' has unexpected length"},
        {NBD_OPT_GO, "ab", NBD_REP_ERR_INVALID, "Inconsistent lengths in option go"},
    };
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.handshake(), 0);
        // The cases share one connection, so the server must consume each refused payload in full,
        // such as the 1000 bytes of the unknown option. Any byte left over would be taken for the
        // next option's header.
        for (const Case &k : cases) {
            ASSERT_TRUE(c.send_option(k.opt, k.payload));
            OptReply r;
            ASSERT_TRUE(c.read_reply(&r)) << k.text;
            EXPECT_EQ(r.opt, k.opt);
            EXPECT_EQ(r.type, k.type) << k.text;
            EXPECT_EQ(r.data, k.text);
        }
        /* Still in the option loop. */
        ASSERT_TRUE(c.send_option(NBD_OPT_LIST, ""));
        EXPECT_EQ(c.read_replies().size(), 2u);
    });
}

// Each case gets a fresh connection, since the server ends it. The closes are then counted as
// closes before the end of negotiation, ABORT included, although that one is acknowledged first.
TEST_F(ServerNegotiation, FatalProblemsDropTheConnection)
{
    default_export();
    struct Case {
        const char *what;
        uint32_t client_flags;
        // Written as raw bytes so that broken headers can be sent. A header is the eight-byte
        // magic, here as two big-endian words, then option and length, 16 bytes in all. The
        // bad-magic case fills exactly one header, and the oversized option sends no payload, so
        // its length field alone must end the connection.
        std::string bytes; /* after the client flags */
        uint32_t ack_first; /* an option acknowledged before the close, or 0 */
    } cases[] = {
        {"unknown client flags", 0x7, "", 0},
        {"bad option magic", 3, std::string(16, 'x'), 0},
        {"option longer than 32 MiB", 3,
         RawClient::be32(0x49484156) + RawClient::be32(0x454F5054) +
             RawClient::be32(NBD_OPT_GO) + RawClient::be32(NBD_MAX_BUFFER_SIZE + 1),
         0},
        {"export name unknown", 3,
         RawClient::be32(0x49484156) + RawClient::be32(0x454F5054) +
             RawClient::be32(NBD_OPT_EXPORT_NAME) + RawClient::be32(4) + "nope",
         0},
        {"export name too long", 3,
         RawClient::be32(0x49484156) + RawClient::be32(0x454F5054) +
             RawClient::be32(NBD_OPT_EXPORT_NAME) + RawClient::be32(300) +
             std::string(300, 'a'),
         0},
        {"not fixed new style: LIST", 0,
         RawClient::be32(0x49484156) + RawClient::be32(0x454F5054) +
             RawClient::be32(NBD_OPT_LIST) + RawClient::be32(0),
         0},
        {"abort", 3,
         RawClient::be32(0x49484156) + RawClient::be32(0x454F5054) +
             RawClient::be32(NBD_OPT_ABORT) + RawClient::be32(0),
         NBD_OPT_ABORT},
    };
    serve_while([&] {
        for (const Case &k : cases) {
            RawClient c;
            ASSERT_TRUE(c.connect_to(port));
            ASSERT_GE(c.handshake(k.client_flags), 0);
            ASSERT_TRUE(c.write_str(k.bytes));
            if (k.ack_first) {
                OptReply r;
                ASSERT_TRUE(c.read_reply(&r)) << k.what;
                EXPECT_EQ(r.opt, k.ack_first);
                EXPECT_EQ(r.type, NBD_REP_ACK);
            }
            EXPECT_TRUE(c.closed_by_server()) << k.what;
        }
    });
    // A peer can see the end of its connection before the server has finished its own close, so
    // the loop runs on until the count matches the seven cases. A timeout shows up in the check
    // below.
    pump_until([&] { return closed_early == 7; }, 10000);
    EXPECT_EQ(closed_early, 7);
    EXPECT_EQ(closed_negotiated, 0);
}

// EXPORT_NAME has no reply header: the server sends size and flags, perhaps padding, and goes
// straight to transmission.
TEST_F(ServerNegotiation, ExportNameRepliesWithOrWithoutPadding)
{
    default_export(1 << 20, NBD_FLAG_READ_ONLY);
    struct Case {
        uint32_t client_flags;
        // Eight bytes of size and two of flags make 10; 124 zero bytes of padding make it 134.
        // Only the no-zeroes flag decides this, as the four combinations show.
        size_t reply_len;
    } cases[] = {{NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES, 10},
                 {NBD_FLAG_C_FIXED_NEWSTYLE, 134},
                 {0, 134},
                 {NBD_FLAG_C_NO_ZEROES, 10}};
    serve_while([&] {
        for (const Case &k : cases) {
            RawClient c;
            ASSERT_TRUE(c.connect_to(port));
            ASSERT_GE(c.handshake(k.client_flags), 0);
            ASSERT_TRUE(c.send_option(NBD_OPT_EXPORT_NAME, "disk"));
            // Reads exactly the expected length. If the server padded when it should not, the
            // surplus would be taken for the start of the read reply below.
            std::string rep = c.read_str(k.reply_len);
            ASSERT_EQ(rep.size(), k.reply_len);
            EXPECT_EQ(nbd_ld64(rep.data()), 1u << 20);
            EXPECT_EQ(nbd_ld16(rep.data() + 8), 0x6d | NBD_FLAG_READ_ONLY);
            // For the short reply, substr(10) starts at the end of the string, which is allowed
            // and gives an empty string.
            EXPECT_EQ(rep.substr(10), std::string(k.reply_len - 10, '\0'));
            /* Transmission follows at once. */
            ASSERT_TRUE(c.send_request(NBD_CMD_READ, 0, 16, 0, 9));
            std::string data;
            EXPECT_EQ(c.read_simple(nullptr, 16, &data), 0);
            EXPECT_EQ(data, read_file(image, 0, 16));
        }
    });
}

TEST_F(ServerNegotiation, OldStyleGreetingForAClientMadeForAnExport)
{
    default_export(1 << 20);
    // Must be set before the client connects: with it the server sends the old greeting, and there
    // is no option phase.
    client_export = exp;
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        // The greeting is 8 bytes of "NBDMAGIC", 8 of magic, 8 of size, 4 of flags and 124 zeroes:
        // 152 in all. No client flags go back, and the next thing sent is a request.
        std::string g = c.read_str(152);
        ASSERT_EQ(g.size(), 152u);
        EXPECT_EQ(g.substr(0, 8), "NBDMAGIC");
        EXPECT_EQ(nbd_ld64(g.data() + 8), NBD_OLDSTYLE_MAGIC);
        EXPECT_EQ(nbd_ld64(g.data() + 16), 1u << 20);
        EXPECT_EQ(nbd_ld32(g.data() + 24), 0x6du);
        EXPECT_EQ(g.substr(28), std::string(124, '\0'));
        ASSERT_TRUE(c.send_request(NBD_CMD_READ, 512, 8, 0, 3));
        std::string data;
        EXPECT_EQ(c.read_simple(nullptr, 8, &data), 0);
        EXPECT_EQ(data, read_file(image, 512, 8));
    });
}

/* ---- exports without the network ---- */

int export_closed_calls = 0;
// Close callback given to the exports below; the counter shows when closing took effect. It is a
// global because the callback gets nothing but the export, so the test resets it first.
void count_export_close(NBDExport *)
{
    export_closed_calls++;
}

TEST_F(ServerNegotiation, ExportsAreListedSizedAndReleased)
{
    image = path("odd.raw");
    make_raw(image, 1000);
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "raw");
    bs = bdrv_open(image.c_str(), nullptr, opts, BDRV_O_READ_WRITE, &error_abort);
    ASSERT_NE(bs, nullptr);

    export_closed_calls = 0;
    NBDExport *a = nbd_export_new(bs, 0, -1, 0, count_export_close, false, nullptr, &error_abort);
    NBDExport *b = nbd_export_new(bs, 0, 700, NBD_FLAG_READ_ONLY, count_export_close, true,
                                  nullptr, &error_abort);
    NBDExport *c = nbd_export_new(bs, 0, 1000, 0, count_export_close, false, nullptr,
                                  &error_abort);
    // A size of -1 means the whole backend, so this is compared with its length. The sizes 700 and
    // 1000 are rounded down to a multiple of 512, which gives 512 for both.
    EXPECT_EQ(a->size, blk_getlength(a->blk));
    EXPECT_EQ(b->size, 512);
    EXPECT_EQ(c->size, 512);
    // This export was never named, so it is not in the list and the creator's reference is its
    // last: dropping it closes the export at once.
    nbd_export_put(c);
    EXPECT_EQ(export_closed_calls, 1);
    EXPECT_EQ(nbd_export_get_blockdev(a), a->blk);

    nbd_export_set_name(a, "a");
    nbd_export_set_name(b, "b");
    EXPECT_EQ(nbd_export_find("a"), a);
    EXPECT_EQ(nbd_export_find("b"), b);
    EXPECT_EQ(nbd_export_find("c"), nullptr);
    nbd_export_set_name(b, "c");
    EXPECT_EQ(nbd_export_find("b"), nullptr);
    EXPECT_EQ(nbd_export_find("c"), b);
    // One reference is the creator's and one the list's. Renaming keeps the count at 2, because
    // the export stays listed under the new name.
    EXPECT_EQ(b->refcount, 2);

    /* Safe removal without clients closes; the list's reference goes. */
    nbd_export_remove(b, NBD_SERVER_REMOVE_MODE_SAFE, &error_abort);
    EXPECT_EQ(nbd_export_find("c"), nullptr);
    EXPECT_EQ(b->refcount, 1);
    nbd_export_put(b);
    EXPECT_EQ(export_closed_calls, 2);

    /* The creator's last reference of a listed export closes and frees it. */
    EXPECT_EQ(a->refcount, 2);
    // Leaves the list's reference, so the export can still be found. From here on the test looks
    // it up by name, as the closing below frees it.
    nbd_export_put(a);
    EXPECT_EQ(nbd_export_find("a"), a);
    nbd_export_close_all();
    EXPECT_EQ(nbd_export_find("a"), nullptr);
    EXPECT_EQ(export_closed_calls, 3);
    nbd_export_close_all(); /* nothing left */

    /* Removing the node from the eject backend closes the export. */
    BlockBackend *eject = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(eject, bs, &error_abort), 0);
    NBDExport *d = nbd_export_new(bs, 0, -1, 0, count_export_close, false, eject, &error_abort);
    nbd_export_set_name(d, "d");
    // The export was tied to this backend at creation. Taking the node out closes it and drops the
    // list's reference, which leaves the creator's.
    blk_remove_bs(eject);
    EXPECT_EQ(nbd_export_find("d"), nullptr);
    EXPECT_EQ(d->refcount, 1);
    nbd_export_put(d);
    EXPECT_EQ(export_closed_calls, 4);
    blk_unref(eject);
}

TEST_F(ServerNegotiation, RemoveIsRefusedInSafeModeWhileClientsAreAttached)
{
    default_export();
    // Shared with the peer thread: it sets "attached" once its negotiation is over, and waits for
    // "release" before it looks for the end of the connection.
    std::atomic<bool> attached{false}, release{false};
    std::thread th([&] {
        RawClient c;
        if (c.connect_to(port) && c.go() >= 0) {
            attached = true;
            while (!release) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(c.closed_by_server());
        }
        attached = true;
    });
    // Both sides must be ready: the peer has finished GO, and the server has put the client on the
    // export's list. The refusal below depends on that list not being empty.
    ASSERT_TRUE(pump_until([&] { return attached.load() && !exp->clients.empty(); }, 30000));
    Error *err = nullptr;
    nbd_export_remove(exp, NBD_SERVER_REMOVE_MODE_SAFE, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "export 'disk' still in use");
    EXPECT_NE(err->hint, nullptr);
    error_free(err);
    EXPECT_EQ(nbd_export_find("disk"), exp);

    /* Closing every export leaves the list empty and the client closing. */
    NBDClient *client = exp->clients.first;
    // An extra reference keeps the client valid across the close, so that its closing state can be
    // read. It is given back before the loop runs until the list is empty.
    nbd_client_get(client);
    nbd_export_close_all();
    EXPECT_EQ(nbd_export_find("disk"), nullptr);
    EXPECT_TRUE(nbd_client_is_closing(client));
    nbd_client_put(client);
    release = true;
    pump_until([&] { return exp->clients.empty(); }, 30000);
    th.join();
    EXPECT_EQ(closed_negotiated, 1);
}

} // namespace
} // namespace nbdtest
