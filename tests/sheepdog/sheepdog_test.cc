/*
 * The sheepdog drivers against the stand-in daemon: file names, guest I/O
 * and the object table, reconnection with resending, result codes,
 * snapshots with copy-on-write, VM state, resizing and creation.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/sheepdog.h"
#include "block/snapshot.h"
#include "common/support.h"
#include "fake_sheep.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/option.h"

using fakesheep::Daemon;
using fakesheep::Fault;
using fakesheep::Rule;
using fakesheep::Target;
using testsupport::take_error;

namespace {

// Runs the sheepdog drivers through the block layer against a daemon living in the same process. A
// test usually creates a VDI in the daemon, opens it by URI, does guest I/O, and compares what the
// guest reads with what the daemon holds, looked up through the VDI's own object table. Faults are
// armed just before the request they should hit, because a rule is consumed by the first request
// that matches. Request counters tell whether the driver sent something or settled it locally.
constexpr uint8_t kShift = 20;               /* 1 MiB objects */
constexpr uint64_t kObj = UINT64_C(1) << kShift;
// Four objects, so table entries 0 to 3 cover the image.
constexpr uint64_t kSize = 4 * kObj;

std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        // The last term adds one per 512-byte sector; without it every sector would be alike and
        // misplaced data could go unnoticed. With seed 1, byte 0 is 1, byte 1 is 8 and byte 512 is
        // 2.
        v[i] = (uint8_t)(seed + i * 7 + (i >> 9));
    }
    return v;
}

class SheepdogTest : public testing::Test {
protected:
    void SetUp() override
    {
        testsupport::main_context();
        testsupport::init_block_drivers();
    }

    // Without ret the open is expected to succeed. With it the caller judges the outcome, which is
    // reduced to 0 or -1, so tests that need the errno call the driver directly.
    BlockBackend *open(const std::string &name, int flags = BDRV_O_READ_WRITE, int *ret = nullptr,
                       std::string *msg = nullptr)
    {
        Error *err = nullptr;
        // The protocol flag opens the driver itself with no format on top; the other two are there
        // for the tests that resize and discard.
        BlockBackend *blk = blk_new_open(name.c_str(), nullptr, nullptr,
                                         flags | BDRV_O_PROTOCOL | BDRV_O_PERM_RESIZE | BDRV_O_DISCARD_UNMAP, &err);
        std::string text = take_error(err);
        if (msg) {
            *msg = text;
        }
        if (!ret) {
            EXPECT_NE(blk, nullptr) << text;
        }
        if (ret) {
            *ret = blk ? 0 : -1;
        }
        return blk;
    }

    std::vector<uint8_t> read(BlockBackend *blk, int64_t off, size_t len)
    {
        // Filled with a value other than zero, so that bytes the read leaves untouched are not
        // taken for zeroes.
        std::vector<uint8_t> buf(len, 0xee);
        EXPECT_GE(blk_pread(blk, off, buf.data(), (int)len), 0);
        return buf;
    }

    /* Writes a at off_a and b at off_b at the same time; both succeed. */
    void two_writes(BlockBackend *blk, int64_t off_a, std::vector<uint8_t> &a, int64_t off_b,
                    std::vector<uint8_t> &b)
    {
        // The vectors refer to the caller's buffers, which have to stay in place until both
        // callbacks have run.
        struct iovec iova = {a.data(), a.size()}, iovb = {b.data(), b.size()};
        YVORIOVector qa, qb;
        yvor_iovec_init_external(&qa, &iova, 1);
        yvor_iovec_init_external(&qb, &iovb, 1);
        // 1 marks a request as pending; completion replaces it with 0 or a negative errno.
        int rets[2] = {1, 1};
        auto cb = [](void *opaque, int ret) { *(int *)opaque = ret; };
        blk_aio_pwritev(blk, off_a, &qa, (BdrvRequestFlags)0, cb, &rets[0]);
        // Submitted before the first poll, so the second write starts while the first is still
        // under way.
        blk_aio_pwritev(blk, off_b, &qb, (BdrvRequestFlags)0, cb, &rets[1]);
        while (rets[0] == 1 || rets[1] == 1) {
            aio_poll(testsupport::main_context(), true);
        }
        EXPECT_EQ(rets[0], 0);
        EXPECT_EQ(rets[1], 0);
    }

    void write(BlockBackend *blk, int64_t off, const std::vector<uint8_t> &data)
    {
        EXPECT_GE(blk_pwrite(blk, off, data.data(), (int)data.size(), (BdrvRequestFlags)0), 0);
    }

    /* The daemon's view of guest bytes of VDI vid (through its table). */
    std::vector<uint8_t> stored(uint32_t vid, uint64_t off, size_t len)
    {
        auto ino = daemon.inode(vid);
        const uint64_t obj_size = UINT64_C(1) << ino->block_size_shift;
        std::vector<uint8_t> out;
        // Goes object by object: with 1 MiB objects, 64 KiB from 1 MiB - 32 KiB take 32 KiB from
        // the end of object 0 and 32 KiB from the start of object 1.
        for (uint64_t pos = off; pos < off + len;) {
            uint32_t idx = (uint32_t)(pos / obj_size);
            uint64_t in = pos % obj_size;
            uint64_t n = std::min<uint64_t>(obj_size - in, off + len - pos);
            // The entry names the VDI that owns the object, which for shared data is a snapshot
            // and not vid. Zero stands for an unallocated object, which reads as zeroes.
            uint32_t owner = ino->data_vdi_id[idx];
            std::vector<uint8_t> obj;
            if (owner) {
                obj = daemon.object(vid_to_data_oid(owner, idx));
                if (obj.empty()) {
                    obj.assign(obj_size, 0xdd); /* listed but missing */
                }
            } else {
                obj.assign(obj_size, 0);
            }
            out.insert(out.end(), obj.begin() + (long)in, obj.begin() + (long)(in + n));
            pos += n;
        }
        return out;
    }

    // googletest builds a new fixture for each test, so the store, rules, locks and counters start
    // out empty.
    Daemon daemon;
};

/* ---- file names ---- */

struct NameCase {
    const char *name;
    // When this is set the remaining fields are not looked at, so the failing cases leave them
    // out.
    const char *error;          /* null: parses */
    // A null host, port, snap or path means that the key must be absent, whereas an empty tag must
    // be present and empty.
    const char *host, *port, *vdi, *tag, *snap, *path;
};

TEST_F(SheepdogTest, FileNamesBecomeOptions)
{
    const BlockDriver *drv = bdrv_find_protocol("sheepdog://", true, &error_abort);
    // A numeric selector becomes the snapshot id with an empty tag, any other text the tag. Ids
    // run from 1 to 2^32 - 1, hence the failures for 0 and 4294967296. Missing parts fall back to
    // localhost and port 7000, and %20 is decoded to a space.
    const NameCase cases[] = {
        {"sheepdog:host:7000:vol:3", nullptr, "host", "7000", "vol", "", "3", nullptr},
        {"sheepdog:vol", nullptr, "localhost", "7000", "vol", "", nullptr, nullptr},
        {"sheepdog:vol:mytag", nullptr, "localhost", "7000", "vol", "mytag", nullptr, nullptr},
        {"sheepdog://h:7001/a%20b#tag", nullptr, "h", "7001", "a b", "tag", nullptr, nullptr},
        {"sheepdog+tcp://h/vol#12", nullptr, "h", "7000", "vol", "", "12", nullptr},
        {"sheepdog+unix:///vol?socket=/path", nullptr, nullptr, nullptr, "vol", "", nullptr,
         "/path"},
        {"sheepdog+unix://host/vol?socket=x",
         "URI scheme sheepdog+unix doesn't accept a server address"},
        {"sheepdog+unix:///vol", "URI scheme sheepdog+unix requires query parameter 'socket'"},
        {"sheepdog+unix:///vol?socket=x&a=b", "unexpected query parameters"},
        {"sheepdog://h/vol?a=b", "unexpected query parameters"},
        {"sheepdog://h/", "missing file path in URI"},
        {"sheepdog://h/vol#0", "'0' is not a valid snapshot ID"},
        {"sheepdog://h/vol#4294967296", "'4294967296' is not a valid snapshot ID"},
        {"sheepdog:vol:0", "Can't parse filename"},
        {"sheepdog+ftp://h/vol", "URI scheme must be 'sheepdog', 'sheepdog+tcp', or 'sheepdog+unix'"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Error *err = nullptr;
        YDict *d = ydict_new();
        // Parsing is called on its own and connects to nothing, so the host names need not exist.
        drv->bdrv_parse_filename(c.name, d, &err);
        std::string msg = take_error(err);
        if (c.error) {
            EXPECT_EQ(msg, c.error);
        } else {
            EXPECT_EQ(msg, "");
            auto get = [d](const char *k) {
                const char *v = ydict_get_try_str(d, k);
                // The placeholder keeps a missing key apart from one with an empty value.
                return v ? std::string(v) : std::string("<none>");
            };
            EXPECT_EQ(get("server.type"), c.path ? "unix" : "inet");
            EXPECT_EQ(get("server.host"), c.host ? c.host : "<none>");
            EXPECT_EQ(get("server.port"), c.port ? c.port : "<none>");
            EXPECT_EQ(get("server.path"), c.path ? c.path : "<none>");
            EXPECT_EQ(get("vdi"), c.vdi);
            EXPECT_EQ(get("tag"), c.tag);
            EXPECT_EQ(get("snap-id"), c.snap ? c.snap : "<none>");
        }
        yobject_decref(d);
    }

    /* A selector of 256 characters is too long for a tag. */
    std::string long_tag = "sheepdog://h/vol#" + std::string(256, 't');
    Error *err = nullptr;
    YDict *d = ydict_new();
    drv->bdrv_parse_filename(long_tag.c_str(), d, &err);
    EXPECT_NE(take_error(err).find("is not a valid snapshot ID"), std::string::npos);
    yobject_decref(d);
}

TEST(SheepdogProto, ResultTextsAndPayloadChecks)
{
    EXPECT_STREQ(sd_strerror(0x00), "Success");
    EXPECT_STREQ(sd_strerror(0x07), "VDI is already locked");
    EXPECT_STREQ(sd_strerror(0x1a), "Object is read-only");
    EXPECT_STREQ(sd_strerror(0x1b), "Invalid error code");

    SheepdogObjRsp rsp = {};
    // Starts at an unrelated value so that both later checks, for 4096 and for 0, prove that the
    // call stored something.
    uint32_t payload = 7;
    rsp.data_length = 4096;
    EXPECT_EQ(sd_obj_rsp_payload(&rsp, true, 4096, &payload), 0);
    EXPECT_EQ(payload, 4096u);
    EXPECT_EQ(sd_obj_rsp_payload(&rsp, true, 512, &payload), -EPROTO);   /* more than asked */
    EXPECT_EQ(sd_obj_rsp_payload(&rsp, false, 4096, &payload), -EPROTO); /* write with data */
    // A failed request must not carry data: the same 4096 bytes that passed above are now refused.
    rsp.result = SHEEPDOG_RESULT_EIO;
    EXPECT_EQ(sd_obj_rsp_payload(&rsp, true, 4096, &payload), -EPROTO);
    rsp.data_length = 0;
    // The failure itself is no protocol error, so the check passes and the caller still has to
    // look at the result.
    EXPECT_EQ(sd_obj_rsp_payload(&rsp, true, 4096, &payload), 0);
    EXPECT_EQ(payload, 0u);
}

/* ---- guest I/O ---- */

TEST_F(SheepdogTest, ReadsWritesAndTheObjectTable)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(daemon.locked("vol"));
    EXPECT_EQ(blk_getlength(blk), (int64_t)kSize);

    /* Unallocated objects read as zeroes without a request. */
    EXPECT_EQ(read(blk, 0, kObj), std::vector<uint8_t>(kObj, 0));
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_READ_OBJECT), 1u); /* the inode at open */

    /* A write across the boundary of objects 0 and 1 creates both and
     * writes their table entries back. */
    auto data = pattern(64 * 1024, 3);
    // Starts 32 KiB before the end of object 0, so one guest write becomes two object requests.
    write(blk, (int64_t)kObj - 32 * 1024, data);
    EXPECT_EQ(read(blk, (int64_t)kObj - 32 * 1024, data.size()), data);
    EXPECT_EQ(stored(vid, kObj - 32 * 1024, data.size()), data);
    auto ino = daemon.inode(vid);
    EXPECT_EQ(ino->data_vdi_id[0], vid);
    EXPECT_EQ(ino->data_vdi_id[1], vid);
    EXPECT_EQ(ino->data_vdi_id[2], 0u);
    // Counts whole objects: 64 KiB were written, but two objects of 1 MiB are allocated.
    EXPECT_EQ(bdrv_get_allocated_file_size(blk_bs(blk)), (int64_t)(2 * kObj));

    /* Block status: runs of objects, counted from the offset asked. */
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int st = bdrv_block_status(blk_bs(blk), 4096, (int64_t)kSize - 4096, &pnum, &map, &file);
    EXPECT_TRUE(st & BDRV_BLOCK_HAS_DATA);
    // Objects 0 and 1 form one run ending at 2 MiB; asked from 4096, 2 MiB - 4096 bytes of it are
    // left.
    EXPECT_EQ(pnum, (int64_t)(2 * kObj) - 4096);
    st = bdrv_block_status(blk_bs(blk), (int64_t)(2 * kObj), (int64_t)(2 * kObj), &pnum, &map,
                           &file);
    EXPECT_FALSE(st & BDRV_BLOCK_HAS_DATA);
    EXPECT_EQ(pnum, (int64_t)(2 * kObj));

    /* Flush goes to the daemon while it has a write cache. */
    EXPECT_EQ(blk_flush(blk), 0);
    // Exactly one request, so the count also catches a flush that is sent twice or answered
    // locally.
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_FLUSH_VDI), 1u);

    /* Discard: less than an object does nothing, a whole one leaves the table. */
    EXPECT_EQ(blk_pdiscard(blk, 0, 4096), 0);
    EXPECT_EQ(daemon.inode(vid)->data_vdi_id[0], vid);
    EXPECT_EQ(blk_pdiscard(blk, (int64_t)kObj, (int)kObj), 0);
    EXPECT_EQ(daemon.inode(vid)->data_vdi_id[1], 0u);
    // The zeroes follow from the cleared table entry; the daemon still has the object in its
    // store.
    EXPECT_EQ(read(blk, (int64_t)kObj, 4096), std::vector<uint8_t>(4096, 0));

    /* A write past the end grows the VDI first. */
    blk_set_allow_write_beyond_eof(blk, true);
    write(blk, (int64_t)kSize, pattern(4096, 9));
    // The size grows to the end of the write, not to the next object boundary.
    EXPECT_EQ(daemon.inode(vid)->vdi_size, kSize + 4096);

    blk_unref(blk);
    EXPECT_FALSE(daemon.locked("vol"));
}

TEST_F(SheepdogTest, DaemonWithoutCacheTurnsFlushesOff)
{
    daemon.create_vdi("vol", kSize, kShift);
    daemon.set_flush_unsupported(true);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    // The daemon answers this flush with an error, which the guest must not see.
    EXPECT_EQ(blk_flush(blk), 0);
    // Gives the second flush something to flush, so that it cannot be skipped merely because
    // nothing changed.
    write(blk, 0, pattern(4096, 1));
    EXPECT_EQ(blk_flush(blk), 0);
    // Only the first flush arrived; after its refusal the driver stopped sending them.
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_FLUSH_VDI), 1u);
    blk_unref(blk);
}

TEST_F(SheepdogTest, DaemonWithoutDiscardIsNotAskedAgain)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(2 * kObj, 1));
    // Taken after the setup writes. The refused table update below is not counted, as an injected
    // result bypasses the counter.
    uint64_t writes = daemon.requests(SHEEPDOG_OPCODE_WRITE_OBJECT);
    daemon.inject({SHEEPDOG_OPCODE_WRITE_OBJECT, Target::Inode, Fault::Result,
                   SHEEPDOG_RESULT_INVALID_PARAMETERS, 0});
    EXPECT_EQ(blk_pdiscard(blk, 0, (int)kObj), 0);
    // The rule is used up by now, so if this discard were sent the daemon would accept it, count
    // it and clear entry 1. The two checks below would both fail.
    EXPECT_EQ(blk_pdiscard(blk, (int64_t)kObj, (int)kObj), 0);
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_WRITE_OBJECT), writes);
    EXPECT_EQ(daemon.inode(vid)->data_vdi_id[1], vid);
    blk_unref(blk);
}

TEST_F(SheepdogTest, OverlappingWritesCreateAnObjectOnce)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);

    /* The first create is slow; the second write into the same object
     * waits for it and then writes in place. */
    daemon.inject({SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::Delay, 0, 100});
    auto a = pattern(4096, 1), b = pattern(4096, 2);
    two_writes(blk, 0, a, 8192, b);
    // Both writes lie in object 0, at 0 and at 8192. A second create would mean that the later
    // write had not waited for the first.
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT), 1u);
    EXPECT_EQ(stored(vid, 0, 4096), a);
    EXPECT_EQ(stored(vid, 8192, 4096), b);
    blk_unref(blk);
}

/* An answer to a request that is still waiting for its turn to be sent is
 * an answer nobody asked for: the connection is dropped and both writes
 * land once. */
TEST_F(SheepdogTest, AnswerBeforeTheRequestWasSentIsRefused)
{
    /* Objects large enough that one does not fit into the socket's
     * buffers while the daemon does not read. */
    constexpr uint64_t obj = UINT64_C(8) << 20;
    // Shift 23 gives objects of 8 MiB.
    uint32_t vid = daemon.create_vdi("vol", 4 * obj, 23);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);

    /* The first write is a whole object, which keeps the sender busy: the
     * second waits for its turn to send meanwhile. */
    daemon.inject({SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::AnswerNext, 0, 200});
    auto a = pattern(obj, 3), b = pattern(4096, 4);
    // The second write goes to object 2, so it does not have to wait for the creation of object 0
    // and competes only for the connection.
    two_writes(blk, 0, a, 2 * obj, b);
    EXPECT_EQ(stored(vid, 0, obj), a);
    EXPECT_EQ(stored(vid, 2 * obj, 4096), b);
    // A read after the dropped connection shows that the new one works.
    EXPECT_EQ(read(blk, 2 * obj, 4096), b);
    blk_unref(blk);
}

/* A write resent after a read-only answer is not complete before all of
 * its data went out, whatever the daemon answers early: the guest may
 * reuse its buffer as soon as it completes. */
TEST_F(SheepdogTest, ResentWriteKeepsTheGuestBufferUntilSent)
{
    constexpr uint64_t obj = UINT64_C(8) << 20;
    uint32_t vid = daemon.create_vdi("vol", 4 * obj, 23);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    // Allocates the object, so that the next write is a plain write request, the opcode both rules
    // wait for.
    write(blk, 0, pattern(obj, 5));

    daemon.inject({SHEEPDOG_OPCODE_WRITE_OBJECT, Target::Data, Fault::Result,
                   SHEEPDOG_RESULT_READ_ONLY, 0});
    // Rules are taken in the order they were added: the first attempt gets the read-only answer,
    // the resent one the early success.
    daemon.inject({SHEEPDOG_OPCODE_WRITE_OBJECT, Target::Data, Fault::AnswerEarly, 0, 200});
    const auto want = pattern(obj, 6);
    // The request sends from buf, which is overwritten later, so the expected bytes are kept in a
    // separate vector.
    auto buf = want;
    struct iovec iov = {buf.data(), buf.size()};
    YVORIOVector q;
    yvor_iovec_init_external(&q, &iov, 1);
    int ret = 1;
    blk_aio_pwritev(blk, 0, &q, (BdrvRequestFlags)0,
                    [](void *opaque, int r) { *(int *)opaque = r; }, &ret);
    while (ret == 1) {
        aio_poll(testsupport::main_context(), true);
    }
    EXPECT_EQ(ret, 0);
    // Bytes still unsent at completion would now leave as 0xff and show up in the comparisons
    // below.
    std::fill(buf.begin(), buf.end(), 0xff);
    EXPECT_EQ(read(blk, 0, obj), want);
    EXPECT_EQ(stored(vid, 0, obj), want);
    blk_unref(blk);
}

TEST_F(SheepdogTest, ReopenStagesANewSocketAndCacheMode)
{
    daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    write(blk, 0, pattern(4096, 1));
    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen(bs, bs->open_flags | BDRV_O_CACHE_DIRECT, &err), 0) << take_error(err);
    /* Direct requests have nothing to flush; I/O goes over the new socket. */
    uint64_t flushes = daemon.requests(SHEEPDOG_OPCODE_FLUSH_VDI);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(daemon.requests(SHEEPDOG_OPCODE_FLUSH_VDI), flushes);
    EXPECT_EQ(read(blk, 0, 4096), pattern(4096, 1));
    blk_unref(blk);
}

TEST_F(SheepdogTest, SyncRepliesAreCutToTheBufferAndUnixSocketsRefused)
{
    daemon.create_vdi("vol", kSize, kShift);
    /* The inode read at open is answered with 512 bytes too many. */
    daemon.inject({SHEEPDOG_OPCODE_READ_OBJECT, Target::Inode, Fault::WrongLength, 0, 0});
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    // The right length shows that the inode was taken from the front of the reply and the surplus
    // ignored.
    EXPECT_EQ(blk_getlength(blk), (int64_t)kSize);
    blk_unref(blk);

    int ret = 0;
    std::string msg;
    // The path does not exist, so the test asks for no more than a refusal with some message.
    EXPECT_EQ(open("sheepdog+unix:///vol?socket=/nonexistent", BDRV_O_READ_WRITE, &ret, &msg),
              nullptr);
    EXPECT_NE(msg, "");
}

/* ---- reconnection and protocol errors ---- */

struct FaultCase {
    const char *what;
    Rule rule;
    // Set when the fault should hit the read: the data is then written before the rule is armed.
    bool on_read;
};

TEST_F(SheepdogTest, BrokenConnectionsAreResentAndTheGuestSeesNoError)
{
    const FaultCase cases[] = {
        {"disconnect on a data write",
         {SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::Disconnect, 0, 0}, false},
        {"disconnect on the table write-back",
         {SHEEPDOG_OPCODE_WRITE_OBJECT, Target::Inode, Fault::Disconnect, 0, 0}, false},
        {"disconnect on a read",
         {SHEEPDOG_OPCODE_READ_OBJECT, Target::Data, Fault::Disconnect, 0, 0}, true},
        {"unknown id on a write",
         {SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::WrongId, 0, 0}, false},
        {"unknown id on a read",
         {SHEEPDOG_OPCODE_READ_OBJECT, Target::Data, Fault::WrongId, 0, 0}, true},
        {"longer payload on a read",
         {SHEEPDOG_OPCODE_READ_OBJECT, Target::Data, Fault::WrongLength, 0, 0}, true},
        {"payload on a write",
         {SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::WrongLength, 0, 0}, false},
        {"slow answer", {SHEEPDOG_OPCODE_READ_OBJECT, Target::Data, Fault::Delay, 0, 200}, true},
        {"read-only answer, then the same VDI again",
         {SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT, Target::Data, Fault::Result,
          SHEEPDOG_RESULT_READ_ONLY, 0}, false},
    };
    int n = 0;
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "vol" + std::to_string(n++);
        // Each case gets a VDI of its own. On a shared one the objects would exist already, writes
        // would no longer be create requests, and those rules would wait for a later case.
        uint32_t vid = daemon.create_vdi(name, kSize, kShift);
        BlockBackend *blk = open(daemon.uri(name));
        ASSERT_NE(blk, nullptr);
        // Written at 4096, this ends 12288 bytes into object 1, so both objects and their table
        // entries are involved.
        auto data = pattern(kObj + 8192, (uint8_t)n);
        if (c.on_read) {
            write(blk, 4096, data);
        }
        daemon.inject(c.rule);
        if (!c.on_read) {
            write(blk, 4096, data);
        }
        // Runs in the write cases as well, where it shows that the connection is in step again
        // after the fault.
        EXPECT_EQ(read(blk, 4096, data.size()), data);
        EXPECT_EQ(stored(vid, 4096, data.size()), data);
        blk_unref(blk);
    }
}

/* ---- result codes ---- */

TEST_F(SheepdogTest, ResultCodesMapToErrors)
{
    daemon.create_vdi("vol", kSize, kShift);

    /* Lookups: no VDI and a locked VDI have their own numbers. */
    int ret = 0;
    std::string msg;
    // The outcome is checked by message here, because the helper hides the errno; the loop further
    // down checks the numbers.
    BlockBackend *none = open(daemon.uri("nothing"), BDRV_O_READ_WRITE, &ret, &msg);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(msg.find("No vdi found"), std::string::npos) << msg;

    BlockBackend *first = open(daemon.uri("vol"));
    ASSERT_NE(first, nullptr);
    BlockBackend *second = open(daemon.uri("vol"), BDRV_O_READ_WRITE, &ret, &msg);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(msg.find("VDI is already locked"), std::string::npos) << msg;

    {
        /* The numbers themselves, through the driver's open. */
        struct {
            uint32_t result;
            int err;
        } lookups[] = {{SHEEPDOG_RESULT_NO_VDI, -ENOENT},
                       {SHEEPDOG_RESULT_VDI_LOCKED, -EBUSY},
                       {0x0f, -EIO}};
        const BlockDriver *drv = bdrv_find_protocol("sheepdog://", true, &error_abort);
        for (auto &l : lookups) {
            SCOPED_TRACE(l.result);
            // The target has to be Any, as a lock request carries no object.
            daemon.inject({SHEEPDOG_OPCODE_LOCK_VDI, Target::Any, Fault::Result, l.result, 0});
            YDict *opts = ydict_new();
            // No VDI has this name, which does not matter: the injected result is sent before any
            // lookup takes place.
            drv->bdrv_parse_filename(daemon.uri("other").c_str(), opts, &error_abort);
            BlockDriverState *bs = bdrv_new();
            Error *err = nullptr;
            int r = bdrv_open_driver(bs, drv, nullptr, opts, BDRV_O_READ_WRITE, &err);
            EXPECT_EQ(r, l.err);
            EXPECT_NE(take_error(err).find(sd_strerror(l.result)), std::string::npos);
            yobject_decref(opts);
            bdrv_unref(bs);
        }
    }

    /* Every other result of an object request fails the guest request with EIO. */
    write(first, 0, pattern(4096, 1));
    // Stops short of 0x1a, the read-only answer, which makes the driver reload its inode and
    // resend instead of failing.
    for (uint32_t code = 0x01; code <= 0x19; code++) {
        SCOPED_TRACE(code);
        daemon.inject({SHEEPDOG_OPCODE_READ_OBJECT, Target::Data, Fault::Result, code, 0});
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(blk_pread(first, 0, buf.data(), 4096), -EIO);
    }
    daemon.inject({SHEEPDOG_OPCODE_WRITE_OBJECT, Target::Data, Fault::Result,
                   SHEEPDOG_RESULT_EIO, 0});
    auto data = pattern(4096, 2);
    EXPECT_EQ(blk_pwrite(first, 0, data.data(), 4096, (BdrvRequestFlags)0), -EIO);
    // The injected error kept the write out of the store, so the earlier bytes are still there.
    EXPECT_EQ(read(first, 0, 4096), pattern(4096, 1));
    blk_unref(first);
}

/* ---- snapshots ---- */

TEST_F(SheepdogTest, SnapshotsShareObjectsUntilWrittenAndReadBackEach)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);

    auto a = pattern(2 * kObj, 1);
    // Fills objects 0 and 1, both of which the snapshot will share.
    write(blk, 0, a);
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), "first");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    uint32_t working = daemon.working_vid("vol");
    // The old id stays with the snapshot and the name moves on to a new VDI, so vid means the
    // snapshot from here on.
    EXPECT_NE(working, vid);

    /* A write into a shared object copies it first: the rest of the object
     * keeps the snapshot's bytes. */
    auto b = pattern(4096, 2);
    write(blk, 8192, b);
    auto cur = a;
    std::copy(b.begin(), b.end(), cur.begin() + 8192);
    EXPECT_EQ(read(blk, 0, cur.size()), cur);
    EXPECT_EQ(daemon.inode(working)->data_vdi_id[0], working);
    // Object 1 was not written, so its entry still names the snapshot as the owner.
    EXPECT_EQ(daemon.inode(working)->data_vdi_id[1], vid);
    EXPECT_EQ(stored(vid, 0, a.size()), a);

    pstrcpy(sn.name, sizeof(sn.name), "second");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    auto c = pattern(kObj, 3);
    // Replaces object 1 entirely, while object 0 stays shared with the second snapshot.
    write(blk, (int64_t)kObj, c);
    auto cur2 = cur;
    std::copy(c.begin(), c.end(), cur2.begin() + (long)kObj);

    YVORSnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    ASSERT_EQ(n, 2);
    std::vector<std::string> names = {list[0].name, list[1].name};
    // Sorted because the test does not rely on the order in which the snapshots are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    g_free(list);

    /* Each snapshot reads back as it was taken, by id and by tag. */
    struct {
        const char *sel;
        const std::vector<uint8_t> *want;
    } snaps[] = {{"1", &a}, {"first", &a}, {"2", &cur}, {"second", &cur}};
    for (auto &sp : snaps) {
        SCOPED_TRACE(sp.sel);
        // Works while blk holds the lock on the name, since the daemon takes no lock for a lookup
        // with a selector.
        BlockBackend *ro = open(daemon.uri("vol", sp.sel), 0);
        ASSERT_NE(ro, nullptr);
        EXPECT_EQ(read(ro, 0, sp.want->size()), *sp.want);
        blk_unref(ro);
    }
    EXPECT_EQ(read(blk, 0, cur2.size()), cur2);

    /* Deleting a snapshot clears its own table and leaves the image's
     * data alone. */
    Error *err = nullptr;
    // Snapshot 2 is the VDI whose id was saved in working.
    EXPECT_EQ(bdrv_snapshot_delete(bs, "2", nullptr, &err), 0) << take_error(err);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(daemon.inode(working)->data_vdi_id[i], 0u) << i;
    }
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), 1);
    EXPECT_STREQ(list[0].name, "first");
    g_free(list);
    // Object 0 is still owned by the id of the deleted snapshot, so this read shows that deletion
    // left the object itself in place.
    EXPECT_EQ(read(blk, 0, cur2.size()), cur2);
    // 7 is a well-formed id that matches no snapshot, whereas x1 below is no number at all; the
    // two give different errors.
    EXPECT_EQ(bdrv_snapshot_delete(bs, "7", nullptr, &err), -ENOENT);
    take_error(err);
    EXPECT_EQ(bdrv_snapshot_delete(bs, "x1", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Invalid snapshot ID: x1");

    /* A snapshot that is not there leaves the node as it was. */
    EXPECT_LT(bdrv_snapshot_goto(bs, "nosuch", &err), 0);
    take_error(err);
    EXPECT_EQ(read(blk, 0, cur2.size()), cur2);
    // Reading alone would not show whether the node is still writable after the failed switch.
    write(blk, 0, cur2);

    /* Going back to the first snapshot shows its data on a new writable VDI. */
    ASSERT_EQ(bdrv_snapshot_goto(bs, "first", &err), 0) << take_error(err);
    EXPECT_EQ(read(blk, 0, a.size()), a);
    write(blk, 0, b);
    // The write went to a new VDI and left the snapshot's objects alone.
    EXPECT_EQ(stored(vid, 0, a.size()), a);

    /* No snapshot of a snapshot. */
    blk_unref(blk);
    BlockBackend *ro = open(daemon.uri("vol", "first"), 0);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(bdrv_snapshot_create(blk_bs(ro), &sn), -EINVAL);
    blk_unref(ro);
}

TEST_F(SheepdogTest, WritingToAnOpenedSnapshotBranchesFromIt)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    auto a = pattern(kObj, 1);
    write(blk, 0, a);
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), "s");
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    // Moves the working VDI away from the snapshot, so that a branch taken from the wrong one
    // would show the wrong bytes.
    write(blk, 0, pattern(kObj, 2));
    blk_unref(blk);

    /* The working VDI of the name is replaced by a branch of the snapshot. */
    blk = open(daemon.uri("vol", "s"));
    ASSERT_NE(blk, nullptr);
    auto b = pattern(4096, 3);
    // The open alone changes nothing yet; this first write makes the branch.
    write(blk, 4096, b);
    auto want = a;
    std::copy(b.begin(), b.end(), want.begin() + 4096);
    EXPECT_EQ(read(blk, 0, want.size()), want);
    uint32_t branch = daemon.working_vid("vol");
    // The parent is the snapshot, not the VDI that held the later write.
    EXPECT_EQ(daemon.inode(branch)->parent_vdi_id, vid);
    EXPECT_EQ(stored(branch, 0, want.size()), want);
    EXPECT_EQ(stored(vid, 0, a.size()), a);
    blk_unref(blk);
}

TEST_F(SheepdogTest, AnotherClientsSnapshotIsFollowed)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    auto a = pattern(kObj, 1);
    write(blk, 0, a);

    /* The daemon answers "read-only": the node reloads its inode and
     * continues on the new working VDI with a copy of the object. */
    uint32_t working = daemon.freeze("vol");
    auto b = pattern(4096, 2);
    write(blk, 0, b);
    auto want = a;
    std::copy(b.begin(), b.end(), want.begin());
    EXPECT_EQ(read(blk, 0, want.size()), want);
    // Only 4096 bytes were written, so the rest of the object can match only if it was copied from
    // the snapshot.
    EXPECT_EQ(stored(working, 0, want.size()), want);
    EXPECT_EQ(stored(vid, 0, a.size()), a);
    blk_unref(blk);
}

TEST_F(SheepdogTest, VmStateIsSavedWithTheSnapshotAndLoadedAfterGoto)
{
    daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);

    // More than one object, so saving and loading have to cross an object boundary.
    auto state = pattern(kObj + 5000, 4);
    EXPECT_GE(bdrv_save_vmstate(bs, state.data(), 0, (int)state.size()), 0);
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), "vm");
    // The snapshot records the size given here, and the listing below must return it along with
    // the clock.
    sn.vm_state_size = state.size();
    sn.vm_clock_nsec = 123456789;
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(bs, "vm", &err), 0) << take_error(err);

    std::vector<uint8_t> back(state.size());
    EXPECT_GE(bdrv_load_vmstate(bs, back.data(), 0, (int)back.size()), 0);
    EXPECT_EQ(back, state);

    YVORSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 1);
    EXPECT_EQ(list[0].vm_state_size, state.size());
    EXPECT_EQ(list[0].vm_clock_nsec, 123456789u);
    EXPECT_NE(list[0].date_sec, 0u);
    g_free(list);
    blk_unref(blk);
}

/* ---- resizing and creation ---- */

TEST_F(SheepdogTest, ResizeGrowsOnly)
{
    uint32_t vid = daemon.create_vdi("vol", kSize, kShift);
    BlockBackend *blk = open(daemon.uri("vol"));
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk, (int64_t)(2 * kSize), PREALLOC_MODE_OFF, &err), 0);
    EXPECT_EQ(daemon.inode(vid)->vdi_size, 2 * kSize);
    EXPECT_EQ(blk_truncate(blk, (int64_t)kSize, PREALLOC_MODE_OFF, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "shrinking is not supported");
    EXPECT_EQ(blk_truncate(blk, (int64_t)(3 * kSize), PREALLOC_MODE_FALLOC, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Unsupported preallocation mode 'falloc'");
    // 2^20 << 21 is 2 TiB. The limit of 4096 GB for 4 MiB objects means 2^20 objects, which at 1
    // MiB each is 1 TiB.
    EXPECT_EQ(blk_truncate(blk, (int64_t)(kObj << 21), PREALLOC_MODE_OFF, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "too big image size");

    /* Full preallocation allocates every new object, and no more. */
    EXPECT_EQ(blk_truncate(blk, (int64_t)(2 * kSize + kObj / 2), PREALLOC_MODE_FULL, &err), 0)
        << take_error(err);
    auto ino = daemon.inode(vid);
    EXPECT_EQ(ino->vdi_size, 2 * kSize + kObj / 2);
    EXPECT_EQ(ino->data_vdi_id[7], 0u);
    EXPECT_EQ(ino->data_vdi_id[8], vid);
    EXPECT_EQ(ino->data_vdi_id[9], 0u);
    blk_unref(blk);
}

struct CreateCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> opts;
    // In the failing cases the three fields below are unused and left at zero.
    const char *error;          /* null: created */
    uint8_t copies;
    uint16_t policy;
    uint8_t shift;
};

TEST_F(SheepdogTest, CreationFromOptions)
{
    // 4:2 stores 4 + 2 = 6 pieces, and its policy 0x22 has 4 / 2 in the upper half and 2 in the
    // lower. Shift 22 is 4 MiB and 20 is 1 MiB; 512K is 2^19 and 4G is 2^32, each one step outside
    // the range.
    const CreateCase cases[] = {
        {"defaults", {{"size", "4M"}}, nullptr, 3, 0, 22},
        {"erasure code 4:2", {{"size", "4M"}, {"redundancy", "4:2"}}, nullptr, 6, 0x22, 22},
        {"three full copies", {{"size", "4M"}, {"redundancy", "3"}}, nullptr, 3, 0, 22},
        {"3:2", {{"size", "4M"}, {"redundancy", "3:2"}}, "Invalid redundancy mode"},
        {"4:", {{"size", "4M"}, {"redundancy", "4:"}}, "Invalid redundancy mode"},
        {"x", {{"size", "4M"}, {"redundancy", "x"}}, "Invalid redundancy mode"},
        {"32 copies", {{"size", "4M"}, {"redundancy", "32"}}, "Invalid redundancy mode"},
        {"4 MiB objects", {{"size", "4M"}, {"object_size", "4M"}}, nullptr, 3, 0, 22},
        {"1 MiB objects", {{"size", "4M"}, {"object_size", "1M"}}, nullptr, 3, 0, 20},
        {"2^19", {{"size", "4M"}, {"object_size", "512K"}},
         "Invalid object_size. obect_size needs to be power of 2 and be limited from 2^20 to 2^31"},
        {"2^32", {{"size", "4M"}, {"object_size", "4G"}},
         "Invalid object_size. obect_size needs to be power of 2 and be limited from 2^20 to 2^31"},
        {"5 TiB", {{"size", "5T"}}, "An image is too large. The maximum image size is 4096GB"},
        {"falloc", {{"size", "4M"}, {"preallocation", "falloc"}},
         "Preallocation mode not supported for Sheepdog"},
        {"backing file elsewhere", {{"size", "4M"}, {"backing_file", "null-co://"}},
         "backing_file must be a sheepdog image"},
    };
    const BlockDriver *drv = bdrv_find_protocol("sheepdog://", true, &error_abort);
    int n = 0;
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name per case, so that no creation fails because an earlier case left a VDI
        // behind.
        std::string name = "new" + std::to_string(n++);
        YvorOpts *opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
        for (auto &[k, v] : c.opts) {
            yvor_opt_set(opts, k, v, &error_abort);
        }
        Error *err = nullptr;
        int ret = bdrv_create(drv, daemon.uri(name).c_str(), opts, &err);
        std::string msg = take_error(err);
        yvor_opts_del(opts);
        if (c.error) {
            EXPECT_LT(ret, 0);
            EXPECT_EQ(msg, c.error);
            // A refused creation must not leave a VDI behind; 0 means that none is found.
            EXPECT_EQ(daemon.working_vid(name), 0u);
            continue;
        }
        ASSERT_EQ(ret, 0) << msg;
        auto ino = daemon.inode(daemon.working_vid(name));
        EXPECT_EQ(ino->vdi_size, 4u << 20);
        EXPECT_EQ(ino->nr_copies, c.copies);
        EXPECT_EQ(ino->copy_policy, c.policy);
        EXPECT_EQ(ino->block_size_shift, c.shift);
    }
}

TEST_F(SheepdogTest, CreationPreallocatesAndClonesSnapshots)
{
    const BlockDriver *drv = bdrv_find_protocol("sheepdog://", true, &error_abort);
    // Creation without object_size takes the cluster's value, so the images below get 1 MiB
    // objects instead of the usual 4 MiB.
    daemon.set_cluster_shift(kShift);
    auto create = [&](const std::string &name,
                      std::vector<std::pair<const char *, std::string>> kv) {
        YvorOpts *opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
        for (auto &[k, v] : kv) {
            yvor_opt_set(opts, k, v.c_str(), &error_abort);
        }
        Error *err = nullptr;
        int ret = bdrv_create(drv, daemon.uri(name).c_str(), opts, &err);
        yvor_opts_del(opts);
        std::string msg = take_error(err);
        // Success gives an empty string, so a single comparison checks both the outcome and the
        // message.
        return ret < 0 ? msg : std::string();
    };

    /* Full preallocation with the cluster's object size. */
    EXPECT_EQ(create("full", {{"size", "3M"}, {"preallocation", "full"}}), "");
    uint32_t vid = daemon.working_vid("full");
    auto ino = daemon.inode(vid);
    EXPECT_EQ(ino->block_size_shift, kShift);
    // 3 MiB with 1 MiB objects are entries 0 to 2, and nothing may be allocated beyond them.
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(ino->data_vdi_id[i], vid) << i;
    }
    EXPECT_EQ(ino->data_vdi_id[3], 0u);
    // Preallocation must not leave the new VDI locked, or the open below would fail.
    EXPECT_FALSE(daemon.locked("full"));

    /* A clone must come from a snapshot and shares its objects. */
    BlockBackend *blk = open(daemon.uri("full"));
    ASSERT_NE(blk, nullptr);
    // Replaces the preallocated zeroes, so that the clone's contents can be told from an empty
    // image.
    auto a = pattern(kObj, 5);
    write(blk, 0, a);
    blk_unref(blk);
    EXPECT_EQ(create("clone0", {{"size", "3M"}, {"backing_file", daemon.uri("full")}}),
              "cannot clone from a non snapshot vdi");
    blk = open(daemon.uri("full"));
    ASSERT_NE(blk, nullptr);
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.name, sizeof(sn.name), "base");
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    blk_unref(blk);
    EXPECT_EQ(create("clone", {{"size", "3M"}, {"backing_file", daemon.uri("full", "base")}}), "");
    BlockBackend *clone = open(daemon.uri("clone"));
    ASSERT_NE(clone, nullptr);
    // Nothing was written to the clone: the bytes come from the snapshot's object, through the
    // table copied when the clone was created.
    EXPECT_EQ(read(clone, 0, a.size()), a);
    blk_unref(clone);
}

} // namespace
