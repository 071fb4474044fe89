/*
 * Image information: records of a raw-like memory image and of a backing
 * chain compared with the expected records (as JSON through the output
 * visitor), their text dump, snapshots, sizes, format-specific dumps, and
 * the backend, node and statistics queries.
 */
#include "yvor/osdep.h"

#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/memdrv.h"
#include "common/support.h"
#include "block/yapi.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/throttle.h"

// Plain int arithmetic: a multiple of 2048 or more would overflow before it is widened to int64_t.
// The largest used here is 10.
#define MiB (1024 * 1024)

namespace {

/* ---- a protocol whose answers the test sets ---- */

struct InfoKnobs {
    int64_t length;       /* negative: the length query's error */
    int64_t allocated;    /* allocated size, or a negative error */
    int cluster_size;
    bool dirty;
    int snapshot_ret;     /* > 0 ignored: the snapshots below are listed */
    std::vector<YVORSnapshotInfo> snapshots;
};

// One object for all nodes of info_drv: its callbacks ignore the node they are given, so a test
// may change an answer after the node exists and the next query sees it.
InfoKnobs knobs;

// Starts from a value-initialised record, which clears the dirty flag, the snapshot error and the
// snapshot list left by an earlier test, then sets the answers that must not be zero.
void knobs_reset()
{
    knobs = InfoKnobs{};
    knobs.length = 10 * MiB;
    // The odd byte tells the exact figure from the rounded one: the record must carry 3145729,
    // while the text dump shows 3.0M.
    knobs.allocated = 3 * MiB + 1;
    knobs.cluster_size = 65536;
}

int64_t info_getlength(BlockDriverState *)
{
    return knobs.length;
}

int64_t info_allocated(BlockDriverState *)
{
    return knobs.allocated;
}

// Answers with the number of snapshots, or with the negative error the test chose. On an error the
// output pointer is left untouched.
int info_snapshot_list(BlockDriverState *, YVORSnapshotInfo **psn_info)
{
    if (knobs.snapshot_ret < 0) {
        return knobs.snapshot_ret;
    }
    // The caller gets its own heap copy of the array, so releasing it does not disturb the vector
    // in knobs. An empty list gives a null array and a count of 0.
    size_t n = knobs.snapshots.size();
    *psn_info = n ? (YVORSnapshotInfo *)g_memdup2(knobs.snapshots.data(), n * sizeof(YVORSnapshotInfo))
                  : nullptr;
    return (int)n;
}

int info_get_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = knobs.cluster_size;
    bdi->is_dirty = knobs.dirty;
    return 0;
}

// The nodes are built by the shared mem_node_new helper, so their state is a MemState. This
// releases the buffers it points to; the MemState block itself is not freed here.
void info_close(BlockDriverState *bs)
{
    MemState *s = mem_state(bs);
    g_free(s->data);
    g_free(s->allocated);
    g_array_free(s->calls, TRUE);
}

const BlockDriver info_drv = {
    .format_name = "infodrv",
    .instance_size = sizeof(MemState),
    .bdrv_close = info_close,
    .protocol_name = "infodrv",
    .bdrv_getlength = info_getlength,
    .has_variable_length = true,
    .bdrv_get_allocated_file_size = info_allocated,
    .bdrv_snapshot_list = info_snapshot_list,
    .bdrv_get_info = info_get_info,
};

/* ---- vocabulary ---- */

int append_to(void *f, const char *fmt, ...)
{
    // Has the shape of fprintf, so that it can be handed to the dump functions as their print
    // callback; the opaque first argument must be a std::string, to which the text is added.
    va_list ap;
    va_start(ap, fmt);
    // Formatting into a heap string first sets no limit on the length of a single call's output.
    char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    ((std::string *)f)->append(s);
    int n = (int)strlen(s);
    g_free(s);
    return n;
}

// Runs the text dump with append_to as the sink and hands back all it printed, so that a test can
// compare the whole text or search in it.
std::string dump(ImageInfo *info)
{
    std::string out;
    bdrv_image_info_dump(append_to, &out, info);
    return out;
}

using testsupport::take_error;

/* The record as a value object (through the output visitor). */
template <typename T>
YObject *to_yobject(void (*visit)(Visitor *, const char *, T **, Error **), T *obj)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    visit(v, nullptr, &obj, &error_abort);
    // The result is only delivered on completion, so this has to precede the freeing of the
    // visitor. The caller then owns one reference to the value object.
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

// Copies the text into a std::string before the reference to the YString, which owns the bytes, is
// dropped.
std::string json_of(YObject *obj)
{
    YString *s = yobject_to_json(obj);
    std::string out = ystring_get_str(s);
    yobject_decref(s);
    return out;
}

/* Compares a record with the expected JSON (member order aside). */
template <typename T>
void expect_record(void (*visit)(Visitor *, const char *, T **, Error **), T *obj,
                   const char *expected)
{
    // The whole objects are compared, so a member missing from the expected JSON is also an
    // assertion that the record leaves it out. The JSON texts in the failure message are only
    // built when the comparison fails.
    YObject *got = to_yobject(visit, obj);
    YObject *want = yobject_from_json(expected, &error_abort);
    EXPECT_TRUE(yobject_is_equal_obj(got, want))
        << "got:  " << json_of(got) << "\nwant: " << json_of(want);
    yobject_decref(got);
    yobject_decref(want);
}

// Makes a memory node that merely carries a file name: paths such as /img/disk.raw are labels, and
// no file of that name is opened. The caller owns the returned reference and either drops it or
// passes it on to layer().
BlockDriverState *node(const BlockDriver *drv, int64_t size, const char *name,
                       const char *filename)
{
    BlockDriverState *bs = mem_node_new(drv, size, BDRV_O_READ_WRITE, name);
    pstrcpy(bs->filename, sizeof(bs->filename), filename);
    // Both name fields are filled because a test can clear this one alone, to get a node whose
    // name is not a usable path.
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), filename);
    return bs;
}

/* A memory-format layer over backing (whose reference passes to the link). */
BlockDriverState *layer(const char *name, const char *filename, BlockDriverState *backing)
{
    // The size matches the 65536 bytes of the base nodes in the chain tests. As the link takes
    // over the reference to backing, dropping the top of a chain is enough to release all the
    // layers below it.
    BlockDriverState *bs = node(&memdrv_format, 65536, name, filename);
    bs->backing = bdrv_attach_child(bs, backing, "backing", &child_backing, &error_abort);
    return bs;
}

// Fixture for the tests that build nodes. The knobs outlive a single test, so they are reset
// before each one; tests of pure text formatting use plain TEST instead.
class Info : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memdrv_main_ctx();
        knobs_reset();
    }
};

} // namespace

/* ---- text helpers ---- */

TEST(InfoText, HumanReadableSizes)
{
    // The cases sit on the edges of the format. 999 stays plain, while 1000 / 1024 = 0.98 prints
    // as 1.0K. 10239 keeps one decimal, 10240 drops it. 1023999 rounds to 1000K, and one byte more
    // moves to the next unit, 0.98 M, shown as 1.0M. T is the last suffix, so the largest value
    // stays there: 2^63 / 2^40 = 8388608.
    const struct {
        int64_t size;
        const char *text;
    } cases[] = {
        {-5, "-5"},
        {0, "0"},
        {999, "999"},
        {1000, "1.0K"},
        {10239, "10.0K"},
        {10240, "10K"},
        {1023999, "1000K"},
        {1024000, "1.0M"},
        {1048576, "1.0M"},
        {3 * MiB + 1, "3.0M"},
        {(int64_t)1 << 40, "1.0T"},
        {((int64_t)1 << 40) * 10000, "10000T"},
        {INT64_MAX, "8388608T"},
    };
    for (const auto &c : cases) {
        char buf[128];
        EXPECT_STREQ(get_human_readable_size(buf, sizeof(buf), c.size), c.text) << c.size;
    }
}

TEST(InfoText, SnapshotHeaderAndLine)
{
    // Snapshot dates are printed in local time. Without a fixed zone the expected text would
    // depend on the machine, and tzset makes the C library pick up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string out;
    // A null snapshot asks for the header. Its columns are 10 and 20 characters, left-aligned,
    // then 7, 20 and 15, right-aligned: DATE gets 16 spaces before it and VM CLOCK gets 7. No
    // newline follows; the caller has to add it.
    bdrv_snapshot_dump(append_to, &out, nullptr);
    /* std::string first: GCC 12 -O3 warns falsely (-Wrestrict) on "x" + string. */
    EXPECT_EQ(out, std::string("ID") + std::string(8, ' ') + "TAG" + std::string(17, ' ') +
                       "VM SIZE" + std::string(16, ' ') + "DATE" + std::string(7, ' ') +
                       "VM CLOCK");

    YVORSnapshotInfo sn = {};
    pstrcpy(sn.id_str, sizeof(sn.id_str), "1");
    pstrcpy(sn.name, sizeof(sn.name), "before-update");
    sn.vm_state_size = MiB;
    // One day and one hour after the epoch, hence 1970-01-02 01:00:00.
    sn.date_sec = 86400 + 3600;
    // 3725.5 seconds in nanoseconds: 3600 + 2 * 60 + 5.5, printed as 01:02:05.500.
    sn.vm_clock_nsec = 3725500000000ULL;
    out.clear();
    // The same column widths as in the header: 1 plus 9 spaces makes 10, and the 13 letters of the
    // name plus 7 spaces make 20. The string was cleared first because append_to only ever adds.
    bdrv_snapshot_dump(append_to, &out, &sn);
    EXPECT_EQ(out, std::string("1") + std::string(9, ' ') + "before-update" +
                       std::string(7, ' ') + "   1.0M" + " 1970-01-02 01:00:00" +
                       "   01:02:05.500");
}

/* ---- image information ---- */

TEST_F(Info, RawLikeMemoryImage)
{
    BlockDriverState *bs = node(&memdrv_bytes, 10 * MiB, "raw0", "/img/disk.raw");
    // Starts as null so that the check after the query proves that a record was really produced.
    ImageInfo *info = nullptr;
    bdrv_query_image_info(bs, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    /* No allocated size, driver information or snapshots: all left out. */
    expect_record(visit_type_ImageInfo, info,
                  R"({"filename": "/img/disk.raw", "format": "mem",
                      "virtual-size": 10485760})");
    EXPECT_EQ(dump(info), "image: /img/disk.raw\n"
                          "file format: mem\n"
                          "virtual size: 10M (10485760 bytes)\n"
                          "disk size: unavailable\n");
    yapi_free_ImageInfo(info);
    bdrv_unref(bs);
}

TEST_F(Info, DriverAnswersAndSnapshots)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // The node is made with size 0 on purpose: the virtual size of 10485760 in the record can then
    // only come from the driver's length callback.
    BlockDriverState *bs = node(&info_drv, 0, "i0", "/img/snap.img");
    bs->encrypted = true;
    knobs.dirty = true;
    YVORSnapshotInfo sn = {};
    pstrcpy(sn.id_str, sizeof(sn.id_str), "1");
    pstrcpy(sn.name, sizeof(sn.name), "base");
    sn.vm_state_size = 2048;
    sn.date_sec = 0;
    // The nanoseconds of the date appear in the record but not in the text dump, which shows whole
    // seconds.
    sn.date_nsec = 7;
    // The record splits this clock in two: 3725500000000 ns becomes 3725 seconds and 500000000
    // nanoseconds.
    sn.vm_clock_nsec = 3725500000000ULL;
    knobs.snapshots = {sn};

    ImageInfo *info = nullptr;
    bdrv_query_image_info(bs, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    expect_record(visit_type_ImageInfo, info,
                  R"({"filename": "/img/snap.img", "format": "infodrv",
                      "virtual-size": 10485760, "actual-size": 3145729,
                      "encrypted": true, "cluster-size": 65536, "dirty-flag": true,
                      "snapshots": [{"id": "1", "name": "base", "vm-state-size": 2048,
                                     "date-sec": 0, "date-nsec": 7,
                                     "vm-clock-sec": 3725, "vm-clock-nsec": 500000000}]})");
    // The header's layout is pinned by its own test, so it is generated here rather than spelled
    // out again. The dump adds a newline after the header and after each snapshot line.
    std::string header;
    bdrv_snapshot_dump(append_to, &header, nullptr);
    EXPECT_EQ(dump(info), "image: /img/snap.img\n"
                          "file format: infodrv\n"
                          "virtual size: 10M (10485760 bytes)\n"
                          "disk size: 3.0M\n"
                          "encrypted: yes\n"
                          "cluster_size: 65536\n"
                          "cleanly shut down: no\n"
                          "Snapshot list:\n" +
                              header + "\n" + "1" + std::string(9, ' ') + "base" +
                              std::string(16, ' ') + "   2.0K" + " 1970-01-01 00:00:00" +
                              "   01:02:05.500\n");
    yapi_free_ImageInfo(info);
    bdrv_unref(bs);
}

TEST_F(Info, FailuresProduceNothing)
{
    BlockDriverState *bs = node(&info_drv, 0, "i0", "/img/bad.img");
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    // The snapshot messages name the device, not the node, so the node needs a backend with a
    // monitor name: vd0 is what the messages below must contain.
    ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));
    Error *err = nullptr;
    ImageInfo *info = nullptr;

    // The size is a required part of the record, so its failure fails the whole query: the error
    // carries the file name and the system's text, and info stays null.
    knobs.length = -EIO;
    bdrv_query_image_info(bs, &info, &err);
    EXPECT_EQ(take_error(err),
              std::string("Can't get image size '/img/bad.img': ") + strerror(EIO));
    EXPECT_EQ(info, nullptr);

    /* Snapshot failures: "not supported" means none; others fail. */
    knobs.length = MiB;
    // For each code from the driver, the message expected from the image query. Null means that
    // the query succeeds and merely leaves the snapshots out.
    const struct {
        int ret;
        const char *message;
    } cases[] = {
        {-ENOTSUP, nullptr},
        {-ENOMEDIUM, nullptr},
        {-EIO, "Can't list snapshots of device 'vd0': "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ret);
        knobs.snapshot_ret = c.ret;
        SnapshotInfoList *list = nullptr;
        // The list query itself reports each of these codes as a failure, even the two that the
        // image query below tolerates. Its message is taken out of err first, so that err is null
        // again for the next call.
        EXPECT_EQ(bdrv_query_snapshot_info_list(bs, &list, &err), c.ret);
        std::string msg = take_error(err);
        info = nullptr;
        bdrv_query_image_info(bs, &info, &err);
        if (!c.message) {
            ASSERT_NE(info, nullptr);
            EXPECT_FALSE(info->has_snapshots);
            EXPECT_EQ(err, nullptr);
            yapi_free_ImageInfo(info);
        } else {
            EXPECT_EQ(info, nullptr);
            // EIO can be fixed here because it is the only code in the table with a message.
            EXPECT_EQ(take_error(err), std::string(c.message) + strerror(EIO));
        }
        if (c.ret == -ENOTSUP) {
            EXPECT_EQ(msg, "Device 'vd0' does not support internal snapshots");
        } else if (c.ret == -ENOMEDIUM) {
            EXPECT_EQ(msg, "Device 'vd0' is not inserted");
        }
    }

    // Lets the snapshot list work again, so that the failures below are due to the node without
    // driver alone.
    knobs.snapshot_ret = 0;
    /* A node without driver has no device information. */
    BlockDriverState *empty = bdrv_new();
    // The name puts the node on the list of named nodes, so the list query further down meets it
    // too.
    bdrv_set_node_name(empty, "gone0");
    EXPECT_EQ(bdrv_block_device_info(nullptr, empty, &err), nullptr);
    EXPECT_EQ(take_error(err), "Block device gone0 is ejected");
    // One node that cannot be described fails the whole list: the result is null, not a list of
    // the remaining nodes.
    EXPECT_EQ(bdrv_named_nodes_list(&err), nullptr);
    EXPECT_EQ(take_error(err), "Block device gone0 is ejected");
    bdrv_unref(empty);

    // Taken down in the reverse order of the setup: the monitor's name, the backend, then the
    // reference to the node that the test kept for itself.
    monitor_remove_blk(blk);
    blk_unref(blk);
    bdrv_unref(bs);
}

/* ---- backing chains ---- */

TEST_F(Info, BackingChainRecordsAndDump)
{
    // Built from the bottom up, since layer() needs the node below it. Each call passes the lower
    // node's reference on, so in the end the test owns only top.
    BlockDriverState *base = node(&memdrv_bytes, 65536, "base0", "/img/base.img");
    BlockDriverState *mid = layer("mid0", "/img/mid.img", base);
    BlockDriverState *top = layer("top0", "/img/top.img", mid);
    /* The top records its backing file relative to itself. */
    pstrcpy(top->backing_file, sizeof(top->backing_file), "mid.img");

    ImageInfo *info = nullptr;
    bdrv_query_image_info(top, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    // This query describes a single layer: the backing file is named, with its path and format,
    // but there is no nested record of it.
    expect_record(visit_type_ImageInfo, info,
                  R"({"filename": "/img/top.img", "format": "memfmt", "virtual-size": 65536,
                      "cluster-size": 4096, "dirty-flag": false,
                      "backing-filename": "mid.img",
                      "full-backing-filename": "/img/mid.img",
                      "backing-filename-format": "memfmt"})");
    // The actual path is added in brackets because the recorded name, mid.img, differs from the
    // full one.
    EXPECT_EQ(dump(info), "image: /img/top.img\n"
                          "file format: memfmt\n"
                          "virtual size: 64K (65536 bytes)\n"
                          "disk size: unavailable\n"
                          "cluster_size: 4096\n"
                          "backing file: mid.img (actual path: /img/mid.img)\n"
                          "backing file format: memfmt\n");
    yapi_free_ImageInfo(info);

    /* An absolute backing name is its own full name: no "actual path". */
    info = nullptr;
    bdrv_query_image_info(mid, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    // Neither layer() nor the test records a backing name for mid; the one expected here is the
    // path of the attached base node.
    EXPECT_STREQ(info->full_backing_filename, "/img/base.img");
    EXPECT_NE(dump(info).find("backing file: /img/base.img\nbacking file format: mem\n"),
              std::string::npos);
    yapi_free_ImageInfo(info);

    /* Without a backing link (opened without its backing file) a relative
     * name under a name that is no path cannot be resolved. */
    BlockDriverState *lone = node(&memdrv_format, 65536, "lone0", "json:{}");
    // With this cleared and a filename that is no path, there is no directory against which
    // mid.img could be resolved.
    lone->exact_filename[0] = '\0';
    pstrcpy(lone->backing_file, sizeof(lone->backing_file), "mid.img");
    // Set by hand, since there is no linked node whose driver could tell the format.
    pstrcpy(lone->backing_format, sizeof(lone->backing_format), "memfmt");
    info = nullptr;
    bdrv_query_image_info(lone, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->has_full_backing_filename);
    EXPECT_NE(dump(info).find("backing file: mid.img (cannot determine actual path)\n"
                              "backing file format: memfmt\n"),
              std::string::npos);
    yapi_free_ImageInfo(info);
    bdrv_unref(lone);

    /* With a link, the full name is the path of the node that is open,
     * whatever the top is called. */
    pstrcpy(top->filename, sizeof(top->filename), "json:{}");
    // The same unusable name that defeated the lone node above. The path is found all the same,
    // because it is read from the linked node and not joined from two names.
    top->exact_filename[0] = '\0';
    info = nullptr;
    bdrv_query_image_info(top, &info, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->full_backing_filename, "/img/mid.img");
    yapi_free_ImageInfo(info);
    // Puts the names back, as the device record compared below contains them.
    pstrcpy(top->filename, sizeof(top->filename), "/img/top.img");
    pstrcpy(top->exact_filename, sizeof(top->exact_filename), "/img/top.img");

    /* The device information hangs every layer's image from the one above. */
    BlockDeviceInfo *dev = bdrv_block_device_info(nullptr, top, &error_abort);
    ASSERT_NE(dev, nullptr);
    // Called without a backend, so the limits are all 0 and the cache is reported as writeback.
    // The depth of 2 counts mid and base below top. The nested images end at base, which has no
    // backing members at all.
    expect_record(visit_type_BlockDeviceInfo, dev, R"({
        "file": "/img/top.img", "node-name": "top0", "ro": false, "drv": "memfmt",
        "backing_file": "mid.img", "backing_file_depth": 2, "encrypted": false,
        "encryption_key_missing": false, "detect_zeroes": "off",
        "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0, "iops_wr": 0,
        "cache": {"writeback": true, "direct": false, "no-flush": false},
        "write_threshold": 0,
        "image": {"filename": "/img/top.img", "format": "memfmt", "virtual-size": 65536,
                  "cluster-size": 4096, "dirty-flag": false,
                  "backing-filename": "mid.img", "full-backing-filename": "/img/mid.img",
                  "backing-filename-format": "memfmt",
                  "backing-image": {
                      "filename": "/img/mid.img", "format": "memfmt", "virtual-size": 65536,
                      "cluster-size": 4096, "dirty-flag": false,
                      "backing-filename": "/img/base.img",
                      "full-backing-filename": "/img/base.img",
                      "backing-filename-format": "mem",
                      "backing-image": {"filename": "/img/base.img", "format": "mem",
                                        "virtual-size": 65536}}}})");
    yapi_free_BlockDeviceInfo(dev);

    /* Named nodes come newest first. */
    BlockDeviceInfoList *list = bdrv_named_nodes_list(&error_abort);
    std::vector<std::string> names;
    for (BlockDeviceInfoList *e = list; e; e = e->next) {
        names.push_back(e->value->node_name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"top0", "mid0", "base0"}));
    yapi_free_BlockDeviceInfoList(list);

    bdrv_unref(top);
}

/* A qcow2 chain on real files, opened through a relative path: every layer
 * shows the path that was opened for its backing file. */
TEST_F(Info, RelativeChainShowsTheOpenedBackingPaths)
{
    // The other tests hand their driver tables over directly; this one opens images by format
    // name, which needs the real drivers registered.
    testsupport::init_block_drivers();
    /* Works inside a scratch folder, left (and removed) on every road. */
    struct InScratchDir {
        char *cwd = g_get_current_dir();
        char *dir = g_dir_make_tmp("block-info-XXXXXX", nullptr);
        // As a destructor it also runs when an ASSERT leaves the test early. It goes back to the
        // old directory before deleting the scratch one, and skips the deletion if that was never
        // made.
        ~InScratchDir()
        {
            EXPECT_EQ(chdir(cwd), 0);
            if (dir) {
                g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
                EXPECT_EQ(system(cmd), 0);
            }
            g_free(dir);
            g_free(cwd);
        }
    } scratch;
    ASSERT_NE(scratch.dir, nullptr);
    ASSERT_EQ(chdir(scratch.dir), 0);
    ASSERT_EQ(g_mkdir_with_parents("run/sub", 0755), 0);

    /* Each layer records its backing file relative to itself. */
    bdrv_img_create("run/sub/base.img", "qcow2", nullptr, nullptr, nullptr, MiB, 0, true,
                    &error_abort);
    // The backing name is relative to the directory of the image, not to the working directory:
    // base.img here means run/sub/base.img. The images are created from the bottom up, so each
    // backing file exists by then.
    bdrv_img_create("run/sub/mid.img", "qcow2", "base.img", "qcow2", nullptr, MiB, 0, true,
                    &error_abort);
    bdrv_img_create("run/sub/top.img", "qcow2", "mid.img", "qcow2", nullptr, MiB, 0, true,
                    &error_abort);
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    BlockBackend *blk = blk_new_open("run/sub/top.img", nullptr, options, 0, &error_abort);
    ASSERT_NE(blk, nullptr);
    // Borrowed from the backend: the test never drops this pointer itself, and it is valid only
    // until blk is released.
    BlockDriverState *top = blk_bs(blk);

    BlockDeviceInfo *dev = bdrv_block_device_info(nullptr, top, &error_abort);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->backing_file_depth, 2);
    // Points into dev, as do the nested records reached from it below, so the single free of dev
    // releases them all.
    ImageInfo *info = dev->image;
    EXPECT_STREQ(info->filename, "run/sub/top.img");
    EXPECT_STREQ(info->full_backing_filename, "run/sub/mid.img");
    std::string text = dump(info);
    // The opened path stands in the text directly, with no bracketed actual path, although the
    // image itself records just mid.img.
    EXPECT_NE(text.find("backing file: run/sub/mid.img\nbacking file format: qcow2\n"),
              std::string::npos)
        << text;
    ASSERT_TRUE(info->has_backing_image);
    info = info->backing_image;
    EXPECT_STREQ(info->filename, "run/sub/mid.img");
    EXPECT_STREQ(info->full_backing_filename, "run/sub/base.img");
    text = dump(info);
    EXPECT_NE(text.find("backing file: run/sub/base.img\nbacking file format: qcow2\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("actual path"), std::string::npos) << text;
    ASSERT_TRUE(info->has_backing_image);
    EXPECT_STREQ(info->backing_image->filename, "run/sub/base.img");
    yapi_free_BlockDeviceInfo(dev);
    // The images are closed here, before the scratch object goes out of scope and deletes their
    // files.
    blk_unref(blk);
}

TEST_F(Info, BackendViewSkipsImplicitNodes)
{
    BlockDriverState *base = node(&memdrv_bytes, 65536, "base0", "/img/base.img");
    BlockDriverState *mid = layer("mid0", "/img/mid.img", base);
    BlockDriverState *top = layer("top0", "/img/top.img", mid);
    BlockDriverState *imp = layer("imp0", "/img/top.img", top);
    // The chain is imp, top, mid, base, with the first and third marked implicit. This covers both
    // cases: a hidden node at the root of the backend and one in the middle of the chain.
    mid->implicit = true;
    imp->implicit = true;

    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, imp, &error_abort), 0);
    // The backend holds its own reference after the insertion, so the test can drop its one. The
    // whole chain then goes away with the backend.
    bdrv_unref(imp);
    ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));
    // Differs from the writeback cache reported without a backend, so the check below shows that
    // the setting is read from this backend.
    blk_set_enable_write_cache(blk, false);
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    blk_iostatus_enable(blk);
    /* A backend with neither name nor device is not listed. */
    BlockBackend *anon = blk_new(0, BLK_PERM_ALL);

    BlockInfoList *list = ymp_query_block(&error_abort);
    ASSERT_NE(list, nullptr);
    // Exactly one entry: the anonymous backend must not show up.
    EXPECT_EQ(list->next, nullptr);
    BlockInfo *bi = list->value;
    EXPECT_STREQ(bi->device, "vd0");
    // No device model is attached to the backend, so there is no device path and no tray state,
    // and the type is unknown.
    EXPECT_STREQ(bi->type, "unknown");
    EXPECT_TRUE(bi->removable);
    EXPECT_FALSE(bi->locked);
    EXPECT_FALSE(bi->has_ydev);
    EXPECT_FALSE(bi->has_tray_open);
    EXPECT_FALSE(bi->has_dirty_bitmaps);
    ASSERT_TRUE(bi->has_io_status);
    EXPECT_EQ(bi->io_status, BLOCK_DEVICE_IO_STATUS_OK);
    ASSERT_TRUE(bi->has_inserted);
    BlockDeviceInfo *dev = bi->inserted;
    /* The user's top, then its backing chain without the implicit layer. */
    EXPECT_STREQ(dev->node_name, "top0");
    EXPECT_FALSE(dev->cache->writeback);
    /* Skipped layers are no steps of the depth. */
    EXPECT_EQ(dev->backing_file_depth, 1);
    ASSERT_TRUE(dev->image->has_backing_image);
    EXPECT_STREQ(dev->image->backing_image->filename, "/img/base.img");
    EXPECT_FALSE(dev->image->backing_image->has_backing_image);
    // Also releases the record that dev points to; the variable is given a new one right after.
    yapi_free_BlockInfoList(list);

    /* Without a backend the implicit layer is shown. */
    dev = bdrv_block_device_info(nullptr, top, &error_abort);
    EXPECT_STREQ(dev->image->backing_image->filename, "/img/mid.img");
    yapi_free_BlockDeviceInfo(dev);

    blk_unref(anon);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

/* ---- statistics ---- */

TEST_F(Info, StatisticsOfBackendsAndNodes)
{
    BlockDriverState *base = node(&memdrv_bytes, 65536, "base0", "/img/base.img");
    BlockDriverState *top = layer("top0", "/img/top.img", base);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, top, &error_abort), 0);
    ASSERT_TRUE(monitor_add_blk(blk, "vd0", &error_abort));

    uint8_t buf[4096] = {1};
    // This write only moves the highest written offset, to 8192 + 4096 = 12288. The byte and
    // operation counters come from the explicit accounting below; if it were counted as well, they
    // would read 8192 and 2.
    ASSERT_EQ(blk_pwrite(blk, 8192, buf, 4096, (BdrvRequestFlags)0), 4096);
    BlockAcctStats *stats = blk_get_stats(blk);
    block_acct_add_interval(stats, 60);
    block_acct_add_interval(stats, 1);
    // The same cookie can serve twice because the first operation is finished before the next one
    // starts.
    BlockAcctCookie cookie;
    block_acct_start(stats, &cookie, 4096, BLOCK_ACCT_WRITE);
    block_acct_done(stats, &cookie);
    block_acct_start(stats, &cookie, 512, BLOCK_ACCT_READ);
    block_acct_failed(stats, &cookie);
    // A rejected request never starts, so it is counted by type alone, without a cookie.
    block_acct_invalid(stats, BLOCK_ACCT_FLUSH);
    // A list of one boundary, at 1000000. It splits the latencies into two bins, one on each side,
    // which is why exactly two are expected below.
    uint64List b1 = {nullptr, 1000000};
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_WRITE, &b1), 0);

    BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    BlockStats *s = list->value;
    EXPECT_STREQ(s->device, "vd0");
    EXPECT_STREQ(s->node_name, "top0");
    EXPECT_EQ(s->stats->wr_highest_offset, 8192 + 4096);
    EXPECT_EQ(s->stats->wr_bytes, 4096);
    EXPECT_EQ(s->stats->wr_operations, 1);
    EXPECT_EQ(s->stats->failed_rd_operations, 1);
    EXPECT_EQ(s->stats->invalid_flush_operations, 1);
    EXPECT_TRUE(s->stats->has_idle_time_ns);
    /* The intervals oldest first. */
    ASSERT_NE(s->stats->timed_stats, nullptr);
    EXPECT_EQ(s->stats->timed_stats->value->interval_length, 60);
    ASSERT_NE(s->stats->timed_stats->next, nullptr);
    EXPECT_EQ(s->stats->timed_stats->next->value->interval_length, 1);
    EXPECT_EQ(s->stats->timed_stats->next->next, nullptr);
    /* Only the histogram that is on. */
    EXPECT_FALSE(s->stats->has_x_rd_latency_histogram);
    ASSERT_TRUE(s->stats->has_x_wr_latency_histogram);
    EXPECT_EQ(s->stats->x_wr_latency_histogram->boundaries->value, 1000000u);
    EXPECT_EQ(s->stats->x_wr_latency_histogram->boundaries->next, nullptr);
    ASSERT_NE(s->stats->x_wr_latency_histogram->bins, nullptr);
    ASSERT_NE(s->stats->x_wr_latency_histogram->bins->next, nullptr);
    EXPECT_EQ(s->stats->x_wr_latency_histogram->bins->next->next, nullptr);
    /* At backend level the backing node is described too. */
    ASSERT_TRUE(s->has_backing);
    EXPECT_STREQ(s->backing->node_name, "base0");
    EXPECT_FALSE(s->has_parent);
    yapi_free_BlockStatsList(list);

    /* Node level: every named node, without backing members. */
    list = ymp_query_blockstats(true, true, &error_abort);
    std::vector<std::string> names;
    for (BlockStatsList *e = list; e; e = e->next) {
        names.push_back(e->value->node_name);
        EXPECT_FALSE(e->value->has_device);
        EXPECT_FALSE(e->value->has_backing);
        // The write was accounted to the backend, so the nodes' own counters stay at 0.
        EXPECT_EQ(e->value->stats->wr_bytes, 0);
    }
    // Oldest first here, unlike the list of named device records, which comes newest first.
    EXPECT_EQ(names, (std::vector<std::string>{"base0", "top0"}));
    yapi_free_BlockStatsList(list);

    // The test kept its reference to top after the insertion, so it drops that one last, and base
    // goes with it through the link.
    monitor_remove_blk(blk);
    blk_unref(blk);
    bdrv_unref(top);
}

/* ---- format-specific information ---- */

TEST(InfoText, FormatSpecificDumpIndentsAndRenamesKeys)
{
    // Built from heap memory throughout, strings included, because yapi_free_ImageInfoSpecific
    // releases the whole tree.
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_QCOW2;
    ImageInfoSpecificQCow2 *q = g_new0(ImageInfoSpecificQCow2, 1);
    q->compat = g_strdup("1.1");
    q->has_lazy_refcounts = true;
    q->lazy_refcounts = true;
    q->refcount_bits = 16;
    spec->u.qcow2.data = q;

    std::string out;
    bdrv_image_info_specific_dump(append_to, &out, spec);
    /* One line per member at the first level, in the dictionary's order. */
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(out.substr(pos, nl - pos));
    }
    // The order in the dictionary is not part of what is tested, so the lines are sorted before
    // the comparison. The expected keys have spaces where the member names have hyphens.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"    compat: 1.1", "    lazy refcounts: true",
                                               "    refcount bits: 16"}));

    /* The whole dump ends with the section. */
    ImageInfo info = {};
    // The record lives on the stack and borrows literals, so it must not go through
    // yapi_free_ImageInfo; the section it points to is freed on its own below.
    info.filename = (char *)"/img/q.img";
    info.format = (char *)"qcow2";
    info.virtual_size = 1000;
    info.has_format_specific = true;
    info.format_specific = spec;
    EXPECT_EQ(dump(&info), "image: /img/q.img\nfile format: qcow2\n"
                           "virtual size: 1.0K (1000 bytes)\ndisk size: unavailable\n"
                           "Format specific information:\n" +
                               out);
    yapi_free_ImageInfoSpecific(spec);

    /* Lists and nested dictionaries go one level deeper each. */
    spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_VMDK;
    ImageInfoSpecificVmdk *vm = g_new0(ImageInfoSpecificVmdk, 1);
    vm->create_type = g_strdup("monolithicSparse");
    ImageInfo *extent = g_new0(ImageInfo, 1);
    extent->filename = g_strdup("e.vmdk");
    extent->format = g_strdup("SPARSE");
    extent->virtual_size = 512;
    vm->extents = g_new0(ImageInfoList, 1);
    vm->extents->value = extent;
    spec->u.vmdk.data = vm;
    out.clear();
    bdrv_image_info_specific_dump(append_to, &out, spec);
    // The indent grows by four per level: 4 for the list's key, 8 for the element's index, 12 for
    // the members of the extent. Only fragments are searched for, which leaves the order of the
    // keys open.
    EXPECT_NE(out.find("    extents:\n        [0]:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n            filename: e.vmdk\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n            virtual size: 512\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    create type: monolithicSparse\n"), std::string::npos) << out;
    yapi_free_ImageInfoSpecific(spec);
}

/* ---- I/O limits seen through a backend ---- */

TEST_F(Info, DeviceInformationCarriesTheGroupsLimits)
{
    // Throttle groups are objects, so their types have to be registered before the limits are
    // enabled.
    testsupport::init_object_types();
    BlockDriverState *bs = node(&memdrv_bytes, MiB, "lim0", "/img/lim.img");
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    blk_io_limits_enable(blk, "info-test-group");
    ThrottleConfig cfg;
    // Gives every bucket its defaults first, so that only the values set below differ from an
    // unlimited configuration.
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000;
    cfg.buckets[THROTTLE_BPS_TOTAL].max = 4000;
    cfg.buckets[THROTTLE_BPS_TOTAL].burst_length = 3;
    // Has an average but no burst rate: the record must show iops_wr as 50 and no burst member for
    // it, while the byte limit above yields bps, bps_max and bps_max_length.
    cfg.buckets[THROTTLE_OPS_WRITE].avg = 50;
    cfg.op_size = 8192;
    blk_set_io_limits(blk, &cfg);

    // The backend is passed this time, as the limits and the group name belong to it and not to
    // the node.
    BlockDeviceInfo *dev = bdrv_block_device_info(blk, bs, &error_abort);
    ASSERT_NE(dev, nullptr);
    /* Burst rates and their lengths only where a burst rate is set. */
    expect_record(visit_type_BlockDeviceInfo, dev, R"({
        "file": "/img/lim.img", "node-name": "lim0", "ro": false, "drv": "mem",
        "backing_file_depth": 0, "encrypted": false, "encryption_key_missing": false,
        "detect_zeroes": "off",
        "bps": 1000, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0, "iops_wr": 50,
        "bps_max": 4000, "bps_max_length": 3, "iops_size": 8192,
        "group": "info-test-group",
        "cache": {"writeback": true, "direct": false, "no-flush": false},
        "write_threshold": 0,
        "image": {"filename": "/img/lim.img", "format": "mem", "virtual-size": 1048576}})");
    yapi_free_BlockDeviceInfo(dev);

    // Takes the backend out of its throttle group before the backend is released.
    blk_io_limits_disable(blk);
    blk_unref(blk);
    bdrv_unref(bs);
}
