/*
 * The value-object output visitor: turns a schema-typed value into a tree of
 * value objects (records become dictionaries, lists lists, scalars numbers,
 * strings, booleans and nulls). Unset optional members are left out; a null
 * string is written as "".
 */
#ifndef YAPI_YOBJECT_OUTPUT_VISITOR_H
#define YAPI_YOBJECT_OUTPUT_VISITOR_H

#include "yapi/visitor.h"

/*
 * Stores null into *result and remembers the slot. After the walk,
 * visit_complete(v, result) stores the tree into *result with a reference of
 * the caller's; without it, visit_free() frees the tree.
 */
Visitor *yobject_output_visitor_new(YObject **result);

#endif /* YAPI_YOBJECT_OUTPUT_VISITOR_H */
