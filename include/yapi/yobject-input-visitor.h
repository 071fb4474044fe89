/*
 * The value-object input visitor: builds a schema-typed value from a tree of
 * value objects.
 *
 * Strict flavour: scalars must already have their types (parsed JSON).
 * Key-value flavour: every scalar is a string and is parsed by the type the
 * schema asks for (trees from keyval_parse() or from option lists).
 *
 * Failing members are named by their full path from the root (file.filename,
 * items[2] strict, items.2 key-value, "<anonymous>" for an unnamed root).
 */
#ifndef YAPI_YOBJECT_INPUT_VISITOR_H
#define YAPI_YOBJECT_INPUT_VISITOR_H

#include "yapi/visitor.h"

/* Strict flavour over obj (non-null); the visitor takes its own reference. */
Visitor *yobject_input_visitor_new(YObject *obj);
/* Key-value flavour over obj (non-null); the visitor takes its own reference. */
Visitor *yobject_input_visitor_new_keyval(YObject *obj);
/*
 * Text beginning with '{' is parsed as JSON and read with the strict flavour;
 * anything else as key-value text (keyval_parse with implied_key) read with
 * the key-value flavour. Null with the error set when the text does not parse.
 */
Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key,
                                       Error **errp);

#endif /* YAPI_YOBJECT_INPUT_VISITOR_H */
