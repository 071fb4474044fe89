/*
 * The value-object output visitor.
 *
 * Each record or list becomes a container that is attached to its parent (or
 * becomes the root) when it is opened, and is then filled; the stack holds
 * the open containers, innermost first, borrowed from their parents.
 */
#include "yvor/osdep.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/visitor-impl.h"
#include "yapi/ymp/ydict.h"

// Builds a tree of YObject values from a walk over native data, one callback per value. The
// callbacks that open a container create it, attach it and push it on the stack; the scalar
// callbacks attach one leaf to whatever is on top; the closing callbacks pop. The root owns the
// whole tree through one reference, and completion gives the caller a second one, so result and
// visitor can be released independently. Each opened container must be closed with the same slot
// pointer before completion, and the free callback comes last.
typedef struct YStackEntry {
    YObject *value;          /* borrowed: the parent or the root holds it */
    void *yapi;              /* the caller's slot given to the start operation */
    struct YStackEntry *next;
} YStackEntry;

typedef struct YObjectOutputVisitor {
    Visitor visitor;
    YStackEntry *stack;
    YObject *root;    /* one reference */
    YObject **result; /* cleared once completed */
} YObjectOutputVisitor;

static YObjectOutputVisitor *to_yov(Visitor *v)
{
    return container_of(v, YObjectOutputVisitor, visitor);
}

// Takes no reference, so value must already be held by its parent or the root when it is pushed.
static void yobject_output_push(YObjectOutputVisitor *yov, YObject *value, void *yapi)
{
    YStackEntry *e = g_new0(YStackEntry, 1);

    yvor_assert(value);
    e->value = value;
    e->yapi = yapi;
    e->next = yov->stack;
    yov->stack = e;
}

// The slot address must be the one given when this container was opened, which catches starts and
// ends that are crossed or unbalanced. The value returned is still borrowed.
static YObject *yobject_output_pop(YObjectOutputVisitor *yov, void *yapi)
{
    YStackEntry *e = yov->stack;
    YObject *value;

    yvor_assert(e && e->yapi == yapi);
    yov->stack = e->next;
    value = e->value;
    g_free(e);
    return value;
}

/* Adds value (its reference passes on) under name to the innermost container. */
static void yobject_output_add_obj(YObjectOutputVisitor *yov, const char *name,
                                   YObject *value)
{
    YStackEntry *e = yov->stack;

    // With no open container the value becomes the root. A second top-level value trips the
    // assertion, because the root stays set after its container is closed.
    if (!e) {
        yvor_assert(!yov->root);
        yov->root = value;
        return;
    }
    switch (yobject_type(e->value)) {
    case YTYPE_YDICT:
        // Members of a dictionary need a name, while list elements must come without one; their
        // position is simply the order of the calls.
        yvor_assert(name);
        ydict_put_obj(yobject_to<YDict>(e->value), name, value);
        break;
    case YTYPE_YLIST:
        yvor_assert(!name);
        ylist_append_obj(yobject_to<YList>(e->value), value);
        break;
    default:
        yvor_assert_not_reached();
    }
}

template <typename T>
static void yobject_output_add(YObjectOutputVisitor *yov, const char *name, T *value)
{
    yobject_output_add_obj(yov, name, YOBJECT(value));
}

static void yobject_output_start_struct(Visitor *v, const char *name, void **obj,
                                        size_t, Error **)
{
    YObjectOutputVisitor *yov = to_yov(v);
    YDict *dict = ydict_new();

    // Attach before pushing: the add step looks at the top of the stack, which must still be the
    // parent. Pushed first, the new dictionary would be added to itself.
    yobject_output_add(yov, name, dict);
    yobject_output_push(yov, YOBJECT(dict), obj);
}

// Closing changes nothing in the tree, since the dictionary was attached when it was opened. It
// only makes the parent the innermost container again.
static void yobject_output_end_struct(Visitor *v, void **obj)
{
    YObject *value = yobject_output_pop(to_yov(v), obj);

    yvor_assert(yobject_type(value) == YTYPE_YDICT);
}

static void yobject_output_start_list(Visitor *v, const char *name, GenericList **list,
                                      size_t, Error **)
{
    YObjectOutputVisitor *yov = to_yov(v);
    YList *ylist = ylist_new();

    yobject_output_add(yov, name, ylist);
    yobject_output_push(yov, YOBJECT(ylist), list);
}

// Only follows the native links. No index is kept, because each element visited in between is
// appended to the open list.
static GenericList *yobject_output_next_list(Visitor *, GenericList *tail, size_t)
{
    return tail->next;
}

static void yobject_output_end_list(Visitor *v, void **obj)
{
    YObject *value = yobject_output_pop(to_yov(v), obj);

    yvor_assert(yobject_type(value) == YTYPE_YLIST);
}

static void yobject_output_type_int64(Visitor *v, const char *name, int64_t *obj, Error **)
{
    yobject_output_add(to_yov(v), name, ynum_from_int(*obj));
}

static void yobject_output_type_uint64(Visitor *v, const char *name, uint64_t *obj,
                                       Error **)
{
    yobject_output_add(to_yov(v), name, ynum_from_uint(*obj));
}

static void yobject_output_type_bool(Visitor *v, const char *name, bool *obj, Error **)
{
    yobject_output_add(to_yov(v), name, ybool_from_bool(*obj));
}

static void yobject_output_type_str(Visitor *v, const char *name, char **obj, Error **)
{
    // A null string is written as an empty one, so the output does not tell the two apart.
    yobject_output_add(to_yov(v), name, ystring_from_str(*obj ? *obj : ""));
}

static void yobject_output_type_number(Visitor *v, const char *name, double *obj,
                                       Error **)
{
    yobject_output_add(to_yov(v), name, ynum_from_double(*obj));
}

/* Shared with the record, not copied. */
static void yobject_output_type_any(Visitor *v, const char *name, YObject **obj, Error **)
{
    // The add step consumes a reference, so one is taken here and the caller keeps its own.
    yobject_output_add_obj(to_yov(v), name, yobject_ref(*obj));
}

static void yobject_output_type_null(Visitor *v, const char *name, YNull **, Error **)
{
    yobject_output_add(to_yov(v), name, ynull());
}

static void yobject_output_complete(Visitor *v, void *opaque)
{
    YObjectOutputVisitor *yov = to_yov(v);

    // Something must have been visited and all containers closed, otherwise a missing or
    // half-filled tree would be handed out.
    yvor_assert(yov->root && !yov->stack);
    // The caller has to pass the same result pointer that it gave to the constructor.
    yvor_assert(opaque == yov->result);
    *yov->result = yobject_ref(yov->root);
    yov->result = nullptr;
}

// May run before completion, with containers still open: their entries are freed without touching
// the borrowed values, and dropping the root's reference then covers the tree.
static void yobject_output_free(Visitor *v)
{
    YObjectOutputVisitor *yov = to_yov(v);

    while (yov->stack) {
        YStackEntry *e = yov->stack;
        yov->stack = e->next;
        g_free(e);
    }
    yobject_decref(yov->root);
    g_free(yov);
}

// The caller's result is set to null at once and stays so until completion. The returned pointer
// is a member of the larger allocation, so it must be released through the free callback. Zeroed
// memory gives the empty stack and the unset root.
Visitor *yobject_output_visitor_new(YObject **result)
{
    YObjectOutputVisitor *v = g_new0(YObjectOutputVisitor, 1);

    v->visitor.type = VISITOR_OUTPUT;
    v->visitor.start_struct = yobject_output_start_struct;
    v->visitor.end_struct = yobject_output_end_struct;
    v->visitor.start_list = yobject_output_start_list;
    v->visitor.next_list = yobject_output_next_list;
    v->visitor.end_list = yobject_output_end_list;
    v->visitor.type_int64 = yobject_output_type_int64;
    v->visitor.type_uint64 = yobject_output_type_uint64;
    v->visitor.type_bool = yobject_output_type_bool;
    v->visitor.type_str = yobject_output_type_str;
    v->visitor.type_number = yobject_output_type_number;
    v->visitor.type_any = yobject_output_type_any;
    v->visitor.type_null = yobject_output_type_null;
    v->visitor.complete = yobject_output_complete;
    v->visitor.free = yobject_output_free;

    *result = nullptr;
    v->result = result;
    return &v->visitor;
}
