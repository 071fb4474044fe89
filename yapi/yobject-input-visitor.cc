/*
 * The value-object input visitor, in a strict and a key-value flavour.
 *
 * The visitor keeps a stack of the containers it has entered. A dictionary
 * entry holds the set of its keys not yet visited, so that check_struct can
 * name a member nobody asked for; a list entry holds a cursor and the index
 * of the element handed out last. Member paths for messages are built from
 * that stack, innermost container first.
 */
#include "yvor/osdep.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/visitor-impl.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yvor/cutils.h"
#include "yvor/keyval.h"

#include <cmath>

// Builds C records from a tree of dictionaries, lists and scalars. A start operation fetches its
// value from the container on top of the stack, pushes it and allocates the caller's block; scalar
// callbacks fetch, convert and store; end operations pop. Fetching goes through one lookup that
// crosses off keys or moves the list cursor, and the check operations read what is left, so they
// must run before the matching end. The strict and key-value tables share this base and differ in
// how scalars are read. Containers must not be modified while open, because the stack borrows
// their keys and entries.
typedef struct StackObject {
    const char *name;        /* borrowed; null for the root and list elements */
    YObject *obj;            /* the YDict or YList; the root keeps it alive */
    void *yapi;              /* the caller's slot given to the start operation */
    GHashTable *h;           /* dictionary: keys not yet visited */
    const YListEntry *entry; /* list: the next element to hand out */
    uint32_t index;          /* list: the element handed out last */
    struct StackObject *next;
} StackObject;

// The reference on root keeps the pointers borrowed by the stack valid. stack is null while no
// container is open, and errname is null until the first message needs a path. keyval affects how
// list indexes look in paths; how scalars are parsed depends on the callback table.
typedef struct YObjectInputVisitor {
    Visitor visitor;
    YObject *root;     /* one reference */
    bool keyval;
    StackObject *stack;
    GString *errname;
} YObjectInputVisitor;

// Callers hold a pointer to the embedded visitor, so v must come from one of the constructors
// below for this to land on the enclosing object.
static YObjectInputVisitor *to_yiv(Visitor *v)
{
    return container_of(v, YObjectInputVisitor, visitor);
}

/*
 * The full name of member name for messages, after skipping the n innermost
 * containers. The text lives in the visitor until the next call.
 */
static const char *full_name_nth(YObjectInputVisitor *yiv, const char *name, int n)
{
    StackObject *so = yiv->stack;
    char buf[32];

    // One buffer serves all names, so two results used in the same message would both show the
    // later one.
    if (yiv->errname) {
        g_string_truncate(yiv->errname, 0);
    } else {
        yiv->errname = g_string_new("");
    }

    // Skipping a container replaces name with the one that container was entered under. With n = 1
    // and a list on top, the path is therefore that of the list itself, not of an element.
    for (int i = 0; i < n; i++) {
        yvor_assert(so);
        name = so->name;
        so = so->next;
    }

    // The path grows from the right. For element 2 of list b in dictionary a under an unnamed
    // root, the list adds "[2]", dictionary a puts ".b" before it and the root puts ".a" before
    // that. The dot in front is then erased, which gives "a.b[2]", or "a.b.2" for key-value input.
    for (; so; so = so->next) {
        if (yobject_type(so->obj) == YTYPE_YDICT) {
            g_string_prepend(yiv->errname, name ? name : "<anonymous>");
            g_string_prepend_c(yiv->errname, '.');
        } else {
            yvor_assert(yobject_type(so->obj) == YTYPE_YLIST);
            snprintf(buf, sizeof(buf), yiv->keyval ? ".%u" : "[%u]", so->index);
            g_string_prepend(yiv->errname, buf);
        }
        name = so->name;
    }

    // A name left over is the one the root was entered under, and it goes in front. Otherwise a
    // leading dot is dropped, a path that starts with an index such as "[0]" stays as it is, and
    // an empty one yields the placeholder.
    if (name) {
        g_string_prepend(yiv->errname, name);
    } else if (yiv->errname->str[0] == '.') {
        g_string_erase(yiv->errname, 0, 1);
    } else if (!yiv->errname->str[0]) {
        return "<anonymous>";
    }
    return yiv->errname->str;
}

static const char *full_name(YObjectInputVisitor *yiv, const char *name)
{
    return full_name_nth(yiv, name, 0);
}

// The result is borrowed from the tree, and null means absent. Without consume this is a mere
// peek, which lets optional and start_alternate look at a value that a later visit will still
// consume.
static YObject *yobject_input_try_get_object(YObjectInputVisitor *yiv, const char *name,
                                             bool consume)
{
    StackObject *so = yiv->stack;
    YObject *ret;

    // With no container open, the visit is for the root itself; name and consume play no part, and
    // the root can be fetched again.
    if (!so) {
        return yiv->root;
    }

    if (yobject_type(so->obj) == YTYPE_YDICT) {
        yvor_assert(name);
        ret = ydict_get(yobject_to<YDict>(so->obj), name);
        // An absent key was not in the set to begin with, so removal is tried for found members
        // alone.
        if (consume && ret) {
            /* Visiting a member twice is a programming error. */
            bool removed = g_hash_table_remove(so->h, name);
            yvor_assert(removed);
        }
        return ret;
    }

    yvor_assert(yobject_type(so->obj) == YTYPE_YLIST);
    // List elements go by position, so a name here means the caller's calls do not match the
    // container it has open.
    yvor_assert(!name);
    ret = so->entry ? ylist_entry_obj(so->entry) : nullptr;
    if (consume) {
        // index advances even when the list is exhausted, so that the error names the element that
        // was wanted: after two elements, index is 1, and a third read makes it 2 and reports
        // "[2]" as missing.
        if (so->entry) {
            so->entry = ylist_next(so->entry);
        }
        so->index++;
    }
    return ret;
}

// Null means errp has been set. The lookup comes first, so a list's index already stands at the
// missing element when the path is built.
static YObject *yobject_input_get_object(YObjectInputVisitor *yiv, const char *name,
                                         bool consume, Error **errp)
{
    YObject *obj = yobject_input_try_get_object(yiv, name, consume);

    if (!obj) {
        error_setg(errp, "Parameter '%s' is missing", full_name(yiv, name));
    }
    return obj;
}

// No reference is taken and name is not copied, so the caller's string must last until the
// container is popped.
static void yobject_input_push(YObjectInputVisitor *yiv, const char *name, YObject *obj,
                               void *yapi)
{
    StackObject *so = g_new0(StackObject, 1);

    so->name = name;
    so->obj = obj;
    so->yapi = yapi;
    if (yobject_type(obj) == YTYPE_YDICT) {
        YDict *dict = yobject_to<YDict>(obj);
        // The set borrows the dictionary's key strings and has no destroy function, so dropping it
        // leaves them alone. Hashing and comparing by text lets the caller's own name string
        // match.
        so->h = g_hash_table_new(g_str_hash, g_str_equal);
        for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
            g_hash_table_add(so->h, (gpointer)ydict_entry_key(e));
        }
    } else {
        yvor_assert(yobject_type(obj) == YTYPE_YLIST);
        so->entry = ylist_first(yobject_to<YList>(obj));
        // One step before 0 in unsigned arithmetic: the first consumed element wraps it to 0. It
        // also makes index + 1 come out as 0 while no element has been read.
        so->index = UINT32_MAX;
    }
    so->next = yiv->stack;
    yiv->stack = so;
}

// The entry owns itself and its key set; name, object, slot and cursor are borrowed and left
// alone.
static void yobject_input_stack_object_free(StackObject *so)
{
    if (so->h) {
        g_hash_table_unref(so->h);
    }
    g_free(so);
}

static void yobject_input_pop(YObjectInputVisitor *yiv, void *obj)
{
    StackObject *so = yiv->stack;

    // Start and end must be given the same slot, null included. This catches an end call that
    // belongs to another container.
    yvor_assert(so && so->yapi == obj);
    yiv->stack = so->next;
    yobject_input_stack_object_free(so);
}

static void yobject_input_start_struct(Visitor *v, const char *name, void **obj,
                                       size_t size, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj;

    // Cleared before the first failure can occur, because visit_start_struct insists on a null
    // *obj beside an error.
    if (obj) {
        *obj = nullptr;
    }
    yobj = yobject_input_get_object(yiv, name, true, errp);
    if (!yobj) {
        return;
    }
    if (yobject_type(yobj) != YTYPE_YDICT) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "object");
        return;
    }

    // Pushed after the type check, so a failed start leaves the stack as it was and must not be
    // followed by an end call.
    yobject_input_push(yiv, name, yobj, obj);
    // The block is zeroed, so members that are not reached because of a later error stay null, and
    // the dealloc visitor can walk the partly filled record.
    if (obj) {
        *obj = g_malloc0(size);
    }
}

static void yobject_input_check_struct(Visitor *v, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    StackObject *so = yiv->stack;
    GHashTableIter iter;
    gpointer key;

    yvor_assert(so && so->h);
    g_hash_table_iter_init(&iter, so->h);
    // One leftover key is enough for the error. It is whichever the hash table yields first, so
    // with several unknown members it is not fixed which one gets named.
    if (g_hash_table_iter_next(&iter, &key, nullptr)) {
        error_setg(errp, "Parameter '%s' is unexpected",
                   full_name(yiv, static_cast<const char *>(key)));
    }
}

// Leftover keys are not looked at here; a caller that skips visit_check_struct accepts unknown
// members silently.
static void yobject_input_end_struct(Visitor *v, void **obj)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    StackObject *so = yiv->stack;

    yvor_assert(so && yobject_type(so->obj) == YTYPE_YDICT && so->h);
    yobject_input_pop(yiv, obj);
}

static void yobject_input_start_list(Visitor *v, const char *name, GenericList **list,
                                     size_t size, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj;

    if (list) {
        *list = nullptr;
    }
    yobj = yobject_input_get_object(yiv, name, true, errp);
    if (!yobj) {
        return;
    }
    if (yobject_type(yobj) != YTYPE_YLIST) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "array");
        return;
    }

    yobject_input_push(yiv, name, yobj, list);
    // The cursor is at the first element now. An empty list leaves *list null without an error;
    // otherwise the first cell is made here and later ones in next_list.
    if (list && yiv->stack->entry) {
        *list = static_cast<GenericList *>(g_malloc0(size));
    }
}

static GenericList *yobject_input_next_list(Visitor *v, GenericList *tail, size_t size)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    StackObject *so = yiv->stack;

    yvor_assert(so && yobject_type(so->obj) == YTYPE_YLIST);
    // The visit of the previous element has moved the cursor, so it shows whether another one
    // follows; this step does not move it. For three elements, the start makes the first cell, two
    // calls make the others and the third returns null. If an element is not visited between
    // calls, the list does not end.
    if (!so->entry) {
        return nullptr;
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

static void yobject_input_check_list(Visitor *v, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    StackObject *so = yiv->stack;

    yvor_assert(so && yobject_type(so->obj) == YTYPE_YLIST);
    // An element is left over when the caller stopped before the end. After reading 2 of 3, index
    // is 1 and the message says that 2 were expected.
    if (so->entry) {
        error_setg(errp, "Only %u list elements expected in %s", so->index + 1,
                   full_name_nth(yiv, nullptr, 1));
    }
}

static void yobject_input_end_list(Visitor *v, void **obj)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    StackObject *so = yiv->stack;

    yvor_assert(so && yobject_type(so->obj) == YTYPE_YLIST && !so->h);
    yobject_input_pop(yiv, obj);
}

// Nothing is pushed, so no end hook is needed. The tag is the type of the value found, and the
// caller picks the branch from it; a value that suits none of the branches is for the caller to
// refuse.
static void yobject_input_start_alternate(Visitor *v, const char *name,
                                          GenericAlternate **obj, size_t size,
                                          Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    /* Not consumed here: the branch visit that follows consumes it. */
    YObject *yobj = yobject_input_get_object(yiv, name, false, errp);

    if (!yobj) {
        *obj = nullptr;
        return;
    }
    *obj = static_cast<GenericAlternate *>(g_malloc0(size));
    (*obj)->type = yobject_type(yobj);
}

// In a dictionary this asks for the key, in a list for a further element. A found key stays in the
// unvisited set, so a caller that sees it present and does not visit it gets an error from
// check_struct. An explicit null value counts as present.
static void yobject_input_optional(Visitor *v, const char *name, bool *present)
{
    YObjectInputVisitor *yiv = to_yiv(v);

    *present = yobject_input_try_get_object(yiv, name, false) != nullptr;
}

/* Strict scalars. */

static void yobject_input_type_int64(Visitor *v, const char *name, int64_t *obj,
                                     Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = yobject_input_get_object(yiv, name, true, errp);
    YNum *ynum;
    int64_t value;

    if (!yobj) {
        return;
    }
    ynum = yobject_to<YNum>(yobj);
    // A value of another type and a number that cannot be read as int64_t share one message. *obj
    // is written on success alone, so a default placed there survives an error.
    if (!ynum || !ynum_get_try_int(ynum, &value)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "integer");
        return;
    }
    *obj = value;
}

/*
 * A number readable as unsigned 64-bit. A negative number is refused rather
 * than taken bit for bit as a huge value: -1 for a byte count or a limit is a
 * mistake, not 2^64-1.
 */
static void yobject_input_type_uint64(Visitor *v, const char *name, uint64_t *obj,
                                      Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = yobject_input_get_object(yiv, name, true, errp);
    YNum *ynum;
    uint64_t value;

    if (!yobj) {
        return;
    }
    ynum = yobject_to<YNum>(yobj);
    if (!ynum || !ynum_get_try_uint(ynum, &value)) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), "uint64");
        return;
    }
    *obj = value;
}

static void yobject_input_type_bool(Visitor *v, const char *name, bool *obj,
                                    Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = yobject_input_get_object(yiv, name, true, errp);
    YBool *ybool;

    if (!yobj) {
        return;
    }
    ybool = yobject_to<YBool>(yobj);
    if (!ybool) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "boolean");
        return;
    }
    *obj = ybool_get_bool(ybool);
}

// *obj is cleared before the lookup, so that failure leaves the null that visit_type_str requires.
// On success the caller owns a copy that does not depend on the tree.
static void yobject_input_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj;
    YString *ystr;

    *obj = nullptr;
    yobj = yobject_input_get_object(yiv, name, true, errp);
    if (!yobj) {
        return;
    }
    ystr = yobject_to<YString>(yobj);
    if (!ystr) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "string");
        return;
    }
    *obj = g_strdup(ystring_get_str(ystr));
}

static void yobject_input_type_number(Visitor *v, const char *name, double *obj,
                                      Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj = yobject_input_get_object(yiv, name, true, errp);
    YNum *ynum;

    if (!yobj) {
        return;
    }
    ynum = yobject_to<YNum>(yobj);
    // The test is for a number of whatever form, so an integer is accepted for a floating-point
    // member too.
    if (!ynum) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "number");
        return;
    }
    *obj = ynum_get_double(ynum);
}

// Hands out the tree's own object with an added reference, not a copy, so changes to it show in
// both places. It serves the key-value table as well, where a scalar such as 5 arrives as a
// string.
static void yobject_input_type_any(Visitor *v, const char *name, YObject **obj,
                                   Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj;

    *obj = nullptr;
    yobj = yobject_input_get_object(yiv, name, true, errp);
    if (!yobj) {
        return;
    }
    *obj = yobject_ref(yobj);
}

static void yobject_input_type_null(Visitor *v, const char *name, YNull **obj,
                                    Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    YObject *yobj;

    *obj = nullptr;
    yobj = yobject_input_get_object(yiv, name, true, errp);
    if (!yobj) {
        return;
    }
    if (yobject_type(yobj) != YTYPE_YNULL) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "null");
        return;
    }
    *obj = ynull();
}

/* Key-value scalars: every scalar is a string, parsed by the member's type. */

static const char *yobject_input_get_keyval(YObjectInputVisitor *yiv, const char *name,
                                            Error **errp)
{
    // The text returned below is borrowed from the tree and lasts as long as the object does. Null
    // means that the error has been set, so callers just return.
    YObject *yobj = yobject_input_get_object(yiv, name, true, errp);
    YString *ystr;

    if (!yobj) {
        return nullptr;
    }
    ystr = yobject_to<YString>(yobj);
    if (!ystr) {
        // A container in place of a scalar comes from longer keys, such as "a.b=1" where a is a
        // scalar; the message therefore names "a.*" and not a itself.
        switch (yobject_type(yobj)) {
        case YTYPE_YDICT:
        case YTYPE_YLIST:
            error_setg(errp, "Parameters '%s.*' are unexpected", full_name(yiv, name));
            break;
        default:
            /* Key-value trees hold only strings below their containers. */
            error_setg(errp, "Internal error: parameter %s invalid", full_name(yiv, name));
            break;
        }
        return nullptr;
    }
    return ystring_get_str(ystr);
}

// No test is needed for a failed lookup: g_strdup gives null for null, which is what
// visit_type_str expects beside the error.
static void yobject_input_type_str_keyval(Visitor *v, const char *name, char **obj,
                                          Error **errp)
{
    const char *str = yobject_input_get_keyval(to_yiv(v), name, errp);

    *obj = g_strdup(str);
}

/*
 * A key-value scalar read by parse(str, &value), which fails below zero; what
 * names the expected kind in the error.
 */
template <typename T, typename Parse>
static void yobject_input_parse_keyval(Visitor *v, const char *name, T *obj, const char *what,
                                       Error **errp, Parse parse)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = yobject_input_get_keyval(yiv, name, errp);
    // Parsed into a local, so that *obj keeps its old value when the text is refused. T must be
    // the type that parse writes through its pointer.
    T value;

    if (!str) {
        return;
    }
    if (parse(str, &value) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name), what);
        return;
    }
    *obj = value;
}

static void yobject_input_type_int64_keyval(Visitor *v, const char *name, int64_t *obj,
                                            Error **errp)
{
    yobject_input_parse_keyval(v, name, obj, "integer", errp,
                               [](const char *str, int64_t *value) {
                                   return yvor_strtoi64(str, nullptr, 0, value);
                               });
}

/* yvor_strtou64 refuses negative text, so "-1" is no unsigned number. */
static void yobject_input_type_uint64_keyval(Visitor *v, const char *name, uint64_t *obj,
                                             Error **errp)
{
    yobject_input_parse_keyval(v, name, obj, "integer", errp,
                               [](const char *str, uint64_t *value) {
                                   return yvor_strtou64(str, nullptr, 0, value);
                               });
}

// The match is exact and case-sensitive: "true", "yes" or "On" is an error and leaves *obj
// unchanged.
static void yobject_input_type_bool_keyval(Visitor *v, const char *name, bool *obj,
                                           Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = yobject_input_get_keyval(yiv, name, errp);

    if (!str) {
        return;
    }
    if (!strcmp(str, "on")) {
        *obj = true;
    } else if (!strcmp(str, "off")) {
        *obj = false;
    } else {
        error_setg(errp, "Parameter '%s' expects %s", full_name(yiv, name),
                   "'on' or 'off'");
    }
}

static void yobject_input_type_number_keyval(Visitor *v, const char *name, double *obj,
                                             Error **errp)
{
    YObjectInputVisitor *yiv = to_yiv(v);
    const char *str = yobject_input_get_keyval(yiv, name, errp);
    char *end;
    double value;

    if (!str) {
        return;
    }
    /* The C locale's decimal point, whatever the host has set. */
    errno = 0;
    value = strtod_l(str, &end, yvor_c_locale());
    // errno, cleared above because strtod does not reset it, catches range errors such as "1e999".
    // end == str means there was no number, as in an empty string, and *end means trailing text,
    // as in "1.5x". The last test refuses "inf" and "nan", which strtod accepts as valid.
    if (errno || end == str || *end || !std::isfinite(value)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s",
                   full_name(yiv, name), "number");
        return;
    }
    *obj = value;
}

// Reached through visit_type_size, while other unsigned members use the integer parser. The strict
// table leaves this hook null, so there a size has to be a plain number.
static void yobject_input_type_size_keyval(Visitor *v, const char *name, uint64_t *obj,
                                           Error **errp)
{
    yobject_input_parse_keyval(v, name, obj, "size", errp,
                               [](const char *str, uint64_t *value) {
                                   return yvor_strtosz(str, nullptr, value);
                               });
}

static void yobject_input_free(Visitor *v)
{
    YObjectInputVisitor *yiv = to_yiv(v);

    // Containers can still be open when the walk stopped at an error. They are unlinked without
    // the slot check of the normal pop, and before the root is released, since they borrow from
    // it.
    while (yiv->stack) {
        StackObject *so = yiv->stack;
        yiv->stack = so->next;
        yobject_input_stack_object_free(so);
    }
    yobject_decref(yiv->root);
    if (yiv->errname) {
        g_string_free(yiv->errname, TRUE);
    }
    g_free(yiv);
}

// Sets the callbacks that are the same for both flavours; the type_* ones are left for the public
// constructors, and hooks set by neither stay null. obj must not be null, and the visitor takes
// its own reference to it.
static YObjectInputVisitor *yobject_input_visitor_base_new(YObject *obj)
{
    YObjectInputVisitor *v = g_new0(YObjectInputVisitor, 1);

    yvor_assert(obj);
    v->visitor.type = VISITOR_INPUT;
    v->visitor.start_struct = yobject_input_start_struct;
    v->visitor.check_struct = yobject_input_check_struct;
    v->visitor.end_struct = yobject_input_end_struct;
    v->visitor.start_list = yobject_input_start_list;
    v->visitor.next_list = yobject_input_next_list;
    v->visitor.check_list = yobject_input_check_list;
    v->visitor.end_list = yobject_input_end_list;
    v->visitor.start_alternate = yobject_input_start_alternate;
    v->visitor.optional = yobject_input_optional;
    v->visitor.free = yobject_input_free;

    v->root = yobject_ref(obj);
    return v;
}

// Has to fill in the scalar hooks before returning, because most visit_type_*() operations call
// theirs without a test for null. The caller's reference to obj stays its own to drop.
Visitor *yobject_input_visitor_new(YObject *obj)
{
    YObjectInputVisitor *v = yobject_input_visitor_base_new(obj);

    v->visitor.type_int64 = yobject_input_type_int64;
    v->visitor.type_uint64 = yobject_input_type_uint64;
    v->visitor.type_bool = yobject_input_type_bool;
    v->visitor.type_str = yobject_input_type_str;
    v->visitor.type_number = yobject_input_type_number;
    v->visitor.type_any = yobject_input_type_any;
    v->visitor.type_null = yobject_input_type_null;
    return &v->visitor;
}

Visitor *yobject_input_visitor_new_keyval(YObject *obj)
{
    YObjectInputVisitor *v = yobject_input_visitor_base_new(obj);

    v->visitor.type_int64 = yobject_input_type_int64_keyval;
    v->visitor.type_uint64 = yobject_input_type_uint64_keyval;
    v->visitor.type_bool = yobject_input_type_bool_keyval;
    v->visitor.type_str = yobject_input_type_str_keyval;
    v->visitor.type_number = yobject_input_type_number_keyval;
    v->visitor.type_any = yobject_input_type_any;
    v->visitor.type_null = yobject_input_type_null;
    // Set in this flavour alone, so that visit_type_size does not fall back to the integer parser.
    v->visitor.type_size = yobject_input_type_size_keyval;
    v->keyval = true;
    return &v->visitor;
}

// The first byte decides: '{' means JSON, anything else key-value text, so JSON with a space in
// front is parsed as key-value. implied_key matters for key-value text alone. Null is returned
// when parsing fails; otherwise the caller releases the visitor with visit_free.
Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key,
                                       Error **errp)
{
    bool is_json = str[0] == '{';
    Error *err = nullptr;
    YObject *obj;
    Visitor *v;

    if (is_json) {
        obj = yobject_from_json(str, &err);
        if (obj && err) {
            /* A value with an error beside it is not a value to use. */
            yobject_decref(obj);
            obj = nullptr;
        }
        if (!obj) {
            // The parser may return no object without giving a reason; a general message is set
            // then, so that a null result comes with an error.
            if (!err) {
                error_setg(&err, "JSON parse error");
            }
            error_propagate(errp, err);
            return nullptr;
        }
        v = yobject_input_visitor_new(obj);
    } else {
        YDict *dict = keyval_parse(str, implied_key, errp);
        if (!dict) {
            return nullptr;
        }
        obj = YOBJECT(dict);
        v = yobject_input_visitor_new_keyval(obj);
    }
    // The constructor has taken its own reference, so this drops the one from parsing. The visitor
    // is then left holding the tree, which is released in its free operation.
    yobject_decref(obj);
    return v;
}
