/*
 * The exported disk interface: argument checks, the failure lines of each
 * call, the server-record table calls, and the whole road on qcow2 (the
 * self-test program with 7-Zip reading its image, and the C host program).
 *
 * Calls on a plain file backend test what does not depend on the format.
 * The failure lines that need a format named "qcow2" with particular gaps
 * run in a child process that registers a stand-in under that name, so the
 * real driver of this process stays the one that the other tests find.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "common/host_faults.h"
#include "win32/file.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/option.h"
#include "yvor-img-table.h"
#include "yvor-img.h"

namespace {

/* Whether this process found a real qcow2 driver after Init (checked
 * before any stand-in is registered). */
bool qcow2_registered;

// Runs Init once before the first test and notes whether a qcow2 driver exists. The tests that
// need real images read that flag through the skip macro.
class DiskEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(Init(), 1);
        qcow2_registered = bdrv_find_format("qcow2") != nullptr;
    }
};

// The variable exists so that registration happens during static initialisation, before GoogleTest
// starts its tests. GoogleTest owns and deletes the environment.
[[maybe_unused]] testing::Environment *const disk_env =
    testing::AddGlobalTestEnvironment(new DiskEnvironment);

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body. The do/while wrapper makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_QCOW2()                                                   \
    do {                                                                       \
        if (!qcow2_registered) {                                               \
            GTEST_SKIP() << "the qcow2 driver is not registered yet";          \
        }                                                                      \
    } while (0)

// Owns a temporary folder and removes it with its contents on destruction. Copying is disabled
// because two owners would delete the folder and free the path twice.
struct ScratchDir {
    // Null when the folder cannot be made; file() needs a real path.
    char *path = g_dir_make_tmp("diskapi-XXXXXX", nullptr);

    ScratchDir() = default;
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir()
    {
        if (path) {
            g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", path);
            (void)!system(cmd);
            g_free(path);
        }
    }
    std::string file(const char *name) const { return std::string(path) + "/" + name; }
};

struct Output {
    std::string out;
    std::string err;
};

/* Runs f with the standard output and error captured separately. */
template <class F> Output captured(F f)
{
    // Empties the buffers first so that text printed earlier does not end up in the captured
    // output. The second flush, after f, pushes out what f left buffered before the capture ends.
    fflush(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    fflush(nullptr);
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Returns an empty string for a file that cannot be read, the same as for an empty file. The
// length is passed on, so zero bytes inside the data are kept.
std::string read_file(const std::string &path)
{
    g_autofree char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return {};
    }
    return std::string(data, len);
}

// Returns void because the ASSERT macros need that. A failure ends this helper only; the calling
// test goes on unless it checks for fatal failures.
void write_file(const std::string &path, const std::string &data)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), (gssize)data.size(), nullptr));
}

// Splits at newlines and drops them. "a\nb\n" gives two lines and no empty third one, so a test
// that cares about the final newline has to look at the text itself.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

/* The ten records of the self-test, as the table stores them. */
std::string selftest_table()
{
    // Ten records of 280 bytes take 2800 of the 3072 bytes, and the remaining 272 stay zero. Each
    // record has its port at byte 4, low byte first, and its text at byte 20: port 2001 is stored
    // as 0xd1 0x07.
    std::string t(6 * 512, '\0');
    for (int i = 0; i < 10; i++) {
        size_t at = (size_t)i * 280;
        uint16_t port = (uint16_t)(2000 + i);
        t[at + 4] = (char)(port & 0xff);
        t[at + 5] = (char)(port >> 8);
        memcpy(&t[at + 20], "helloworld", 10);
    }
    return t;
}

/* ---- a backend on a plain file: the calls below the format ---- */

class FileDisk : public testing::Test {
protected:
    static constexpr int kSectors = 64;
    // Members are destroyed after TearDown, so the disk is closed before its folder is removed.
    ScratchDir dir;
    std::string path;
    std::string initial;
    BlockBackend *blk = nullptr;

    // Makes a file of the given number of sectors and puts a backend on it. It overwrites path,
    // initial and blk, so an already open disk has to be closed before a second call.
    void open_file(int sectors)
    {
        path = dir.file("plain.img");
        initial.assign((size_t)sectors * 512, '\0');
        for (size_t i = 0; i < initial.size(); i++) {
            // A changing pattern instead of zeroes, so that bytes wrongly overwritten or zeroed
            // can be seen in the comparisons with the initial content.
            initial[i] = (char)(i * 7 + 3);
        }
        write_file(path, initial);
        YDict *options = ydict_new();
        // Names the protocol driver directly, so the sectors lie in the file one to one with no
        // format in between.
        ydict_put_str(options, "driver", "file");
        BlockDriverState *bs = bdrv_open(path.c_str(), nullptr, options, BDRV_O_READ_WRITE,
                                         &error_abort);
        blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        // The backend keeps its own reference after the insert, so this gives up only the one from
        // opening. The node then lives until CloseDisk.
        bdrv_unref(bs);
    }

    void SetUp() override
    {
        ASSERT_NE(dir.path, nullptr);
        open_file(kSectors);
    }

    void TearDown() override { CloseDisk(blk); }

    std::string on_disk() { return read_file(path); }
};

TEST_F(FileDisk, OutOfRangeRequestsMoveNothing)
{
    struct Case {
        int64_t sector;
        int count;
    };
    // Each row targets a different overflow. INT64_MAX >> 9 is 2^54 - 1, so one sector there would
    // end at 2^63 bytes, one past the largest signed value, and the row after it reaches the same
    // end from 100 sectors lower.
    const Case cases[] = {
        {-1, 1},                               /* negative sector */
        {INT64_MIN, 1},
        {0, -1},                               /* negative count */
        {int64_t(1) << 55, 1},                 /* offset would wrap to 0 */
        {INT64_MAX >> 9, 1},                   /* end beyond the 64-bit range */
        {(INT64_MAX >> 9) - 100, 101},
        {0, BDRV_REQUEST_MAX_SECTORS + 1},     /* more than one request */
        {0, 0x800001},                         /* bytes would wrap to 512 */
        {0, INT_MAX},
    };
    // Holds a single sector on purpose: a call that went ahead with one of the larger counts would
    // run over its end.
    uint8_t buf[512];
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sector << " x " << c.count);
        memset(buf, 0x5a, sizeof(buf));
        int ret = 0;
        Output w = captured([&] { ret = WriteDisk(blk, c.sector, buf, c.count); });
        EXPECT_EQ(ret, -EINVAL);
        // The spelling is compared exactly as the call prints it, including the blank before the
        // newline.
        EXPECT_EQ(w.out, "WirteDisk Error:-22 \n");
        Output r = captured([&] { ret = ReadDisk(blk, c.sector, buf, c.count); });
        EXPECT_EQ(ret, -EINVAL);
        EXPECT_EQ(r.out, "ReadDisk Error:-22 \n");
        /* The small buffer was neither read past nor written. */
        for (uint8_t b : buf) {
            ASSERT_EQ(b, 0x5a);
        }
    }
    EXPECT_EQ(on_disk(), initial);

    int ret = 0;
    Output none = captured([&] { ret = WriteDisk(nullptr, 0, buf, 1); });
    EXPECT_EQ(ret, -EINVAL);
    none = captured([&] { ret = ReadDisk(blk, 0, nullptr, 1); });
    EXPECT_EQ(ret, -EINVAL);
}

TEST_F(FileDisk, SectorsMoveAtTheirOffsetAndFailuresPrintTheResult)
{
    uint8_t out[3 * 512], in[3 * 512];
    for (size_t i = 0; i < sizeof(out); i++) {
        out[i] = (uint8_t)(i ^ 0xa5);
    }
    int ret = -1;
    Output o = captured([&] { ret = WriteDisk(blk, 5, out, 3); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(o.out, "");
    std::string disk = on_disk();
    // Sector 5 begins at byte 2560 and three sectors end at 4096. The content on both sides must
    // be the original, so neither the offset nor the length can be wrong unnoticed.
    EXPECT_EQ(disk.substr(0, 5 * 512), initial.substr(0, 5 * 512));
    EXPECT_EQ(disk.substr(5 * 512, sizeof(out)), std::string((char *)out, sizeof(out)));
    EXPECT_EQ(disk.substr(8 * 512), initial.substr(8 * 512));

    o = captured([&] { ret = ReadDisk(blk, 5, in, 3); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
    // An empty read is a success and not an argument error.
    EXPECT_EQ(ReadDisk(blk, 0, in, 0), 0);

    /* Beyond the end of the disk the backend refuses the request. */
    o = captured([&] { ret = ReadDisk(blk, kSectors, in, 1); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(o.out, "ReadDisk Error:-5 \n");
    // The first of the two sectors exists and the second does not. The whole request fails; it is
    // not shortened to the part that fits.
    o = captured([&] { ret = WriteDisk(blk, kSectors - 1, out, 2); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(o.out, "WirteDisk Error:-5 \n");
}

TEST_F(FileDisk, TableOfTenRecordsFillsSixSectors)
{
    // The bytes are used as records through the cast below, so the array needs the alignment of
    // that type. It is sized in whole sectors because the table calls move sectors, not records.
    alignas(KVMSVR_BASEINFO) char table[6 * 512] = {};
    auto *records = (KVMSVR_BASEINFO *)table;
    for (int i = 0; i < 10; i++) {
        records[i].usCtlPort = (uint16_t)(2000 + i);
        strcpy(records[i].szSvrDes, "helloworld");
    }
    int ret = -1;
    Output o = captured([&] { ret = WriteKvmSvrTable(blk, 0, 6, table); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(o.out, "WriteDisk: 0 \nWriteDisk: 1 \nWriteDisk: 2 \nWriteDisk: 3 \n"
                     "WriteDisk: 4 \nWriteDisk: 5 \n");
    std::string disk = on_disk();
    EXPECT_EQ(disk.substr(0, sizeof(table)), selftest_table());
    EXPECT_EQ(disk.substr(sizeof(table)), initial.substr(sizeof(table)));
    /* Record 1 runs from byte 280 of sector 0 to byte 47 of sector 1. */
    EXPECT_EQ((uint8_t)disk[280 + 4], 2001 & 0xff);
    EXPECT_EQ(disk.substr(300, 10), "helloworld");
    // Record 2 starts at byte 560, which is 512 + 48, and its text follows 20 bytes later.
    EXPECT_EQ(disk.substr(512 + 48 + 20, 10), "helloworld"); /* record 2 */

    // Wiped, and ret set to a failure value, so that the comparison below can only pass with data
    // that the read brought in.
    memset(table, 0, sizeof(table));
    ret = -1;
    o = captured([&] { ret = ReadKvmSvrTable(blk, 0, 6, table); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(o.out, "ReadDisk: 0 \nReadDisk: 1 \nReadDisk: 2 \nReadDisk: 3 \n"
                     "ReadDisk: 4 \nReadDisk: 5 \n");
    EXPECT_EQ(std::string(table, sizeof(table)), selftest_table());
}

TEST_F(FileDisk, EmptyOrWrappingTableRangesDoNothing)
{
    char table[2 * 512];
    memset(table, 0x33, sizeof(table));
    // The first two ranges have a count of 0. In the others, start plus count wraps in 32 bits:
    // 0xffffffff + 2 and 0x80000000 + 0x80000001 both give 1, an end below the start. These count
    // as empty, so nothing moves, nothing is printed and 0 is returned.
    const uint32_t ranges[][2] = {{0, 0}, {7, 0}, {0xffffffffu, 2}, {0x80000000u, 0x80000001u}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(testing::Message() << r[0] << " + " << r[1]);
        Output o = captured([&] {
            EXPECT_EQ(WriteKvmSvrTable(blk, r[0], r[1], table), 0);
            EXPECT_EQ(ReadKvmSvrTable(blk, r[0], r[1], table), 0);
        });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(on_disk(), initial);
    for (char c : table) {
        ASSERT_EQ(c, 0x33);
    }
}

TEST_F(FileDisk, TableStopsAtTheFirstFailedSector)
{
    CloseDisk(blk);
    // Replaces the fixture's disk by one of four sectors, so a table of six sectors runs off its
    // end. TearDown closes this new backend.
    open_file(4);
    std::string table = selftest_table();
    int ret = 0;
    // Starts at sector 1, so sectors 1 to 3 are stored and sector 4 is the first that does not
    // exist. The progress line comes before each attempt, which is why "WriteDisk: 4" appears
    // ahead of the error.
    Output o = captured([&] { ret = WriteKvmSvrTable(blk, 1, 6, table.data()); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(o.out, "WriteDisk: 1 \nWriteDisk: 2 \nWriteDisk: 3 \nWriteDisk: 4 \n"
                     "WirteDisk Error:-5 \nWriteDisk 4 failed \n");
    std::string disk = on_disk();
    EXPECT_EQ(disk.size(), 4u * 512);
    EXPECT_EQ(disk.substr(0, 512), initial.substr(0, 512));
    // What was stored before the failure stays on the disk; the table call does not roll back.
    EXPECT_EQ(disk.substr(512), table.substr(0, 3 * 512));

    std::string back(6 * 512, '\x11');
    ret = 0;
    o = captured([&] { ret = ReadKvmSvrTable(blk, 2, 6, back.data()); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(o.out, "ReadDisk: 2 \nReadDisk: 3 \nReadDisk: 4 \nReadDisk Error:-5 \n"
                     "ReadDisk 4 failed \n");
    // Disk sectors 2 and 3 hold the second and third sector of the table, because the table was
    // stored from sector 1. The rest of the buffer must keep its filler.
    EXPECT_EQ(back.substr(0, 1024), table.substr(512, 1024));
    EXPECT_EQ(back.substr(1024), std::string(4 * 512, '\x11'));
}

/* ---- calls that fail before the format is involved ---- */

/* The environment ran Init once; a host or test program that starts again
 * keeps the running loop and the registered drivers. */
TEST(DiskCalls, InitAndTheMainLoopStartOnlyOnce)
{
    // Kept for the comparison after the repeated calls: a second start must not replace the
    // context that open disks depend on.
    AioContext *ctx = yvor_get_aio_context();
    ASSERT_NE(ctx, nullptr);
    const BlockDriver *raw = bdrv_find_format("raw");
    ASSERT_NE(raw, nullptr);

    BOOL ok = 0;
    Output o = captured([&] { ok = Init(); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(yvor_init_main_loop(&error_abort), 0);
    EXPECT_EQ(yvor_get_aio_context(), ctx);
    o = captured([&] { ok = Init(); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(o.out, "");

    /* Every driver is on the list once: a lookup of a name that no driver
     * has walks the whole list and ends. */
    EXPECT_EQ(bdrv_find_format("raw"), raw);
    EXPECT_EQ(bdrv_find_format("no-such-format"), nullptr);

    /* The loop still runs its work. */
    bool ran = false;
    // The lambda captures nothing so that it can serve as a plain callback, and it gets the flag
    // through its opaque pointer.
    YVORBH *bh = yvor_bh_new([](void *opaque) { *(bool *)opaque = true; }, &ran);
    yvor_bh_schedule(bh);
    // The number of turns is limited, so a loop that never runs the scheduled work makes the test
    // fail instead of spinning forever.
    for (int i = 0; i < 1000 && !ran; i++) {
        main_loop_wait(false);
    }
    EXPECT_TRUE(ran);
    yvor_bh_delete(bh);
}

TEST(DiskCalls, SizeOutOfRangeLeavesTheOldFile)
{
    ScratchDir dir;
    std::string path = dir.file("keep.img");
    write_file(path, "old contents");
    // The third size is 2^43 MiB, which is 2^63 bytes and thus one more than a signed 64-bit byte
    // count can hold. All four must be refused before the existing file is deleted.
    for (int64_t size : {int64_t(-1), INT64_MIN, (INT64_MAX >> 20) + 1, INT64_MAX}) {
        SCOPED_TRACE(size);
        BOOL ok = 1;
        Output o = captured([&] { ok = CreateDisk(path.c_str(), size); });
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(o.out, "bdrv_img_create failed \n");
        EXPECT_EQ(read_file(path), "old contents");
    }
}

TEST(DiskCalls, WithoutQcow2BothCallsReportTheMissingFormat)
{
    if (qcow2_registered) {
        GTEST_SKIP() << "the qcow2 driver is registered; the stand-in cases cover the rest";
    }
    ScratchDir dir;
    std::string path = dir.file("x.img");
    BOOL ok = 1;
    Output o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Unknown file format 'qcow2'\n");
    // Starts as some non-null pointer so that the null seen afterwards must come from OpenDisk.
    // Other tests here set their handles and results to the opposite of the expected outcome for
    // the same reason.
    HANDLE h = &ok;
    o = captured([&] { h = OpenDisk(path.c_str()); });
    EXPECT_EQ(h, nullptr);
    // The two calls report alike but not in the same place: CreateDisk writes to standard error
    // with a newline, OpenDisk to standard output without one.
    EXPECT_EQ(o.out, "Unknown file format 'qcow2'");
    EXPECT_EQ(o.err, "");
}

/* ---- the failure table, through a stand-in format named "qcow2" ---- */

enum class Fake { Good, NoCreateOpts, CreateFails, OpenFails, NoCompressed, NoInfo };
Fake fake_mode;

// Knows only the size option. The empty last entry ends the list.
YvorOptsList fake_create_opts = {
    .name = "fake-qcow2-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {},
    },
};

int coroutine_fn fake_create(const char *filename, YvorOpts *opts, Error **errp)
{
    // Fails before anything is written, so this case shows what the caller has already done to the
    // old file by then.
    if (fake_mode == Fake::CreateFails) {
        error_setg(errp, "stand-in creation failed");
        return -EIO;
    }
    // Makes a plain file of the requested size and writes no header. The creation_replaces case
    // can therefore expect nothing but zeroes in it.
    return bdrv_create_file(filename, opts, errp);
}

// Accepts any file, since there is no header to check. The wanted failure comes before the child
// is opened, so there is nothing to undo on that path.
int fake_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    if (fake_mode == Fake::OpenFails) {
        error_setg(errp, "Image is not in qcow2 format");
        return -EINVAL;
    }
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    return bs->file ? 0 : -EINVAL;
}

void fake_close(BlockDriverState *) {}

// Offsets go through unchanged, as they do in fake_pwritev. Disk sector n therefore lies at byte n
// * 512 of the file, and a case can check its writes by reading the file directly.
int coroutine_fn fake_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                             YVORIOVector *yiov, int flags)
{
    return bdrv_co_preadv(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                          (BdrvRequestFlags)flags);
}

int coroutine_fn fake_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                              YVORIOVector *yiov, int flags)
{
    return bdrv_co_pwritev(bs->file, (int64_t)offset, (unsigned)bytes, yiov,
                           (BdrvRequestFlags)flags);
}

int64_t fake_getlength(BlockDriverState *bs)
{
    return bdrv_getlength(bs->file->bs);
}

// The cases never need this to work; what counts is whether a driver has the callback, because
// OpenDisk refuses a format without it.
int coroutine_fn fake_pwritev_compressed(BlockDriverState *, uint64_t, uint64_t, YVORIOVector *)
{
    return -ENOTSUP;
}

int fake_get_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = 512;
    return 0;
}

const BlockDriver fake_full = {
    .format_name = "qcow2",
    .instance_size = sizeof(int),
    .bdrv_open = fake_open,
    .bdrv_close = fake_close,
    .bdrv_co_create_opts = fake_create,
    .bdrv_co_preadv = fake_preadv,
    .bdrv_co_pwritev = fake_pwritev,
    .bdrv_getlength = fake_getlength,
    .bdrv_co_pwritev_compressed = fake_pwritev_compressed,
    .bdrv_get_info = fake_get_info,
    .create_opts = &fake_create_opts,
    .bdrv_child_perm = bdrv_format_default_perms,
};

// Has neither a create callback nor create options. It also has no read, write or length
// callbacks, as both calls stop before they would use them.
const BlockDriver fake_no_create_opts = {
    .format_name = "qcow2",
    .instance_size = sizeof(int),
    .bdrv_open = fake_open,
    .bdrv_close = fake_close,
    .bdrv_child_perm = bdrv_format_default_perms,
};

const BlockDriver fake_no_compressed = {
    .format_name = "qcow2",
    .instance_size = sizeof(int),
    .bdrv_open = fake_open,
    .bdrv_close = fake_close,
    .bdrv_co_create_opts = fake_create,
    .bdrv_co_preadv = fake_preadv,
    .bdrv_co_pwritev = fake_pwritev,
    .bdrv_getlength = fake_getlength,
    .bdrv_get_info = fake_get_info,
    .create_opts = &fake_create_opts,
    .bdrv_child_perm = bdrv_format_default_perms,
};

// Differs from the full one only by the absent bdrv_get_info, which OpenDisk reports but does not
// treat as a failure.
const BlockDriver fake_no_info = {
    .format_name = "qcow2",
    .instance_size = sizeof(int),
    .bdrv_open = fake_open,
    .bdrv_close = fake_close,
    .bdrv_co_create_opts = fake_create,
    .bdrv_co_preadv = fake_preadv,
    .bdrv_co_pwritev = fake_pwritev,
    .bdrv_getlength = fake_getlength,
    .bdrv_co_pwritev_compressed = fake_pwritev_compressed,
    .create_opts = &fake_create_opts,
    .bdrv_child_perm = bdrv_format_default_perms,
};

struct FakeCase {
    const char *name;
    Fake mode;
    /* Checks one case; returns the mismatches found (empty when none). */
    std::string (*run)(const ScratchDir &dir);
};

// Returns the mismatch as text instead of using a GoogleTest check. The cases run in a child
// process, which can report only through its exit status and its output, so they add these texts
// up.
std::string expect_eq(const char *what, const std::string &got, const std::string &want)
{
    if (got == want) {
        return {};
    }
    return std::string(what) + ": got \"" + got + "\", want \"" + want + "\"\n";
}

std::string expect_true(const char *what, bool ok)
{
    return ok ? std::string() : std::string(what) + ": false\n";
}

/* Both calls refuse the name at the protocol lookup. */
std::string refused_names(const ScratchDir &)
{
    struct Name {
        const char *name;
        const char *create_err;
        const char *open_out;
        const char *open_err;
    };
    // An unknown protocol is reported on standard error by both calls. When the protocol is known
    // but cannot create images, CreateDisk uses standard error and OpenDisk standard output.
    const Name names[] = {
        {"foo:bar", "Unknown protocol 'foo'\n", "", "Unknown protocol 'foo'\n"},
        {"C:", "Protocol driver 'host_device' does not support image creation\n",
         "Protocol driver 'host_device' does not support image creation", ""},
        {"/dev/cdrom", "Protocol driver 'host_device' does not support image creation\n",
         "Protocol driver 'host_device' does not support image creation", ""},
        {"/dev/cdrom0", "Protocol driver 'host_device' does not support image creation\n",
         "Protocol driver 'host_device' does not support image creation", ""},
    };
    std::string bad;
    for (const Name &n : names) {
        // Starts as success so that the 0 checked below must come from the call.
        BOOL ok = 1;
        Output o = captured([&] { ok = CreateDisk(n.name, 1); });
        bad += expect_true(n.name, ok == 0);
        bad += expect_eq("CreateDisk stdout", o.out, "");
        bad += expect_eq("CreateDisk stderr", o.err, n.create_err);
        HANDLE h = &ok;
        o = captured([&] { h = OpenDisk(n.name); });
        bad += expect_true(n.name, h == nullptr);
        bad += expect_eq("OpenDisk stdout", o.out, n.open_out);
        bad += expect_eq("OpenDisk stderr", o.err, n.open_err);
    }
    return bad;
}

std::string format_cannot_create(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    std::string bad;
    BOOL ok = 1;
    Output o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    bad += expect_true("CreateDisk result", ok == 0);
    bad += expect_eq("CreateDisk stdout", o.out, "");
    bad += expect_eq("CreateDisk stderr", o.err,
                     "Format driver 'qcow2' does not support image creation\n");
    HANDLE h = &ok;
    // The file was never created, yet the message is about creation: OpenDisk looks at the create
    // options before it tries to open anything, so even the flags line is not printed.
    o = captured([&] { h = OpenDisk(path.c_str()); });
    bad += expect_true("OpenDisk result", h == nullptr);
    bad += expect_eq("OpenDisk stdout", o.out,
                     "Format driver 'qcow2' does not support image creation");
    bad += expect_eq("OpenDisk stderr", o.err, "");
    return bad;
}

std::string creation_fails(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    // Gives CreateDisk an old file to delete, so that the last check of this case can tell
    // deletion from a file that was never there.
    g_file_set_contents(path.c_str(), "old", 3, nullptr);
    std::string bad;
    BOOL ok = 1;
    Output o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    bad += expect_true("CreateDisk result", ok == 0);
    bad += expect_eq("CreateDisk stdout", o.out, "bdrv_img_create failed \n");
    bad += expect_eq("CreateDisk stderr", o.err,
                     "Could not create '" + path + "': stand-in creation failed\n");
    /* The old file was deleted first, and nothing took its place. */
    bad += expect_true("old file deleted", !g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
    return bad;
}

std::string creation_replaces(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    g_file_set_contents(path.c_str(), "old contents", -1, nullptr);
    std::string bad;
    BOOL ok = 0;
    Output o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    bad += expect_true("CreateDisk result", ok == 1);
    bad += expect_eq("CreateDisk stdout", o.out, "Create Ok..0");
    bad += expect_eq("CreateDisk stderr", o.err, "");
    std::string now = read_file(path);
    // The size argument counts MiB, so 1 gives 1 << 20 bytes, and none of the old text may be left
    // in them.
    bad += expect_true("file replaced", now == std::string(1 << 20, '\0'));
    return bad;
}

std::string open_fails(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    g_file_set_contents(path.c_str(), "not an image", -1, nullptr);
    std::string bad;
    HANDLE h = &bad;
    Output o = captured([&] { h = OpenDisk(path.c_str()); });
    bad += expect_true("OpenDisk result", h == nullptr);
    // The flags line is printed before the attempt to open, so it appears even when opening fails.
    // The reason goes to standard error.
    bad += expect_eq("OpenDisk stdout", o.out, "flags:16386 \nimg_open_file failed");
    bad += expect_eq("OpenDisk stderr", o.err,
                     "Could not open '" + path + "': Image is not in qcow2 format\n");
    o = captured([&] { h = OpenDisk(dir.file("missing.img").c_str()); });
    bad += expect_true("missing: OpenDisk result", h == nullptr);
    // For a missing file only standard output is compared.
    bad += expect_eq("missing: OpenDisk stdout", o.out, "flags:16386 \nimg_open_file failed");
    return bad;
}

std::string no_compressed_writes(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    std::string bad;
    // Creation does not need compressed writes and succeeds here, so the refusal below belongs to
    // OpenDisk alone.
    bad += expect_true("CreateDisk", captured([&] { CreateDisk(path.c_str(), 1); }).err.empty());
    HANDLE h = &bad;
    Output o = captured([&] { h = OpenDisk(path.c_str()); });
    bad += expect_true("OpenDisk result", h == nullptr);
    bad += expect_eq("OpenDisk stdout", o.out,
                     "flags:16386 \nCompression not supported for this file format");
    bad += expect_eq("OpenDisk stderr", o.err, "");
    /* The refused backend let go of the file. */
    bad += expect_true("file released", DeleteFileA(path.c_str()) != 0);
    return bad;
}

std::string no_driver_info(const ScratchDir &dir)
{
    std::string path = dir.file("a.img");
    std::string bad;
    bad += expect_true("CreateDisk", captured([&] { CreateDisk(path.c_str(), 1); }).err.empty());
    HANDLE h = nullptr;
    Output o = captured([&] { h = OpenDisk(path.c_str()); });
    bad += expect_true("OpenDisk result", h != nullptr);
    // The missing information is only printed. The handle is still valid, and the case goes on to
    // use it.
    bad += expect_eq("OpenDisk stdout", o.out, "flags:16386 \ncould not get block driver info");
    // The remaining steps need the handle, so the case stops here and reports what it has found.
    if (!h) {
        return bad;
    }
    uint8_t sector[512];
    memset(sector, 0x42, sizeof(sector));
    bad += expect_true("WriteDisk", WriteDisk(h, 7, sector, 1) == 0);
    /* A second open of an open image fails in the protocol layer. */
    HANDLE second = &bad;
    o = captured([&] { second = OpenDisk(path.c_str()); });
    bad += expect_true("second OpenDisk", second == nullptr);
    bad += expect_eq("second OpenDisk stdout", o.out, "flags:16386 \nimg_open_file failed");
    bad += expect_true("second OpenDisk stderr",
                       o.err.rfind("Could not open '" + path + "': ", 0) == 0);
    /* Nor is the open image replaced. */
    BOOL ok = 1;
    o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    bad += expect_true("CreateDisk of the open image", ok == 0);
    bad += expect_eq("CreateDisk of the open image", o.out, "bdrv_img_create failed \n");
    // The open image must be closed before the folder is cleaned up, and the file is read only
    // after that, when the write is sure to have gone through.
    CloseDisk(h);
    std::string disk = read_file(path);
    bad += expect_true("sector 7 written",
                       disk.size() == 1 << 20 && disk.substr(7 * 512, 512) == std::string(512, 0x42));
    return bad;
}

// Each case runs in a process of its own, so the order does not matter and a driver registered for
// one case is not seen by the next.
const FakeCase fake_cases[] = {
    {"refused names", Fake::Good, refused_names},
    {"format cannot create", Fake::NoCreateOpts, format_cannot_create},
    {"creation fails", Fake::CreateFails, creation_fails},
    {"creation replaces", Fake::Good, creation_replaces},
    {"open fails", Fake::OpenFails, open_fails},
    {"no compressed writes", Fake::NoCompressed, no_compressed_writes},
    {"no driver info", Fake::NoInfo, no_driver_info},
};

[[noreturn]] void run_fake_case(const FakeCase &c)
{
    fake_mode = c.mode;
    switch (c.mode) {
    case Fake::NoCreateOpts:
        bdrv_register(&fake_no_create_opts);
        break;
    case Fake::NoCompressed:
        bdrv_register(&fake_no_compressed);
        break;
    case Fake::NoInfo:
        bdrv_register(&fake_no_info);
        break;
    default:
        bdrv_register(&fake_full);
        break;
    }
    ScratchDir dir;
    std::string bad = c.run(dir);
    // GoogleTest shows the child's standard error when the exit status is not the expected one, so
    // this is how the mismatches reach the log.
    fprintf(stderr, "%s", bad.c_str());
    // _exit does not flush the standard streams, so it has to be done here.
    fflush(nullptr);
    _exit(bad.empty() ? 0 : 1);
}

TEST(DiskFailureTable, StandInFormat)
{
    // The child then starts the program afresh, with its own Init and its own main loop, instead
    // of being forked from a process whose threads it would not have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FakeCase &c : fake_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_fake_case(c), testing::ExitedWithCode(0), "");
    }
}

/* ---- the whole road on qcow2 ---- */

struct ProgramRun {
    // Stays -1 when the program could not be started. Otherwise it is a wait status, to be read
    // with WIFEXITED and WEXITSTATUS, and 0 means a clean exit with code 0.
    int status = -1;
    std::string out;
    std::string err;
};

/* What the child runs with besides its arguments: a limit on the size of
 * the files it writes (0: none). Beyond it a write fails with EFBIG
 * instead of raising SIGXFSZ. */
struct ChildLimits {
    rlim_t file_size = 0;
};

// Runs in the child between fork and exec.
void apply_limits(gpointer data)
{
    const ChildLimits *limits = (const ChildLimits *)data;
    if (limits->file_size) {
        struct rlimit rl = {limits->file_size, limits->file_size};
        // An ignored signal stays ignored across exec, and so does the resource limit. The program
        // therefore sees a failing write with EFBIG instead of being killed.
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
            // Running on without the limit would test nothing, so the child gives up with a status
            // that no test expects.
            _exit(127);
        }
    }
}

// Runs a program to its end and collects its output. The first argument is the program itself,
// looked up on the search path when it has no slash. When the start fails, err holds the reason.
ProgramRun run_program(const std::vector<std::string> &args, const char *cwd,
                       ChildLimits limits = {})
{
    // The pointers borrow from args, which outlives the synchronous call. The list must end with a
    // null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    ProgramRun r;
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    GError *gerr = nullptr;
    if (!g_spawn_sync(cwd, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, apply_limits, &limits,
                      &out, &err, &r.status, &gerr)) {
        r.err = gerr->message;
        g_error_free(gerr);
        return r;
    }
    r.out = out ? out : "";
    r.err = err ? err : "";
    return r;
}

bool have_program(const char *name)
{
    g_autofree char *found = g_find_program_in_path(name);
    return found != nullptr;
}

// True only when the variable is exactly "true". Where it is, a missing tool is a failure, so the
// check of the image cannot drop out unnoticed.
bool under_ci()
{
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

TEST(DiskRoad, SelfTestPrintsItsLinesAndLeavesAReadableImage)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    ProgramRun r = run_program({DISKAPI_SELFTEST}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // "Create Ok..0" is printed without a newline, so the flags text that follows continues the
    // same line.
    std::vector<std::string> want = {"yvor_init_main_loop ", "Create Ok..0flags:16386 "};
    for (int s = 0; s < 6; s++) {
        want.push_back("WriteDisk: " + std::to_string(s) + " ");
    }
    for (int i = 0; i < 10; i++) {
        want.push_back(std::to_string(i) + " = " + std::to_string(2000 + i) + " ");
    }
    for (int s = 0; s < 6; s++) {
        want.push_back("ReadDisk: " + std::to_string(s) + " ");
    }
    for (int i = 0; i < 10; i++) {
        want.push_back("helloworld ");
        want.push_back(std::to_string(i) + " = " + std::to_string(2000 + i) + " ");
    }
    std::vector<std::string> got = lines_of(r.out);
    for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
        EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
            << "line " << i + 1;
    }
    // lines_of drops the final newline, so its presence is checked on the raw text.
    EXPECT_EQ(r.out.back(), '\n');

    // From here on the image is read by an independent program, so a mistake shared by the writing
    // and reading side of the library would still be found.
    if (!have_program("7zz")) {
        if (under_ci()) {
            FAIL() << "7zz is not installed (Debian package 7zip)";
        }
        GTEST_SKIP() << "7zz is not installed";
    }
    std::string image = dir.file("temp.img");
    std::string outdir = dir.file("extracted");
    ProgramRun z = run_program({"7zz", "x", "-y", "-o" + outdir, image}, dir.path);
    ASSERT_EQ(z.status, 0) << z.out << z.err;
    GDir *d = g_dir_open(outdir.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const char *n = g_dir_read_name(d)) {
        names.push_back(n);
    }
    g_dir_close(d);
    // The image must unpack to exactly one file, the raw disk, whose name is left to the tool.
    ASSERT_EQ(names.size(), 1u) << z.out;
    std::string disk = read_file(outdir + "/" + names[0]);
    // 10 << 20 is 10485760 bytes, the full size of the disk and not only the part that was
    // written.
    EXPECT_EQ(disk.size(), 10u << 20);
    EXPECT_EQ(disk.substr(0, 6 * 512), selftest_table());
    EXPECT_EQ(disk.substr(6 * 512), std::string(disk.size() - 6 * 512, '\0'));
}

/* A step that fails ends the self-test there, with exit status 1. */
TEST(DiskRoad, SelfTestStopsWithStatus1AtTheFirstFailedStep)
{
    SKIP_WITHOUT_QCOW2();
    /* The size of a fresh 10 MiB image: the self-test's image may not grow
     * beyond it, so creating and opening succeed and storing fails. */
    off_t created = 0;
    {
        // The inner block removes the probe folder as soon as the size is known. The size is
        // measured because it depends on the layout the driver writes.
        ScratchDir probe;
        std::string image = probe.file("probe.img");
        BOOL made = 0;
        (void)captured([&] { made = CreateDisk(image.c_str(), 10); });
        ASSERT_EQ(made, 1);
        struct stat st;
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        created = st.st_size;
    }
    ASSERT_GT(created, 0);

    const std::string init = "yvor_init_main_loop \n";
    const struct {
        const char *name;
        bool temp_is_folder; /* temp.img cannot be made */
        rlim_t file_size;
        std::string out_start; /* the output, whatever error number is shown, */
        std::string out_end;   /* ends at the failed step */
    } cases[] = {
        {"image cannot be created", true, 0, init, "bdrv_img_create failed \n"},
        {"table cannot be stored", false, (rlim_t)created,
         init + "Create Ok..0flags:16386 \nWriteDisk: 0 \nWirteDisk Error:-",
         " \nWriteDisk 0 failed \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.temp_is_folder) {
            ASSERT_EQ(mkdir(dir.file("temp.img").c_str(), 0755), 0);
        }
        ProgramRun r = run_program({DISKAPI_SELFTEST}, dir.path, ChildLimits{c.file_size});
        // Separates a normal exit from death by a signal; the exit code is meaningful only in the
        // first case.
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        EXPECT_TRUE(g_str_has_suffix(r.out.c_str(), c.out_end.c_str())) << r.out;
        // Start and end are checked on their own, so this bounds what lies between them. Four
        // characters leave room for the error number but not for another line.
        EXPECT_LE(r.out.size(), c.out_start.size() + 4 + c.out_end.size()) << r.out;
    }
}

TEST(DiskRoad, CHostProgramKeepsItsData)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string image = dir.file("host.img");
    ProgramRun r = run_program({DISKAPI_HOST, image}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // The exit status alone is not enough: the program must also have reached its last message.
    EXPECT_NE(r.err.find("host: ok"), std::string::npos) << r.err;
}

TEST(DiskRoad, CHostProgramSurvivesAKilledWriter)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string image = dir.file("killed.img");
    // The extra argument makes the program take its other path, which ends with a different
    // message.
    ProgramRun r = run_program({DISKAPI_HOST, image, "--kill"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("host: ok after kill"), std::string::npos) << r.err;
}

TEST(DiskRoad, Qcow2ImagesOpenAndOtherFilesDoNot)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string path = dir.file("road.img");
    write_file(path, std::string(4096, 'x'));

    /* Not a qcow2 image: the format is forced, never probed. */
    HANDLE h = &dir;
    Output o = captured([&] { h = OpenDisk(path.c_str()); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(o.out, "flags:16386 \nimg_open_file failed");
    EXPECT_EQ(o.err.rfind("Could not open '" + path + "': ", 0), 0u) << o.err;
    // Longer than the bare prefix with its newline, so some reason must follow the colon, whatever
    // its wording.
    EXPECT_GT(o.err.size(), ("Could not open '" + path + "': \n").size()) << o.err;

    /* Creation replaces the file. */
    BOOL ok = 0;
    o = captured([&] { ok = CreateDisk(path.c_str(), 2); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(o.out, "Create Ok..0");
    EXPECT_EQ(o.err, "");
    EXPECT_NE(read_file(path).substr(0, 4), "xxxx");

    o = captured([&] { h = OpenDisk(path.c_str()); });
    ASSERT_NE(h, nullptr) << o.err;
    EXPECT_EQ(o.out, "flags:16386 \n");
    std::vector<uint8_t> data(64 * 512), back(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 13 + 1);
    }
    int sectors = (int)(data.size() / 512);
    // One MiB has 2048 sectors, so the disk has 4096 and the last 64 begin at 4032. Writing at
    // both ends shows that the full size can be reached.
    int last = 2 * 2048 - sectors;
    EXPECT_EQ(WriteDisk(h, 0, data.data(), sectors), 0);
    EXPECT_EQ(WriteDisk(h, last, data.data(), sectors), 0);
    EXPECT_EQ(ReadDisk(h, 0, back.data(), sectors), 0);
    EXPECT_EQ(back, data);
    /* Past the end of the 2 MiB disk. */
    o = captured([&] { EXPECT_LT(WriteDisk(h, 2 * 2048, data.data(), 1), 0); });
    EXPECT_EQ(o.out.rfind("WirteDisk Error:", 0), 0u);

    /* While it is open, neither a second open nor a re-creation succeeds. */
    HANDLE second = &dir;
    o = captured([&] { second = OpenDisk(path.c_str()); });
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(o.out, "flags:16386 \nimg_open_file failed");
    o = captured([&] { ok = CreateDisk(path.c_str(), 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "bdrv_img_create failed \n");
    CloseDisk(h);

    // Opened again so that the data must come from the file and not from anything kept by the
    // first handle.
    o = captured([&] { h = OpenDisk(path.c_str()); });
    ASSERT_NE(h, nullptr) << o.err;
    // Cleared because it still holds the same data from the read before, which would hide a read
    // that did nothing.
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(ReadDisk(h, last, back.data(), sectors), 0);
    EXPECT_EQ(back, data);
    // Sector 64 comes directly after the 64 sectors written at the start.
    EXPECT_EQ(ReadDisk(h, sectors, back.data(), 1), 0);
    EXPECT_EQ(back[0], 0); /* never written: zeroes */
    CloseDisk(h);
}

/* ---- bad input: refused without harm to what is there ---- */

/* A qcow2 image of `mib` MiB whose first cluster holds `fill`, closed. */
void make_image_with_data(const std::string &path, int mib, uint8_t fill)
{
    BOOL made = 0;
    (void)captured([&] { made = CreateDisk(path.c_str(), mib); });
    // Fatal failures only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // as well.
    ASSERT_EQ(made, 1);
    HANDLE h = nullptr;
    (void)captured([&] { h = OpenDisk(path.c_str()); });
    ASSERT_NE(h, nullptr);
    // 128 sectors of 512 bytes are 65536 bytes, one whole cluster.
    std::vector<uint8_t> data(128 * 512, fill);
    EXPECT_EQ(WriteDisk(h, 0, data.data(), 128), 0);
    CloseDisk(h);
}

/* Whether the image opens and its first cluster still holds `fill`. */
bool image_holds(const std::string &path, uint8_t fill)
{
    // Opens the image itself, so the caller must have closed it: a second open of an open image
    // fails and would be reported here as lost data.
    HANDLE h = nullptr;
    (void)captured([&] { h = OpenDisk(path.c_str()); });
    if (!h) {
        return false;
    }
    std::vector<uint8_t> back(128 * 512);
    bool same = ReadDisk(h, 0, back.data(), 128) == 0 &&
                back == std::vector<uint8_t>(back.size(), fill);
    CloseDisk(h);
    return same;
}

/* Sizes that the qcow2 format cannot take are refused before the old image
 * is deleted, with the reason; the largest one it can take is made. */
TEST(DiskBadInput, SizeBeyondTheFormatKeepsTheOldImage)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string path = dir.file("keep.qcow2");
    ASSERT_NO_FATAL_FAILURE(make_image_with_data(path, 2, 0x5c));
    // 2^22 entries times 2^9 MiB give 2^31 MiB.
    const int64_t limit = int64_t(1) << 31; /* MiB: 2^22 L1 entries of 512 MiB */
    // One MiB above the limit, a size far above it, and the largest MiB count whose byte count
    // still fits a signed 64-bit integer. The last shows that this limit is checked apart from the
    // overflow.
    for (int64_t size : {limit + 1, int64_t(1) << 42, INT64_MAX >> 20}) {
        SCOPED_TRACE(size);
        BOOL ok = 1;
        Output o = captured([&] { ok = CreateDisk(path.c_str(), size); });
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(o.out, "bdrv_img_create failed \n");
        EXPECT_EQ(o.err, "Could not create '" + path + "': a disk of " + std::to_string(size) +
                             " MiB is larger than a qcow2 image can be\n");
        // Checked after each size, since a refusal that came after the deletion would print the
        // same message.
        EXPECT_TRUE(image_holds(path, 0x5c));
    }

    std::string big = dir.file("big.qcow2");
    BOOL ok = 0;
    Output o = captured([&] { ok = CreateDisk(big.c_str(), limit); });
    EXPECT_EQ(ok, 1) << o.err;
    HANDLE h = nullptr;
    o = captured([&] { h = OpenDisk(big.c_str()); });
    ASSERT_NE(h, nullptr) << o.err;
    uint8_t sector[512];
    memset(sector, 0x77, sizeof(sector));
    // Shifting by 11 turns MiB into sectors of 512 bytes: 2^31 becomes 2^42, and the last sector
    // is one less.
    const int64_t last = (limit << 11) - 1;
    EXPECT_EQ(WriteDisk(h, last, sector, 1), 0);
    // Wiped so that the 0x77 checked below must have been read back from the image.
    memset(sector, 0, sizeof(sector));
    EXPECT_EQ(ReadDisk(h, last, sector, 1), 0);
    EXPECT_EQ(sector[511], 0x77);
    CloseDisk(h);
}

/* A creation that fails half-way (the disk is full at its first write)
 * leaves no image that OpenDisk would take, and says why. */
TEST(DiskBadInput, FailedCreationLeavesNoHalfMadeImage)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string path = dir.file("half.qcow2");
    BOOL ok = 1;
    Output o;
    {
        // The injected failure is confined to this block, so the checks after it work on a file
        // system that behaves normally.
        hostfault::Scope faults;
        faults.fail_nth(hostfault::WRITES, 1, ENOSPC);
        o = captured([&] { ok = CreateDisk(path.c_str(), 4); });
        // Shows that the injected failure was really met; otherwise the refusal could have had
        // some other cause.
        EXPECT_TRUE(faults.fired());
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "bdrv_img_create failed \n");
    EXPECT_EQ(o.err.rfind("Could not create '" + path + "': ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

/*
 * Names that are not regular files: refused before anything is deleted and
 * without blocking (a pipe without a reader blocks an open for writing).
 * If the call blocks anyway, a watchdog opens the pipe's reading end so
 * that the test ends and reports it.
 */
TEST(DiskBadInput, CreationRefusesWhatIsNotARegularFile)
{
    ScratchDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Leads to the pipe, so the check has to follow links to find out what lies behind the name.
    const std::string link = dir.file("link-to-pipe");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);

    const struct {
        std::string name;
        mode_t type; /* what must still lie at the name afterwards */
        const char *reason;
    } cases[] = {
        {fifo, S_IFIFO, "Not a regular file"},
        {link, S_IFLNK, "Not a regular file"},
        {folder, S_IFDIR, "Is a directory"},
        {"file:" + fifo, S_IFIFO, "Not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::atomic<bool> blocked{false};
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers both a wakeup without cause and a call that returned before the
            // wait began. The watchdog acts only when 30 seconds pass with no result.
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) {
                blocked = true;
                // An open for writing on a pipe waits until a reader appears, so this frees the
                // blocked call. O_NONBLOCK keeps the watchdog from waiting in its turn.
                int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                // The reading end is held until the call has returned; it is closed only then.
                cv.wait(lock, [&] { return returned; });
                close(fd);
            }
        });
        BOOL ok = 1;
        Output o = captured([&] { ok = CreateDisk(c.name.c_str(), 1); });
        {
            // Set under the mutex so that the change cannot fall between the watchdog's check and
            // its wait, where the notification would be missed.
            std::lock_guard<std::mutex> lock(m);
            returned = true;
        }
        cv.notify_all();
        // The thread uses the locals of this loop turn by reference, so it must end before they
        // do.
        watchdog.join();
        EXPECT_FALSE(blocked);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(o.out, "bdrv_img_create failed \n");
        EXPECT_EQ(o.err, "Could not create '" + c.name + "': " + c.reason + "\n");
        struct stat st;
        // The "file:" prefix belongs to the protocol syntax and not to the path, so its five
        // characters are skipped. lstat looks at the link itself, which must still be a link.
        ASSERT_EQ(lstat(c.name.c_str() + (c.name.rfind("file:", 0) == 0 ? 5 : 0), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
}

TEST(DiskBadInput, NullNamesFailClearly)
{
    BOOL ok = 1;
    Output o = captured([&] { ok = CreateDisk(nullptr, 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(o.out, "bdrv_img_create failed \n");
    EXPECT_EQ(o.err, "Could not create a disk without a file name\n");
    HANDLE h = &ok;
    o = captured([&] { h = OpenDisk(nullptr); });
    EXPECT_EQ(h, nullptr);
    // The flags line is missing here, so the null name is caught before the call gets as far as
    // opening.
    EXPECT_EQ(o.out, "img_open_file failed");
    EXPECT_EQ(o.err, "Could not open a disk without a file name\n");
}

/* A child forked after the parent used a disk gets clear failures instead
 * of hanging on the parent's worker pool, and the parent carries on. */
TEST(DiskBadInput, ForkedChildIsRefusedAndTheParentCarriesOn)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string path = dir.file("parent.qcow2");
    ASSERT_NO_FATAL_FAILURE(make_image_with_data(path, 2, 0x21));
    HANDLE h = nullptr;
    (void)captured([&] { h = OpenDisk(path.c_str()); });
    // The handle stays open across the fork, so the child gets a copy of a disk that the parent is
    // still using.
    ASSERT_NE(h, nullptr);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Text still buffered would be copied into the child and printed a second time, into the pipe.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both streams go into one pipe, so the parent can check which message came first.
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        std::string other = dir.file("child.qcow2");
        uint8_t sector[512] = {};
        // The chain stops at the first call that is not refused, and the child then exits with
        // status 1. Reads and writes are refused as invalid arguments even though the handle was
        // good in the parent.
        bool refused = Init() == 0 && CreateDisk(other.c_str(), 1) == 0 &&
                       OpenDisk(path.c_str()) == nullptr &&
                       WriteDisk(h, 0, sector, 1) == -EINVAL &&
                       ReadDisk(h, 0, sector, 1) == -EINVAL;
        CloseDisk(h);
        fflush(nullptr);
        // Leaves at once, so that the child does not run the remaining tests or the parent's
        // cleanup. The exit status also covers that no new image was made.
        _exit(refused && !g_file_test(other.c_str(), G_FILE_TEST_EXISTS) ? 0 : 1);
    }
    // The read loop below ends only when no process holds the writing end any more, so the parent
    // must close its copy.
    close(out[1]);
    /* A child that hangs is stopped after a minute, so the test can say so. */
    int status = 0;
    pid_t done = 0;
    // 6000 turns with a pause of 10 ms make up the minute. WNOHANG returns 0 while the child is
    // still running.
    for (int i = 0; i < 6000 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            g_usleep(10000);
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ADD_FAILURE() << "the child hung";
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    const std::string refusal = "The disk library cannot be used in a process forked after Init\n";
    // The refusal must be the very first text, ahead of any message from the single calls.
    EXPECT_EQ(text.rfind(refusal, 0), 0u) << text;
    EXPECT_NE(text.find("WirteDisk Error:-22 \n"), std::string::npos) << text;

    /* The child's CloseDisk did nothing: the parent's handle still works. */
    std::vector<uint8_t> back(128 * 512);
    EXPECT_EQ(ReadDisk(h, 0, back.data(), 128), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0x21));
    CloseDisk(h);
    // The handle was closed just before, as image_holds needs, and the child's refused write of
    // zeroes must not have reached the file.
    EXPECT_TRUE(image_holds(path, 0x21));
}

/* A qcow2 image whose file was cut inside a data cluster: the sectors that
 * the file still holds read back, the lost ones fail with -EIO instead of
 * reading as zeroes. */
TEST(DiskBadInput, ImageCutInsideADataClusterFailsItsReads)
{
    SKIP_WITHOUT_QCOW2();
    ScratchDir dir;
    std::string path = dir.file("cut.qcow2");
    ASSERT_NO_FATAL_FAILURE(make_image_with_data(path, 2, 0x3e));
    std::string bytes = read_file(path);
    // Finds the data cluster by its content, 65536 equal bytes in a row, so the test does not
    // depend on where the driver places it.
    size_t data_at = bytes.find(std::string(65536, '\x3e'));
    ASSERT_NE(data_at, std::string::npos);
    // Keeps the first half of the cluster: 32768 bytes are 64 sectors, so sectors 0 to 63 are
    // still there and sector 64 is the first one lost.
    ASSERT_EQ(truncate(path.c_str(), (off_t)(data_at + 32768)), 0);

    HANDLE h = nullptr;
    Output o = captured([&] { h = OpenDisk(path.c_str()); });
    // The header and tables lie before the cut, so the image still opens; the loss shows only when
    // the missing data is read.
    ASSERT_NE(h, nullptr) << o.err;
    std::vector<uint8_t> back(64 * 512, 0);
    EXPECT_EQ(ReadDisk(h, 0, back.data(), 64), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0x3e));
    int ret = 0;
    o = captured([&] { ret = ReadDisk(h, 64, back.data(), 1); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(o.out, "ReadDisk Error:-5 \n");
    CloseDisk(h);
}

} // namespace
