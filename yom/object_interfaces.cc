/*
 * User-creatable objects.
 */
#include "yvor/osdep.h"

#include "yom/object.h"
#include "yvor/module.h"

void object_interfaces_register_types(void)
{
}
