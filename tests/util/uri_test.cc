/*
 * Checks URI handling both ways: text is parsed into a record of decoded fields, and records are
 * printed, resolved against a base or made relative to one. Table-driven tests compare fields or
 * result strings, and the printing test parses its own output again to show that no meaning was
 * lost. Strings returned by the library belong to the caller, so small helpers release records and
 * strings. Separate tests cover raw parsing, escaping, and splitting a query into parameters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"
#include "yvor/uri.h"

namespace {

// Owns the record and frees it at the end of the scope, including when an ASSERT leaves the test
// early. Do not copy it, as both copies would free the same record.
struct UriPtr {
    URI *u;
    explicit UriPtr(URI *uri) : u(uri) {}
    ~UriPtr() { uri_free(u); }
    URI *operator->() const { return u; }
    explicit operator bool() const { return u != nullptr; }
};

// Copies the string and then frees it, so a library result can be compared in a single expression.
// A null result turns into "(null)" and fails the comparison with a readable message.
std::string Take(char *s)
{
    std::string r = s ? s : "(null)";
    g_free(s);
    return r;
}

const char *Str(const char *s)
{
    return s ? s : "(null)";
}

TEST(Uri, ParseFields)
{
    // User, path and fragment are stored decoded, but the query keeps its escapes: "x=%41" stays
    // as it is, because decoding before the split could create false separators. A missing port is
    // 0. In "a/b:c" the colon comes after a slash, so it belongs to the path and does not end a
    // scheme.
    struct Case {
        const char *text;
        const char *scheme, *user, *server;
        int port;
        const char *path, *query, *fragment;
    } cases[] = {
        {"nbd://example:10809/export", "nbd", nullptr, "example", 10809, "/export", nullptr,
         nullptr},
        {"nbd://[::1]:10809/x", "nbd", nullptr, "[::1]", 10809, "/x", nullptr, nullptr},
        {"ssh://@host/p", "ssh", "", "host", 0, "/p", nullptr, nullptr},
        {"ssh://us%40er:pw@10.0.0.1/a%20b?x=%41#f%20g", "ssh", "us@er:pw", "10.0.0.1", 0,
         "/a b", "x=%41", "f g"},
        {"a:b", "a", nullptr, nullptr, 0, "b", nullptr, nullptr},
        {"x?a=1&b", nullptr, nullptr, nullptr, 0, "x", "a=1&b", nullptr},
        {"file:///c:/x", "file", nullptr, nullptr, 0, "/c:/x", nullptr, nullptr},
        {"s:?#", "s", nullptr, nullptr, 0, nullptr, "", ""},
        {"//h", nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"a/b:c", nullptr, nullptr, nullptr, 0, "a/b:c", nullptr, nullptr},
        {"", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        UriPtr u(uri_parse(c.text));
        ASSERT_TRUE(u);
        EXPECT_STREQ(Str(u->scheme), Str(c.scheme));
        EXPECT_STREQ(Str(u->user), Str(c.user));
        EXPECT_STREQ(Str(u->server), Str(c.server));
        EXPECT_EQ(u->port, c.port);
        EXPECT_STREQ(Str(u->path), Str(c.path));
        EXPECT_STREQ(Str(u->query), Str(c.query));
        EXPECT_STREQ(Str(u->fragment), Str(c.fragment));
    }
}

TEST(Uri, ParseRejects)
{
    // The 20-digit port checks that a number too large for an integer is refused rather than
    // wrapped into the valid range. A %00 is refused because the decoded fields are C strings.
    const char *bad[] = {
        "nbd://example:65536/x",   /* port above 65535 */
        "nbd://example:/x",        /* ':' without digits */
        "nbd://example:99999999999999999999/x",
        "nbd://[::1/x",            /* no closing bracket */
        "1a:b",                    /* no scheme, ':' in the first segment */
        "a b",
        "s://h/%zz",
        "s://h/a%00b",             /* would cut the path short */
        "s://h%00evil/",
        "s://h/#a%00",
    };
    for (const char *text : bad) {
        EXPECT_EQ(uri_parse(text), nullptr) << text;
    }
    EXPECT_EQ(uri_parse(nullptr), nullptr);

    URI *u = uri_new();
    // The result is -1 for missing text, 0 for success and a positive value for text that does not
    // parse.
    EXPECT_EQ(uri_parse_into(u, nullptr), -1);
    EXPECT_EQ(uri_parse_into(u, "s://h:80/p"), 0);
    EXPECT_EQ(u->port, 80);
    // A failed parse also clears what the record held before, so the scheme and path from the
    // previous success are gone.
    EXPECT_EQ(uri_parse_into(u, "1a:b"), 1);
    EXPECT_EQ(u->scheme, nullptr);
    EXPECT_EQ(u->path, nullptr);
    /* A port from an earlier parse does not leak into the next record. */
    EXPECT_EQ(uri_parse_into(u, "s://h/p"), 0);
    EXPECT_EQ(u->port, 0);
    uri_free(u);
}

TEST(Uri, RawModeKeepsEscapes)
{
    // The second argument asks for raw fields, so user, server, path and fragment all keep their
    // percent escapes.
    UriPtr raw(uri_parse_raw("s://u%41@h%41/a%20b#c%20", 1));
    ASSERT_TRUE(raw);
    EXPECT_STREQ(raw->user, "u%41");
    EXPECT_STREQ(raw->server, "h%41");
    EXPECT_STREQ(raw->path, "/a%20b");
    EXPECT_STREQ(raw->fragment, "c%20");

    /* The raw bit set on a record survives the parse. */
    URI *u = uri_new();
    u->cleanup = URI_CLEANUP_RAW;
    // The flag has to be set before parsing, as it decides whether %20 is decoded while the path
    // is stored.
    ASSERT_EQ(uri_parse_into(u, "x%20y"), 0);
    EXPECT_STREQ(u->path, "x%20y");
    EXPECT_EQ(u->cleanup, URI_CLEANUP_RAW);
    uri_free(u);

    /* Bit 0 lets queries and fragments hold the extra characters. */
    EXPECT_EQ(uri_parse("s:p?{x}"), nullptr);
    u = uri_new();
    u->cleanup = URI_CLEANUP_EXTRA_CHARS;
    // The same braces were refused just above without the flag; here they pass, and so does the
    // bar in the fragment.
    ASSERT_EQ(uri_parse_into(u, "s:p?{x}#|"), 0);
    EXPECT_STREQ(u->query, "{x}");
    EXPECT_STREQ(u->fragment, "|");
    uri_free(u);
}

/* Printing a parsed URI gives back a URI that parses into the same record. */
TEST(Uri, PrintKeepsMeaning)
{
    // The printed text may differ from the input as long as it parses to the same fields: "s:/p"
    // gains an empty authority. Characters that would act as delimiters are escaped again. The
    // server decoded from "a%2Fb%40c" is "a/b@c"; printed plainly, its slash would end the
    // authority and its at sign would split off a user.
    struct Case {
        const char *text, *printed;
    } cases[] = {
        {"a:b", "a:b"},
        {"mailto:x@y", "mailto:x@y"},
        {"a:b/c:d", "a:b/c%3Ad"},
        {"nbd://example:10809/export", "nbd://example:10809/export"},
        {"nbd://[::1]:10809/x", "nbd://[::1]:10809/x"},
        {"file:///c:/x", "file:///c:/x"},
        {"s:///c:/x", "s:///c%3A/x"},
        {"s:/p", "s:///p"},
        {"s://a%2Fb%40c/d", "s://a%2Fb%40c/d"},
        {"ssh://us%40er@h/p", "ssh://us%40er@h/p"},
        {"s://h/a%20b?q=%20#f%23", "s://h/a%20b?q=%20#f%23"},
        {"////x", "////x"},
        {"./a:b", "./a%3Ab"},
        {"s:", "s://"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        UriPtr a(uri_parse(c.text));
        ASSERT_TRUE(a);
        std::string printed = Take(uri_to_string(a.u));
        EXPECT_EQ(printed, c.printed);
        // The second parse compares fields, not text, which catches an escape that was lost even
        // if the expected string in the table were wrong too.
        UriPtr b(uri_parse(printed.c_str()));
        ASSERT_TRUE(b);
        EXPECT_STREQ(Str(b->scheme), Str(a->scheme));
        EXPECT_STREQ(Str(b->user), Str(a->user));
        EXPECT_STREQ(Str(b->server), Str(a->server));
        EXPECT_EQ(b->port, a->port);
        EXPECT_STREQ(Str(b->path), Str(a->path));
        EXPECT_STREQ(Str(b->query), Str(a->query));
        EXPECT_STREQ(Str(b->fragment), Str(a->fragment));
    }
    EXPECT_EQ(uri_to_string(nullptr), nullptr);
}

TEST(Uri, EscapeAndUnescape)
{
    EXPECT_EQ(Take(uri_string_escape("\xc3", nullptr)), "%C3");
    // The second argument lists characters to leave alone. The slash stays because it is listed,
    // while the at sign stays without being listed.
    EXPECT_EQ(Take(uri_string_escape("a b/c@d", "/")), "a%20b/c@d");
    EXPECT_EQ(Take(uri_string_escape("", nullptr)), "");
    EXPECT_EQ(uri_string_escape(nullptr, nullptr), nullptr);

    // Malformed or cut-off escapes are copied unchanged. The %00 below stays escaped too, since a
    // zero byte would end the result early.
    EXPECT_EQ(Take(uri_string_unescape("a%20b%4a%zz%4", 0, nullptr)), "a bJ%zz%4");
    EXPECT_EQ(Take(uri_string_unescape("x%00y", 0, nullptr)), "x%00y");
    char buf[8];
    // Length 7 leaves out the final z, so the result is "ABz". With a buffer supplied, the return
    // value is that buffer and must not be freed; 8 bytes hold the 7 input characters plus the
    // terminator even if nothing shrinks.
    EXPECT_EQ(uri_string_unescape("%41%42zz", 7, buf), buf);
    EXPECT_STREQ(buf, "ABz");
}

/* RFC 3986 section 5.4, with its base URI. */
TEST(Uri, ResolveRfc3986Examples)
{
    // The base path is "/b/c/d;p". A relative path replaces what follows its last slash, so "../g"
    // becomes "/b/c/../g" and then "/b/g". Surplus ".." segments are dropped at the root, and dots
    // inside a query or fragment are left alone. A reference with its own scheme stands by itself,
    // even if it is the base's scheme, as in "http:g".
    const char *base = "http://a/b/c/d;p?q";
    struct Case {
        const char *ref, *expect;
    } cases[] = {
        /* 5.4.1 normal examples */
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        /* 5.4.2 abnormal examples */
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Take(uri_resolve(c.ref, base)), c.expect) << "reference " << c.ref;
    }
}

TEST(Uri, ResolveEdges)
{
    EXPECT_EQ(Take(uri_resolve("../d", "s://h/a/b/c")), "s://h/a/d");
    // An empty reference names the base document, but the base's fragment is not carried over.
    EXPECT_EQ(Take(uri_resolve("", "s://h/a#frag")), "s://h/a");
    // The base has a server but no path, so a slash is put in between; otherwise the result would
    // name the host "hg".
    EXPECT_EQ(Take(uri_resolve("g", "s://h")), "s://h/g");
    EXPECT_EQ(Take(uri_resolve("x", nullptr)), "x");
    EXPECT_EQ(uri_resolve("", nullptr), nullptr);
    EXPECT_EQ(uri_resolve(nullptr, "s://h/"), nullptr);
    EXPECT_EQ(uri_resolve("1a:b", "s://h/"), nullptr);
    /* A base with a rootless path keeps its meaning. */
    EXPECT_EQ(Take(uri_resolve("#f", "a:b")), "a:b#f");
}

TEST(Uri, ResolveRelative)
{
    // The base counts up to its last slash. From "/a/b/" to "/a/d" takes one step up, giving
    // "../d", and identical paths give an empty string. If the scheme or server differs, no
    // relative form exists and the full URI comes back. Escapes such as %20 are kept.
    struct Case {
        const char *uri, *base, *expect;
    } cases[] = {
        {"/a/d", "/a/b/c", "../d"},
        {"/a/b/d", "/a/b/c", "d"},
        {"/a/b/c", "/a/b/c", ""},
        {"s://h/a/x%20y", "s://h/a/b", "x%20y"},
        {"s://other/a/d", "s://h/a/b/c", "s://other/a/d"},
        {"t://h/a/d", "s://h/a/b/c", "t://h/a/d"},
        {"/x", "", "/x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Take(uri_resolve_relative(c.uri, c.base)), c.expect)
            << c.uri << " from " << c.base;
    }
    EXPECT_EQ(uri_resolve_relative("", "/a"), nullptr);
    EXPECT_EQ(uri_resolve_relative(nullptr, "/a"), nullptr);
}

TEST(Uri, QueryParams)
{
    struct Param {
        const char *name, *value;
    };
    // A semicolon separates parameters only if the query has no ampersand, so "a=1;b=2&c=3" gives
    // a the value "1;b=2". Empty pieces and pieces without a name are skipped. "b" has a null
    // value but "x=" an empty one, and names and values are decoded after the split.
    struct Case {
        const char *query;
        std::vector<Param> params;
    } cases[] = {
        {"a=1&b", {{"a", "1"}, {"b", nullptr}}},
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2&c=3", {{"a", "1;b=2"}, {"c", "3"}}},
        {"=v&&x=&%41=%42", {{"x", ""}, {"A", "B"}}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        QueryParams *ps = query_params_parse(c.query);
        // Must stop the test on a mismatch, since the loop indexes c.params by the parsed count.
        ASSERT_EQ(ps->n, (int)c.params.size());
        for (int i = 0; i < ps->n; i++) {
            EXPECT_STREQ(ps->p[i].name, c.params[i].name);
            EXPECT_STREQ(Str(ps->p[i].value), Str(c.params[i].value));
            EXPECT_EQ(ps->p[i].ignore, 0);
        }
        query_params_free(ps);
    }
    // A null query still gives an allocated, empty set that has to be freed.
    QueryParams *ps = query_params_parse(nullptr);
    EXPECT_EQ(ps->n, 0);
    query_params_free(ps);
}

} // namespace
