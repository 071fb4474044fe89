/* Opening nodes, backing chains, reopen transactions and image creation. */
#include "yvor/osdep.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "testdrv.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

// Builds an options dict from JSON text. Null text gives a null dict, which callers pass on as "no
// options". Malformed text ends the program through error_abort, so a typo in a test cannot pass
// for a failed open. The tests hand the result straight to bdrv_open or bdrv_reopen_queue and do
// not release it themselves, so each call needs a fresh dict.
YDict *dict(const char *json)
{
    if (!json) {
        return nullptr;
    }
    YDict *d = yobject_to<YDict>(yobject_from_json(json, &error_abort));
    // Stops on a null result, so a caller that gave text can rely on getting a dict.
    yvor_assert(d);
    return d;
}

/* "fmt>proto" down the file links. */
std::string chain(BlockDriverState *bs)
{
    std::string s;
    // Follows the file link and ignores backing, so a node with a backing file shows just its own
    // format and protocol. A null node gives an empty string, and the walk ends at the first node
    // without a file child. For tmem:img the two steps give "tfmt", then "tfmt>tmem".
    for (; bs; bs = bs->file ? bs->file->bs : nullptr) {
        if (!s.empty()) {
            s += ">";
        }
        s += bs->drv->format_name;
    }
    return s;
}

// Value-initialised, so its members are zero or null. It is enough for the plain parent that
// attach_user puts on a node.
const BdrvChildRole user_role = {};

// Puts a test-owned parent on a node, asking for the permissions in perm and sharing all of them,
// so that it does not itself keep other parents out. The link owns the reference taken here, and
// the test gives it back with bdrv_root_unref_child. With the default errp a refusal ends the
// program; a test that expects one passes its own error pointer and gets null.
BdrvChild *attach_user(BlockDriverState *bs, uint64_t perm, Error **errp = &error_abort)
{
    bdrv_ref(bs);
    BdrvChild *c = bdrv_root_attach_child(bs, "user", &user_role, perm, BLK_PERM_ALL, nullptr, errp);
    if (!c) {
        // A refused attach leaves the reference with this function. Without this call the node
        // would outlive its test and the node count in TearDown would be off by one.
        bdrv_unref(bs);
    }
    return c;
}

// Gives each test three in-memory images and checks afterwards that the test closed what it
// opened. "img" is a valid tfmt image, "plain" has no recognisable start, and "looks" is raw data
// with a tfmt start.
class OpenTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        testdrv_init();
        tfmt_make("img", 64 * 1024);
        TmemImage *plain = tmem_image("plain");
        // The fill byte keeps the start of the image from matching "TFMT", so probing falls back
        // to traw.
        plain->data.assign(8192, 0xab);
        TmemImage *looks = tmem_image("looks");
        looks->data.assign(8192, 0);
        memcpy(looks->data.data(), "TFMT", 4); /* raw data that starts like tfmt */
        // Taken as the last step of the setup, so the later comparison covers the test body and
        // does not depend on how many nodes existed before.
        nodes_before = count_nodes();
    }
    void TearDown() override
    {
        // A forgotten bdrv_unref shows up here as an extra node, a driver state left behind shows
        // up in the tmem count, and a reopen that was neither committed nor aborted shows up in
        // reopen_pending.
        EXPECT_EQ(count_nodes(), nodes_before);
        EXPECT_EQ(tmem_open_count(), 0);
        EXPECT_EQ(reopen_pending, 0);
    }
    int nodes_before = 0;
};

// One call of bdrv_open with its expected outcome. A row does not say whether it should succeed:
// the loop compares result with the chain if a node comes back and with the error text if not, so
// a wrong outcome fails as a text mismatch.
struct OpenCase {
    const char *filename;
    const char *options; /* JSON object or null */
    int flags;
    const char *result;  /* driver chain, or the exact error */
};

TEST_F(OpenTest, OpenTable)
{
    // Options passed beside a json: name win over the ones inside it: the row that names tfmt in
    // the JSON and traw in the options opens "looks" as traw. The force-share rows differ just in
    // whether the node ends up writable, and "read-only": "on" wins there over BDRV_O_READ_WRITE.
    // The long node name has 32 characters and is already refused. In the last row the image
    // itself sits behind the backing link, so the chain shows the temporary overlay alone.
    const OpenCase cases[] = {
        {"tmem:img", R"({"driver": "tfmt"})", 0, "tfmt>tmem"},
        {"tmem:img", nullptr, 0, "tfmt>tmem"},
        {"tmem:plain", nullptr, 0, "traw>tmem"},
        {"tmem:looks", R"({"driver": "traw"})", 0, "traw>tmem"},
        /* Data that looks like another format is only raw when asked for. */
        {"tmem:looks", nullptr, 0, "tfmt>tmem"},
        {"tmem:plain", R"({"driver": "tfmt"})", 0, "Not a tfmt image"},
        {"tmem:img", nullptr, BDRV_O_PROTOCOL, "tmem"},
        {nullptr, R"({"driver": "tfmt", "file.driver": "tmem", "file.filename": "img"})", 0,
         "tfmt>tmem"},
        {"tmem:img", R"({"file.driver": "tmem"})", 0, "tfmt>tmem"},
        {R"(json:{"driver": "tfmt", "file": {"driver": "tmem", "filename": "img"}})", nullptr, 0,
         "tfmt>tmem"},
        {R"(json:{"driver": "tfmt", "file": {"driver": "tmem", "filename": "looks"}})",
         R"({"driver": "traw"})", 0, "traw>tmem"},
        {R"(json:{"a" 1})", nullptr, 0,
         "Could not parse the JSON options: JSON parse error, missing : in object pair"},
        {"json:{", nullptr, 0, "Could not parse the JSON options"},
        {"json:", nullptr, 0, "Could not parse the JSON options"},
        {"json:[1]", nullptr, 0, "Invalid JSON object given"},
        {"tmem:img", R"({"driver": "nope"})", 0, "Unknown driver 'nope'"},
        {"nope:img", nullptr, 0, "Unknown protocol 'nope'"},
        {"tmem:img", R"({"driver": "tmem", "filename": "tmem:plain"})", 0,
         "Can't specify 'file' and 'filename' options at the same time"},
        {nullptr, nullptr, 0, "Must specify either driver or file"},
        {nullptr, R"({"driver": "tmem"})", 0, "The 'tmem' block driver requires a file name"},
        {"tmem:img", R"({"foo": "1"})", 0, "Block format 'tfmt' does not support the option 'foo'"},
        {"tmem:img", R"({"driver": "tmem", "bar": "1"})", 0,
         "Block protocol 'tmem' doesn't support the option 'bar'"},
        {"tmem:img", R"({"read-only": "on", "force-share": true})", BDRV_O_READ_WRITE,
         "tfmt>tmem"},
        {"tmem:img", R"({"force-share": true})", 0, "tfmt>tmem"},
        {"tmem:img", R"({"force-share": true})", BDRV_O_READ_WRITE,
         "force-share=on can only be used with read-only images"},
        {"tmem:img", R"({"read-only": "on"})", BDRV_O_COPY_ON_READ,
         "Can't use copy-on-read on read-only device"},
        {"tmem:img", R"({"discard": "sometimes"})", 0, "Invalid discard option"},
        {"tmem:img", R"({"detect-zeroes": "unmap"})", 0,
         "setting detect-zeroes to unmap is not allowed without setting discard operation to "
         "unmap"},
        {"tmem:img", R"({"detect-zeroes": "unmap", "discard": "unmap"})", 0, "tfmt>tmem"},
        {"tmem:img", R"({"detect-zeroes": "always"})", 0, "invalid parameter value: always"},
        {"tmem:img", R"({"read-only": 7})", 0, "Parameter 'read-only' expects 'on' or 'off'"},
        {"tmem:img", R"({"node-name": "1abc"})", 0, "Invalid node name"},
        {"tmem:img", R"({"node-name": "a234567890123456789012345678901x"})", 0,
         "Node name too long"},
        {"tmem:img", R"({"file.node-name": "f-1"})", 0, "tfmt>tmem"},
        {"tmem:missing", nullptr, 0, "Could not open 'tmem:missing': No such file or directory"},
        {"tmem:img", R"({"backing": "nosuchnode"})", 0,
         "Could not open backing file: Cannot find device=nosuchnode nor node_name=nosuchnode"},
        {"tmem:img", nullptr, BDRV_O_TEMP_SNAPSHOT, "qcow2>file"},
    };
    for (const auto &c : cases) {
        // Null is replaced before the text is built, because a std::string may not be constructed
        // from a null pointer.
        SCOPED_TRACE(std::string(c.filename ? c.filename : "(null)") + " " +
                     (c.options ? c.options : ""));
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(c.filename, nullptr, dict(c.options), c.flags, &err);
        if (bs) {
            // A call has to report one outcome: a node with no error set, or null with an error.
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(chain(bs), c.result);
            bdrv_unref(bs);
        } else {
            ASSERT_NE(err, nullptr);
            std::string msg = error_get_pretty(err);
            std::string want = c.result;
            // Expected texts that end in a space or a quote are compared as a prefix, so a longer
            // message still passes. "Unknown driver 'nope'" is such a case, while "Invalid node
            // name" must match in full.
            if (want.back() == ' ' || want.back() == '\'') {
                EXPECT_EQ(msg.substr(0, want.size()), want);
            } else {
                EXPECT_EQ(msg, want);
            }
            error_free(err);
        }
        // Repeats the TearDown checks after each row, so that a leak is reported under the trace
        // of the row that caused it.
        EXPECT_EQ(count_nodes(), nodes_before);
        EXPECT_EQ(tmem_open_count(), 0);
    }
}

// Checks what an open derives from its input: the probed driver, the flags made from options, and
// the settings a file child takes over from its parent.
TEST_F(OpenTest, ProbedAndFlagsAndInheritance)
{
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr,
                                     dict(R"({"cache.direct": "on", "discard": "unmap"})"),
                                     BDRV_O_READ_WRITE, &error_abort);
    // No driver was named, so the format came from the image content. The choice is also written
    // into the node's options, where the next check finds it like a driver the caller had given.
    EXPECT_TRUE(bs->probed);
    EXPECT_STREQ(ydict_get_str(bs->options, "driver"), "tfmt");
    EXPECT_FALSE(bs->read_only);
    EXPECT_TRUE(bs->open_flags & BDRV_O_READ_WRITE);
    // cache.direct and discard were given as options, not as flags, and are folded into
    // open_flags. The file child below shows the same two flags although no "file." option was
    // passed.
    EXPECT_TRUE(bs->open_flags & BDRV_O_CACHE_DIRECT);
    EXPECT_TRUE(bs->open_flags & BDRV_O_DISCARD_UNMAP);
    EXPECT_FALSE(bs->open_flags & BDRV_O_PROTOCOL);
    EXPECT_EQ(bdrv_getlength(bs), 64 * 1024);
    EXPECT_STREQ(bs->filename, "tmem:img");

    BlockDriverState *file = bs->file->bs;
    // The file node was opened on behalf of bs, so it records bs as the node it inherits from. A
    // node attached by name has no such link, as NodeNamesAndReferences shows.
    EXPECT_EQ(file->inherits_from, bs);
    EXPECT_FALSE(file->probed);
    EXPECT_TRUE(file->open_flags & BDRV_O_PROTOCOL);
    EXPECT_TRUE(file->open_flags & BDRV_O_CACHE_DIRECT);
    EXPECT_TRUE(file->open_flags & BDRV_O_DISCARD_UNMAP);
    EXPECT_FALSE(file->read_only);
    // A writable format node needs write permission on its file. The cast gives both sides of the
    // comparison the same unsigned type.
    EXPECT_EQ(bs->file->perm & BLK_PERM_WRITE, (uint64_t)BLK_PERM_WRITE);
    /* The probing link is gone: the format's link is the file's only parent. */
    EXPECT_EQ(file->parents.first, bs->file);
    EXPECT_EQ(file->parents.next(bs->file), nullptr);
    // The link from bs is the sole owner, so the bdrv_unref of bs below closes the file node too.
    EXPECT_EQ(file->refcnt, 1);
    // Neither node was given a name, so both got generated ones, which start with '#' and differ
    // from each other.
    EXPECT_EQ(bs->node_name[0], '#');
    EXPECT_EQ(file->node_name[0], '#');
    EXPECT_STRNE(bs->node_name, file->node_name);
    bdrv_unref(bs);

    /* A read-only parent makes a read-only file child. */
    bs = bdrv_open("tmem:img", nullptr, dict(R"({"read-only": "on"})"), 0, &error_abort);
    EXPECT_TRUE(bs->read_only);
    EXPECT_TRUE(bs->file->bs->read_only);
    // Reads what the tmem image recorded for its last open, so the check reaches the driver and
    // not just the read_only fields of the nodes.
    EXPECT_TRUE(tmem_image("img")->last_read_only);
    EXPECT_FALSE(bs->open_flags & BDRV_O_ALLOW_READ_WRITE);
    bdrv_unref(bs);
}

// Covers names as keys: a name is unique among open nodes, it can stand for an existing node in
// bdrv_open, and it can be used as the value of a child option.
TEST_F(OpenTest, NodeNamesAndReferences)
{
    BlockDriverState *a = bdrv_open("tmem:img", nullptr, dict(R"({"node-name": "disk0"})"), 0,
                                    &error_abort);
    EXPECT_EQ(bdrv_find_node("disk0"), a);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_open("tmem:plain", nullptr, dict(R"({"node-name": "disk0"})"), 0, &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Duplicate node name");
    error_free(err);
    // The error was freed and the variable is used again, so it has to be null before the next
    // call. A stale pointer would also make the following ASSERT_NE meaningless.
    err = nullptr;

    /* A child's name may not repeat a name in use either. */
    EXPECT_EQ(bdrv_open("tmem:plain", nullptr, dict(R"({"file.node-name": "disk0"})"), 0, &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Duplicate node name");
    error_free(err);
    err = nullptr;

    // Opening by reference returns the same node with one more reference, here from 1 to 2, and
    // the caller has to drop it like that of a newly opened node.
    BlockDriverState *r = bdrv_open(nullptr, "disk0", nullptr, 0, &error_abort);
    EXPECT_EQ(r, a);
    EXPECT_EQ(a->refcnt, 2);
    bdrv_unref(r);

    EXPECT_EQ(bdrv_open(nullptr, "disk0", dict(R"({"driver": "tfmt"})"), 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Cannot reference an existing block device with additional options or a new "
                 "filename");
    error_free(err);
    // The refused call did not keep a reference to disk0.
    EXPECT_EQ(a->refcnt, 1);

    /* A format node over an existing protocol node given by name. */
    BlockDriverState *f = bdrv_open("tmem:img", nullptr, dict(R"({"node-name": "proto"})"),
                                    BDRV_O_PROTOCOL, &error_abort);
    // A string as the value of "file" names an existing node, where a dict would describe a new
    // one. The new format node then shares f.
    BlockDriverState *b = bdrv_open(nullptr, nullptr, dict(R"({"driver": "tfmt", "file": "proto"})"),
                                    0, &error_abort);
    EXPECT_EQ(b->file->bs, f);
    // f was opened on its own before b existed, so it does not inherit from b. Its two references
    // are the one held by this test and the one held by b's link.
    EXPECT_EQ(f->inherits_from, nullptr);
    EXPECT_EQ(f->refcnt, 2);
    bdrv_unref(b);
    EXPECT_EQ(f->refcnt, 1);
    bdrv_unref(f);
    bdrv_unref(a);
}

// Turns a dict into text for comparisons. The dict stays with the caller, and null gives a
// readable placeholder.
std::string json_of(YDict *d)
{
    if (!d) {
        return "(null)";
    }
    YString *j = yobject_to_json(d);
    // The characters belong to j, so they are copied before j is released.
    std::string s = ystring_get_str(j);
    yobject_decref(j);
    return s;
}

// Backends and nodes are looked up through the same reference argument, so their names may not
// collide. The backend is first tested empty and then with a node inserted.
TEST_F(OpenTest, BackendNamesInNodeNamesAndReferences)
{
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "dev0", &error_abort));

    Error *err = nullptr;
    EXPECT_EQ(bdrv_open("tmem:img", nullptr, dict(R"({"node-name": "dev0"})"), 0, &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "node-name=dev0 is conflicting with a device id");
    error_free(err);
    err = nullptr;

    /* A backend's name is looked up before the node names. */
    EXPECT_EQ(bdrv_open(nullptr, "dev0", nullptr, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'dev0' has no medium");
    error_free(err);

    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, nullptr, 0, &error_abort);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs); /* the backend holds it */
    BlockDriverState *r = bdrv_open(nullptr, "dev0", nullptr, 0, &error_abort);
    EXPECT_EQ(r, bs);
    // One reference belongs to the backend and one to r, since the test gave up its own right
    // after the insertion.
    EXPECT_EQ(bs->refcnt, 2);
    bdrv_unref(r);

    // The name is withdrawn before the test drops its own reference. The node goes away together
    // with the backend, which the node count in TearDown confirms.
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(OpenTest, OpenedNodeDescribesItsOptions)
{
    /* The file name is refreshed at the end of an open. */
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, nullptr, 0, &error_abort);
    // The description names both drivers although the caller gave none, so the probed format is
    // included. The comparison is on text and therefore also depends on key order and spacing.
    EXPECT_EQ(json_of(bs->full_open_options),
              R"({"driver": "tfmt", "file": {"driver": "tmem", "filename": "tmem:img"}})");
    EXPECT_STREQ(bs->filename, "tmem:img");
    bdrv_unref(bs);
}

// Changes the backing name stored in an image whose node is read-only, which needs a short reopen
// to read-write. The test looks at the state afterwards for a successful and for a refused reopen.
TEST_F(OpenTest, BackingNameRewriteReopensAReadOnlyParent)
{
    tfmt_make("top", 8 * 512, "mid", "tfmt");
    tfmt_make("mid", 8 * 512);
    tfmt_make("other", 8 * 512);
    BlockDriverState *top = bdrv_open("tmem:top", nullptr, nullptr, 0, &error_abort);
    ASSERT_TRUE(top->read_only);
    ASSERT_NE(top->backing, nullptr);

    /* Writable for the rewrite only, read-only again afterwards. */
    ASSERT_EQ(bdrv_backing_update_filename(top->backing, top->backing->bs, "tmem:other",
                                           &error_abort),
              0);
    // The return to read-only is checked on the format node, on its file child and in what the
    // tmem image recorded.
    EXPECT_TRUE(top->read_only);
    EXPECT_TRUE(top->file->bs->read_only);
    EXPECT_TRUE(tmem_image("top")->last_read_only);
    EXPECT_STREQ(top->backing_file, "tmem:other");
    EXPECT_EQ(reopen_pending, 0);
    bdrv_unref(top);

    // A second open reads the name from the image again, so this shows that the rewrite reached
    // the image and not just the backing_file field.
    top = bdrv_open("tmem:top", nullptr, nullptr, 0, &error_abort);
    ASSERT_NE(top->backing, nullptr);
    EXPECT_STREQ(top->backing->bs->filename, "tmem:other");
    bdrv_unref(top);

    /* A parent that cannot be reopened keeps its image as it was. */
    tmem_image("top")->fail_reopen = EACCES;
    top = bdrv_open("tmem:top", nullptr, nullptr, 0, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_backing_update_filename(top->backing, top->backing->bs, "tmem:mid", &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "tmem refuses to reopen: Permission denied");
    error_free(err);
    tmem_image("top")->fail_reopen = 0;
    EXPECT_TRUE(top->read_only);
    EXPECT_STREQ(top->backing_file, "tmem:other");
    bdrv_unref(top);
}

// Builds top over mid over base, with overlapping data, to check how each backing file is found,
// which format and flags it gets, and which layer a read is served from.
TEST_F(OpenTest, BackingChainOfThree)
{
    /* top records mid relative to itself with its format; mid records base
     * without a format, so base is probed. */
    tfmt_make("top", 8 * 512, "mid", "tfmt");
    tfmt_make("mid", 8 * 512, "tmem:base");
    tfmt_make("base", 8 * 512);
    // The offsets make the layers overlap. Sector 0 is written in top and mid, sector 1 in mid and
    // base, and sector 2 in base alone.
    uint8_t buf[512];
    memset(buf, 'T', sizeof(buf));
    tfmt_poke("top", 0, buf, sizeof(buf));
    memset(buf, 'M', sizeof(buf));
    tfmt_poke("mid", 512, buf, sizeof(buf));
    tfmt_poke("mid", 0, buf, sizeof(buf));
    memset(buf, 'B', sizeof(buf));
    tfmt_poke("base", 1024, buf, sizeof(buf));
    tfmt_poke("base", 512, buf, sizeof(buf));

    BlockDriverState *top = bdrv_open("tmem:top", nullptr, nullptr, BDRV_O_READ_WRITE, &error_abort);
    ASSERT_NE(top->backing, nullptr);
    BlockDriverState *mid = top->backing->bs;
    ASSERT_NE(mid->backing, nullptr);
    BlockDriverState *base = mid->backing->bs;
    EXPECT_EQ(base->backing, nullptr);
    EXPECT_STREQ(mid->filename, "tmem:mid");
    EXPECT_STREQ(base->filename, "tmem:base");
    // A recorded format is used as it stands, and a missing one leads to probing.
    EXPECT_FALSE(mid->probed);
    EXPECT_TRUE(base->probed);
    // The write flag stays with the top node. The backing nodes and mid's file are opened
    // read-only although the caller asked for read-write.
    EXPECT_FALSE(top->read_only);
    EXPECT_TRUE(mid->read_only);
    EXPECT_TRUE(base->read_only);
    EXPECT_TRUE(mid->file->bs->read_only);
    EXPECT_EQ(mid->inherits_from, top);
    EXPECT_EQ(base->inherits_from, mid);

    BdrvChild *user = attach_user(top, BLK_PERM_CONSISTENT_READ);
    // The uppermost layer holding a sector wins: sector 0 reads T and not M, sector 1 reads M and
    // not B, sector 2 falls through to B, and sectors 3 to 7, written in no layer, read as zeros.
    const char expect[] = {'T', 'M', 'B', 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(bdrv_pread(user, i * 512, buf, 512), 512);
        // The first and the last byte are compared, so a read that fills just part of the sector
        // is noticed.
        EXPECT_EQ(buf[0], (uint8_t)expect[i]) << "sector " << i;
        EXPECT_EQ(buf[511], (uint8_t)expect[i]) << "sector " << i;
    }
    bdrv_root_unref_child(user);
    bdrv_unref(top);

    /* "backing": null opens no backing file but keeps the recorded name. */
    top = bdrv_open("tmem:top", nullptr, dict(R"({"backing": null})"), 0, &error_abort);
    EXPECT_EQ(top->backing, nullptr);
    EXPECT_STREQ(top->backing_file, "mid");
    bdrv_unref(top);

    /* Options for a node further down the chain travel with the keys. */
    top = bdrv_open("tmem:top", nullptr, dict(R"({"backing.backing.node-name": "the-base"})"), 0,
                    &error_abort);
    EXPECT_STREQ(top->backing->bs->backing->bs->node_name, "the-base");
    bdrv_unref(top);

    /* A broken link anywhere fails the whole open and leaves nothing open. */
    tfmt_make("base", 8 * 512, "tmem:gone");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open("tmem:top", nullptr, nullptr, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Could not open backing file: Could not open backing file: Could not open "
                 "backing file: Could not open 'tmem:gone': No such file or directory");
    error_free(err);
}

// Takes a node from read-only to read-write and back, and checks that the file child, the flags
// and the permissions on the link follow in both directions.
TEST_F(OpenTest, ReopenReadWriteAndBack)
{
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, dict(R"({"read-only": "on"})"), 0,
                                     &error_abort);
    BlockDriverState *file = bs->file->bs;
    Error *err = nullptr;
    EXPECT_EQ(attach_user(bs, BLK_PERM_WRITE, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Block node is read-only");
    error_free(err);
    err = nullptr;

    ASSERT_EQ(bdrv_reopen(bs, BDRV_O_READ_WRITE, &error_abort), 0);
    EXPECT_FALSE(bs->read_only);
    // The file was not named in the call. It changes along with bs because it inherits its mode
    // from it.
    EXPECT_FALSE(file->read_only);
    EXPECT_TRUE(file->open_flags & BDRV_O_READ_WRITE);
    EXPECT_TRUE(bs->open_flags & BDRV_O_ALLOW_READ_WRITE);
    EXPECT_FALSE(tmem_image("img")->last_read_only);
    // Once writable, the format node holds write and resize permission on its file. After the way
    // back the write permission is gone again.
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE),
              (uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE));
    // The option was opened as the string "on" and is now the boolean false, so the reopen
    // replaced the stored value and its type.
    EXPECT_EQ(ydict_get_bool(bs->explicit_options, "read-only"), false);

    BdrvChild *user = attach_user(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    uint8_t buf[512];
    memset(buf, 'W', sizeof(buf));
    ASSERT_EQ(bdrv_pwrite(user, 512, buf, 512), 512);
    // The writer is detached before the node turns read-only, so that no test link still holds
    // write permission during the second reopen.
    bdrv_root_unref_child(user);

    ASSERT_EQ(bdrv_reopen(bs, 0, &error_abort), 0);
    EXPECT_TRUE(bs->read_only);
    EXPECT_TRUE(file->read_only);
    EXPECT_EQ(bs->file->perm & BLK_PERM_WRITE, 0u);
    EXPECT_TRUE(tmem_image("img")->last_read_only);
    bdrv_unref(bs);

    /* The write reached the image. */
    bs = bdrv_open("tmem:img", nullptr, nullptr, 0, &error_abort);
    user = attach_user(bs, BLK_PERM_CONSISTENT_READ);
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(bdrv_pread(user, 512, buf, 512), 512);
    EXPECT_EQ(buf[0], 'W');
    bdrv_root_unref_child(user);
    bdrv_unref(bs);
}

// A reopen covers several nodes and either takes effect for all of them or for none. The state is
// saved first and compared after a failure in the driver, then failures caused by single options
// are tried.
TEST_F(OpenTest, AbortedReopenKeepsOldState)
{
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, dict(R"({"read-only": "on"})"), 0,
                                     &error_abort);
    BlockDriverState *file = bs->file->bs;
    int old_flags = bs->open_flags, old_file_flags = file->open_flags;
    uint64_t old_perm = bs->file->perm;

    /* The second entry (the file) fails: the first is aborted. */
    tmem_image("img")->fail_reopen = EACCES;
    Error *err = nullptr;
    // The return value is a plain -1 and not an errno. The reason is in the error text.
    EXPECT_EQ(bdrv_reopen(bs, BDRV_O_READ_WRITE, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "tmem refuses to reopen: Permission denied");
    error_free(err);
    err = nullptr;
    // Cleared before the table below, whose last row has to succeed.
    tmem_image("img")->fail_reopen = 0;
    EXPECT_TRUE(bs->read_only);
    EXPECT_TRUE(file->read_only);
    EXPECT_EQ(bs->open_flags, old_flags);
    EXPECT_EQ(file->open_flags, old_file_flags);
    EXPECT_EQ(bs->file->perm, old_perm);
    EXPECT_TRUE(tmem_image("img")->last_read_only);
    // Still the original string. A completed reopen would have left the boolean false here, as in
    // ReopenReadWriteAndBack.
    EXPECT_STREQ(ydict_get_str(bs->explicit_options, "read-only"), "on");
    EXPECT_EQ(reopen_pending, 0);

    /* An option nobody handles may not change; the same value passes. The
     * failing node's own driver preparation is undone as well. */
    struct {
        const char *options;
        const char *error;
    } cases[] = {
        {R"({"foo": "1"})", "Cannot change the option 'foo'"},
        {R"({"node-name": "other"})", "Cannot change the option 'node-name'"},
        {R"({"driver": "traw"})", "Cannot change the option 'driver'"},
        {R"({"file.filename": "tmem:plain"})", "Cannot change the option 'filename'"},
        {R"({"read-only": 3})", "Parameter 'read-only' expects 'on' or 'off'"},
        {R"({"driver": "tfmt"})", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // The queue is built by hand here, so the test drains the subtree itself, from before the
        // queue is built until the whole set has been handled.
        bdrv_subtree_drained_begin(bs);
        // Each row also asks for read-write, so a change that slipped through in a failing row
        // would show as a node that is no longer read-only.
        BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, dict(c.options), BDRV_O_READ_WRITE);
        int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &err);
        bdrv_subtree_drained_end(bs);
        if (c.error) {
            EXPECT_EQ(ret, -1);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            err = nullptr;
            EXPECT_TRUE(bs->read_only);
            EXPECT_TRUE(file->read_only);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_FALSE(bs->read_only);
            EXPECT_FALSE(file->read_only);
        }
        EXPECT_EQ(reopen_pending, 0);
    }
    bdrv_unref(bs);
}

// Queues the same nodes repeatedly and checks that the entries are updated and not added again.
TEST_F(OpenTest, ReopenQueueKeepsOneEntryPerNode)
{
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, nullptr, 0, &error_abort);
    BlockDriverState *file = bs->file->bs;
    bdrv_subtree_drained_begin(bs);
    // Queueing bs brings in its file child as well, so both nodes already have an entry after this
    // call.
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, nullptr, BDRV_O_READ_WRITE);
    q = bdrv_reopen_queue(q, file, dict(R"({"read-only": true})"), 0);
    q = bdrv_reopen_queue(q, bs, nullptr, 0);
    int n = 0;
    // n is counted in the loop header together with the step to the next entry. The parent has to
    // come first and the file second, although bs was queued again last.
    for (BlockReopenQueueEntry *e = q->entries.first; e; e = q->entries.next(e), n++) {
        EXPECT_EQ(e->state.bs, n == 0 ? bs : file);
    }
    EXPECT_EQ(n, 2);
    ASSERT_EQ(bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &error_abort), 0);
    bdrv_subtree_drained_end(bs);
    // The first call asked for read-write and the last one passed 0, so for bs the later request
    // replaced the earlier one.
    EXPECT_TRUE(bs->read_only);
    EXPECT_TRUE(file->read_only);
    bdrv_unref(bs);
}

// Adds nothing to the fixture. The creation tests get a suite name of their own and keep the leak
// checks.
class CreateTest : public OpenTest {};

TEST_F(CreateTest, CreateWithSize)
{
    // Starts without an image of this name, so that the existence check below proves the creation.
    tmem_remove("new");
    YvorOpts *opts = yvor_opts_create(tfmt_driver.create_opts, nullptr, 0, &error_abort);
    yvor_opt_set(opts, "size", "32k", &error_abort);
    ASSERT_EQ(bdrv_create(&tfmt_driver, "tmem:new", opts, &error_abort), 0);
    // The options still belong to the caller after bdrv_create.
    yvor_opts_del(opts);
    ASSERT_TRUE(tmem_exists("new"));
    // Opened without a driver, so the new image must also carry a start that probing recognises.
    BlockDriverState *bs = bdrv_open("tmem:new", nullptr, nullptr, 0, &error_abort);
    EXPECT_EQ(bdrv_getlength(bs), 32 * 1024);
    EXPECT_STREQ(bs->drv->format_name, "tfmt");
    bdrv_unref(bs);

    /* The whole road: size and backing name checked, then created. */
    tmem_remove("new2");
    // A size of (uint64_t)-1 means that none was given. It is then taken from the backing file,
    // here the 32 KiB of "new".
    bdrv_img_create("tmem:new2", "tfmt", "tmem:new", "tfmt", nullptr, (uint64_t)-1, 0, true,
                    &error_abort);
    bs = bdrv_open("tmem:new2", nullptr, nullptr, 0, &error_abort);
    EXPECT_EQ(bdrv_getlength(bs), 32 * 1024);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing_file, "tmem:new");
    bdrv_unref(bs);
}

// Covers refusals at both levels: bdrv_create with a driver that cannot create or fails, and
// bdrv_img_create, which checks its arguments before anything is written.
TEST_F(CreateTest, CreationErrors)
{
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_create(tfmt_driver.create_opts, nullptr, 0, &error_abort);
    EXPECT_EQ(bdrv_create(&traw_driver, "tmem:x", opts, &err), -ENOTSUP);
    EXPECT_STREQ(error_get_pretty(err), "Driver 'traw' does not support image creation");
    error_free(err);
    err = nullptr;
    // The driver failure comes back as a negative errno, and the message ends with the system's
    // text for it.
    EXPECT_EQ(bdrv_create(&tmem_driver, "tmem:fail", opts, &err), -EIO);
    EXPECT_STREQ(error_get_pretty(err), "Could not create image: Input/output error");
    error_free(err);
    err = nullptr;
    yvor_opts_del(opts);

    struct {
        const char *filename;
        const char *fmt;
        const char *base;
        const char *options;
        uint64_t size;
        const char *error;
    } cases[] = {
        {"tmem:c1", "nofmt", nullptr, nullptr, 4096, "Unknown file format 'nofmt'"},
        {"nope:c1", "tfmt", nullptr, nullptr, 4096, "Unknown protocol 'nope'"},
        {"tmem:c1", "traw", nullptr, nullptr, 4096,
         "Format driver 'traw' does not support image creation"},
        {"tmem:c1", "tfmt", nullptr, "colour=blue", 4096,
         "Invalid options for file format 'tfmt'"},
        {"tmem:c1", "tfmt", nullptr, "size=lots", 4096, "Invalid options for file format 'tfmt'"},
        {"tmem:c1", "tfmt", nullptr, nullptr, (uint64_t)-1, "Image creation needs a size parameter"},
        {"tmem:c1", "tfmt", "tmem:c1", nullptr, 4096,
         "Error: Trying to create an image with the same filename as the backing file"},
        {"tmem:c1", "tfmt", "tmem:nothere", nullptr, (uint64_t)-1,
         "Could not open 'tmem:nothere': No such file or directory"},
        {"tmem:c1", "tfmt", nullptr, nullptr, 1 << 30,
         "The image size is too large for file format 'tfmt'"},
    };
    // bdrv_img_create gives no return value to check here, so the error pointer is the sign of
    // failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fmt) + " " + (c.options ? c.options : ""));
        // Removed for each row, so that the check at the end of the loop shows that this failed
        // call left no image behind.
        tmem_remove("c1");
        // The call gets a writable copy of its own, since the row holds a string literal. The copy
        // is freed here afterwards, and g_free accepts null for rows without options.
        char *options = c.options ? g_strdup(c.options) : nullptr;
        bdrv_img_create(c.filename, c.fmt, c.base, nullptr, options, c.size, 0, true, &err);
        g_free(options);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        err = nullptr;
        EXPECT_FALSE(tmem_exists("c1"));
    }

    /* An unreadable backing file only warns when the size is known. */
    tmem_remove("c2");
    bdrv_img_create("tmem:c2", "tfmt", "tmem:nothere", nullptr, nullptr, 4096, 0, true,
                    &error_abort);
    EXPECT_TRUE(tmem_exists("c2"));
}

// Opens an image behind a temporary overlay and follows the overlay's file on disk through the
// life of the node.
TEST_F(OpenTest, TemporaryOverlayIsDeletedWhenItsNodeCloses)
{
    BlockDriverState *bs = bdrv_open("tmem:img", nullptr, nullptr,
                                     BDRV_O_TEMP_SNAPSHOT | BDRV_O_READ_WRITE, &error_abort);
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_EQ(chain(bs->backing->bs), "tfmt>tmem");
    // Copied, because the name is needed after the node that holds it has been closed.
    std::string name = bs->file->bs->filename;
    EXPECT_NE(name.find("/yvo"), std::string::npos);
    struct stat st;
    EXPECT_EQ(stat(name.c_str(), &st), 0);
    bdrv_unref(bs);
    EXPECT_NE(stat(name.c_str(), &st), 0); /* the temporary file is gone */
}

// Runs opening, reopening and creation against real files, and reads the results back with GLib
// and stat instead of through the block layer.
TEST_F(OpenTest, FileProtocolOpenReopenCreate)
{
    if (!bdrv_find_format("file")) {
        GTEST_SKIP() << "the file protocol is not part of this build";
    }
    // The directory is created under the system's temporary directory, and the returned string has
    // to be freed by the caller.
    char *dir = g_dir_make_tmp("bopen-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/plain.img";
    std::vector<uint8_t> bytes(8192, 0xab);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), (const char *)bytes.data(),
                                    (gssize)bytes.size(), nullptr));

    /* With and without the prefix; probed as the raw fallback. */
    for (const std::string &name : {"file:" + path, path}) {
        BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, nullptr, 0, &error_abort);
        EXPECT_EQ(chain(bs), "traw>file");
        EXPECT_TRUE(bs->probed);
        // The node reports the bare path in both rounds, so the "file:" prefix does not stay in
        // the name.
        EXPECT_STREQ(bs->filename, path.c_str());
        EXPECT_EQ(bdrv_getlength(bs), 8192);
        bdrv_unref(bs);
    }

    /* Read-only to read-write and back on a file node. */
    BlockDriverState *bs = bdrv_open(("file:" + path).c_str(), nullptr,
                                     dict(R"({"driver": "file"})"), 0, &error_abort);
    EXPECT_TRUE(bs->read_only);
    ASSERT_EQ(bdrv_reopen(bs, BDRV_O_READ_WRITE, &error_abort), 0);
    EXPECT_FALSE(bs->read_only);
    BdrvChild *user = attach_user(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    uint8_t buf[512];
    memset(buf, 0x5a, sizeof(buf));
    ASSERT_EQ(bdrv_pwrite(user, 512, buf, 512), 512);
    bdrv_root_unref_child(user);
    ASSERT_EQ(bdrv_reopen(bs, 0, &error_abort), 0);
    EXPECT_TRUE(bs->read_only);
    bdrv_unref(bs);
    gchar *contents = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &len, nullptr));
    ASSERT_EQ(len, 8192u);
    // The write covered bytes 512 to 1023. Byte 512 has the new value, and byte 1024, the first
    // one behind it, keeps the original fill.
    EXPECT_EQ((uint8_t)contents[512], 0x5a);
    EXPECT_EQ((uint8_t)contents[1024], 0xab);
    g_free(contents);

    /* A missing file fails and leaves nothing open. */
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open((std::string(dir) + "/none.img").c_str(), nullptr, nullptr, 0, &err),
              nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);

    /* The protocol the name selects creates the file. */
    std::string created = std::string(dir) + "/new.img";
    const BlockDriver *file_drv = bdrv_find_format("file");
    ASSERT_NE(file_drv->create_opts, nullptr);
    YvorOpts *opts = yvor_opts_create(file_drv->create_opts, nullptr, 0, &error_abort);
    yvor_opt_set(opts, "size", "64k", &error_abort);
    // No driver is passed: bdrv_create_file picks it from the "file:" prefix, while the options
    // come from the list of that same driver. The "64k" must end up as a file of 65536 bytes.
    ASSERT_EQ(bdrv_create_file(("file:" + created).c_str(), opts, &error_abort), 0);
    yvor_opts_del(opts);
    struct stat st;
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * 1024);

    unlink(created.c_str());
    unlink(path.c_str());
    // rmdir removes just an empty directory, so both files have to be unlinked first.
    rmdir(dir);
    g_free(dir);
}

} // namespace
