/*
 * Runs the config file reader and writer, the single-option and dictionary forms and the trace
 * option parser, and checks the option sets and error texts they leave. The option groups are
 * global, so the fixture registers them once per process and empties them after each test; several
 * tests also empty them midway. options_of() flattens a set to pairs, so that a written set can be
 * compared with the one read back. Parse() feeds text from memory and catches stderr, while the
 * file tests work in a fresh temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "yvor/osdep.h"
#include "block/yobject-util.h"
#include "trace/control.h"
#include "trace/trace-util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/config-file.h"
#include "yvor/module.h"

namespace {

/* A group that accepts options of any name, and one with described options. */
YvorOptsList any_list = {
    .name = "cfgany",
    .desc = {{}},
};
// With options described, a name outside the table is refused and values are checked by type: "on"
// takes on or off. The error cases below rely on this.
YvorOptsList desc_list = {
    .name = "cfgdesc",
    .desc = {
        {.name = "path", .type = YVOR_OPT_STRING},
        {.name = "on", .type = YVOR_OPT_BOOL},
        {.name = "a", .type = YVOR_OPT_NUMBER},
        {},
    },
};
// The null ends the table for yvor_config_parse.
YvorOptsList *test_lists[] = {&any_list, &desc_list, nullptr};

using Options = std::vector<std::pair<std::string, std::string>>;

// A missing set gives an empty result instead of a crash, so a lookup can be passed in directly.
Options options_of(YvorOpts *opts)
{
    Options out;
    if (!opts) {
        return out;
    }
    yvor_opt_foreach(
        opts,
        [](void *opaque, const char *name, const char *value, Error **) {
            // A null value becomes an empty string, so the two look alike in the comparisons.
            // Returning 0 lets the walk go on to the next option.
            static_cast<Options *>(opaque)->emplace_back(name, value ? value : "");
            return 0;
        },
        &out, nullptr);
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        /* The global table keeps what is added for the life of the process. */
        static bool registered;
        // ConfigDictTest inherits this setup and is a suite of its own, so the function can run
        // twice in one process. The flag keeps the lists from being added again.
        if (!registered) {
            yvor_add_opts(&any_list);
            yvor_add_opts(&desc_list);
            module_call_init(MODULE_INIT_TRACE);
            registered = true;
        }
    }
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/yvor-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Sets left in the global lists would show up in the next test, where an id might then
        // count as a duplicate.
        yvor_opts_reset(&any_list);
        yvor_opts_reset(&desc_list);
        // rmdir removes only an empty directory, so the files must go first. A test that creates a
        // file without File() has to add its path to files_ itself.
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string File(const std::string &name, const std::string &contents)
    {
        std::string path = dir_ + "/" + name;
        EXPECT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                        (gssize)contents.size(), nullptr));
        files_.push_back(path);
        return path;
    }
    /* Parses text against test_lists; the result and what went to stderr. */
    static std::pair<int, std::string> Parse(const std::string &text,
                                             const char *fname = "t.conf")
    {
        // The stream reads text's own memory without a copy, so it is closed before this function
        // returns. Mode "r" keeps it from writing there, const cast or not.
        FILE *fp = fmemopen((void *)text.data(), text.size(), "r");
        // Capturing starts just before the parse and ends just after it, so err holds the parser's
        // messages alone.
        testing::internal::CaptureStderr();
        int ret = yvor_config_parse(fp, test_lists, fname);
        std::string err = testing::internal::GetCapturedStderr();
        fclose(fp);
        return {ret, err};
    }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ConfigTest, WrittenFileReadsBackIntoTheSameSets)
{
    // No set "one" exists yet; this call creates it along with its first option.
    yvor_opts_set(&any_list, "one", "x", "hello world", &error_abort);
    YvorOpts *one = yvor_opts_find(&any_list, "one");
    yvor_opt_set(one, "empty", "", &error_abort);
    yvor_opt_set(one, "x", "second", &error_abort); /* repeated names stay in order */
    // A set without an id is written as a bare [cfgdesc] and is found again by a null id.
    YvorOpts *idless = yvor_opts_create(&desc_list, nullptr, 0, &error_abort);
    yvor_opt_set(idless, "path", "/tmp/a b", &error_abort);
    yvor_opt_set(idless, "on", "off", &error_abort);

    std::string path = dir_ + "/out.conf";
    // Listed before the file is opened, so that TearDown removes it even if a later check ends the
    // test.
    files_.push_back(path);
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    yvor_config_write(fp);
    // Closing flushes the stream; the text must be on disk before it is read back below.
    fclose(fp);

    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    EXPECT_STREQ(text, "# yvor config file\n\n"
                       "[cfgany \"one\"]\n"
                       "  x = \"hello world\"\n"
                       "  empty = \"\"\n"
                       "  x = \"second\"\n"
                       "\n"
                       "[cfgdesc]\n"
                       "  path = \"/tmp/a b\"\n"
                       "  on = \"off\"\n"
                       "\n");
    g_free(text);

    // The pairs must be copied out before the resets, which destroy the sets they come from.
    Options before_one = options_of(yvor_opts_find(&any_list, "one"));
    Options before_idless = options_of(yvor_opts_find(&desc_list, nullptr));
    yvor_opts_reset(&any_list);
    yvor_opts_reset(&desc_list);

    // The result is the number of sections read: [cfgany "one"] and [cfgdesc].
    EXPECT_EQ(yvor_read_config_file(path.c_str()), 2);
    EXPECT_EQ(options_of(yvor_opts_find(&any_list, "one")), before_one);
    EXPECT_EQ(options_of(yvor_opts_find(&desc_list, nullptr)), before_idless);
    // The fallback is true, so a false answer can come only from the stored "off".
    EXPECT_FALSE(yvor_opt_get_bool(yvor_opts_find(&desc_list, nullptr), "on", true));

    EXPECT_EQ(yvor_read_config_file((dir_ + "/missing.conf").c_str()), -ENOENT);
}

TEST_F(ConfigTest, ValuesWithALineBreakCannotAddLines)
{
    /* Written as it stands, this value would add a section and an option. */
    yvor_opts_set(&any_list, "victim", "note", "x\"\n[cfgany \"evil\"]\n  injected = \"1",
                  &error_abort);
    // A second, harmless option shows that the writer drops the bad option alone and still writes
    // the rest of its section.
    yvor_opt_set(yvor_opts_find(&any_list, "victim"), "kept", "yes", &error_abort);

    std::string path = dir_ + "/inj.conf";
    files_.push_back(path);
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The writer reports the dropped option on stderr, so the capture has to enclose the write.
    testing::internal::CaptureStderr();
    yvor_config_write(fp);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(fp);
    EXPECT_NE(err.find("warning: option 'note' of [cfgany] not written"), std::string::npos)
        << err;

    yvor_opts_reset(&any_list);
    // One section is read. Had the value been written as it stands, its line break would have
    // started a second section and the result would be 2.
    EXPECT_EQ(yvor_read_config_file(path.c_str()), 1);
    EXPECT_EQ(yvor_opts_find(&any_list, "evil"), nullptr);
    EXPECT_EQ(options_of(yvor_opts_find(&any_list, "victim")), (Options{{"kept", "yes"}}));
}

TEST_F(ConfigTest, SectionsOptionsCommentsAndCrlfLineEnds)
{
    // The first half ends its lines in CRLF, the second in a plain line feed; a carriage return
    // must not end up in a value. Empty lines and unindented comments are skipped.
    auto [ret, err] = Parse("# comment\r\n"
                            "\r\n"
                            "[cfgany \"first\"]\r\n"
                            "  a = \"1\"\r\n"
                            "\tb = \"two words\"\r\n"
                            "  bare = unquoted\r\n"
                            "  quotes = \"\"\r\n"
                            "\n"
                            "[cfgdesc]\n"
                            "  a = \"7\"\n"
                            "[cfgany \"second\"\n" /* closing bracket optional */
                            "  c = \"3\"");        /* last line without a line end */
    // Counts the three sections, not the options.
    EXPECT_EQ(ret, 3) << err;
    EXPECT_EQ(err, "");
    // The unquoted text is not taken as a value: "bare" is set but empty, like "quotes".
    EXPECT_EQ(options_of(yvor_opts_find(&any_list, "first")),
              (Options{{"a", "1"}, {"b", "two words"}, {"bare", ""}, {"quotes", ""}}));
    EXPECT_EQ(yvor_opt_get_number(yvor_opts_find(&desc_list, nullptr), "a", 0), 7u);
    EXPECT_EQ(options_of(yvor_opts_find(&any_list, "second")), (Options{{"c", "3"}}));
}

TEST_F(ConfigTest, ParseErrorsAreReportedWithFileAndLine)
{
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"# x\n[nosuch]\n", "t.conf:2: There is no option group 'nosuch'\n"},
        {"[nosuch \"id\"]\n", "t.conf:1: There is no option group 'nosuch'\n"},
        {"  a = \"1\"\n", "t.conf:1: no group defined\n"},
        {"[cfgany]\n   \t \n", "t.conf:2: parse error\n"},
        {"[cfgany]\n \r\n", "t.conf:2: parse error\n"},
        /* An indented comment is an option line whose word names no option. */
        {"[cfgdesc]\n # comment\n", "t.conf:2: Invalid parameter '#'\n"},
        {"[cfgdesc]\n  on = \"maybe\"\n",
         "t.conf:2: Parameter 'on' expects 'on' or 'off'\n"},
        /* A duplicate id leaves no set open for the options after it. */
        {"[cfgany \"d\"]\n[cfgany \"d\"]\n  a = \"1\"\n", "t.conf:3: no group defined\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto [ret, err] = Parse(c.text);
        // Each failure returns -EINVAL, so the exact message is what tells the cases apart.
        EXPECT_EQ(ret, -EINVAL);
        EXPECT_EQ(err, c.message);
        // A set opened before the bad line stays in its list, so each case has to clean up for the
        // next.
        yvor_opts_reset(&any_list);
        yvor_opts_reset(&desc_list);
    }
}

TEST_F(ConfigTest, LinesLongerThanTheBufferAreRefusedNotSplit)
{
    /* The longest accepted content is 1023 characters, with either line end. */
    std::string value1016(1016, 'v'); /* "a = \"" + value + "\"" = 1023 */
    // The first option ends in CRLF and the second in a plain line feed, so both line ends are
    // tried at the same length.
    std::string ok = "[cfgany]\na = \"" + value1016 + "\"\r\nb = \"" + value1016 + "\"\n";
    auto [ret, err] = Parse(ok);
    EXPECT_EQ(ret, 1) << err;
    EXPECT_EQ(yvor_opt_get(yvor_opts_find(&any_list, nullptr), "b"), value1016);
    yvor_opts_reset(&any_list);

    /* Read in pieces, the tail would set an option named by the value. */
    std::string tail = " injected = \"1\"";
    // The opening part of the line has 8 characters and is followed by 1016 x's, so the tail
    // starts right after the first 1024 characters.
    std::string text = "[cfgany]\nlong = \"" + std::string(1024 - 8, 'x') + tail + "\"\n";
    std::tie(ret, err) = Parse(text);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(err, "t.conf:2: line too long (more than 1023 characters)\n");
    YvorOpts *set = yvor_opts_find(&any_list, nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(yvor_opt_find(set, "injected"), nullptr);
    EXPECT_EQ(yvor_opt_find(set, "long"), nullptr);
}

TEST_F(ConfigTest, SetOptionFromText)
{
    // The set must exist beforehand: yvor_set_option adds to a set it finds and creates none, as
    // the s2 case below shows.
    yvor_opts_create(&any_list, "s1", 1, &error_abort);
    // The key ends at the first equals sign, so the value keeps the second one.
    EXPECT_EQ(yvor_set_option("cfgany.s1.key=a=b"), 0);
    EXPECT_STREQ(yvor_opt_get(yvor_opts_find(&any_list, "s1"), "key"), "a=b");

    // In order: no key, no equals sign, an unknown group and an unknown id. Failure is -1 here,
    // not the -EINVAL of the file parser.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"cfgany.s1", "can't parse: \"cfgany.s1\"\n"},
        {"cfgany.s1.key", "can't parse: \"cfgany.s1.key\"\n"},
        {"nosuch.s1.key=1", "There is no option group 'nosuch'\n"},
        {"cfgany.s2.key=1", "there is no cfgany \"s2\" defined\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(yvor_set_option(c.text), -1) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(ConfigTest, GroupLookups)
{
    EXPECT_EQ(yvor_find_opts("cfgdesc"), &desc_list);
    // This lookup prints its message with a line end, while the _err form prints nothing here and
    // hands the text to the caller without one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(yvor_find_opts("nosuch"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "There is no option group 'nosuch'\n");
    Error *err = nullptr;
    EXPECT_EQ(yvor_find_opts_err("nosuch", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "There is no option group 'nosuch'");
    error_free(err);

    // The second call must return the set of the first instead of making another, and that set has
    // no id.
    YvorOpts *s = yvor_find_opts_singleton("cfgdesc");
    EXPECT_EQ(yvor_find_opts_singleton("cfgdesc"), s);
    EXPECT_EQ(yvor_opts_id(s), nullptr);
}

class ConfigDictTest : public ConfigTest {
protected:
    /* Runs the dictionary form on key=value pairs; the error text or "". */
    static std::string Run(const Options &entries, YDict **left = nullptr)
    {
        YDict *d = ydict_new();
        for (const auto &[k, v] : entries) {
            ydict_put_str(d, k.c_str(), v.c_str());
        }
        Error *err = nullptr;
        // Only desc_list is offered, so keys of other groups are not touched.
        YvorOptsList *lists[] = {&desc_list, nullptr};
        yvor_config_parse_ydict(d, lists, &err);
        // The text is copied before error_free destroys it. err may still be null at that call, as
        // it is after a success.
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        // With left given, the caller takes over the reference and must drop it; otherwise it is
        // dropped here.
        if (left) {
            *left = d;
        } else {
            yobject_decref(d);
        }
        return msg;
    }
};

TEST_F(ConfigDictTest, PlainAndNumberedSections)
{
    YDict *left = nullptr;
    // The two cfgdesc keys are used up and go into one set without an id.
    EXPECT_EQ(Run({{"cfgdesc.path", "/p"}, {"cfgdesc.a", "5"}, {"other.x", "1"}}, &left), "");
    EXPECT_EQ(ydict_size(left), 1u); /* keys of other lists stay */
    yobject_decref(left);
    EXPECT_EQ(options_of(yvor_opts_find(&desc_list, nullptr)).size(), 2u);
    yvor_opts_reset(&desc_list);

    // Each index gets a set of its own, with the prefix "cfgdesc.0" or "cfgdesc.1" as its id. No
    // set without an id may be left over.
    EXPECT_EQ(Run({{"cfgdesc.0.a", "1"}, {"cfgdesc.1.a", "2"}}), "");
    EXPECT_EQ(options_of(yvor_opts_find(&desc_list, "cfgdesc.0")), (Options{{"a", "1"}}));
    EXPECT_EQ(options_of(yvor_opts_find(&desc_list, "cfgdesc.1")), (Options{{"a", "2"}}));
    EXPECT_EQ(yvor_opts_find(&desc_list, nullptr), nullptr);
}

TEST_F(ConfigDictTest, NumberedSectionsKeepAnEarlierIdlessSet)
{
    // The test above expects no set without an id after numbered sections; here one existed before
    // the call and must survive with its option.
    YvorOpts *earlier = yvor_opts_create(&desc_list, nullptr, 0, &error_abort);
    yvor_opt_set(earlier, "path", "/kept", &error_abort);
    EXPECT_EQ(Run({{"cfgdesc.0.a", "1"}}), "");
    EXPECT_STREQ(yvor_opt_get(yvor_opts_find(&desc_list, nullptr), "path"), "/kept");
    EXPECT_NE(yvor_opts_find(&desc_list, "cfgdesc.0"), nullptr);
}

TEST_F(ConfigDictTest, Errors)
{
    // Plain and numbered keys cannot be mixed: once cfgdesc.a is read as a plain option, 0.a is an
    // unknown name. An index must have keys below it, not a value. Indexes run from 0 without a
    // gap, so with 1 missing, 2.a is left over and reported.
    struct Case {
        Options entries;
        const char *message;
    } cases[] = {
        {{{"cfgdesc.a", "1"}, {"cfgdesc.0.a", "2"}}, "Unknown option '0.a' for [cfgdesc]"},
        {{{"cfgdesc.0", "x"}}, "[cfgdesc] section (index 0) does not consist of keys"},
        {{{"cfgdesc.0.nosuch", "x"}},
         "[cfgdesc] section doesn't support the option 'nosuch'"},
        {{{"cfgdesc.0.a", "1"}, {"cfgdesc.2.a", "1"}}, "Unused option '2.a' for [cfgdesc]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Run(c.entries), c.message);
        yvor_opts_reset(&desc_list);
    }
}

TEST_F(ConfigTest, TraceOptionsEnableEventsAndNameTheFile)
{
    // The line that starts with # is a comment, so buffer_free must stay off.
    std::string events = File("events", "buffer_move\n#buffer_free\n");
    // Mixes three sources: a bare first word that names an event, a file of event names, and the
    // log file.
    std::string text = "buffer_resize,events=" + events + ",file=/tmp/trace.log";
    char *file = trace_opt_parse(text.c_str());
    EXPECT_STREQ(file, "/tmp/trace.log");
    // The returned name is the caller's to free.
    g_free(file);
    EXPECT_TRUE(trace_event_get_state_dynamic(trace_event_name("buffer_resize")));
    EXPECT_TRUE(trace_event_get_state_dynamic(trace_event_name("buffer_move")));
    EXPECT_FALSE(trace_event_get_state_dynamic(trace_event_name("buffer_free")));
    EXPECT_EQ(yvor_trace_opts.head.first, nullptr); /* the parsed set is gone */

    // A leading minus turns an event off. No file is named, so the result is null.
    EXPECT_EQ(trace_opt_parse("enable=-buffer_resize"), nullptr);
    EXPECT_FALSE(trace_event_get_state_dynamic(trace_event_name("buffer_resize")));
    // Event states are global, so all are switched off again for the tests that follow.
    trace_enable_events("-*");

    // A bad option ends the process with status 1, so this runs in a child process and the test
    // itself goes on.
    EXPECT_EXIT(trace_opt_parse("nosuch=1"), testing::ExitedWithCode(1),
                "Invalid parameter 'nosuch'");
}

} // namespace
