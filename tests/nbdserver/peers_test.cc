/*
 * The server against independent NBD clients: nbdinfo (what we announce),
 * nbdcopy (whole exports both ways), nbdsh scripts (structured reads,
 * block status of a sparse qcow2 export, trims and zero writes, TLS), and
 * sixteen clients at once on disjoint ranges of one node.
 */
#include "nbdserver/server_fixture.h"

#include "tls/tls-test.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ylist.h"

namespace nbdtest {
namespace {

using ServerPeers = ServerTest;

// Compares two files byte by byte. The lengths are compared before memcmp, so it stays within both
// buffers, and a file that can't be read counts as different. The pointers start as null because
// the second file is not read if the first fails, and g_free accepts null.
bool files_equal(const std::string &a, const std::string &b)
{
    gchar *da = nullptr, *db = nullptr;
    gsize la = 0, lb = 0;
    bool ok = g_file_get_contents(a.c_str(), &da, &la, nullptr) &&
              g_file_get_contents(b.c_str(), &db, &lb, nullptr) && la == lb &&
              memcmp(da, db, la) == 0;
    g_free(da);
    g_free(db);
    return ok;
}

TEST_F(ServerPeers, NbdinfoListsWhatWeAnnounce)
{
    TESTPEER_REQUIRE_TOOL("nbdinfo");
    default_export(8 << 20);
    nbd_export_set_description(exp, "eight megabytes");
    testtool::Tool t = run_peer({"nbdinfo", "--json", uri()});
    ASSERT_EQ(t.status, 0) << t.out;
    // The tool's output has its error stream appended after this marker, which would spoil the
    // JSON. Without the marker find gives npos, and substr then takes the whole text.
    size_t json_end = t.out.find("\n[stderr]");
    std::string json = t.out.substr(0, json_end);
    Error *err = nullptr;
    YObject *obj = yobject_from_json(json.c_str(), &err);
    ASSERT_NE(obj, nullptr) << testsupport::take_error(err) << "\n" << t.out;
    YDict *top = yobject_to<YDict>(obj);
    ASSERT_NE(top, nullptr) << t.out;
    EXPECT_STREQ(ydict_get_try_str(top, "protocol"), "newstyle-fixed") << t.out;
    YList *exports = ydict_get_ylist(top, "exports");
    ASSERT_NE(exports, nullptr) << t.out;
    YDict *e = yobject_to<YDict>(ylist_peek(exports));
    ASSERT_NE(e, nullptr) << t.out;
    EXPECT_STREQ(ydict_get_try_str(e, "export-name"), "disk") << t.out;
    EXPECT_STREQ(ydict_get_try_str(e, "description"), "eight megabytes") << t.out;
    // The defaults in these lookups are chosen to fail: -1 for numbers, false where true is
    // expected and true where false is. A key missing from the output can't pass as the right
    // answer.
    EXPECT_EQ(ydict_get_try_int(e, "export-size", -1), 8 << 20) << t.out;
    EXPECT_FALSE(ydict_get_try_bool(e, "is_read_only", true)) << t.out;
    EXPECT_TRUE(ydict_get_try_bool(e, "can_flush", false)) << t.out;
    EXPECT_TRUE(ydict_get_try_bool(e, "can_fua", false)) << t.out;
    EXPECT_TRUE(ydict_get_try_bool(e, "can_trim", false)) << t.out;
    EXPECT_TRUE(ydict_get_try_bool(e, "can_zero", false)) << t.out;
    // Don't-fragment is offered only with structured replies, so this also shows that the tool
    // negotiated them.
    EXPECT_TRUE(ydict_get_try_bool(e, "can_df", false)) << t.out;
    EXPECT_FALSE(ydict_get_try_bool(e, "can_multi_conn", true)) << t.out;
    EXPECT_EQ(ydict_get_try_int(e, "block_size_preferred", -1), 4096) << t.out;
    YList *contexts = ydict_get_ylist(e, "contexts");
    ASSERT_NE(contexts, nullptr) << t.out;
    ASSERT_EQ(ylist_size(contexts), 1u) << t.out;
    EXPECT_STREQ(yobject_to<YString>(ylist_peek(contexts))->string, "base:allocation") << t.out;
    // The dictionaries, lists and strings above are reached through this object, so it is released
    // after their last use.
    yobject_decref(obj);

    /* The listing (LIST, then INFO of each export). */
    t = run_peer({"nbdinfo", "--list", "nbd://127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("export=\"disk\""), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("eight megabytes"), std::string::npos) << t.out;
}

/* Whether connections share one view is the host's promise: announced
 * only for an export created with it. nbdcopy's defaults then read over
 * several connections at once. */
TEST_F(ServerPeers, MultiConnectionOnlyWhenTheHostAsksForIt)
{
    TESTPEER_REQUIRE_TOOL("nbdinfo");
    TESTPEER_REQUIRE_TOOL("nbdcopy");
    // The flags given to the export and the text expected from nbdinfo. The third case shows that
    // read-only and multi-connection are announced together.
    struct Case {
        uint16_t nbdflags;
        const char *can_multi_conn;
    };
    // Each round creates its own export and server and stops them at the end, so that the next can
    // start afresh. The same output path is copied to again each time.
    for (Case c : {Case{0, "false"}, Case{NBD_FLAG_CAN_MULTI_CONN, "true"},
                   Case{NBD_FLAG_READ_ONLY | NBD_FLAG_CAN_MULTI_CONN, "true"}}) {
        SCOPED_TRACE(c.nbdflags);
        default_export(32 << 20, c.nbdflags);
        testtool::Tool t = run_peer({"nbdinfo", uri()});
        ASSERT_EQ(t.status, 0) << t.out;
        EXPECT_NE(t.out.find(std::string("can_multi_conn: ") + c.can_multi_conn), std::string::npos)
            << t.out;
        std::string out = path("out.raw");
        t = run_peer({"nbdcopy", uri(), out});
        ASSERT_EQ(t.status, 0) << t.out;
        EXPECT_TRUE(files_equal(out, image));
        stop_server();
    }
}

// First the export is copied to a file, then a file with other content is copied over the export.
// The second comparison could not pass on the old pattern alone.
TEST_F(ServerPeers, NbdcopyCopiesAWholeExportOutAndIn)
{
    TESTPEER_REQUIRE_TOOL("nbdcopy");
    default_export(64 << 20);
    std::string out = path("out.raw");
    testtool::Tool t = run_peer({"nbdcopy", uri(), out});
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(files_equal(out, image));

    std::string in = path("in.raw");
    make_raw(in, 64 << 20, false);
    {
        /* Other content than the export's: a byte pattern with a hole. */
        int fd = open(in.c_str(), O_RDWR);
        std::vector<char> buf(1 << 20);
        // Every third MiB from 0 to 63 is written, 22 of the 64, and the other 42 stay as make_raw
        // left them. The bytes depend on mb, so blocks copied to the wrong place differ.
        for (int mb = 0; mb < 64; mb += 3) {
            for (size_t i = 0; i < buf.size(); i++) {
                buf[i] = (char)(i * 31 + mb);
            }
            ASSERT_EQ(pwrite(fd, buf.data(), buf.size(), (off_t)mb << 20), (ssize_t)buf.size());
        }
        close(fd);
    }
    t = run_peer({"nbdcopy", in, uri()});
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(files_equal(in, image));
}

/* The command line of nbdsh running `script`. The shell runs the python
 * of the system, where the library's binding is installed, even when
 * another python comes first on PATH. */
std::vector<std::string> nbdsh_args(const std::string &script)
{
    // PATH may be unset, in which case nothing is added after the two system directories. The
    // variable is set through env, so it applies to nbdsh and the python it starts and not to this
    // process.
    const char *path = g_getenv("PATH");
    return {"env", std::string("PATH=/usr/bin:/bin:") + (path ? path : ""), "nbdsh", "-c",
            script};
}

/* Runs a python script in nbdsh; "URI" in it is replaced by the export's. */
testtool::Tool nbdsh(ServerPeers *t, const std::string &script, const std::string &u)
{
    std::string s = script;
    // The search starts from the beginning after each replacement, so the inserted text must not
    // contain "URI" itself, or the loop would not end. The mark is replaced wherever it stands in
    // the script, comments included.
    for (size_t at; (at = s.find("URI")) != std::string::npos;) {
        s.replace(at, 3, u);
    }
    return t->run_peer(nbdsh_args(s));
}

TEST_F(ServerPeers, NbdshStructuredReadsAndBlockStatusOfASparseQcow2)
{
    TESTPEER_REQUIRE_TOOL("nbdsh");
    /* 2 MiB, clusters of data at 0, 192 KiB and 1 MiB. */
    sparse_qcow2(2 << 20, {0, 196608, 1 << 20});
    // The map follows from 64 KiB clusters: data at 0, hole for 131072 bytes, data at 196608, hole
    // for 786432, data at 1048576, hole for 983040, which ends at 2 MiB. State 3 is hole and zero
    // together, 0 is data. The read of 327680 bytes covers data, two clusters of hole, data, and
    // one more cluster of hole. Strict mode is switched off before the read past the end, because
    // the library would otherwise refuse it and the server would not be asked.
    testtool::Tool t = nbdsh(this, R"(
import nbd
h.add_meta_context("base:allocation")
h.connect_uri("URI")
assert h.get_structured_replies_negotiated()
assert h.can_meta_context("base:allocation")
assert h.can_df()
size = h.get_size()
assert size == 2 << 20

# The whole map, one extent per reply.
ext = []
off = 0
def cb(meta, offset, entries, err):
    assert meta == "base:allocation"
    assert len(entries) == 2
    ext.append((offset, entries[0], entries[1]))
while off < size:
    h.block_status(size - off, off, cb)
    assert ext[-1][0] == off
    off += ext[-1][1]
want = [(0, 65536, 0), (65536, 131072, 3), (196608, 65536, 0),
        (262144, 786432, 3), (1048576, 65536, 0), (1114112, 983040, 3)]
assert ext == want, ext

# A structured read across data and holes: chunks cover it in order.
chunks = []
def chunk(buf, offset, status, err):
    chunks.append((offset, status, len(buf), bytes(buf)))
buf = h.pread_structured(327680, 0, chunk)
assert buf == b"D" * 65536 + bytes(131072) + b"D" * 65536 + bytes(65536), "content"
assert any(c[1] == nbd.READ_HOLE for c in chunks), chunks
assert any(c[1] == nbd.READ_DATA for c in chunks), chunks
pos = 0
for c in sorted(chunks):
    assert c[0] == pos
    pos += c[2]
assert pos == 327680

# With DF: one data chunk.
chunks.clear()
h.pread_structured(327680, 0, chunk, nbd.CMD_FLAG_DF)
assert len(chunks) == 1 and chunks[0][1] == nbd.READ_DATA

# Past the end: refused by the server with EINVAL, the connection stays.
h.set_strict_mode(0)
try:
    h.pread(1024, size - 512)
    assert False
except nbd.Error as e:
    assert e.errno == "EINVAL", e.errno
assert h.pread(512, size - 512) == bytes(512)
h.shutdown()
)",
                             uri());
    EXPECT_EQ(t.status, 0) << t.out;
}

TEST_F(ServerPeers, NbdshTrimsAndZeroWrites)
{
    TESTPEER_REQUIRE_TOOL("nbdsh");
    // Four clusters of data in a row: the first is left alone, the second zeroed, the third zeroed
    // without a hole, and the fourth trimmed.
    sparse_qcow2(1 << 20, {0, 65536, 131072, 196608});
    // The read of 131072 bytes at 65536 covers the two zeroed clusters and stops before the
    // trimmed one, whose content a trim does not promise. Bit 2 of the block status means that the
    // range reads as zeroes. The refused zero write starts 256 bytes before the end and is 512
    // long, so 256 bytes lie outside.
    testtool::Tool t = nbdsh(this, R"(
import nbd
h.add_meta_context("base:allocation")
h.connect_uri("URI")
assert h.can_trim() and h.can_zero() and h.can_fua()
h.zero(65536, 65536)                           # may unmap
h.zero(65536, 131072, nbd.CMD_FLAG_NO_HOLE | nbd.CMD_FLAG_FUA)
h.trim(65536, 196608, nbd.CMD_FLAG_FUA)
h.flush()
assert h.pread(65536, 0) == b"D" * 65536
assert h.pread(131072, 65536) == bytes(131072)
got = []
h.block_status(65536, 65536, lambda m, o, e, err: got.append(e))
assert got[0][1] & 2, got                      # reads as zeroes
h.set_strict_mode(0)
try:
    h.zero(512, (1 << 20) - 256)
    assert False
except nbd.Error as e:
    assert e.errno == "EINVAL"
h.shutdown()
)",
                             uri());
    EXPECT_EQ(t.status, 0) << t.out;
    /* Through the server's view of the image after the clients left. */
    std::string msg;
    // The server has the image open, so it is stopped before a second backend opens the file.
    stop_server();
    BlockBackend *blk = testimg::open_backend(image, "qcow2", 0, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    std::vector<char> buf(262144);
    // Reads all four clusters but checks only the first three. As in the script, the content of
    // the trimmed cluster is left open.
    ASSERT_EQ(blk_pread(blk, 0, buf.data(), (int)buf.size()), (int)buf.size());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 65536, [](char c) { return c == 'D'; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 65536, buf.begin() + 196608,
                            [](char c) { return c == 0; }));
    blk_unref(blk);
}

TEST_F(ServerPeers, NbdshWithoutStructuredRepliesGetsSimpleOnes)
{
    TESTPEER_REQUIRE_TOOL("nbdsh");
    default_export(1 << 20);
    // The refused write starts 2048 bytes before the end and is 4096 long. The read of length 0
    // needs strict mode off, since the library would refuse it on its own. IMAGE is a second mark,
    // replaced below, that lets the script compare with the file itself.
    std::string script = R"(
import nbd
h.set_request_structured_replies(False)
h.connect_uri("URI")
assert not h.get_structured_replies_negotiated()
assert not h.can_df()
assert h.pread(4096, 0) == open("IMAGE", "rb").read(4096)
h.set_strict_mode(0)
assert h.pread(0, 4096) == b""
h.pwrite(b"x" * 4096, 8192, nbd.CMD_FLAG_FUA)
try:
    h.pwrite(b"y" * 4096, (1 << 20) - 2048)
    assert False
except nbd.Error as e:
    assert e.errno == "EINVAL"
h.shutdown()
)";
    // Replaces the first occurrence, and the script has just one. A second mark would stay in the
    // text.
    script.replace(script.find("IMAGE"), 5, image);
    testtool::Tool t = nbdsh(this, script, uri());
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(read_file(image, 8192, 4), "xxxx");
}

/* ---- TLS ---- */

class ServerPeersTls : public ServerPeers {
protected:
    // Without the test certificates the test is skipped, and tlscreds then stays unset. The base
    // class comes first, so the fixture is ready before credentials are added to it. With
    // verify-peer the server also demands a certificate from the client.
    void SetUp() override
    {
        ServerPeers::SetUp();
        std::string why;
        pkidir = tlstest::pki(&why);
        if (pkidir.empty()) {
            GTEST_SKIP() << why;
        }
        tlscreds = tlstest::x509("server", pkidir + "/server", {{"verify-peer", "yes"}});
    }
    void TearDown() override
    {
        // The base class shuts the server side down first, while the credentials still exist, and
        // they are released after that. TearDown also runs after a skip in SetUp, hence the check
        // below.
        ServerPeers::TearDown();
        if (tlscreds) {
            tlstest::unref(tlscreds);
        }
    }
    // Directory of the test certificates, with one subdirectory for each role: "server", "client"
    // and "client-ca-only". Empty if they could not be made.
    std::string pkidir;
};

TEST_F(ServerPeersTls, CertificatesAreRequiredAndChecked)
{
    TESTPEER_REQUIRE_TOOL("nbdsh");
    TESTPEER_REQUIRE_TOOL("certtool");
    default_export(1 << 20);
    // Ends in an open parameter, so each client completes the address with its own certificate
    // directory.
    std::string base = "nbds://127.0.0.1:" + std::to_string(port) + "/disk?tls-certificates=";

    /* With the client certificate: reads, writes and block status. */
    testtool::Tool t = nbdsh(this, R"(
import nbd
h.set_uri_allow_local_file(True)
h.add_meta_context("base:allocation")
h.connect_uri("URI")
assert h.get_tls_negotiated()
assert h.get_structured_replies_negotiated()
h.pwrite(b"T" * 65536, 65536)
assert h.pread(65536, 65536) == b"T" * 65536
h.shutdown()
)",
                             base + pkidir + "/client");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(read_file(image, 65536, 4), "TTTT");

    /* Trusting the CA but without a certificate of its own: refused. */
    t = nbdsh(this, R"(
import nbd
h.set_uri_allow_local_file(True)
try:
    h.connect_uri("URI")
    assert False, "connected"
except nbd.Error:
    pass
)",
              base + pkidir + "/client-ca-only");
    // A refused connection gives status 0, because the script catches nbd.Error. If the connection
    // succeeded, "assert False" would raise another kind of exception, which is not caught and
    // makes the status non-zero.
    EXPECT_EQ(t.status, 0) << t.out;

    /* Without TLS: every option but STARTTLS is refused as TLS required. */
    t = nbdsh(this, R"(
import nbd
h.set_opt_mode(True)
h.set_request_structured_replies(False)
h.connect_uri("URI")
try:
    h.opt_list(lambda n, d: 0)
    assert False, "listed"
except nbd.Error as e:
    pass
h.opt_abort()
)",
              uri());
    // Option mode keeps the library in the negotiation, so that the listing is tried as an option
    // of its own. Its failure is what the script expects, and it then leaves with an abort.
    EXPECT_EQ(t.status, 0) << t.out;
}

TEST_F(ServerPeersTls, OptionsBeforeStartTlsGetTlsRequired)
{
    default_export(1 << 20);
    serve_while([&] {
        RawClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_GE(c.handshake(), 0);
        // The TLS check comes before any look at the option itself: the unknown option 77 gets the
        // same refusal as the known ones, not "unsupported". The four share one connection, which
        // stays open between them.
        for (uint32_t opt : {NBD_OPT_LIST, NBD_OPT_GO, NBD_OPT_STRUCTURED_REPLY, 77u}) {
            ASSERT_TRUE(c.send_option(opt, opt == NBD_OPT_GO
                                               ? RawClient::info_payload("disk", {})
                                               : ""));
            OptReply r;
            ASSERT_TRUE(c.read_reply(&r));
            EXPECT_EQ(r.type, NBD_REP_ERR_TLS_REQD);
            g_autofree char *hex = g_strdup_printf("%x", opt);
            EXPECT_EQ(r.data, "Option 0x" + std::string(hex) + "not permitted before TLS");
        }
        /* ABORT before TLS: the refusal, then the end. */
        ASSERT_TRUE(c.send_option(NBD_OPT_ABORT, ""));
        OptReply r;
        ASSERT_TRUE(c.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ERR_TLS_REQD);
        EXPECT_TRUE(c.closed_by_server());

        /* EXPORT_NAME before TLS drops the connection without a reply. */
        RawClient d;
        ASSERT_TRUE(d.connect_to(port));
        ASSERT_GE(d.handshake(), 0);
        ASSERT_TRUE(d.send_option(NBD_OPT_EXPORT_NAME, "disk"));
        // The option has no reply format that could carry an error, so closing is the one answer
        // left.
        EXPECT_TRUE(d.closed_by_server());

        /* STARTTLS with data: refused, then dropped. */
        RawClient e;
        ASSERT_TRUE(e.connect_to(port));
        ASSERT_GE(e.handshake(), 0);
        ASSERT_TRUE(e.send_option(NBD_OPT_STARTTLS, "x"));
        ASSERT_TRUE(e.read_reply(&r));
        EXPECT_EQ(r.type, NBD_REP_ERR_INVALID);
        EXPECT_TRUE(e.closed_by_server());
    });
}

/* Closing the export ends a client that is idle inside its TLS session:
 * the close reaches the socket under the session, so the client's waiting
 * reader ends and the client is released while the peer is still there. */
TEST_F(ServerPeersTls, ClosingTheExportEndsAnIdleTlsClient)
{
    TESTPEER_REQUIRE_TOOL("nbdsh");
    TESTPEER_REQUIRE_TOOL("certtool");
    default_export(1 << 20);
    // The client makes one small write and then polls without sending anything. It leaves when the
    // connection is closed or dead, or by itself after 60 seconds, which is longer than the server
    // is given to release it.
    std::string script = R"(
import nbd, time
h.set_uri_allow_local_file(True)
h.connect_uri("URI")
assert h.get_tls_negotiated()
h.pwrite(b"M" * 512, 0)
end = time.time() + 60
while time.time() < end and not (h.aio_is_closed() or h.aio_is_dead()):
    try:
        h.poll(100)
    except nbd.Error:
        break
)";
    std::string u = "nbds://127.0.0.1:" + std::to_string(port) +
                    "/disk?tls-certificates=" + pkidir + "/client";
    script.replace(script.find("URI"), 3, u);
    std::atomic<bool> done{false};
    testtool::Tool t;
    // Runs the tool from a thread because this thread must drive the server and close the export
    // midway. The flag is set before the wake-up, so the loop finds it when it checks again.
    std::thread th([&] {
        t = testtool::run_tool(nbdsh_args(script));
        done = true;
        yvor_notify_event();
    });
    /* In transmission over TLS, its write served: the reader waits for
     * the next request. */
    bool ready = pump_until(
        [&] {
            // Several signs together mean idle inside TLS: one client, whose channel is no longer
            // the bare socket; a single request slot in use with a coroutine waiting to read; and
            // the write already in the image. Closing earlier would test a busy client or one
            // still negotiating.
            return clients.size() == 1 && clients[0]->ioc != YIO_CHANNEL(clients[0]->sioc) &&
                   clients[0]->nb_requests == 1 && clients[0]->ioc->read_coroutine &&
                   read_file(image, 0, 1) == "M";
        },
        60000);
    EXPECT_TRUE(ready);
    nbd_export_close(exp);
    // The 20 seconds here are well below the script's 60, so the client can't be released merely
    // because the peer gave up.
    EXPECT_TRUE(pump_until([&] { return exp->clients.empty(); }, 20000));
    // The server's loop keeps running until the tool has ended, and only then is the thread
    // joined. The result t is read after the join, when the thread no longer writes it.
    pump_until([&] { return done.load(); }, 90000);
    th.join();
    EXPECT_EQ(t.status, 0) << t.out;
}

/* ---- load ---- */

/* Sixteen clients at once on disjoint ranges of one node: eight nbdcopy
 * runs copy files into exports that are 4 MiB windows of the node, seven
 * nbdsh clients write and read back their own ranges of the whole export,
 * and a raw client of our own does the same. Every byte is checked
 * afterwards. */
TEST_F(ServerPeers, SixteenClientsOnDisjointRanges)
{
    TESTPEER_REQUIRE_TOOL("nbdcopy");
    TESTPEER_REQUIRE_TOOL("nbdsh");
    const int64_t window = 4 << 20;
    // The 64 MiB are divided up as follows: 0 to 32 for the eight windows, 32 to 46 for seven
    // nbdsh clients, 48 to 50 for the raw client. The rest must stay unchanged and is checked
    // last.
    default_export(64 << 20);

    std::vector<NBDExport *> windows;
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; i++) {
        NBDExport *w = nbd_export_new(bs, i * window, window, 0, nullptr, false, nullptr,
                                      &error_abort);
        nbd_export_set_name(w, ("w" + std::to_string(i)).c_str());
        windows.push_back(w);
        std::string in = path("in" + std::to_string(i));
        std::vector<char> buf(window);
        for (int64_t k = 0; k < window; k++) {
            // k * 3 alone repeats every 256 bytes, so the window and the 64 KiB block are mixed
            // in. Block 1 of window 1 starts with 0 + 17 + 1 = 18 and block 0 of window 0 with 0,
            // so a misplaced block shows.
            buf[k] = (char)(k * 3 + i * 17 + k / 65536);
        }
        ASSERT_TRUE(g_file_set_contents(in.c_str(), buf.data(), window, nullptr));
        inputs.push_back(in);
    }

    std::vector<std::thread> peers;
    std::atomic<int> failures{0}, done{0};
    // One slot for each peer, sized before the threads start. Each thread writes its own slot, so
    // no lock is needed; the slots are read after the joins.
    std::vector<std::string> logs(16);
    for (int i = 0; i < 8; i++) {
        // The index is copied because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        peers.emplace_back([&, i] {
            testtool::Tool t = testtool::run_tool({"nbdcopy", inputs[i], uri("w" + std::to_string(i))});
            if (t.status != 0) {
                failures++;
                logs[i] = t.out;
            }
            done++;
            yvor_notify_event();
        });
    }
    /* nbdsh clients i = 8..14 own 2 MiB at 32 MiB + (i - 8) * 2 MiB. */
    for (int i = 8; i < 15; i++) {
        peers.emplace_back([&, i] {
            // For i = 14 this is 32 + 6 * 2 = 44 MiB, and the range ends at 46. In it, 32 blocks
            // of 64 KiB are filled with (k * 5 + i) & 255, for example 13 for i = 8, k = 1.
            int64_t base = (32 << 20) + (int64_t)(i - 8) * (2 << 20);
            std::string script = "import nbd\nh.connect_uri('" + uri() +
                                 "')\nfor k in range(32):\n"
                                 "    b = bytes([(k * 5 + " + std::to_string(i) +
                                 ") & 255]) * 65536\n"
                                 "    h.pwrite(b, " + std::to_string(base) + " + k * 65536)\n"
                                 "for k in range(32):\n"
                                 "    assert h.pread(65536, " + std::to_string(base) +
                                 " + k * 65536) == bytes([(k * 5 + " + std::to_string(i) +
                                 ") & 255]) * 65536\n"
                                 "h.shutdown()\n";
            testtool::Tool t = testtool::run_tool(nbdsh_args(script));
            if (t.status != 0) {
                failures++;
                logs[i] = t.out;
            }
            done++;
            yvor_notify_event();
        });
    }
    /* Our own client owns 2 MiB at 48 MiB, with 8 requests in flight. */
    peers.emplace_back([&] {
        RawClient c;
        bool ok = c.connect_to(port) && c.go() >= 0;
        const int64_t base = 48 << 20;
        for (int k = 0; ok && k < 32; k++) {
            std::string b(65536, (char)(k + 100));
            ok = c.send_request(NBD_CMD_WRITE, base + k * 65536, 65536, 0, k, b);
            // From the ninth write on, one reply is read for each write sent, which keeps eight
            // unanswered. After 32 writes 24 replies have been read, and the next loop collects
            // the other eight. Handles are not compared here, since the replies may come in
            // another order.
            if (ok && k >= 8) {
                ok = c.read_simple() == 0;
            }
        }
        for (int k = 0; ok && k < 8; k++) {
            ok = c.read_simple() == 0;
        }
        for (int k = 0; ok && k < 32; k++) {
            std::string d;
            ok = c.send_request(NBD_CMD_READ, base + k * 65536, 65536, 0, k) &&
                 c.read_simple(nullptr, 65536, &d) == 0 && d == std::string(65536, (char)(k + 100));
        }
        if (!ok) {
            failures++;
            logs[15] = "raw client failed";
        }
        done++;
        yvor_notify_event();
    });
    bool finished = pump_until(
        [&] {
            /* Never more than 16 clients at once, each within its limits. */
            for (NBDClient *cl : clients) {
                // Runs on the thread that drives the server, so the clients can be looked at
                // between events.
                EXPECT_LE(cl->nb_requests, MAX_NBD_REQUESTS);
            }
            return done.load() == 16;
        },
        300000);
    // Joined before the assertion below, because leaving the function with a thread still joinable
    // would end the whole program.
    for (auto &th : peers) {
        th.join();
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(logs[i], "") << "client " << i;
    }
    for (NBDExport *w : windows) {
        // Close all windows, wait until they have no clients, and only then drop the references,
        // because the wait reads the lists through these pointers.
        nbd_export_close(w);
    }
    pump_until(
        [&] {
            for (NBDExport *w : windows) {
                if (!w->clients.empty()) {
                    return false;
                }
            }
            // The whole export is not closed here: its eight clients have ended by themselves, and
            // the loop only has to notice it.
            return exp->clients.empty();
        },
        30000);
    for (NBDExport *w : windows) {
        nbd_export_put(w);
    }
    // The image is read directly from the file from here on, so the server lets go of it first.
    stop_server();

    /* Every byte of the image. */
    for (int i = 0; i < 8; i++) {
        // Compared with the input files and not with the formula, so this checks what nbdcopy was
        // really given.
        EXPECT_TRUE(read_file(image, i * window, window) ==
                    read_file(inputs[i], 0, window))
            << "window " << i;
    }
    for (int i = 8; i < 15; i++) {
        int64_t base = (32 << 20) + (int64_t)(i - 8) * (2 << 20);
        for (int k = 0; k < 32; k++) {
            EXPECT_TRUE(read_file(image, base + k * 65536, 65536) ==
                        std::string(65536, (char)((k * 5 + i) & 255)))
                << "client " << i << " block " << k;
        }
    }
    for (int k = 0; k < 32; k++) {
        EXPECT_TRUE(read_file(image, (48 << 20) + k * 65536, 65536) ==
                    std::string(65536, (char)(k + 100)));
    }
    /* Untouched: 46..48 MiB and 50..64 MiB keep the pattern. */
    for (auto [from, len] : {std::pair<int64_t, int64_t>{46 << 20, 2 << 20}, {50 << 20, 14 << 20}}) {
        std::string rest = read_file(image, from, (size_t)len);
        bool pattern_kept = true;
        for (size_t k = 0; k < rest.size() && pattern_kept; k++) {
            // Stops at the first differing byte. The pattern is a function of the offset in the
            // image, hence the "from" added to the index.
            pattern_kept = (uint8_t)rest[k] == pattern_byte(from + (int64_t)k);
        }
        EXPECT_TRUE(pattern_kept) << from;
    }
}

} // namespace
} // namespace nbdtest
