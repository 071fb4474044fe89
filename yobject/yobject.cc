/*
 * The value header: reference counting, type checks, equality and the
 * dispatch tables by kind.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ydict.h"

// Manages the count and type tag carried by values and uses the tag as an index into two function
// tables, so the row order must follow the YType enumeration. A value starts with one reference,
// and the drop that brings the count to zero calls its destroy entry. Equality compares the tags
// before it calls the type's own comparison.
const YDestroyFunc ydestroy[YTYPE__MAX] = {
    nullptr,             /* YTYPE_NONE */
    nullptr,             /* YTYPE_YNULL: the singleton is never destroyed */
    ynum_destroy_obj,    /* YTYPE_YNUM */
    ystring_destroy_obj, /* YTYPE_YSTRING */
    ydict_destroy_obj,   /* YTYPE_YDICT */
    ylist_destroy_obj,   /* YTYPE_YLIST */
    ybool_destroy_obj,   /* YTYPE_YBOOL */
};

const YIsEqualFunc yis_equal[YTYPE__MAX] = {
    nullptr,           /* YTYPE_NONE */
    ynull_is_equal,    /* YTYPE_YNULL */
    ynum_is_equal,     /* YTYPE_YNUM */
    ystring_is_equal,  /* YTYPE_YSTRING */
    ydict_is_equal,    /* YTYPE_YDICT */
    ylist_is_equal,    /* YTYPE_YLIST */
    ybool_is_equal,    /* YTYPE_YBOOL */
};

void yobject_init(YObject *obj, YType type)
{
    yvor_assert(YTYPE_NONE < type && type < YTYPE__MAX);
    obj->refcnt = 1;
    obj->type = type;
}

// The count is changed without atomics, so threads that share a value need their own locking.
void yobject_incref_obj(YObject *obj)
{
    if (obj) {
        obj->refcnt++;
    }
}

void yobject_decref_obj(YObject *obj)
{
    if (!obj) {
        return;
    }
    yvor_assert(obj->refcnt > 0);
    if (--obj->refcnt == 0) {
        yobject_destroy(obj);
    }
}

void yobject_destroy(YObject *obj)
{
    yvor_assert(!obj->refcnt);
    // The lower bound excludes null, whose destroy slot is empty.
    yvor_assert(YTYPE_YNULL < obj->type && obj->type < YTYPE__MAX);
    ydestroy[obj->type](obj);
}

YType yobject_type(const YObject *obj)
{
    yvor_assert(YTYPE_NONE < obj->type && obj->type < YTYPE__MAX);
    return obj->type;
}

// Null input is accepted here, unlike in yobject_type, which reads the header at once.
YObject *yobject_check_type(const YObject *obj, YType type)
{
    if (!obj || yobject_type(obj) != type) {
        return nullptr;
    }
    return const_cast<YObject *>(obj);
}

bool yobject_is_equal_obj(const YObject *x, const YObject *y)
{
    if (!x && !y) {
        return true;
    }
    if (!x || !y || yobject_type(x) != yobject_type(y)) {
        return false;
    }
    // The types match by now, so the comparison may convert both arguments without a check.
    return yis_equal[yobject_type(x)](x, y);
}

const char *yobject_get_try_str(const YObject *obj)
{
    return ystring_get_try_str(yobject_to<YString>(obj));
}
