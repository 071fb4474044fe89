/*
 * The deallocating visitor: frees each string, reference and structure as
 * the walk closes it. Members are visited (and freed) before their record's
 * end, and a list cell's element before the step that frees the cell.
 */
#include "yvor/osdep.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor-impl.h"

// Releases a tree of records, lists, strings and counted objects while it is walked, with no state
// beyond the callback table. The start operations do nothing, because a container's memory is
// still needed to reach its members; ending a struct or alternate frees the block. Lists differ:
// next_list gives up the cells one at a time, so end_list has nothing left to free. Slots are not
// reset to null, so their old contents must not be used after the walk.
static void yapi_dealloc_start_struct(Visitor *, const char *, void **, size_t, Error **)
{
}

// A null obj means the members were visited in place and the block belongs to someone else. A null
// *obj is harmless, since g_free ignores null.
static void yapi_dealloc_end_struct(Visitor *, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static void yapi_dealloc_start_alternate(Visitor *, const char *, GenericAlternate **,
                                         size_t, Error **)
{
}

static void yapi_dealloc_end_alternate(Visitor *, void **obj)
{
    if (obj) {
        g_free(*obj);
    }
}

static void yapi_dealloc_start_list(Visitor *, const char *, GenericList **, size_t,
                                    Error **)
{
}

/* The element of tail was freed by its own visit just before. */
static GenericList *yapi_dealloc_next_list(Visitor *, GenericList *tail, size_t)
{
    // The link is read before the cell goes. With cells A and B, the first call frees A and
    // returns B, and the second frees B and returns null.
    GenericList *next = tail->next;

    g_free(tail);
    return next;
}

static void yapi_dealloc_end_list(Visitor *, void **)
{
}

static void yapi_dealloc_type_str(Visitor *, const char *, char **obj, Error **)
{
    if (obj) {
        g_free(*obj);
    }
}

static void yapi_dealloc_type_int64(Visitor *, const char *, int64_t *, Error **)
{
}

static void yapi_dealloc_type_uint64(Visitor *, const char *, uint64_t *, Error **)
{
}

static void yapi_dealloc_type_bool(Visitor *, const char *, bool *, Error **)
{
}

static void yapi_dealloc_type_number(Visitor *, const char *, double *, Error **)
{
}

static void yapi_dealloc_type_anything(Visitor *, const char *, YObject **obj, Error **)
{
    if (obj) {
        yobject_decref(*obj);
    }
}

// *obj can be null when filling the record stopped before this member, and then there is no
// reference to drop.
static void yapi_dealloc_type_null(Visitor *, const char *, YNull **obj, Error **)
{
    if (obj && *obj) {
        yobject_decref(*obj);
    }
}

static void yapi_dealloc_free(Visitor *v)
{
    g_free(v);
}

// Hooks not set here stay null from g_new0. Of these, visit_*() skips complete, check_struct,
// check_list and optional, and sends sizes to type_uint64 in place of type_size.
Visitor *yapi_dealloc_visitor_new(void)
{
    Visitor *v = g_new0(Visitor, 1);

    v->type = VISITOR_DEALLOC;
    v->start_struct = yapi_dealloc_start_struct;
    v->end_struct = yapi_dealloc_end_struct;
    v->start_alternate = yapi_dealloc_start_alternate;
    v->end_alternate = yapi_dealloc_end_alternate;
    v->start_list = yapi_dealloc_start_list;
    v->next_list = yapi_dealloc_next_list;
    v->end_list = yapi_dealloc_end_list;
    v->type_int64 = yapi_dealloc_type_int64;
    v->type_uint64 = yapi_dealloc_type_uint64;
    v->type_bool = yapi_dealloc_type_bool;
    v->type_str = yapi_dealloc_type_str;
    v->type_number = yapi_dealloc_type_number;
    v->type_any = yapi_dealloc_type_anything;
    v->type_null = yapi_dealloc_type_null;
    v->free = yapi_dealloc_free;
    return v;
}
