/*
 * The null protocols: options, file names, reads with and without zeroes,
 * block status, completion through a bottom half or after the latency, and
 * the refreshed file name.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "block/null.h"
#include "raw_null_fixture.h"
#include "yvor/error.h"
#include "yvor/timer.h"

namespace {

typedef std::vector<std::pair<const char *, const char *>> Opts;

// Both drivers are expected to behave alike, so the table tests loop over this array and NullIO
// takes its parameter from it.
const BlockDriver *const kDrivers[] = {&bdrv_null_co, &bdrv_null_aio};

BDRVNullState *nstate(BlockDriverState *bs)
{
    return (BDRVNullState *)bs->opaque;
}

/* Opens drv with the options; the result's message in *msg. */
BlockDriverState *open_null(const BlockDriver *drv, const Opts &opts, int *ret, std::string *msg)
{
    YDict *options = ydict_new();
    for (auto &[k, v] : opts) {
        ydict_put_str(options, k, v);
    }
    Error *err = nullptr;
    BlockDriverState *bs = rn_open(drv, options, BDRV_O_READ_WRITE, false, ret, &err);
    // The dictionary still belongs to this function after rn_open, so its reference is dropped
    // here whether or not the open succeeded.
    yobject_decref(options);
    *msg = take_error(err);
    return bs;
}

// One row of the option table. The last three fields are compared only when the open yields a
// node, so in rows with an error they are mere fillers.
struct OpenCase {
    Opts opts;
    int error;
    const char *message; /* null: any non-empty message */
    int64_t length;
    int64_t latency;
    bool zeroes;
};

TEST(NullOpen, OptionTable)
{
    // The first row fixes the defaults: 1 GiB, no latency, no zeroing. The size rows probe the
    // signed 64-bit limit: 9223372036854775808 is 2^63, one more than INT64_MAX, and is refused,
    // while 9223372036854774784 is 2^63 - 1024, which equals INT64_MAX - 1023, and is accepted.
    // The latency 18446744073709551615 is 2^64 - 1, which becomes -1 as a signed value.
    const OpenCase cases[] = {
        {{}, 0, "", 1073741824, 0, false},
        {{{"size", "1M"}}, 0, "", 1048576, 0, false},
        {{{"size", "0"}, {"latency-ns", "1000"}, {"read-zeroes", "on"}}, 0, "", 0, 1000, true},
        /* A latency that reads as negative; "-1" the parser refuses already. */
        {{{"latency-ns", "18446744073709551615"}}, -EINVAL, "latency-ns is invalid", 0, 0, false},
        {{{"latency-ns", "-1"}}, -EINVAL, nullptr, 0, 0, false},
        {{{"size", "9223372036854775808"}}, -EINVAL, "size is invalid", 0, 0, false},
        {{{"size", "9223372036854774784"}}, 0, "", INT64_MAX - 1023, 0, false},
        {{{"read-zeroes", "maybe"}}, -EINVAL, nullptr, 0, 0, false},
        {{{"latency-ns", "soon"}}, -EINVAL, nullptr, 0, 0, false},
    };
    for (const BlockDriver *drv : kDrivers) {
        for (const OpenCase &c : cases) {
            // The trace names a row by its first option value; the row without options prints "-"
            // because it has no element 0 to read.
            SCOPED_TRACE(testing::Message() << drv->format_name << " with "
                                            << (c.opts.empty() ? "-" : c.opts[0].second));
            int ret;
            std::string msg;
            BlockDriverState *bs = open_null(drv, c.opts, &ret, &msg);
            EXPECT_EQ(ret, c.error);
            if (c.message) {
                EXPECT_EQ(msg, c.message);
            } else {
                // Only the presence of an error is checked here, so the wording may change without
                // breaking the row.
                EXPECT_NE(msg, "");
            }
            if (bs) {
                EXPECT_EQ(drv->bdrv_getlength(bs), c.length);
                EXPECT_EQ(nstate(bs)->latency_ns, c.latency);
                EXPECT_EQ(nstate(bs)->read_zeroes, c.zeroes);
                bdrv_unref(bs);
            }
        }
    }
}

// Opening takes the options the driver knows out of the dictionary and leaves the others in it,
// which lets a caller detect a misspelt or foreign option by what remains.
TEST(NullOpen, UnknownOptionsAreLeftForTheCaller)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "size", "4096");
    ydict_put_str(options, "colour", "blue");
    int ret;
    Error *err = nullptr;
    BlockDriverState *bs = rn_open(&bdrv_null_co, options, BDRV_O_READ_WRITE, false, &ret, &err);
    ASSERT_EQ(ret, 0);
    EXPECT_FALSE(ydict_haskey(options, "size"));
    EXPECT_STREQ(ydict_get_try_str(options, "colour"), "blue");
    yobject_decref(options);
    bdrv_unref(bs);
}

// The name has to match exactly: a suffix, missing slashes, a query part or the other driver's
// prefix are each refused with the driver's own name in the message.
TEST(NullOpen, FileNames)
{
    const struct {
        const BlockDriver *drv;
        const char *name;
        const char *message;
    } cases[] = {
        {&bdrv_null_co, "null-co://", ""},
        {&bdrv_null_aio, "null-aio://", ""},
        {&bdrv_null_co, "null-co://x", "The only allowed filename for this driver is 'null-co://'"},
        {&bdrv_null_co, "null-co:", "The only allowed filename for this driver is 'null-co://'"},
        {&bdrv_null_aio, "null-co://", "The only allowed filename for this driver is 'null-aio://'"},
        {&bdrv_null_aio, "null-aio://?size=1",
         "The only allowed filename for this driver is 'null-aio://'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *options = ydict_new();
        Error *err = nullptr;
        c.drv->bdrv_parse_filename(c.name, options, &err);
        EXPECT_EQ(take_error(err), c.message);
        // Holds for accepted and refused names alike: parsing a name never adds an option.
        EXPECT_EQ(ydict_size(options), 0u);
        yobject_decref(options);
    }
}

TEST(NullRegistry, FoundByNameAndProtocol)
{
    rn_init();
    EXPECT_EQ(bdrv_find_format("null-co"), &bdrv_null_co);
    EXPECT_EQ(bdrv_find_format("null-aio"), &bdrv_null_aio);
    // Passing error_abort makes a lookup that reports an error end the program at once, so no
    // error needs checking afterwards.
    EXPECT_EQ(bdrv_find_protocol("null-co://", true, &error_abort), &bdrv_null_co);
    EXPECT_EQ(bdrv_find_protocol("null-aio://", true, &error_abort), &bdrv_null_aio);
}

/* ---- requests ---- */

class NullIO : public ::testing::TestWithParam<const BlockDriver *> {
protected:
    // Tests use this pointer but do not release it themselves; TearDown drops only root, so bs
    // must not be used after that.
    BlockDriverState *bs = nullptr;
    BdrvChild *root = nullptr;

    void open(const Opts &opts)
    {
        int ret;
        std::string msg;
        bs = open_null(GetParam(), opts, &ret, &msg);
        ASSERT_EQ(ret, 0) << msg;
        root = test_attach(bs);
    }

    void TearDown() override
    {
        // root is still null when the first open of a test failed, and then there is nothing to
        // release.
        if (root) {
            bdrv_root_unref_child(root);
        }
    }
};

TEST_P(NullIO, ReadsLeaveTheBufferUnlessAskedForZeroes)
{
    open({{"size", "64k"}});
    // 0xAA marks bytes the driver did not touch. The first read reports 3000 bytes yet must leave
    // all 4096 as they were.
    std::vector<uint8_t> buf(4096, 0xAA);
    EXPECT_EQ(bdrv_pread(root, 1000, buf.data(), 3000), 3000);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xAA));
    EXPECT_EQ(bdrv_pwrite(root, 0, buf.data(), 4096), 4096);
    EXPECT_EQ(bdrv_flush(bs), 0);
    TearDown();

    // This open replaces both bs and root, so the TearDown that gtest runs after the body releases
    // the second node and not the one already dropped above.
    open({{"size", "64k"}, {"read-zeroes", "on"}});
    EXPECT_EQ(bdrv_pread(root, 1000, buf.data(), 3000), 3000);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3000), std::vector<uint8_t>(3000, 0));
    // Zeroing must stop at the end of the request: the remaining 4096 - 3000 = 1096 bytes keep the
    // marker.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 3000, buf.end()), std::vector<uint8_t>(1096, 0xAA));
}

TEST_P(NullIO, BlockStatusCoversTheWholeRange)
{
    for (bool zeroes : {false, true}) {
        open({{"read-zeroes", zeroes ? "on" : "off"}});
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        // Asks the driver's callback directly, with a 1 MiB range that lies well inside the
        // default 1 GiB. The answer must cover the range in one piece, map it to the same offset
        // and name the node itself as the file.
        int ret = GetParam()->bdrv_co_block_status(bs, true, 8192, 1 << 20, &pnum, &map, &file);
        // Turning read-zeroes on adds the bit of value 2 to the result: 4 | 2 = 6.
        EXPECT_EQ(ret, zeroes ? 6 : 4);
        EXPECT_EQ(pnum, 1 << 20);
        EXPECT_EQ(map, 8192);
        EXPECT_EQ(file, bs);
        TearDown();
        // gtest calls TearDown once more after the body; without this reset it would release the
        // last child a second time.
        root = nullptr;
    }
}

TEST_P(NullIO, LatencyDelaysEveryCompletion)
{
    /* The clock can only be later than the deadline when the request ends:
     * a lower bound, not a speed figure. */
    const int64_t latency = 2000000;
    // This string has to stay equal to the constant above; 2000000 ns is 2 ms.
    open({{"latency-ns", "2000000"}});
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 3; i++) {
        int64_t start = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
        // One request of each kind, as each has to wait separately. Read and write return 512 and
        // flush returns 0, hence the shared check for a result that is not negative.
        int ret = i == 0 ? bdrv_pread(root, 0, buf.data(), 512)
                  : i == 1 ? bdrv_pwrite(root, 0, buf.data(), 512)
                           : bdrv_flush(bs);
        EXPECT_GE(ret, 0);
        EXPECT_GE(yvor_clock_get_ns(YVOR_CLOCK_REALTIME) - start, latency) << "request " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, NullIO, ::testing::ValuesIn(kDrivers),
                         [](const testing::TestParamInfo<const BlockDriver *> &info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so the format names with their hyphen cannot be used.
                             return info.param == &bdrv_null_co ? std::string("co")
                                                                : std::string("aio");
                         });

/* ---- control blocks ---- */

struct Done {
    bool called = false;
    // Starts as a failure value, so a callback that never ran cannot look like a success.
    int ret = -1;
};

// opaque must point to a Done that lives until the completion; the test below keeps its three on
// the stack and polls until each has been called.
void done_cb(void *opaque, int ret)
{
    Done *d = (Done *)opaque;
    d->called = true;
    d->ret = ret;
}

TEST(NullAio, CompletesFromTheEventLoopNeverInsideTheCall)
{
    // Covers completion without a delay, where finishing inside the call would be most tempting,
    // and with a delay of 1 ms.
    for (const char *latency : {"0", "1000000"}) {
        SCOPED_TRACE(latency);
        int ret;
        std::string msg;
        BlockDriverState *bs =
            open_null(&bdrv_null_aio, {{"read-zeroes", "on"}, {"latency-ns", latency}}, &ret, &msg);
        ASSERT_EQ(ret, 0);
        AioContext *ctx = bdrv_get_aio_context(bs);

        std::vector<uint8_t> buf(1024, 0xAA);
        struct iovec iov = {buf.data(), buf.size()};
        YVORIOVector yiov;
        yvor_iovec_init_external(&yiov, &iov, 1);
        Done rd, wr, fl;
        // These callbacks count in sectors: 2 sectors of 512 bytes match the 1024-byte buffer.
        ASSERT_NE(bdrv_null_aio.bdrv_aio_readv(bs, 0, &yiov, 2, done_cb, &rd), nullptr);
        ASSERT_NE(bdrv_null_aio.bdrv_aio_writev(bs, 0, &yiov, 2, done_cb, &wr), nullptr);
        ASSERT_NE(bdrv_null_aio.bdrv_aio_flush(bs, done_cb, &fl), nullptr);
        // Nothing has polled the context since the requests were submitted, so a flag set by now
        // would mean a callback ran inside its own submitting call.
        EXPECT_FALSE(rd.called || wr.called || fl.called);
        /* The zeroes are in place before the completion. */
        EXPECT_EQ(buf, std::vector<uint8_t>(1024, 0));
        // Waits for all three flags without assuming an order of completion. The node, the vector
        // and the Done objects must stay alive until then.
        while (!(rd.called && wr.called && fl.called)) {
            aio_poll(ctx, true);
        }
        EXPECT_EQ(rd.ret, 0);
        EXPECT_EQ(wr.ret, 0);
        EXPECT_EQ(fl.ret, 0);
        bdrv_unref(bs);
    }
}

/* ---- file name ---- */

TEST(NullRefresh, ExactNameOnlyWithoutOwnOptions)
{
    for (const BlockDriver *drv : kDrivers) {
        SCOPED_TRACE(drv->format_name);
        int ret;
        std::string msg;
        BlockDriverState *bs = open_null(drv, {}, &ret, &msg);
        ASSERT_EQ(ret, 0);
        std::string exact = std::string(drv->format_name) + "://";

        YDict *opts = ydict_new();
        // The file name itself does not count as an option of the node's own, so the exact name is
        // still expected.
        ydict_put_str(opts, "filename", exact.c_str());
        drv->bdrv_refresh_filename(bs, opts);
        // Dropped before the checks, so full_open_options must hold up without the caller's
        // reference to opts.
        yobject_decref(opts);
        EXPECT_EQ(std::string(bs->exact_filename), exact);
        ASSERT_NE(bs->full_open_options, nullptr);
        // The single entry is the driver; the file name passed in must not be carried over.
        EXPECT_EQ(ydict_size(bs->full_open_options), 1u);
        EXPECT_STREQ(ydict_get_try_str(bs->full_open_options, "driver"), drv->format_name);

        /* With an option of its own, the node keeps no exact name: its
         * options say what it is. */
        bs->exact_filename[0] = '\0';
        opts = ydict_new();
        ydict_put_str(opts, "filename", exact.c_str());
        ydict_put_str(opts, "size", "4096");
        // The node was opened without a size, so the outcome here follows from the dictionary
        // passed in and not from how the node was opened.
        drv->bdrv_refresh_filename(bs, opts);
        yobject_decref(opts);
        EXPECT_STREQ(bs->exact_filename, "");
        EXPECT_STREQ(ydict_get_try_str(bs->full_open_options, "size"), "4096");
        EXPECT_STREQ(ydict_get_try_str(bs->full_open_options, "driver"), drv->format_name);
        EXPECT_FALSE(ydict_haskey(bs->full_open_options, "filename"));
        bdrv_unref(bs);
    }
}

} // namespace
