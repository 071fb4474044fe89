/* The fixture types of fixture.h, in the generated pattern. */
#include "yvor/osdep.h"
#include "fixture.h"

#include "yapi/dealloc-visitor.h"
#include "yapi/ymp-event.h"
#include "yapi/yobject-output-visitor.h"

// Indexed by the enum value, so the names must stand in the order of the enumerators, and a new
// enumerator needs its name at the same position.
static const char *const Color_names[] = {"red", "green", "dark-blue"};
const YEnumLookup Color_lookup = {Color_names, COLOR__MAX};
static const char *const ShapeKind_names[] = {"circle", "square"};
const YEnumLookup ShapeKind_lookup = {ShapeKind_names, SHAPE_KIND__MAX};

void visit_type_Color(Visitor *v, const char *name, Color *obj, Error **errp)
{
    // visit_type_enum works on an int, so the value goes through a local one: an output visitor
    // reads it, an input visitor changes it, and it is stored back either way.
    int value = *obj;
    visit_type_enum(v, name, &value, &Color_lookup, errp);
    *obj = (Color)value;
}

void visit_type_Inner_members(Visitor *v, Inner *obj, Error **errp)
{
    // A local error lets each step be tested even when the caller passes a null errp, as free_with
    // does.
    Error *err = nullptr;

    visit_type_str(v, "name", &obj->name, &err);
    if (err) {
        goto out;
    }
    // has_size is passed by address so that an input visitor can record whether the member is
    // there; the return value decides whether it is visited.
    if (visit_optional(v, "size", &obj->has_size)) {
        visit_type_size(v, "size", &obj->size, &err);
    }
out:
    error_propagate(errp, err);
}

/* The record visitor of the pattern, for any record type. */
template <typename T>
static void visit_record(Visitor *v, const char *name, T **obj,
                         void (*members)(Visitor *, T *, Error **), void (*free_fn)(T *),
                         Error **errp)
{
    Error *err = nullptr;

    // If the start fails, nothing was opened, so the end call is skipped as well. The size is for
    // a visitor that has to allocate the record.
    visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof(T), &err);
    if (err) {
        goto out;
    }
    // A null record has no members to visit, but the struct was started and still has to be ended.
    if (!*obj) {
        goto out_obj;
    }
    members(v, *obj, &err);
    if (err) {
        goto out_obj;
    }
    // Reached only when all members went through, so a complaint about the struct as a whole never
    // hides a member's own error.
    visit_check_struct(v, &err);
out_obj:
    visit_end_struct(v, reinterpret_cast<void **>(obj));
    // A failed read must not leave a half-built record with the caller, so it is freed and the
    // pointer cleared. Other visitors work on an object the caller owns. The test also stops
    // free_fn, which comes back through this function with a dealloc visitor, from calling itself
    // again.
    if (err && visit_is_input(v)) {
        free_fn(*obj);
        *obj = nullptr;
    }
out:
    error_propagate(errp, err);
}

/* The list visitor of the pattern. */
template <typename L, typename Elem>
static void visit_list(Visitor *v, const char *name, L **obj, Elem elem, void (*free_fn)(L *),
                       Error **errp)
{
    Error *err = nullptr;
    L *tail;

    visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), sizeof(L), &err);
    if (err) {
        goto out;
    }
    // The next cell is asked of the visitor, not read from tail->next, because an input visitor
    // creates cells as it goes. An empty list has a null head and skips the loop.
    for (tail = *obj; tail;
         tail = reinterpret_cast<L *>(
             visit_next_list(v, reinterpret_cast<GenericList *>(tail), sizeof(L)))) {
        elem(v, &tail->value, &err);
        if (err) {
            break;
        }
    }
    // After a failed element the rest of the list was not visited, so only a complete pass is
    // checked.
    if (!err) {
        visit_check_list(v, &err);
    }
    // Ends the list after a failed element too, before any cells are freed below.
    visit_end_list(v, reinterpret_cast<void **>(obj));
    if (err && visit_is_input(v)) {
        free_fn(*obj);
        *obj = nullptr;
    }
out:
    error_propagate(errp, err);
}

// Frees an object by running its own visit function with a dealloc visitor, so a member added to
// that function is freed without further code. Errors are dropped through the null errp. The
// pointer is passed by value, so the caller's own copy is not cleared.
template <typename T>
static void free_with(T *obj, void (*visit)(Visitor *, const char *, T **, Error **))
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit(v, nullptr, &obj, nullptr);
    visit_free(v);
}

void visit_type_Inner(Visitor *v, const char *name, Inner **obj, Error **errp)
{
    visit_record(v, name, obj, visit_type_Inner_members, yapi_free_Inner, errp);
}

// The elements are visited without a name, as they have only a position. The lambda supplies the
// null name, since visit_list hands over just the visitor, the value and the error.
void visit_type_InnerList(Visitor *v, const char *name, InnerList **obj, Error **errp)
{
    visit_list(
        v, name, obj,
        [](Visitor *vv, Inner **value, Error **e) { visit_type_Inner(vv, nullptr, value, e); },
        yapi_free_InnerList, errp);
}

void visit_type_FixtureIntList(Visitor *v, const char *name, FixtureIntList **obj, Error **errp)
{
    visit_list(
        v, name, obj,
        [](Visitor *vv, int64_t *value, Error **e) { visit_type_int(vv, nullptr, value, e); },
        yapi_free_FixtureIntList, errp);
}

void visit_type_ColorList(Visitor *v, const char *name, ColorList **obj, Error **errp)
{
    visit_list(
        v, name, obj,
        [](Visitor *vv, Color *value, Error **e) { visit_type_Color(vv, nullptr, value, e); },
        yapi_free_ColorList, errp);
}

// Visits a value that is either a string or an Inner. The type field picks the branch, and
// visit_start_alternate has to run first because on input it sets that field.
void visit_type_Ref(Visitor *v, const char *name, Ref **obj, Error **errp)
{
    Error *err = nullptr;

    visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj), sizeof(Ref),
                          &err);
    if (err) {
        goto out;
    }
    if (!*obj) {
        goto out_obj;
    }
    switch ((*obj)->type) {
    case YTYPE_YSTRING:
        visit_type_str(v, name, &(*obj)->u.reference, &err);
        break;
    case YTYPE_YDICT:
        // The definition lies inside the Ref itself, so the struct is started with no object and
        // size 0 and nothing is allocated for it.
        visit_start_struct(v, name, nullptr, 0, &err);
        // This break leaves only the switch, so the alternate is still ended; the struct that did
        // not start is not.
        if (err) {
            break;
        }
        visit_type_Inner_members(v, &(*obj)->u.definition, &err);
        if (!err) {
            visit_check_struct(v, &err);
        }
        visit_end_struct(v, nullptr);
        break;
    case YTYPE_NONE:
        abort();
    // A value of any other type, such as a number, is an error. When the failed Ref is then freed,
    // the switch comes here again and that second error goes to a null errp.
    default:
        error_setg(&err, "Invalid parameter type for '%s', expected: %s",
                   name ? name : "null", "Ref");
    }
out_obj:
    visit_end_alternate(v, reinterpret_cast<void **>(obj));
    if (err && visit_is_input(v)) {
        yapi_free_Ref(*obj);
        *obj = nullptr;
    }
out:
    error_propagate(errp, err);
}

static void visit_type_Circle_members(Visitor *v, Circle *obj, Error **errp)
{
    visit_type_int(v, "radius", &obj->radius, errp);
}

void visit_type_Shape_members(Visitor *v, Shape *obj, Error **errp)
{
    Error *err = nullptr;
    // The kind is visited before all else because the switch below depends on it. On failure the
    // function leaves before the switch.
    int kind = obj->kind;

    visit_type_enum(v, "kind", &kind, &ShapeKind_lookup, &err);
    obj->kind = (ShapeKind)kind;
    if (err) {
        goto out;
    }
    if (visit_optional(v, "tag", &obj->has_tag)) {
        visit_type_str(v, "tag", &obj->tag, &err);
        if (err) {
            goto out;
        }
    }
    // The branch members sit beside kind and tag in the same struct, with no level of their own. A
    // square adds none, and a value outside the enum aborts.
    switch (obj->kind) {
    case SHAPE_KIND_CIRCLE:
        visit_type_Circle_members(v, &obj->u.circle, &err);
        break;
    case SHAPE_KIND_SQUARE:
        break;
    default:
        abort();
    }
out:
    error_propagate(errp, err);
}

void visit_type_Shape(Visitor *v, const char *name, Shape **obj, Error **errp)
{
    visit_record(v, name, obj, visit_type_Shape_members, yapi_free_Shape, errp);
}

// Visits id first, the member taken from Base, then the others in schema order. The first failure
// ends the walk and the later members stay as they were. On input, visit_record then frees the
// partly read object, which relies on those members being zero.
void visit_type_Outer_members(Visitor *v, Outer *obj, Error **errp)
{
    Error *err = nullptr;

    visit_type_int(v, "id", &obj->id, &err);
    if (err) {
        goto out;
    }
    visit_type_str(v, "label", &obj->label, &err);
    if (err) {
        goto out;
    }
    visit_type_uint8(v, "u8", &obj->u8, &err);
    if (err) {
        goto out;
    }
    visit_type_int8(v, "i8", &obj->i8, &err);
    if (err) {
        goto out;
    }
    visit_type_int32(v, "i32", &obj->i32, &err);
    if (err) {
        goto out;
    }
    visit_type_Color(v, "color", &obj->color, &err);
    if (err) {
        goto out;
    }
    visit_type_bool(v, "flag", &obj->flag, &err);
    if (err) {
        goto out;
    }
    visit_type_number(v, "ratio", &obj->ratio, &err);
    if (err) {
        goto out;
    }
    if (visit_optional(v, "inner", &obj->has_inner)) {
        visit_type_Inner(v, "inner", &obj->inner, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "items", &obj->has_items)) {
        visit_type_InnerList(v, "items", &obj->items, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "nums", &obj->has_nums)) {
        visit_type_FixtureIntList(v, "nums", &obj->nums, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "colors", &obj->has_colors)) {
        visit_type_ColorList(v, "colors", &obj->colors, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "any", &obj->has_any)) {
        visit_type_any(v, "any", &obj->any, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "ref", &obj->has_ref)) {
        visit_type_Ref(v, "ref", &obj->ref, &err);
        if (err) {
            goto out;
        }
    }
    if (visit_optional(v, "shape", &obj->has_shape)) {
        visit_type_Shape(v, "shape", &obj->shape, &err);
        if (err) {
            goto out;
        }
    }
    // No test is needed after the last member, since the cleanup label follows directly.
    if (visit_optional(v, "nothing", &obj->has_nothing)) {
        visit_type_null(v, "nothing", &obj->nothing, &err);
    }
out:
    error_propagate(errp, err);
}

void visit_type_Outer(Visitor *v, const char *name, Outer **obj, Error **errp)
{
    visit_record(v, name, obj, visit_type_Outer_members, yapi_free_Outer, errp);
}

// These and the visit functions call each other: a free runs the visit with a dealloc visitor, and
// a visit that fails on input calls the free.
void yapi_free_Inner(Inner *obj) { free_with(obj, visit_type_Inner); }
void yapi_free_InnerList(InnerList *obj) { free_with(obj, visit_type_InnerList); }
void yapi_free_FixtureIntList(FixtureIntList *obj) { free_with(obj, visit_type_FixtureIntList); }
void yapi_free_ColorList(ColorList *obj) { free_with(obj, visit_type_ColorList); }
void yapi_free_Ref(Ref *obj) { free_with(obj, visit_type_Ref); }
void yapi_free_Shape(Shape *obj) { free_with(obj, visit_type_Shape); }
void yapi_free_Outer(Outer *obj) { free_with(obj, visit_type_Outer); }

// Gathers the arguments of the event so that they can be visited like a record. It lives on the
// sender's stack and only borrows node.
typedef struct y_obj_TEST_EVENT_arg {
    char *node;
    bool has_size;
    uint64_t size;
} y_obj_TEST_EVENT_arg;

static void visit_type_y_obj_TEST_EVENT_arg_members(Visitor *v, y_obj_TEST_EVENT_arg *obj,
                                                    Error **errp)
{
    Error *err = nullptr;

    visit_type_str(v, "node", &obj->node, &err);
    if (err) {
        goto out;
    }
    if (visit_optional(v, "size", &obj->has_size)) {
        visit_type_size(v, "size", &obj->size, &err);
    }
out:
    error_propagate(errp, err);
}

void yapi_event_send_test_event(const char *node, bool has_size, uint64_t size,
                                Error **errp)
{
    YMPEventFuncEmit emit = ymp_event_get_func_emit();
    Error *err = nullptr;
    YObject *obj;
    Visitor *v;
    YDict *ymp;

    // With no emitter set the event is dropped before anything has been built, so there is nothing
    // to release.
    if (!emit) {
        return;
    }
    ymp = ymp_event_build_dict("TEST_EVENT");
    // The const is cast away because visit_type_str takes a char **; the output visitor only reads
    // the string.
    y_obj_TEST_EVENT_arg param = {const_cast<char *>(node), has_size, size};

    v = yobject_output_visitor_new(&obj);
    // param already exists, so the struct is started without an object, as in the dict branch of
    // Ref.
    visit_start_struct(v, "TEST_EVENT", nullptr, 0, &err);
    if (!err) {
        visit_type_y_obj_TEST_EVENT_arg_members(v, &param, &err);
        if (!err) {
            visit_check_struct(v, &err);
        }
        visit_end_struct(v, nullptr);
    }
    if (!err) {
        // obj is set only here, so it must not be used after a failed visit. Once put under "data"
        // it belongs to ymp and is released with it.
        visit_complete(v, &obj);
        ydict_put_obj(ymp, "data", obj);
        emit(TEST_EVENT_NUMBER, ymp, &err);
    }
    visit_free(v);
    error_propagate(errp, err);
    // Drops the sender's reference on success and failure alike, so an emitter that wants to keep
    // the event has to take its own.
    yobject_decref(ymp);
}
