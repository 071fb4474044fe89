/* Block backends: lifecycle, root link, names, iteration, requests in their
 * three forms, error policy and I/O status, drain. */
#include "yvor/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "common/memdrv.h"
#include "common/support.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/oslib.h"

// Exercises block backends against in-memory nodes whose contents, call log and injected faults
// the tests read and set directly. Most tests start from one writable backend over one 10 MiB
// node; those that need no medium, a layered chain or their own release order build everything
// themselves. Synchronous calls hand back their result, while asynchronous ones deliver it through
// aio_cb into an AioResult, which the test reads after polling or draining. Results, buffers and
// callback logs live on the test's stack, so each request must finish and each callback must be
// unhooked before the test returns.
#define MiB (1024 * 1024)

// Typed as uint64_t so that it compares with the permission fields directly, where the bare
// BLK_PERM_ constants need a cast.
static const uint64_t RW = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;

/* A backend over a fresh memory node; the test's own node reference stays
 * in `bs` until TearDown. */
class Backend : public ::testing::Test
{
  protected:
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;

    void SetUp() override
    {
        memdrv_main_ctx();
        // The node starts with one reference, which belongs to the test; the insert below adds the
        // backend's own.
        bs = mem_node_new(&memdrv_bytes, 10 * MiB);
        blk = blk_new(RW, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    }

    void TearDown() override
    {
        // Releasing the backend also drops its root link and the node reference behind it, so the
        // bdrv_unref that follows gives up the last one.
        blk_unref(blk);
        bdrv_unref(bs);
    }

    MemState *mem() { return mem_state(bs); }
    // Takes whichever parent is first, so it stands for the fixture's backend only while nothing
    // else is attached to the node. It is null once the root is removed.
    BdrvChild *root_link() { return bs->parents.first; }
};

/* ---- lifecycle and the root link ---- */

TEST_F(Backend, InsertTakesAReferenceAndRemoveDropsIt)
{
    // One reference comes from the fixture and one from the insert.
    EXPECT_EQ(bs->refcnt, 2);
    EXPECT_EQ(blk_bs(blk), bs);
    ASSERT_NE(root_link(), nullptr);
    EXPECT_EQ(root_link()->role, &child_root);
    EXPECT_EQ(root_link()->perm, RW);
    EXPECT_EQ(root_link()->shared_perm, (uint64_t)BLK_PERM_ALL);
    EXPECT_TRUE(bdrv_has_blk(bs));
    EXPECT_TRUE(bdrv_is_root_node(bs));
    EXPECT_TRUE(blk_is_available(blk));
    EXPECT_EQ(blk_getlength(blk), 10 * MiB);

    blk_remove_bs(blk);
    EXPECT_EQ(bs->refcnt, 1);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_FALSE(bdrv_has_blk(bs));
    EXPECT_EQ(blk_getlength(blk), -ENOMEDIUM);
    /* The root state remembers the node's settings. */
    EXPECT_FALSE(blk_is_read_only(blk));
    EXPECT_EQ(blk_get_flags(blk), BDRV_O_READ_WRITE);
    EXPECT_EQ(blk_get_open_flags_from_root_state(blk), BDRV_O_READ_WRITE);
    // Having no node does not lower the limit: it is the same INT_MAX that
    // QueriesAnswerFromTheRoot sees with a root in place.
    EXPECT_EQ(blk_get_max_transfer(blk), (uint32_t)INT_MAX);

    /* The backend can take a root again. */
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    EXPECT_EQ(bs->refcnt, 2);
}

// References to a backend and references to its node are counted apart. The insert takes the node
// from 2 to 3, the extra blk_ref leaves it at 3, and only the second blk_unref, which ends the
// backend, brings it back to 2.
TEST_F(Backend, UnrefOfTheLastReferenceReleasesTheNode)
{
    BlockBackend *other = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(other, bs, &error_abort), 0);
    EXPECT_EQ(bs->refcnt, 3);
    blk_ref(other);
    EXPECT_EQ(blk_get_refcnt(other), 2);
    blk_unref(other);
    EXPECT_EQ(bs->refcnt, 3);
    blk_unref(other);
    EXPECT_EQ(bs->refcnt, 2);
    // Null is accepted by both calls: it counts as zero references, and dropping it does nothing.
    EXPECT_EQ(blk_get_refcnt(nullptr), 0);
    blk_unref(nullptr);
}

TEST_F(Backend, InsertRefusedByPermissionsLeavesNothingBehind)
{
    /* The first backend writes and shares only reads. */
    const uint64_t readers = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    blk_set_perm(blk, RW, readers, &error_abort);
    BlockBackend *other = blk_new(RW, BLK_PERM_ALL);
    Error *err = nullptr;
    // The newcomer shares everything, but it wants to write while the first backend no longer
    // shares BLK_PERM_WRITE, so the conflict is found from the other side. A refused insert must
    // take no node reference, hence the count of 2 both before and after the newcomer is released.
    EXPECT_EQ(blk_insert_bs(other, bs, &err), -EPERM);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(blk_bs(other), nullptr);
    EXPECT_EQ(bs->refcnt, 2);
    blk_unref(other);
    EXPECT_EQ(bs->refcnt, 2);
}

// Builds its own node because the backend has to begin as a plain reader; the fixture's backend
// already holds write permission.
TEST(BackendPerm, SetPermAppliesToTheRootLink)
{
    memdrv_main_ctx();
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, MiB);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    const uint64_t readers = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    // This extra reference is for the link that test_attach creates; bdrv_root_unref_child below
    // is its only counterpart.
    bdrv_ref(bs);
    BdrvChild *reader = test_attach(bs, BLK_PERM_CONSISTENT_READ, readers);

    Error *err = nullptr;
    // The attached reader does not share writing, so the upgrade is refused. The old permissions
    // must still be reported afterwards: a failed change may not be half stored in the backend.
    EXPECT_EQ(blk_set_perm(blk, RW, BLK_PERM_ALL, &err), -EPERM);
    ASSERT_NE(err, nullptr);
    error_free(err);
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, (uint64_t)BLK_PERM_CONSISTENT_READ);

    bdrv_root_unref_child(reader);
    // With the reader gone the same upgrade passes, and it has to show both in what the backend
    // reports and on the link itself.
    EXPECT_EQ(blk_set_perm(blk, RW, readers, &error_abort), 0);
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, RW);
    EXPECT_EQ(shared, readers);
    EXPECT_EQ(bs->parents.first->perm, RW);
    blk_unref(blk);
    bdrv_unref(bs);
}

/* ---- names and iteration ---- */

TEST_F(Backend, NamesAreCheckedAndListed)
{
    bdrv_set_node_name(bs, "node0");
    // The rows depend on their order, since accepted names stay taken: the second "disk0" fails
    // because of the first. "node0" fails because backends and nodes may not share a name, and the
    // node was given that name just above.
    struct {
        const char *name;
        bool ok;
        const char *message;
    } cases[] = {
        {"disk0", true, nullptr},
        {"disk0", false, "Device with id 'disk0' already exists"},
        {"0disk", false, "Invalid device name"},
        {"node0", false, "Device name 'node0' conflicts with an existing node name"},
        {"disk1", true, nullptr},
    };
    std::vector<BlockBackend *> made;
    for (auto &c : cases) {
        BlockBackend *b = blk_new(0, BLK_PERM_ALL);
        Error *err = nullptr;
        EXPECT_EQ(monitor_add_blk(b, c.name, &err), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(err, nullptr);
            EXPECT_STREQ(blk_name(b), c.name);
        } else {
            ASSERT_NE(err, nullptr) << c.name;
            EXPECT_STREQ(error_get_pretty(err), c.message);
            error_free(err);
            // A refused name must leave the backend anonymous, which reads as an empty string and
            // not as null.
            EXPECT_STREQ(blk_name(b), "");
        }
        // Refused backends are kept too, so the indexes match the rows above: the accepted ones
        // are made[0] and made[4].
        made.push_back(b);
    }
    EXPECT_EQ(blk_by_name("disk0"), made[0]);
    EXPECT_EQ(blk_by_name("disk1"), made[4]);
    EXPECT_EQ(blk_by_name("disk"), nullptr);
    // The walk follows the order of naming and passes over backends without a name, including the
    // fixture's own.
    EXPECT_EQ(blk_next(nullptr), made[0]);
    EXPECT_EQ(blk_next(made[0]), made[4]);
    EXPECT_EQ(blk_next(made[4]), nullptr);

    for (BlockBackend *b : made) {
        // This also runs for the backends whose name was refused, so removal has to accept a
        // backend that was never listed.
        monitor_remove_blk(b);
        blk_unref(b);
    }
    EXPECT_EQ(blk_by_name("disk0"), nullptr);
}

// The description is chosen by precedence: the backend's name if it has one, else the id of the
// attached device, else a generic text. Each step below adds the next stronger source.
TEST_F(Backend, ParentDescriptionNamesTheBackendOrItsDevice)
{
    char *desc = bdrv_child_user_desc(root_link());
    EXPECT_STREQ(desc, "a block device");
    g_free(desc);

    DeviceState dev = {};
    // The id is allocated here and freed by the test at the end, after the device is detached and
    // no description can read it any more.
    dev.id = g_strdup("ide0");
    ASSERT_EQ(blk_attach_dev(blk, &dev), 0);
    // A backend takes one device at a time, and attaching the same one again is refused as well.
    EXPECT_EQ(blk_attach_dev(blk, &dev), -EBUSY);
    EXPECT_EQ(blk_by_dev(&dev), blk);
    desc = bdrv_child_user_desc(root_link());
    EXPECT_STREQ(desc, "ide0");
    g_free(desc);

    ASSERT_TRUE(monitor_add_blk(blk, "hd0", &error_abort));
    desc = bdrv_child_user_desc(root_link());
    EXPECT_STREQ(desc, "hd0");
    g_free(desc);
    EXPECT_STREQ(bdrv_get_device_name(bs), "hd0");
    monitor_remove_blk(blk);

    blk_detach_dev(blk, &dev);
    EXPECT_EQ(blk_get_attached_dev(blk), nullptr);
    // Any reference taken for the device must be gone by now, or the unref in TearDown would not
    // be the last one.
    EXPECT_EQ(blk_get_refcnt(blk), 1);
    /* A detached device leaves the link taking nothing. */
    EXPECT_EQ(root_link()->perm, 0u);
    g_free(dev.id);
}

// Four backends cover the cases: the fixture's and `second` share a root, `empty` has none and
// must be skipped, and `third` has a node of its own. The expected walk is therefore two nodes
// long.
TEST_F(Backend, IterationYieldsASharedRootOnceAndReleasesItsReferences)
{
    BlockBackend *second = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(second, bs, &error_abort), 0);
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    BlockDriverState *other = mem_node_new(&memdrv_bytes, MiB);
    BlockBackend *third = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(third, other, &error_abort), 0);
    int bs_refs = bs->refcnt;

    std::vector<BlockDriverState *> seen;
    BdrvNextIterator it;
    for (BlockDriverState *n = bdrv_first(&it); n; n = bdrv_next(&it)) {
        seen.push_back(n);
        // The iterator holds one reference on the node it yields. The shared node has 3 (the test,
        // two backends) and so shows 4; the other has 2 (the test, `third`) and so shows 3.
        EXPECT_EQ(n->refcnt, (n == bs ? bs_refs : 2) + 1) << "held while yielded";
    }
    EXPECT_EQ(seen, (std::vector<BlockDriverState *>{bs, other}));
    EXPECT_EQ(bs->refcnt, bs_refs);
    // Backends are held during the walk as well as nodes, so their counts must also return to
    // where they were.
    EXPECT_EQ(blk_get_refcnt(second), 1);

    /* Stopping early and cleaning up drops what the iterator held. */
    BlockDriverState *first = bdrv_first(&it);
    EXPECT_EQ(first, bs);
    bdrv_next_cleanup(&it);
    EXPECT_EQ(bs->refcnt, bs_refs);
    EXPECT_EQ(blk_get_refcnt(blk), 1);

    blk_unref(third);
    bdrv_unref(other);
    blk_unref(empty);
    blk_unref(second);
}

/* ---- notifiers and the root role ---- */

struct NotifyLog {
    // Must stay the first member: log_notify receives a pointer to it and casts that to the whole
    // NotifyLog.
    Notifier n;
    std::vector<void *> *log;
};

// Stores the argument that came with the notification, which lets the test check that it is the
// backend itself.
static void log_notify(Notifier *n, void *data)
{
    ((NotifyLog *)n)->log->push_back(data);
}

// Neither callback has to do anything: the test checks only whether they are registered on the
// node, and their addresses serve to find the entry again on removal.
static void ctx_attached(AioContext *, void *) {}
static void ctx_detach(void *) {}

// A context notifier is registered on the backend but lives on its current root. It therefore has
// to leave the node when the root is removed and appear again on the next insert, without the
// caller registering it twice.
TEST_F(Backend, NotifiersFollowTheRoot)
{
    std::vector<void *> inserted, removed;
    NotifyLog ins = {{log_notify, {}}, &inserted};
    NotifyLog rem = {{log_notify, {}}, &removed};
    blk_add_insert_bs_notifier(blk, &ins.n);
    blk_add_remove_bs_notifier(blk, &rem.n);

    // Only its address is used, as a unique opaque value, so it needs no initial value.
    int marker;
    blk_add_aio_context_notifier(blk, ctx_attached, ctx_detach, &marker);
    ASSERT_NE(bs->aio_notifiers.first, nullptr);
    EXPECT_EQ(bs->aio_notifiers.first->opaque, &marker);

    blk_remove_bs(blk);
    EXPECT_EQ(removed, std::vector<void *>{blk});
    EXPECT_TRUE(bs->aio_notifiers.empty());

    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    EXPECT_EQ(inserted, std::vector<void *>{blk});
    ASSERT_NE(bs->aio_notifiers.first, nullptr);

    // Removal takes the same callbacks and opaque pointer that were given on registration.
    blk_remove_aio_context_notifier(blk, ctx_attached, ctx_detach, &marker);
    EXPECT_TRUE(bs->aio_notifiers.empty());
    // Both notifiers live on this stack, so they must be unlinked before TearDown releases the
    // backend with its root still in place.
    notifier_remove(&ins.n);
    notifier_remove(&rem.n);
}

struct DevLog {
    int begins = 0;
    int ends = 0;
};

static void dev_drained_begin(void *opaque)
{
    ((DevLog *)opaque)->begins++;
}

static void dev_drained_end(void *opaque)
{
    ((DevLog *)opaque)->ends++;
}

// The device hears only the outermost pair: depth 0 to 1 calls drained_begin and depth 1 to 0
// calls drained_end, while the inner begin and end pass unnoticed.
TEST_F(Backend, DrainedSectionsQuiesceTheDeviceOnceWhenNested)
{
    static const BlockDevOps ops = {
        .drained_begin = dev_drained_begin,
        .drained_end = dev_drained_end,
    };
    DevLog log;
    blk_set_dev_ops(blk, &ops, &log);
    bdrv_drained_begin(bs);
    bdrv_drained_begin(bs);
    EXPECT_EQ(log.begins, 1);
    bdrv_drained_end(bs);
    EXPECT_EQ(log.ends, 0);
    bdrv_drained_end(bs);
    EXPECT_EQ(log.ends, 1);

    /* Device callbacks set inside a drained section start quiesced. */
    DevLog late;
    bdrv_drained_begin(bs);
    blk_set_dev_ops(blk, &ops, &late);
    EXPECT_EQ(late.begins, 1);
    bdrv_drained_end(bs);
    EXPECT_EQ(late.ends, 1);
    /* The logs live on this stack: the drain of TearDown must not reach them. */
    blk_set_dev_ops(blk, nullptr, nullptr);
}

TEST_F(Backend, AnonymousWriterRefusesInactivation)
{
    // Calls the role's callback directly on the link. The backend holds write permission and has
    // neither a name nor a device, so it refuses, and a refusal must leave the permissions as they
    // were.
    EXPECT_EQ(child_root.inactivate(root_link()), -EPERM);
    EXPECT_EQ(root_link()->perm, RW);

    blk_set_force_allow_inactivate(blk);
    EXPECT_EQ(child_root.inactivate(root_link()), 0);
    EXPECT_EQ(root_link()->perm, 0u);
    /* Permissions set while inactive are remembered, not applied. */
    EXPECT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort), 0);
    EXPECT_EQ(root_link()->perm, 0u);

    // Activation applies the latest remembered permissions, here reading only, and not the read
    // and write set held before inactivation.
    child_root.activate(root_link(), &error_abort);
    EXPECT_EQ(root_link()->perm, (uint64_t)BLK_PERM_CONSISTENT_READ);
}

/* ---- synchronous requests ---- */

TEST_F(Backend, SynchronousRangeChecks)
{
    std::vector<uint8_t> buf(1024, 0xaa);
    // The check must reject without overflowing: INT64_MAX - 100 plus 512 does not fit in 64 bits.
    // A request may end exactly at the end of the node, but from 10 MiB - 511 it would run one
    // byte over. An empty request at the very end is valid and returns 0.
    struct {
        int64_t offset;
        int count;
        int want;
    } cases[] = {
        {0, 512, 512},
        {10 * MiB - 512, 512, 512},
        {10 * MiB, 512, -EIO},
        {10 * MiB - 511, 512, -EIO},
        {-512, 512, -EIO},
        {0, -1, -EIO},
        {INT64_MAX - 100, 512, -EIO},
        {10 * MiB, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(blk_pread(blk, c.offset, buf.data(), c.count), c.want)
            << "read at " << c.offset << " count " << c.count;
        EXPECT_EQ(blk_pwrite(blk, c.offset, buf.data(), c.count, (BdrvRequestFlags)0), c.want)
            << "write at " << c.offset << " count " << c.count;
    }
}

TEST_F(Backend, WritesReadBackThroughAYieldingDriver)
{
    // Makes the driver yield in the middle of a request, so a synchronous call has to keep the
    // event loop running until the request completes.
    mem()->yield_in_io = true;
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); i++) {
        // Stepping by 7 goes through all 256 byte values before repeating, so data that lands a
        // few bytes off does not compare equal.
        out[i] = (uint8_t)(i * 7 + 1);
    }
    // 12345 is 24 * 512 + 57, so both the start and the end of the write fall inside a 512-byte
    // sector.
    EXPECT_EQ(blk_pwrite(blk, 12345, out.data(), 4096, (BdrvRequestFlags)0), 4096);
    EXPECT_EQ(blk_pread(blk, 12345, in.data(), 4096), 4096);
    EXPECT_EQ(in, out);
    // Looks at the stored bytes directly, as a read that repeats the write's mistake would still
    // match.
    EXPECT_EQ(memcmp(mem()->data + 12345, out.data(), 4096), 0);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(mem()->flushes, 1);

    // Success is 0 here and not the byte count that blk_pwrite returns. The zeroes cover bytes
    // 12345 to 12444, so index 100 of the read-back is the first one that must be untouched.
    EXPECT_EQ(blk_pwrite_zeroes(blk, 12345, 100, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_pread(blk, 12345, in.data(), 4096), 4096);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 100), std::vector<uint8_t>(100, 0));
    EXPECT_EQ(in[100], out[100]);
    /* Nothing stays counted on the node. */
    EXPECT_EQ(bs->in_flight, 0u);
}

TEST_F(Backend, DriverErrorsReachTheCaller)
{
    uint8_t buf[512] = {};
    // Faults are set as positive errno values and come back negated. One fault serves one request:
    // the last read below succeeds although nothing resets fail_read.
    mem()->fail_read = EIO;
    EXPECT_EQ(blk_pread(blk, 0, buf, 512), -EIO);
    mem()->fail_write = ENOSPC;
    EXPECT_EQ(blk_pwrite(blk, 0, buf, 512, (BdrvRequestFlags)0), -ENOSPC);
    EXPECT_EQ(blk_pread(blk, 0, buf, 512), 512);
}

TEST_F(Backend, WritesBeyondTheEndPassOnlyWhenAllowed)
{
    uint8_t buf[512] = {};
    EXPECT_EQ(blk_pwrite(blk, 10 * MiB, buf, 512, (BdrvRequestFlags)0), -EIO);
    // The refusal has to come from the backend's own range check, so the driver must not have seen
    // any call.
    EXPECT_TRUE(mem_calls(bs).empty());

    blk_set_allow_write_beyond_eof(blk, true);
    // Lifting the range check is not all: a write past the end would grow the node, so the resize
    // permission is taken as well.
    ASSERT_EQ(blk_set_perm(blk, RW | BLK_PERM_RESIZE, BLK_PERM_ALL, &error_abort), 0);
    /* The driver fails it (it cannot grow), but the request reached it. */
    mem()->fail_write = ENOSPC;
    EXPECT_EQ(blk_pwrite(blk, 10 * MiB, buf, 512, (BdrvRequestFlags)0), -ENOSPC);
    auto calls = mem_calls(bs);
    // Just one entry: the first write was refused above the driver, while the second is recorded
    // even though the driver failed it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, 'w');
    EXPECT_EQ(calls[0].offset, 10 * MiB);
    /* A negative offset is refused all the same. */
    EXPECT_EQ(blk_pwrite(blk, -1, buf, 512, (BdrvRequestFlags)0), -EIO);
}

TEST_F(Backend, DisabledWriteCacheMakesWritesForcedUnitAccess)
{
    uint8_t buf[512] = {1};
    EXPECT_EQ(blk_pwrite(blk, 0, buf, 512, (BdrvRequestFlags)0), 512);
    // While the write cache is on, a write causes no flush; flushing is left to the caller.
    EXPECT_EQ(mem()->flushes, 0);
    blk_set_enable_write_cache(blk, false);
    EXPECT_FALSE(blk_enable_write_cache(blk));
    /* The driver cannot do FUA, so the engine flushes after each write. */
    EXPECT_EQ(blk_pwrite(blk, 0, buf, 512, (BdrvRequestFlags)0), 512);
    EXPECT_EQ(mem()->flushes, 1);
    EXPECT_EQ(blk_pwrite_zeroes(blk, 512, 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(mem()->flushes, 2);
}

TEST(BackendNoMedium, EveryRequestAnswersNoMedium)
{
    memdrv_main_ctx();
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    uint8_t buf[512];
    EXPECT_EQ(blk_pread(blk, 0, buf, 512), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite(blk, 0, buf, 512, (BdrvRequestFlags)0), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite_zeroes(blk, 0, 512, (BdrvRequestFlags)0), -ENOMEDIUM);
    EXPECT_EQ(blk_pdiscard(blk, 0, 512), -ENOMEDIUM);
    EXPECT_EQ(blk_flush(blk), -ENOMEDIUM);
    EXPECT_EQ(blk_ioctl(blk, 1, buf), -ENOMEDIUM);
    EXPECT_EQ(blk_pread_unthrottled(blk, 0, buf, 512), -ENOMEDIUM);
    EXPECT_EQ(blk_getlength(blk), -ENOMEDIUM);
    EXPECT_EQ(blk_nb_sectors(blk), -ENOMEDIUM);
    EXPECT_EQ(blk_save_vmstate(blk, buf, 0, 512), -ENOMEDIUM);
    /* A size above 2 GiB - 1 is refused before the medium is asked. */
    EXPECT_EQ(blk_pdiscard(blk, 0, -1), -EIO);
    EXPECT_FALSE(blk_is_inserted(blk));
    // Without a root there is no node to ask for its context, so the backend answers with the one
    // of the main loop.
    EXPECT_EQ(blk_get_aio_context(blk), yvor_get_aio_context());
    blk_unref(blk);
}

// Carries the arguments into the coroutine and the result back out, since the entry function gets
// a single opaque pointer.
struct CoReadArgs {
    BlockBackend *blk;
    uint8_t *buf;
    int ret;
};

static void co_read(void *opaque)
{
    CoReadArgs *a = (CoReadArgs *)opaque;
    EXPECT_TRUE(yvor_in_coroutine());
    // A synchronous call made in coroutine context must do its work in that coroutine, yielding to
    // the caller's loop and not starting a nested one.
    a->ret = blk_pread(a->blk, 512, a->buf, 512);
}

TEST_F(Backend, SynchronousCallInsideACoroutineRunsThere)
{
    mem()->yield_in_io = true;
    memset(mem()->data + 512, 0x5c, 512);
    uint8_t buf[512] = {};
    CoReadArgs a = {blk, buf, 0};
    // The arguments and the buffer are on this stack, so the coroutine has to be finished when
    // this returns; the checks read its result straight away.
    run_in_coroutine(co_read, &a);
    EXPECT_EQ(a.ret, 512);
    EXPECT_EQ(buf[0], 0x5c);
    EXPECT_EQ(buf[511], 0x5c);
}

/* ---- asynchronous requests ---- */

struct AioResult {
    int calls = 0;
    // Starts at 1, which none of these requests can produce: they end with 0 or a negative errno.
    // A callback that never ran is thus not mistaken for success.
    int ret = 1;
    // Points to a flag that is true while the starting call is still on the stack. Null turns the
    // check in aio_cb off.
    bool *starting = nullptr;
};

static void aio_cb(void *opaque, int ret)
{
    AioResult *r = (AioResult *)opaque;
    EXPECT_FALSE(r->starting && *r->starting) << "callback inside the starting call";
    r->calls++;
    r->ret = ret;
}

// Each aio_poll blocks until there is something to do, so a request must be pending: with a lost
// callback this would hang.
static void poll_until(AioResult *r)
{
    while (!r->calls) {
        aio_poll(yvor_get_aio_context(), true);
    }
}

TEST_F(Backend, AsynchronousCallbacksNeverRunInsideTheStart)
{
    uint8_t data[512];
    memset(data, 0x42, sizeof(data));
    struct iovec iov = {data, sizeof(data)};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);

    // Covers both ways to complete. Without yielding, the request is done before the start returns
    // and its callback has to be deferred; with yielding, it finishes later from the event loop.
    for (bool yield : {false, true}) {
        mem()->yield_in_io = yield;
        // Order and offsets matter because the rows share one buffer. The write comes first so
        // that the read brings back the same 0x42 bytes, and the zeroes go to 4096 to stay clear
        // of the sector compared at the end. The out-of-range write shows that an error found
        // early still arrives through the callback.
        struct {
            const char *what;
            int64_t offset;
            int want;
        } cases[] = {
            {"write", 0, 0},
            {"write past the end", 10 * MiB, -EIO},
            {"read", 0, 0},
            {"flush", 0, 0},
            {"discard", 0, 0},
            {"zeroes", 4096, 0},
        };
        for (auto &c : cases) {
            bool starting = true;
            AioResult r;
            r.starting = &starting;
            std::string what = c.what;
            // A prefix match, so both write rows take this branch.
            if (what.rfind("write", 0) == 0) {
                blk_aio_pwritev(blk, c.offset, &yiov, (BdrvRequestFlags)0, aio_cb, &r);
            } else if (what == "read") {
                blk_aio_preadv(blk, c.offset, &yiov, (BdrvRequestFlags)0, aio_cb, &r);
            } else if (what == "flush") {
                blk_aio_flush(blk, aio_cb, &r);
            } else if (what == "discard") {
                blk_aio_pdiscard(blk, c.offset, 512, aio_cb, &r);
            } else {
                blk_aio_pwrite_zeroes(blk, c.offset, 512, (BdrvRequestFlags)0, aio_cb, &r);
            }
            starting = false;
            EXPECT_EQ(r.calls, 0) << c.what;
            poll_until(&r);
            EXPECT_EQ(r.calls, 1) << c.what;
            EXPECT_EQ(r.ret, c.want) << c.what << (yield ? " (yielding)" : "");
        }
    }
    EXPECT_EQ(memcmp(mem()->data, data, 512), 0);
}

TEST_F(Backend, AbortedRequestCompletesWithItsResult)
{
    bool starting = true;
    AioResult r;
    r.starting = &starting;
    // Starts no I/O: the given code is reported as is, through the same deferred callback as a
    // real request.
    blk_abort_aio_request(blk, aio_cb, &r, -ECANCELED);
    starting = false;
    EXPECT_EQ(r.calls, 0);
    // Draining alone must deliver the callback, so completions still waiting to run count as
    // requests in flight.
    blk_drain(blk);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, -ECANCELED);
}

TEST_F(Backend, DrainWaitsForEveryAsynchronousRequest)
{
    mem()->yield_in_io = true;
    std::vector<uint8_t> data(8 * 512, 0x11);
    std::vector<AioResult> results(8);
    // Sized in advance, because the requests keep pointers to these elements until they complete
    // and a growing vector would move them.
    std::vector<struct iovec> iovs(8);
    std::vector<YVORIOVector> yiovs(8);
    for (int i = 0; i < 8; i++) {
        iovs[i] = {data.data() + i * 512, 512};
        yvor_iovec_init_external(&yiovs[i], &iovs[i], 1);
        // Each request writes 512 bytes at a multiple of 4096, so the eight never overlap and can
        // all be in flight together.
        blk_aio_pwritev(blk, i * 4096, &yiovs[i], (BdrvRequestFlags)0, aio_cb, &results[i]);
    }
    blk_drain(blk);
    for (auto &r : results) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.ret, 0);
    }
    EXPECT_EQ(mem_calls(bs).size(), 8u);

    /* The same over every backend at once. */
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    AioResult a, b;
    blk_aio_pwritev(blk, 0, &yiovs[0], (BdrvRequestFlags)0, aio_cb, &a);
    blk_aio_flush(empty, aio_cb, &b);
    blk_drain_all();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.ret, -ENOMEDIUM);
    blk_unref(empty);
}

TEST(BackendAio, LastUnrefWaitsForRequestsInFlight)
{
    memdrv_main_ctx();
    /* Finished during the start (completion in a bottom half) or still
     * running in the driver, on a node that outlives the backend or on no
     * node at all: the completion refers to the backend and must run
     * before it is freed. */
    for (int mode = 0; mode < 3; mode++) {
        BlockDriverState *bs = mode < 2 ? mem_node_new(&memdrv_bytes, MiB) : nullptr;
        BlockBackend *blk = blk_new(RW, BLK_PERM_ALL);
        if (bs) {
            mem_state(bs)->yield_in_io = mode == 1;
            ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        }

        uint8_t data[512] = {7};
        struct iovec iov = {data, sizeof(data)};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        AioResult r;
        blk_aio_pwritev(blk, 0, &yiov, (BdrvRequestFlags)0, aio_cb, &r);
        // No polling happens before this, so the callback can only have run because the last unref
        // waited for it.
        blk_unref(blk);
        EXPECT_EQ(r.calls, 1) << "mode " << mode;
        EXPECT_EQ(r.ret, bs ? 0 : -ENOMEDIUM);
        /* Nothing is left to run against freed memory. */
        while (aio_poll(yvor_get_aio_context(), false)) {
        }
        EXPECT_EQ(r.calls, 1);
        // In mode 2 there is no node, and bdrv_unref has to accept null.
        bdrv_unref(bs);
    }
}

TEST(BackendAio, RequestWithoutMediumFailsThroughItsCallback)
{
    memdrv_main_ctx();
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    bool starting = true;
    AioResult r;
    r.starting = &starting;
    blk_aio_flush(blk, aio_cb, &r);
    starting = false;
    EXPECT_EQ(r.calls, 0);
    blk_drain(blk);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, -ENOMEDIUM);
    blk_unref(blk);
}

/* ---- error policy and I/O status ---- */

TEST(BackendErrors, ActionFollowsThePolicyOfTheDirection)
{
    memdrv_main_ctx();
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_REPORT);
    // Only the ENOSPC policy depends on the error: it stops for ENOSPC and reports anything else.
    // The other rows give the same action whatever the error is.
    struct {
        BlockdevOnError policy;
        int error;
        BlockErrorAction want;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_STOP, EIO, BLOCK_ERROR_ACTION_STOP},
    };
    for (auto &c : cases) {
        /* The other direction keeps a different policy. */
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_IGNORE, c.policy);
        EXPECT_EQ(blk_get_error_action(blk, false, c.error), c.want);
        blk_set_on_error(blk, c.policy, BLOCKDEV_ON_ERROR_IGNORE);
        EXPECT_EQ(blk_get_error_action(blk, true, c.error), c.want);
    }
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_AUTO, BLOCKDEV_ON_ERROR_AUTO);
    // AUTO has no action to map to and ends the process. The check runs in a child process, so the
    // backend here can still be released.
    EXPECT_DEATH(blk_get_error_action(blk, true, EIO), "");
    blk_unref(blk);
}

TEST(BackendErrors, IoStatusKeepsTheFirstError)
{
    memdrv_main_ctx();
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    blk_iostatus_enable(blk);
    /* Enabled only with a policy that can stop. */
    EXPECT_FALSE(blk_iostatus_is_enabled(blk));
    // One direction with a policy that can stop is enough, whether reads (here) or writes (below),
    // and ENOSPC counts as such a policy.
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_TRUE(blk_iostatus_is_enabled(blk));
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC);
    EXPECT_TRUE(blk_iostatus_is_enabled(blk));

    blk_iostatus_set_err(blk, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);
    // A later error does not replace the recorded one; only after a reset can ENOSPC show up as
    // NOSPACE.
    blk_iostatus_set_err(blk, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);
    blk_iostatus_reset(blk);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_iostatus_set_err(blk, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);

    blk_iostatus_disable(blk);
    EXPECT_FALSE(blk_iostatus_is_enabled(blk));
    // Resetting has no effect while the status is disabled, so the last recorded value stays.
    blk_iostatus_reset(blk);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    blk_unref(blk);
}

// Global because the emit hook has no opaque argument through which a test could pass its own
// list.
static std::vector<YDict *> sent_events;

static void keep_event(int event, YDict *dict, Error **)
{
    if (event == YAPI_EVENT_BLOCK_IO_ERROR) {
        // The dictionary is used after the hook returns, so a reference is taken here; the test
        // drops it when it is done.
        yobject_incref(dict);
        sent_events.push_back(dict);
    }
}

TEST_F(Backend, ReportAndIgnoreSendTheIoErrorEvent)
{
    bdrv_set_node_name(bs, "n0");
    ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));
    ymp_event_set_func_emit(keep_event);
    blk_error_action(blk, BLOCK_ERROR_ACTION_REPORT, true, EIO);
    // Needed before the status can be enabled. With it on, the second event carries the "nospace"
    // key, which the first one, sent while it was off, must lack.
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC);
    blk_iostatus_enable(blk);
    blk_error_action(blk, BLOCK_ERROR_ACTION_IGNORE, false, ENOSPC);
    // Unhooked at once so that events of later tests do not end up in the list.
    ymp_event_set_func_emit(nullptr);
    monitor_remove_blk(blk);

    ASSERT_EQ(sent_events.size(), 2u);
    YDict *d0 = ydict_get_ydict(sent_events[0], "data");
    ASSERT_NE(d0, nullptr);
    EXPECT_STREQ(ydict_get_str(d0, "device"), "vd0");
    EXPECT_STREQ(ydict_get_str(d0, "node-name"), "n0");
    EXPECT_STREQ(ydict_get_str(d0, "operation"), "read");
    EXPECT_STREQ(ydict_get_str(d0, "action"), "report");
    EXPECT_FALSE(ydict_haskey(d0, "nospace"));
    EXPECT_STREQ(ydict_get_str(d0, "reason"), strerror(EIO));

    YDict *d1 = ydict_get_ydict(sent_events[1], "data");
    ASSERT_NE(d1, nullptr);
    EXPECT_STREQ(ydict_get_str(d1, "operation"), "write");
    EXPECT_STREQ(ydict_get_str(d1, "action"), "ignore");
    EXPECT_TRUE(ydict_get_bool(d1, "nospace"));
    for (YDict *d : sent_events) {
        yobject_decref(d);
    }
    sent_events.clear();
    /* Report and ignore leave the I/O status alone. */
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
}

TEST_F(Backend, StopRecordsTheErrorAndHandsOverToTheHost)
{
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    blk_iostatus_enable(blk);
    /* The host cannot stop here: the request to stop ends the process. */
    EXPECT_DEATH(blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, false, EIO), "");
}

/* ---- queries through the backend ---- */

TEST_F(Backend, QueriesAnswerFromTheRoot)
{
    // 10 MiB in sectors of 512 bytes gives 20480.
    EXPECT_EQ(blk_nb_sectors(blk), 10 * MiB / 512);
    EXPECT_FALSE(blk_is_read_only(blk));
    EXPECT_FALSE(blk_is_sg(blk));
    EXPECT_EQ(blk_get_flags(blk), BDRV_O_READ_WRITE);
    EXPECT_EQ(blk_get_aio_context(blk), bdrv_get_aio_context(bs));
    EXPECT_EQ(blk_get_max_transfer(blk), (uint32_t)INT_MAX);
    // The buffer is aligned to what the root node asks for, and it has to be released with
    // yvor_vfree.
    void *p = blk_blockalign(blk, 4096);
    EXPECT_EQ((uintptr_t)p % bdrv_opt_mem_align(bs), 0u);
    yvor_vfree(p);
    // With no device attached the backend counts as removable but has no tray.
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_FALSE(blk_dev_has_tray(blk));
    EXPECT_FALSE(blk_dev_is_tray_open(blk));
}

/* ---- the road of the disk interface ---- */

static void fill_cluster(BlockDriverState *fmt, int cluster, uint8_t value)
{
    MemState *s = mem_state(fmt);
    memset(s->data + cluster * MEMDRV_CLUSTER, value, MEMDRV_CLUSTER);
    // The data alone is not enough: a cluster not marked as allocated is read from the layer
    // below.
    s->allocated[cluster] = 1;
}

TEST(BackendChain, ThreeLayersReadThroughOneBackendAndCloseWithIt)
{
    memdrv_main_ctx();
    /* base: clusters 0..2 = 0xb0; mid: cluster 1 = 0xb1; top: cluster 2 = 0xb2. */
    BlockDriverState *base = mem_format_new(4 * MEMDRV_CLUSTER, nullptr);
    for (int c = 0; c < 3; c++) {
        fill_cluster(base, c, 0xb0);
    }
    // The test never unreferences `base` or `mid` itself: each layer takes over the reference to
    // the one beneath it, so releasing the top frees them all.
    BlockDriverState *mid = mem_format_new(4 * MEMDRV_CLUSTER, base);
    fill_cluster(mid, 1, 0xb1);
    BlockDriverState *top = mem_format_new(4 * MEMDRV_CLUSTER, mid);
    fill_cluster(top, 2, 0xb2);

    BlockBackend *blk = blk_new(RW, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, top, &error_abort), 0);
    bdrv_unref(top); /* the backend holds the chain alone now */

    std::vector<uint8_t> buf(4 * MEMDRV_CLUSTER);
    ASSERT_EQ(blk_pread(blk, 0, buf.data(), (int)buf.size()), (int)buf.size());
    // Each cluster comes from the highest layer that has it: 0 from the base, 1 from the middle, 2
    // from the top. Cluster 3 is in no layer and reads as zeroes.
    const uint8_t want[] = {0xb0, 0xb1, 0xb2, 0x00};
    for (int c = 0; c < 4; c++) {
        EXPECT_EQ(buf[c * MEMDRV_CLUSTER], want[c]) << "cluster " << c;
        // Checking the last byte as well as the first catches a read split at the wrong cluster
        // boundary.
        EXPECT_EQ(buf[c * MEMDRV_CLUSTER + MEMDRV_CLUSTER - 1], want[c]) << "cluster " << c;
    }

    /* An unaligned write lands in the top layer only, merged with what the
     * chain below held. */
    std::vector<uint8_t> patch(100, 0xee);
    ASSERT_EQ(blk_pwrite(blk, MEMDRV_CLUSTER + 10, patch.data(), 100, (BdrvRequestFlags)0), 100);
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(mem_state(mid)->data[MEMDRV_CLUSTER + 10], 0xb1);
    ASSERT_EQ(blk_pread(blk, MEMDRV_CLUSTER, buf.data(), MEMDRV_CLUSTER), MEMDRV_CLUSTER);
    // The patch covers bytes 10 to 109 of cluster 1. Bytes 9 and 110 must keep the 0xb1 of the
    // middle layer, copied up when the top allocated the cluster.
    EXPECT_EQ(buf[9], 0xb1);
    EXPECT_EQ(buf[10], 0xee);
    EXPECT_EQ(buf[109], 0xee);
    EXPECT_EQ(buf[110], 0xb1);

    EXPECT_EQ(blk_getlength(blk), 4 * MEMDRV_CLUSTER);
    // Nodes are counted before and after the release, so unrelated ones still alive cancel out and
    // the difference is exactly the three layers.
    int nodes_before = 0;
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        nodes_before++;
    }
    blk_unref(blk);
    int nodes_after = 0;
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        nodes_after++;
    }
    EXPECT_EQ(nodes_before - nodes_after, 3);
}

TEST_F(Backend, PublicPartAndStatisticsBelongToTheBackend)
{
    BlockBackendPublic *pub = blk_get_public(blk);
    // The public part leads back to its backend, so code that is handed only this part can find
    // the whole.
    EXPECT_EQ(blk_by_public(pub), blk);
    EXPECT_EQ(pub->throttle_group_member.throttle_state, nullptr);
    BlockAcctStats *stats = blk_get_stats(blk);
    BlockAcctCookie cookie;
    block_acct_start(stats, &cookie, 512, BLOCK_ACCT_READ);
    // The cookie carries the size and type from the start call to this one, which adds them to the
    // totals.
    block_acct_done(stats, &cookie);
    EXPECT_EQ(blk_get_stats(blk)->nr_bytes[BLOCK_ACCT_READ], 512u);
    EXPECT_EQ(blk_get_stats(blk)->nr_ops[BLOCK_ACCT_READ], 1u);
}

/* ---- I/O limits ---- */

TEST_F(Backend, DrainReleasesRequestsHeldByTheLimits)
{
    testsupport::init_object_types(); /* the throttle group type */
    blk_io_limits_enable(blk, "backend-test-g1");
    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    ASSERT_NE(tgm->throttle_state, nullptr);
    EXPECT_STREQ(throttle_group_get_name(tgm), "backend-test-g1");
    /* One byte per second: after the first request the next waits minutes. */
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    // The first 512-byte read passes and leaves the bucket about 512 seconds in debt at this rate,
    // roughly eight and a half minutes.
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1;
    blk_set_io_limits(blk, &cfg);

    uint8_t buf[512];
    EXPECT_EQ(blk_pread(blk, 0, buf, 512), 512);

    struct iovec iov = {buf, sizeof(buf)};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);
    AioResult r;
    blk_aio_preadv(blk, 0, &yiov, (BdrvRequestFlags)0, aio_cb, &r);
    // Polls without blocking: a blocking poll would sleep on the timer of the held request.
    // Running until nothing progresses shows that the request is held and not merely unprocessed.
    while (aio_poll(yvor_get_aio_context(), false)) {
    }
    EXPECT_EQ(r.calls, 0) << "held by the limits";

    /* Unthrottled reads pass at once; a drained section lets the held
     * request go and waits for it. */
    EXPECT_EQ(blk_pread_unthrottled(blk, 512, buf, 512), 512);
    bdrv_drained_begin(bs);
    // A counter, raised for as long as the drained section lasts; while it is above zero, held
    // requests pass the limits.
    EXPECT_EQ(tgm->io_limits_disabled, 1u);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, 0);
    bdrv_drained_end(bs);
    EXPECT_EQ(tgm->io_limits_disabled, 0u);

    // Naming the current group again changes nothing, while a different name moves the member
    // over. `tgm` stays valid through the move because it is part of the backend.
    blk_io_limits_update_group(blk, "backend-test-g1");
    EXPECT_STREQ(throttle_group_get_name(tgm), "backend-test-g1");
    blk_io_limits_update_group(blk, "backend-test-g2");
    EXPECT_STREQ(throttle_group_get_name(tgm), "backend-test-g2");
    /* Limits stay on until the backend goes: its deletion turns them off. */
}
