/* Block backends: the operations passed on to the root node (resize,
 * re-activation, geometry and block sizes, medium lock and eject, operation
 * blockers, context moves), with and without a root. */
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

// The product is an int: 10 * MiB is 10485760, and multiples from 2048 upwards would overflow.
#define MiB (1024 * 1024)

namespace {

/* A protocol that answers the medium and geometry calls and records them;
 * its state begins with the memory drivers' state so that mem_node_new
 * builds its nodes. */
struct OpsState {
    // Has to stay the first member, because the same opaque pointer is also read as a plain
    // MemState.
    MemState mem;
    std::vector<std::string> *log;
};

// Calls to ops_drv in the order they came. SetUp empties it, so a test can compare the whole
// vector and thereby also prove that no extra call was made.
std::vector<std::string> ops_log;

OpsState *ops_state(BlockDriverState *bs)
{
    return (OpsState *)bs->opaque;
}

void ops_note(const std::string &what)
{
    ops_log.push_back(what);
}

// Reads the size that ops_truncate stores, so a resize shows up in the next length query.
int64_t ops_getlength(BlockDriverState *bs)
{
    return ops_state(bs)->mem.size;
}

// Releases only the buffers the state points to, not the state itself. TRUE makes glib free the
// array's elements along with its header.
void ops_close(BlockDriverState *bs)
{
    MemState *s = &ops_state(bs)->mem;
    g_free(s->data);
    g_free(s->allocated);
    g_array_free(s->calls, TRUE);
}

// Changes the recorded size and leaves the data buffer as it was allocated. A test that grows a
// node this way must not then do I/O past the old end.
int ops_truncate(BlockDriverState *bs, int64_t offset, PreallocMode, Error **)
{
    ops_note("truncate " + std::to_string(offset));
    ops_state(bs)->mem.size = offset;
    return 0;
}

void ops_eject(BlockDriverState *, bool eject_flag)
{
    ops_note(eject_flag ? "eject" : "close tray");
}

void ops_lock_medium(BlockDriverState *, bool locked)
{
    ops_note(locked ? "lock" : "unlock");
}

int ops_probe_blocksizes(BlockDriverState *, BlockSizes *bsz)
{
    bsz->phys = 4096;
    bsz->log = 512;
    return 0;
}

// Fixed numbers, unrelated to the node's size: 16 * 63 * 20 is 20160 sectors, while the fixture's
// 10 MiB node has 20480. A caller that computed the geometry itself would not arrive at them.
int ops_probe_geometry(BlockDriverState *, HDGeometry *geo)
{
    geo->heads = 16;
    geo->sectors = 63;
    geo->cylinders = 20;
    return 0;
}

// instance_size has to cover the whole OpsState, since ops_state casts the node's opaque memory to
// it.
const BlockDriver ops_drv = {
    .format_name = "rootops",
    .instance_size = sizeof(OpsState),
    .bdrv_close = ops_close,
    .protocol_name = "rootops",
    .bdrv_truncate = ops_truncate,
    .bdrv_getlength = ops_getlength,
    .bdrv_eject = ops_eject,
    .bdrv_lock_medium = ops_lock_medium,
    .bdrv_probe_blocksizes = ops_probe_blocksizes,
    .bdrv_probe_geometry = ops_probe_geometry,
};

// What the fixture's backend asks for. The resize bit is what lets it call blk_truncate, and the
// whole mask is compared with the root link after re-activation.
const uint64_t RWR = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE;

/* Tray events sent meanwhile: "device/id/open" per event. */
std::vector<std::string> tray_events;

// Drops other event types, so they cannot upset the exact comparisons. The strings are copied, so
// an entry does not depend on dict after the return. A backend "vd0" with an empty id and an open
// tray gives "vd0//open".
void keep_tray_event(int event, YDict *dict, Error **)
{
    if (event != YAPI_EVENT_DEVICE_TRAY_MOVED) {
        return;
    }
    YDict *d = ydict_get_ydict(dict, "data");
    tray_events.push_back(std::string(ydict_get_str(d, "device")) + "/" +
                          ydict_get_str(d, "id") + "/" +
                          (ydict_get_bool(d, "tray-open") ? "open" : "closed"));
}

using testsupport::take_error;

// Gives each test a writable 10 MiB node "n0" under a backend named "vd0". The fixture holds a
// reference to both, so bs stays valid even when a test changes the backend's links.
class RootOps : public ::testing::Test
{
  protected:
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;

    void SetUp() override
    {
        memdrv_main_ctx();
        ops_log.clear();
        tray_events.clear();
        bs = mem_node_new(&ops_drv, 10 * MiB, BDRV_O_READ_WRITE, "n0");
        blk = blk_new(RWR, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));
        // Installed last, so that tray_events holds only what the test body causes.
        ymp_event_set_func_emit(keep_tray_event);
    }

    // Removes the event hook first, so teardown is not recorded. The name goes before the
    // backend's last reference, and the fixture's node reference goes last, so bs outlives the
    // root link.
    void TearDown() override
    {
        ymp_event_set_func_emit(nullptr);
        monitor_remove_blk(blk);
        blk_unref(blk);
        bdrv_unref(bs);
    }
};

} // namespace

TEST(RootOpsNoMedium, EachCallGivesItsAnswerWithoutARoot)
{
    memdrv_main_ctx();
    tray_events.clear();
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "empty0", &error_abort));
    Error *err = nullptr;

    EXPECT_EQ(blk_truncate(blk, MiB, PREALLOC_MODE_OFF, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "No medium inserted");
    // This call returns nothing, so the error object is the only sign of failure. The tests reuse
    // err after take_error, which therefore has to leave it null.
    blk_invalidate_cache(blk, &err);
    EXPECT_EQ(take_error(err), "Device 'empty0' has no medium");

    // Starts at a non-zero value, so that 0 proves the call wrote its answer.
    uint64_t sectors = 77;
    blk_get_geometry(blk, &sectors);
    EXPECT_EQ(sectors, 0u);
    BlockSizes bsz = {};
    HDGeometry geo = {};
    EXPECT_EQ(blk_probe_blocksizes(blk, &bsz), -ENOMEDIUM);
    EXPECT_EQ(blk_probe_geometry(blk, &geo), -ENOMEDIUM);

    Error *reason = nullptr;
    error_setg(&reason, "held by the test");
    // There is no node to carry the blocker, so blocking has no effect and resize stays allowed.
    // Both unblock calls must cope with that too. The test still owns reason and frees it
    // afterwards.
    blk_op_block_all(blk, reason);
    EXPECT_FALSE(blk_op_is_blocked(blk, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(err, nullptr);
    blk_op_unblock(blk, BLOCK_OP_TYPE_RESIZE, reason);
    blk_op_unblock_all(blk, reason);
    error_free(reason);

    // Nothing to compare here: the call only has to return without a root to pass the lock to.
    blk_lock_medium(blk, true);
    AioContext *ctx2 = aio_context_new(&error_abort);
    blk_set_aio_context(blk, ctx2);
    // With no root to move, the backend keeps reporting the main context although ctx2 was
    // requested.
    EXPECT_EQ(blk_get_aio_context(blk), yvor_get_aio_context());
    aio_context_unref(ctx2);

    /* The tray still moves, and says so. */
    ymp_event_set_func_emit(keep_tray_event);
    // No driver is called, yet the event is sent. The device id is empty, which leaves two slashes
    // in a row in the recorded text.
    blk_eject(blk, true);
    ymp_event_set_func_emit(nullptr);
    EXPECT_EQ(tray_events, std::vector<std::string>{"empty0//open"});

    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(RootOps, TruncateResizesTheRootAndRefusesWithoutResizePermission)
{
    // 4 * MiB is 4194304 bytes. The driver must see exactly that number, and the geometry must
    // then give 4194304 / 512 = 8192 sectors.
    ASSERT_EQ(blk_truncate(blk, 4 * MiB, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(ops_log, std::vector<std::string>{"truncate " + std::to_string(4 * MiB)});
    EXPECT_EQ(blk_getlength(blk), 4 * MiB);
    uint64_t sectors = 0;
    blk_get_geometry(blk, &sectors);
    EXPECT_EQ(sectors, (uint64_t)(4 * MiB / 512));

    /* The node's own refusals come through unchanged. */
    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk, -1, PREALLOC_MODE_OFF, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Image size cannot be negative");

    /* A backend that never asked to resize may not: a programming error. */
    BlockBackend *reader = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    // A second parent on the same node. It can join because both backends share every permission.
    ASSERT_EQ(blk_insert_bs(reader, bs, &error_abort), 0);
    // The statement runs in a child process, so reader is still alive in this one and has to be
    // released below.
    EXPECT_DEATH(blk_truncate(reader, MiB, PREALLOC_MODE_OFF, nullptr), "");
    blk_unref(reader);
}

TEST_F(RootOps, GeometryBlockSizesMediumLockAndEjectReachTheRoot)
{
    BlockSizes bsz = {};
    HDGeometry geo = {};
    ASSERT_EQ(blk_probe_blocksizes(blk, &bsz), 0);
    EXPECT_EQ(bsz.phys, 4096u);
    EXPECT_EQ(bsz.log, 512u);
    ASSERT_EQ(blk_probe_geometry(blk, &geo), 0);
    EXPECT_EQ(geo.heads, 16u);
    EXPECT_EQ(geo.sectors, 63u);
    EXPECT_EQ(geo.cylinders, 20u);

    blk_lock_medium(blk, true);
    blk_lock_medium(blk, false);
    blk_eject(blk, true);
    blk_eject(blk, false);
    // Four calls in, four driver calls out, in the same order.
    EXPECT_EQ(ops_log, (std::vector<std::string>{"lock", "unlock", "eject", "close tray"}));
    // Each eject call sends one event, for opening and for closing. Locking and unlocking send
    // none.
    EXPECT_EQ(tray_events, (std::vector<std::string>{"vd0//open", "vd0//closed"}));

    /* A node whose driver has no answer: the node's -ENOTSUP. */
    BlockDriverState *plain = mem_node_new(&memdrv_bytes, MiB);
    // Probing needs no permission, so the backend asks for none.
    BlockBackend *other = blk_new(0, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(other, plain, &error_abort), 0);
    // A different code from the -ENOMEDIUM of a backend without a root, so callers can tell the
    // two cases apart.
    EXPECT_EQ(blk_probe_blocksizes(other, &bsz), -ENOTSUP);
    EXPECT_EQ(blk_probe_geometry(other, &geo), -ENOTSUP);
    blk_unref(other);
    bdrv_unref(plain);
}

TEST_F(RootOps, OperationBlockersAreTheRootNodes)
{
    Error *reason = nullptr;
    error_setg(&reason, "held by the test");
    Error *err = nullptr;

    blk_op_block_all(blk, reason);
    EXPECT_TRUE(blk_op_is_blocked(blk, BLOCK_OP_TYPE_RESIZE, &err));
    // The node is called "n0", but the message uses the name of the backend above it.
    EXPECT_EQ(take_error(err), "Node 'vd0' is busy: held by the test");
    // Asks the node directly, which proves that the blocker is stored there and not in the
    // backend.
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_EJECT, nullptr));

    blk_op_unblock(blk, BLOCK_OP_TYPE_RESIZE, reason);
    // A negative answer must leave err untouched. The next check but one shows that only the
    // resize blocker went.
    EXPECT_FALSE(blk_op_is_blocked(blk, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(blk_op_is_blocked(blk, BLOCK_OP_TYPE_EJECT, nullptr));

    blk_op_unblock_all(blk, reason);
    // Checked before reason is freed, since a blocker left on the node would still refer to it.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    error_free(reason);
}

namespace {

std::vector<std::string> ctx_log;
// Context given to the latest attach call. Nothing resets it, so it is meaningful only after a
// move.
AioContext *attached_to;

void note_attached(AioContext *ctx, void *)
{
    ctx_log.push_back("attach");
    attached_to = ctx;
}

void note_detach(void *)
{
    ctx_log.push_back("detach");
}

} // namespace

TEST_F(RootOps, ContextMoveTakesTheRootAndTellsTheBackendsNotifiers)
{
    AioContext *main_ctx = memdrv_main_ctx();
    AioContext *ctx2 = aio_context_new(&error_abort);
    // Only its address matters. It serves as the opaque value, and removal has to pass the same
    // address and the same two functions to find the registration.
    int marker;
    ctx_log.clear();
    blk_add_aio_context_notifier(blk, note_attached, note_detach, &marker);

    blk_set_aio_context(blk, ctx2);
    EXPECT_EQ(bdrv_get_aio_context(bs), ctx2);
    EXPECT_EQ(blk_get_aio_context(blk), ctx2);
    EXPECT_EQ(attached_to, ctx2);

    // The node now lives in ctx2, so that context is held while the node is moved out of it.
    aio_context_acquire(ctx2);
    blk_set_aio_context(blk, main_ctx);
    aio_context_release(ctx2);
    EXPECT_EQ(blk_get_aio_context(blk), main_ctx);
    EXPECT_EQ(attached_to, main_ctx);
    // Each move detaches from the old context before attaching to the new one, so two moves leave
    // four entries.
    EXPECT_EQ(ctx_log, (std::vector<std::string>{"detach", "attach", "detach", "attach"}));

    /* Moving a backend after its notifier left tells nobody. */
    blk_remove_aio_context_notifier(blk, note_attached, note_detach, &marker);
    // The backend registers its notifier on the root node itself, so after removal the node's own
    // list must be empty.
    EXPECT_TRUE(bs->aio_notifiers.empty());
    // A full round trip, after which the log must still have four entries. It ends in the main
    // context, so the node no longer uses ctx2 when the test drops it.
    blk_set_aio_context(blk, ctx2);
    aio_context_acquire(ctx2);
    blk_set_aio_context(blk, main_ctx);
    aio_context_release(ctx2);
    EXPECT_EQ(ctx_log.size(), 4u);
    aio_context_unref(ctx2);
}

TEST_F(RootOps, InvalidateCacheReactivatesTheRoot)
{
    /* An anonymous writer refuses to go inactive; this one is named. */
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_TRUE(bs->open_flags & BDRV_O_INACTIVE);
    // The backend's root link is the node's only parent here. It must have given up all its
    // permissions.
    EXPECT_EQ(bs->parents.first->perm, 0u);

    blk_invalidate_cache(blk, &error_abort);
    EXPECT_FALSE(bs->open_flags & BDRV_O_INACTIVE);
    // The backend gets back exactly the mask it was created with, resize included.
    EXPECT_EQ(bs->parents.first->perm, RWR);
}

/* ---- operations over the whole graph start from the backends' roots ---- */

namespace {

// Hands the question down to the filtered node. It needs bs->file, so the link must be attached
// before anyone asks.
bool filter_recurse(BlockDriverState *bs, BlockDriverState *candidate)
{
    return bdrv_recurse_is_first_non_filter(bs->file->bs, candidate);
}

// Can reuse ops_close because pass_filter nodes carry an OpsState as well.
void filter_close(BlockDriverState *bs)
{
    ops_close(bs);
}

const BlockDriver pass_filter = {
    .format_name = "passfilter",
    .instance_size = sizeof(OpsState),
    .is_filter = true,
    .bdrv_recurse_is_first_non_filter = filter_recurse,
    .bdrv_close = filter_close,
    .bdrv_child_perm = bdrv_filter_default_perms,
};

} // namespace

TEST_F(RootOps, WholeGraphOperationsVisitTheBackendsRootsOnly)
{
    /* A node that only the test holds, and a filter chain under a backend. */
    BlockDriverState *lone = mem_node_new(&memdrv_bytes, MiB);
    BlockDriverState *file = mem_node_new(&memdrv_bytes, MiB);
    BlockDriverState *filter = mem_node_new(&pass_filter, 0);
    // The link takes over the test's reference to file, so only filter is released at the end and
    // file goes with it.
    filter->file = bdrv_attach_child(filter, file, "file", &child_file, &error_abort);
    BlockBackend *other = blk_new(0, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(other, filter, &error_abort), 0);

    // bs is a root itself and file is reached through the filter. The filter is passed over, and
    // no backend leads to lone.
    EXPECT_TRUE(bdrv_is_first_non_filter(bs));
    EXPECT_TRUE(bdrv_is_first_non_filter(file));
    EXPECT_FALSE(bdrv_is_first_non_filter(filter));
    EXPECT_FALSE(bdrv_is_first_non_filter(lone));

    ASSERT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_TRUE(bs->open_flags & BDRV_O_INACTIVE);
    EXPECT_TRUE(file->open_flags & BDRV_O_INACTIVE);
    // Still active, because inactivation walks down from backends and none holds this node.
    EXPECT_FALSE(lone->open_flags & BDRV_O_INACTIVE);

    bdrv_invalidate_cache_all(&error_abort);
    EXPECT_FALSE(bs->open_flags & BDRV_O_INACTIVE);
    EXPECT_FALSE(file->open_flags & BDRV_O_INACTIVE);

    /* A writer nobody can ask (no name, no device) keeps the graph active. */
    BlockBackend *anon = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(anon, lone, &error_abort), 0);
    EXPECT_EQ(bdrv_inactivate_all(), -EPERM);
    EXPECT_FALSE(lone->open_flags & BDRV_O_INACTIVE);
    // Has to go before lone is released, since its root link still points there.
    blk_unref(anon);

    blk_unref(other);
    bdrv_unref(filter);
    bdrv_unref(lone);
}

/* ---- opening a backend by name ---- */

TEST(BackendOpen, PermissionsFollowTheFlagsAndAFailedOpenLeavesNothing)
{
    testsupport::main_context();
    testsupport::init_block_drivers();
    // A typed copy, so that the comparisons below have the same type on both sides.
    const uint64_t all = BLK_PERM_ALL;
    // BDRV_O_NO_IO takes away the read and write permissions but not resize: with
    // BDRV_O_READ_WRITE nothing is left, with BDRV_O_PERM_RESIZE only resize.
    const struct {
        int flags;
        uint64_t perm;
    } cases[] = {
        {0, BLK_PERM_CONSISTENT_READ},
        {BDRV_O_READ_WRITE, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE},
        {BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE, RWR},
        {BDRV_O_NO_IO | BDRV_O_READ_WRITE, 0},
        {BDRV_O_NO_IO | BDRV_O_PERM_RESIZE, BLK_PERM_RESIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", "null-co");
        BlockBackend *blk = blk_new_open("null-co://", nullptr, options, c.flags, &error_abort);
        ASSERT_NE(blk, nullptr);
        BlockDriverState *bs = blk_bs(blk);
        ASSERT_NE(bs, nullptr);
        EXPECT_STREQ(bs->drv->format_name, "null-co");
        /* The open's reference is the root link's. */
        EXPECT_EQ(bs->refcnt, 1);
        BdrvChild *root = bs->parents.first;
        EXPECT_EQ(root->role, &child_root);
        // The mask is checked twice, on the link to the node and in the backend's own record,
        // since the two must agree.
        EXPECT_EQ(root->perm, c.perm);
        EXPECT_EQ(root->shared_perm, all);
        uint64_t perm, shared;
        blk_get_perm(blk, &perm, &shared);
        EXPECT_EQ(perm, c.perm);
        EXPECT_EQ(shared, all);
        // 1 GiB, the driver's size when no size option is given.
        EXPECT_EQ(blk_getlength(blk), 1073741824);
        blk_unref(blk);
    }

    Error *err = nullptr;
    EXPECT_EQ(blk_new_open("null-co://disk", nullptr, nullptr, BDRV_O_READ_WRITE, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "The only allowed filename for this driver is 'null-co://'");
    // Both lists cover the whole process, so a backend or node left behind by the loop above or by
    // an earlier test would show up here as well.
    EXPECT_EQ(blk_all_next(nullptr), nullptr);
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
}
