/*
 * The option-group visitor: fills a schema record from one option set
 * (YvorOpts) parsed from option text such as "a=1,b=on".
 *
 * Members are looked up by name among the set's options (nested records
 * read from the same flat set); a scalar takes the last occurrence of its
 * name. An option given several times feeds a list member, one element per
 * occurrence, and an integer list element may be an interval "a-b" of at
 * most 65536 values. The set's id is offered as a member "id". An option no
 * member consumed is refused with "Invalid parameter '%s'".
 *
 * Booleans are on|yes|y and off|no|n (exact; an option without text is
 * true); sizes take the suffixes B, K, M, G, T, P and E. Numbers, any values,
 * nulls and alternates are not supported.
 */
#ifndef YAPI_OPTS_VISITOR_H
#define YAPI_OPTS_VISITOR_H

#include "yapi/visitor.h"
#include "yvor/option.h"

/* opts (not null) is borrowed and left unchanged; it must not hold an
 * option named "id" (the set's id travels apart). */
Visitor *opts_visitor_new(const YvorOpts *opts);

#endif /* YAPI_OPTS_VISITOR_H */
