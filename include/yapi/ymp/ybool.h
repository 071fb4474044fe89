/*
 * Boolean values.
 */
#ifndef YAPI_YMP_YBOOL_H
#define YAPI_YMP_YBOOL_H

#include "yapi/ymp/yobject.h"

struct YBool {
    /* Must stay first: YOBJECT() asserts offset 0, and yobject_to() casts the header pointer
       straight back to YBool. */
    YObject base;
    bool value;
};

YBool *ybool_from_bool(bool value);
bool ybool_get_bool(const YBool *b);
bool ybool_is_equal(const YObject *x, const YObject *y);
void ybool_destroy_obj(YObject *obj);

#endif /* YAPI_YMP_YBOOL_H */
