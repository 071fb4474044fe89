/*
 * Exercises the logging library: turning item names into a mask, the usage text, the address
 * filter and the log file. The first tests are tables that send one input after another through a
 * single call. Log state belongs to the process, not to a test: a filter stays until the next row
 * replaces it, and the file tests use a fixture that closes the log and clears the level
 * afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "yvor/osdep.h"

#include "yvor/error.h"
#include "yvor/log.h"

TEST(LogMask, StringsTable)
{
    int all = 0;
    // The item table ends at the entry whose mask is zero. The union collected here is what the
    // word "all" has to give.
    for (const YVORLogItem *item = yvor_log_items; item->mask; item++) {
        all |= item->mask;
    }
    // One unknown part makes the whole result zero, whichever side it stands on; the bits of the
    // good parts are not returned. In the first row exec gives 0x20 and cpu 0x100, together 0x120.
    const struct {
        const char *text;
        int mask;
    } cases[] = {
        {"cpu,exec", 0x120},
        {"cpu,nosuchitem", 0},
        {"nosuchitem,cpu", 0},
        {"op_ind", 0x10000},
        {"guest_errors,nochain", 0x2800},
        {"all", all},
        {"trace:yvor_*", LOG_TRACE_EVENTS},
        {"exec,trace:yvor_*", 0x20 | LOG_TRACE_EVENTS},
        {"trace:", 0},   /* a pattern needs at least one character */
        {"CPU", 0},      /* names are matched exactly */
        {"cpu,", 0},     /* an empty part names no item */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yvor_str_to_log_mask(c.text), c.mask) << c.text;
    }
    // Pins the union itself, so an item added with a bit of its own shows up here even though the
    // "all" row follows the table.
    EXPECT_EQ(all, 0x17f7f);
}

TEST(LogUsage, ListsItemsThenTraceLine)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    yvor_print_log_usage(f);
    // The stream may still hold text back, and buf and len are only final once it is closed. The
    // buffer then belongs to the caller, hence the free below.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    // With position 0, rfind can match only at the very start, so this tests a prefix.
    EXPECT_EQ(text.rfind("Log items (comma separated):\n"
                         "out_asm         show generated host assembly code for each compiled TB\n",
                         0),
              0u);
    EXPECT_NE(text.find("guest_errors    log when the guest OS does something invalid (eg "
                        "accessing a\nnon-existent register)\n"),
              std::string::npos);
    const std::string tail = "nochain         do not chain compiled TBs so that \"exec\" and "
                             "\"cpu\" show\ncomplete traces\n"
                             "trace:PATTERN   enable trace events\n"
                             "\nUse \"-d trace:help\" to get a list of trace events.\n\n";
    // Must be fatal: with a shorter text the subtraction below would wrap and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

namespace {

struct FilterCase {
    const char *spec;
    const char *error;              /* null: accepted */
    std::vector<uint64_t> inside;
    std::vector<uint64_t> outside;
};

} // namespace

TEST(AddressFilter, StringsTable)
{
    const uint64_t max = UINT64_MAX;
    // Ranges include both ends. start+len ends at start+len-1, so 0x1000+0x10 stops at 0x100f;
    // start-len ends at start, so 0x1000-0x10 begins at 0xff1. A length of zero is refused, as is
    // a range that leaves 64 bits: 0xffffffffffffffff+1 still fits, +2 does not.
    const FilterCase cases[] = {
        {"0x1000+0x10", nullptr, {0x1000, 0x100f}, {0xfff, 0x1010}},
        {"0x1000-0x10", nullptr, {0xff1, 0x1000}, {0xff0, 0x1001}},
        {"3..5", nullptr, {3, 5}, {2, 6}},
        {"010..0x9", nullptr, {8, 9}, {7, 10}},   /* octal and hex prefixes */
        {"1..2,10+1", nullptr, {1, 2, 10}, {0, 3, 9, 11}},
        {"0xffffffffffffffff+1", nullptr, {max}, {max - 1}},
        {"0-1", nullptr, {0}, {1}},
        {"5..3", "Invalid range", {}, {}},
        {"0+0", "Invalid range", {}, {0, 1, max}},     /* not "everything" */
        {"7-0", "Invalid range", {}, {}},
        {"0xffffffffffffffff+2", "Invalid range", {}, {0, max}}, /* wraps */
        {"0-2", "Invalid range", {}, {0, max}},                  /* wraps */
        {"5", "Bad range specifier", {}, {5}},
        {"", nullptr, {}, {0, 1}},                    /* empty filter: nothing */
        {"zz+5", "Invalid number to the left of +5", {}, {}},
        {"5+zz", "Invalid number to the right of +zz", {}, {}},
        {"5 +1", "Invalid number to the left of +1", {}, {}},
        {"1..", "Invalid number to the right of ..", {}, {}},
        {"1+99999999999999999999", "Invalid number to the right of +99999999999999999999", {}, {}},
        /* The first error stops; ranges before it stay. */
        {"1..2,x,8..9", "Bad range specifier", {1, 2}, {8, 9}},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.spec);
        Error *err = nullptr;
        yvor_set_dfilter_ranges(c.spec, &err);
        if (c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
        }
        for (uint64_t a : c.inside) {
            EXPECT_TRUE(yvor_log_in_addr_range(a)) << a;
        }
        // Checked after refused texts too, so a failed call may not let in addresses it never
        // accepted.
        for (uint64_t a : c.outside) {
            EXPECT_FALSE(yvor_log_in_addr_range(a)) << a;
        }
    }
}

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/yvor-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        yvor_log_close();
        yvor_loglevel = 0;
        // rmdir takes only an empty directory, so the files go first. The directory reader leaves
        // out the "." and ".." entries.
        GDir *d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char *name = g_dir_read_name(d)) {
            unlink((dir_ + "/" + name).c_str());
        }
        g_dir_close(d);
        rmdir(dir_.c_str());
    }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

} // namespace

TEST_F(LogFile, PercentDBecomesThePidAndOpensTheLog)
{
    EXPECT_EQ(yvor_log("before %d\n", 1), 0); /* closed: nothing written */
    std::string pattern = dir_ + "/log-%d.txt";
    yvor_set_log_filename(pattern.c_str(), &error_abort);
    // The test sets no level itself; naming a log file is enough to switch this bit on.
    EXPECT_EQ(yvor_loglevel & LOG_TRACE_EVENTS, LOG_TRACE_EVENTS);
    EXPECT_EQ(yvor_log("line %d\n", 2), 7);
    // The file is read while the log is still open, so buffered text has to be pushed out first.
    // Further down, closing the log does the same job.
    yvor_log_flush();
    std::string path = dir_ + "/log-" + std::to_string(getpid()) + ".txt";
    EXPECT_EQ(Read(path), "line 2\n");

    /* Reopening on the same name appends. */
    yvor_set_log_filename(pattern.c_str(), &error_abort);
    yvor_log("line 3\n");
    yvor_log_close();
    EXPECT_EQ(Read(path), "line 2\nline 3\n");
}

TEST_F(LogFile, BadPatternsAreRefused)
{
    // A name may hold one %d and no other use of the percent sign; even a doubled one is refused.
    for (const char *name : {"log-%x", "log-%d-%d", "log-%", "log%%d"}) {
        std::string path = dir_ + "/" + name;
        Error *err = nullptr;
        yvor_set_log_filename(path.c_str(), &err);
        ASSERT_NE(err, nullptr) << name;
        EXPECT_EQ(error_get_pretty(err), "Bad logfile format: " + path);
        error_free(err);
    }
    EXPECT_EQ(yvor_logfile, nullptr);
}

TEST(LogFileDeathTest, UnopenableFileEndsTheProcess)
{
    // The failure does not come back through err: the call ends the process with status 1.
    // EXPECT_EXIT runs the block in a child process, so the test program itself goes on.
    EXPECT_EXIT(
        {
            Error *err = nullptr;
            yvor_set_log_filename("/nonexistent-dir/yvor.log", &err);
        },
        ::testing::ExitedWithCode(1), "/nonexistent-dir/yvor.log: No such file or directory");
}
