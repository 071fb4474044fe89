/*
 * The string input visitor: reads one scalar, an enumeration name or a list
 * of integers from one line of text.
 *
 * Integers, and integer lists, are comma-separated items, each a number or
 * a range a-b of at most 65536 values (numbers in base 0: decimal, "0x"
 * hexadecimal, leading "0" octal, optional sign): "1-3,7". The items are
 * sorted and merged, and handed out in ascending order of their unsigned
 * 64-bit patterns (non-negative numbers first). A single integer visit
 * needs text that stands for exactly one value: "5-7" or "5,9" is refused.
 * Unsigned visits also read numbers above the largest signed one.
 *
 * Other scalars read the whole text: sizes with the option-size syntax
 * (suffixes K, M, G, T, P, E), booleans on/yes/true and off/no/false in
 * either case, numbers in the C syntax, null as the empty text. Records and
 * alternates are not supported.
 */
#ifndef YAPI_STRING_INPUT_VISITOR_H
#define YAPI_STRING_INPUT_VISITOR_H

#include "yapi/visitor.h"

/* str (not null) is borrowed and must outlive the visitor. */
Visitor *string_input_visitor_new(const char *str);

#endif /* YAPI_STRING_INPUT_VISITOR_H */
