/*
 * The visit_*() operations: the caller's side of the contract is checked,
 * the visitor's own operation runs, and what is the same for every visitor
 * (narrow integers, enumerations as names, defaults for empty slots) is
 * done here.
 */
#include "yvor/osdep.h"
#include "yapi/visitor-impl.h"
#include "trace/trace-yapi.h"

/* Kind tests by bit: the clone visitor both reads input and writes output. */
static bool visit_reads_input(const Visitor *v)
{
    return (v->type & VISITOR_INPUT) != 0;
}

static bool visit_writes_output(const Visitor *v)
{
    return (v->type & VISITOR_OUTPUT) != 0;
}

// A pure output visitor must have a complete hook; for other kinds it may be null and the call
// does nothing but trace. opaque is passed on unchanged.
void visit_complete(Visitor *v, void *opaque)
{
    yvor_assert(v->type != VISITOR_OUTPUT || v->complete);
    trace_visit_complete(v, opaque);
    if (v->complete) {
        v->complete(v, opaque);
    }
}

// Null is accepted, so a cleanup path can call this without a test of its own.
void visit_free(Visitor *v)
{
    trace_visit_free(v);
    if (v) {
        v->free(v);
    }
}

// With a slot, size must be non-zero, and a visitor that writes output needs an existing *obj to
// read from. A null obj visits the members in place, without a block of their own.
void visit_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                        Error **errp)
{
    // errp may be null, so the failure is caught in a local first; the check below has to know
    // whether there was one.
    Error *err = nullptr;

    trace_visit_start_struct(v, name, obj, size);
    if (obj) {
        yvor_assert(size);
        yvor_assert(!visit_writes_output(v) || *obj);
    }
    v->start_struct(v, name, obj, size, &err);
    if (obj && visit_reads_input(v)) {
        // The two negations must differ: either an error and a null *obj, or no error and an
        // object. A failure that leaves an object behind, or a success without one, trips the
        // assertion.
        yvor_assert(!err != !*obj);
    }
    error_propagate(errp, err);
}

// Has to run before visit_end_struct, because the input visitor looks at the container on top of
// its stack. Visitors without the hook accept the struct as it is.
void visit_check_struct(Visitor *v, Error **errp)
{
    trace_visit_check_struct(v);
    if (v->check_struct) {
        v->check_struct(v, errp);
    }
}

// obj must be the slot given to the start call. The input visitor compares it with the one it
// saved, and the clone visitor keeps its depth by whether it is null.
void visit_end_struct(Visitor *v, void **obj)
{
    trace_visit_end_struct(v, obj);
    v->end_struct(v, obj);
}

void visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp)
{
    Error *err = nullptr;

    // Cells are linked through their GenericList header, so size is that of the caller's whole
    // cell type and cannot be smaller than the header.
    yvor_assert(!list || size >= sizeof(GenericList));
    trace_visit_start_list(v, name, list, size);
    v->start_list(v, name, list, size, &err);
    if (list && visit_reads_input(v)) {
        // Weaker than the check for structs: an empty list is null without an error, so what is
        // ruled out is an error together with a list.
        yvor_assert(!(err && *list));
    }
    error_propagate(errp, err);
}

// The result is the tail for the following call, and null ends the loop. The dealloc visitor frees
// tail in this step, so the caller must not touch the old cell afterwards.
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size)
{
    yvor_assert(tail && size >= sizeof(GenericList));
    trace_visit_next_list(v, tail, size);
    return v->next_list(v, tail, size);
}

void visit_check_list(Visitor *v, Error **errp)
{
    trace_visit_check_list(v);
    if (v->check_list) {
        v->check_list(v, errp);
    }
}

void visit_end_list(Visitor *v, void **obj)
{
    trace_visit_end_list(v, obj);
    v->end_list(v, obj);
}

// Unlike structs and lists, an alternate needs a slot, because the type tag that selects the
// branch is stored in the object itself.
void visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                           size_t size, Error **errp)
{
    Error *err = nullptr;

    yvor_assert(obj && size >= sizeof(GenericAlternate));
    yvor_assert(!visit_writes_output(v) || *obj);
    trace_visit_start_alternate(v, name, obj, size);
    if (v->start_alternate) {
        v->start_alternate(v, name, obj, size, &err);
    }
    if (visit_reads_input(v)) {
        // An input visitor cannot do without the hook: it is what allocates the object and sets
        // its tag. Other kinds may leave it null.
        yvor_assert(v->start_alternate && !err != !*obj);
    }
    error_propagate(errp, err);
}

void visit_end_alternate(Visitor *v, void **obj)
{
    trace_visit_end_alternate(v, obj);
    if (v->end_alternate) {
        v->end_alternate(v, obj);
    }
}

// Without an optional hook, *present keeps the caller's value, which suits a walk over an existing
// record. The input visitor overwrites it with what it finds.
bool visit_optional(Visitor *v, const char *name, bool *present)
{
    trace_visit_optional(v, name, present);
    if (v->optional) {
        v->optional(v, name, present);
    }
    return *present;
}

// Compares the whole kind, not the bit: the clone visitor has the input bit but gets false here.
bool visit_is_input(Visitor *v)
{
    return v->type == VISITOR_INPUT;
}

void visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_int(v, name, obj);
    v->type_int64(v, name, obj, errp);
}

/* Reads through type_uint64 and stores the result when it fits in max. */
static void visit_type_uintN(Visitor *v, uint64_t *obj, const char *name, uint64_t max,
                             const char *type, Error **errp)
{
    Error *err = nullptr;
    // Seeded from *obj so that a visitor writing output sees the current value. A failed read or
    // an oversized number leaves *obj alone: with max 255, reading 255 stores it, while 256 gives
    // an error.
    uint64_t value = *obj;

    v->type_uint64(v, name, &value, &err);
    if (err) {
        error_propagate(errp, err);
    } else if (value > max) {
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
    } else {
        *obj = value;
    }
}

// The cast back loses nothing, because the helper stores at most UINT8_MAX and otherwise leaves
// the value widened from *obj. If *obj is 7 and the input says 256, the error is set and *obj is
// still 7.
void visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp)
{
    uint64_t value;

    trace_visit_type_uint8(v, name, obj);
    value = *obj;
    visit_type_uintN(v, &value, name, UINT8_MAX, "uint8_t", errp);
    *obj = (uint8_t)value;
}

void visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp)
{
    uint64_t value;

    trace_visit_type_uint16(v, name, obj);
    value = *obj;
    visit_type_uintN(v, &value, name, UINT16_MAX, "uint16_t", errp);
    *obj = (uint16_t)value;
}

void visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp)
{
    uint64_t value;

    trace_visit_type_uint32(v, name, obj);
    value = *obj;
    visit_type_uintN(v, &value, name, UINT32_MAX, "uint32_t", errp);
    *obj = (uint32_t)value;
}

void visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_uint64(v, name, obj);
    v->type_uint64(v, name, obj, errp);
}

/* Reads through type_int64 and stores the result when it lies in min..max. */
static void visit_type_intN(Visitor *v, int64_t *obj, const char *name, int64_t min,
                            int64_t max, const char *type, Error **errp)
{
    Error *err = nullptr;
    // Seeded and guarded like the unsigned helper, but with two bounds: for int8_t, -128 and 127
    // are stored, while -129 and 128 give an error.
    int64_t value = *obj;

    v->type_int64(v, name, &value, &err);
    if (err) {
        error_propagate(errp, err);
    } else if (value < min || value > max) {
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
    } else {
        *obj = value;
    }
}

// Widening to int64_t keeps the sign, so -1 stays -1 on the way through and the narrowing cast
// restores it.
void visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp)
{
    int64_t value;

    trace_visit_type_int8(v, name, obj);
    value = *obj;
    visit_type_intN(v, &value, name, INT8_MIN, INT8_MAX, "int8_t", errp);
    *obj = (int8_t)value;
}

void visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp)
{
    int64_t value;

    trace_visit_type_int16(v, name, obj);
    value = *obj;
    visit_type_intN(v, &value, name, INT16_MIN, INT16_MAX, "int16_t", errp);
    *obj = (int16_t)value;
}

void visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp)
{
    int64_t value;

    trace_visit_type_int32(v, name, obj);
    value = *obj;
    visit_type_intN(v, &value, name, INT32_MIN, INT32_MAX, "int32_t", errp);
    *obj = (int32_t)value;
}

void visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_int64(v, name, obj);
    v->type_int64(v, name, obj, errp);
}

// type_size is an optional hook. The key-value input visitor sets it to parse sizes with a parser
// of their own; where it is null, a size is handled as a plain uint64.
void visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_size(v, name, obj);
    if (v->type_size) {
        v->type_size(v, name, obj, errp);
    } else {
        v->type_uint64(v, name, obj, errp);
    }
}

void visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_bool(v, name, obj);
    v->type_bool(v, name, obj, errp);
}

void visit_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    Error *err = nullptr;

    yvor_assert(obj);
    trace_visit_type_str(v, name, obj);
    v->type_str(v, name, obj, &err);
    if (visit_reads_input(v)) {
        // An empty string is still a non-null pointer, so null is left to mean failure. Clones are
        // held to this as well, since they have the input bit.
        yvor_assert(!err != !*obj);
    }
    error_propagate(errp, err);
}

void visit_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    yvor_assert(obj);
    trace_visit_type_number(v, name, obj);
    v->type_number(v, name, obj, errp);
}

void visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    Error *err = nullptr;

    yvor_assert(obj);
    // Tests the exact kind, so the clone visitor is not covered here; it has no type_any hook and
    // stops at the assertion below.
    yvor_assert(v->type != VISITOR_OUTPUT || *obj);
    trace_visit_type_any(v, name, obj);
    yvor_assert(v->type_any);
    v->type_any(v, name, obj, &err);
    if (v->type == VISITOR_INPUT) {
        yvor_assert(!err != !*obj);
    }
    error_propagate(errp, err);
}

void visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    trace_visit_type_null(v, name, obj);
    v->type_null(v, name, obj, errp);
}

static void output_type_enum(Visitor *v, const char *name, int *obj,
                             const YEnumLookup *lookup, Error **errp)
{
    int value = *obj;
    char *enum_str;

    // Has to come before the lookup, which asserts the same range: a bad value becomes an error
    // and not an abort. With a table of 3 names, 0 to 2 pass, and -1 and 3 are refused.
    if (value < 0 || value >= lookup->size) {
        error_setg(errp, "Invalid parameter '%s'", name ? name : "null");
        return;
    }
    /* The output visitor copies the text; the table keeps its own. */
    enum_str = const_cast<char *>(yapi_enum_lookup(lookup, value));
    visit_type_str(v, name, &enum_str, errp);
}

// The name is read as a string that this function owns. *obj changes when the name is found in the
// table, and keeps its old value on either kind of error.
static void input_type_enum(Visitor *v, const char *name, int *obj,
                            const YEnumLookup *lookup, Error **errp)
{
    Error *err = nullptr;
    char *enum_str = nullptr;
    int value;

    visit_type_str(v, name, &enum_str, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }

    // -1 cannot be mistaken for an index, since those start at 0. The null errp drops the parser's
    // own message in favour of the one set below.
    value = yapi_enum_parse(lookup, enum_str, -1, nullptr);
    if (value < 0) {
        error_setg(errp, "Invalid parameter '%s'", enum_str);
    } else {
        *obj = value;
    }
    // Freed after the message has used the text, on success and on an unknown name alike.
    g_free(enum_str);
}

void visit_type_enum(Visitor *v, const char *name, int *obj, const YEnumLookup *lookup,
                     Error **errp)
{
    yvor_assert(obj && lookup);
    trace_visit_type_enum(v, name, obj);
    switch (v->type) {
    case VISITOR_INPUT:
        input_type_enum(v, name, obj, lookup, errp);
        break;
    case VISITOR_OUTPUT:
        output_type_enum(v, name, obj, lookup, errp);
        break;
    case VISITOR_CLONE:
    case VISITOR_DEALLOC:
        /* Copied with its record; a scalar owns nothing. */
        break;
    }
}
