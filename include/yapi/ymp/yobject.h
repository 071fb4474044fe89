/*
 * Dynamic value objects: the common header.
 *
 * Every value (YNull, YNum, YString, YBool, YList, YDict) begins with a
 * YObject header holding its type and reference count. A new value starts
 * with count 1; the creator's reference is handed on by every put and append
 * operation. yobject_decref() destroys the value when the count reaches zero.
 *
 * Thread: reference counts are plain integers; a value belongs to the thread
 * that made it.
 *
 * In C++ the typed pointers convert to the header with YOBJECT(p); the
 * reference and equality helpers accept any value pointer directly.
 */
#ifndef YAPI_YMP_YOBJECT_H
#define YAPI_YMP_YOBJECT_H

#include "yvor/osdep.h"

#include <cstddef>
#include <type_traits>

typedef enum YType {
    YTYPE_NONE = 0, /* never a live value */
    YTYPE_YNULL = 1,
    YTYPE_YNUM = 2,
    YTYPE_YSTRING = 3,
    YTYPE_YDICT = 4,
    YTYPE_YLIST = 5,
    YTYPE_YBOOL = 6,
    YTYPE__MAX = 7,
} YType;

typedef struct YObject {
    YType type;
    size_t refcnt;
} YObject;

typedef struct YNull YNull;
typedef struct YNum YNum;
typedef struct YString YString;
typedef struct YDict YDict;
typedef struct YList YList;
typedef struct YBool YBool;

/* The type code of each value structure, for yobject_to<T>(). */
template <typename T> struct YTypeOf;
template <> struct YTypeOf<YNull> { static constexpr YType value = YTYPE_YNULL; };
template <> struct YTypeOf<YNum> { static constexpr YType value = YTYPE_YNUM; };
template <> struct YTypeOf<YString> { static constexpr YType value = YTYPE_YSTRING; };
template <> struct YTypeOf<YDict> { static constexpr YType value = YTYPE_YDICT; };
template <> struct YTypeOf<YList> { static constexpr YType value = YTYPE_YLIST; };
template <> struct YTypeOf<YBool> { static constexpr YType value = YTYPE_YBOOL; };

/* The header of a typed value (null stays null). */
inline YObject *YOBJECT(YObject *obj) { return obj; }
inline const YObject *YOBJECT(const YObject *obj) { return obj; }
inline YObject *YOBJECT(std::nullptr_t) { return nullptr; }
template <typename T> inline YObject *YOBJECT(T *obj)
{
    static_assert(std::is_standard_layout_v<T> && offsetof(T, base) == 0,
                  "a value structure begins with its YObject header");
    return obj ? &obj->base : nullptr;
}
template <typename T> inline const YObject *YOBJECT(const T *obj)
{
    return YOBJECT(const_cast<T *>(obj));
}

/* Count 1 and the given type. */
void yobject_init(YObject *obj, YType type);
/* Adds a reference; null does nothing. */
void yobject_incref_obj(YObject *obj);
/* Drops a reference and destroys at zero; null does nothing. A count that is
 * already 0 is a programming error. */
void yobject_decref_obj(YObject *obj);
/* The count must be 0 and the type above YTYPE_YNULL. */
void yobject_destroy(YObject *obj);
/* The type; an out-of-range tag is a programming error. */
YType yobject_type(const YObject *obj);
/* obj when it has the given type, else null (also for a null obj). */
YObject *yobject_check_type(const YObject *obj, YType type);
/* Two nulls are equal; different kinds are not; otherwise by kind. A value is
 * not tested for identity, so a NaN number is unequal to itself. */
bool yobject_is_equal_obj(const YObject *x, const YObject *y);

template <typename T> inline void yobject_incref(T *obj) { yobject_incref_obj(YOBJECT(obj)); }
inline void yobject_incref(std::nullptr_t) {}
template <typename T> inline void yobject_decref(T *obj) { yobject_decref_obj(YOBJECT(obj)); }
inline void yobject_decref(std::nullptr_t) {}
/* Adds a reference and gives obj back (a convenience for put/append). */
template <typename T> inline T *yobject_ref(T *obj)
{
    yobject_incref_obj(YOBJECT(obj));
    return obj;
}
template <typename T, typename U> inline bool yobject_is_equal(const T *x, const U *y)
{
    return yobject_is_equal_obj(YOBJECT(x), YOBJECT(y));
}

/* The value as T when it is of T's kind, else null. No reference is taken. */
template <typename T> inline T *yobject_to(const YObject *obj)
{
    return reinterpret_cast<T *>(yobject_check_type(obj, YTypeOf<T>::value));
}

/* The text when obj is a string, else null. */
const char *yobject_get_try_str(const YObject *obj);

/* Dispatch tables indexed by YType. */
typedef void (*YDestroyFunc)(YObject *obj);
typedef bool (*YIsEqualFunc)(const YObject *x, const YObject *y);
extern const YDestroyFunc ydestroy[YTYPE__MAX];
extern const YIsEqualFunc yis_equal[YTYPE__MAX];

#endif /* YAPI_YMP_YOBJECT_H */
