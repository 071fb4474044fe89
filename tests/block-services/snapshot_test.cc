/* Snapshot helpers: delegation down the file chain, lookup, revert with a
 * reopen, deletion and temporary loading, and their errors. */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "block/snapshot.h"
#include "common/support.h"
#include "svc_nodes.h"
#include "yvor/error.h"

namespace {

using testsupport::take_error;

/* A format node over a protocol node; the test holds the format node. */
struct Chain {
    // Not owned once the constructor is done: it stays valid only as long as the format node holds
    // it as its file.
    BlockDriverState *proto;
    BlockDriverState *fmt;
    Chain(const BlockDriver *proto_drv, const char *tag, int flags = BDRV_O_READ_WRITE)
    {
        // Tests keep several chains alive at once, so the tag keeps node names apart: "find" gives
        // "find-proto" and "find-fmt".
        std::string p = std::string(tag) + "-proto", f = std::string(tag) + "-fmt";
        proto = svc_proto_new(proto_drv, p.c_str(), 1 << 20, flags);
        fmt = svc_format_new(proto, f.c_str(), flags);
        bdrv_unref(proto); /* the file link holds it now */
    }
    // Drops the test's reference to the format node, and with it the link that keeps the protocol
    // node.
    ~Chain() { bdrv_unref(fmt); }
};

TEST(Snapshot, CreateListAndFindThroughTheFileChain)
{
    Chain c(&svc_snap_proto, "find");
    EXPECT_EQ(bdrv_can_snapshot(c.fmt), 1);

    // The second snapshot's name is the first one's id, so the lookups below show how ids and
    // names are told apart.
    YVORSnapshotInfo a = svc_snapshot("1", "first"), b = svc_snapshot("2", "1");
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &a), 0);
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &b), 0);

    YVORSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(c.fmt, &list), 2);
    EXPECT_STREQ(list[1].name, "1");
    // The caller owns the returned array and frees it in one piece.
    g_free(list);

    /* Id "1" and name "1": whichever comes first in the list. */
    YVORSnapshotInfo sn;
    ASSERT_EQ(bdrv_snapshot_find(c.fmt, &sn, "1"), 0);
    EXPECT_STREQ(sn.name, "first");
    ASSERT_EQ(bdrv_snapshot_find(c.fmt, &sn, "first"), 0);
    EXPECT_STREQ(sn.id_str, "1");
    EXPECT_EQ(bdrv_snapshot_find(c.fmt, &sn, "none"), -ENOENT);

    Error *err = nullptr;
    // With both given, both must match the same snapshot: "2" and "1" do, while id "1" belongs to
    // "first" and fails. A null argument leaves that part unchecked.
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(c.fmt, "2", "1", &sn, &err));
    EXPECT_STREQ(sn.id_str, "2");
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(c.fmt, "1", "1", &sn, &err));
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(c.fmt, nullptr, "1", &sn, &err));
    EXPECT_STREQ(sn.id_str, "2");
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(c.fmt, "1", nullptr, &sn, &err));
    EXPECT_STREQ(sn.name, "first");
    // Covers the failed lookup above too: a snapshot that is not found gives false without setting
    // an error.
    EXPECT_EQ(take_error(err), "");

    /* A chain without snapshots: the list fails, lookups find nothing. */
    Chain plain(&svc_proto, "plain");
    EXPECT_EQ(bdrv_can_snapshot(plain.fmt), 0);
    EXPECT_EQ(bdrv_snapshot_create(plain.fmt, &a), -ENOTSUP);
    EXPECT_EQ(bdrv_snapshot_list(plain.fmt, &list), -ENOTSUP);
    EXPECT_EQ(bdrv_snapshot_find(plain.fmt, &sn, "1"), -ENOENT);
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(plain.fmt, "1", nullptr, &sn, &err));
    // Only the start of the message is compared, as the text after it depends on the error.
    EXPECT_EQ(take_error(err).rfind("Failed to get a snapshot list: ", 0), 0u);

    /* Read-only nodes cannot snapshot. */
    Chain ro(&svc_snap_proto, "ro", 0);
    // Flags of 0 leave out BDRV_O_READ_WRITE. The protocol is the one that could snapshot above,
    // so the mode alone makes the difference.
    EXPECT_EQ(bdrv_can_snapshot(ro.fmt), 0);
}

TEST(Snapshot, GotoReopensTheFormatOverTheRevertedFile)
{
    Chain c(&svc_snap_proto, "goto");
    YVORSnapshotInfo a = svc_snapshot("7", "seven");
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &a), 0);

    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(c.fmt, "7", &err), 0) << take_error(err);
    // The call was made on the format node, but the revert was carried out by the protocol below
    // it.
    EXPECT_EQ(*svc_state(c.proto)->last_goto, "7");
    /* Reopened once on zero-filled state, over the same file node. */
    ASSERT_NE(c.fmt->drv, nullptr);
    EXPECT_EQ(svc_state(c.fmt)->opens, 1);
    ASSERT_NE(c.fmt->file, nullptr);
    EXPECT_EQ(c.fmt->file->bs, c.proto);

    /* A failing revert reports and still reopens the format. */
    EXPECT_EQ(bdrv_snapshot_goto(c.fmt, "8", &err), -ENOENT);
    EXPECT_EQ(take_error(err), std::string("Failed to load snapshot: ") + strerror(ENOENT));
    EXPECT_NE(c.fmt->drv, nullptr);

    /* Over a protocol without snapshots: the protocol's message, and the
     * format node is open again. */
    Chain plain(&svc_proto, "goto-plain");
    EXPECT_EQ(bdrv_snapshot_goto(plain.fmt, "1", &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block driver does not support snapshots");
    // The revert was not possible, yet the node must come back with the same driver and the same
    // file as before.
    EXPECT_EQ(plain.fmt->drv, &svc_format);
    EXPECT_EQ(plain.fmt->file->bs, plain.proto);
}

TEST(Snapshot, GotoWithAFailedReopenLeavesTheNodeClosed)
{
    Chain c(&svc_snap_proto, "reopen");
    YVORSnapshotInfo a = svc_snapshot("1", "one");
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &a), 0);
    // Exchanged after the snapshot was taken, so creation works as usual and only the reopen
    // inside the revert is refused.
    c.fmt->drv = &svc_format_failing_reopen;

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(c.fmt, "1", &err), -EIO);
    EXPECT_EQ(take_error(err), "reopen refused");
    // The revert succeeded but the format could not be opened again, so the node stays without
    // driver and file. The calls below work on this closed node.
    EXPECT_EQ(c.fmt->drv, nullptr);
    EXPECT_EQ(c.fmt->file, nullptr);

    /* Without a driver everything reports the closed node. */
    EXPECT_EQ(bdrv_snapshot_goto(c.fmt, "1", &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Block driver is closed");
    EXPECT_EQ(bdrv_snapshot_delete(c.fmt, "1", nullptr, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Device '' has no medium");
    EXPECT_EQ(bdrv_snapshot_load_tmp(c.fmt, "1", nullptr, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Device '' has no medium");
    YVORSnapshotInfo sn;
    EXPECT_EQ(bdrv_snapshot_create(c.fmt, &sn), -ENOMEDIUM);
    EXPECT_EQ(bdrv_can_snapshot(c.fmt), 0);
}

TEST(Snapshot, DeleteAndTemporaryLoadErrors)
{
    Chain c(&svc_snap_proto, "del");
    YVORSnapshotInfo a = svc_snapshot("1", "alpha"), b = svc_snapshot("2", "beta");
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &a), 0);
    ASSERT_EQ(bdrv_snapshot_create(c.fmt, &b), 0);

    Error *err = nullptr;
    /* A name that is no id: deleted by name. */
    ASSERT_EQ(bdrv_snapshot_delete_by_id_or_name(c.fmt, "beta", &err), 0) << take_error(err);
    ASSERT_EQ(bdrv_snapshot_delete_by_id_or_name(c.fmt, "1", &err), 0) << take_error(err);
    // Checked on the protocol node, where the snapshots of the chain are kept.
    EXPECT_TRUE(svc_state(c.proto)->snapshots->empty());
    EXPECT_EQ(bdrv_snapshot_delete_by_id_or_name(c.fmt, "gone", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "no such snapshot");

    EXPECT_EQ(bdrv_snapshot_delete(c.fmt, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");

    Chain plain(&svc_proto, "del-plain");
    EXPECT_EQ(bdrv_snapshot_delete(plain.fmt, "1", nullptr, &err), -ENOTSUP);
    // Names the protocol's driver although the format node was passed: deletion went down the file
    // link before it gave up.
    EXPECT_EQ(take_error(err), "Block format 'svc-proto' used by device '' does not support "
                               "internal snapshot deletion");

    /* The temporary load needs a read-only node and does not follow file. */
    EXPECT_EQ(bdrv_snapshot_load_tmp(c.fmt, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");
    EXPECT_EQ(bdrv_snapshot_load_tmp(c.fmt, "1", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Device is not readonly");
    Chain ro(&svc_snap_proto, "tmp-ro", 0);
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro.fmt, "1", &err), -ENOTSUP);
    // Names the format's driver this time, although the protocol below can snapshot: the request
    // stopped at the node it was given.
    EXPECT_EQ(take_error(err), "Block format 'svc-format' used by device '' does not support "
                               "temporarily loading internal snapshots");
}

TEST(Snapshot, AllOperationsWithNoNodeToVisit)
{
    svc_main_ctx();
    // Any non-null address will do. It is never followed, and only shows that the call really
    // resets the pointer to null.
    BlockDriverState *bad = (BlockDriverState *)&bad;
    YVORSnapshotInfo sn = svc_snapshot("1", "one");
    // With nothing to visit there is nothing to fail, so creating and checking succeed without
    // naming a culprit.
    EXPECT_EQ(bdrv_all_create_snapshot(&sn, nullptr, 100, &bad), 0);
    EXPECT_EQ(bad, nullptr);
    bad = (BlockDriverState *)&bad;
    EXPECT_TRUE(bdrv_all_can_snapshot(&bad));
    EXPECT_EQ(bad, nullptr);
    // The search for a node has no such neutral answer, so it returns null.
    EXPECT_EQ(bdrv_all_find_vmstate_bs(), nullptr);
}

} // namespace
