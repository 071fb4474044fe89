/*
 * User-creatable objects.
 */
#include "yvor/osdep.h"

#include "yom/object_interfaces.h"
#include "yvor/module.h"

void object_interfaces_register_types(void)
{
    static const TypeInfo uc_interface_info = {
        .name = TYPE_USER_CREATABLE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(UserCreatableClass),
    };
    type_register_static(&uc_interface_info);
}
