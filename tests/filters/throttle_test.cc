/*
 * The throttle filter: group set-up errors, data passing through, requests
 * held by the group's limits, drained sections letting them through, and
 * reopening into another group.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/throttle-groups.h"
#include "common/block_image.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/yobject-input-visitor.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/error.h"

namespace {

// A test adds its groups first, since opening the filter looks the group up by name, then opens
// the node, and drops its backend before TearDown removes the groups and the directory.
class ThrottleFilterTest : public testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        testsupport::init_object_types();
        dir = testimg::make_temp_dir("throttle-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        // Groups live in the global object tree, not in the fixture, so they go here; two tests
        // each add a group named "slow".
        user_creatable_cleanup();
        testimg::remove_temp_dir(dir);
    }

    // ftruncate extends the empty file, so it reads as zeroes up to size. The name is fixed: a
    // second call in one test would truncate the first image. The checks are EXPECT because ASSERT
    // needs a void function.
    std::string make_raw(int64_t size)
    {
        std::string p = std::string(dir) + "/img.raw";
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(ftruncate(fileno(f), size), 0);
        fclose(f);
        return p;
    }

    /* A throttle group with the JSON properties. */
    void add_group(const char *id, const char *json)
    {
        // Malformed JSON aborts the whole program, while a refused property comes back in err and
        // fails the test.
        YObject *value = yobject_from_json(json, &error_abort);
        Visitor *v = yobject_input_visitor_new(value);
        Error *err = nullptr;
        Object *obj = user_creatable_add_type(TYPE_THROTTLE_GROUP, id,
                                              yobject_to<YDict>(value), v, &err);
        visit_free(v);
        yobject_decref(value);
        // ASSERT returns from this helper alone; the calling test goes on without the group.
        ASSERT_EQ(err, nullptr) << testsupport::take_error(err);
        ASSERT_NE(obj, nullptr);
        object_unref(obj); /* the tree keeps it */
    }

    /* "throttle" over a file node; group null: none given. */
    BlockBackend *open_throttle(const std::string &image, const char *group, std::string *msg)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "throttle");
        if (group) {
            ydict_put_str(o, "throttle-group", group);
        }
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", image.c_str());
        return testimg::open_options_backend(o, msg);
    }
};

TEST_F(ThrottleFilterTest, GroupSetUpErrors)
{
    std::string image = make_raw(1 << 20);
    std::string msg;
    EXPECT_EQ(open_throttle(image, nullptr, &msg), nullptr);
    EXPECT_EQ(msg, "Please specify a throttle group");
    EXPECT_EQ(open_throttle(image, "nosuch", &msg), nullptr);
    EXPECT_EQ(msg, "Throttle group 'nosuch' does not exist");
}

TEST_F(ThrottleFilterTest, PassesDataAndLength)
{
    add_group("tg0", "{}");
    std::string image = make_raw(1 << 20);
    std::string msg;
    BlockBackend *blk = open_throttle(image, "tg0", &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    std::vector<uint8_t> buf(4096, 0x7e), back(4096);
    EXPECT_EQ(blk_pwrite(blk, 8192, buf.data(), 4096, (BdrvRequestFlags)0), 4096);
    // Zeroes only the first 512 of the 4096 bytes just written, so back[0] reads 0 while
    // back[512], at image offset 8704, keeps 0x7e.
    EXPECT_EQ(blk_pwrite_zeroes(blk, 8192, 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(blk_pread(blk, 8192, back.data(), 4096), 4096);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[512], 0x7e);
    blk_unref(blk);
}

struct Done {
    int count = 0;
};

// Counts finished requests; a negative ret is an error, so a request that was let through but
// failed doesn't pass unnoticed.
void count_cb(void *opaque, int ret)
{
    EXPECT_GE(ret, 0);
    ((Done *)opaque)->count++;
}

/* One byte per second: after the first 64 KiB write the next would wait
 * for hours, unless a drained section lets it through. */
TEST_F(ThrottleFilterTest, LimitsHoldRequestsUntilDrained)
{
    add_group("slow", "{\"limits\": {\"bps-total\": 1}}");
    std::string image = make_raw(1 << 20);
    std::string msg;
    BlockBackend *blk = open_throttle(image, "slow", &msg);
    ASSERT_NE(blk, nullptr) << msg;
    AioContext *ctx = blk_get_aio_context(blk);

    std::vector<uint8_t> buf(65536, 1);
    // The requests use these vectors, buf and d until their callbacks run, so the vectors are
    // destroyed only after the drain has finished all three.
    YVORIOVector yiov[3];
    Done d;
    for (int i = 0; i < 3; i++) {
        yvor_iovec_init(&yiov[i], 1);
        yvor_iovec_add(&yiov[i], buf.data(), buf.size());
        blk_aio_pwritev(blk, (int64_t)i * 65536, &yiov[i], (BdrvRequestFlags)0, count_cb, &d);
    }
    // Polling without blocking, and a fixed number of times, gives requests a chance to complete
    // without waiting for the throttle timer. At 1 byte per second, 65536 bytes take about 18
    // hours to pay off.
    for (int i = 0; i < 100; i++) {
        aio_poll(ctx, false);
    }
    // Only asks that some request is still held, not how many the group let through.
    EXPECT_LT(d.count, 3);

    // Returns once no request is in flight, so the count must be 3 already, before the section
    // ends.
    bdrv_drained_begin(blk_bs(blk));
    EXPECT_EQ(d.count, 3);
    bdrv_drained_end(blk_bs(blk));
    for (auto &v : yiov) {
        yvor_iovec_destroy(&v);
    }
    blk_unref(blk);
}

TEST_F(ThrottleFilterTest, ReopenMovesToAnotherGroup)
{
    add_group("slow", "{\"limits\": {\"bps-total\": 1}}");
    add_group("fast", "{}");
    std::string image = make_raw(1 << 20);
    std::string msg;
    BlockBackend *blk = open_throttle(image, "slow", &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *bs = blk_bs(blk);

    /* A refused group leaves the node where it was. */
    YDict *o = ydict_new();
    ydict_put_str(o, "throttle-group", "nosuch");
    // The drained section keeps requests away while the node may change groups. It ends before the
    // error is checked.
    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, o, bs->open_flags);
    Error *err = nullptr;
    EXPECT_LT(bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &err), 0);
    bdrv_subtree_drained_end(bs);
    EXPECT_EQ(testsupport::take_error(err), "Throttle group 'nosuch' does not exist");

    // The first dict was handed to the reopen queue, so this attempt needs its own.
    o = ydict_new();
    ydict_put_str(o, "throttle-group", "fast");
    bdrv_subtree_drained_begin(bs);
    q = bdrv_reopen_queue(nullptr, bs, o, bs->open_flags);
    int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &err);
    bdrv_subtree_drained_end(bs);
    // Asserted after the section has ended, because a failing ASSERT returns at once and would
    // leave the node drained.
    ASSERT_EQ(ret, 0) << testsupport::take_error(err);

    /* Unlimited now: many large writes complete without any drain. */
    std::vector<uint8_t> buf(65536, 2);
    // Writes 8 * 65536 bytes, half the image. Had the node stayed in "slow", these synchronous
    // writes would hang rather than fail.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(blk_pwrite(blk, (int64_t)i * 65536, buf.data(), 65536, (BdrvRequestFlags)0),
                  65536);
    }
    blk_unref(blk);
    /* The old group has no member left: it can go. */
    Object *slow = object_resolve_path_component(object_get_objects_root(), "slow");
    // The lookup gives a borrowed pointer, so nothing is unreferenced here; TearDown removes the
    // group.
    ASSERT_NE(slow, nullptr);
    EXPECT_TRUE(user_creatable_can_be_deleted(USER_CREATABLE(slow)));
}

} // namespace
