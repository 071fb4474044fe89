/*
 * The clone visitor: every start with a slot replaces the slot by a byte copy
 * of what it points at, so scalars are copied with their record; pointer
 * members are then replaced one by one as the walk reaches them. depth counts
 * the containers opened with a slot and not yet closed.
 */
#include "yvor/osdep.h"
#include "yapi/clone-visitor.h"
#include "yapi/visitor-impl.h"

// Deep-copies a tree of records, lists and alternates through the caller's own slots: a slot
// points at the source on entry and at a duplicate afterwards. The three start operations share
// one routine that copies the block and raises depth, and the matching end lowers it again.
// Integer, boolean and floating-point callbacks just assert that a container is open. Until a
// pointer member is visited, the copy still shares it with the source, so the source must stay
// alive and the walk must reach such members.
typedef struct YapiCloneVisitor {
    Visitor visitor;
    size_t depth;
} YapiCloneVisitor;

static YapiCloneVisitor *to_ycv(Visitor *v)
{
    return container_of(v, YapiCloneVisitor, visitor);
}

static void yapi_clone_start_struct(Visitor *v, const char *, void **obj, size_t size,
                                    Error **)
{
    YapiCloneVisitor *ycv = to_ycv(v);

    if (!obj) {
        /* Only an alternate's record branch, inside a container. */
        yvor_assert(ycv->depth);
        return;
    }
    *obj = g_memdup2(*obj, size);
    // Counted even when the slot held null, as for an empty list: g_memdup2 then gives null, and
    // the end call with the same slot still takes one off.
    ycv->depth++;
}

// obj must be null here exactly when it was null at the start, or depth drifts. An alternate's
// start raises depth from 0 to 1, its record branch without a slot leaves it at 1 at both ends,
// and the alternate's end returns it to 0.
static void yapi_clone_end(Visitor *v, void **obj)
{
    YapiCloneVisitor *ycv = to_ycv(v);

    yvor_assert(ycv->depth);
    if (obj) {
        ycv->depth--;
    }
}

static void yapi_clone_start_list(Visitor *v, const char *name, GenericList **listp,
                                  size_t size, Error **errp)
{
    yapi_clone_start_struct(v, name, reinterpret_cast<void **>(listp), size, errp);
}

// tail is already a copy, but its next still points at the source's cell. For cells A and B, the
// start copies A, this call copies B and links it to the new A, and the following call finds null
// and ends the list.
static GenericList *yapi_clone_next_list(Visitor *v, GenericList *tail, size_t size)
{
    YapiCloneVisitor *ycv = to_ycv(v);

    yvor_assert(ycv->depth);
    if (tail->next) {
        tail->next = static_cast<GenericList *>(g_memdup2(tail->next, size));
    }
    return tail->next;
}

static void yapi_clone_start_alternate(Visitor *v, const char *name,
                                       GenericAlternate **obj, size_t size, Error **errp)
{
    yapi_clone_start_struct(v, name, reinterpret_cast<void **>(obj), size, errp);
}

static void yapi_clone_type_int64(Visitor *v, const char *, int64_t *, Error **)
{
    yvor_assert(to_ycv(v)->depth);
}

static void yapi_clone_type_uint64(Visitor *v, const char *, uint64_t *, Error **)
{
    yvor_assert(to_ycv(v)->depth);
}

static void yapi_clone_type_bool(Visitor *v, const char *, bool *, Error **)
{
    yvor_assert(to_ycv(v)->depth);
}

// The byte copy left the source's pointer here, so the record gets its own text. Null turns into
// an allocated empty string, which meets the check in visit_type_str that a successful read leaves
// a non-null pointer.
static void yapi_clone_type_str(Visitor *v, const char *, char **obj, Error **)
{
    yvor_assert(to_ycv(v)->depth);
    *obj = g_strdup(*obj ? *obj : "");
}

static void yapi_clone_type_number(Visitor *v, const char *, double *, Error **)
{
    yvor_assert(to_ycv(v)->depth);
}

static void yapi_clone_type_null(Visitor *v, const char *, YNull **obj, Error **)
{
    yvor_assert(to_ycv(v)->depth);
    *obj = ynull();
}

static void yapi_clone_free(Visitor *v)
{
    g_free(to_ycv(v));
}

Visitor *yapi_clone_visitor_new(void)
{
    YapiCloneVisitor *v = g_new0(YapiCloneVisitor, 1);

    v->visitor.type = VISITOR_CLONE;
    v->visitor.start_struct = yapi_clone_start_struct;
    v->visitor.end_struct = yapi_clone_end;
    v->visitor.start_list = yapi_clone_start_list;
    v->visitor.next_list = yapi_clone_next_list;
    v->visitor.end_list = yapi_clone_end;
    v->visitor.start_alternate = yapi_clone_start_alternate;
    v->visitor.end_alternate = yapi_clone_end;
    v->visitor.type_int64 = yapi_clone_type_int64;
    v->visitor.type_uint64 = yapi_clone_type_uint64;
    v->visitor.type_bool = yapi_clone_type_bool;
    v->visitor.type_str = yapi_clone_type_str;
    v->visitor.type_number = yapi_clone_type_number;
    v->visitor.type_null = yapi_clone_type_null;
    v->visitor.free = yapi_clone_free;
    return &v->visitor;
}

// Starts at depth 1, as if a record were already open, so the members of a record the caller has
// copied itself can be visited without a start call. At depth 0 the first scalar would trip its
// assertion.
Visitor *yapi_clone_members_visitor_new(void)
{
    Visitor *v = yapi_clone_visitor_new();

    to_ycv(v)->depth = 1;
    return v;
}
