/*
 * The string output visitor: writes one scalar, an enumeration name or a
 * list of integers as one line of text.
 *
 * Integer lists fold runs of consecutive values into ranges, sorted by
 * their unsigned 64-bit patterns: 1, 2, 3, 5 gives "1-3,5". Unsigned values
 * are written as unsigned numbers, signed ones as signed. In human form the
 * hexadecimal form follows in parentheses ("1-3,5 (0x1-0x3,0x5)"), strings
 * are quoted, a null string or null is "<null>", and sizes add their
 * readable form ("1048576 (1 MiB)"). Numbers are written with "%f".
 * Records and alternates are not supported.
 */
#ifndef YAPI_STRING_OUTPUT_VISITOR_H
#define YAPI_STRING_OUTPUT_VISITOR_H

#include "yapi/visitor.h"

/*
 * Sets *result to null. After the walk, visit_complete(v, result) stores
 * the text there (the caller frees it with g_free).
 */
Visitor *string_output_visitor_new(bool human, char **result);

#endif /* YAPI_STRING_OUTPUT_VISITOR_H */
