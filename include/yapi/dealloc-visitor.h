/*
 * The deallocating visitor: a walk with it frees the value and everything the
 * value owns. The generated yapi_free_<T>() functions are this visitor plus
 * visit_type_<T>(). It never reports errors.
 */
#ifndef YAPI_DEALLOC_VISITOR_H
#define YAPI_DEALLOC_VISITOR_H

#include "yapi/visitor.h"

Visitor *yapi_dealloc_visitor_new(void);

#endif /* YAPI_DEALLOC_VISITOR_H */
