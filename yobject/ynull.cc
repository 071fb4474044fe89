/*
 * The null singleton.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ynull.h"

// Hands out one shared null; its initial reference keeps the count above zero.
YNull ynull_ = {{YTYPE_YNULL, 1}};

YNull *ynull(void)
{
    yobject_incref(&ynull_);
    return &ynull_;
}

bool ynull_is_equal(const YObject *, const YObject *)
{
    return true;
}
