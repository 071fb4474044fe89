/*
 * The I/O command set: command lines run against backends over memory
 * nodes, qcow2 images and the debug filter, their output compared with the
 * expected text (timings masked), and the interpreter's own checks.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "../../block/qcow2.h"
#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "common/host_faults.h"
#include "common/memdrv.h"
#include "yapi/ymp/ydict.h"
#include "yvor-io-cmds.h"
#include "yvor/error.h"

namespace {

// Tests build a backend, feed it command lines and compare the text that comes back. run()
// captures both output streams around one command, and run_lines() applies it to a table in order.
// The lines of a table share one backend, so a later line sees the data, allocation and queued
// requests that earlier ones left, and reordering a table changes its meaning. Backends over nodes
// come from backend_over(), which leaves the backend as owner, so blk_unref() ends a plain test.
// The qcow2 tests keep theirs in a fixture member that TearDown() releases.
struct Result {
    std::string out;
    std::string err;
    bool ret;
};

/* The timing part of report lines: "4 KiB, 1 ops; TIME" and
 * "4096,1,TIME". */
std::string mask_times(const std::string &text)
{
    // Turns "4 KiB, 1 ops; 0.0123 sec" into "4 KiB, 1 ops; TIME". The pattern is not anchored at
    // the start of a line, so it also works when a driver has printed text of its own in front of
    // the report.
    static const std::regex human("(, [0-9]+ ops; ).*");
    // Needs the h:mm:ss.hh form that timestr() gives for machine-readable output, then a comma and
    // the rest: "4096,1,0:00:00.01,..." becomes "4096,1,TIME". Plain "number,number," text without
    // a time is left alone.
    static const std::regex parsable("([0-9]+,[0-9]+,)[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{2},.*");
    std::string masked;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last piece may lack a newline; it then runs to the end of the text.
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(pos, end - pos);
        line = std::regex_replace(line, human, "$1TIME");
        masked += std::regex_replace(line, parsable, "$1TIME");
        // The newline is put back only where there was one, so a table can still tell terminated
        // output from unterminated output.
        if (nl != std::string::npos) {
            masked += '\n';
        }
        // Steps over the newline. After an unterminated last piece this is size() + 1, which still
        // ends the loop.
        pos = end + 1;
    }
    return masked;
}

Result run(BlockBackend *blk, const std::string &line)
{
    // Capturing starts before the command and is collected right after it. An assertion placed in
    // between would have its message swallowed into the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ret = yvorio_command(blk, line.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Only standard output is masked, since the reports with timings go there. Standard error is
    // compared as printed.
    return {mask_times(out), err, ret};
}

/* A case of a command table: the line, what it prints on standard output
 * and on standard error (null: not checked, as for the C runtime's own
 * option-parser messages). */
struct Line {
    // The strings are borrowed. Inline tables may use c_str() of temporaries, because those live
    // until the whole run_lines() statement ends. A table stored in a variable needs literals or
    // named strings that outlive it.
    const char *cmd;
    const char *out;
    // Left out, it means that the line must print nothing on standard error; it does not mean "not
    // checked".
    const char *err = "";
};

void run_lines(BlockBackend *blk, const std::vector<Line> &lines)
{
    for (const Line &l : lines) {
        Result r = run(blk, l.cmd);
        EXPECT_EQ(r.out, l.out) << "line: " << l.cmd;
        if (l.err) {
            EXPECT_EQ(r.err, l.err) << "line: " << l.cmd;
        }
        // Refused and failed lines return false as well as successful ones, so the result does not
        // tell them apart. The captured text is what shows whether a command worked.
        EXPECT_FALSE(r.ret) << "line: " << l.cmd;
    }
}

/* The report of one transfer with the timings masked. */
std::string report(const char *op, int64_t total, int64_t offset, const char *size_text)
{
    // The total is printed on both sides of the slash, so a partial transfer does not match.
    // report("wrote", 1024, 512, "1 KiB") gives "wrote 1024/1024 bytes at offset 512", then "1
    // KiB, 1 ops; TIME".
    return std::string(op) + " " + std::to_string(total) + "/" + std::to_string(total) +
           " bytes at offset " + std::to_string(offset) + "\n" + size_text + ", 1 ops; TIME\n";
}

/* A backend over a new node that asks only for consistent reads, so that
 * writing commands have to widen its permissions. */
BlockBackend *backend_over(BlockDriverState *bs)
{
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    // A failed insertion aborts the program at once through error_abort, so callers get no backend
    // to check for failure.
    EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    // Drops the creator's reference and leaves the node to the backend. A test may keep using its
    // node pointer, but only until it releases the backend.
    bdrv_unref(bs);
    return blk;
}

class IoCmdsTest : public testing::Test {
protected:
    // Runs before every test of the fixture, so the initialisation has to tolerate being repeated
    // in one process. The helper test below needs no block layer and therefore uses plain TEST.
    void SetUp() override { testimg::init_block_layer(); }
};

TEST(IoCmdsHelpers, SizesAndTimesAsText)
{
    // Whole values print without a fraction. Others get three decimals with a binary unit, as 1536
    // / 1024 = "1.500 KiB", and six below 1 KiB. The pair 1023 and 1024 marks the change of unit.
    const struct {
        double value;
        const char *text;
    } sizes[] = {
        {0, "0 bytes"},
        {512, "512 bytes"},
        {1023, "1023 bytes"},
        {0.5, "0.500000 bytes"},
        {1024, "1 KiB"},
        {1536, "1.500 KiB"},
        {1048576, "1 MiB"},
        {1048576.0 * 1024 * 3 / 2, "1.500 GiB"},
        {1099511627776.0, "1 TiB"},
        {1125899906842624.0, "1 PiB"},
        {1152921504606846976.0 * 2, "2 EiB"},
    };
    for (const auto &c : sizes) {
        char buf[64];
        cvtstr(c.value, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.value;
    }

    // Below one second the readable form is in seconds with four decimals, while the parsable form
    // keeps h:mm:ss.hh. 3725 s is 1 h, 2 min and 5 s. Hundredths are cut, not rounded: 59.999999 s
    // stays 0:00:59.99 and does not become a full minute.
    const struct {
        time_t sec;
        suseconds_t usec;
        bool parsable;
        const char *text;
    } times[] = {
        {0, 12345, false, "0.0123 sec"},
        {0, 0, false, "0.0000 sec"},
        {0, 12345, true, "0:00:00.01"},
        {3725, 500000, false, "1:02:05.50"},
        {59, 999999, true, "0:00:59.99"},
    };
    for (const auto &c : times) {
        struct timeval tv = {c.sec, c.usec};
        char buf[64];
        timestr(&tv, buf, sizeof(buf), c.parsable);
        EXPECT_STREQ(buf, c.text) << c.sec << "." << c.usec;
    }
}

TEST_F(IoCmdsTest, InterpreterChecks)
{
    BlockBackend *blk = backend_over(mem_node_new(&memdrv_bytes, 1 << 20));
    // Named because the table below stores a pointer into it and is used in later statements;
    // c_str() of a temporary would dangle by then.
    const std::string read_report = report("read", 512, 0, "512 bytes");
    // with_blk picks between the shared backend and none at all. Count errors repeat the command
    // name as typed, so the short name "a" appears as "a" and not as "alloc". Errors of the
    // interpreter itself go to standard error, while a command's complaints about its argument
    // values go to standard output.
    const struct {
        bool with_blk;
        Line line;
    } cases[] = {
        {true, {"", ""}},
        {true, {"    ", ""}},
        {true, {"nosuch 1", "", "command \"nosuch\" not found\n"}},
        {false, {"read 0 512", "", "no file open, try 'help open'\n"}},
        {false, {"alloc 0", "", "no file open, try 'help open'\n"}},
        {true, {"alloc", "", "bad argument count 0 to alloc, expected between 1 and 2 arguments\n"}},
        {true, {"a 1 2 3", "", "bad argument count 3 to a, expected between 1 and 2 arguments\n"}},
        {true, {"read 0", "", "bad argument count 1 to read, expected at least 2 arguments\n"}},
        {true, {"break write_aio", "", "bad argument count 1 to break, expected 2 arguments\n"}},
        {true, {"flush now", "", "bad argument count 1 to flush, expected 0 arguments\n"}},
        /* Runs of spaces and the alternative name. */
        {true, {"read 0 512", read_report.c_str()}},
        {true, {"  r   0  512  ", read_report.c_str()}},
        /* Commands that run without a backend. */
        {false, {"help ?", "? [command] -- help for one or all commands\n"}},
        {false, {"help nosuch", "command nosuch not found\n"}},
        {false, {"help length", "length -- gets the length of the current file\n"}},
        {false, {"sleep 1x", "1x is not a valid number\n"}},
        {false, {"sleep -5", "-5 is not a valid number\n"}},
        {false, {"sleep 0", ""}},
        {false, {"sigraise 24", "signal argument '24' is too large to be a valid signal\n"}},
        {false, {"sigraise 1x",
                 "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x\n"}},
    };
    for (const auto &c : cases) {
        // Each case becomes a table of one line, because the backend is chosen per case.
        run_lines(c.with_blk ? blk : nullptr, {c.line});
    }
    blk_unref(blk);
}

/* A backend without a medium: the commands that work on the node itself say
 * so, the data commands fail with the request's error. */
TEST_F(IoCmdsTest, BackendWithoutMedium)
{
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    // The check for a medium reports on standard error. The zero write in the last entry gets as
    // far as the request, whose failure is printed on standard output like that of other requests.
    const char *none = "no medium inserted\n";
    const Line lines[] = {
        {"info", "", none},           {"alloc 0", "", none},
        {"map", "", none},            {"reopen -r", "", none},
        {"break write_aio a", "", none}, {"remove_break a", "", none},
        {"resume a", "", none},       {"wait_break a", "", none},
        {"write -z 0 512", "write failed: No medium found\n"},
    };
    for (const Line &l : lines) {
        run_lines(blk, {l});
    }
    blk_unref(blk);
}

TEST_F(IoCmdsTest, HelpAndCompletion)
{
    /* Every command once, in name order, then the closing line. */
    Result r = run(nullptr, "help");
    std::vector<std::string> lines;
    size_t pos = 0;
    // Collects newline-terminated lines. An unterminated tail would be dropped, so the count below
    // also proves that the help ends with a newline.
    for (size_t nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(r.out.substr(pos, nl - pos));
    }
    // 23 commands, an empty line and the closing line make 25. This has to be an ASSERT because
    // fixed positions are indexed below.
    ASSERT_EQ(lines.size(), 25u) << r.out;
    // A new command changes this list, both counts and possibly the fixed positions 1, 4, 11, 21,
    // 23 and 24, since the help is sorted by name.
    const char *names[] = {"abort",  "aio_flush", "aio_read", "aio_write", "alloc",
                           "break",  "discard",   "flush",    "help",      "info",
                           "length", "map",       "read",     "readv",     "remove_break",
                           "reopen", "resume",    "sigraise", "sleep",     "truncate",
                           "wait_break", "write", "writev"};
    for (size_t i = 0; i < 23; i++) {
        // Compares the text up to the first space, so an argument summary or description can
        // change without touching this loop.
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), names[i]) << lines[i];
    }
    EXPECT_EQ(lines[1], "aio_flush -- completes all outstanding aio requests");
    EXPECT_EQ(lines[4], "alloc offset [count] -- checks if offset is allocated in the file");
    EXPECT_EQ(lines[11], "map  -- prints the allocated areas of a file");
    EXPECT_EQ(lines[21], "write [-bcCfquz] [-P pattern] off len -- writes a number of bytes at a "
                         "specified offset");
    EXPECT_EQ(lines[23], "");
    EXPECT_EQ(lines[24], "Use 'help commandname' for extended help.");

    /* The one line as typed, then the long help. */
    r = run(nullptr, "help d");
    EXPECT_EQ(r.out, "d [-Cq] off len -- discards a number of bytes at a specified offset\n"
                     "\n"
                     " discards a range of bytes from the given offset\n"
                     "\n"
                     " Example:\n"
                     " 'discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
                     "\n"
                     " Discards a segment of the currently open file.\n"
                     " -C, -- report statistics in a machine parsable format\n"
                     " -q, -- quiet mode, do not show I/O statistics\n"
                     "\n");
    r = run(nullptr, "help sigraise");
    EXPECT_NE(r.out.find(" 'sigraise 15' - raises SIGTERM\n"), std::string::npos) << r.out;
    // The long texts of these commands are checked only for having an example section, not word by
    // word.
    for (const char *cmd : {"read", "readv", "write", "writev", "aio_read", "aio_write",
                            "reopen"}) {
        r = run(nullptr, std::string("help ") + cmd);
        EXPECT_NE(r.out.find("\n Example:\n"), std::string::npos) << cmd;
    }

    /* Completion offers names only, in table order. */
    auto complete = [](const char *input) {
        std::string got;
        // The callback has to convert to a plain function pointer and so cannot capture. The
        // result string travels through the opaque pointer instead. Each name is followed by a
        // space, so no match gives an empty string.
        yvorio_complete_command(
            input, [](const char *cmd, void *opaque) { *(std::string *)opaque += std::string(cmd) + " "; },
            &got);
        return got;
    };
    // Alternative names are not offered: "a" lists alloc but not "a" itself, and "?" completes to
    // nothing although find_command() knows it.
    EXPECT_EQ(complete("re"), "read readv remove_break reopen resume ");
    EXPECT_EQ(complete("a"), "abort aio_flush aio_read aio_write alloc ");
    EXPECT_EQ(complete("?"), "");
    EXPECT_EQ(complete("writev"), "writev ");

    // Lookup takes a full name or an alternative name. A mere prefix such as "wr" finds nothing,
    // unlike completion.
    EXPECT_STREQ(find_command("?")->name, "help");
    EXPECT_STREQ(find_command("w")->name, "write");
    EXPECT_EQ(find_command("wr"), nullptr);
}

TEST_F(IoCmdsTest, DataCommandsOnMemoryNode)
{
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 1 << 20);
    BlockBackend *blk = backend_over(bs);
    // Usage lines go to standard output after the options have been parsed. "read 0" fails the
    // interpreter's earlier count check and reports on standard error, but "read 0 512 1" passes
    // the minimum of two and gets this usage text from the command.
    const std::string usage_read = "read [-abCqv] [-P pattern [-s off] [-l len]] off len -- reads "
                                   "a number of bytes at a specified offset\n";
    const std::string usage_write = "write [-bcCfquz] [-P pattern] off len -- writes a number of "
                                    "bytes at a specified offset\n";
    const std::string usage_readv = "readv [-Cqv] [-P pattern] off len [len..] -- reads a number "
                                    "of bytes at a specified offset\n";
    const std::string usage_discard = "discard [-Cq] off len -- discards a number of bytes at a "
                                      "specified offset\n";
    const std::string wrote_4k = report("wrote", 4096, 0, "4 KiB");
    // Also expected for reads that verify only part of the data: -s and -l narrow the comparison,
    // while the transfer and its report still cover the full 4 KiB.
    const std::string read_4k = report("read", 4096, 0, "4 KiB");
    const std::string read_512 = report("read", 512, 0, "512 bytes");
    // The vector commands report the sum of their buffers at the first offset: 512 + 1024 = 1536
    // bytes.
    const std::string wrote_v = report("wrote", 1536, 4096, "1.500 KiB");
    const std::string read_v = report("read", 1536, 4096, "1.500 KiB");
    const std::string wrote_z = report("wrote", 512, 4096, "512 bytes");
    const std::string read_z = report("read", 512, 4096, "512 bytes");
    const std::string discard = report("discard", 4096, 8192, "4 KiB");
    const std::string read_1k = report("read", 1024, 0, "1 KiB");
    // 35 bytes make two rows of 16 and one of 3, which is printed without padding. Row 0x10 holds
    // 0xff from the write at 16, with bytes 17 to 24 overwritten by eight one-byte buffers of
    // 0x7a, so its text column is a dot, eight z and seven dots.
    const std::string dump = "00000000:  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  "
                             "AAAAAAAAAAAAAAAA\n"
                             "00000010:  ff 7a 7a 7a 7a 7a 7a 7a 7a ff ff ff ff ff ff ff  "
                             ".zzzzzzzz.......\n"
                             "00000020:  30 30 30  000\n" +
                             report("read", 35, 0, "35 bytes");

    // Order matters: the first write supplies the data that later reads verify. A pattern mismatch
    // adds a line but the report still follows. Vector data is read back with its buffers in the
    // other order (512 + 1k, then 1k + 512), since the split must not affect the bytes. The length
    // limit is 2^31 - 512 = 2147483136. 8E is 2^63 and does not fit a signed 64-bit number,
    // whereas 7E parses and fails the range check instead. The refused requests at 1M start
    // exactly at the end of the node.
    run_lines(blk, {
        {"write -P 0x5a 0 4k", wrote_4k.c_str()},
        {"read -P 0x5a 0 4k", read_4k.c_str()},
        {"read -P 90 -s 512 -l 512 0 4k", read_4k.c_str()},
        {"read -P 0x5b 0 4k", ("Pattern verification failed at offset 0, 4096 bytes\n" + read_4k).c_str()},
        {"read -P 0x5b -s 100 -l 10 0 4k",
         ("Pattern verification failed at offset 100, 10 bytes\n" + read_4k).c_str()},
        {"read -q -P 0x5a 0 4k", ""},
        {"read -C 0 512", "512,1,TIME\n"},
        {"read -p 0 1k", read_1k.c_str()},
        /* Hex dump: letters and digits as they are, anything else a dot. */
        {"write -q -P 0x41 0 16", ""},
        {"write -q -P 0xff 16 16", ""},
        {"writev -q -P 0x7a 17 1 1 1 1 1 1 1 1", ""},
        {"write -q -P 0x30 32 3", ""},
        {"read -v 0 35", dump.c_str()},
        /* Several buffers. */
        {"writev -P 0x11 4096 512 1k", wrote_v.c_str()},
        {"readv -P 0x11 4096 1k 512", read_v.c_str()},
        {"readv -P 0x12 4096 1k 512",
         ("Pattern verification failed at offset 4096, 1536 bytes\n" + read_v).c_str()},
        {"readv -q 4096 512", ""},
        /* Zero writes. */
        {"write -z 4096 512", wrote_z.c_str()},
        {"read -P 0 4096 512", read_z.c_str()},
        {"write -z -u -q 4096 512", ""},
        {"write -q -f 0 512", ""},
        {"discard 8k 4k", discard.c_str()},
        {"discard -C -q 8k 4k", ""},
        {"length", "1 MiB\n"},
        {"flush", ""},
        {"info", "format name: mem\nprotocol name: mem\n"},
        /* Empty transfers. */
        {"read 0 0", report("read", 0, 0, "0 bytes").c_str()},
        {"write -q 0 0", ""},
        {"readv -P 1 0 0 0", report("read", 0, 0, "0 bytes").c_str()},
        {"discard -q 0 0", ""},
        /* Option and argument errors. */
        {"write -P 256 0 512", "256 is not a valid pattern byte\n"},
        {"write -P 0x1g 0 512", "0x1g is not a valid pattern byte\n"},
        {"read -P -1 0 512", "-1 is not a valid pattern byte\n"},
        {"read 0 1x", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x\n"},
        {"read 0 8E", "Parsing error: argument too large -- 8E\n"},
        {"read 0 3G", "length cannot exceed 2147483136, given 3G\n"},
        {"write 0 2147483137", "length cannot exceed 2147483136, given 2147483137\n"},
        {"discard 0 2G", "length cannot exceed 2147483136, given 2G\n"},
        {"read -s 0 0 512", usage_read.c_str()},
        {"read -l 10 0 512", usage_read.c_str()},
        {"read -P 1 -s 600 0 512", "pattern verification range exceeds end of read data\n"},
        {"read -P 1 -l 600 0 512", "pattern verification range exceeds end of read data\n"},
        {"read -P 1 -s 8E 0 512", "Parsing error: argument too large -- 8E\n"},
        {"read -P 1 -s 500 -l 8E 0 512", "Parsing error: argument too large -- 8E\n"},
        {"read -P 1 -s 500 -l 7E 0 512", "pattern verification range exceeds end of read data\n"},
        {"read -x 0 512", usage_read.c_str(), nullptr},
        {"read 0 512 1", usage_read.c_str()},
        {"read -b 100 512", "100 is not a sector-aligned value for 'offset'\n"},
        {"read -b 0 100", "100 is not a sector-aligned value for 'count'\n"},
        {"write 0", "", "bad argument count 1 to write, expected at least 2 arguments\n"},
        {"write 0 512 512", usage_write.c_str()},
        {"write -b -z 0 512", "-b and -z cannot be specified at the same time\n"},
        {"write -f -b 0 512", "-f and -b or -c cannot be specified at the same time\n"},
        {"write -f -c 0 512", "-f and -b or -c cannot be specified at the same time\n"},
        {"write -u 0 512", "-u requires -z to be specified\n"},
        {"write -z -P 1 0 512", "-z and -P cannot be specified at the same time\n"},
        {"write -c 100 512", "100 is not a sector-aligned value for 'offset'\n"},
        {"write -c 0 100", "100 is not a sector-aligned value for 'count'\n"},
        {"readv 0", "", "bad argument count 1 to readv, expected at least 2 arguments\n"},
        {"readv -q 0 512x", "Parsing error: non-numeric argument, or extraneous/unrecognized "
                            "suffix -- 512x\n"},
        {"readv -q 0", usage_readv.c_str()},
        {"readv -q -v 512", usage_readv.c_str()},
        {"readv 0 3G", "Argument '3G' exceeds maximum size 2147483136\n"},
        {"readv 0 1G 1G", "The total number of bytes exceed the maximum size 2147483136\n"},
        {"writev -P 300 0 512", "300 is not a valid pattern byte\n"},
        {"discard 0 512 512", usage_discard.c_str()},
        {"discard -q 0x 512", "Parsing error: non-numeric argument, or extraneous/unrecognized "
                              "suffix -- 0x\n"},
        {"truncate 1x", "Parsing error: non-numeric argument, or extraneous/unrecognized "
                        "suffix -- 1x\n"},
        /* Requests the node refuses. */
        {"read 1M 512", "read failed: Input/output error\n"},
        {"readv 1M 512", "readv failed: Input/output error\n"},
        {"write 1M 512", "write failed: Input/output error\n"},
        {"writev 1M 512", "writev failed: Input/output error\n"},
        {"discard 1M 512", "discard failed: Input/output error\n"},
    });

    /* Failures of the node itself, with the system's text. */
    MemState *s = mem_state(bs);
    // The error number placed in the node's state comes back as the command's message, which shows
    // that it is carried through unchanged and not flattened to EIO.
    s->fail_read = ENOSPC;
    run_lines(blk, {{"read 0 512", "read failed: No space left on device\n"}});
    s->fail_write = EPERM;
    run_lines(blk, {{"writev 0 512", "writev failed: Operation not permitted\n"}});
    s->fail_write = EIO;
    // The asynchronous command itself stays silent. Its failure is printed while aio_flush
    // completes the request.
    run_lines(blk, {{"aio_write 0 512", ""},
                    {"aio_flush", "aio_write failed: Input/output error\n"}});
    s->fail_read = EIO;
    run_lines(blk, {{"aio_read 0 512", ""}, {"aio_flush", "readv failed: Input/output error\n"}});
    /* Failed asynchronous requests are counted as failed (and still free
     * their context, which the sanitizer build checks). */
    EXPECT_EQ(blk_get_stats(blk)->failed_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(blk_get_stats(blk)->failed_ops[BLOCK_ACCT_READ], 1u);
    blk_unref(blk);
}

TEST_F(IoCmdsTest, AsynchronousCommandsCompleteLaterAndCount)
{
    BlockDriverState *bs = mem_node_new(&memdrv_async, 1 << 20);
    BlockBackend *blk = backend_over(bs);
    BlockAcctStats *stats = blk_get_stats(blk);
    const std::string wrote = report("wrote", 1024, 512, "1 KiB");
    const std::string wrote_z = report("wrote", 512, 0, "512 bytes");
    const std::string read = report("read", 1024, 512, "1 KiB");
    // Offset 512 is 0x200. The byte 0x22 is a printable quote, but the text column keeps only
    // letters and digits, hence the dots.
    const std::string dump = "00000200:  22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22  "
                             "................\n";

    /* The request ends in a later poll: aio_flush waits for it. */
    Result r = run(blk, "aio_write -P 0x22 512 512 512");
    // Nothing may be printed yet. A report here would mean that the command had waited for its own
    // request.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Each aio_flush prints the report of the request queued before it. With -q the
    // machine-readable line of -C is suppressed too, so that flush prints nothing. The lines from
    // "-z supports only" onwards are refused before a request is queued and need no flush.
    run_lines(blk, {
        {"aio_flush", wrote.c_str()},
        {"aio_read -P 0x22 512 1k", ""},
        {"aio_flush", read.c_str()},
        {"aio_read -P 0x23 512 1k", ""},
        {"aio_flush", ("Pattern verification failed at offset 512, 1024 bytes\n" + read).c_str()},
        {"aio_read -v 512 16", ""},
        {"aio_flush", (dump + report("read", 16, 512, "16 bytes")).c_str()},
        {"aio_read -q -C 512 1k", ""},
        {"aio_flush", ""},
        {"aio_write -C 512 1k", ""},
        {"aio_flush", "1024,1,TIME\n"},
        {"aio_write -z -u 0 512", ""},
        {"aio_flush", wrote_z.c_str()},
        {"read -q -P 0 0 512", ""},
        {"aio_write -z 0 512 512", "-z supports only a single length parameter\n"},
        {"aio_write -u 0 512", "-u requires -z to be specified\n"},
        {"aio_write -z -P 3 0 512", "-z and -P cannot be specified at the same time\n"},
        {"aio_write -z 0 3G", "length cannot exceed 2147483136, given 3G\n"},
        {"aio_write -P 256 0 512", "256 is not a valid pattern byte\n"},
        {"aio_read 0", "", "bad argument count 1 to aio_read, expected at least 2 arguments\n"},
        {"aio_read -v 0", "aio_read [-Ciqv] [-P pattern] off len [len..] -- asynchronously reads "
                          "a number of bytes\n"},
    });
    // The refusals above, such as clashing options, a bad pattern byte or an over-long -z length,
    // do not touch these counters. Injection with -i and unusable buffer lengths do, as the next
    // table shows.
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_READ], 0u);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_WRITE], 0u);

    /* Requests refused before they start count as invalid. */
    run_lines(blk, {
        {"aio_read -i 0 512", "injecting invalid read request\n"},
        {"aio_read 0 3G", "Argument '3G' exceeds maximum size 2147483136\n"},
        {"aio_write -i 0 512", "injecting invalid write request\n"},
        {"aio_write 0 1x", "Parsing error: non-numeric argument, or extraneous/unrecognized "
                           "suffix -- 1x\n"},
    });
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_WRITE], 2u);
    // Four aio_read requests completed, including the one whose pattern did not match, and three
    // aio_write requests. The seven flushes are the seven aio_flush lines. The synchronous read in
    // the table adds nothing.
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_READ], 4u);
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_WRITE], 3u);
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_FLUSH], 7u);
    blk_unref(blk);
}

TEST_F(IoCmdsTest, MisalignedBuffersCarryTheData)
{
    BlockBackend *blk = backend_over(mem_node_new(&memdrv_aligned, 1 << 20));
    // The switch is a global that outlives this test, so it is put back below; otherwise later
    // tests would run with it on. run_lines() uses only EXPECT checks, so a mismatch does not skip
    // the reset.
    yvorio_misalign = true;
    // Covers the plain, vector and asynchronous paths. The vector data is written as 512 + 3584
    // and read as 1k + 3k, both 4 KiB. The last read checks that the upper half of the first write
    // is still intact after the neighbouring ones.
    run_lines(blk, {
        {"write -q -P 0x61 0 8k", ""},
        {"read -q -P 0x61 0 8k", ""},
        {"writev -q -P 0x62 8k 512 3584", ""},
        {"readv -q -P 0x62 8k 1k 3k", ""},
        {"aio_write -q -P 0x63 12k 4k", ""},
        {"aio_read -q -P 0x63 12k 4k", ""},
        {"aio_flush", ""},
        {"read -q -P 0x61 4k 4k", ""},
    });
    yvorio_misalign = false;
    blk_unref(blk);
}

TEST_F(IoCmdsTest, AllocationQueries)
{
    BlockBackend *blk = backend_over(mem_format_new(64 * 1024, nullptr));
    // alloc looks at 512 bytes when no count is given. For "alloc 28k 8k" the allocated part ends
    // at 32k, so 4096 of 8192 bytes count. map joins neighbouring areas of the same state, and its
    // lines add up to the image length: 32 + 16 + 4 + 12 = 64 KiB.
    run_lines(blk, {
        {"map", "64 KiB (0x10000) bytes not allocated at offset 0 bytes (0x0)\n"},
        {"alloc 0", "0/512 bytes allocated at offset 0 bytes\n"},
        {"write -q 0 32k", ""},
        {"map", "32 KiB (0x8000) bytes     allocated at offset 0 bytes (0x0)\n"
                "32 KiB (0x8000) bytes not allocated at offset 32 KiB (0x8000)\n"},
        {"alloc 0", "512/512 bytes allocated at offset 0 bytes\n"},
        {"a 0 64k", "32768/65536 bytes allocated at offset 0 bytes\n"},
        {"alloc 28k 8k", "4096/8192 bytes allocated at offset 28 KiB\n"},
        /* The end of the image shortens the count. */
        {"alloc 60k 8k", "0/4096 bytes allocated at offset 60 KiB\n"},
        {"alloc 1x", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- "
                     "1x\n"},
        {"alloc 0 8E", "Parsing error: argument too large -- 8E\n"},
        {"write -q 48k 4k", ""},
        {"map", "32 KiB (0x8000) bytes     allocated at offset 0 bytes (0x0)\n"
                "16 KiB (0x4000) bytes not allocated at offset 32 KiB (0x8000)\n"
                "4 KiB (0x1000) bytes     allocated at offset 48 KiB (0xc000)\n"
                "12 KiB (0x3000) bytes not allocated at offset 52 KiB (0xd000)\n"},
        {"info", "format name: memfmt\ncluster size: 4 KiB\nvm state offset: 0 bytes\n"},
    });
    blk_unref(blk);

    /* An image of no length has nothing to map. */
    blk = backend_over(mem_format_new(0, nullptr));
    run_lines(blk, {{"map", ""}, {"length", "0 bytes\n"}});
    blk_unref(blk);
}

TEST_F(IoCmdsTest, WritingCommandsWidenPermissions)
{
    BlockBackend *blk = backend_over(mem_node_new(&memdrv_bytes, 1 << 20));
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    // The starting point: the backend may not write yet. The read that follows must leave it so.
    EXPECT_EQ(perm & BLK_PERM_WRITE, 0u);
    run_lines(blk, {{"read -q 0 512", ""}});
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm & BLK_PERM_WRITE, 0u);
    run_lines(blk, {{"write -q 0 512", ""}});
    blk_get_perm(blk, &perm, &shared);
    // An exact comparison: the write adds the write permission and nothing else, and what is
    // shared with other users stays as it was.
    EXPECT_EQ(perm, (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE));
    EXPECT_EQ(shared, (uint64_t)BLK_PERM_ALL);
    blk_unref(blk);

    /* A read-only node refuses; the command does not run. */
    BlockDriverState *bs = mem_node_new(&memdrv_bytes, 1 << 20, 0);
    blk = backend_over(bs);
    // One synchronous write, one discard, one asynchronous write and one resize, as each has to be
    // stopped before its own code runs.
    for (const char *cmd : {"write 0 512", "discard 0 512", "aio_write 0 512", "truncate 1M"}) {
        Result r = run(blk, cmd);
        EXPECT_EQ(r.out, "") << cmd;
        // Searched for as a part, because the wording around it comes from the block layer.
        EXPECT_NE(r.err.find("read-only"), std::string::npos) << cmd << ": " << r.err;
        EXPECT_FALSE(r.ret);
    }
    // Shows that the refusal came before the driver: not a single call reached the node.
    EXPECT_TRUE(mem_calls(bs).empty());
    blk_unref(blk);
}

TEST_F(IoCmdsTest, DebugFilterBreakpoints)
{
    char *dir = testimg::make_temp_dir("iocmds-dbg-XXXXXX");
    ASSERT_NE(dir, nullptr);
    std::string image = std::string(dir) + "/img.raw";
    {
        // A zeroed 64 KiB host file for the filter to sit on. The block frees the buffer as soon
        // as the file is written.
        std::vector<char> zeros(64 * 1024, 0);
        ASSERT_TRUE(g_file_set_contents(image.c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
    }
    // The dotted keys describe three layers: raw on top, blkdebug as its "file" child, and the
    // host file as the "image" child of blkdebug. Breakpoint commands given to the top node have
    // to find their way down to the filter.
    YDict *o = ydict_new();
    ydict_put_str(o, "file.driver", "blkdebug");
    ydict_put_str(o, "file.image.driver", "file");
    ydict_put_str(o, "file.image.filename", image.c_str());
    ydict_put_str(o, "driver", "raw");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << testsupport::take_error(err);
    BlockBackend *blk = backend_over(bs);

    const std::string wrote = report("wrote", 512, 0, "512 bytes");
    /* The request stops at the breakpoint, during aio_write or later. */
    run_lines(blk, {{"break write_aio w1", ""}});
    // This must be the asynchronous command. A synchronous write would wait for a request that
    // only a later "resume" line can release, and the test would hang.
    Result a = run(blk, "aio_write -P 0x44 0 512");
    Result b = run(blk, "wait_break w1");
    EXPECT_EQ(a.out + b.out, "blkdebug: Suspended request 'w1'\n");
    // The resume has to come before aio_flush, which waits for the suspended request. The
    // synchronous write after remove_break also serves as a check: with w2 still set it would stop
    // and not return.
    run_lines(blk, {
        {"resume w1", "blkdebug: Resuming request 'w1'\n"},
        {"aio_flush", wrote.c_str()},
        {"read -q -P 0x44 0 512", ""},
        /* A removed breakpoint stops nothing. */
        {"break write_aio w2", ""},
        {"remove_break w2", ""},
        {"write -q 0 512", ""},
        {"break no_such_event t", "Could not set breakpoint: No such file or directory\n"},
        {"remove_break nothing", "Could not remove breakpoint nothing: No such file or directory\n"},
        {"resume nothing", "Could not resume request: No such file or directory\n"},
        {"info", "format name: raw\n"},
    });
    // The image is closed before its directory is removed.
    blk_unref(blk);
    testimg::remove_temp_dir(dir);

    /* Without the filter in the chain. */
    blk = backend_over(mem_node_new(&memdrv_bytes, 4096));
    // "Operation not supported" means that no layer handles breakpoints. With the filter present,
    // an unknown event or tag gives "No such file or directory" instead.
    run_lines(blk, {
        {"break write_aio t", "Could not set breakpoint: Operation not supported\n"},
        {"resume t", "Could not resume request: Operation not supported\n"},
    });
    blk_unref(blk);
}

class IoCmdsQcow2Test : public testimg::Qcow2ImageTest {
protected:
    const char *dir_pattern() const override { return "iocmds-qcow2-XXXXXX"; }

    // Owned by the fixture. It is null until a test opens an image, and a test that opens its own
    // stores the backend here so that it is released even after a failed ASSERT.
    BlockBackend *blk = nullptr;

    // Returns void because ASSERT macros need that. They leave only this function, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void open_image()
    {
        std::string f = path("a.qcow2");
        // An empty string means success; otherwise the text says what went wrong and shows up in
        // the failure message.
        ASSERT_EQ(create(f, "size=1M"), "");
        std::string msg;
        blk = open(f, BDRV_O_READ_WRITE, &msg);
        ASSERT_NE(blk, nullptr) << msg;
    }

    void TearDown() override
    {
        // Still null when creating or opening the image failed.
        if (blk) {
            blk_unref(blk);
        }
        // Comes last, so that the image is closed before the base class cleans up.
        testimg::Qcow2ImageTest::TearDown();
    }
};

TEST_F(IoCmdsQcow2Test, ImageCommands)
{
    ASSERT_NO_FATAL_FAILURE(open_image());
    const std::string wrote_64k = report("wrote", 65536, 0, "64 KiB");
    const std::string read_64k = report("read", 65536, 0, "64 KiB");
    const std::string wrote_vm = report("wrote", 1024, 512, "1 KiB");
    const std::string read_vm = report("read", 1024, 512, "1 KiB");

    Result r = run(blk, "info");
    // Compares only the part before the driver's own section. Were the heading missing, find()
    // would yield npos and the whole output would be compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("Format specific information:\n")),
              "format name: qcow2\ncluster size: 64 KiB\nvm state offset: 512 MiB\n")
        << r.out;
    EXPECT_NE(r.out.find("Format specific information:\n    compat: 1.1\n"), std::string::npos)
        << r.out;

    // A write without -P fills with 0xcd, which the following read verifies. The driver's line has
    // no newline at its end, so the report continues on the same line. Allocated bytes are one
    // compressed 64 KiB cluster and 512 KiB of data: 65536 + 524288 = 589824. After the VM-state
    // write at 512, the guest data at 512 must still read 0xcd.
    run_lines(blk, {
        {"map", "1 MiB (0x100000) bytes not allocated at offset 0 bytes (0x0)\n"},
        /* The driver's own lines come first. */
        {"write -c 0 64k",
         ("qcow2_co_pwritev_compressed \nbytes:65536 ... cluster_size:65536" + wrote_64k).c_str()},
        {"read -P 0xcd 0 64k", read_64k.c_str()},
        {"write -P 0x77 512k 512k", report("wrote", 524288, 524288, "512 KiB").c_str()},
        {"map", "64 KiB (0x10000) bytes     allocated at offset 0 bytes (0x0)\n"
                "448 KiB (0x70000) bytes not allocated at offset 64 KiB (0x10000)\n"
                "512 KiB (0x80000) bytes     allocated at offset 512 KiB (0x80000)\n"},
        {"alloc 0 1M", "589824/1048576 bytes allocated at offset 0 bytes\n"},
        /* VM state lives apart from the guest data. */
        {"write -b -P 0x33 512 1k", wrote_vm.c_str()},
        {"read -b -P 0x33 512 1k", read_vm.c_str()},
        {"read -q -P 0xcd 512 1k", ""},
        {"write -z -u 512k 64k", report("wrote", 65536, 524288, "64 KiB").c_str()},
        {"read -q -P 0 512k 64k", ""},
        {"truncate 2M", ""},
        {"length", "2 MiB\n"},
        {"t 3M", ""},
        {"l", "3 MiB\n"},
        {"truncate 1M", ""},
        {"length", "1 MiB\n"},
        {"flush", ""},
    });
}

/* The VM-state area runs from the VM-state offset (512 MiB here) to the end
 * of the largest L1 table (2^22 entries of 512 MiB): a request outside it
 * is refused and writes nothing; one at its very end works. */
TEST_F(IoCmdsQcow2Test, VmStateRequestsStayInTheirArea)
{
    ASSERT_NO_FATAL_FAILURE(open_image());
    // 2^22 entries of 2^29 bytes cover 2^51 bytes. The first 2^29 lie before the VM state, so what
    // is left is the length of its area.
    const int64_t area = (int64_t(1) << 51) - (int64_t(1) << 29);
    // The last 512 bytes of the area. A request of 1k from here starts inside and ends 512 bytes
    // too far, so it has to be refused as a whole.
    const std::string last = std::to_string(area - 512);
    const std::string past = std::to_string(area);
    const std::string efbig = std::string("failed: ") + strerror(EFBIG) + "\n";
    // The first offset is 2^61 - 2^29. Adding the VM-state offset gives 2^61, which is L1 index
    // 2^32; cut to 32 bits that is 0, the entry of the guest's own first data. So guest offset 0
    // is read again after the refusals, and map must still show a single allocated cluster. The
    // final lines do the same around the valid write at the end of the area.
    run_lines(blk, {
        {"write -q -P 0x11 0 64k", ""},
        /* Offsets whose L1 index would be cut to an int, or lie past the
         * table, or whose sum with the VM-state offset would overflow. */
        {"write -b -P 0x55 2305843008676823040 512", ("write " + efbig).c_str()},
        {"read -b 4611685468671574016 512", ("read " + efbig).c_str()},
        {"write -b 07.99E 64k", ("write " + efbig).c_str()},
        {("write -b -P 0x55 " + past + " 512").c_str(), ("write " + efbig).c_str()},
        {("write -b -P 0x55 " + std::to_string(area - 512) + " 1k").c_str(),
         ("write " + efbig).c_str()},
        {"read -q -P 0x11 0 64k", ""},
        {"map", "64 KiB (0x10000) bytes     allocated at offset 0 bytes (0x0)\n"
                "960 KiB (0xf0000) bytes not allocated at offset 64 KiB (0x10000)\n"},
        {("write -q -b -P 0x66 " + last + " 512").c_str(), ""},
        {("read -q -b -P 0x66 " + last + " 512").c_str(), ""},
        {"read -q -P 0x11 0 64k", ""},
    });
}

/* Dropping a large sparse range (a shrink, a discard) makes no L2 tables for
 * the parts that have none: a handful of writes, not one table per 512 MiB. */
TEST_F(IoCmdsQcow2Test, DroppingASparseRangeMakesNoTables)
{
    ASSERT_NO_FATAL_FAILURE(open_image());
    // Growing to 1 TiB and writing at 0 and at 512G leaves data in two of the 2048 ranges of 512
    // MiB that an L2 table can cover.
    run_lines(blk, {
        {"write -q -P 0x42 0 64k", ""},
        {"truncate 1T", ""},
        {"write -q -P 0x43 512G 64k", ""},
    });
    // Created after the setup, so that only the discard and the shrink are measured.
    hostfault::Scope calls;
    run_lines(blk, {
        {"discard -q 1G 1G", ""},
        {"truncate 512k", ""},
    });
    // The shrink alone passes about 2048 ranges of 512 MiB. A table written for each would go far
    // beyond 64, while the few real updates stay below it. Both kinds of positioned write are
    // added up, as either may be used.
    EXPECT_LT(calls.calls(hostfault::PWRITE) + calls.calls(hostfault::PWRITEV), 64);
    // The data below the new end must survive the shrink.
    run_lines(blk, {
        {"length", "512 KiB\n"},
        {"read -q -P 0x42 0 64k", ""},
    });
}

/* A resize waits for the requests in flight: one that allocates while the
 * image shrinks and grows again must not lose its metadata. */
TEST_F(IoCmdsQcow2Test, TruncateWaitsForRequestsInFlight)
{
    ASSERT_NO_FATAL_FAILURE(open_image());
    // Whether a request is really in the middle of allocating when the resize comes depends on
    // timing, so the sequence is repeated many times.
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        // No aio_flush stands between the writes and the resizes, so both requests may still be
        // running. They end at 128k and 260k, below the smallest size of 512k, so the shrink has
        // no right to drop their data.
        run_lines(blk, {
            {"aio_write -q -z 64k 64k", ""},
            {"aio_write -q -P 0x21 256k 4k", ""},
            {"truncate 512k", ""},
            {"truncate 1G", ""},
            {"aio_flush", ""},
        });
        BdrvCheckResult res = {};
        // A mode of 0 repairs nothing, so damage is reported and not hidden. ASSERT stops at the
        // first bad round, before later rounds blur its traces.
        ASSERT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        ASSERT_EQ(res.corruptions, 0);
        // Returns to 1 MiB so that each round starts from the same size.
        run_lines(blk, {{"read -q -P 0x21 256k 4k", ""}, {"truncate 1M", ""}});
    }
}

/* A flush that fails is reported by both flush commands, and accounted. */
TEST_F(IoCmdsTest, FailedFlushesAreReported)
{
    char *dir = testimg::make_temp_dir("iocmds-flush-XXXXXX");
    std::string file = std::string(dir) + "/disk.raw";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), std::string(65536, 'x').c_str(), 65536,
                                    nullptr));
    std::string msg;
    BlockBackend *blk = testimg::open_backend(file, "raw", BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    const std::string eio = std::string(" failed: ") + strerror(EIO) + "\n";
    {
        // The inner block limits the fault injection to these commands; closing the backend and
        // removing the files run without it.
        hostfault::Scope faults;
        for (const char *cmd : {"flush", "aio_flush"}) {
            SCOPED_TRACE(cmd);
            // Makes the first matching call fail. Both kinds of sync are named because the test
            // does not depend on which one the file driver uses.
            faults.fail_nth(hostfault::bit(hostfault::FSYNC) | hostfault::bit(hostfault::FDATASYNC),
                            1, EIO);
            // The write comes first so that the flush has something to bring to disk.
            run_lines(blk, {
                {"write -q 0 4k", ""},
                {cmd, (cmd + eio).c_str()},
            });
            // Makes sure that the error came from the injected fault and not from elsewhere.
            EXPECT_TRUE(faults.fired());
        }
        faults.reset();
        // With the fault gone both commands succeed silently, so the earlier failure does not
        // stick to the backend.
        run_lines(blk, {{"flush", ""}, {"aio_flush", ""}});
    }
    const BlockAcctStats *stats = blk_get_stats(blk);
    // Four flush commands ran, but only the two aio_flush ones are accounted: one failed and one
    // succeeded. The plain flush leaves no trace in either counter.
    EXPECT_EQ(stats->failed_ops[BLOCK_ACCT_FLUSH], 1u);
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_FLUSH], 1u);
    blk_unref(blk);
    testimg::remove_temp_dir(dir);
}

TEST_F(IoCmdsQcow2Test, Reopen)
{
    ASSERT_NO_FATAL_FAILURE(open_image());
    const std::string usage = "reopen [(-r|-w)] [-c cache] [-o options] -- reopens an image with "
                              "new options\n";

    // The write widens the backend's permissions first, so that the read-only reopen has a write
    // permission to give up.
    run_lines(blk, {
        {"write -q -P 0x21 0 4k", ""},
        {"reopen -r", ""},
        {"read -q -P 0x21 0 4k", ""},
    });
    EXPECT_TRUE(blk_is_read_only(blk));
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    // Both kinds of write permission must be gone, since a read-only image cannot grant them.
    EXPECT_EQ(perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED), 0u);
    Result r = run(blk, "write 0 512");
    EXPECT_EQ(r.out, "");
    // Only that something is reported, not its wording.
    EXPECT_NE(r.err, "");

    run_lines(blk, {
        {"reopen -w", ""},
        {"write -q -P 0x22 0 4k", ""},
        {"read -q -P 0x22 0 4k", ""},
        {"reopen -o lazy-refcounts=on", ""},
    });
    // The option reached the driver's live state and was not merely accepted by the parser.
    EXPECT_TRUE(qcow2_state(blk_bs(blk))->use_lazy_refcounts);

    EXPECT_TRUE(blk_enable_write_cache(blk));
    run_lines(blk, {{"reopen -c writethrough", ""}});
    EXPECT_FALSE(blk_enable_write_cache(blk));
    run_lines(blk, {{"reopen -c writeback", ""}});
    EXPECT_TRUE(blk_enable_write_cache(blk));

    /* The write cache of a backend with a device stays as it is. */
    int dev;
    // The variable serves only as an identity. The same address has to be passed when detaching,
    // and its value is not used.
    blk_attach_dev_legacy(blk, &dev);
    r = run(blk, "reopen -c writethrough");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Cannot change cache.writeback: Device attached\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(blk_enable_write_cache(blk));
    // Accepted despite the device, because it asks for the setting already in force.
    run_lines(blk, {{"reopen -c writeback", ""}});
    blk_detach_dev(blk, &dev);

    const struct {
        const char *cmd;
        const char *err_part;
    } errors[] = {
        {"reopen -r -w", "Only one -r/-w option may be given\n"},
        {"reopen -w -w", "Only one -r/-w option may be given\n"},
        {"reopen -c bogus", "Invalid cache option: bogus\n"},
        {"reopen -o lazy-refcounts=maybe", "lazy-refcounts"},
    };
    for (const auto &e : errors) {
        r = run(blk, e.cmd);
        EXPECT_EQ(r.out, "") << e.cmd;
        // Searches for the telling part, as the option parser and the driver may add text around
        // it.
        EXPECT_NE(r.err.find(e.err_part), std::string::npos) << e.cmd << ": " << r.err;
    }
    /* None of the refused lines changed anything, and the options of a
     * refused line are not kept for the next one. */
    EXPECT_FALSE(blk_is_read_only(blk));
    // Wrong usage changes nothing, and "reopen" without options keeps the current settings: the
    // write still works and lazy refcounts stay on below.
    run_lines(blk, {
        {"reopen extra", usage.c_str()},
        {"reopen -x", usage.c_str(), nullptr},
        {"reopen", ""},
        {"write -q -P 0x23 0 4k", ""},
    });
    EXPECT_TRUE(qcow2_state(blk_bs(blk))->use_lazy_refcounts);
    run_lines(blk, {{"reopen -o lazy-refcounts=off", ""}});
    EXPECT_FALSE(qcow2_state(blk_bs(blk))->use_lazy_refcounts);
}

/* qcow2 over the debug filter: the first write of a new image reaches the
 * filter only after the driver has read its metadata, so wait_break has to
 * poll for it (the suspension is printed by one of the two lines). */
TEST_F(IoCmdsQcow2Test, WaitBreakPollsForTheSuspension)
{
    std::string f = path("d.qcow2");
    ASSERT_EQ(create(f, "size=1M"), "");
    // Same layering as in the raw test, but with qcow2 on top, so the filter sees metadata traffic
    // as well as the guest's data.
    YDict *o = ydict_new();
    ydict_put_str(o, "file.driver", "blkdebug");
    ydict_put_str(o, "file.image.driver", "file");
    ydict_put_str(o, "file.image.filename", f.c_str());
    ydict_put_str(o, "driver", "qcow2");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << testsupport::take_error(err);
    // Stored in the fixture member, so TearDown() releases it.
    blk = backend_over(bs);

    run_lines(blk, {{"break pwritev w1", ""}});
    Result a = run(blk, "aio_write -P 0x55 64k 4k");
    Result b = run(blk, "wait_break w1");
    EXPECT_EQ(a.out + b.out, "blkdebug: Suspended request 'w1'\n");
    // wait_break only waits; the request stays suspended until the resume below.
    EXPECT_TRUE(bdrv_debug_is_suspended(blk_bs(blk), "w1"));
    run_lines(blk, {
        {"resume w1", "blkdebug: Resuming request 'w1'\n"},
        {"aio_flush", report("wrote", 4096, 65536, "4 KiB").c_str()},
        {"read -q -P 0x55 64k 4k", ""},
    });
}

TEST_F(IoCmdsTest, ProcessCommands)
{
    /* sleep waits on the main loop for at least its time. */
    const gint64 start = g_get_monotonic_time();
    run_lines(nullptr, {{"sleep 30", ""}});
    // The clock counts microseconds, so 30 ms is 30 * 1000. There is no upper bound, since a
    // loaded machine may take longer.
    EXPECT_GE(g_get_monotonic_time() - start, 30 * 1000);

    // A handler lambda without captures can reach a static but not a local variable, and this type
    // may be written from a signal handler.
    static volatile sig_atomic_t raised;
    raised = 0;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int sig) { raised = sig; };
    sigaction(SIGUSR1, &sa, &old);
    // The number is written out as 10, which is SIGUSR1 on common Linux platforms; the check below
    // relies on it.
    run_lines(nullptr, {{"sigraise 10", ""}});
    // The old action is restored before the result is checked, so the handler does not stay in
    // place for later tests.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(raised, SIGUSR1);

    // The child process runs the test binary afresh instead of going on from a plain fork, which
    // matters when the block layer has threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The commands end the process, so they have to run in a child. The empty pattern accepts
    // whatever is printed on standard error; only the signal counts.
    EXPECT_EXIT(yvorio_command(nullptr, "abort"), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(yvorio_command(nullptr, "sigraise 15"), testing::KilledBySignal(SIGTERM), "");
}

} // namespace
