/*
 * Exercises the trace events: their ids and order, matching by pattern, switching them on and off,
 * reading them from an events file, and the lines they write to the log. The events, their states
 * and the log are global to the process, so the fixture registers the events once and undoes the
 * rest after each test. A trace point writes only with its event on and the log open, so the
 * logging tests arrange both, close the log and then read the file. Calls that end the process run
 * in a child.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "yvor/osdep.h"

/* Every group's header, so that all event formats are checked against their arguments. */
#include "trace/trace-block.h"
#include "trace/trace-crypto.h"
#include "trace/trace-io.h"
#include "trace/trace-nbd.h"
#include "trace/trace-root.h"
#include "trace/trace-util.h"
#include "trace/trace-yapi.h"
#include "trace/trace-yom.h"
#include "yvor/error.h"
#include "yvor/log.h"
#include "yvor/module.h"

namespace {

class Trace : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest calls this again when the suite is repeated in one process; the flag keeps
        // registration to a single time.
        static bool registered;
        if (!registered) {
            module_call_init(MODULE_INIT_TRACE);
            registered = true;
        }
    }
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/yvor-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The minus sign switches off what the pattern matches, here every event. A count other
        // than 0 afterwards means that some test made the counter and the event states drift
        // apart.
        trace_enable_events("-*");
        EXPECT_EQ(trace_events_enabled_count, 0);
        yvor_log_close();
        yvor_loglevel = 0;
        GDir *d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char *name = g_dir_read_name(d)) {
            // The tests put only plain files into the folder, so unlink is enough and rmdir finds
            // it empty.
            unlink((dir_ + "/" + name).c_str());
        }
        g_dir_close(d);
        rmdir(dir_.c_str());
    }
    // Names come back in iteration order, so comparing the result also tests the order of the
    // events.
    static std::vector<std::string> Matching(const char *pattern)
    {
        std::vector<std::string> names;
        TraceEventIter iter;
        trace_event_iter_init(&iter, pattern);
        while (TraceEvent *ev = trace_event_iter_next(&iter)) {
            names.push_back(ev->name);
        }
        return names;
    }
    std::string WriteFile(const char *name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anyone gets its path.
        std::ofstream(path) << content;
        return path;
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

int evaluations;
// Wrapped around a trace argument, this shows whether the argument was evaluated at all, as it
// must not be for a silent trace point.
void *counted(void *p)
{
    evaluations++;
    return p;
}

} // namespace

TEST_F(Trace, GroupsRegisterInStartupOrderWithConsecutiveIds)
{
    TraceEventIter iter;
    trace_event_iter_init(&iter, nullptr);
    std::vector<TraceEvent *> all;
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        all.push_back(ev);
    }
    // This total, and the same one in the pattern test, must be changed when events are added or
    // removed.
    ASSERT_EQ(all.size(), 392u);
    EXPECT_STREQ(all.front()->name, "nbd_send_option_request");
    EXPECT_STREQ(all.back()->name, "guest_user_syscall_ret");
    uint32_t vcpu_events = 0;
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i]->id, i);
        EXPECT_TRUE(all[i]->sstate);
        if (all[i]->vcpu_id != TRACE_VCPU_EVENT_NONE) {
            // Per-processor events have a second numbering of their own, without gaps: the first
            // one met must have vcpu_id 0 and the seventh 6.
            EXPECT_EQ(all[i]->vcpu_id, vcpu_events++);
        }
    }
    EXPECT_EQ(vcpu_events, 7u);
    EXPECT_EQ(trace_get_vcpu_event_count(), 7u);
    EXPECT_EQ(trace_event_name("guest_cpu_exit"), &_TRACE_GUEST_CPU_EXIT_EVENT);
    EXPECT_EQ(trace_event_name("guest_cpu_exi"), nullptr);
}

TEST_F(Trace, PatternsMatchWithStarOnly)
{
    EXPECT_EQ(Matching("yvor_co_*"),
              (std::vector<std::string>{"yvor_co_queue_run_restart",
                                        "yvor_co_mutex_lock_uncontended",
                                        "yvor_co_mutex_lock_entry",
                                        "yvor_co_mutex_lock_return",
                                        "yvor_co_mutex_unlock_entry",
                                        "yvor_co_mutex_unlock_return"}));
    EXPECT_EQ(Matching("*").size(), 392u);
    EXPECT_EQ(Matching("*_exit"),
              (std::vector<std::string>{"yio_task_thread_exit", "guest_cpu_exit"}));
    EXPECT_EQ(Matching("yvor_mutex_lock"), (std::vector<std::string>{"yvor_mutex_lock"}));
    EXPECT_TRUE(Matching("yvor_mutex_loc").empty());

    // A star may match nothing, as in "a**" against "a". The last row has many stars and no b in
    // the name, so a matcher that backtracks through every star would take far too long to say no.
    const struct {
        const char *pat, *name;
        bool match;
    } globs[] = {
        {"a*b", "ab", true},       {"a*b", "axxb", true},   {"a*b", "axxbc", false},
        {"a**", "a", true},        {"", "", true},          {"a", "ab", false},
        {"*b*", "abc", true},      {"a?c", "abc", false},   /* no other wildcard */
        {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto &g : globs) {
        EXPECT_EQ(trace_event_pattern_glob(g.pat, g.name), g.match) << g.pat << " " << g.name;
    }
}

TEST_F(Trace, EnablingCountsEachEventOnce)
{
    trace_enable_events("yvor_mutex_lock");
    trace_enable_events("yvor_mutex_lock");
    EXPECT_EQ(trace_events_enabled_count, 1);
    EXPECT_EQ(_TRACE_YVOR_MUTEX_LOCK_DSTATE, 1);
    trace_enable_events("yvor_co_*");
    // One for yvor_mutex_lock, still counted once after two requests, plus the six events that
    // yvor_co_* matches.
    EXPECT_EQ(trace_events_enabled_count, 7);
    trace_enable_events("-yvor_mutex_lock");
    EXPECT_EQ(_TRACE_YVOR_MUTEX_LOCK_DSTATE, 0);
    EXPECT_EQ(trace_events_enabled_count, 6);

    testing::internal::CaptureStderr();
    trace_enable_events("no_such_event");
    trace_enable_events("no_such_*");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: trace event 'no_such_event' does not exist\n"), std::string::npos)
        << err;
    // Only an exact name without an event gives a warning; a pattern that matches nothing is
    // silent.
    EXPECT_EQ(err.find("no_such_*"), std::string::npos);
    EXPECT_EQ(trace_events_enabled_count, 6);
}

TEST_F(Trace, EventsFileSkipsShortAndCommentLinesAndKeepsTheLastCharacter)
{
    std::string path = WriteFile("events", "\n"
                                           "x\n"
                                           "#yvor_mutex_lock\n"
                                           "yvor_mutex_unlock\r\n"
                                           "yvor_memalign\n"
                                           "yvor_mutex_locked"); /* no line end */
    trace_init_events(path.c_str());
    EXPECT_EQ(_TRACE_YVOR_MUTEX_LOCK_DSTATE, 0);
    EXPECT_EQ(_TRACE_YVOR_MUTEX_UNLOCK_DSTATE, 1);
    EXPECT_EQ(_TRACE_YVOR_MEMALIGN_DSTATE, 1);
    // The last line has no line end. Cutting a character off regardless would look for
    // yvor_mutex_locke and leave this event off.
    EXPECT_EQ(_TRACE_YVOR_MUTEX_LOCKED_DSTATE, 1);
    EXPECT_EQ(trace_events_enabled_count, 3);
}

TEST_F(Trace, TracePointIsSilentUntilTheLogOpensThenWritesOneLine)
{
    int dummy;
    evaluations = 0;
    trace_yvor_mutex_lock(counted(&dummy), "f.c", 3); /* event off */
    EXPECT_EQ(evaluations, 0);

    trace_enable_events("yvor_mutex_lock");
    trace_yvor_mutex_lock(counted(&dummy), "f.c", 3); /* log closed */
    EXPECT_EQ(evaluations, 0);

    std::string path = dir_ + "/trace.log";
    yvor_set_log_filename(path.c_str(), &error_abort);
    trace_yvor_mutex_lock(counted(&dummy), "f.c", 3);
    trace_yvor_mutex_unlock(counted(&dummy), "f.c", 4); /* event off */
    EXPECT_EQ(evaluations, 1);
    // Closing the log makes sure the line is in the file before it is read.
    yvor_log_close();

    std::string text = Read(path);
    std::regex line(std::to_string(getpid()) +
                    "@[0-9]+\\.[0-9]{6}:yvor_mutex_lock waiting on mutex 0x[0-9a-f]+ \\(f\\.c:3\\)\n");
    // The expression must match the whole text, so a second line from any of the other calls would
    // fail here too.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Trace, VcpuEventTestsTheProcessorsOwnBit)
{
    std::string path = dir_ + "/trace.log";
    yvor_set_log_filename(path.c_str(), &error_abort);
    trace_enable_events("guest_cpu_exit");
    TraceVcpu off = {0};
    trace_fini_vcpu(&off); /* its bit for guest_cpu_exit is off: nothing */
    // The event's bit stands at position vcpu_id. With ids from 0 to 6 the shift fits an unsigned
    // int; an id of 2, for example, would give the mask 4.
    TraceVcpu on = {1u << _TRACE_GUEST_CPU_EXIT_EVENT.vcpu_id};
    trace_guest_cpu_exit(&on);
    yvor_log_close();
    std::string text = Read(path);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+@[0-9]+\\.[0-9]{6}:guest_cpu_exit cpu=0x[0-9a-f]+ \n")))
        << text;
}

TEST_F(Trace, HelpListsTheEventsAndExits)
{
    // EXPECT_EXIT runs the call in a child process and matches its stderr, so the list must go
    // there and start with the first registered event.
    EXPECT_EXIT(trace_enable_events("help"), ::testing::ExitedWithCode(0),
                "^nbd_send_option_request\nnbd_receive_option_reply\n");
}

TEST_F(Trace, UnreadableEventsFileEndsTheProcess)
{
    std::string path = dir_ + "/missing";
    // The message must name the file as well as the system's reason, and the exit code is 1,
    // unlike the 0 of the help request.
    EXPECT_EXIT(trace_init_events(path.c_str()), ::testing::ExitedWithCode(1),
                "missing:.*No such file or directory");
}
