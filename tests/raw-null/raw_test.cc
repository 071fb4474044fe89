/*
 * The raw format driver over an in-memory file node: the offset/size
 * window, its limits for every kind of request, probing and the protected
 * first sector, length, resize, measure and reopen.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "block/raw-format.h"
#include "raw_null_fixture.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

// Eight whole sectors. The expected lengths and error texts in the tables below are worked out
// from this value.
constexpr int64_t kFileSize = 4096;

// The period of 251 does not divide 512, so neighbouring sectors differ: byte 0 holds 1, byte 512
// holds 512 % 251 + 1 = 11. Data read from a wrong offset therefore shows up. With no zero in it,
// the pattern can also be told from zeroed ranges.
uint8_t pattern_byte(int64_t i)
{
    return (uint8_t)(i % 251 + 1); /* never 0 */
}

/* A memory driver that can also be resized. */
int grow_truncate(BlockDriverState *bs, int64_t offset, PreallocMode, Error **)
{
    MemState *s = mem_state(bs);
    // The block may move, so a data pointer taken before a resize must not be used after it.
    // g_realloc leaves the added bytes undefined; they are cleared below while s->size still has
    // the old length, which is why size is updated last.
    s->data = (uint8_t *)g_realloc(s->data, (size_t)offset);
    if (offset > s->size) {
        memset(s->data + s->size, 0, (size_t)(offset - s->size));
    }
    s->size = offset;
    return 0;
}

// A copy of memdrv_bytes with its own names and a truncate operation. It is static because nodes
// keep pointing at their driver, and the initialiser runs once, so repeated calls return the same
// address.
const BlockDriver *grow_driver()
{
    static BlockDriver drv = [] {
        BlockDriver d = memdrv_bytes;
        d.format_name = "memgrow";
        d.protocol_name = "memgrow";
        d.bdrv_truncate = grow_truncate;
        return d;
    }();
    return &drv;
}

/* A format that recognises images beginning with "PROBEFMT". */
int probefmt_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The length is tested first, so a short buffer is never read past its end. A score of 100
    // beats the 1 that raw gives to anything.
    return buf_size >= 8 && memcmp(buf, "PROBEFMT", 8) == 0 ? 100 : 0;
}

// Has a probe but no open operation: it can win the probing, but no node can be opened with it.
const BlockDriver probefmt = {
    .format_name = "probefmt",
    .bdrv_probe = probefmt_probe,
};

// Registers once per process however many tests call it. The driver then stays registered for the
// tests that follow; their pattern files begin with byte 1 and so are not recognised by it.
void register_probefmt()
{
    static bool done;
    rn_init();
    if (!done) {
        done = true;
        bdrv_register(&probefmt);
    }
}

typedef std::vector<std::pair<const char *, const char *>> Opts;

// Ownership runs downwards: root holds raw, and raw holds file through its link. The three
// pointers own nothing beyond that, so releasing the top one releases the whole chain.
class RawTest : public ::testing::Test {
protected:
    BlockDriverState *file = nullptr;
    BlockDriverState *raw = nullptr;
    BdrvChild *root = nullptr;

    void TearDown() override
    {
        // Once attached, the child owns the reference to raw, so just one of the two may be
        // dropped. After a failed open both are null and bdrv_unref is given null. The fields are
        // not cleared here: a test that calls this itself must null them, or the final TearDown
        // would release them again.
        if (root) {
            bdrv_root_unref_child(root);
        } else {
            bdrv_unref(raw);
        }
    }

    /* A file node of size bytes filled with the pattern. */
    BlockDriverState *make_file(int64_t size = kFileSize, const BlockDriver *drv = &memdrv_bytes)
    {
        rn_init();
        std::string name = rn_name("rawfile");
        BlockDriverState *bs =
            mem_node_new(drv, size, BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, name.c_str());
        for (int64_t i = 0; i < size; i++) {
            mem_state(bs)->data[i] = pattern_byte(i);
        }
        // The warning about a probed format quotes this name.
        pstrcpy(bs->filename, sizeof(bs->filename), "disk.img");
        return bs;
    }

    /* Opens raw over a new file with the options; 0 or the open's error. */
    int open_raw(const Opts &opts, std::string *msg = nullptr, bool probed = false,
                 int flags = BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP,
                 const BlockDriver *file_drv = &memdrv_bytes)
    {
        file = make_file(kFileSize, file_drv);
        YDict *options = ydict_new();
        // Links raw to the node just made by its unique node name.
        ydict_put_str(options, "file", file->node_name);
        for (auto &[k, v] : opts) {
            ydict_put_str(options, k, v);
        }
        int ret;
        Error *err = nullptr;
        raw = rn_open(&bdrv_raw, options, flags, probed, &ret, &err);
        // rn_open leaves the caller its reference to the dictionary, whether the open succeeded or
        // not.
        yobject_decref(options);
        if (msg) {
            *msg = take_error(err);
        } else {
            error_free(err);
        }
        /* The raw node holds the file through its link from now on. */
        bdrv_unref(file);
        if (ret < 0) {
            // The unref above dropped the last reference, so the pointer would dangle.
            file = nullptr;
            return ret;
        }
        // A node opened without BDRV_O_READ_WRITE is attached for reading alone.
        root = (flags & BDRV_O_READ_WRITE) ? test_attach(raw)
                                            : test_attach(raw, BLK_PERM_CONSISTENT_READ);
        return 0;
    }

    // The driver's own size in bytes, before the block layer rounds the length to sectors.
    uint64_t raw_state_size() { return ((BDRVRawState *)raw->opaque)->size; }

    // Looks straight into the file node's memory, past raw and the block layer. There is no range
    // check: offset + bytes must not exceed the file's size.
    std::vector<uint8_t> file_bytes(int64_t offset, int64_t bytes)
    {
        uint8_t *d = mem_state(file)->data;
        return std::vector<uint8_t>(d + offset, d + offset + bytes);
    }

    std::vector<uint8_t> pattern(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> v;
        for (int64_t i = 0; i < bytes; i++) {
            v.push_back(pattern_byte(offset + i));
        }
        return v;
    }
};

/* ---- the window at open ---- */

struct WindowCase {
    Opts opts;
    int64_t length;      /* the node's length, when the open succeeds */
    int64_t file_offset; /* where the node's byte 0 lies in the file */
    int error;           /* 0, or the open's result */
    const char *message; /* the open's message */
};

TEST_F(RawTest, WindowOpenTable)
{
    // An offset alone leaves the rest of the file: 4096 - 512 = 3584. An offset equal to the file
    // size is allowed and gives an empty window, as does size 0; 4097 is already too far. For 512
    // + 4096 = 4608 each value is fine by itself but their sum is not. The offset is checked
    // before the sum, which decides the message for 4097 with size 0.
    const WindowCase cases[] = {
        {{}, 4096, 0, 0, ""},
        {{{"offset", "512"}}, 3584, 512, 0, ""},
        {{{"offset", "512"}, {"size", "1024"}}, 1024, 512, 0, ""},
        {{{"size", "4096"}}, 4096, 0, 0, ""},
        {{{"offset", "1k"}, {"size", "0"}}, 0, 1024, 0, ""},
        {{{"offset", "4096"}}, 0, 4096, 0, ""},
        {{{"offset", "8192"}}, 0, 0, -EINVAL,
         "Offset (8192) cannot be greater than size of the containing file (4096)"},
        {{{"size", "1000"}}, 0, 0, -EINVAL, "Specified size is not multiple of 512"},
        {{{"offset", "512"}, {"size", "4096"}}, 0, 0, -EINVAL,
         "The sum of offset (512) and size (4096) has to be smaller or equal to the  actual "
         "size of the containing file (4096)"},
        {{{"offset", "4097"}, {"size", "0"}}, 0, 0, -EINVAL,
         "Offset (4097) cannot be greater than size of the containing file (4096)"},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "case with " << c.opts.size() << " options, length "
                                        << c.length << ", error " << c.message);
        std::string msg;
        int ret = open_raw(c.opts, &msg);
        EXPECT_EQ(ret, c.error);
        EXPECT_EQ(msg, c.message);
        if (ret == 0) {
            EXPECT_EQ(bdrv_getlength(raw), ROUND_UP(c.length, 512));
            EXPECT_EQ(raw_state_size(), (uint64_t)c.length);
            // An empty window has nothing to read back.
            if (c.length) {
                std::vector<uint8_t> buf(c.length);
                ASSERT_EQ(bdrv_pread(root, 0, buf.data(), (int)c.length), (int)c.length);
                EXPECT_EQ(buf, pattern(c.file_offset, c.length));
            }
        }
        // Closes this case's nodes before open_raw overwrites the pointers. Nulling them keeps the
        // TearDown after the last case from releasing them a second time.
        TearDown();
        root = nullptr;
        raw = nullptr;
        file = nullptr;
    }
}

TEST_F(RawTest, OptionThatDoesNotParseFailsTheOpen)
{
    std::string msg;
    EXPECT_EQ(open_raw({{"offset", "lots"}}, &msg), -EINVAL);
    // The wording belongs to the option parser, so the test asks just for some message.
    EXPECT_NE(msg, "");
}

TEST_F(RawTest, OpenWithoutFileChildFails)
{
    rn_init();
    YDict *options = ydict_new();
    int ret;
    Error *err = nullptr;
    // The options name no file, so the open fails before any window is worked out, and raw stays
    // null for TearDown.
    raw = rn_open(&bdrv_raw, options, BDRV_O_READ_WRITE, false, &ret, &err);
    yobject_decref(options);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(take_error(err), "A block device must be specified for \"file\"");
}

/* ---- requests against a window ---- */

struct RequestCase {
    char op;          /* 'w' write (0xEE bytes), 'z' zero write, 'd' discard, 'r' read */
    int64_t offset;
    int64_t bytes;
    int result;
    int64_t changed_at; /* file offset that changed (-1: the file is untouched) */
};

/* The window: offset 512 and size 1024 in a 4096-byte file. Requests past
 * its end must leave the bytes that follow it alone, whatever their kind. */
TEST_F(RawTest, FixedWindowLimitsEveryRequest)
{
    // Accepted requests end at or before 1024, such as the single byte at 1023, which is file byte
    // 512 + 1023 = 1535. The refused ones begin at the end, lie beyond it, or straddle it, as 1000
    // + 100 = 1100 does. An accepted discard has changed_at -1 as well: the memory file records
    // the call but keeps its bytes.
    const RequestCase cases[] = {
        {'w', 0, 1024, 0, 512},
        {'w', 1023, 1, 0, 1535},
        {'w', 1024, 1, -ENOSPC, -1},
        {'w', 512, 1024, -ENOSPC, -1},
        {'w', 4096, 512, -ENOSPC, -1},
        {'z', 0, 1024, 0, 512},
        {'z', 1024, 512, -ENOSPC, -1},
        {'z', 512, 1024, -ENOSPC, -1},
        {'z', 1000, 100, -ENOSPC, -1},
        {'d', 0, 512, 0, -1},
        {'d', 1024, 512, -ENOSPC, -1},
        {'d', 512, 1024, -ENOSPC, -1},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " at " << c.offset << " for " << c.bytes);
        ASSERT_EQ(open_raw({{"offset", "512"}, {"size", "1024"}}), 0);
        // Forgets the calls made while opening, so that the list below holds what this request
        // caused.
        mem_clear_calls(file);
        int ret;
        if (c.op == 'w') {
            std::vector<uint8_t> buf(c.bytes, 0xEE);
            ret = bdrv_pwrite(root, c.offset, buf.data(), (int)c.bytes);
            // bdrv_pwrite returns the byte count; the table uses 0 for success of any kind.
            if (ret > 0) {
                ret = 0;
            }
        } else if (c.op == 'z') {
            ret = bdrv_pwrite_zeroes(root, c.offset, (int)c.bytes, (BdrvRequestFlags)0);
        } else {
            ret = bdrv_pdiscard(raw, c.offset, (int)c.bytes);
        }
        EXPECT_EQ(ret, c.result);
        if (c.changed_at < 0) {
            EXPECT_EQ(file_bytes(0, kFileSize), pattern(0, kFileSize));
        } else {
            uint8_t want = c.op == 'w' ? 0xEE : 0;
            // The changed range, then what follows it, then what precedes it. For the byte at 1023
            // these are file byte 1535, bytes 1536 to 4095 and bytes 0 to 1534, so together they
            // cover the whole file.
            EXPECT_EQ(file_bytes(c.changed_at, c.bytes), std::vector<uint8_t>(c.bytes, want));
            EXPECT_EQ(file_bytes(c.changed_at + c.bytes, kFileSize - c.changed_at - c.bytes),
                      pattern(c.changed_at + c.bytes, kFileSize - c.changed_at - c.bytes));
            EXPECT_EQ(file_bytes(0, c.changed_at), pattern(0, c.changed_at));
        }
        if (c.op == 'd' && c.result == 0) {
            /* The discard reached the file at the shifted offset. */
            auto calls = mem_calls(file);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, 'd');
            EXPECT_EQ(calls[0].offset, 512 + c.offset);
            EXPECT_EQ(calls[0].bytes, c.bytes);
        }
        // A discard leaves no trace in the file's bytes, so the list of calls is what shows that a
        // refused one was stopped in raw.
        if (c.result < 0 && c.op != 'w') {
            for (const MemCall &call : mem_calls(file)) {
                EXPECT_NE(call.op, c.op) << "a refused request reached the file";
            }
        }
        TearDown();
        root = nullptr;
        raw = nullptr;
        file = nullptr;
    }
}

TEST_F(RawTest, ReadsStopAtTheFixedWindow)
{
    ASSERT_EQ(open_raw({{"offset", "512"}, {"size", "1024"}}), 0);
    /* Through the request engine: past the node's end reads zeroes, although
     * the file has data there. */
    std::vector<uint8_t> buf(2048, 0xAA);
    // Half inside, half outside: the first 1024 bytes come from file offset 512, the other 1024
    // lie past the node's end.
    ASSERT_GE(bdrv_pread(root, 0, buf.data(), 2048), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1024), pattern(512, 1024));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1024, buf.end()), std::vector<uint8_t>(1024, 0));

    /* The driver itself, asked across the window's end, reads zeroes there
     * instead of the bytes that follow the window. */
    struct Ctx {
        BlockDriverState *bs;
        std::vector<uint8_t> buf;
        // Starts at 1, so the check for 0 fails if the callback never stores a result.
        int ret;
    } ctx = {raw, std::vector<uint8_t>(1024, 0xAA), 1};
    // Calls the driver's callback directly, because the block layer would cut the request at the
    // node's end first. The lambda captures nothing and gets its state through the opaque pointer.
    // The request covers node bytes 512 to 1535: the first half is file bytes 1024 to 1535, the
    // second lies beyond the window.
    run_in_coroutine(
        [](void *opaque) {
            Ctx *c = (Ctx *)opaque;
            struct iovec iov = {c->buf.data(), c->buf.size()};
            YVORIOVector yiov;
            yvor_iovec_init_external(&yiov, &iov, 1);
            c->ret = bdrv_raw.bdrv_co_preadv(c->bs, 512, 1024, &yiov, 0);
        },
        &ctx);
    EXPECT_EQ(ctx.ret, 0);
    EXPECT_EQ(std::vector<uint8_t>(ctx.buf.begin(), ctx.buf.begin() + 512), pattern(1024, 512));
    EXPECT_EQ(std::vector<uint8_t>(ctx.buf.begin() + 512, ctx.buf.end()),
              std::vector<uint8_t>(512, 0));
}

TEST_F(RawTest, OffsetOnlyWindowShiftsEveryRequest)
{
    ASSERT_EQ(open_raw({{"offset", "1024"}}), 0);
    std::vector<uint8_t> buf(512, 0x5A);
    ASSERT_GE(bdrv_pwrite(root, 2048, buf.data(), 512), 0);
    EXPECT_EQ(file_bytes(3072, 512), buf);
    ASSERT_EQ(bdrv_pwrite_zeroes(root, 0, 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(file_bytes(1024, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(file_bytes(0, 1024), pattern(0, 1024));
    // The gap between the two writes: bytes 1536 to 3071, after the zeroed sector and before the
    // data at 3072.
    EXPECT_EQ(file_bytes(1536, 1536), pattern(1536, 1536));
}

TEST_F(RawTest, OffsetOverflowIsRefused)
{
    ASSERT_EQ(open_raw({{"offset", "512"}}), 0);
    struct Ctx {
        BlockDriverState *bs;
        int r, w;
    } ctx = {raw, 0, 0};
    run_in_coroutine(
        [](void *opaque) {
            Ctx *c = (Ctx *)opaque;
            uint8_t b[512];
            struct iovec iov = {b, sizeof(b)};
            YVORIOVector yiov;
            yvor_iovec_init_external(&yiov, &iov, 1);
            // Adding either the length or the window's offset of 512 to UINT64_MAX - 100 wraps
            // around to 411. Without an overflow check the request would look like one near the
            // start of the file and be carried out there.
            c->r = bdrv_raw.bdrv_co_preadv(c->bs, UINT64_MAX - 100, 512, &yiov, 0);
            c->w = bdrv_raw.bdrv_co_pwritev(c->bs, UINT64_MAX - 100, 512, &yiov, 0);
        },
        &ctx);
    EXPECT_EQ(ctx.r, -EINVAL);
    EXPECT_EQ(ctx.w, -EINVAL);
}

TEST_F(RawTest, BlockStatusPassesToTheFileAtTheShiftedOffset)
{
    ASSERT_EQ(open_raw({{"offset", "512"}, {"size", "1024"}}), 0);
    int64_t pnum = 0, map = 0;
    BlockDriverState *f = nullptr;
    int ret = bdrv_raw.bdrv_co_block_status(raw, true, 512, 512, &pnum, &map, &f);
    EXPECT_EQ(ret, 0x0c);
    EXPECT_EQ(pnum, 512);
    // 512 in the node plus the window's offset of 512. Together with f this tells the caller where
    // in the file the range lies.
    EXPECT_EQ(map, 1024);
    EXPECT_EQ(f, file);
}

/* ---- probing ---- */

TEST(RawProbe, ScoresOneForAnything)
{
    // bdrv_probe_all below needs a competitor in the registry.
    register_probefmt();
    uint8_t zeroes[512] = {};
    uint8_t magic[512] = "PROBEFMT";
    EXPECT_EQ(bdrv_raw.bdrv_probe(zeroes, 512, "x.img"), 1);
    EXPECT_EQ(bdrv_raw.bdrv_probe(magic, 512, nullptr), 1);
    EXPECT_EQ(bdrv_raw.bdrv_probe(zeroes, 0, nullptr), 1);
    /* Registered and found by name; chosen when nothing else recognises
     * the data, and beaten by any driver that does. */
    EXPECT_EQ(bdrv_find_format("raw"), &bdrv_raw);
    // For zeroes probefmt scores 0, so raw wins with its 1; for the magic bytes it is 100 against
    // 1.
    EXPECT_EQ(bdrv_probe_all(zeroes, 512, nullptr), &bdrv_raw);
    EXPECT_EQ(bdrv_probe_all(magic, 512, nullptr), &probefmt);
}

TEST_F(RawTest, ProbedNodeWarnsWhenWritable)
{
    testing::internal::CaptureStderr();
    // The third argument marks the node as probed; writing is allowed by the default flags.
    ASSERT_EQ(open_raw({}, nullptr, true), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "WARNING: Image format was not specified for 'disk.img' and probing guessed raw.\n"
              "         Automatically detecting the format is dangerous for raw images, write "
              "operations on block 0 will be restricted.\n"
              "         Specify the 'raw' format explicitly to remove the restrictions.\n");
    EXPECT_EQ(raw->bl.request_alignment, 512u);
}

TEST_F(RawTest, ProbedReadOnlyNodeDoesNotWarn)
{
    testing::internal::CaptureStderr();
    // Flags of 0 open the node read-only. No write can then change what the image looks like, so
    // there is nothing to warn about.
    ASSERT_EQ(open_raw({}, nullptr, true, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RawTest, ProbedNodeRefusesWritesThatChangeTheFormat)
{
    register_probefmt();
    ASSERT_EQ(open_raw({}, nullptr, true), 0);
    std::vector<uint8_t> header(1024, 0);
    memcpy(header.data(), "PROBEFMT", 8);

    /* A header of another format in sector 0: refused, nothing written. */
    EXPECT_EQ(bdrv_pwrite(root, 0, header.data(), 1024), -EPERM);
    /* Also when the write is smaller than the sector (read-modify-write). */
    EXPECT_EQ(bdrv_pwrite(root, 0, header.data(), 8), -EPERM);
    EXPECT_EQ(file_bytes(0, kFileSize), pattern(0, kFileSize));

    /* Zeroes there are fine, and so is the same header elsewhere. */
    EXPECT_EQ(bdrv_pwrite_zeroes(root, 0, 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(file_bytes(0, 512), std::vector<uint8_t>(512, 0));
    // Starts in sector 1, while probing looks for the header at the start of the image.
    EXPECT_EQ(bdrv_pwrite(root, 512, header.data(), 1024), 1024);
    EXPECT_EQ(file_bytes(512, 1024), header);
    // 600 is 512 + 88, so the write replaces sector 0 completely and sector 1 in part. Its
    // contents match no registered header, so the sector 0 check lets it through.
    std::vector<uint8_t> plain(600, 0x11);
    EXPECT_EQ(bdrv_pwrite(root, 0, plain.data(), 600), 600);
    EXPECT_EQ(file_bytes(0, 600), plain);
}

TEST_F(RawTest, FormatGivenExplicitlyWritesAnyHeader)
{
    register_probefmt();
    ASSERT_EQ(open_raw({}), 0);
    std::vector<uint8_t> header(512, 0);
    memcpy(header.data(), "PROBEFMT", 8);
    // The same header that a probed node refuses with -EPERM. With the format given, sector 0 is
    // like any other.
    EXPECT_EQ(bdrv_pwrite(root, 0, header.data(), 512), 512);
    EXPECT_EQ(file_bytes(0, 512), header);
}

/* ---- length, resize, measure ---- */

TEST_F(RawTest, ResizeWithoutFixedSizeGrowsTheFileByTheOffset)
{
    // Needs the memory driver with a truncate operation, as raw passes the resize on to its file.
    ASSERT_EQ(open_raw({{"offset", "512"}}, nullptr, false,
                       BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, grow_driver()),
              0);
    EXPECT_EQ(bdrv_getlength(raw), 3584);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(root, 8192, PREALLOC_MODE_OFF, &err), 0);
    EXPECT_EQ(take_error(err), "");
    // The size asked for is the node's, so the file has to be longer by the offset: 8192 + 512 =
    // 8704.
    EXPECT_EQ(mem_state(file)->size, 8192 + 512);
    /* The length follows the file. */
    EXPECT_EQ(bdrv_getlength(raw), 8192);
    EXPECT_EQ(bdrv_getlength(file), 8704);
}

TEST_F(RawTest, ResizeRefusals)
{
    ASSERT_EQ(open_raw({{"size", "1024"}}, nullptr, false,
                       BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, grow_driver()),
              0);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(root, 2048, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Cannot resize fixed-size raw disks");
    // The refusal comes before the file is touched.
    EXPECT_EQ(mem_state(file)->size, kFileSize);
    // Closes the fixed-size node so that a second one can be opened. The file pointer needs no
    // reset, since open_raw assigns it anew.
    TearDown();
    root = nullptr;
    raw = nullptr;

    ASSERT_EQ(open_raw({{"offset", "512"}}, nullptr, false,
                       BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, grow_driver()),
              0);
    // INT64_MAX - 100 plus the offset of 512 does not fit in an int64_t. The driver is called
    // directly so that its own check is the one that answers.
    EXPECT_EQ(bdrv_raw.bdrv_truncate(raw, INT64_MAX - 100, PREALLOC_MODE_OFF, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Disk size too large for the chosen offset");
}

TEST_F(RawTest, FixedSizeShrinksWithTheFile)
{
    ASSERT_EQ(open_raw({{"offset", "512"}, {"size", "2048"}}, nullptr, false,
                       BDRV_O_READ_WRITE | BDRV_O_DISCARD_UNMAP, grow_driver()),
              0);
    // The child made next takes over a reference, and the one held by raw's link must stay with
    // raw. Without this extra one, releasing direct would take the file away from under raw.
    bdrv_ref(file);
    BdrvChild *direct = test_attach(file);
    ASSERT_EQ(bdrv_truncate(direct, 1536, PREALLOC_MODE_OFF, &error_abort), 0);
    // Of the 2048 bytes asked for, 1536 - 512 = 1024 are left in the file.
    EXPECT_EQ(bdrv_getlength(raw), 1024);
    ASSERT_EQ(bdrv_truncate(direct, 256, PREALLOC_MODE_OFF, &error_abort), 0);
    // The file now ends before the window begins: 256 - 512 would be negative, and the length
    // stops at 0.
    EXPECT_EQ(bdrv_getlength(raw), 0);
    bdrv_root_unref_child(direct);
}

TEST_F(RawTest, Measure)
{
    rn_init();
    YvorOpts *opts = yvor_opts_create(bdrv_raw.create_opts, nullptr, 0, &error_abort);
    yvor_opt_set(opts, "size", "1000", &error_abort);
    BlockMeasureInfo *info = bdrv_raw.bdrv_measure(opts, nullptr, &error_abort);
    ASSERT_NE(info, nullptr);
    // 1000 is rounded up to two sectors. Raw has no metadata, so both figures are equal to the
    // plain size.
    EXPECT_EQ(info->required, 1024);
    EXPECT_EQ(info->fully_allocated, 1024);
    yapi_free_BlockMeasureInfo(info);
    // Measuring takes the size out of the options, which still belong to the test, as does the
    // returned info.
    EXPECT_EQ(yvor_opt_get(opts, "size"), nullptr);
    yvor_opts_del(opts);

    ASSERT_EQ(open_raw({}), 0);
    // Without options the size is taken from the source node, here the file.
    info = bdrv_raw.bdrv_measure(nullptr, file, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->required, kFileSize);
    EXPECT_EQ(info->fully_allocated, kFileSize);
    yapi_free_BlockMeasureInfo(info);
}

TEST_F(RawTest, PassThroughRefusedWithAWindow)
{
    ASSERT_EQ(open_raw({{"offset", "512"}}), 0);
    HDGeometry geo;
    // With an offset the node no longer matches the file one to one, so geometry and ioctl
    // requests are not passed on to it. The result below starts at 0, so -ENOTSUP must come from
    // the callback.
    EXPECT_EQ(bdrv_raw.bdrv_probe_geometry(raw, &geo), -ENOTSUP);
    struct Ctx {
        BlockDriverState *bs;
        int ret;
    } ctx = {raw, 0};
    run_in_coroutine(
        [](void *opaque) {
            Ctx *c = (Ctx *)opaque;
            c->ret = bdrv_raw.bdrv_co_ioctl(c->bs, 0, nullptr);
        },
        &ctx);
    EXPECT_EQ(ctx.ret, -ENOTSUP);
}

/* ---- reopen ---- */

TEST_F(RawTest, ReopenCommitsOrAbortsTheNewWindow)
{
    ASSERT_EQ(open_raw({{"offset", "512"}}), 0);
    // Stays valid throughout the test, because a commit changes the state in place.
    BDRVRawState *s = (BDRVRawState *)raw->opaque;

    BDRVReopenState st = {};
    st.bs = raw;
    st.options = ydict_new();
    ydict_put_str(st.options, "offset", "1024");
    ydict_put_str(st.options, "size", "2048");
    // Prepare parses the new window into st.opaque and removes the options it used from the
    // dictionary. The live state keeps the old offset until the commit, so the reopen can still be
    // called off. The new window fits: 1024 + 2048 = 3072 of 4096 bytes.
    ASSERT_EQ(bdrv_raw.bdrv_reopen_prepare(&st, nullptr, &error_abort), 0);
    EXPECT_FALSE(ydict_haskey(st.options, "offset"));
    EXPECT_EQ(s->offset, 512u);
    bdrv_raw.bdrv_reopen_commit(&st);
    // Commit has released the prepared state; a stale pointer here could be freed again.
    EXPECT_EQ(st.opaque, nullptr);
    EXPECT_EQ(s->offset, 1024u);
    EXPECT_EQ(s->size, 2048u);
    EXPECT_TRUE(s->has_size);
    yobject_decref(st.options);

    st = {};
    st.bs = raw;
    st.options = ydict_new();
    ydict_put_str(st.options, "offset", "0");
    ASSERT_EQ(bdrv_raw.bdrv_reopen_prepare(&st, nullptr, &error_abort), 0);
    // Abort drops the prepared window, so the offset of 0 never reaches the live state.
    bdrv_raw.bdrv_reopen_abort(&st);
    EXPECT_EQ(s->offset, 1024u);
    yobject_decref(st.options);

    st = {};
    st.bs = raw;
    st.options = ydict_new();
    ydict_put_str(st.options, "size", "100");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_raw.bdrv_reopen_prepare(&st, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Specified size is not multiple of 512");
    // A prepare that fails leaves nothing behind, so neither commit nor abort follows. The window
    // from the first commit is still in force.
    EXPECT_EQ(st.opaque, nullptr);
    EXPECT_EQ(s->offset, 1024u);
    EXPECT_EQ(s->size, 2048u);
    yobject_decref(st.options);
}

} // namespace
