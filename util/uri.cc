/*
 * URI references: an RFC 3986 parser (absolute URI first, then relative
 * reference), the printer, escaping, resolution and query parameters.
 *
 * Printing keeps a parsed URI's meaning: parsing the printed text gives the
 * same record. Three places need care for that: the "//" of an empty
 * authority goes out only where the path needs it (so "a:b" stays "a:b"),
 * a host decoded from escapes is escaped again, and a path that starts with
 * "//" without a host gets an empty authority in front.
 */
#include "yvor/osdep.h"
#include "yvor/uri.h"

#include <string>
#include <vector>

/* ---- Character classes (ASCII on unsigned char) ---------------------- */

static inline bool is_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

static inline bool is_alnum(unsigned char c)
{
    return is_alpha(c) || is_digit(c);
}

static inline int hex_value(unsigned char c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

static inline bool is_unreserved(unsigned char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

static inline bool is_sub_delim(unsigned char c)
{
    // strchr also finds the terminating NUL, so without the test of c the end of the text would
    // count as a delimiter and scans would run past it.
    return c && strchr("!$&'()*+,;=", c) != nullptr;
}

/* The characters that bit 0 of cleanup allows in queries and fragments. */
static inline bool is_extra_char(unsigned char c)
{
    return c && strchr("{}|\\^[]`", c) != nullptr;
}

static inline bool is_pct(const char *p)
{
    // The tests run left to right and hex_value gives -1 for NUL, so a text ending in "%" or "%4"
    // is not read beyond its terminator.
    return p[0] == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0;
}

/* Length of the pchar at p: 3 for a percent-escape, 1, or 0 for none. */
static int pchar_len(const char *p)
{
    if (is_pct(p)) {
        return 3;
    }
    unsigned char c = *p;
    return (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@') ? 1 : 0;
}

/* ---- Escaping ------------------------------------------------------------- */

char *uri_string_unescape(const char *str, long len, char *target)
{
    if (!str) {
        return nullptr;
    }
    // A length of 0 means the whole string, not an empty one. Callers that hold an empty range
    // must handle it themselves, as store and query_params_parse do.
    if (len <= 0) {
        len = (long)strlen(str);
    }
    // The output is never longer than the input, so len + 1 bytes are enough; a target passed in
    // must have that room. Without a target the caller owns the new buffer.
    char *ret = target ? target : (char *)g_malloc(len + 1);
    const char *in = str;
    char *out = ret;

    while (len > 0) {
        // The range need not end at a NUL, so the length test keeps an escape cut off by the range
        // from borrowing bytes behind it.
        if (len >= 3 && in[0] == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
            int val = hex_value(in[1]) * 16 + hex_value(in[2]);
            if (val == 0) {
                /* A NUL would cut the text short: keep the escape. */
                memcpy(out, in, 3);
                out += 3;
            } else {
                *out++ = (char)val;
            }
            in += 3;
            len -= 3;
        } else {
            *out++ = *in++;
            len--;
        }
    }
    *out = '\0';
    return ret;
}

static void append_escaped(GString *out, const char *str, const char *keep)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)str; *p; p++) {
        // The loop stops at NUL, so strchr cannot match its own terminator here. '%' is in none of
        // the KEEP_ lists and is escaped like other bytes: a literal "%" becomes "%25". Bytes from
        // 0x80 up go out one by one, 0xC3 as "%C3".
        if (is_alnum(*p) || strchr(keep, *p)) {
            g_string_append_c(out, (char)*p);
        } else {
            g_string_append_c(out, '%');
            g_string_append_c(out, hex[*p >> 4]);
            g_string_append_c(out, hex[*p & 15]);
        }
    }
}

char *uri_string_escape(const char *str, const char *list)
{
    if (!str) {
        return nullptr;
    }
    // These stay unescaped in addition to letters and digits; list can only add to them, not take
    // any away.
    std::string keep = "-_.!~*'()@";
    if (list) {
        keep += list;
    }
    GString *out = g_string_sized_new(strlen(str) + 1);
    append_escaped(out, str, keep.c_str());
    return g_string_free(out, FALSE);
}

/* ---- Records --------------------------------------------------------------- */

URI *uri_new(void)
{
    return g_new0(URI, 1);
}

void uri_clean(URI *uri)
{
    if (!uri) {
        return;
    }
    // Only the strings are released. port and cleanup keep their values, so uri_parse_into resets
    // the port itself and the cleanup flags still apply to the next parse.
    char **fields[] = {&uri->scheme, &uri->opaque,   &uri->authority, &uri->server,
                       &uri->user,   &uri->path,     &uri->fragment,  &uri->query};
    for (char **f : fields) {
        g_free(*f);
        *f = nullptr;
    }
}

void uri_free(URI *uri)
{
    // A null uri passes through both calls, which uri_resolve relies on when it has no reference
    // record.
    uri_clean(uri);
    g_free(uri);
}

/* ---- Parsing ----------------------------------------------------------------- */

namespace {

// The scan_ methods only move a pointer over the characters a component allows and store nothing.
// parse and parse_authority write fields as they go, so a failed parse leaves a half-filled record
// that uri_parse_into has to clean.
struct Parser {
    URI *uri;
    bool raw;

    /* Stores [begin, end) unescaped (raw mode: as written); false for "%00". */
    bool store(char **field, const char *begin, const char *end)
    {
        // Releasing the old value first lets a field be stored again without a leak.
        g_free(*field);
        *field = nullptr;
        if (raw) {
            *field = g_strndup(begin, end - begin);
            return true;
        }
        // uri_string_unescape would keep "%00" as three characters, and printing would then turn
        // it into "%2500". Refusing it here keeps such text out of decoded fields.
        for (const char *p = begin; p + 2 < end; p++) {
            if (p[0] == '%' && p[1] == '0' && p[2] == '0') {
                return false;
            }
        }
        // An empty range must not reach uri_string_unescape, whose length 0 means "up to the NUL"
        // and would take in the rest of the URI.
        if (begin == end) {
            *field = g_strdup("");
        } else {
            *field = uri_string_unescape(begin, end - begin, nullptr);
        }
        return true;
    }

    static const char *scan_segment(const char *p, bool no_colon)
    {
        int n;
        // With no_colon the scan stops at the first bare ':', while an escaped "%3A" passes as one
        // pchar of length 3.
        while ((n = pchar_len(p)) && !(no_colon && *p == ':')) {
            p += n;
        }
        return p;
    }

    /* *( "/" segment ) */
    static const char *scan_abempty(const char *p)
    {
        while (*p == '/') {
            // The segment may be empty, so "/a//b" and a final "/" are accepted.
            p = scan_segment(p + 1, false);
        }
        return p;
    }

    const char *scan_query(const char *p) const
    {
        for (;;) {
            int n = pchar_len(p);
            // Besides pchars a query may hold '/' and '?', so a second '?' belongs to the query
            // and only '#' or a character not allowed here ends it.
            if (!n && (*p == '/' || *p == '?' ||
                       ((uri->cleanup & URI_CLEANUP_EXTRA_CHARS) && is_extra_char(*p)))) {
                n = 1;
            }
            if (!n) {
                return p;
            }
            p += n;
        }
    }

    const char *scan_fragment(const char *p) const
    {
        for (;;) {
            int n = pchar_len(p);
            // Square brackets are accepted here whatever the cleanup flags say, unlike in
            // scan_query.
            if (!n && (*p == '/' || *p == '?' || *p == '[' || *p == ']' ||
                       ((uri->cleanup & URI_CLEANUP_EXTRA_CHARS) && is_extra_char(*p)))) {
                n = 1;
            }
            if (!n) {
                return p;
            }
            p += n;
        }
    }

    bool parse_authority(const char **pp)
    {
        // On entry *pp is just behind the "//"; it moves to the end of the authority only on
        // success.
        const char *p = *pp;
        const char *q = p;

        /* userinfo "@" */
        for (;;) {
            if (is_pct(q)) {
                q += 3;
            } else if (is_unreserved(*q) || is_sub_delim(*q) || *q == ':') {
                q++;
            } else {
                break;
            }
        }
        // The scan above is a guess, since "host:80" is made of the same characters as a userinfo.
        // Only a following '@' confirms it; otherwise p has not moved and the same text is read
        // again as the host.
        if (*q == '@') {
            if (!store(&uri->user, p, q)) {
                return false;
            }
            p = q + 1;
        }

        /* host: an IP literal in brackets, or a possibly empty reg-name */
        if (*p == '[') {
            q = strchr(p, ']');
            if (!q) {
                return false;
            }
            // The brackets stay part of the stored server, and is_ip_literal looks for them when
            // printing.
            q++;
        } else {
            q = p;
            for (;;) {
                if (is_pct(q)) {
                    q += 3;
                } else if (is_unreserved(*q) || is_sub_delim(*q)) {
                    q++;
                } else {
                    break;
                }
            }
        }
        // The parser describes an authority by server, user and port and leaves this field null.
        // uri_to_string and copy_authority have separate branches for records where it is set.
        g_free(uri->authority);
        uri->authority = nullptr;
        if (q != p && !store(&uri->server, p, q)) {
            return false;
        }
        p = q;

        if (*p == ':') {
            p++;
            // A ':' must be followed by at least one digit, so "//host:" is refused.
            if (!is_digit(*p)) {
                return false;
            }
            int port = 0;
            while (is_digit(*p)) {
                port = port * 10 + (*p - '0');
                // Testing after each digit bounds the value before the next multiplication: at
                // most 65535 * 10 + 9 = 655359, so a long run of digits cannot overflow the int.
                if (port > 65535) {
                    return false;
                }
                p++;
            }
            uri->port = port;
        }
        *pp = p;
        return true;
    }

    /* URI (absolute) or relative-ref, up to the end of the text. */
    bool parse(const char *str, bool absolute)
    {
        const char *p = str;

        if (absolute) {
            // A scheme starts with a letter and runs to the first ':'. In "a/b:c" the '/' ends the
            // scan first, so the absolute attempt fails and the relative one reads the whole text
            // as a path.
            if (!is_alpha(*p)) {
                return false;
            }
            const char *q = p + 1;
            while (is_alnum(*q) || *q == '+' || *q == '-' || *q == '.') {
                q++;
            }
            if (*q != ':') {
                return false;
            }
            uri->scheme = g_strndup(p, q - p);
            p = q + 1;
        }

        // Marks where the stored path begins. It moves behind the authority when there is one, but
        // keeps the leading '/' in both cases.
        const char *path = p;
        if (p[0] == '/' && p[1] == '/') {
            p += 2;
            if (!parse_authority(&p)) {
                return false;
            }
            path = p;
            p = scan_abempty(p);
        } else if (*p == '/') {
            p++;
            // A lone '/' before '?', '#' or the end is a complete path; a second '/' went to the
            // authority branch above.
            if (pchar_len(p)) {
                p = scan_abempty(scan_segment(p, false));
            }
        } else if (pchar_len(p) && (absolute || *p != ':')) {
            /* rootless; without a scheme the first segment holds no ':' */
            p = scan_abempty(scan_segment(p, !absolute));
        }
        if (p != path && !store(&uri->path, path, p)) {
            return false;
        }

        if (*p == '?') {
            const char *q = scan_query(++p);
            // The query is kept as written, even outside raw mode. Decoding it here would turn
            // "%26" into '&' and make it look like a separator to query_params_parse.
            uri->query = g_strndup(p, q - p);
            p = q;
        }
        if (*p == '#') {
            const char *q = scan_fragment(++p);
            if (!store(&uri->fragment, p, q)) {
                return false;
            }
            p = q;
        }
        // The scans stop quietly at a character they do not allow, so leftover text, such as a
        // space or a '%' without two hex digits, is detected only here.
        return *p == '\0';
    }
};

} // namespace

int uri_parse_into(URI *uri, const char *str)
{
    // Returns 0 on success, 1 when the text is no URI reference and -1 for a null text. After 1
    // the strings are null and the port is 0; after -1 the record is untouched.
    if (!str) {
        return -1;
    }
    Parser parser{uri, (uri->cleanup & URI_CLEANUP_RAW) != 0};

    /* A port left from an earlier parse must not survive into this one. */
    uri->port = 0;
    uri_clean(uri);
    if (parser.parse(str, true)) {
        return 0;
    }
    // The absolute attempt may have stored fields before it failed; they must not mix with those
    // of the relative one. The port needs its own reset because uri_clean leaves it alone.
    uri_clean(uri);
    uri->port = 0;
    if (parser.parse(str, false)) {
        return 0;
    }
    uri_clean(uri);
    uri->port = 0;
    return 1;
}

URI *uri_parse_raw(const char *str, int raw)
{
    if (!str) {
        return nullptr;
    }
    URI *uri = uri_new();
    if (raw) {
        // The flag has to be set before the parse, since uri_parse_into reads it when it builds
        // the Parser.
        uri->cleanup |= URI_CLEANUP_RAW;
    }
    if (uri_parse_into(uri, str) != 0) {
        uri_free(uri);
        return nullptr;
    }
    return uri;
}

URI *uri_parse(const char *str)
{
    return uri_parse_raw(str, 0);
}

/* ---- Printing ---------------------------------------------------------------- */

static const char KEEP_OPAQUE[] = "-_.!~*'();/?:@&=+$,[]";
// '@' and '/' are missing on purpose of structure: a user decoded from "a%40b" goes out as "a%40b"
// again and does not end the userinfo early.
static const char KEEP_USER[] = "-_.!~*'();:&=+$,";
// This list covers a whole authority in one string, so '@' and ':' must stay bare as its
// separators.
static const char KEEP_AUTHORITY[] = "-_.!~*'()$,;:@&=+";
// '?' and '#' are escaped so that they cannot start a query or fragment. ':' is escaped too, which
// keeps a relative path "a:b" from being read as scheme "a".
static const char KEEP_PATH[] = "-_.!~*'()/;@&=+$,";
/* unreserved and sub-delims: what a reg-name holds unescaped */
static const char KEEP_SERVER[] = "-._~!$&'()*+,;=";

/* An IP literal as the parser keeps it: "[...]" with no ']' inside. */
static bool is_ip_literal(const char *server)
{
    size_t len = strlen(server);
    // The first ']' must also be the last character. A name like "[a]b]" fails this test and is
    // escaped as an ordinary host.
    return len >= 2 && server[0] == '[' && server[len - 1] == ']' &&
           strchr(server, ']') == server + len - 1;
}

char *uri_to_string(const URI *uri)
{
    if (!uri) {
        return nullptr;
    }
    GString *out = g_string_sized_new(80);

    if (uri->scheme) {
        g_string_append(out, uri->scheme);
        g_string_append_c(out, ':');
    }
    // An opaque part stands in for authority, path and query together; only the fragment can still
    // follow it.
    if (uri->opaque) {
        append_escaped(out, uri->opaque, KEEP_OPAQUE);
    } else {
        bool authority = false;
        // The server has precedence over the authority string, and user and port are printed only
        // along with a server.
        if (uri->server) {
            g_string_append(out, "//");
            if (uri->user) {
                append_escaped(out, uri->user, KEEP_USER);
                g_string_append_c(out, '@');
            }
            /* A host decoded from escapes ("a%2Fb") must not change structure. */
            if (is_ip_literal(uri->server)) {
                g_string_append(out, uri->server);
            } else {
                append_escaped(out, uri->server, KEEP_SERVER);
            }
            // Port 0 doubles as "no port given" and is not printed.
            if (uri->port > 0) {
                g_string_append_printf(out, ":%d", uri->port);
            }
            authority = true;
        } else if (uri->authority) {
            g_string_append(out, "//");
            append_escaped(out, uri->authority, KEEP_AUTHORITY);
            authority = true;
        } else if (uri->scheme && (!uri->path || uri->path[0] == '/')) {
            /*
             * An empty authority. With a rootless path ("a:b") it would turn
             * the path into a host, so it goes out only before an absolute or
             * absent path.
             */
            g_string_append(out, "//");
            authority = true;
        }
        if (!authority && uri->path && uri->path[0] == '/' && uri->path[1] == '/') {
            /* Without it, the path's first segment would read as a host. */
            g_string_append(out, "//");
        }

        if (uri->path) {
            const char *p = uri->path;
            if (uri->scheme && !strcmp(uri->scheme, "file") && p[0] == '/' &&
                is_alpha(p[1]) && p[2] == ':') {
                g_string_append_len(out, p, 3);
                p += 3;
            }
            append_escaped(out, p, KEEP_PATH);
        }
        if (uri->query) {
            g_string_append_c(out, '?');
            // The query was stored undecoded, so escaping it again would turn "%20" into "%2520".
            g_string_append(out, uri->query);
        }
    }
    if (uri->fragment) {
        g_string_append_c(out, '#');
        append_escaped(out, uri->fragment, KEEP_OPAQUE);
    }
    return g_string_free(out, FALSE);
}

/* ---- Resolution ----------------------------------------------------------------- */

/*
 * Normalises a merged path: leading slashes are kept; "./" segments (with
 * the slashes after them) and a final "." go; runs of slashes become one;
 * "seg/../" and a final "seg/.." go where seg is not ".."; when the path is
 * absolute, leading ".." segments go.
 */
static std::string normalize_merged_path(const std::string &path)
{
    // The count of leading slashes is put back unchanged at the end, and a nonzero count marks the
    // path as absolute.
    size_t lead = 0;
    while (lead < path.size() && path[lead] == '/') {
        lead++;
    }

    /* Split the rest into segments, dropping "." and empty segments. */
    std::vector<std::string> segs;
    bool trailing_slash = false;
    size_t i = lead;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        bool last = j == std::string::npos;
        std::string seg = path.substr(i, last ? std::string::npos : j - i);
        if (last) {
            if (seg == ".") {
                // A final "." names the directory itself, so "a/." becomes "a/" and not "a".
                trailing_slash = true;
            } else {
                segs.push_back(seg);
                trailing_slash = false;
            }
            break;
        }
        if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        trailing_slash = true;
        i = j + 1;
        while (i < path.size() && path[i] == '/') {
            i++;
        }
    }

    // For "/a/b/../d" the segments are a, b, .. and d. The ".." removes b, leaving a and d, and
    // the result is "/a/d".
    std::vector<std::string> out;
    for (size_t k = 0; k < segs.size(); k++) {
        bool last = k + 1 == segs.size();
        // A ".." cancels only a real segment. In a relative path "../../g" nothing can be
        // cancelled, so both stay.
        if (segs[k] == ".." && !out.empty() && out.back() != "..") {
            out.pop_back();
            if (last) {
                // A final ".." leaves a directory as well: "a/b/.." becomes "a/".
                trailing_slash = true;
            }
        } else {
            out.push_back(segs[k]);
        }
    }
    if (lead > 0) {
        // Nothing lies above the root, so "/../g" becomes "/g".
        while (!out.empty() && out.front() == "..") {
            out.erase(out.begin());
        }
    }

    std::string res = path.substr(0, lead);
    for (size_t k = 0; k < out.size(); k++) {
        if (k) {
            res += '/';
        }
        res += out[k];
    }
    // When all segments are gone, the leading slashes already form the result: "/a/.." gives "/",
    // not "//".
    if (trailing_slash && !out.empty()) {
        res += '/';
    }
    return res;
}

/* remove_dot_segments of RFC 3986 section 5.2.4, for paths taken whole. */
static std::string remove_dot_segments(std::string in)
{
    // Segments move from the front of in to the end of out. "/a/b/../c" first moves "/a" and "/b";
    // then "/../c" shrinks to "/c" and cuts "/b" off out, giving "/a/c". Unlike
    // normalize_merged_path, this keeps empty segments, so "/a//b" is unchanged.
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            // Two characters go, not three: the second slash stays as the start of the next
            // segment.
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            /* "/../rest" becomes "/rest", "/.." becomes "/". */
            in.erase(0, 3);
            if (in.empty()) {
                in.push_back('/');
            }
            size_t cut = out.rfind('/');
            // With no slash left in out everything goes, so surplus ".." segments stop at the
            // root.
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search starts at 1 so that a leading '/' moves together with its segment. At
            // least one character leaves in, which ensures that the loop ends.
            size_t end = in.find('/', 1);
            out += in.substr(0, end);
            in.erase(0, end == std::string::npos ? in.size() : end);
        }
    }
    return out;
}

static char *dup_dot_free(const char *path)
{
    // An absent path stays absent and does not turn into an empty one.
    if (!path) {
        return nullptr;
    }
    return g_strdup(remove_dot_segments(path).c_str());
}

static void copy_authority(URI *res, const URI *from)
{
    // The target must be a fresh record, because its fields are overwritten without being freed.
    // An authority string is copied alone, since it already covers host, user and port.
    res->authority = g_strdup(from->authority);
    if (!from->authority) {
        res->server = g_strdup(from->server);
        res->user = g_strdup(from->user);
        res->port = from->port;
    }
}

char *uri_resolve(const char *uri, const char *base)
{
    if (!uri) {
        return nullptr;
    }
    URI *ref = nullptr;
    // An empty reference is valid and means the base itself; ref stays null to mark that case.
    if (*uri) {
        ref = uri_parse(uri);
        if (!ref) {
            return nullptr;
        }
        // A reference with a scheme is already complete and is returned as written, dot segments
        // included.
        if (ref->scheme) {
            uri_free(ref);
            return g_strdup(uri);
        }
    }
    URI *bas = base ? uri_parse(base) : nullptr;
    if (!bas) {
        // Without a usable base the reference is printed alone; if it was empty too, ref is null
        // and so is the result.
        char *val = uri_to_string(ref);
        uri_free(ref);
        return val;
    }

    URI *res = uri_new();
    // Each exit below prints first and calls this afterwards, because uri_to_string reads the
    // records freed here. The returned text belongs to the caller.
    auto cleanup = [&] {
        uri_free(ref);
        uri_free(bas);
        uri_free(res);
    };

    if (!ref) {
        /* The base without its fragment. */
        g_free(bas->fragment);
        bas->fragment = nullptr;
        char *val = uri_to_string(bas);
        cleanup();
        return val;
    }

    if (!ref->path && !ref->authority && !ref->server) {
        res->scheme = g_strdup(bas->scheme);
        copy_authority(res, bas);
        res->path = g_strdup(bas->path);
        res->query = g_strdup(ref->query ? ref->query : bas->query);
        res->fragment = g_strdup(ref->fragment);
        char *val = uri_to_string(res);
        cleanup();
        return val;
    }

    res->scheme = g_strdup(bas->scheme);
    res->query = g_strdup(ref->query);
    res->fragment = g_strdup(ref->fragment);

    if (ref->authority || ref->server) {
        copy_authority(res, ref);
        res->path = dup_dot_free(ref->path);
        char *val = uri_to_string(res);
        cleanup();
        return val;
    }
    copy_authority(res, bas);
    if (ref->path && ref->path[0] == '/') {
        /* An absolute path loses its dot segments too ("/./g" is "/g"). */
        res->path = dup_dot_free(ref->path);
        char *val = uri_to_string(res);
        cleanup();
        return val;
    }

    /* Merge: the base path up to its last '/', then the reference path. */
    std::string merged;
    if (bas->path) {
        const char *slash = strrchr(bas->path, '/');
        if (slash) {
            // The + 1 keeps the slash: base path "/b/c/d" and reference "g" merge to "/b/c/g".
            merged.assign(bas->path, slash - bas->path + 1);
        }
    }
    if (ref->path && *ref->path) {
        if (merged.empty() && bas->server) {
            merged.push_back('/');
        }
        merged += ref->path;
    }
    res->path = g_strdup(normalize_merged_path(merged).c_str());
    char *val = uri_to_string(res);
    cleanup();
    return val;
}

char *uri_resolve_relative(const char *uri, const char *base)
{
    if (!uri || !*uri) {
        return nullptr;
    }
    // With no base to compare against, the reference is returned unchanged.
    if (!base || !*base) {
        return g_strdup(uri);
    }

    URI *ref = uri_new();
    URI *bas = uri_new();
    auto done = [&](char *val) {
        uri_free(ref);
        uri_free(bas);
        return val;
    };

    /* A text starting with '.' is a path as it stands. */
    if (uri[0] == '.') {
        ref->path = g_strdup(uri);
    } else if (uri_parse_into(ref, uri) != 0) {
        return done(nullptr);
    }
    if (base[0] == '.') {
        bas->path = g_strdup(base);
    } else if (uri_parse_into(bas, base) != 0) {
        return done(nullptr);
    }

    /* Another scheme or another host: only the whole URI leads there. */
    if ((ref->scheme && (!bas->scheme || strcmp(bas->scheme, ref->scheme) != 0)) ||
        g_strcmp0(bas->server, ref->server) != 0) {
        return done(g_strdup(uri));
    }
    // g_strcmp0 accepts nulls, so two absent paths count as equal as well.
    if (g_strcmp0(bas->path, ref->path) == 0) {
        return done(g_strdup(""));
    }
    if (!bas->path) {
        return done(g_strdup(ref->path));
    }

    const char *rpath = ref->path ? ref->path : "/";
    const char *bpath = bas->path;
    // Dropping "./" lets "./a" and "a" be compared character by character from the same start.
    if (rpath[0] == '.' && rpath[1] == '/') {
        rpath += 2;
    }
    if (bpath[0] == '.' && bpath[1] == '/') {
        bpath += 2;
    } else if (bpath[0] == '/' && rpath[0] != '/') {
        bpath++;
    }

    size_t pos = 0;
    while (rpath[pos] && rpath[pos] == bpath[pos]) {
        pos++;
    }
    // Both paths ended together. The earlier comparison missed this because they differed only in
    // a prefix removed above.
    if (rpath[pos] == bpath[pos]) {
        return done(g_strdup(""));
    }

    /* Back to the start of the segment in which the paths part. */
    size_t ix = pos;
    if (rpath[ix] == '/' && ix > 0) {
        ix--;
    } else if (rpath[ix] == '\0' && ix > 1 && rpath[ix - 1] == '/') {
        // Steps back over a final slash. For "/a/b/" against base "/a/b/c" the tail becomes "b/"
        // and the result "../b/"; otherwise the tail would be empty.
        ix -= 2;
    }
    while (ix > 0 && rpath[ix - 1] != '/') {
        ix--;
    }
    const char *tail = rpath + ix;

    size_t slashes = 0;
    // Each slash left in the base is one directory to climb. For "/a/b/c" against "/a/d/e" the
    // paths part at index 3, "d/e" has one slash, and the result is "../b/c".
    for (size_t k = ix; bpath[k]; k++) {
        if (bpath[k] == '/') {
            slashes++;
        }
    }
    /* bpath is at least ix bytes long: its first ix bytes equal rpath's. */
    if (slashes == 0) {
        // Both lie in the same directory, so the tail is enough. ':' is not in the kept list, so a
        // name "x:y" goes out as "x%3Ay" and cannot pass for a scheme.
        return done(uri_string_escape(tail, "/;&=+$,"));
    }
    std::string rel;
    for (size_t k = 0; k < slashes; k++) {
        rel += "../";
    }
    // The last "../" already ends in a slash, so one at the start of the tail is dropped.
    rel += tail[0] == '/' ? tail + 1 : tail;
    return done(uri_string_escape(rel.c_str(), "/;&=+$,"));
}

/* ---- Query parameters ---------------------------------------------------------- */

QueryParams *query_params_new(int init_alloc)
{
    // The capacity grows by doubling, which would stay at 0 forever if it started there.
    if (init_alloc <= 0) {
        init_alloc = 1;
    }
    QueryParams *ps = g_new0(QueryParams, 1);
    ps->alloc = init_alloc;
    ps->p = g_new0(QueryParam, init_alloc);
    return ps;
}

static void query_params_append(QueryParams *ps, const char *name, const char *value)
{
    if (ps->n >= ps->alloc) {
        ps->p = g_renew(QueryParam, ps->p, ps->alloc * 2);
        // g_renew does not clear the added half; zeroing it keeps unused entries in the state
        // query_params_new gives them.
        memset(ps->p + ps->alloc, 0, ps->alloc * sizeof(QueryParam));
        ps->alloc *= 2;
    }
    ps->p[ps->n].name = g_strdup(name);
    // The entry gets its own copies, so the caller still frees its strings. A null value stays
    // null.
    ps->p[ps->n].value = g_strdup(value);
    ps->p[ps->n].ignore = 0;
    ps->n++;
}

QueryParams *query_params_parse(const char *query)
{
    QueryParams *ps = query_params_new(1);
    if (!query || !*query) {
        return ps;
    }

    while (*query) {
        /* Pieces end at '&'; at ';' only when no '&' follows. */
        const char *end = strchr(query, '&');
        if (!end) {
            // "a=1;b=2&c=3" is therefore two pieces: a with the value "1;b=2", then c with "3".
            end = strchr(query, ';');
        }
        if (!end) {
            end = query + strlen(query);
        }
        // The search is limited to this piece, so an '=' of a later parameter is not picked up.
        const char *eq = static_cast<const char *>(memchr(query, '=', end - query));

        // Empty pieces, as in "a&&b", and pieces without a name, as in "=v", are skipped.
        if (end != query && eq != query) {
            char *name;
            char *value = nullptr;
            if (!eq) {
                name = uri_string_unescape(query, end - query, nullptr);
            } else {
                name = uri_string_unescape(query, eq - query, nullptr);
                // "a=" gets an empty value, while a bare "a" keeps a null one. The empty case is
                // handled here because length 0 would make uri_string_unescape run on to the end
                // of the query.
                value = eq + 1 == end ? g_strdup("")
                                      : uri_string_unescape(eq + 1, end - eq - 1, nullptr);
            }
            query_params_append(ps, name, value);
            g_free(name);
            g_free(value);
        }
        // Steps over the separator, but stays on the terminating NUL so that the loop ends there.
        query = *end ? end + 1 : end;
    }
    return ps;
}

void query_params_free(QueryParams *ps)
{
    if (!ps) {
        return;
    }
    // Only the first n entries own strings; the array behind them may be larger.
    for (int i = 0; i < ps->n; i++) {
        g_free(ps->p[i].name);
        g_free(ps->p[i].value);
    }
    g_free(ps->p);
    g_free(ps);
}
