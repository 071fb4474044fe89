/*
 * Drives the option library: text such as "a=1,b=x" is parsed into sets of names and values, which
 * are then read, changed, printed, merged or exchanged with dictionaries. Three lists serve as
 * targets: one takes any name, one describes typed options and one merges sets with the same id. A
 * list holds the sets parsed into it and outlives a test, so the fixture empties all three before
 * and after. Within a test, later lines often depend on sets that earlier ones left stored.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi/ymp/ydict.h"
#include "yvor/option.h"

namespace {

/* Accepts any name; a leading bare value is "file". */
YvorOptsList any_opts = {
    .name = "any",
    .implied_opt_name = "file",
    .desc = {{}},
};

// A list with descriptions refuses names it does not describe. Where a default text is given, an
// option that was never set is read from it, converted like a parsed value: "4k" reads as 4096.
// The empty entry ends the table.
YvorOptsList typed_opts = {
    .name = "typed",
    .desc =
        {
            {.name = "b", .type = YVOR_OPT_BOOL, .help = "a flag"},
            {.name = "n", .type = YVOR_OPT_NUMBER},
            {.name = "s", .type = YVOR_OPT_SIZE, .help = "a size"},
            {.name = "str", .type = YVOR_OPT_STRING, .help = "text"},
            {.name = "dn", .type = YVOR_OPT_NUMBER, .def_value_str = "0x20"},
            {.name = "ds", .type = YVOR_OPT_SIZE, .def_value_str = "4k"},
            {.name = "db", .type = YVOR_OPT_BOOL, .def_value_str = "on"},
            {.name = "dstr", .type = YVOR_OPT_STRING, .def_value_str = "x,y"},
            {},
        },
};

// With merge_lists set, a second parse with the same id, or again without one, adds to the set
// already there instead of making another. The empty table lets any name through.
YvorOptsList merged_opts = {
    .name = "merged",
    .merge_lists = true,
    .desc = {{}},
};

/* "id|name=value;name=value" of a set, in stored order. */
std::string dump(YvorOpts *opts)
{
    // A set without an id gives an empty first part, so its dump starts with "|".
    std::string s = opts->id ? opts->id : "";
    s += "|";
    // Repeated names are printed as often as they are stored, so a dump shows duplicates and their
    // order. Values appear with doubled commas already undone.
    for (YvorOpt *opt = opts->head.first; opt; opt = YvorOptHead::next(opt)) {
        if (opt != opts->head.first) {
            s += ";";
        }
        s += std::string(opt->name) + "=" + opt->str;
    }
    return s;
}

/* Every test starts and ends with empty lists. */
class OptionTest : public testing::Test
{
  protected:
    // Emptying at both ends matters because a fatal check can leave a test before it deletes its
    // sets.
    void SetUp() override { ResetAll(); }
    void TearDown() override { ResetAll(); }
    static void ResetAll()
    {
        yvor_opts_reset(&any_opts);
        yvor_opts_reset(&typed_opts);
        yvor_opts_reset(&merged_opts);
    }

    /* Parses into a fresh set; returns the dump or "error: <message>[ hint]". */
    static int CountSets(YvorOptsList *list)
    {
        int n = 0;
        for (YvorOpts *o = list->head.first; o; o = YvorOptsHead::next(o)) {
            n++;
        }
        return n;
    }

    // The set is deleted again before returning. That lets the rows of a table reuse an id, as
    // several do with foo, without meeting a duplicate.
    static std::string Parse(YvorOptsList *list, const std::string &text, bool abbrev)
    {
        // A failure is judged by this number and not by an empty list, since the list may already
        // hold sets, as it does in the duplicate id check further down.
        int sets_before = CountSets(list);
        Error *err = nullptr;
        YvorOpts *opts = yvor_opts_parse(list, text.c_str(), abbrev, &err);
        if (!opts) {
            EXPECT_NE(err, nullptr);
            std::string s = std::string("error: ") + error_get_pretty(err);
            // The hint is kept apart from the message and is often absent.
            if (err->hint) {
                s += std::string(" hint: ") + err->hint->str;
            }
            error_free(err);
            EXPECT_EQ(CountSets(list), sets_before) << "a failed parse left a set behind";
            return s;
        }
        EXPECT_EQ(err, nullptr);
        std::string s = dump(opts);
        yvor_opts_del(opts);
        return s;
    }
};

TEST_F(OptionTest, ParseTextTable)
{
    // 127 bytes for a name and 1023 for a value are the most that is accepted. The rows try each
    // limit and one byte more.
    const std::string name127(127, 'n');
    const std::string val1023(1023, 'v');
    // A name without a value means on, or off when it starts with "no", so nocache gives
    // cache=off. The id is taken out of the options wherever it stands, and the first one counts.
    // The limit on values applies after doubled commas are undone: 1022 commas are 511 pairs and
    // give a value of 511 bytes.
    struct {
        std::string text;
        // When true, a first part without "=" is the value of the list's implied name: disk.img
        // becomes file=disk.img. When false it is a name, and the result is disk.img=on.
        bool abbrev;
        std::string want;
    } cases[] = {
        {"a=1,b=x,,y", false, "|a=1;b=x,y"},
        {"a=1,", false, "|a=1"},
        {"", false, "|"},
        {"a=b=c", false, "|a=b=c"},
        {"a=x,a=y", false, "|a=x;a=y"},
        {"disk.img,format=raw", true, "|file=disk.img;format=raw"},
        {"disk.img,format=raw", false, "|disk.img=on;format=raw"},
        {"x,,y,format=raw", true, "|file=x,y;format=raw"},
        {"nocache", false, "|cache=off"},
        {"cache", false, "|cache=on"},
        {"id=foo,a=1", false, "foo|a=1"},
        {"a=1,id=foo", false, "foo|a=1"},
        {"id=foo,id=bar", false, "foo|"},
        /* an escaped ",id=" is part of the value and names nothing */
        {"file=a,,id=x", false, "|file=a,id=x"},
        {"file=a,,id=x,id=real", false, "real|file=a,id=x"},
        {"id=1abc", false,
         "error: Parameter 'id' expects an identifier hint: Identifiers consist of "
         "letters, digits, '-', '.', '_', starting with a letter.\n"},
        /* names and values at the limits, and one byte over */
        {name127 + "=1", false, "|" + name127 + "=1"},
        {name127 + "n=1", false,
         "error: Parameter name '" + name127.substr(0, 32) + "...' is longer than 127 bytes"},
        {std::string(200, 'f'), false,
         "error: Parameter name '" + std::string(32, 'f') + "...' is longer than 127 bytes"},
        {"v=" + val1023, false, "|v=" + val1023},
        {"v=" + val1023 + "v", false, "error: Value of parameter 'v' is longer than 1023 bytes"},
        {"v=" + std::string(1022, ',') , false, "|v=" + std::string(511, ',')},
        {val1023 + "v", true, "error: Value of parameter 'file' is longer than 1023 bytes"},
        {"id=" + std::string(1024, 'i'), false,
         "error: Value of parameter 'id' is longer than 1023 bytes"},
    };
    for (auto &c : cases) {
        // Cut short because some texts are over a thousand characters long.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(Parse(&any_opts, c.text, c.abbrev), c.want);
    }
}

TEST_F(OptionTest, TypedValueTable)
{
    // Numbers follow the C prefixes, so 0x10 is 16 and 010 is 8; 18446744073709551615 is 2^64-1,
    // the largest that fits. Sizes allow a fraction if a suffix follows: 1.5k is 1.5 * 1024 =
    // 1536, while a bare 1.5 is refused. 16E is 16 * 2^60 = 2^64, just too large.
    struct {
        const char *text;
        const char *want; /* value read back, or the error with its hint */
    } cases[] = {
        {"b=on", "b=1"},
        {"b=off", "b=0"},
        {"b=yes", "error: Parameter 'b' expects 'on' or 'off'"},
        {"b", "b=1"},
        {"nob", "b=0"},
        {"n=0x10", "n=16"},
        {"n=010", "n=8"},
        {"n=18446744073709551615", "n=18446744073709551615"},
        {"n=18446744073709551616",
         "error: Value '18446744073709551616' is too large for parameter 'n'"},
        {"n=12k", "error: Parameter 'n' expects a number"},
        {"n=", "error: Parameter 'n' expects a number"},
        {"n=-1", "error: Parameter 'n' expects a non-negative number"},
        {"n= -5", "error: Parameter 'n' expects a non-negative number"},
        {"s=1.5k", "s=1536"},
        {"s=2M", "s=2097152"},
        {"s=1.5",
         "error: Parameter 's' expects a non-negative number below 2^64 hint: Optional "
         "suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\nand "
         "exabytes, respectively.\n"},
        {"s=16E", "error: Value '16E' is out of range for parameter 's'"},
        {"s=-1", "error: Value '-1' is out of range for parameter 's'"},
        {"bogus=1", "error: Invalid parameter 'bogus'"},
        {"str=1,bogus", "error: Invalid parameter 'bogus'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        // Parse() is not used here because it returns the stored text, and this table is about the
        // converted value.
        YvorOpts *opts = yvor_opts_parse(&typed_opts, c.text, false, &err);
        std::string got;
        if (!opts) {
            got = std::string("error: ") + error_get_pretty(err);
            if (err->hint) {
                got += std::string(" hint: ") + err->hint->str;
            }
            error_free(err);
            // Holds for "str=1,bogus" too, where the first option was good: the half-filled set
            // goes as a whole.
            EXPECT_EQ(typed_opts.head.first, nullptr);
        } else {
            // Rows that succeed store a single option, so the last is the one under test. Its name
            // is the described one: "nob" comes back as b.
            YvorOpt *opt = opts->head.last;
            got = opt->name;
            got += "=";
            // The description tells which member of the value was filled. Numbers and sizes share
            // the unsigned one.
            got += opt->desc->type == YVOR_OPT_BOOL ? std::to_string(opt->value.boolean)
                                                    : std::to_string(opt->value.uint);
            yvor_opts_del(opts);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(OptionTest, GettersDefaultsAndDeletion)
{
    YvorOpts *opts = yvor_opts_parse(&typed_opts, "n=1,str=a,n=2,s=1k,b=on", false,
                                     &error_abort);
    /* the last occurrence wins; both stay stored */
    EXPECT_EQ(yvor_opt_get_number(opts, "n", 9), 2u);
    EXPECT_STREQ(yvor_opt_get(opts, "n"), "2");
    YvorOptsIter iter;
    // Unlike a lookup, the iterator gives each occurrence, oldest first, and then null.
    yvor_opt_iter_init(&iter, opts, "n");
    EXPECT_STREQ(yvor_opt_iter_next(&iter), "1");
    EXPECT_STREQ(yvor_opt_iter_next(&iter), "2");
    EXPECT_EQ(yvor_opt_iter_next(&iter), nullptr);

    /* described defaults, then the caller's */
    EXPECT_EQ(yvor_opt_get_number(opts, "dn", 9), 32u);
    // ds was never set, so its described default is converted and the 9 passed here is not used.
    EXPECT_EQ(yvor_opt_get_size(opts, "ds", 9), 4096u);
    EXPECT_TRUE(yvor_opt_get_bool(opts, "db", false));
    EXPECT_STREQ(yvor_opt_get(opts, "dstr"), "x,y");
    EXPECT_EQ(yvor_opt_get(opts, "nothere"), nullptr);
    // A null set is allowed: there is no value and no description to consult, so the caller's
    // default is returned.
    EXPECT_EQ(yvor_opt_get_number(nullptr, "n", 7), 7u);
    EXPECT_TRUE(yvor_opt_get_bool(nullptr, "b", true));

    // The _del getters read the value and then remove the option. The first call gives 1k as 1024;
    // the second finds nothing, and as s has no described default it returns the caller's 5.
    EXPECT_EQ(yvor_opt_get_size_del(opts, "s", 0), 1024u);
    EXPECT_EQ(yvor_opt_find(opts, "s"), nullptr);
    EXPECT_EQ(yvor_opt_get_size_del(opts, "s", 5), 5u);
    EXPECT_TRUE(yvor_opt_get_bool_del(opts, "b", false));
    // Returns the last value, 2, but removes the older n=1 along with it.
    EXPECT_EQ(yvor_opt_get_number_del(opts, "n", 0), 2u);
    EXPECT_EQ(yvor_opt_find(opts, "n"), nullptr); /* every occurrence went */

    // The option is removed, so its text is handed to the caller, who has to free it.
    char *s = yvor_opt_get_del(opts, "str");
    EXPECT_STREQ(s, "a");
    g_free(s);
    // Nothing was stored under this name. The described default still comes back as a string to
    // free, so callers need not tell the two cases apart.
    s = yvor_opt_get_del(opts, "dstr");
    EXPECT_STREQ(s, "x,y");
    g_free(s);
    EXPECT_EQ(yvor_opt_get_del(opts, "str"), nullptr);
    // The four stored names have been taken out one by one, and reading defaults has not stored
    // anything.
    EXPECT_EQ(opts->head.first, nullptr);

    /* typed setters format the text; undescribed names are refused */
    yvor_opt_set_bool(opts, "b", false, &error_abort);
    yvor_opt_set_number(opts, "n", 42, &error_abort);
    EXPECT_EQ(dump(opts), "|b=off;n=42");
    EXPECT_FALSE(yvor_opt_get_bool(opts, "b", true));
    EXPECT_EQ(yvor_opt_get_number(opts, "n", 0), 42u);
    Error *err = nullptr;
    yvor_opt_set_bool(opts, "nope", true, &err);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter 'nope'");
    error_free(err);
    yvor_opts_del(opts);
}

TEST_F(OptionTest, AnyNameSetsUnsetIterateAndValidate)
{
    // The bare word help is stored as help=on, like any other name without a value.
    YvorOpts *opts = yvor_opts_parse(&any_opts, "a=1,help,b=2,a=3", false, &error_abort);
    EXPECT_TRUE(yvor_opt_has_help_opt(opts));
    // Takes away only the last occurrence: a=3 goes and a=1 remains. The _del getters differ in
    // this, as they remove all of them. The result is 0 when something was removed and -1 when the
    // name is not there.
    EXPECT_EQ(yvor_opt_unset(opts, "a"), 0);
    EXPECT_EQ(dump(opts), "|a=1;help=on;b=2");
    EXPECT_EQ(yvor_opt_unset(opts, "zzz"), -1);

    YvorOptsIter iter;
    // A null name makes the iterator visit the options of every name.
    yvor_opt_iter_init(&iter, opts, nullptr);
    std::string all;
    while (const char *v = yvor_opt_iter_next(&iter)) {
        all += v;
        all += ";";
    }
    EXPECT_EQ(all, "1;on;2;");

    std::string seen;
    // A non-zero result ends the walk and is passed on by yvor_opt_foreach, so b=2, stored after
    // help, is not seen. The lambda captures nothing and can therefore serve as a plain function
    // pointer; the string reaches it through opaque.
    auto collect = [](void *opaque, const char *name, const char *value, Error **errp) {
        auto *out = static_cast<std::string *>(opaque);
        *out += std::string(name) + "=" + value + ";";
        if (strcmp(name, "help") == 0) {
            error_setg(errp, "stop at %s", name);
            return -7;
        }
        return 0;
    };
    Error *err = nullptr;
    EXPECT_EQ(yvor_opt_foreach(opts, collect, &seen, &err), -7);
    EXPECT_EQ(seen, "a=1;help=on;");
    EXPECT_STREQ(error_get_pretty(err), "stop at help");
    error_free(err);
    yvor_opts_del(opts);

    /* validation types each occurrence against a table */
    static const YvorOptDesc desc[] = {
        {.name = "size", .type = YVOR_OPT_SIZE},
        {.name = "ro", .type = YVOR_OPT_BOOL},
        {},
    };
    struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"size=1M,ro=on", nullptr},
        {"size=1M,x=1", "Invalid parameter 'x'"},
        {"size=1.5,ro=on", "Parameter 'size' expects a non-negative number below 2^64"},
    };
    for (auto &c : cases) {
        // This list has no descriptions, so even the wrong texts parse. They are refused only when
        // yvor_opts_validate holds them against the table.
        opts = yvor_opts_parse(&any_opts, c.text, false, &error_abort);
        err = nullptr;
        yvor_opts_validate(opts, desc, &err);
        if (c.error) {
            ASSERT_NE(err, nullptr) << c.text;
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
            // Reading 1M as 2^20 shows that validation also converted the value, since the parse
            // had stored it as plain text.
            EXPECT_EQ(yvor_opt_get_size(opts, "size", 0), 1u << 20);
            EXPECT_TRUE(yvor_opt_get_bool(opts, "ro", false));
        }
        yvor_opts_del(opts);
    }
}

TEST_F(OptionTest, CreateIdsAndMerging)
{
    Error *err = nullptr;
    // The third argument decides what a known id means: with 1 it is an error, with 0 the existing
    // set is returned.
    YvorOpts *a = yvor_opts_create(&typed_opts, "disk0", 1, &error_abort);
    EXPECT_EQ(yvor_opts_create(&typed_opts, "disk0", 1, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Duplicate ID 'disk0' for typed");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(yvor_opts_create(&typed_opts, "disk0", 0, &error_abort), a);
    EXPECT_EQ(yvor_opts_find(&typed_opts, "disk0"), a);
    // A null id asks for the set without an id, and none has been made yet.
    EXPECT_EQ(yvor_opts_find(&typed_opts, nullptr), nullptr);
    YvorOpts *anon1 = yvor_opts_create(&typed_opts, nullptr, 1, &error_abort);
    YvorOpts *anon2 = yvor_opts_create(&typed_opts, nullptr, 1, &error_abort);
    EXPECT_NE(anon1, anon2); /* a list that does not merge makes a new set */
    // Two sets without an id exist now, and the lookup gives the older one.
    EXPECT_EQ(yvor_opts_find(&typed_opts, nullptr), anon1);
    yvor_opts_set_id(anon2, g_strdup("later"));
    EXPECT_STREQ(yvor_opts_id(anon2), "later");

    /* yvor_opts_parse by id: duplicate fails and leaves the first set alone */
    EXPECT_EQ(Parse(&typed_opts, "id=disk0,n=1", false), "error: Duplicate ID 'disk0' for typed");
    EXPECT_EQ(yvor_opts_find(&typed_opts, "disk0"), a);

    /* a merging list gathers all text into one set per id */
    YvorOpts *m = yvor_opts_parse(&merged_opts, "a=1", false, &error_abort);
    // The same pointer comes back because the text was added to m. A set with an id is kept apart
    // from the one without, so id=x below starts a set of its own.
    EXPECT_EQ(yvor_opts_parse(&merged_opts, "b=2", false, &error_abort), m);
    YvorOpts *mid = yvor_opts_parse(&merged_opts, "id=x,c=3", false, &error_abort);
    EXPECT_EQ(yvor_opts_parse(&merged_opts, "id=x,d=4", false, &error_abort), mid);
    EXPECT_EQ(dump(m), "|a=1;b=2");
    EXPECT_EQ(dump(mid), "x|c=3;d=4");

    /* defaults go in front, in their own order, so later settings win */
    yvor_opts_set_defaults(&merged_opts, "a=0,e=5,e=6", false);
    // A lookup takes the last occurrence. The a=1 given earlier therefore still beats the default
    // a=0, while e exists only as a default and reads as the later one, 6.
    EXPECT_EQ(dump(m), "|a=0;e=5;e=6;a=1;b=2");
    EXPECT_STREQ(yvor_opt_get(m, "a"), "1");
    EXPECT_STREQ(yvor_opt_get(m, "e"), "6");

    // The null id picks the set without an id. The new option goes to the end, where it would win
    // over an older f.
    yvor_opts_set(&merged_opts, nullptr, "f", "7", &error_abort);
    EXPECT_EQ(dump(m), "|a=0;e=5;e=6;a=1;b=2;f=7");
}

/* A failed parse into a reused set takes back only what it added. */
TEST_F(OptionTest, FailedParseKeepsEarlierOptionsOfMergedSet)
{
    YvorOpts *m = yvor_opts_parse(&merged_opts, "a=1", false, &error_abort);
    // b=2 is good and gets stored before the 2000 bytes of c go over the limit, so the failing
    // parse has something to take back.
    std::string too_long = "b=2,c=" + std::string(2000, 'c');
    Error *err = nullptr;
    EXPECT_EQ(yvor_opts_parse(&merged_opts, too_long.c_str(), false, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Value of parameter 'c' is longer than 1023 bytes");
    error_free(err);
    // m existed before the failing call, so the set itself must stay and only lose b. A set made
    // by the call would have been removed.
    EXPECT_EQ(yvor_opts_find(&merged_opts, nullptr), m);
    EXPECT_EQ(dump(m), "|a=1");

    /* yvor_opts_do_parse keeps what it stored before the failure */
    err = nullptr;
    yvor_opts_do_parse(m, too_long.c_str(), nullptr, &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(dump(m), "|a=1;b=2");
}

TEST_F(OptionTest, ForeachSetsRestoresEachLocation)
{
    loc_set_file("a.conf", 3);
    yvor_opts_create(&any_opts, "one", 1, &error_abort);
    loc_set_file("b.conf", 9);
    yvor_opts_create(&any_opts, "two", 1, &error_abort);
    // Clears the current location, so a file name in the reports below can only come from a set.
    loc_set_none();

    testing::internal::CaptureStderr();
    auto report = [](void *, YvorOpts *opts, Error **) {
        error_report("set %s", yvor_opts_id(opts));
        return 0;
    };
    EXPECT_EQ(yvor_opts_foreach(&any_opts, report, nullptr, nullptr), 0);
    error_report("after");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("a.conf:3: set one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("b.conf:9: set two\n"), std::string::npos) << out;
    // The location in force before the walk has to be back afterwards. If it were not, this
    // message would still carry the one of set two.
    EXPECT_EQ(out.find("conf:9: after"), std::string::npos) << out;
}

TEST_F(OptionTest, HelpAndListShapes)
{
    // A doubled comma is part of an item and separates nothing, so "a,,help" is one item and no
    // request for help. In "a,,,b" the pair belongs to the first item and the third comma
    // separates. A list may not start with a comma, not even a doubled one, nor end with a
    // separating one; the empty text is valid.
    struct {
        const char *text;
        bool help;
        bool valid;
    } cases[] = {
        {"help", true, true},
        {"a=1,?", true, true},
        {"a,,help", false, true},
        {"a,b", false, true},
        {"", false, true},
        {"a,", false, false},
        {"a,,", false, true},
        {"a,,b,", false, false},
        {"a,,,b", false, true},
        {",a", false, false},
        {",,a", false, false},
        {"a,,,,b", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_help_option(c.text), c.help);
        EXPECT_EQ(is_valid_option_list(c.text), c.valid);
    }
}

TEST_F(OptionTest, PrintHelpAndSets)
{
    static YvorOptsList small = {
        .name = "small",
        .desc =
            {
                {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
                {.name = "fmt"},
                {},
            },
    };
    testing::internal::CaptureStdout();
    // An entry without help, like fmt, is still listed, with a fixed text in its place. Names are
    // padded so that the texts line up.
    yvor_opts_print_help(&small);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Supported options:\n"
              "size             Virtual disk size\n"
              "fmt              No description available\n");

    YvorOpts *opts = yvor_opts_parse(&typed_opts, "id=d0,str=a,,b,s=15E,b=on,n=010",
                                     false, &error_abort);
    testing::internal::CaptureStdout();
    // Output follows the table and not the parsed text, so b comes before str. Numbers and sizes
    // print in converted form: 010 as 8, 15E as 15 * 2^60 = 17293822569102704640. Options that
    // were not set show their default text as written. Commas in values are doubled, as the parser
    // expects them, and the separator stands only between parts.
    yvor_opts_print(opts, " ");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "id=d0 b=on n=8 s=17293822569102704640 str=a,,b dn=0x20 ds=4k db=on "
              "dstr=x,,y");
    yvor_opts_del(opts);

    opts = yvor_opts_parse(&any_opts, "x=1,,2,y=3", false, &error_abort);
    testing::internal::CaptureStdout();
    // Without descriptions there is no table to follow, so the options print in stored order.
    yvor_opts_print(opts, ",");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x=1,,2,y=3");
    yvor_opts_del(opts);
}

TEST_F(OptionTest, AppendMergesDescriptionsFirstWins)
{
    static YvorOptsList fmt = {
        .name = "fmt-create-opts",
        .desc =
            {
                {.name = "size", .type = YVOR_OPT_SIZE, .help = "format size"},
                {.name = "cluster_size", .type = YVOR_OPT_SIZE, .def_value_str = "65536"},
                {},
            },
    };
    static YvorOptsList proto = {
        .name = "proto-create-opts",
        .desc =
            {
                {.name = "size", .type = YVOR_OPT_NUMBER, .help = "protocol size"},
                {.name = "preallocation"},
                {},
            },
    };
    // A null first argument starts a new list, and appending null gives the same list back.
    YvorOptsList *merged = yvor_opts_append(nullptr, &fmt);
    EXPECT_EQ(yvor_opts_append(merged, nullptr), merged);
    merged = yvor_opts_append(merged, &proto);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->name, nullptr);
    EXPECT_FALSE(merged->merge_lists);
    // The fourth entry checks the end of the merged table, since EXPECT_STREQ takes two null
    // pointers as equal. There are three names and not four because size occurs in both lists.
    const char *names[] = {"size", "cluster_size", "preallocation", nullptr};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(merged->desc[i].name, names[i]);
    }
    // Help and type both come from the first list. The type matters below: 1M is a valid size, but
    // a number takes no suffix.
    EXPECT_STREQ(merged->desc[0].help, "format size");
    EXPECT_EQ(merged->desc[0].type, YVOR_OPT_SIZE);

    YvorOpts *opts = yvor_opts_parse(merged, "size=1M,preallocation=off", false,
                                     &error_abort);
    EXPECT_EQ(yvor_opt_get_size(opts, "size", 0), 1u << 20);
    // Not in the text, so this is the default from the first list, carried over into the merged
    // one.
    EXPECT_EQ(yvor_opt_get_size(opts, "cluster_size", 0), 65536u);
    yvor_opts_del(opts);
    // The set is linked into this list, so it is deleted before the list is freed.
    yvor_opts_free(merged);
}

TEST_F(OptionTest, FromDictionary)
{
    YDict *d = ydict_new();
    ydict_put_str(d, "id", "d0");
    ydict_put_obj(d, "a", ynum_from_double(1.5));
    ydict_put_int(d, "i", -3);
    ydict_put_bool(d, "t", true);
    ydict_put_bool(d, "f", false);
    ydict_put_str(d, "s", "x,y");
    ydict_put_obj(d, "sub", ydict_new());
    ydict_put_obj(d, "l", ylist_new());
    ydict_put_null(d, "z");
    // Only simple values have a text form: 1.5 gives "1.5", true gives "on". The nested
    // dictionary, the list and the null are left out without an error, and the id names the set
    // instead of becoming an option.
    YvorOpts *opts = yvor_opts_from_ydict(&any_opts, d, &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(yvor_opts_id(opts), "d0");
    EXPECT_STREQ(yvor_opt_get(opts, "a"), "1.5");
    EXPECT_STREQ(yvor_opt_get(opts, "i"), "-3");
    EXPECT_STREQ(yvor_opt_get(opts, "t"), "on");
    EXPECT_STREQ(yvor_opt_get(opts, "f"), "off");
    EXPECT_STREQ(yvor_opt_get(opts, "s"), "x,y");
    for (const char *skipped : {"sub", "l", "z", "id"}) {
        EXPECT_EQ(yvor_opt_find(opts, skipped), nullptr) << skipped;
    }
    /* the same id again is a duplicate */
    Error *err = nullptr;
    // Finding the duplicate depends on the id still being in the dictionary, so the first
    // conversion must not have taken entries out.
    EXPECT_EQ(yvor_opts_from_ydict(&any_opts, d, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Duplicate ID 'd0' for any");
    error_free(err);
    yvor_opts_del(opts);
    yobject_decref(d);

    /* a value that does not parse leaves no set */
    d = ydict_new();
    ydict_put_bool(d, "b", true);
    // The check does not depend on the order of entries: whether or not b was stored before n
    // fails, no set may remain.
    ydict_put_str(d, "n", "-1");
    err = nullptr;
    EXPECT_EQ(yvor_opts_from_ydict(&typed_opts, d, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'n' expects a non-negative number");
    error_free(err);
    EXPECT_EQ(typed_opts.head.first, nullptr);
    yobject_decref(d);

    /* a merging list keeps what its reused set held before */
    YvorOpts *m = yvor_opts_parse(&merged_opts, "a=1", false, &error_abort);
    d = ydict_new();
    ydict_put_str(d, "b", "2");
    EXPECT_EQ(yvor_opts_from_ydict(&merged_opts, d, &error_abort), m);
    EXPECT_EQ(dump(m), "|a=1;b=2");
    yobject_decref(d);
}

TEST_F(OptionTest, AbsorbDictionary)
{
    YvorOpts *opts = yvor_opts_create(&typed_opts, nullptr, 1, &error_abort);
    YDict *d = ydict_new();
    ydict_put_bool(d, "b", true);
    ydict_put_int(d, "n", 5);
    ydict_put_str(d, "s", "2k");
    ydict_put_obj(d, "str", ydict_new()); /* described, but of no usable kind */
    ydict_put_str(d, "other", "x");
    // Entries move: what the list describes leaves the dictionary. The nested dictionary under str
    // leaves it too, although nothing is stored for it. The name other is not described and stays
    // for the caller to deal with.
    yvor_opts_absorb_ydict(opts, d, &error_abort);
    EXPECT_TRUE(yvor_opt_get_bool(opts, "b", false));
    EXPECT_EQ(yvor_opt_get_number(opts, "n", 0), 5u);
    EXPECT_EQ(yvor_opt_get_size(opts, "s", 0), 2048u);
    EXPECT_EQ(yvor_opt_find(opts, "str"), nullptr);
    // Four of the five entries are gone; only other is left.
    EXPECT_EQ(ydict_size(d), 1u);
    EXPECT_STREQ(ydict_get_try_str(d, "other"), "x");
    yobject_decref(d);

    /* a failing entry stops the walk and stays in the dictionary */
    d = ydict_new();
    ydict_put_str(d, "n", "12k");
    ydict_put_str(d, "other", "x");
    Error *err = nullptr;
    yvor_opts_absorb_ydict(opts, d, &err);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'n' expects a number");
    error_free(err);
    EXPECT_STREQ(ydict_get_try_str(d, "n"), "12k");
    // Still the 5 from the first dictionary: the refused text has replaced nothing.
    EXPECT_EQ(yvor_opt_get_number(opts, "n", 0), 5u);
    yobject_decref(d);
    yvor_opts_del(opts);
}

TEST_F(OptionTest, ToDictionaryLastOccurrenceWins)
{
    YvorOpts *opts =
        yvor_opts_parse(&typed_opts, "id=d0,n=1,str=a,,b,n=2,s=1k", false, &error_abort);
    // Null asks for a new dictionary, which the caller releases. A dictionary holds a name once,
    // so n=2 replaces n=1 and four entries remain: id, n, str and s. Values stay as text, so s is
    // "1k" and not 1024.
    YDict *d = yvor_opts_to_ydict(opts, nullptr);
    EXPECT_EQ(ydict_size(d), 4u);
    EXPECT_STREQ(ydict_get_str(d, "id"), "d0");
    EXPECT_STREQ(ydict_get_str(d, "n"), "2");
    EXPECT_STREQ(ydict_get_str(d, "str"), "a,b");
    EXPECT_STREQ(ydict_get_str(d, "s"), "1k");
    EXPECT_EQ(dump(opts), "d0|n=1;str=a,b;n=2;s=1k"); /* unchanged */

    /* back again: a set with the same id elsewhere, same values */
    YvorOpts *copy = yvor_opts_from_ydict(&any_opts, d, &error_abort);
    // No duplicate arises, because an id has to be unique only within its own list and opts lives
    // in typed_opts.
    EXPECT_STREQ(yvor_opts_id(copy), "d0");
    EXPECT_STREQ(yvor_opt_get(copy, "n"), "2");
    yvor_opts_del(copy);
    yobject_decref(d);

    /* filtered and deleting: exactly the options one list describes move */
    static YvorOptsList only_n = {
        .name = "only-n",
        .desc = {{.name = "n", .type = YVOR_OPT_NUMBER}, {}},
    };
    YDict *into = ydict_new();
    ydict_put_str(into, "keep", "me");
    // The list acts as a filter on names, and true removes from the set what was transferred. Both
    // occurrences of n disappear although only the last value arrives. The id is copied and not
    // moved, so the set keeps its name.
    EXPECT_EQ(yvor_opts_to_ydict_filtered(opts, into, &only_n, true), into);
    // The three are keep, which was there before, and the added n and id.
    EXPECT_EQ(ydict_size(into), 3u);
    EXPECT_STREQ(ydict_get_str(into, "n"), "2");
    EXPECT_STREQ(ydict_get_str(into, "id"), "d0");
    EXPECT_EQ(dump(opts), "d0|str=a,b;s=1k");
    yobject_decref(into);
    yvor_opts_del(opts);
}

} // namespace
