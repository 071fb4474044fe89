/*
 * Small schema types for testing the visitors on their own, generated at
 * build time from fixture.json by the schema generator:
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
 *
 * The event numbering places TEST_EVENT at 7, so that a sender passing
 * the wrong number (or none) shows.
 */
#ifndef TESTS_YAPI_FIXTURE_H
#define TESTS_YAPI_FIXTURE_H

#include "yvor/osdep.h"

#include "yapi/yapi-events-visit-fixture.h"
#include "yapi/yapi-types-visit-fixture.h"
#include "yapi/yapi-visit-visit-fixture.h"

#define TEST_EVENT_NUMBER FIXTURE_EVENT_TEST_EVENT

#endif /* TESTS_YAPI_FIXTURE_H */
