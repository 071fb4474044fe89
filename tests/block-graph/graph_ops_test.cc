/*
 * Graph operations on nodes: replacement and blockers, closing, queries,
 * file names of a backing chain, activation and context moves.
 */
#include "yvor/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

#include "block/block-backend.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yvor/cutils.h"
#include "yvor/error.h"

static const uint64_t RW = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;

// Compares the link names, not the nodes behind them, so a duplicate link to the same node is
// counted too.
static int count_children_named(BlockDriverState *bs, const char *name)
{
    int n = 0;
    for (BdrvChild *c = bs->children.first; c; c = bs->children.next(c)) {
        n += !strcmp(c->name, name);
    }
    return n;
}

// Each operation has its own list of blockers, so one reason that blocks several operations counts
// once in each list.
static int count_blockers(BlockDriverState *bs, BlockOpType op)
{
    int n = 0;
    for (BdrvOpBlocker *b = bs->op_blockers[op].first; b; b = bs->op_blockers[op].next(b)) {
        n++;
    }
    return n;
}

/* ---- replacement and blockers ---- */

TEST(Replace, AppendMovesUsersAndBlocksTheBackingNode)
{
    BlockDriverState *base = mem_format_new(65536, nullptr, BDRV_O_READ_WRITE, "base");
    // The link takes over the reference that came with the new node. The job link below needs one
    // of its own, hence the extra bdrv_ref.
    BdrvChild *user = user_attach(base, RW, BLK_PERM_ALL);
    bdrv_ref(base);
    // The job role ties the link to this very node, which is why it does not follow the user when
    // base is replaced.
    BdrvChild *job = bdrv_root_attach_child(base, "job", &child_job, BLK_PERM_CONSISTENT_READ,
                                            BLK_PERM_ALL, nullptr, &error_abort);
    BlockDriverState *top = mem_format_new(65536, nullptr, BDRV_O_READ_WRITE, "top");

    // Afterwards top is kept alive by the moved user link alone. The test releases no reference to
    // it and expects user_detach to close it.
    bdrv_append(top, base, &error_abort);

    /* The user moved; the job stayed; the overlay keeps base as backing. */
    EXPECT_EQ(user->bs, top);
    EXPECT_EQ(job->bs, base);
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_STREQ(top->backing_format, "memfmt");

    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(base, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'base' is busy: node is used as backing hd of 'top'");
    // Being a backing file blocks operations such as resize, but these four stay possible.
    // error_abort would end the test if one of them set an error.
    for (BlockOpType op : {BLOCK_OP_TYPE_STREAM, BLOCK_OP_TYPE_COMMIT_TARGET,
                           BLOCK_OP_TYPE_BACKUP_SOURCE, BLOCK_OP_TYPE_BACKUP_TARGET}) {
        EXPECT_FALSE(bdrv_op_is_blocked(base, op, &error_abort)) << op;
    }
    EXPECT_TRUE(bdrv_op_blocker_is_empty(top));

    /* Setting the same backing node again leaves one link and one blocker. */
    bdrv_set_backing_hd(top, base, &error_abort);
    EXPECT_EQ(count_children_named(top, "backing"), 1);
    // A second blocker would outlive the overlay, because closing it removes only what one link
    // had added.
    EXPECT_EQ(count_blockers(base, BLOCK_OP_TYPE_RESIZE), 1);

    /* Closing the overlay drops the link and its blockers. */
    user_detach(user);
    // The last user of top is gone, so top closed and let go of base. The job link still holds
    // base until it is dropped below.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(base));
    EXPECT_EQ(bdrv_find_node("top"), nullptr);
    bdrv_root_unref_child(job);
    EXPECT_EQ(bdrv_find_node("base"), nullptr);
}

TEST(Replace, ReadOnlyTargetIsRefusedAndNothingMoves)
{
    BlockDriverState *from = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "from");
    BdrvChild *user = user_attach(from, RW, BLK_PERM_ALL);
    // Flags of 0 open the node read-only, so it cannot take over a user that holds the write
    // permission.
    BlockDriverState *to = mem_node_new(&memdrv_bytes, 4096, 0, "to");

    Error *err = nullptr;
    bdrv_replace_node(from, to, &err);
    EXPECT_EQ(take_error(err), "Block node is read-only");
    // The check comes before the move: the user still points to the old node, and the target
    // gained no parent.
    EXPECT_EQ(user->bs, from);
    EXPECT_TRUE(to->parents.empty());

    user_detach(user);
    bdrv_unref(to);
}

TEST(Replace, SharedMasksNarrowOnTheNewNode)
{
    /* to: a filter over proto, used by a reader that shares no write. */
    BlockDriverState *proto = mem_node_new(&memdrv_bytes, 65536, BDRV_O_READ_WRITE, "proto");
    // The filter's link takes over the reference to proto, so the node closes together with the
    // filter.
    BlockDriverState *to = filter_new(proto, "filter");
    const uint64_t no_write = BLK_PERM_ALL & ~(uint64_t)BLK_PERM_WRITE;
    BdrvChild *reader = user_attach(to, BLK_PERM_CONSISTENT_READ, no_write);

    /* from: a reader that shares everything. */
    BlockDriverState *from = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "from");
    BdrvChild *mover = user_attach(from, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);

    // The filter now has two parents, one sharing everything and one sharing all but write. The
    // combined mask has to be the intersection. Taking the newcomer's mask alone would let writers
    // in below the filter.
    bdrv_replace_node(from, to, &error_abort);
    EXPECT_EQ(mover->bs, to);
    // Its only user moved away, so nothing held the node any longer.
    EXPECT_EQ(bdrv_find_node("from"), nullptr);

    /* The filter still refuses writers below it on behalf of its reader. */
    EXPECT_EQ(to->file->shared_perm & BLK_PERM_WRITE, 0u);
    // The attach attempt needs a reference to hand over. It fails and leaves that reference with
    // the caller, so it is dropped again below.
    bdrv_ref(proto);
    Error *err = nullptr;
    EXPECT_EQ(user_attach(proto, RW, BLK_PERM_ALL, &err), nullptr);
    EXPECT_NE(take_error(err).find("which does not allow 'write'"), std::string::npos);
    bdrv_unref(proto);

    user_detach(mover);
    user_detach(reader);
    // Each user link held the filter; dropping the second closes it, and proto with it.
    EXPECT_EQ(bdrv_find_node("proto"), nullptr);
}

TEST(Blockers, UnblockGoesByIdentityNotText)
{
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 4096, BDRV_O_READ_WRITE, "n");
    // Equal text in two separate objects. If blockers were matched by message, removing r1 could
    // not be told from removing r2.
    Error *r1 = nullptr, *r2 = nullptr;
    error_setg(&r1, "same text");
    error_setg(&r2, "same text");

    // An unblocked operation must not set an error; with error_abort doing so would end the
    // process.
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &error_abort));
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r1);
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r2);
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, r1);
    Error *err = nullptr;
    // r2 still blocks the operation. Asking again with a null error pointer must give the same
    // answer.
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'n' is busy: same text");
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr));
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, r2);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));

    bdrv_op_block_all(bs, r1);
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        EXPECT_TRUE(bdrv_op_is_blocked(bs, (BlockOpType)op, nullptr)) << op;
    }
    bdrv_op_unblock_all(bs, r2); /* not the blocking reason: nothing changes */
    EXPECT_FALSE(bdrv_op_blocker_is_empty(bs));
    bdrv_op_unblock_all(bs, r1);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));

    // The reasons belong to the test and may be freed only now that no blocker refers to them.
    error_free(r1);
    error_free(r2);
    bdrv_unref(bs);
}

/* ---- closing ---- */

TEST(Close, FlushResultIsReportedAndBitmapsAreReleased)
{
    const struct {
        int flush_ret;
        const char *expected;
    } cases[] = {
        {-EIO, "Could not flush 'flaky' while closing it: Input/output error"},
        {-ENOSPC, "Could not flush 'flaky' while closing it: No space left on device"},
        {0, nullptr},
    };
    // Each case opens a fresh node. The flush result is set after knobs_reset, which would
    // otherwise turn it back to 0.
    for (const auto &tc : cases) {
        knobs_reset();
        knobs.flush_ret = tc.flush_ret;
        BlockDriverState *bs = mem_node_new(&knob_drv, 4096, BDRV_O_READ_WRITE, "flaky");
        BdrvChild *c = user_attach(bs, RW, BLK_PERM_ALL);
        // The test does not release the bitmap itself: closing the node has to cope with one that
        // is still attached.
        ASSERT_NE(bdrv_create_dirty_bitmap(bs, 512, "bm", &error_abort), nullptr);
        char buf[512] = {1};
        // The write gives the close something to flush.
        ASSERT_GE(bdrv_pwrite(c, 0, buf, sizeof(buf)), 0);

        // Captures only what the close prints. The user link holds the last reference, so
        // user_detach runs the whole close.
        testing::internal::CaptureStderr();
        user_detach(c);
        std::string out = testing::internal::GetCapturedStderr();

        // A failed flush is reported but does not stop the close: the node is gone in all three
        // cases.
        EXPECT_EQ(bdrv_find_node("flaky"), nullptr);
        if (tc.expected) {
            EXPECT_NE(out.find(tc.expected), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(Close, DroppingTheFormatClosesItsFileNode)
{
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 65536, BDRV_O_READ_WRITE, "file0");
    BlockDriverState *fmt = mem_node_new(&memdrv_format, 65536, BDRV_O_READ_WRITE, "fmt0");
    fmt->file = bdrv_attach_child(fmt, file, "file", &child_file, &error_abort);
    // One reference, owned by the link. Attaching took over the test's reference instead of adding
    // another.
    EXPECT_EQ(file->refcnt, 1);
    bdrv_unref(fmt);
    EXPECT_EQ(bdrv_find_node("fmt0"), nullptr);
    EXPECT_EQ(bdrv_find_node("file0"), nullptr);
    bdrv_close_all(); /* nothing is left open: nothing to do */
}

/* ---- queries ---- */

TEST(Queries, LengthTable)
{
    // Lengths are rounded up to whole sectors: 1 byte becomes 512, and 513 becomes 1024. INT64_MAX
    // would round up to 2^63, one more than an int64_t can hold, so it gives -EFBIG. A driver
    // error is passed on as it is.
    const struct {
        int64_t driver_length;
        int64_t expected;
        int64_t sectors; /* -1: not checked */
    } cases[] = {
        {1, 512, 1},
        {513, 1024, 2},
        {-EIO, -EIO, -1},
        {INT64_MAX, -EFBIG, -1},
    };
    for (const auto &tc : cases) {
        knobs_reset();
        // Created while the knobs still describe a plain 1 MiB node. The length under test is set
        // only afterwards, so a bad one cannot disturb the creation.
        BlockDriverState *bs = mem_node_new(&knob_drv, 4096);
        knobs.length = tc.driver_length;
        EXPECT_EQ(bdrv_getlength(bs), tc.expected) << tc.driver_length;
        if (tc.sectors >= 0) {
            // The length query also refreshes the cached sector count, here from 2048 for 1 MiB
            // down to 1 or 2.
            EXPECT_EQ(bs->total_sectors, tc.sectors);
            uint64_t geo = 99;
            bdrv_get_geometry(bs, &geo);
            EXPECT_EQ(geo, (uint64_t)tc.sectors);
        }
        bdrv_unref(bs);
    }

    /* A node without driver answers "no medium" everywhere. */
    BlockDriverState *empty = bdrv_new();
    BlockDriverInfo bdi;
    uint64_t geo = 99;
    EXPECT_EQ(bdrv_getlength(empty), -ENOMEDIUM);
    // This function has no way to return an error, so a missing driver shows as 0 sectors,
    // replacing the 99 put there before.
    bdrv_get_geometry(empty, &geo);
    EXPECT_EQ(geo, 0u);
    EXPECT_EQ(bdrv_get_info(empty, &bdi), -ENOMEDIUM);
    EXPECT_EQ(bdrv_get_allocated_file_size(empty), -ENOMEDIUM);
    EXPECT_EQ(bdrv_get_format_name(empty), nullptr);
    EXPECT_FALSE(bdrv_is_inserted(empty));
    bdrv_unref(empty);
}

TEST(Queries, TruncateChecksAndEffects)
{
    knobs_reset();
    const uint64_t rsz = RW | BLK_PERM_RESIZE;
    BlockDriverState *bs = mem_node_new(&knob_drv, 4096, BDRV_O_READ_WRITE, "k");
    BdrvChild *c = user_attach(bs, rsz, BLK_PERM_ALL);
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 512, "bm", &error_abort);
    Error *err = nullptr;

    // The message is not the driver's "resize refused", which shows that the negative size was
    // rejected before the driver was asked.
    EXPECT_EQ(bdrv_truncate(c, -1, PREALLOC_MODE_OFF, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Image size cannot be negative");
    // can_truncate is false after knobs_reset, so this refusal is the driver's own.
    EXPECT_EQ(bdrv_truncate(c, 8192, PREALLOC_MODE_OFF, &err), -EIO);
    EXPECT_EQ(take_error(err), "resize refused");

    knobs.can_truncate = true;
    unsigned gen = bs->write_gen;
    // The driver receives 8000, which is not a multiple of 512. The node rounds it up to 16
    // sectors, and the bitmap must follow the rounded 8192 bytes. A resize counts as a write, so
    // the generation grows by one.
    EXPECT_EQ(bdrv_truncate(c, 8000, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(bs->total_sectors, 16);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 8192);
    EXPECT_EQ(bs->write_gen, gen + 1);

    /* A filter without resize passes it to its file. */
    bdrv_ref(bs);
    // This link uses up the reference taken just before, because the one from mem_node_new already
    // belongs to c.
    BlockDriverState *filter = filter_new(bs, "f");
    // c has to leave first. It holds the resize permission, and the next user refuses to share
    // resize, a refusal that the filter passes down to bs.
    user_detach(c);
    BdrvChild *fc = user_attach(filter, rsz, BLK_PERM_ALL & ~(uint64_t)BLK_PERM_RESIZE);
    EXPECT_EQ(bdrv_truncate(fc, 16384, PREALLOC_MODE_OFF, &error_abort), 0);
    // The size arrived at the driver two levels below the link, and 16384 / 512 gives the 32
    // sectors checked next.
    EXPECT_EQ(knobs.length, 16384);
    EXPECT_EQ(bs->total_sectors, 32);
    user_detach(fc);

    /* Without resize: refused; read-only: refused after the operation test. */
    BlockDriverState *plain = mem_node_new(&memdrv_bytes, 4096);
    // This driver has no resize operation, and the node has no file link to pass the request to.
    BdrvChild *pc = user_attach(plain, rsz, BLK_PERM_ALL);
    EXPECT_EQ(bdrv_truncate(pc, 8192, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Image format driver does not support resize");
    user_detach(pc);

    BlockDriverState *ro = mem_node_new(&knob_drv, 4096, 0);
    // Asks for no write permission, since a read-only node would refuse it at once. can_truncate
    // is still true, so the -EACCES below comes from the read-only test and not from the driver.
    BdrvChild *rc = user_attach(ro, BLK_PERM_CONSISTENT_READ | BLK_PERM_RESIZE, BLK_PERM_ALL);
    EXPECT_EQ(bdrv_truncate(rc, 8192, PREALLOC_MODE_OFF, &err), -EACCES);
    EXPECT_EQ(take_error(err), "Image is read-only");
    user_detach(rc);
}

TEST(Queries, InfoAllocationNamesAndReadOnlySwitch)
{
    knobs_reset();
    knobs.allocated = 12345;
    BlockDriverState *file = mem_node_new(&knob_drv, 65536, BDRV_O_READ_WRITE, "kf");
    BlockDriverState *fmt = mem_node_new(&memdrv_format, 65536, BDRV_O_READ_WRITE, "fmt");
    fmt->file = bdrv_attach_child(fmt, file, "file", &child_file, &error_abort);
    bdrv_ref(fmt);
    // The filter's link uses up the extra reference, so the test keeps its own to fmt and releases
    // both nodes at the end.
    BlockDriverState *filter = filter_new(fmt, "flt");

    /* Allocation comes from the file; information is zero-filled first and
     * passes through filters. */
    EXPECT_EQ(bdrv_get_allocated_file_size(fmt), 12345);
    BlockDriverInfo bdi;
    // Filled with ones, so that the zero and false fields checked below prove that the structure
    // was cleared first.
    memset(&bdi, 0xff, sizeof(bdi));
    EXPECT_EQ(bdrv_get_info(filter, &bdi), 0);
    // Neither the filter nor knob_drv gives this value. It comes from the format node between
    // them.
    EXPECT_EQ(bdi.cluster_size, MEMDRV_CLUSTER);
    EXPECT_EQ(bdi.vm_state_offset, 0);
    EXPECT_FALSE(bdi.is_dirty);
    EXPECT_EQ(bdrv_get_info(file, &bdi), -ENOTSUP);
    EXPECT_TRUE(bdrv_is_inserted(filter));
    EXPECT_STREQ(bdrv_get_format_name(filter), "testfilter");

    Error *err = nullptr;
    EXPECT_EQ(bdrv_lookup_bs(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot find device= nor node_name=");
    // No device has this name, so the lookup goes on to the node name and must not report an error
    // for the first miss.
    EXPECT_EQ(bdrv_lookup_bs("nodev", "fmt", &error_abort), fmt);

    /* A format without a name changes nothing; a driver without the
     * operation refuses. */
    EXPECT_EQ(bdrv_change_backing_file(fmt, nullptr, "raw"), -EINVAL);
    EXPECT_EQ(bdrv_change_backing_file(fmt, "base.img", nullptr), -ENOTSUP);
    // Neither failed call may leave a trace in the recorded backing name.
    EXPECT_STREQ(fmt->backing_file, "");

    EXPECT_FALSE(bdrv_debug_is_suspended(filter, "tag"));
    EXPECT_EQ(bdrv_debug_breakpoint(filter, "ev", "tag"), -ENOTSUP);
    BdrvCheckResult res;
    EXPECT_EQ(bdrv_check(fmt, &res, BDRV_FIX_LEAKS), -ENOTSUP);

    // Going from read-only to writable is checked against how the node was opened. With true as
    // the last argument, as in the next call, that check is skipped.
    EXPECT_EQ(bdrv_can_set_read_only(fmt, false, false, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Node 'fmt' is read only");
    EXPECT_EQ(bdrv_can_set_read_only(fmt, false, true, &error_abort), 0);
    // Copy-on-read has to write to the node, so it rules out read-only. It is switched off again
    // below before the same change succeeds.
    bdrv_enable_copy_on_read(fmt);
    EXPECT_EQ(bdrv_set_read_only(fmt, true, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Can't set node 'fmt' to r/o with copy-on-read enabled");
    EXPECT_FALSE(bdrv_is_read_only(fmt));
    bdrv_disable_copy_on_read(fmt);
    EXPECT_EQ(bdrv_set_read_only(fmt, true, &error_abort), 0);
    EXPECT_TRUE(bdrv_is_read_only(fmt));

    EXPECT_EQ(check_to_replace_node(fmt, "fmt", &error_abort), fmt);
    // filter_drv has no callback for the search to go on below it, so a search that starts at the
    // filter does not reach fmt.
    EXPECT_EQ(check_to_replace_node(filter, "fmt", &err), nullptr);
    EXPECT_EQ(take_error(err), "Only top most non filter can be replaced");
    EXPECT_EQ(check_to_replace_node(fmt, "nosuch", &err), nullptr);
    EXPECT_EQ(take_error(err), "Node name 'nosuch' not found");
    bdrv_add_child(fmt, file, &err);
    EXPECT_EQ(take_error(err), "The node fmt does not support adding a child");

    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(fmt, "b", 512, &err));
    EXPECT_NE(take_error(err).find("Can't store persistent bitmaps to fmt"), std::string::npos);

    // The filter goes first and drops its reference to fmt. The test's own is then the last, and
    // closing fmt also closes "kf".
    bdrv_unref(filter);
    bdrv_unref(fmt);
}

/* ---- file names ---- */

static YDict *dict_of(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    // The caller owns the new dictionary; image_new hands it to a node.
    YDict *d = ydict_new();
    for (const auto &e : entries) {
        ydict_put_str(d, e.first, e.second);
    }
    return d;
}

/* A format node over a protocol node named `path`, with the format's own
 * option entries. */
static BlockDriverState *image_new(const char *path, const char *name,
                                   std::initializer_list<std::pair<const char *, const char *>> opts)
{
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 65536);
    // Replaces the options that the node was created with by the ones that should appear in its
    // generated name.
    file->options = dict_of({{"driver", "mem"}, {"filename", path}});
    pstrcpy(file->exact_filename, sizeof(file->exact_filename), path);
    BlockDriverState *fmt = mem_node_new(&memdrv_format, 65536, BDRV_O_READ_WRITE, name);
    fmt->options = dict_of(opts);
    fmt->file = bdrv_attach_child(fmt, file, "file", &child_file, &error_abort);
    // Has to come last: the name is composed from both option sets, the file's exact name and the
    // link between the nodes.
    bdrv_refresh_filename(fmt);
    return fmt;
}

TEST(FileNames, BackingChainRefresh)
{
    /* No options of its own: the format takes its file's name. */
    BlockDriverState *base =
        image_new("/img/base.img", "base", {{"driver", "memfmt"}, {"file.filename", "x"}});
    // "driver" and entries that start with "file." do not count as options of the format itself,
    // so the plain file name is enough to open the image again.
    EXPECT_STREQ(base->filename, "/img/base.img");
    EXPECT_STREQ(base->exact_filename, "/img/base.img");
    ASSERT_NE(base->full_open_options, nullptr);
    EXPECT_STREQ(ydict_get_str(base->full_open_options, "driver"), "memfmt");
    // The file's options sit in a nested dictionary. The flat "file.filename" entry with its value
    // "x" does not replace them.
    YDict *file_opts = ydict_get_ydict(base->full_open_options, "file");
    ASSERT_NE(file_opts, nullptr);
    EXPECT_STREQ(ydict_get_str(file_opts, "driver"), "mem");
    EXPECT_STREQ(ydict_get_str(file_opts, "filename"), "/img/base.img");

    /* An option of its own: no plain name, a "json:" name of all options. */
    BlockDriverState *top =
        image_new("/img/top.img", "top", {{"driver", "memfmt"}, {"lazy", "on"}, {"read-only", "off"}});
    bdrv_set_backing_hd(top, base, &error_abort);
    // "lazy" cannot be expressed in a plain file name, so the exact name stays empty.
    EXPECT_STREQ(top->exact_filename, "");
    ASSERT_TRUE(strstart(top->filename, "json:", nullptr)) << top->filename;
    // Skips the five characters of "json:"; the rest has to parse as JSON by itself.
    YObject *parsed = yobject_from_json(top->filename + 5, &error_abort);
    // Leaves d null when the nested "file" entry is missing, so the assertion stops the test
    // before d is used.
    YDict *d = ydict_get_ydict((YDict *)parsed, "file") ? (YDict *)parsed : nullptr;
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(ydict_get_str(d, "driver"), "memfmt");
    EXPECT_STREQ(ydict_get_str(d, "lazy"), "on");
    EXPECT_FALSE(ydict_haskey(d, "read-only"));
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(d, "file"), "filename"), "/img/top.img");
    // "driver", "lazy" and "file". "read-only" is left out, and the backing node adds no entry.
    EXPECT_EQ(ydict_size(d), 3u);
    // d points into parsed, so this ends the use of both.
    yobject_decref(parsed);

    /* The backing link recorded the backing node's name and format. */
    EXPECT_STREQ(top->backing_file, "/img/base.img");
    EXPECT_STREQ(top->backing_format, "memfmt");

    /* Chain searches, with names resolved lexically (nothing exists). */
    EXPECT_EQ(bdrv_find_backing_image(top, "/img/base.img"), base);
    EXPECT_EQ(bdrv_find_backing_image(top, "/img/./sub/../base.img"), base);
    EXPECT_EQ(bdrv_find_backing_image(top, "/img/other.img"), nullptr);
    EXPECT_TRUE(bdrv_chain_contains(top, base));
    // A chain ends in null, so null counts as contained in it.
    EXPECT_TRUE(bdrv_chain_contains(top, nullptr));
    EXPECT_FALSE(bdrv_chain_contains(base, top));
    EXPECT_EQ(bdrv_find_base(top), base);
    EXPECT_EQ(bdrv_find_overlay(top, base), top);
    // The arguments are the wrong way round: top lies above base, not below it. The call must fail
    // and leave the backing link alone.
    EXPECT_EQ(bdrv_drop_intermediate(base, top, nullptr), -EIO);
    EXPECT_EQ(top->backing->bs, base);

    bdrv_unref(top);
    // The backing link held a reference of its own, so the test still has to release the one from
    // image_new.
    bdrv_unref(base);
}

TEST(FileNames, FindBackingImageInARelativeChain)
{
    /* Names relative to the image's folder, with the chain itself opened
     * through a relative folder. */
    BlockDriverState *base = image_new("rel/sub/base.img", "rbase", {{"driver", "memfmt"}});
    BlockDriverState *top = image_new("rel/sub/top.img", "rtop", {{"driver", "memfmt"}});
    bdrv_set_backing_hd(top, base, &error_abort);
    // The recorded name keeps the folder, although the searches below leave it out.
    EXPECT_STREQ(top->backing_file, "rel/sub/base.img");
    // The name is resolved against the folder of the image that refers to it: "rel/sub/" plus
    // "base.img" gives the recorded name. Resolved against the working directory, it would not
    // match.
    EXPECT_EQ(bdrv_find_backing_image(top, "base.img"), base);
    EXPECT_EQ(bdrv_find_backing_image(top, "./base.img"), base);
    // The search covers the backing files below top, not top itself.
    EXPECT_EQ(bdrv_find_backing_image(top, "top.img"), nullptr);
    bdrv_unref(top);
    bdrv_unref(base);
}

/* ---- activation ---- */

TEST(Activation, InactivateTwiceThenReactivateRereadsLength)
{
    knobs_reset();
    BlockDriverState *file = mem_node_new(&knob_drv, 1 << 20, BDRV_O_READ_WRITE, "kfile");
    BlockDriverState *fmt = mem_node_new(&memdrv_format, 1 << 20, BDRV_O_READ_WRITE, "kfmt");
    fmt->file = bdrv_attach_child(fmt, file, "file", &child_file, &error_abort);
    BdrvChild *user = user_attach(fmt, RW, BLK_PERM_ALL);
    // While it is active, the format does not let anyone else write to its file.
    EXPECT_EQ(fmt->file->shared_perm & BLK_PERM_WRITE, 0u);
    /* Inactivation starts from the nodes that backends hold. */
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    // Asks for no permission, so it fits beside the writing user and serves only as the starting
    // point for inactivation.
    ASSERT_EQ(blk_insert_bs(blk, fmt, &error_abort), 0);

    ASSERT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_TRUE(fmt->open_flags & BDRV_O_INACTIVE);
    EXPECT_TRUE(file->open_flags & BDRV_O_INACTIVE);
    // The driver sits below the format, so the walk went down through the file link.
    EXPECT_EQ(knobs.inactivations, 1);
    // The link's inactivate callback gave up read and write. The format can now drop its own write
    // permission on the file and share it instead.
    EXPECT_EQ(user->perm, 0u);
    /* An inactive format lets another user write its file. */
    EXPECT_NE(fmt->file->shared_perm & BLK_PERM_WRITE, 0u);
    EXPECT_EQ(fmt->file->perm & BLK_PERM_WRITE, 0u);

    // A second call must succeed without calling the driver again, so the counter stays at 1.
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_EQ(knobs.inactivations, 1);
    EXPECT_TRUE(fmt->open_flags & BDRV_O_INACTIVE);

    /* The image shrank meanwhile. */
    knobs.length = 512 * 1024;
    // Starts at the format and also wakes the file below it. The file's length is read again:
    // 524288 / 512 gives 1024 sectors, where 1 MiB had given 2048.
    bdrv_invalidate_cache(fmt, &error_abort);
    EXPECT_FALSE(fmt->open_flags & BDRV_O_INACTIVE);
    EXPECT_FALSE(file->open_flags & BDRV_O_INACTIVE);
    EXPECT_EQ(knobs.invalidations, 1);
    EXPECT_EQ(file->total_sectors, 1024);
    // The link's activate callback asked for the saved masks again, so the user can write as
    // before.
    EXPECT_EQ(user->perm, RW);
    EXPECT_NE(fmt->file->perm & BLK_PERM_WRITE, 0u);
    EXPECT_EQ(fmt->file->shared_perm & BLK_PERM_WRITE, 0u);

    blk_unref(blk);
    // This link holds the last reference to the format, which closes both nodes.
    user_detach(user);
}

/* ---- contexts ---- */

struct NotifyLog {
    std::vector<std::string> events;
    AioContext *attached_to = nullptr;
};

// Shared by all the callbacks, because the opaque argument is already used for the label. The test
// replaces it before each move.
static NotifyLog notify_log;

// opaque has to point to a C string; it becomes the suffix that tells the registrations apart.
static void note_attached(AioContext *ctx, void *opaque)
{
    notify_log.events.push_back(std::string("attach-") + (const char *)opaque);
    notify_log.attached_to = ctx;
}

static void note_detach(void *opaque)
{
    notify_log.events.push_back(std::string("detach-") + (const char *)opaque);
}

// Node from which detach_and_leave removes itself. It has to be set before the first context move,
// since the callback has no other way to find the node.
static BlockDriverState *self_removing_node;

// Unregisters itself while the node is walking its notifier list, so that walk must survive the
// removal of the current entry. The functions and the label must equal those of the registration.
static void detach_and_leave(void *opaque)
{
    note_detach(opaque);
    bdrv_remove_aio_context_notifier(self_removing_node, note_attached, detach_and_leave,
                                     opaque);
}

TEST(Contexts, SubtreeMovesWithItsNotifiers)
{
    AioContext *main_ctx = memdrv_main_ctx();
    AioContext *ctx2 = aio_context_new(&error_abort);
    BlockDriverState *file = mem_node_new(&memdrv_bytes, 65536);
    BlockDriverState *fmt = mem_node_new(&memdrv_format, 65536);
    fmt->file = bdrv_attach_child(fmt, file, "file", &child_file, &error_abort);
    // Arrays and not literals, because the opaque parameter is a non-const pointer. Their
    // addresses also identify the registrations on removal.
    static char F[] = "F", K[] = "K", X[] = "X";
    bdrv_add_aio_context_notifier(fmt, note_attached, note_detach, F);
    bdrv_add_aio_context_notifier(file, note_attached, note_detach, K);
    self_removing_node = fmt;
    // Registered after F on the same node but called before it, as the expected order of events
    // shows.
    bdrv_add_aio_context_notifier(fmt, note_attached, detach_and_leave, X);

    notify_log = NotifyLog{};
    bdrv_set_aio_context(fmt, ctx2);
    EXPECT_EQ(bdrv_get_aio_context(fmt), ctx2);
    EXPECT_EQ(bdrv_get_aio_context(file), ctx2);
    EXPECT_EQ(notify_log.attached_to, ctx2);
    /* Detach from the top down, attach from the bottom up; the notifier that
     * removed itself during the walk is not called again. */
    EXPECT_EQ(notify_log.events,
              (std::vector<std::string>{"detach-X", "detach-F", "detach-K", "attach-K",
                                        "attach-F"}));

    notify_log = NotifyLog{};
    // The nodes now belong to ctx2, so it is held while they move out, and released only when the
    // move is done.
    aio_context_acquire(ctx2);
    bdrv_set_aio_context(fmt, main_ctx);
    aio_context_release(ctx2);
    EXPECT_EQ(bdrv_get_aio_context(file), main_ctx);
    EXPECT_EQ(notify_log.attached_to, main_ctx);
    // Detach and attach for F and K only. An entry for X would mean that its removal had not taken
    // effect.
    EXPECT_EQ(notify_log.events.size(), 4u);

    // X has already removed itself, so taking out F must leave the format's list empty.
    bdrv_remove_aio_context_notifier(fmt, note_attached, note_detach, F);
    bdrv_remove_aio_context_notifier(file, note_attached, note_detach, K);
    EXPECT_TRUE(fmt->aio_notifiers.empty());
    // Closes the file node too. Both are back in the main context by now, so ctx2 can be dropped
    // next.
    bdrv_unref(fmt);
    aio_context_unref(ctx2);
}
