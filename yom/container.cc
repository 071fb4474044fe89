/*
 * Containers: plain objects that only hold children, and the look-up that
 * makes the containers of a path on demand.
 */
#include "yvor/osdep.h"

#include "yom/object.h"
#include "yvor/module.h"

void container_register_types(void)
{
    static const TypeInfo container_info = {
        .name = TYPE_CONTAINER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Object),
    };
    type_register_static(&container_info);
}

Object *container_get(Object *root, const char *path)
{
    yvor_assert(path[0] == '/');

    char **parts = g_strsplit(path, "/", 0);
    Object *obj = root;
    for (int i = 1; parts[i] != nullptr; i++) {
        Object *child = object_resolve_path_component(obj, parts[i]);
        if (!child) {
            child = object_new(TYPE_CONTAINER);
            /*
             * The name is free of any property that resolves, but another
             * property may hold it. Continuing from a container that was
             * just freed would be worse than stopping here.
             */
            object_property_add_child(obj, parts[i], child, &error_abort);
            object_unref(child);
        }
        obj = child;
    }
    g_strfreev(parts);
    return obj;
}
