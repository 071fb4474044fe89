/*
 * Helpers shared by the value-object sources only.
 */
#ifndef YOBJECT_YOBJECT_INT_H
#define YOBJECT_YOBJECT_INT_H

#include "yvor/osdep.h"

/*
 * Strict conversion of a whole text to a signed / unsigned 64-bit number,
 * in the C locale: 0 on success, -EINVAL when nothing was converted or text
 * follows the number, -ERANGE on overflow (the unsigned form then stores
 * UINT64_MAX, the signed form the clamped limit). Leading white space and a
 * sign are accepted as the C runtime accepts them.
 */
int yobject_strtoi64(const char *nptr, int base, int64_t *result);
int yobject_strtou64(const char *nptr, int base, uint64_t *result);

#endif /* YOBJECT_YOBJECT_INT_H */
