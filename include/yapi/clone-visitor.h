/*
 * The clone visitor: a deep copy of a schema-typed value.
 *
 * Every start with a slot replaces the slot by a byte copy of what it points
 * at; strings are then copied one by one (a null string becomes ""). Types
 * with members of the any kind cannot be cloned. Failures abort (there are
 * none short of a programming error).
 */
#ifndef YAPI_CLONE_VISITOR_H
#define YAPI_CLONE_VISITOR_H

#include "yapi/visitor.h"

/* A clone visitor at depth 0 (for a whole value). */
Visitor *yapi_clone_visitor_new(void);
/* A clone visitor at depth 1, as if inside a record (for members only). */
Visitor *yapi_clone_members_visitor_new(void);

/*
 * A deep copy of *src made with its generated visit function, for example
 *     BlockdevOptions *copy = yapi_clone(opts, visit_type_BlockdevOptions);
 * Null src gives null without running a visitor. Caller frees the copy with
 * yapi_free_<T>().
 */
template <typename T>
inline T *yapi_clone(const T *src, void (*visit_type)(Visitor *, const char *, T **, Error **))
{
    if (!src) {
        return nullptr;
    }
    Visitor *v = yapi_clone_visitor_new();
    T *dst = const_cast<T *>(src);
    visit_type(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

/*
 * Copies sz bytes of src into the existing record dst and then gives dst its
 * own copy of everything the members point to, with the generated members
 * visitor (typically one union branch being flattened into a record).
 */
template <typename T>
inline void yapi_clone_members(T *dst, const T *src, size_t sz,
                               void (*visit_type_members)(Visitor *, T *, Error **))
{
    memcpy(static_cast<void *>(dst), static_cast<const void *>(src), sz);
    Visitor *v = yapi_clone_members_visitor_new();
    visit_type_members(v, dst, &error_abort);
    visit_free(v);
}

#endif /* YAPI_CLONE_VISITOR_H */
