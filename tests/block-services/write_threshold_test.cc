/* Write threshold: the one-shot event on writes and discards past it. */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/write-threshold.h"
#include "svc_nodes.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"
#include "yapi/yapi-builtin-types.h"

namespace {

// Checks the write threshold by capturing the events it emits instead of sending them anywhere.
// The fixture installs record_event as the emit hook, and the tests then write or discard through
// a root link and compare the global events list with what they expect. Counting the node's
// before-write notifiers shows whether a threshold is still armed.
struct Event {
    std::string node;
    uint64_t amount;
    uint64_t threshold;
};
std::vector<Event> events;

// Copies the fields out of the nested "data" dictionary, so the recorded event does not depend on
// the dictionary's lifetime.
void record_event(int event, YDict *dict, Error **)
{
    ASSERT_EQ(event, YAPI_EVENT_BLOCK_WRITE_THRESHOLD);
    YDict *data = ydict_get_ydict(dict, "data");
    events.push_back({ ydict_get_str(data, "node-name"),
                       (uint64_t)ydict_get_int(data, "amount-exceeded"),
                       (uint64_t)ydict_get_int(data, "write-threshold") });
}

int notifier_count(BlockDriverState *bs)
{
    int n = 0;
    for (NotifierWithReturn *p = bs->before_write_notifiers.notifiers.lh_first; p;
         p = p->node.le_next) {
        n++;
    }
    return n;
}

class WriteThreshold : public ::testing::Test {
protected:
    BlockDriverState *bs = nullptr;
    BdrvChild *c = nullptr;
    void SetUp() override
    {
        events.clear();
        ymp_event_set_func_emit(record_event);
        // A 4 MiB node, large enough for the I/O below, which ends at most 512 bytes past 2 MiB.
        // The unmap flag is there for the discard test.
        bs = svc_proto_new(&svc_proto, "thr-node", 4 << 20,
                           BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP);
        c = svc_attach(bs);
    }
    void TearDown() override
    {
        // The link holds the node's only reference, so dropping it releases the node too; bs must
        // not be used afterwards.
        bdrv_root_unref_child(c);
        ymp_event_set_func_emit(nullptr);
    }
    void write(int64_t offset, int bytes)
    {
        std::vector<uint8_t> buf((size_t)bytes, 0x5a);
        ASSERT_EQ(bdrv_pwrite(c, offset, buf.data(), bytes), bytes);
    }
};

const uint64_t MiB = 1 << 20;

// Calls the calculation directly with hand-made requests, so no event fires and the threshold
// stays set. The result is the request's end minus the threshold: from 1 MiB - 2048, 4096 bytes
// end 2048 past it. A request starting beyond the threshold also counts the gap before it, hence 1
// MiB + 512 in the last row.
TEST_F(WriteThreshold, ExceededTable)
{
    bdrv_write_threshold_set(bs, MiB);
    const struct { int64_t offset; unsigned bytes; uint64_t amount; } table[] = {
        { 0, 4096, 0 },
        { (int64_t)MiB - 4096, 4096, 0 }, /* ends exactly at the threshold */
        { (int64_t)MiB - 2048, 4096, 2048 },
        { (int64_t)MiB, 1, 1 },
        { (int64_t)(2 * MiB), 512, MiB + 512 },
    };
    for (const auto &t : table) {
        BdrvTrackedRequest req = {};
        req.bs = bs;
        req.offset = t.offset;
        req.bytes = t.bytes;
        EXPECT_EQ(bdrv_write_threshold_exceeded(bs, &req), t.amount) << t.offset;
    }
    // Threshold 0 means none is set, so even a request at 2 MiB exceeds it by 0.
    bdrv_write_threshold_set(bs, 0);
    BdrvTrackedRequest req = {};
    req.offset = (int64_t)(2 * MiB);
    req.bytes = 512;
    EXPECT_EQ(bdrv_write_threshold_exceeded(bs, &req), 0u);
}

TEST_F(WriteThreshold, CrossingFiresOnceAndResets)
{
    bdrv_write_threshold_set(bs, MiB);
    EXPECT_TRUE(bdrv_write_threshold_is_set(bs));

    // Ends exactly at the threshold, which does not count as crossing it.
    write((int64_t)MiB - 4096, 4096);
    EXPECT_TRUE(events.empty());

    write((int64_t)MiB - 2048, 4096);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].node, "thr-node");
    EXPECT_EQ(events[0].amount, 2048u);
    EXPECT_EQ(events[0].threshold, MiB);
    EXPECT_FALSE(bdrv_write_threshold_is_set(bs));
    EXPECT_EQ(bdrv_write_threshold_get(bs), 0u);
    EXPECT_EQ(notifier_count(bs), 0);

    // Repeats the crossing write; the first event disarmed the threshold, so the count stays at 1.
    write((int64_t)MiB - 2048, 4096);
    EXPECT_EQ(events.size(), 1u);

    /* A discard past a new threshold fires too. */
    bdrv_write_threshold_set(bs, 2 * MiB);
    // Ends at 2 MiB + 512, hence the 512 bytes reported below.
    ASSERT_EQ(bdrv_pdiscard(bs, (int64_t)(2 * MiB) - 512, 1024), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].amount, 512u);
    EXPECT_EQ(events[1].threshold, 2 * MiB);
    EXPECT_FALSE(bdrv_write_threshold_is_set(bs));
}

TEST_F(WriteThreshold, SettingAndTheCommand)
{
    /* 0 without a threshold: nothing. */
    bdrv_write_threshold_set(bs, 0);
    EXPECT_EQ(notifier_count(bs), 0);

    /* Replacing keeps one notifier; 0 removes it. */
    bdrv_write_threshold_set(bs, 5 * MiB);
    // Setting again must replace the value without adding a second notifier, or one write could be
    // handled twice.
    bdrv_write_threshold_set(bs, 3 * MiB);
    EXPECT_EQ(notifier_count(bs), 1);
    EXPECT_EQ(bdrv_write_threshold_get(bs), 3 * MiB);
    bdrv_write_threshold_set(bs, 0);
    EXPECT_EQ(notifier_count(bs), 0);
    EXPECT_FALSE(bdrv_write_threshold_is_set(bs));

    Error *err = nullptr;
    ymp_block_set_write_threshold("no-such-node", MiB, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'no-such-node' not found");
    error_free(err);

    ymp_block_set_write_threshold("thr-node", MiB, &error_abort);
    EXPECT_EQ(bdrv_write_threshold_get(bs), MiB);
    // Through the command, too, 0 disarms the threshold and takes the notifier off.
    ymp_block_set_write_threshold("thr-node", 0, &error_abort);
    EXPECT_EQ(notifier_count(bs), 0);
}

} // namespace
