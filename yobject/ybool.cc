/*
 * Boolean values.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ybool.h"

// Creates, reads, compares and frees boolean YObjects; the constructor allocates a new object per
// call, so equality has to compare the stored values, not addresses.
YBool *ybool_from_bool(bool value)
{
    YBool *b = g_new0(YBool, 1);
    yobject_init(YOBJECT(b), YTYPE_YBOOL);
    b->value = value;
    return b;
}

bool ybool_get_bool(const YBool *b)
{
    return b->value;
}

bool ybool_is_equal(const YObject *x, const YObject *y)
{
    return yobject_to<YBool>(x)->value == yobject_to<YBool>(y)->value;
}

void ybool_destroy_obj(YObject *obj)
{
    yvor_assert(obj);
    g_free(yobject_to<YBool>(obj));
}
