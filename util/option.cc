/*
 * Option lists, option sets and option text.
 */
#include "yvor/osdep.h"
#include "yvor/option.h"

#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"

#include <type_traits>

/* Sets and occurrences are zero-allocated and freed field by field. */
static_assert(std::is_trivially_copyable_v<YvorOptDesc>);
// g_new0 runs no constructor and g_free no destructor, so a member that managed its own memory
// would leak or start out invalid.
static_assert(std::is_trivially_copyable_v<YvorOpts>);
static_assert(std::is_trivially_copyable_v<YvorOpt>);

/* Descriptions. */

static const YvorOptDesc *find_desc_by_name(const YvorOptDesc *desc, const char *name)
{
    // The table has no stored length: an entry with a null name ends it.
    for (int i = 0; desc[i].name != nullptr; i++) {
        if (strcmp(desc[i].name, name) == 0) {
            return &desc[i];
        }
    }
    return nullptr;
}

// An empty description table means that the list takes options of whatever name. Their values stay
// plain text until yvor_opts_validate supplies descriptions.
static bool opts_accepts_any(const YvorOpts *opts)
{
    return opts->list->desc[0].name == nullptr;
}

// Counts the entries before the terminator. A null list counts as 0, which lets yvor_opts_append
// start from nothing.
static int count_opts_list(const YvorOptsList *list)
{
    int num = 0;
    while (list && list->desc[num].name) {
        num++;
    }
    return num;
}

static bool is_help_option(const char *s)
{
    return strcmp(s, "?") == 0 || strcmp(s, "help") == 0;
}

/* Value parsing by type. */

static bool text_is_negative(const char *s)
{
    // Skips space and the characters from tab to carriage return, the same white space strtoull
    // passes over in the C locale, so "  -5" is still seen as negative.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        s++;
    }
    return *s == '-';
}

// Accepts exactly "on" and "off", case included. On error *ret keeps its old value.
void parse_option_bool(const char *name, const char *value, bool *ret, Error **errp)
{
    if (strcmp(value, "on") == 0) {
        *ret = true;
    } else if (strcmp(value, "off") == 0) {
        *ret = false;
    } else {
        error_setg(errp, "Parameter '%s' expects %s", name, "'on' or 'off'");
    }
}

void parse_option_number(const char *name, const char *value, uint64_t *ret,
                         Error **errp)
{
    uint64_t number;
    // The result goes to a local, so *ret is written only once the text has been accepted. Both
    // range failures arrive as -ERANGE, and the sign of the text decides which message fits.
    int err = yvor_strtou64(value, nullptr, 0, &number);
    if (err == -ERANGE && text_is_negative(value)) {
        /* Negative text is refused rather than wrapped to a huge number. */
        error_setg(errp, "Parameter '%s' expects %s", name, "a non-negative number");
        return;
    }
    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is too large for parameter '%s'", value, name);
        return;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name, "a number");
        return;
    }
    *ret = number;
}

void parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp)
{
    uint64_t size;
    int err = yvor_strtosz(value, nullptr, &size);
    if (err == -ERANGE) {
        error_setg(errp, "Value '%s' is out of range for parameter '%s'", value, name);
        return;
    }
    if (err) {
        error_setg(errp, "Parameter '%s' expects %s", name,
                   "a non-negative number below 2^64");
        error_append_hint(errp, "Optional suffix k, M, G, T, P or E means kilo-, mega-, "
                                "giga-, tera-, peta-\nand exabytes, respectively.\n");
        return;
    }
    *ret = size;
}

static void yvor_opt_parse(YvorOpt *opt, Error **errp)
{
    // Without a description the type is unknown, so the text is accepted as it is and the
    // zero-allocated value stays 0.
    if (!opt->desc) {
        return;
    }
    switch (opt->desc->type) {
    // A string needs no typed form, since readers take str directly.
    case YVOR_OPT_STRING:
        return;
    case YVOR_OPT_BOOL:
        parse_option_bool(opt->name, opt->str, &opt->value.boolean, errp);
        return;
    case YVOR_OPT_NUMBER:
        parse_option_number(opt->name, opt->str, &opt->value.uint, errp);
        return;
    case YVOR_OPT_SIZE:
        parse_option_size(opt->name, opt->str, &opt->value.uint, errp);
        return;
    }
    yvor_assert_not_reached();
}

/* Occurrences. */

static void yvor_opt_del(YvorOpt *opt)
{
    opt->opts->head.remove(opt);
    g_free(opt->name);
    g_free(opt->str);
    g_free(opt);
}

static void yvor_opt_del_all(YvorOpts *opts, const char *name)
{
    YvorOpt *next;
    for (YvorOpt *opt = opts->head.first; opt; opt = next) {
        // The link must be read first, because the occurrence may be freed below.
        next = YvorOptHead::next(opt);
        if (strcmp(opt->name, name) == 0) {
            yvor_opt_del(opt);
        }
    }
}

// Searches from the tail, so the last occurrence wins: after "a=1,a=2" the value of a is "2". This
// is also why defaults are placed in front of the options already there.
YvorOpt *yvor_opt_find(YvorOpts *opts, const char *name)
{
    for (YvorOpt *opt = opts->head.last; opt; opt = YvorOptHead::prev(opt)) {
        if (strcmp(opt->name, name) == 0) {
            return opt;
        }
    }
    return nullptr;
}

/*
 * Stores one occurrence, before the occurrence `before` (at the end when
 * null). A value that does not parse leaves nothing behind.
 */
static void opt_set(YvorOpts *opts, const char *name, const char *value, YvorOpt *before,
                    Error **errp)
{
    // A name missing from a non-empty table is refused before anything is allocated.
    const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    if (!desc && !opts_accepts_any(opts)) {
        error_setg(errp, "Invalid parameter '%s'", name);
        return;
    }
    YvorOpt *opt = g_new0(YvorOpt, 1);
    opt->name = g_strdup(name);
    opt->str = g_strdup(value);
    opt->desc = desc;
    opt->opts = opts;
    // The occurrence is linked before its value is parsed because yvor_opt_del, used when parsing
    // fails, unlinks it from the set.
    opts->head.insert_before(before, opt);

    // A local error is needed to tell whether parsing failed, since the caller may have passed a
    // null errp.
    Error *local_err = nullptr;
    yvor_opt_parse(opt, &local_err);
    if (local_err) {
        yvor_opt_del(opt);
        error_propagate(errp, local_err);
    }
}

void yvor_opt_set(YvorOpts *opts, const char *name, const char *value, Error **errp)
{
    opt_set(opts, name, value, nullptr, errp);
}

/* An occurrence with its value already typed; no type check is made. */
static YvorOpt *opt_set_typed(YvorOpts *opts, const char *name, char *str, Error **errp)
{
    const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    if (!desc && !opts_accepts_any(opts)) {
        error_setg(errp, "Invalid parameter '%s'", name);
        g_free(str);
        return nullptr;
    }
    YvorOpt *opt = g_new0(YvorOpt, 1);
    opt->name = g_strdup(name);
    opt->str = str;
    opt->desc = desc;
    opt->opts = opts;
    opts->head.insert_tail(opt);
    return opt;
}

void yvor_opt_set_bool(YvorOpts *opts, const char *name, bool val, Error **errp)
{
    YvorOpt *opt = opt_set_typed(opts, name, g_strdup(val ? "on" : "off"), errp);
    if (opt) {
        opt->value.boolean = val;
    }
}

void yvor_opt_set_number(YvorOpts *opts, const char *name, int64_t val, Error **errp)
{
    YvorOpt *opt = opt_set_typed(opts, name, g_strdup_printf("%" PRId64, val), errp);
    if (opt) {
        // The value shares the unsigned field: -1 keeps the text "-1" but is stored as
        // 18446744073709551615.
        opt->value.uint = (uint64_t)val;
    }
}

// Removes only the last occurrence, so an earlier one of the same name becomes visible again: with
// "a=1,a=2", unsetting a leaves "1". Returns -1 when there was none. Allowed only on sets that
// accept any name.
int yvor_opt_unset(YvorOpts *opts, const char *name)
{
    yvor_assert(opts_accepts_any(opts));
    YvorOpt *opt = yvor_opt_find(opts, name);
    if (!opt) {
        return -1;
    }
    yvor_opt_del(opt);
    return 0;
}

// Falls back from the last occurrence to the default text of the description, then to null. The
// string still belongs to the set or the table, so it must not be freed, and it is gone once its
// occurrence is deleted.
const char *yvor_opt_get(YvorOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    YvorOpt *opt = yvor_opt_find(opts, name);
    if (opt) {
        return opt->str;
    }
    const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
    return desc ? desc->def_value_str : nullptr;
}

// Like yvor_opt_get, but the caller owns the returned string and every occurrence of the name is
// removed, not just the one that supplied the value.
char *yvor_opt_get_del(YvorOpts *opts, const char *name)
{
    if (!opts) {
        return nullptr;
    }
    YvorOpt *opt = yvor_opt_find(opts, name);
    if (!opt) {
        const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
        // The default is duplicated so that the caller can free the result in either case.
        // g_strdup passes a null default through as null.
        return desc ? g_strdup(desc->def_value_str) : nullptr;
    }
    // The string is taken out of the occurrence before the deletion, which would otherwise free
    // it.
    char *str = opt->str;
    opt->str = nullptr;
    yvor_opt_del_all(opts, name);
    return str;
}

// Looks for the value in three places: the last occurrence, then the default in the description,
// then defval. A default in the table therefore overrides the one the caller passes.
static bool yvor_opt_get_bool_helper(YvorOpts *opts, const char *name, bool defval,
                                     bool del)
{
    bool ret = defval;
    if (!opts) {
        return ret;
    }
    YvorOpt *opt = yvor_opt_find(opts, name);
    if (!opt) {
        const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
        if (desc && desc->def_value_str) {
            // A default that does not parse is a mistake in the program's table, not in user
            // input, so it aborts.
            parse_option_bool(name, desc->def_value_str, &ret, &error_abort);
        }
        return ret;
    }
    // The typed value exists only if a description of this type parsed it. Sets of a list that
    // accepts any name must pass through yvor_opts_validate before their values are read this way.
    yvor_assert(opt->desc && opt->desc->type == YVOR_OPT_BOOL);
    ret = opt->value.boolean;
    if (del) {
        yvor_opt_del_all(opts, name);
    }
    return ret;
}

// Serves numbers and sizes, which share the uint field. The type selects the parser for a default
// and must equal the type in the description when an occurrence exists.
static uint64_t yvor_opt_get_uint_helper(YvorOpts *opts, const char *name,
                                         uint64_t defval, bool del, YvorOptType type)
{
    uint64_t ret = defval;
    if (!opts) {
        return ret;
    }
    YvorOpt *opt = yvor_opt_find(opts, name);
    if (!opt) {
        const YvorOptDesc *desc = find_desc_by_name(opts->list->desc, name);
        if (desc && desc->def_value_str) {
            if (type == YVOR_OPT_NUMBER) {
                parse_option_number(name, desc->def_value_str, &ret, &error_abort);
            } else {
                parse_option_size(name, desc->def_value_str, &ret, &error_abort);
            }
        }
        return ret;
    }
    // Reading a size as a number, or the reverse, stops here instead of returning a value that was
    // parsed under other rules.
    yvor_assert(opt->desc && opt->desc->type == type);
    ret = opt->value.uint;
    if (del) {
        yvor_opt_del_all(opts, name);
    }
    return ret;
}

static uint64_t yvor_opt_get_number_helper(YvorOpts *opts, const char *name,
                                           uint64_t defval, bool del)
{
    return yvor_opt_get_uint_helper(opts, name, defval, del, YVOR_OPT_NUMBER);
}

static uint64_t yvor_opt_get_size_helper(YvorOpts *opts, const char *name,
                                         uint64_t defval, bool del)
{
    return yvor_opt_get_uint_helper(opts, name, defval, del, YVOR_OPT_SIZE);
}

bool yvor_opt_get_bool(YvorOpts *opts, const char *name, bool defval)
{
    return yvor_opt_get_bool_helper(opts, name, defval, false);
}

uint64_t yvor_opt_get_number(YvorOpts *opts, const char *name, uint64_t defval)
{
    return yvor_opt_get_number_helper(opts, name, defval, false);
}

uint64_t yvor_opt_get_size(YvorOpts *opts, const char *name, uint64_t defval)
{
    return yvor_opt_get_size_helper(opts, name, defval, false);
}

bool yvor_opt_get_bool_del(YvorOpts *opts, const char *name, bool defval)
{
    return yvor_opt_get_bool_helper(opts, name, defval, true);
}

uint64_t yvor_opt_get_number_del(YvorOpts *opts, const char *name, uint64_t defval)
{
    return yvor_opt_get_number_helper(opts, name, defval, true);
}

uint64_t yvor_opt_get_size_del(YvorOpts *opts, const char *name, uint64_t defval)
{
    return yvor_opt_get_size_helper(opts, name, defval, true);
}

// Looks at option names, so it sees a help request only if the set accepted that name.
// has_help_option does the test on raw text, before a set exists.
bool yvor_opt_has_help_opt(YvorOpts *opts)
{
    for (YvorOpt *opt = opts->head.last; opt; opt = YvorOptHead::prev(opt)) {
        if (is_help_option(opt->name)) {
            return true;
        }
    }
    return false;
}

// A null name makes the iterator visit all occurrences. The name is not copied, so it must outlive
// the iteration.
void yvor_opt_iter_init(YvorOptsIter *iter, YvorOpts *opts, const char *name)
{
    iter->opts = opts;
    iter->opt = opts->head.first;
    iter->name = name;
}

// Returns the values in the order they are stored, one for each matching occurrence, and null at
// the end. With "a=1,b=2,a=3" and the name a it gives "1", then "3".
const char *yvor_opt_iter_next(YvorOptsIter *iter)
{
    YvorOpt *opt = iter->opt;
    while (opt && iter->name && strcmp(opt->name, iter->name) != 0) {
        opt = YvorOptHead::next(opt);
    }
    // The iterator already stands on the following occurrence when the value is returned. That
    // following one must not be deleted between calls.
    iter->opt = opt ? YvorOptHead::next(opt) : nullptr;
    return opt ? opt->str : nullptr;
}

// Calls func for each occurrence from first to last, repeats included, and stops at the first
// non-zero result, which it returns.
int yvor_opt_foreach(YvorOpts *opts, yvor_opt_loopfunc func, void *opaque, Error **errp)
{
    YvorOpt *next;
    for (YvorOpt *opt = opts->head.first; opt; opt = next) {
        // Saved before the call, so func may delete the occurrence it was given.
        next = YvorOptHead::next(opt);
        int rc = func(opaque, opt->name, opt->str, errp);
        if (rc) {
            return rc;
        }
        // A callback that sets an error must also return non-zero; continuing with an error
        // pending would let the next one overwrite it.
        yvor_assert(!errp || !*errp);
    }
    return 0;
}

/* Sets. */

YvorOpts *yvor_opts_find(YvorOptsList *list, const char *id)
{
    for (YvorOpts *opts = list->head.first; opts; opts = YvorOptsHead::next(opts)) {
        // Sets without an id match only a null id, so a named lookup never returns an anonymous
        // set.
        if (!opts->id) {
            if (!id) {
                return opts;
            }
            continue;
        }
        if (id && strcmp(id, opts->id) == 0) {
            return opts;
        }
    }
    return nullptr;
}

// Returns a new set or an existing one, depending on the list. A merging list gives back the set
// with the same id, or its one set without id when id is null. Other lists refuse a repeated id if
// fail_if_exists is set, and make a new set for each null id. A caller that must undo its work has
// to find out beforehand whether the set existed.
YvorOpts *yvor_opts_create(YvorOptsList *list, const char *id, int fail_if_exists,
                           Error **errp)
{
    YvorOpts *opts;
    if (id) {
        if (!id_wellformed(id)) {
            error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
            error_append_hint(errp, "Identifiers consist of letters, digits, "
                                    "'-', '.', '_', starting with a letter.\n");
            return nullptr;
        }
        opts = yvor_opts_find(list, id);
        if (opts) {
            if (fail_if_exists && !list->merge_lists) {
                error_setg(errp, "Duplicate ID '%s' for %s", id, list->name);
                return nullptr;
            }
            return opts;
        }
    } else if (list->merge_lists) {
        opts = yvor_opts_find(list, nullptr);
        if (opts) {
            return opts;
        }
    }
    opts = g_new0(YvorOpts, 1);
    // The set keeps its own copy, so the caller still owns id. A null id stays null.
    opts->id = g_strdup(id);
    opts->list = list;
    // Keeps the current location so that an error found later, for instance in yvor_opts_foreach,
    // can be reported against the place where the options were given.
    loc_save(&opts->loc);
    list->head.insert_tail(opts);
    return opts;
}

const char *yvor_opts_id(YvorOpts *opts)
{
    return opts->id;
}

// Takes ownership of id, which must come from the GLib allocator because it is freed with the set.
void yvor_opts_set_id(YvorOpts *opts, char *id)
{
    g_free(opts->id);
    opts->id = id;
}

void yvor_opts_loc_restore(YvorOpts *opts)
{
    loc_restore(&opts->loc);
}

void yvor_opts_del(YvorOpts *opts)
{
    if (!opts) {
        return;
    }
    // Each deletion advances head.first, so the loop ends with an empty set. The occurrences must
    // go first, as unlinking them uses the set.
    while (opts->head.first) {
        yvor_opt_del(opts->head.first);
    }
    opts->list->head.remove(opts);
    g_free(opts->id);
    g_free(opts);
}

void yvor_opts_reset(YvorOptsList *list)
{
    while (list->head.first) {
        yvor_opts_del(list->head.first);
    }
}

void yvor_opts_set(YvorOptsList *list, const char *id, const char *name,
                   const char *value, Error **errp)
{
    Error *local_err = nullptr;
    // Passing 1 makes an id that is already in use an error, except on a merging list, where the
    // option is added to the existing set.
    YvorOpts *opts = yvor_opts_create(list, id, 1, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    yvor_opt_set(opts, name, value, errp);
}

int yvor_opts_foreach(YvorOptsList *list, yvor_opts_loopfunc func, void *opaque,
                      Error **errp)
{
    Location loc;
    int rc = 0;
    // Pushes a location to be overwritten for each set, so that messages from func name the place
    // the set came from. It has to be popped on every way out, which is why the loop breaks and
    // does not return.
    loc_push_none(&loc);
    YvorOpts *next;
    for (YvorOpts *opts = list->head.first; opts; opts = next) {
        // Read before the call, so func may delete the set it was given.
        next = YvorOptsHead::next(opts);
        loc_restore(&opts->loc);
        rc = func(opaque, opts, errp);
        if (rc) {
            break;
        }
        yvor_assert(!errp || !*errp);
    }
    loc_pop(&loc);
    return rc;
}

/* Option text. */

/*
 * Reads a value up to the next single comma (or the end) into out, a
 * doubled comma standing for one comma. Returns the position of the comma
 * that ended it, or of the terminating NUL.
 */
static const char *scan_opt_value(const char *p, GString *out)
{
    for (;;) {
        size_t len = strcspn(p, ",");
        g_string_append_len(out, p, (gssize)len);
        p += len;
        // Looking at p[1] is within the string because p[0] is then a comma. For "a,,b,c" the
        // first round adds "a" and a comma, the second adds "b" and returns at ",c", leaving "a,b"
        // in out.
        if (p[0] != ',' || p[1] != ',') {
            return p;
        }
        g_string_append_c(out, ',');
        p += 2;
    }
}

/* As scan_opt_value, refusing values longer than the limit. Null on error. */
static const char *get_opt_value(const char *p, const char *optname, char **value,
                                 Error **errp)
{
    GString *out = g_string_new(nullptr);
    p = scan_opt_value(p, out);
    // The length is checked after doubled commas have been reduced, so each pair counts as one
    // byte.
    if (out->len > YVOR_OPT_VALUE_MAX - 1) {
        error_setg(errp, "Value of parameter '%s' is longer than %d bytes", optname,
                   YVOR_OPT_VALUE_MAX - 1);
        g_string_free(out, TRUE);
        return nullptr;
    }
    *value = g_string_free(out, FALSE);
    return p;
}

/* A name up to delim (or the end), refusing long ones. Null on error. */
static const char *get_opt_name(const char *p, char delim, char **name, Error **errp)
{
    // strchrnul gives the terminating NUL when delim is absent, so the last name in the text needs
    // no special case.
    const char *end = strchrnul(p, delim);
    size_t len = (size_t)(end - p);
    if (len > YVOR_OPT_NAME_MAX - 1) {
        error_setg(errp, "Parameter name '%.32s...' is longer than %d bytes", p,
                   YVOR_OPT_NAME_MAX - 1);
        return nullptr;
    }
    *name = g_strndup(p, len);
    return end;
}

/*
 * Reads the element of option text at p: a leading bare value (for
 * firstname), a flag, or name=value. Returns the position after it (a comma
 * or the end), or null with errp set. named tells the name=value form.
 */
static const char *opts_read_element(const char *params, const char *p,
                                     const char *firstname, char **name, char **value,
                                     bool *named, Error **errp)
{
    // The first of '=' and ',' decides the form: if a comma or the end comes first, the element
    // has no name of its own. With firstname "file", the text "x.img,size=4,noro" yields
    // file=x.img, size=4 and ro=off.
    const char *sep = strpbrk(p, "=,");
    if (!sep || *sep == ',') {
        *named = false;
        // Only the very first element can be the bare value. It is read as a value, so doubled
        // commas in it are reduced, which is not done for flags.
        if (p == params && firstname) {
            p = get_opt_value(p, firstname, value, errp);
            if (p) {
                *name = g_strdup(firstname);
            }
            return p;
        }
        char *option;
        p = get_opt_name(p, ',', &option, errp);
        if (!p) {
            return nullptr;
        }
        // A leading "no" is cut off and turns the flag off: "noro" becomes ro=off, while "ro"
        // becomes ro=on.
        if (strncmp(option, "no", 2) == 0) {
            *name = g_strdup(option + 2);
            *value = g_strdup("off");
            g_free(option);
        } else {
            *name = option;
            *value = g_strdup("on");
        }
        return p;
    }
    *named = true;
    p = get_opt_name(p, '=', name, errp);
    if (!p) {
        return nullptr;
    }
    // Skips the '='. The value may contain further '=' signs, since only a single comma ends it.
    p = get_opt_value(p + 1, *name, value, errp);
    if (!p) {
        // On failure the caller gets nothing to free, so the name read just before is released
        // here.
        g_free(*name);
    }
    return p;
}

/*
 * The id of option text: the value of its first element written id=...
 * Only whole elements count, so an escaped ",,id=" inside another value
 * does not name the set. *id is null when there is none.
 */
static bool opts_find_id(const char *params, const char *firstname, char **id,
                         Error **errp)
{
    *id = nullptr;
    for (const char *p = params; *p;) {
        char *name, *value;
        bool named;
        p = opts_read_element(params, p, firstname, &name, &value, &named, errp);
        if (!p) {
            return false;
        }
        bool found = named && strcmp(name, "id") == 0;
        g_free(name);
        if (found) {
            *id = value;
            return true;
        }
        g_free(value);
        // An element ends at a comma or at the NUL. After a trailing comma the loop test sees the
        // NUL and stops, so "a=1," reads the same as "a=1".
        if (*p != ',') {
            break;
        }
        p++;
    }
    return true;
}

/* Stores the options of params in opts, before `before` (at the end if null). */
static bool opts_do_parse(YvorOpts *opts, const char *params, const char *firstname,
                          YvorOpt *before, Error **errp)
{
    for (const char *p = params; *p;) {
        char *name, *value;
        bool named;
        p = opts_read_element(params, p, firstname, &name, &value, &named, errp);
        if (!p) {
            return false;
        }
        Error *local_err = nullptr;
        // The id names the set and is not an option of it, so every element with that name is
        // passed over, including a second one.
        if (strcmp(name, "id") != 0) {
            opt_set(opts, name, value, before, &local_err);
        }
        g_free(name);
        g_free(value);
        if (local_err) {
            error_propagate(errp, local_err);
            return false;
        }
        if (*p != ',') {
            break;
        }
        p++;
    }
    return true;
}

void yvor_opts_do_parse(YvorOpts *opts, const char *params, const char *firstname,
                        Error **errp)
{
    opts_do_parse(opts, params, firstname, nullptr, errp);
}

static YvorOpts *opts_parse(YvorOptsList *list, const char *params, bool permit_abbrev,
                            bool defaults, Error **errp)
{
    const char *firstname = nullptr;
    if (permit_abbrev) {
        // Abbreviated text needs a name for its bare first value, so the list must define one.
        yvor_assert(list->implied_opt_name);
        firstname = list->implied_opt_name;
    }
    char *id;
    // Malformed text up to the id fails here, before a set is created.
    if (!opts_find_id(params, firstname, &id, errp)) {
        return nullptr;
    }
    // Defaults are merged into whatever set is there, which makes sense only for lists that hand
    // back existing sets.
    yvor_assert(!defaults || list->merge_lists);

    /* A merging list hands back an existing set; remember what it held. */
    YvorOpts *existing = yvor_opts_find(list, id);
    Error *local_err = nullptr;
    YvorOpts *opts = yvor_opts_create(list, id, !defaults, &local_err);
    // yvor_opts_create made its own copy.
    g_free(id);
    if (!opts) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    // The old ends mark the range to keep if parsing fails: new occurrences are added only before
    // the old first or after the old last. If the set was empty both are null, and the loops below
    // remove everything.
    YvorOpt *first_before = opts->head.first;
    YvorOpt *last_before = opts->head.last;
    /* Defaults go in front of what is there, keeping their own order. */
    YvorOpt *before = defaults ? first_before : nullptr;
    if (!opts_do_parse(opts, params, firstname, before, errp)) {
        // A set made by this call is removed whole. An existing one loses only what was just
        // added, so a failed parse leaves it as it was.
        if (opts != existing) {
            yvor_opts_del(opts);
        } else if (defaults) {
            while (opts->head.first != first_before) {
                yvor_opt_del(opts->head.first);
            }
        } else {
            while (opts->head.last != last_before) {
                yvor_opt_del(opts->head.last);
            }
        }
        return nullptr;
    }
    return opts;
}

YvorOpts *yvor_opts_parse(YvorOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp)
{
    return opts_parse(list, params, permit_abbrev, false, errp);
}

// For callers without an error object: the error is reported at once and null is returned.
YvorOpts *yvor_opts_parse_noisily(YvorOptsList *list, const char *params,
                                  bool permit_abbrev)
{
    Error *err = nullptr;
    YvorOpts *opts = opts_parse(list, params, permit_abbrev, false, &err);
    if (err) {
        error_report_err(err);
    }
    return opts;
}

void yvor_opts_set_defaults(YvorOptsList *list, const char *params, int permit_abbrev)
{
    // Default text is supplied by the program, so a mistake in it aborts. Options already in the
    // set keep precedence, because the defaults are put in front and lookups start at the tail.
    YvorOpts *opts = opts_parse(list, params, permit_abbrev != 0, true, &error_abort);
    yvor_assert(opts);
}

/* Validation and help. */

void yvor_opts_validate(YvorOpts *opts, const YvorOptDesc *desc, Error **errp)
{
    // Meant for sets that were filled without a table. One with its own table had its options
    // checked as they were stored.
    yvor_assert(opts_accepts_any(opts));
    for (YvorOpt *opt = opts->head.first; opt; opt = YvorOptHead::next(opt)) {
        // The occurrence keeps a pointer into desc, so the table must outlive the set. From here
        // on the typed getters can be used on options that parsed.
        opt->desc = find_desc_by_name(desc, opt->name);
        if (!opt->desc) {
            error_setg(errp, "Invalid parameter '%s'", opt->name);
            return;
        }
        Error *local_err = nullptr;
        yvor_opt_parse(opt, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            // Stops at the first bad option. Those before it keep their descriptions and typed
            // values.
            return;
        }
    }
}

// Compares whole elements of the text, so "a=1,help" and "?" ask for help but "a=help" does not.
bool has_help_option(const char *param)
{
    GString *buf = g_string_new(nullptr);
    bool found = false;
    for (const char *p = param; *p;) {
        g_string_truncate(buf, 0);
        p = scan_opt_value(p, buf);
        if (is_help_option(buf->str)) {
            found = true;
            break;
        }
        if (*p == ',') {
            p++;
        }
    }
    g_string_free(buf, TRUE);
    return found;
}

// Tells whether text can be joined to other option text with commas without changing its meaning.
// "a,,b" is valid. "a," and ",a" are not, since their single comma next to a joining comma would
// read as an escaped one. Empty text is valid.
bool is_valid_option_list(const char *param)
{
    GString *buf = g_string_new(nullptr);
    bool valid = true;
    for (const char *p = param; *p;) {
        g_string_truncate(buf, 0);
        p = scan_opt_value(p, buf);
        // Steps over the separating comma in the test itself. If nothing follows it, the text ends
        // in a single comma.
        if (*p && !*++p) {
            valid = false; /* ends in a single comma */
            break;
        }
        // An element that starts with an escaped comma is refused too: put after a joining comma,
        // ",,a" would make three in a row, and the first two would be taken as the pair.
        if (buf->len == 0 || buf->str[0] == ',') {
            valid = false;
            break;
        }
    }
    g_string_free(buf, TRUE);
    return valid;
}

void yvor_opts_print_help(YvorOptsList *list)
{
    printf("Supported options:\n");
    for (const YvorOptDesc *desc = list->desc; desc->name; desc++) {
        printf("%-16s %s\n", desc->name, desc->help ? desc->help : "No description available");
    }
}

/* Prints text with every comma doubled, as option text writes it. */
static void escaped_print(const char *value)
{
    for (const char *p = value; *p; p++) {
        if (*p == ',') {
            putchar(',');
        }
        putchar(*p);
    }
}

// Without a table the occurrences are printed as stored, repeats included. With one, each
// described option is printed once in table order, with its last value or its default, and skipped
// if it has neither.
void yvor_opts_print(YvorOpts *opts, const char *separator)
{
    // Empty until something has been printed, so the separator appears only between items.
    const char *sep = "";
    if (opts->id) {
        printf("id=%s", opts->id);
        sep = separator;
    }
    if (opts_accepts_any(opts)) {
        for (YvorOpt *opt = opts->head.first; opt; opt = YvorOptHead::next(opt)) {
            printf("%s%s=", sep, opt->name);
            escaped_print(opt->str);
            sep = separator;
        }
        return;
    }
    for (const YvorOptDesc *desc = opts->list->desc; desc->name; desc++) {
        YvorOpt *opt = yvor_opt_find(opts, desc->name);
        const char *value = opt ? opt->str : desc->def_value_str;
        if (!value) {
            continue;
        }
        if (desc->type == YVOR_OPT_STRING) {
            printf("%s%s=", sep, desc->name);
            escaped_print(value);
        } else if ((desc->type == YVOR_OPT_SIZE || desc->type == YVOR_OPT_NUMBER) && opt) {
            /* The values are unsigned: sizes from 2^63 on must not print negative. */
            printf("%s%s=%" PRIu64, sep, desc->name, opt->value.uint);
        } else {
            printf("%s%s=%s", sep, desc->name, value);
        }
        sep = separator;
    }
}

/* Merged lists. */

YvorOptsList *yvor_opts_append(YvorOptsList *dst, YvorOptsList *list)
{
    if (!list) {
        return dst;
    }
    /* Moving a list that has sets would leave their list pointers dangling. */
    yvor_assert(!dst || !dst->head.first);

    // Both tables are counted in full, shared names included, so the bound holds even if no name
    // is dropped. Staying below it leaves room for the terminator.
    int num_dst = count_opts_list(dst);
    int num_opts = num_dst + count_opts_list(list);
    /* The tables are the program's own: outgrowing the bound is a bug. */
    yvor_assert(num_opts < YVOR_OPTS_DESC_MAX);
    bool fresh = dst == nullptr;
    // The block may move, so the caller must use the returned pointer and not its old dst.
    dst = (YvorOptsList *)g_realloc(dst, sizeof(YvorOptsList));
    if (fresh) {
        dst->name = nullptr;
        dst->implied_opt_name = nullptr;
        dst->merge_lists = false;
    }
    // The list is known to be empty, so the head can simply be started afresh at its new address.
    dst->head = {};
    // Memory fresh from g_realloc is not zeroed; without a terminator the name search below would
    // run past the table.
    dst->desc[num_dst] = YvorOptDesc{nullptr};

    for (const YvorOptDesc *desc = list->desc; desc->name; desc++) {
        // The first description of a name wins, so entries already in dst are kept. The terminator
        // is rewritten after each addition because the next search depends on it, which also drops
        // repeats within list itself.
        if (!find_desc_by_name(dst->desc, desc->name)) {
            dst->desc[num_dst++] = *desc;
            dst->desc[num_dst] = YvorOptDesc{nullptr};
        }
    }
    return dst;
}

// Frees the list block alone, not sets still linked to it or the strings its descriptions point
// at.
void yvor_opts_free(YvorOptsList *list)
{
    g_free(list);
}

/* Dictionaries. */

/*
 * Stores one dictionary entry as an option: strings as they are, booleans
 * as "on"/"off", numbers in their text form. Dictionaries, lists and null
 * are skipped.
 */
static void opts_from_ydict_entry(YvorOpts *opts, const char *key, YObject *obj,
                                  Error **errp)
{
    // Only numbers need a temporary string. The other cases borrow their text and leave this null,
    // which g_free accepts.
    char *tmp = nullptr;
    const char *value;
    switch (yobject_type(obj)) {
    case YTYPE_YSTRING:
        value = ystring_get_str(yobject_to<YString>(obj));
        break;
    case YTYPE_YNUM:
        tmp = ynum_to_string(yobject_to<YNum>(obj));
        value = tmp;
        break;
    case YTYPE_YBOOL:
        value = ybool_get_bool(yobject_to<YBool>(obj)) ? "on" : "off";
        break;
    default:
        return;
    }
    opt_set(opts, key, value, nullptr, errp);
    // opt_set stored its own copy, so the number text can go whether or not it succeeded.
    g_free(tmp);
}

YvorOpts *yvor_opts_from_ydict(YvorOptsList *list, const YDict *ydict, Error **errp)
{
    const char *id = ydict_get_try_str(ydict, "id");
    // Looked up beforehand to tell a set that this call creates from one that a merging list hands
    // back.
    YvorOpts *existing = yvor_opts_find(list, id);
    Error *local_err = nullptr;
    YvorOpts *opts = yvor_opts_create(list, id, 1, &local_err);
    if (!opts) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    // New options are appended, so everything after this one is ours to remove on failure. Null
    // means that the set was empty.
    YvorOpt *last_before = opts->head.last;
    for (const YDictEntry *entry = ydict_first(ydict); entry;
         entry = ydict_next(ydict, entry)) {
        const char *key = ydict_entry_key(entry);
        if (strcmp(key, "id") == 0) {
            continue;
        }
        opts_from_ydict_entry(opts, key, ydict_entry_value(entry), &local_err);
        if (local_err) {
            break;
        }
    }
    if (local_err) {
        /* A merging list handed back an existing set: take back only ours. */
        if (opts != existing) {
            yvor_opts_del(opts);
        } else {
            while (opts->head.last != last_before) {
                yvor_opt_del(opts->head.last);
            }
        }
        error_propagate(errp, local_err);
        return nullptr;
    }
    return opts;
}

void yvor_opts_absorb_ydict(YvorOpts *opts, YDict *ydict, Error **errp)
{
    const YDictEntry *entry = ydict_first(ydict);
    while (entry) {
        /* The successor must be fetched before the entry goes. */
        const YDictEntry *next = ydict_next(ydict, entry);
        const char *key = ydict_entry_key(entry);
        // Entries without a description stay in the dictionary for the caller. A list with an
        // empty table therefore takes none.
        if (find_desc_by_name(opts->list->desc, key)) {
            Error *local_err = nullptr;
            opts_from_ydict_entry(opts, key, ydict_entry_value(entry), &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                // Entries moved before the failure stay in opts and are gone from the dictionary;
                // the failing one is still there.
                return;
            }
            ydict_del(ydict, key);
        }
        entry = next;
    }
}

// Writes into ydict, or into a new dictionary when it is null, and returns the one used. A null
// list lets all options through; otherwise only names it describes are copied. With del the copied
// options leave the set, and those filtered out remain.
YDict *yvor_opts_to_ydict_filtered(YvorOpts *opts, YDict *ydict, YvorOptsList *list,
                                   bool del)
{
    if (!ydict) {
        ydict = ydict_new();
    }
    if (opts->id) {
        ydict_put_str(ydict, "id", opts->id);
    }
    YvorOpt *next;
    for (YvorOpt *opt = opts->head.first; opt; opt = next) {
        // Read first, as the occurrence may be deleted below.
        next = YvorOptHead::next(opt);
        if (list && !find_desc_by_name(list->desc, opt->name)) {
            continue;
        }
        /* A later occurrence replaces the value of an earlier one. */
        ydict_put_str(ydict, opt->name, opt->str);
        if (del) {
            yvor_opt_del(opt);
        }
    }
    return ydict;
}

YDict *yvor_opts_to_ydict(YvorOpts *opts, YDict *ydict)
{
    return yvor_opts_to_ydict_filtered(opts, ydict, nullptr, false);
}
