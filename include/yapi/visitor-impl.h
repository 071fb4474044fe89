/*
 * The operation table of a visitor, for the concrete visitors only; users
 * drive a visitor through the visit_*() operations of yapi/visitor.h.
 *
 * A concrete visitor is a structure that begins with a Visitor. Its
 * constructor allocates it zero-filled and fills only the slots it supports;
 * what an empty slot means is said at each slot.
 */
#ifndef YAPI_VISITOR_IMPL_H
#define YAPI_VISITOR_IMPL_H

#include "yapi/visitor.h"

/*
 * The kind of a visitor. Bit 1 set means the visitor reads input (input and
 * clone), bit 2 that it writes output (output and clone); visit_is_input(),
 * visit_type_any() and visit_complete() test for equality instead.
 */
typedef enum VisitorType {
    VISITOR_INPUT = 1,
    VISITOR_OUTPUT = 2,
    VISITOR_CLONE = 1 | 2,
    VISITOR_DEALLOC = 4,
} VisitorType;

struct Visitor {
    /* Must be filled. */
    void (*start_struct)(Visitor *v, const char *name, void **obj, size_t size,
                         Error **errp);
    /* Optional: the check passes. */
    void (*check_struct)(Visitor *v, Error **errp);
    /* Must be filled. */
    void (*end_struct)(Visitor *v, void **obj);

    /* Must be filled. */
    void (*start_list)(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp);
    /* Must be filled. */
    GenericList *(*next_list)(Visitor *v, GenericList *tail, size_t size);
    /* Optional: the check passes. */
    void (*check_list)(Visitor *v, Error **errp);
    /* Must be filled. */
    void (*end_list)(Visitor *v, void **list);

    /* Optional only for visitors that do not read input: nothing happens. */
    void (*start_alternate)(Visitor *v, const char *name, GenericAlternate **obj,
                            size_t size, Error **errp);
    /* Optional: nothing happens. */
    void (*end_alternate)(Visitor *v, void **obj);

    /* Must be filled. */
    void (*type_int64)(Visitor *v, const char *name, int64_t *obj, Error **errp);
    /* Must be filled. */
    void (*type_uint64)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    /* Optional: type_uint64 is used. */
    void (*type_size)(Visitor *v, const char *name, uint64_t *obj, Error **errp);
    /* Must be filled. */
    void (*type_bool)(Visitor *v, const char *name, bool *obj, Error **errp);
    /* Must be filled. */
    void (*type_str)(Visitor *v, const char *name, char **obj, Error **errp);
    /* Must be filled. */
    void (*type_number)(Visitor *v, const char *name, double *obj, Error **errp);
    /* Must be filled by visitors that meet members of the any kind. */
    void (*type_any)(Visitor *v, const char *name, YObject **obj, Error **errp);
    /* Must be filled. */
    void (*type_null)(Visitor *v, const char *name, YNull **obj, Error **errp);

    /* Optional: the presence flag keeps the caller's value. */
    void (*optional)(Visitor *v, const char *name, bool *present);

    VisitorType type;

    /* Optional, except for output visitors. */
    void (*complete)(Visitor *v, void *opaque);
    /* Must be filled. */
    void (*free)(Visitor *v);
};

#endif /* YAPI_VISITOR_IMPL_H */
