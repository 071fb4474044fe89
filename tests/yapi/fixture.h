/*
 * Small schema types written out by hand in the shape the schema generator
 * produces, so that the visitors can be tested on their own:
 *
 *   enum Color { red, green, dark-blue }
 *   record Inner { name: str, size?: size }
 *   record Base { id: int }
 *   alternate Ref { reference: str, definition: Inner }
 *   enum ShapeKind { circle, square }
 *   union Shape { base: { kind: ShapeKind, tag?: str },
 *                 circle: Circle { radius: int }, square: Empty }
 *   record Outer: Base { label: str, u8: uint8, i8: int8, i32: int32,
 *                        color: Color, flag: bool, ratio: number,
 *                        inner?: Inner, items?: [Inner], nums?: [int],
 *                        colors?: [Color], any?: any, ref?: Ref,
 *                        shape?: Shape, nothing?: null }
 *   event TEST_EVENT { node: str, size?: size }
 */
#ifndef TESTS_YAPI_FIXTURE_H
#define TESTS_YAPI_FIXTURE_H

#include "yvor/osdep.h"
#include "yapi/visitor.h"

typedef enum Color : int32_t {
    COLOR_RED,
    COLOR_GREEN,
    COLOR_DARK_BLUE,
    COLOR__MAX,
} Color;
extern const YEnumLookup Color_lookup;

typedef enum ShapeKind : int32_t {
    SHAPE_KIND_CIRCLE,
    SHAPE_KIND_SQUARE,
    SHAPE_KIND__MAX,
} ShapeKind;
extern const YEnumLookup ShapeKind_lookup;

typedef struct Inner {
    char *name;
    bool has_size;
    uint64_t size;
} Inner;

typedef struct InnerList {
    struct InnerList *next;
    Inner *value;
} InnerList;

typedef struct FixtureIntList {
    struct FixtureIntList *next;
    int64_t value;
} FixtureIntList;

typedef struct ColorList {
    struct ColorList *next;
    Color value;
} ColorList;

typedef struct Ref {
    YType type;
    union {
        char *reference;
        Inner definition;
    } u;
} Ref;

typedef struct Circle {
    int64_t radius;
} Circle;

typedef struct Empty {
    char yapi_dummy_for_empty_struct;
} Empty;

typedef struct Shape {
    ShapeKind kind;
    bool has_tag;
    char *tag;
    union {
        Circle circle;
        Empty square;
    } u;
} Shape;

typedef struct Outer {
    int64_t id;
    char *label;
    uint8_t u8;
    int8_t i8;
    int32_t i32;
    Color color;
    bool flag;
    double ratio;
    bool has_inner;
    Inner *inner;
    bool has_items;
    InnerList *items;
    bool has_nums;
    FixtureIntList *nums;
    bool has_colors;
    ColorList *colors;
    bool has_any;
    YObject *any;
    bool has_ref;
    Ref *ref;
    bool has_shape;
    Shape *shape;
    bool has_nothing;
    YNull *nothing;
} Outer;

void visit_type_Color(Visitor *v, const char *name, Color *obj, Error **errp);
void visit_type_Inner_members(Visitor *v, Inner *obj, Error **errp);
void visit_type_Inner(Visitor *v, const char *name, Inner **obj, Error **errp);
void visit_type_InnerList(Visitor *v, const char *name, InnerList **obj, Error **errp);
void visit_type_FixtureIntList(Visitor *v, const char *name, FixtureIntList **obj, Error **errp);
void visit_type_ColorList(Visitor *v, const char *name, ColorList **obj, Error **errp);
void visit_type_Ref(Visitor *v, const char *name, Ref **obj, Error **errp);
void visit_type_Shape_members(Visitor *v, Shape *obj, Error **errp);
void visit_type_Shape(Visitor *v, const char *name, Shape **obj, Error **errp);
void visit_type_Outer_members(Visitor *v, Outer *obj, Error **errp);
void visit_type_Outer(Visitor *v, const char *name, Outer **obj, Error **errp);

void yapi_free_Inner(Inner *obj);
void yapi_free_InnerList(InnerList *obj);
void yapi_free_FixtureIntList(FixtureIntList *obj);
void yapi_free_ColorList(ColorList *obj);
void yapi_free_Ref(Ref *obj);
void yapi_free_Shape(Shape *obj);
void yapi_free_Outer(Outer *obj);

/* The sender of TEST_EVENT, numbered 7. */
#define TEST_EVENT_NUMBER 7
void yapi_event_send_test_event(const char *node, bool has_size, uint64_t size,
                                Error **errp);

#endif /* TESTS_YAPI_FIXTURE_H */
