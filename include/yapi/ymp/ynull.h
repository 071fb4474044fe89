/*
 * The null value: one static singleton whose count starts at 1, so that it
 * is never freed.
 */
#ifndef YAPI_YMP_YNULL_H
#define YAPI_YMP_YNULL_H

#include "yapi/ymp/yobject.h"

struct YNull {
    YObject base;
};

extern YNull ynull_;

/* The singleton with one reference added. */
YNull *ynull(void);
/* Always true. */
bool ynull_is_equal(const YObject *x, const YObject *y);

#endif /* YAPI_YMP_YNULL_H */
