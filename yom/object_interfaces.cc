/*
 * User-creatable objects: creation under "/objects" from a dictionary of
 * property names and a visitor that supplies their values, and deletion by
 * id.
 */
#include "yvor/osdep.h"

#include "yom/object_interfaces.h"

#include "yapi/ymp/ydict.h"
#include "yvor/config-file.h"
#include "yvor/module.h"
#include "yvor/option.h"

// Builds an object of a named type, fills in its properties, hangs it under the objects root by id
// and then runs the type's optional completion hook; deletion looks the id up there and asks an
// optional veto hook first. The type must implement the interface registered at the end, whose
// class struct carries both hooks. Completion silently skips an object without that interface or
// hook.
void user_creatable_complete(Object *obj, Error **errp)
{
    UserCreatable *uc = (UserCreatable *)object_dynamic_cast(obj, TYPE_USER_CREATABLE);
    if (!uc) {
        return;
    }
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    if (ucc->complete) {
        ucc->complete(uc, errp);
    }
}

// A type without the hook counts as deletable.
bool user_creatable_can_be_deleted(UserCreatable *uc)
{
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    if (ucc->can_be_deleted) {
        return ucc->can_be_deleted(uc);
    }
    return true;
}

// On success the caller receives the reference made by object_new; on failure the result is null
// and errp holds the first error.
Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        error_setg(errp, "invalid object type: %s", type);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_USER_CREATABLE)) {
        error_setg(errp, "object type '%s' isn't supported by object-add", type);
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_setg(errp, "object type '%s' is abstract", type);
        return nullptr;
    }

    yvor_assert(ydict != nullptr);
    Object *obj = object_new(type);
    Error *local_err = nullptr;

    if (object_property_find(obj, "id", nullptr)) {
        object_property_set_str(obj, id, "id", &local_err);
    }
    if (!local_err) {
        /* A visitor that cannot open the record (not a dictionary) has
         * nothing to check or close. */
        visit_start_struct(v, nullptr, nullptr, 0, &local_err);
        if (!local_err) {
            // The dictionary supplies only the property names; each value comes from the visitor,
            // so both must describe the same record.
            for (const YDictEntry *e = ydict_first(ydict); e; e = ydict_next(ydict, e)) {
                object_property_set(obj, v, ydict_entry_key(e), &local_err);
                if (local_err) {
                    break;
                }
            }
            if (!local_err) {
                visit_check_struct(v, &local_err);
            }
            // Runs after a failed property too, because every successful start needs its matching
            // end.
            visit_end_struct(v, nullptr);
        }
    }
    if (!local_err) {
        // Linked only once all properties are set; an id already in use fails here.
        object_property_add_child(object_get_objects_root(), id, obj, &local_err);
    }
    if (!local_err) {
        user_creatable_complete(obj, &local_err);
        if (local_err) {
            // Undoes the link above, so a failed completion leaves the id free; the unref below
            // then drops the creation reference.
            object_property_del(object_get_objects_root(), id, &error_abort);
        }
    }

    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }
    return obj;
}

void user_creatable_del(const char *id, Error **errp)
{
    Object *container = object_get_objects_root();
    Object *obj = object_resolve_path_component(container, id);
    if (!obj) {
        error_setg(errp, "object '%s' not found", id);
        return;
    }

    if (!user_creatable_can_be_deleted(USER_CREATABLE(obj))) {
        error_setg(errp, "object '%s' is in use, can not be deleted", id);
        return;
    }

    /* The library registers no "object" group of its own: without one
     * there is no option set to forget. */
    YvorOptsList *list = yvor_find_opts_err("object", nullptr);
    if (list) {
        YvorOpts *opts = yvor_opts_find(list, id);
        if (opts) {
            yvor_opts_del(opts);
        }
    }
    object_unparent(obj);
}

// Detaches the whole root at once, without consulting can_be_deleted.
void user_creatable_cleanup(void)
{
    object_unparent(object_get_objects_root());
}

// Must run before objects are added, since the interface checks above depend on this type.
void object_interfaces_register_types(void)
{
    static const TypeInfo uc_interface_info = {
        .name = TYPE_USER_CREATABLE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(UserCreatableClass),
    };
    type_register_static(&uc_interface_info);
}
