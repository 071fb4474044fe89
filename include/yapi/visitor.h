/*
 * Visitors: one walk of a schema-typed value, shared by every representation.
 *
 * The generated visit_type_<T>() functions call only the operations below, in
 * a fixed pattern: open a container, visit each member by name, check, close.
 * What the walk does depends on the visitor it is given: build the value from
 * value objects or key-value text (input), turn it into value objects
 * (output), copy it (clone) or free it (dealloc).
 *
 * Member names are borrowed; the name is null for the top-level value and
 * for list elements. Errors go to the errp slot given last; a contract
 * violation by the caller (null slots, size 0, an output visitor handed an
 * empty slot ...) is a programming error that stops the process.
 *
 * Thread: a visitor and the value it walks belong to one thread.
 */
#ifndef YAPI_VISITOR_H
#define YAPI_VISITOR_H

#include "yvor/osdep.h"
#include "yvor/error.h"
#include "yvor/typedefs.h"
#include "yapi/util.h"
#include "yapi/ymp/yobject.h"
#include "yapi/ymp/ynull.h"

/*
 * The common head of every generated list cell: the link to the next cell;
 * the element ("value") follows. Generated code passes its cells as
 * (GenericList *) and its list slots as (GenericList **).
 */
typedef struct GenericList {
    struct GenericList *next;
} GenericList;

/*
 * The common head of every generated alternate: the YType tag of the branch
 * that is present; the branches ("u") follow. Passed as (GenericAlternate **).
 */
typedef struct GenericAlternate {
    YType type;
} GenericAlternate;

/* Records: obj may be null, then the members are visited without a record
 * being built (size is then ignored; 0 is fine). With a non-null obj, size is
 * the record's size in bytes (non-zero). end_struct gets the same slot. */
void visit_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                        Error **errp);
/* Reports members left unvisited (input visitors); passes otherwise. */
void visit_check_struct(Visitor *v, Error **errp);
void visit_end_struct(Visitor *v, void **obj);

/* Lists: size is the size of one cell. Visit the element of every cell
 * handed out, then ask for the next one; null ends the walk. */
void visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp);
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size);
void visit_check_list(Visitor *v, Error **errp);
void visit_end_list(Visitor *v, void **list);

/* Alternates: after the start, an input visitor has allocated *obj and set
 * its tag from the kind of the value it found. */
void visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                           size_t size, Error **errp);
void visit_end_alternate(Visitor *v, void **obj);

/* Whether the optional member name is present. *present is the caller's
 * has-flag; input visitors overwrite it, others keep it. Returns *present. */
bool visit_optional(Visitor *v, const char *name, bool *present);

/* True only for a visitor of kind exactly VISITOR_INPUT (not clone). */
bool visit_is_input(Visitor *v);

/* Scalars. Narrow integers are range-checked: "Parameter '%s' expects %s"
 * with the member name ("null" at top level) and "uint8_t" ... "int32_t";
 * the caller's value is left unchanged on any error. */
void visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp);
void visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp);
void visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp);
void visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp);
void visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp);
void visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp);
void visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp);
void visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp);
void visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp);
void visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp);
void visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp);
/* *obj is owned text (g_free). */
void visit_type_str(Visitor *v, const char *name, char **obj, Error **errp);
void visit_type_number(Visitor *v, const char *name, double *obj, Error **errp);
/* *obj holds one reference. */
void visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp);
void visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp);

/*
 * An enumeration held as a signed 32-bit value. Input reads the name and
 * reports "Invalid parameter '%s'" with the text read when the table lacks
 * it; output writes the name and reports "Invalid parameter '%s'" with the
 * member name for a value outside the table. *obj is unchanged on error.
 */
void visit_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                     Error **errp);

/* Hands an output visitor's result to the caller's slot (for the value-object
 * output visitor: a YObject **). */
void visit_complete(Visitor *v, void *opaque);

/* Destroys the visitor; null is ignored. */
void visit_free(Visitor *v);

#endif /* YAPI_VISITOR_H */
