/*
 * The object model: type registry, classes, casts, instances, properties and
 * the object tree.
 *
 * Class set-up is lazy (a type's class is built when the type is first
 * used) and may be reached from several threads at once: it runs under one
 * recursive lock (a class initialiser may set up other classes), and a type
 * publishes its class with a release store of its `initialized` flag, so the
 * fast path is one acquire load. The type table is read and written under
 * the same lock. The cast caches are written after set-up by any thread that
 * casts; their slots are read and written atomically, and every name ever
 * stored in a slot is one the class is known to cast to, so a racing update
 * can lose an entry but never make a wrong hit.
 */
#include "yvor/osdep.h"

#include "yom/object.h"
#include "yom/object_interfaces.h"

#include "trace/trace-yom.h"
#include "yapi/string-input-visitor.h"
#include "yapi/string-output-visitor.h"
#include "yapi/yapi-builtin-visit.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/ybool.h"
#include "yapi/ymp/ynum.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"

#include <atomic>
#include <cstddef>
#include <mutex>

// Turns registered descriptions into types, types into classes and classes into reference-counted
// instances with named properties. First use of a type builds its class chain from the root down,
// and instance initialisers run in the same order. Property access finds a record, class records
// before the object's own, and calls its accessor with a visitor; the typed getters and setters
// wrap a value in one. The object tree is made of properties too: a child property holds a
// reference, and path look-ups follow the records' resolve functions. Dropping the last reference
// releases the properties, then runs the finalisers.
#define MAX_INTERFACES 32

// The interface is kept by name because its type may be registered later; type_initialize looks it
// up when the class is built.
typedef struct InterfaceImpl {
    const char *typename_;
} InterfaceImpl;

// The registry's record of a type, with its own copies of the names in the TypeInfo but with
// callbacks and class_data as given. class_size and instance_size may be 0 until type_initialize
// replaces them with the inherited sizes.
struct TypeImpl {
    const char *name;

    size_t class_size;
    size_t instance_size;

    void (*class_init)(ObjectClass *klass, void *data);
    void (*class_base_init)(ObjectClass *klass, void *data);
    void (*class_finalize)(ObjectClass *klass, void *data);
    void *class_data;

    void (*instance_init)(Object *obj);
    void (*instance_post_init)(Object *obj);
    void (*instance_finalize)(Object *obj);

    bool abstract;

    const char *parent;
    // Null until type_get_parent resolves the name above, which lets a type be registered before
    // its parent.
    TypeImpl *parent_type;

    // Set before the class is complete, so that nested calls on the same thread can see that
    // set-up has begun; other threads go by the flag below.
    ObjectClass *klass;
    bool initialized; /* set (release) once klass is complete */

    int num_interfaces;
    InterfaceImpl interfaces[MAX_INTERFACES];
};

namespace {

/* Guards the type table, parent look-ups and class set-up. */
std::recursive_mutex &type_lock()
{
    // A function-local static is built on first use, so a registration made from a static
    // constructor elsewhere finds a working lock.
    static std::recursive_mutex lock;
    return lock;
}

using TypeGuard = std::lock_guard<std::recursive_mutex>;

// Root of the interface types, set by object_register_types; object_class_dynamic_cast uses it to
// tell interface casts from class casts.
TypeImpl *type_interface;
bool enumerating_types;

GHashTable *type_table_get()
{
    static GHashTable *type_table = g_hash_table_new(g_str_hash, g_str_equal);
    return type_table;
}

void type_table_add(TypeImpl *ti)
{
    // GLib forbids changing a table during g_hash_table_foreach, so a callback of
    // object_class_foreach must not register types.
    yvor_assert(!enumerating_types);
    g_hash_table_insert(type_table_get(), (void *)ti->name, ti);
}

TypeImpl *type_table_lookup(const char *name)
{
    return (TypeImpl *)g_hash_table_lookup(type_table_get(), name);
}

// Builds the record without adding it to the table, which lets type_initialize_interface make
// types that cannot be found by name. A name already in the table aborts the program.
TypeImpl *type_new(const TypeInfo *info)
{
    yvor_assert(info->name != nullptr);
    if (type_table_lookup(info->name) != nullptr) {
        fprintf(stderr, "Registering `%s' which already exists\n", info->name);
        abort();
    }

    TypeImpl *ti = g_new0(TypeImpl, 1);
    ti->name = g_strdup(info->name);
    ti->parent = g_strdup(info->parent);
    ti->class_size = info->class_size;
    ti->instance_size = info->instance_size;
    ti->class_init = info->class_init;
    ti->class_base_init = info->class_base_init;
    ti->class_finalize = info->class_finalize;
    ti->class_data = info->class_data;
    ti->instance_init = info->instance_init;
    ti->instance_post_init = info->instance_post_init;
    ti->instance_finalize = info->instance_finalize;
    ti->abstract = info->abstract;

    // The array ends at an entry with a null type. At most 32 interfaces fit; one more trips the
    // assertion.
    for (int i = 0; info->interfaces && info->interfaces[i].type; i++) {
        yvor_assert(i < MAX_INTERFACES);
        ti->interfaces[i].typename_ = g_strdup(info->interfaces[i].type);
        ti->num_interfaces = i + 1;
    }
    return ti;
}

TypeImpl *type_register_internal(const TypeInfo *info)
{
    TypeGuard guard(type_lock());
    TypeImpl *ti = type_new(info);
    type_table_add(ti);
    return ti;
}

TypeImpl *type_get_by_name(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    TypeGuard guard(type_lock());
    return type_table_lookup(name);
}

/* The parent, looked up by name on first need and then kept (published with
 * a release store, so casts on other threads read it without the lock). */
TypeImpl *type_get_parent(TypeImpl *type)
{
    TypeImpl *parent = std::atomic_ref(type->parent_type).load(std::memory_order_acquire);
    // A null parent with no parent name marks a root type and is returned as it is.
    if (parent || !type->parent) {
        return parent;
    }
    TypeGuard guard(type_lock());
    parent = type_table_lookup(type->parent);
    // The parent must be registered by the time it is first needed, though not before its child.
    yvor_assert(parent != nullptr);
    std::atomic_ref(type->parent_type).store(parent, std::memory_order_release);
    return parent;
}

bool type_has_parent(TypeImpl *type)
{
    return type->parent != nullptr;
}

// A size of 0 means inherit: the nearest ancestor that states one wins, and a chain without one
// gets the plain ObjectClass.
size_t type_class_get_size(TypeImpl *ti)
{
    if (ti->class_size) {
        return ti->class_size;
    }
    if (type_has_parent(ti)) {
        return type_class_get_size(type_get_parent(ti));
    }
    return sizeof(ObjectClass);
}

// Works like type_class_get_size, but a chain without a size gives 0, which type_initialize takes
// as the mark of an abstract type.
size_t type_object_get_size(TypeImpl *ti)
{
    if (ti->instance_size) {
        return ti->instance_size;
    }
    if (type_has_parent(ti)) {
        return type_object_get_size(type_get_parent(ti));
    }
    return 0;
}

// A type counts as its own ancestor. Types are compared by record address, so hidden interface
// types match through their parent pointers, not by name.
bool type_is_ancestor(TypeImpl *type, TypeImpl *target_type)
{
    yvor_assert(target_type != nullptr);
    while (type) {
        if (type == target_type) {
            return true;
        }
        type = type_get_parent(type);
    }
    return false;
}

void type_initialize(TypeImpl *ti);

// Builds a per-class copy of an interface, so that a class can fill in its own method pointers
// without touching other classes. For a type foo and an interface bar the hidden type is named
// foo::bar. interface_type is the interface as declared, while parent_type is the version whose
// contents are inherited, possibly the copy made for foo's parent.
void type_initialize_interface(TypeImpl *ti, TypeImpl *interface_type,
                               TypeImpl *parent_type)
{
    TypeInfo info = {};
    char *name = g_strdup_printf("%s::%s", ti->name, interface_type->name);
    info.name = name;
    info.parent = parent_type->name;
    info.abstract = true;

    TypeImpl *iface_impl = type_new(&info);
    g_free(name);
    // Set by hand because the parent may itself be a hidden copy, which a look-up by name in the
    // type table would not find.
    iface_impl->parent_type = parent_type;
    type_initialize(iface_impl);

    InterfaceClass *new_iface = (InterfaceClass *)iface_impl->klass;
    new_iface->concrete_class = ti->klass;
    new_iface->interface_type = interface_type;
    ti->klass->interfaces = g_slist_append(ti->klass->interfaces, iface_impl->klass);
}

// Serves as value destructor of the property tables. It leaves opaque alone; for object properties
// the release hook deals with that before the entry goes.
void object_property_free(void *data)
{
    ObjectProperty *prop = (ObjectProperty *)data;
    g_free(prop->name);
    g_free(prop->type);
    g_free(prop->description);
    g_free(prop);
}

// Class tables own a separate copy of the key, unlike the object tables, whose key is prop->name
// and is freed with the property.
GHashTable *class_property_table_new()
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, object_property_free);
}

/*
 * Copies the parent's class structure into a new one. The cast caches are
 * copied slot by slot with atomic loads, since other threads may be casting
 * with the parent class meanwhile; the rest of the parent is immutable once
 * it is set up.
 */
void class_copy_from_parent(ObjectClass *klass, const ObjectClass *parent, size_t size)
{
    const size_t caches = offsetof(ObjectClass, object_cast_cache);
    const size_t after = offsetof(ObjectClass, unparent);
    yvor_assert(size >= sizeof(ObjectClass));
    memcpy(klass, parent, caches);
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        klass->object_cast_cache[i] =
            std::atomic_ref(const_cast<const char *&>(parent->object_cast_cache[i]))
                .load(std::memory_order_relaxed);
        klass->class_cast_cache[i] =
            std::atomic_ref(const_cast<const char *&>(parent->class_cast_cache[i]))
                .load(std::memory_order_relaxed);
    }
    // size is the parent's class size; bytes of a larger child class beyond it keep the zeros from
    // g_malloc0.
    memcpy((char *)klass + after, (const char *)parent + after, size - after);
}

// Builds the class of ti once: sizes, then a copy of the parent's class, the interfaces, the base
// initialisers and last the type's own class_init. After it returns, ti->klass is complete, except
// for a nested call made while this thread is still setting up ti.
void type_initialize(TypeImpl *ti)
{
    if (std::atomic_ref(ti->initialized).load(std::memory_order_acquire)) {
        return;
    }
    TypeGuard guard(type_lock());
    if (ti->klass) {
        /* Done by another thread, or being set up by this one (a class
         * initialiser asking for its own class). */
        return;
    }

    ti->class_size = type_class_get_size(ti);
    ti->instance_size = type_object_get_size(ti);
    // Without an instance size there is nothing to allocate, so the type is marked and
    // object_initialize_with_type will refuse it.
    if (ti->instance_size == 0) {
        ti->abstract = true;
    }

    ti->klass = (ObjectClass *)g_malloc0(ti->class_size);

    TypeImpl *parent = type_get_parent(ti);
    if (parent) {
        // The parent must be complete first, since its class bytes are copied below.
        type_initialize(parent);
        // A smaller child class would be overrun by that copy.
        yvor_assert(parent->class_size <= ti->class_size);
        class_copy_from_parent(ti->klass, parent->klass, parent->class_size);
        // The copy brought over the parent's list and table pointers. Both are replaced, as
        // sharing them would make additions to this class show up in the parent.
        ti->klass->interfaces = nullptr;
        ti->klass->properties = class_property_table_new();

        // An inherited interface gets a new copy for this class, derived from the parent's copy,
        // so that methods the parent filled in carry over.
        for (GSList *e = parent->klass->interfaces; e; e = e->next) {
            InterfaceClass *iface = (InterfaceClass *)e->data;
            ObjectClass *klass = (ObjectClass *)iface;
            type_initialize_interface(ti, iface->interface_type, klass->type);
        }

        // An interface that is already covered, by the same one or by one derived from it, is not
        // added again. Otherwise object_class_dynamic_cast would find two matches and treat the
        // cast as ambiguous.
        for (int i = 0; i < ti->num_interfaces; i++) {
            TypeImpl *t = type_table_lookup(ti->interfaces[i].typename_);
            yvor_assert(t != nullptr);
            bool found = false;
            for (GSList *e = ti->klass->interfaces; e; e = e->next) {
                TypeImpl *target_type = OBJECT_CLASS(e->data)->type;
                if (type_is_ancestor(target_type, t)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                type_initialize_interface(ti, t, t);
            }
        }

        ti->klass->type = ti;
        // Runs from the nearest parent upwards. The hooks get the new class and ti's class_data,
        // not that of the parent which declared them; ti's own class_base_init is not run for ti
        // itself.
        while (parent) {
            if (parent->class_base_init) {
                parent->class_base_init(ti->klass, ti->class_data);
            }
            parent = type_get_parent(parent);
        }
    } else {
        ti->klass->properties = class_property_table_new();
        ti->klass->type = ti;
    }

    // Runs last, so that class_init can override what was inherited and finds its interfaces in
    // place.
    if (ti->class_init) {
        ti->class_init(ti->klass, ti->class_data);
    }
    std::atomic_ref(ti->initialized).store(true, std::memory_order_release);
}

/* Moves every entry one place towards the front and stores name last. */
void cast_cache_push(const char **cache, const char *name)
{
    // With four slots holding A, B, C, D, storing E leaves B, C, D, E, so the oldest entry drops
    // out.
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE - 1; i++) {
        const char *next = std::atomic_ref(cache[i + 1]).load(std::memory_order_relaxed);
        std::atomic_ref(cache[i]).store(next, std::memory_order_relaxed);
    }
    std::atomic_ref(cache[OBJECT_CLASS_CAST_CACHE - 1]).store(name, std::memory_order_relaxed);
}

// Compares addresses, not text: the same name at another address is a miss, which just costs the
// slow look-up.
bool cast_cache_hit(const char **cache, const char *name)
{
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        if (std::atomic_ref(cache[i]).load(std::memory_order_relaxed) == name) {
            return true;
        }
    }
    return false;
}

uint32_t ref_load(Object *obj)
{
    return std::atomic_ref(obj->ref).load();
}

} // namespace

/* ---- Types and classes ---- */

Type type_register(const TypeInfo *info)
{
    // The two roots without a parent, made in object_register_types, go through
    // type_register_internal instead.
    yvor_assert(info->parent != nullptr);
    return type_register_internal(info);
}

Type type_register_static(const TypeInfo *info)
{
    return type_register(info);
}

// The order within the array is free, since parents are looked up later by name.
void type_register_static_array(const TypeInfo *infos, int nr_infos)
{
    for (int i = 0; i < nr_infos; i++) {
        type_register_static(&infos[i]);
    }
}

// Gives null for an unknown name; otherwise the class is built here if this is its first use.
ObjectClass *object_class_by_name(const char *typename_)
{
    TypeImpl *type = type_get_by_name(typename_);
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->klass;
}

ObjectClass *object_class_get_parent(ObjectClass *klass)
{
    TypeImpl *type = type_get_parent(klass->type);
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->klass;
}

const char *object_class_get_name(ObjectClass *klass)
{
    return klass->type->name;
}

bool object_class_is_abstract(ObjectClass *klass)
{
    return klass->type->abstract;
}

ObjectClass *object_get_class(Object *obj)
{
    return obj->klass;
}

const char *object_get_typename(const Object *obj)
{
    return obj->klass->type->name;
}

// Asks the parent chain for the size without building the class. The lock is held because
// type_initialize may be storing the resolved size meanwhile; the name must be registered.
size_t object_type_get_instance_size(const char *typename_)
{
    TypeImpl *type = type_get_by_name(typename_);
    yvor_assert(type != nullptr);
    TypeGuard guard(type_lock());
    return type_object_get_size(type);
}

// Returns klass itself for a class cast, the class's own copy of the interface for an interface
// cast, or null when the cast is impossible or ambiguous.
ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *typename_)
{
    if (!klass) {
        return nullptr;
    }
    TypeImpl *type = klass->type;
    if (type->name == typename_) {
        return klass;
    }
    TypeImpl *target_type = type_get_by_name(typename_);
    if (!target_type) {
        return nullptr;
    }

    ObjectClass *ret = nullptr;
    if (klass->interfaces && type_is_ancestor(target_type, type_interface)) {
        int found = 0;
        for (GSList *i = klass->interfaces; i; i = i->next) {
            ObjectClass *target_class = (ObjectClass *)i->data;
            // target_class belongs to a hidden type such as foo::bar, whose parents lead to the
            // declared interface.
            if (type_is_ancestor(target_class->type, target_type)) {
                ret = target_class;
                found++;
            }
        }
        /* The match is ambiguous if more than one interface derives from it. */
        if (found > 1) {
            ret = nullptr;
        }
    } else if (type_is_ancestor(type, target_type)) {
        ret = klass;
    }
    return ret;
}

// An interface cast returns obj too, not the interface class; the class look-up serves as the
// test.
Object *object_dynamic_cast(Object *obj, const char *typename_)
{
    if (obj && object_class_dynamic_cast(object_get_class(obj), typename_)) {
        return obj;
    }
    return nullptr;
}

// The checked cast: null passes through, a wrong type ends the program. The cache of the object's
// class is tried first, and a success by the slow way is stored there.
Object *object_dynamic_cast_assert(Object *obj, const char *typename_, const char *file,
                                   int line, const char *func)
{
    trace_object_dynamic_cast_assert(obj ? obj->klass->type->name : "(null)", typename_, file,
                                     line, func);
    if (!obj) {
        return obj;
    }
    if (cast_cache_hit(obj->klass->object_cast_cache, typename_)) {
        return obj;
    }
    Object *inst = object_dynamic_cast(obj, typename_);
    if (!inst) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line,
                func, (void *)obj, typename_);
        abort();
    }
    cast_cache_push(obj->klass->object_cast_cache, typename_);
    return inst;
}

ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *typename_,
                                              const char *file, int line, const char *func)
{
    trace_object_class_dynamic_cast_assert(klass ? klass->type->name : "(null)", typename_,
                                           file, line, func);
    if (!klass) {
        return nullptr;
    }
    if (cast_cache_hit(klass->class_cast_cache, typename_)) {
        return klass;
    }
    ObjectClass *ret = object_class_dynamic_cast(klass, typename_);
    if (!ret) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line,
                func, (void *)klass, typename_);
        abort();
    }
    // An interface cast returns another class than klass. Caching it would make the next hit
    // return klass, the wrong structure.
    if (ret == klass) {
        cast_cache_push(klass->class_cast_cache, typename_);
    }
    return ret;
}

namespace {

// Carries the caller's callback and filters through the single opaque pointer that
// g_hash_table_foreach offers.
struct ClassForeachData {
    void (*fn)(ObjectClass *klass, void *opaque);
    void *opaque;
    const char *implements_type;
    bool include_abstract;
};

void object_class_foreach_tramp(void *key, void *value, void *opaque)
{
    (void)key;
    ClassForeachData *data = (ClassForeachData *)opaque;
    TypeImpl *type = (TypeImpl *)value;

    // Comes before the abstract test, since set-up can mark a type abstract, and before the
    // interface test, which needs a built class.
    type_initialize(type);
    ObjectClass *k = type->klass;
    if (!data->include_abstract && type->abstract) {
        return;
    }
    if (data->implements_type && !object_class_dynamic_cast(k, data->implements_type)) {
        return;
    }
    data->fn(k, data->opaque);
}

void object_class_get_list_tramp(ObjectClass *klass, void *opaque)
{
    GSList **list = (GSList **)opaque;
    *list = g_slist_prepend(*list, klass);
}

int object_class_cmp(const void *a, const void *b)
{
    return g_ascii_strcasecmp(object_class_get_name((ObjectClass *)a),
                              object_class_get_name((ObjectClass *)b));
}

} // namespace

// Runs fn with the type lock held, so a registration or class set-up on another thread waits until
// the walk ends. A null implements_type lifts that filter.
void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque)
{
    ClassForeachData data = { fn, opaque, implements_type, include_abstract };
    TypeGuard guard(type_lock());
    enumerating_types = true;
    g_hash_table_foreach(type_table_get(), object_class_foreach_tramp, &data);
    enumerating_types = false;
}

// The caller frees the list cells with g_slist_free; the classes in them belong to the registry.
GSList *object_class_get_list(const char *implements_type, bool include_abstract)
{
    GSList *list = nullptr;
    object_class_foreach(object_class_get_list_tramp, implements_type, include_abstract,
                         &list);
    return list;
}

GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract)
{
    return g_slist_sort(object_class_get_list(implements_type, include_abstract),
                        object_class_cmp);
}

/* ---- Instances ---- */

namespace {

// The recursion first reaches the root, so base initialisers run before derived ones and a derived
// one can rely on the fields its parents set.
void object_init_with_type(Object *obj, TypeImpl *ti)
{
    if (type_has_parent(ti)) {
        object_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_init) {
        ti->instance_init(obj);
    }
}

// Goes the other way round, from the type up to the root, after object_init_with_type has finished
// for the whole chain.
void object_post_init_with_type(Object *obj, TypeImpl *ti)
{
    if (ti->instance_post_init) {
        ti->instance_post_init(obj);
    }
    if (type_has_parent(ti)) {
        object_post_init_with_type(obj, type_get_parent(ti));
    }
}

/*
 * Deletes every property. A release hook may change the table (delete other
 * properties), so each hook is run outside an iteration and the pass starts
 * again; the hook is cleared before it runs so that it runs only once.
 */
void object_property_del_all(Object *obj)
{
    bool released;
    do {
        released = false;
        GHashTableIter iter;
        void *key, *value;
        // A pass needs a fresh iterator, because a hook may have changed the table and made the
        // old one invalid. An entry whose hook has run is removed on a later pass.
        g_hash_table_iter_init(&iter, obj->properties);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            ObjectProperty *prop = (ObjectProperty *)value;
            if (prop->release) {
                ObjectPropertyRelease *release = prop->release;
                prop->release = nullptr;
                release(obj, prop->name, prop->opaque);
                released = true;
                break;
            }
            g_hash_table_iter_remove(&iter);
        }
    } while (released);
    g_hash_table_unref(obj->properties);
    obj->properties = nullptr;
}

// Finalisers run from the type up to the root, the reverse of object_init_with_type, so a derived
// one still finds its parents' state.
void object_deinit(Object *obj, TypeImpl *type)
{
    if (type->instance_finalize) {
        type->instance_finalize(obj);
    }
    if (type_has_parent(type)) {
        object_deinit(obj, type_get_parent(type));
    }
}

/*
 * Runs with the count at 0. The finalisation holds a reference of its own
 * meanwhile, so that a release hook or finaliser that takes and drops a
 * reference to the dying object does not start a second finalisation (which
 * would free the object twice). A reference still held afterwards is a
 * programming error.
 */
void object_finalize(Object *obj)
{
    TypeImpl *ti = obj->klass->type;
    std::atomic_ref(obj->ref).store(1);

    // The properties go before the finalisers: object_release_link_property, for one, reads a link
    // pointer that may lie in the instance's own fields.
    object_property_del_all(obj);
    object_deinit(obj, ti);

    yvor_assert(ref_load(obj) == 1);
    std::atomic_ref(obj->ref).store(0);
    // Set by object_new_with_type. Memory passed to object_initialize gets no free function there
    // and stays with its owner.
    if (obj->free) {
        obj->free(obj);
    }
}

} // namespace

// Turns raw memory into an instance with one reference. size is the room the caller has, which
// must hold the full instance; type must be registered and concrete.
void object_initialize_with_type(void *data, size_t size, Type type)
{
    Object *obj = (Object *)data;

    yvor_assert(type != nullptr);
    type_initialize(type);

    yvor_assert(type->instance_size >= sizeof(Object));
    yvor_assert(!type->abstract);
    yvor_assert(size >= type->instance_size);

    // Clears the count, parent and free pointer as well as the subclass fields, so initialisers
    // start from zeros.
    memset(obj, 0, type->instance_size);
    obj->klass = type->klass;
    std::atomic_ref(obj->ref).fetch_add(1);
    // No key destructor: the key is prop->name, which object_property_free releases.
    obj->properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            object_property_free);
    object_init_with_type(obj, type);
    object_post_init_with_type(obj, type);
}

void object_initialize(void *data, size_t size, const char *typename_)
{
    TypeImpl *type = type_get_by_name(typename_);
    object_initialize_with_type(data, size, type);
}

Object *object_new_with_type(Type type)
{
    yvor_assert(type != nullptr);
    // Needed before the allocation, as an inherited instance_size may still be 0 until set-up.
    type_initialize(type);

    Object *obj = (Object *)g_malloc(type->instance_size);
    object_initialize_with_type(obj, type->instance_size, type);
    // Comes after the initialisation, whose memset would clear it.
    obj->free = g_free;
    return obj;
}

Object *object_new(const char *typename_)
{
    TypeImpl *ti = type_get_by_name(typename_);
    return object_new_with_type(ti);
}

Object *object_ref(Object *obj)
{
    if (!obj) {
        return nullptr;
    }
    std::atomic_ref(obj->ref).fetch_add(1);
    return obj;
}

void object_unref(Object *obj)
{
    if (!obj) {
        return;
    }
    // fetch_sub gives the count before the drop, so 1 means this was the last reference. Of
    // several threads dropping references, one sees it.
    uint32_t old = std::atomic_ref(obj->ref).fetch_sub(1);
    yvor_assert(old > 0);
    if (old == 1) {
        object_finalize(obj);
    }
}

/* ---- Properties ---- */

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque,
                                    Error **errp)
{
    size_t name_len = strlen(name);
    // A name ending in "[*]" takes the first free index: with gpio[0] and gpio[1] present, gpio[*]
    // becomes gpio[2]. Comparing 4 bytes includes the terminator, so the marker must be at the
    // end.
    if (name_len >= 3 && !memcmp(name + name_len - 3, "[*]", 4)) {
        char *name_no_array = g_strndup(name, name_len - 3);
        ObjectProperty *ret = nullptr;
        for (int i = 0; !ret && i < INT_MAX; i++) {
            char *full_name = g_strdup_printf("%s[%d]", name_no_array, i);
            // A failure is taken to mean that the index is in use, so its error is dropped and the
            // next one tried.
            ret = object_property_add(obj, full_name, type, get, set, release, opaque,
                                      nullptr);
            g_free(full_name);
        }
        g_free(name_no_array);
        return ret;
    }

    // Class properties count as well, so an object cannot add a name that its class already has.
    if (object_property_find(obj, name, nullptr) != nullptr) {
        error_setg(errp, "attempt to add duplicate property '%s' to object (type '%s')", name,
                   object_get_typename(obj));
        return nullptr;
    }

    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    g_hash_table_insert(obj->properties, prop->name, prop);
    return prop;
}

ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque,
                                          Error **errp)
{
    if (object_class_property_find(klass, name, nullptr) != nullptr) {
        error_setg(errp, "attempt to add duplicate property '%s' to object (type '%s')", name,
                   object_class_get_name(klass));
        return nullptr;
    }

    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    g_hash_table_insert(klass->properties, g_strdup(name), prop);
    return prop;
}

// Parents are asked first, from the root down. Their searches get a null errp, so a miss raises
// one error, from the outermost call.
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name,
                                           Error **errp)
{
    ObjectClass *parent_klass = object_class_get_parent(klass);
    if (parent_klass) {
        ObjectProperty *prop = object_class_property_find(parent_klass, name, nullptr);
        if (prop) {
            return prop;
        }
    }
    ObjectProperty *prop = (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
    if (!prop) {
        error_setg(errp, "Property '.%s' not found", name);
    }
    return prop;
}

// Class properties win over the object's own table. The class search gets a null errp, because a
// miss there is not yet a failure.
ObjectProperty *object_property_find(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_class_property_find(object_get_class(obj), name, nullptr);
    if (prop) {
        return prop;
    }
    prop = (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
    if (prop) {
        return prop;
    }
    error_setg(errp, "Property '.%s' not found", name);
    return nullptr;
}

// Deletes properties of the object itself; one that belongs to the class is reported as not found.
void object_property_del(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = (ObjectProperty *)g_hash_table_lookup(obj->properties, name);
    if (!prop) {
        error_setg(errp, "Property '.%s' not found", name);
        return;
    }
    if (prop->release) {
        ObjectPropertyRelease *release = prop->release;
        // Cleared first, so that a hook which leads back here for the same property does not run
        // twice.
        prop->release = nullptr;
        release(obj, name, prop->opaque);
    }
    // Removal looks the name up again, which also works when the hook has already deleted the
    // entry.
    g_hash_table_remove(obj->properties, name);
}

// The accessor hands the value to the visitor, which decides its outer form. A property without
// get is write-only.
void object_property_get(Object *obj, Visitor *v, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == nullptr) {
        return;
    }
    if (!prop->get) {
        error_setg(errp, "Insufficient permission to perform this operation");
        return;
    }
    prop->get(obj, v, name, prop->opaque, errp);
}

void object_property_set(Object *obj, Visitor *v, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == nullptr) {
        return;
    }
    if (!prop->set) {
        error_setg(errp, "Insufficient permission to perform this operation");
        return;
    }
    prop->set(obj, v, name, prop->opaque, errp);
}

// The text belongs to the property and goes away with it; the caller must not free it.
const char *object_property_get_type(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    return prop ? prop->type : nullptr;
}

void object_property_set_description(Object *obj, const char *name,
                                     const char *description, Error **errp)
{
    ObjectProperty *op = object_property_find(obj, name, errp);
    if (!op) {
        return;
    }
    g_free(op->description);
    op->description = g_strdup(description);
}

// Looks in klass's own table, so a description has to be set on the class that added the property.
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description, Error **errp)
{
    ObjectProperty *op = (ObjectProperty *)g_hash_table_lookup(klass->properties, name);
    if (!op) {
        error_setg(errp, "Property '.%s' not found", name);
        return;
    }
    g_free(op->description);
    op->description = g_strdup(description);
}

// The object's own properties come first, then those of its class and of the parents in turn. No
// table may change while it is being walked, a rule of GHashTableIter.
void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj)
{
    g_hash_table_iter_init(&iter->iter, obj->properties);
    iter->nextclass = object_get_class(obj);
}

void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass)
{
    g_hash_table_iter_init(&iter->iter, klass->properties);
    iter->nextclass = object_class_get_parent(klass);
}

ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter)
{
    void *key, *val;
    // Loops rather than tests once, since a class in the chain may have an empty table.
    while (!g_hash_table_iter_next(&iter->iter, &key, &val)) {
        if (!iter->nextclass) {
            return nullptr;
        }
        g_hash_table_iter_init(&iter->iter, iter->nextclass->properties);
        iter->nextclass = object_class_get_parent(iter->nextclass);
    }
    return (ObjectProperty *)val;
}

/* ---- Standard property kinds ---- */

namespace {

// The record kept at opaque by string properties. The generic accessors below translate between a
// visitor and these typed functions.
struct StringProperty {
    ObjectStrGet *get;
    ObjectStrSet *set;
};

// The getter hands over an allocated text, which is freed here after the visitor has seen it.
void property_get_str(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    StringProperty *prop = (StringProperty *)opaque;
    Error *err = nullptr;
    char *value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

// The value is parsed before set is called, so bad input does not reach the object. The text is
// freed after set, which has to copy what it keeps.
void property_set_str(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    StringProperty *prop = (StringProperty *)opaque;
    Error *local_err = nullptr;
    char *value = nullptr;
    visit_type_str(v, name, &value, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    prop->set(obj, value, errp);
    g_free(value);
}

void property_release_opaque(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    g_free(opaque);
}

struct BoolProperty {
    ObjectBoolGet *get;
    ObjectBoolSet *set;
};

void property_get_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    BoolProperty *prop = (BoolProperty *)opaque;
    Error *err = nullptr;
    bool value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_bool(v, name, &value, errp);
}

void property_set_bool(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    BoolProperty *prop = (BoolProperty *)opaque;
    // A local error is needed to detect the failure, as errp may be null.
    Error *err = nullptr;
    bool value = false;
    visit_type_bool(v, name, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    prop->set(obj, value, errp);
}

// lookup maps between names and numbers and is not copied, so the table must outlive the property.
// object_property_get_enum reads it too.
struct EnumProperty {
    const YEnumLookup *lookup;
    ObjectEnumGet *get;
    ObjectEnumSet *set;
};

void property_get_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    EnumProperty *prop = (EnumProperty *)opaque;
    Error *err = nullptr;
    int value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_enum(v, name, &value, prop->lookup, errp);
}

void property_set_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    EnumProperty *prop = (EnumProperty *)opaque;
    Error *err = nullptr;
    int value = 0;
    visit_type_enum(v, name, &value, prop->lookup, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    prop->set(obj, value, errp);
}

struct TMProperty {
    ObjectTMGet *get;
};

// Shows the time as a structure of six integers with the raw struct tm values: years count from
// 1900 and months from 0, so March 2024 has tm_year 124 and tm_mon 2.
void property_get_tm(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    TMProperty *prop = (TMProperty *)opaque;
    Error *err = nullptr;
    struct tm value = {};
    prop->get(obj, &value, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // Once this start succeeds, the structure has to be ended even when a member fails; if it
    // fails, nothing is open and the function can just return.
    visit_start_struct(v, name, nullptr, 0, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    int32_t fields[6] = { value.tm_year, value.tm_mon, value.tm_mday,
                          value.tm_hour, value.tm_min, value.tm_sec };
    static const char *const names[6] = { "tm_year", "tm_mon", "tm_mday",
                                          "tm_hour", "tm_min", "tm_sec" };
    for (int i = 0; i < 6 && !err; i++) {
        visit_type_int32(v, names[i], &fields[i], &err);
    }
    if (!err) {
        visit_check_struct(v, &err);
    }
    visit_end_struct(v, nullptr);
    error_propagate(errp, err);
}

/* Reads a property kept as a plain integer at opaque, through visit. */
template <typename T, void (*visit)(Visitor *, const char *, T *, Error **)>
void property_get_uint_ptr(Object *obj, Visitor *v, const char *name, void *opaque,
                           Error **errp)
{
    (void)obj;
    // Read at the time of the call, so the getter shows the current value; the variable must live
    // as long as the property.
    T value = *(const T *)opaque;
    visit(v, name, &value, errp);
}

constexpr ObjectPropertyAccessor *property_get_uint8_ptr =
    property_get_uint_ptr<uint8_t, visit_type_uint8>;
constexpr ObjectPropertyAccessor *property_get_uint16_ptr =
    property_get_uint_ptr<uint16_t, visit_type_uint16>;
constexpr ObjectPropertyAccessor *property_get_uint32_ptr =
    property_get_uint_ptr<uint32_t, visit_type_uint32>;
constexpr ObjectPropertyAccessor *property_get_uint64_ptr =
    property_get_uint_ptr<uint64_t, visit_type_uint64>;

/* Adds an object property whose record rec is freed by its release, or
 * right away when the add fails. */
template <typename Rec>
ObjectProperty *add_with_record(Object *obj, const char *name, const char *type,
                                ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                Rec *rec, Error **errp)
{
    Error *local_err = nullptr;
    ObjectProperty *op =
        object_property_add(obj, name, type, get, set, property_release_opaque, rec, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        g_free(rec);
    }
    return op;
}

/* The class form: the record lives as long as the class. */
template <typename Rec>
ObjectProperty *class_add_with_record(ObjectClass *klass, const char *name, const char *type,
                                      ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                      Rec *rec, Error **errp)
{
    Error *local_err = nullptr;
    ObjectProperty *op =
        object_class_property_add(klass, name, type, get, set, nullptr, rec, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        g_free(rec);
    }
    return op;
}

template <typename Rec, typename G, typename S> Rec *new_record(G *get, S *set)
{
    Rec *rec = g_new0(Rec, 1);
    rec->get = get;
    rec->set = set;
    return rec;
}

} // namespace

// A null get or set leaves the matching accessor null, so the generic get and set answer with a
// permission error rather than call a null pointer.
ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGet *get,
                                        ObjectStrSet *set, Error **errp)
{
    return add_with_record(obj, name, "string", get ? property_get_str : nullptr,
                           set ? property_set_str : nullptr,
                           new_record<StringProperty>(get, set), errp);
}

ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGet *get, ObjectStrSet *set,
                                              Error **errp)
{
    return class_add_with_record(klass, name, "string", get ? property_get_str : nullptr,
                                 set ? property_set_str : nullptr,
                                 new_record<StringProperty>(get, set), errp);
}

ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGet *get,
                                         ObjectBoolSet *set, Error **errp)
{
    return add_with_record(obj, name, "bool", get ? property_get_bool : nullptr,
                           set ? property_set_bool : nullptr,
                           new_record<BoolProperty>(get, set), errp);
}

ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGet *get, ObjectBoolSet *set,
                                               Error **errp)
{
    return class_add_with_record(klass, name, "bool", get ? property_get_bool : nullptr,
                                 set ? property_set_bool : nullptr,
                                 new_record<BoolProperty>(get, set), errp);
}

// typename_ becomes the property's type text, which object_property_get_enum compares with the
// type asked for.
ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const YEnumLookup *lookup, ObjectEnumGet *get,
                                         ObjectEnumSet *set, Error **errp)
{
    EnumProperty *rec = new_record<EnumProperty>(get, set);
    rec->lookup = lookup;
    return add_with_record(obj, name, typename_, get ? property_get_enum : nullptr,
                           set ? property_set_enum : nullptr, rec, errp);
}

ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const YEnumLookup *lookup, ObjectEnumGet *get,
                                               ObjectEnumSet *set, Error **errp)
{
    EnumProperty *rec = new_record<EnumProperty>(get, set);
    rec->lookup = lookup;
    return class_add_with_record(klass, name, typename_, get ? property_get_enum : nullptr,
                                 set ? property_set_enum : nullptr, rec, errp);
}

ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTMGet *get,
                                       Error **errp)
{
    TMProperty *rec = g_new0(TMProperty, 1);
    rec->get = get;
    return add_with_record(obj, name, "struct tm", get ? property_get_tm : nullptr, nullptr,
                           rec, errp);
}

ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTMGet *get, Error **errp)
{
    TMProperty *rec = g_new0(TMProperty, 1);
    rec->get = get;
    return class_add_with_record(klass, name, "struct tm", get ? property_get_tm : nullptr,
                                 nullptr, rec, errp);
}

ObjectProperty *object_property_add_uint8_ptr(Object *obj, const char *name, const uint8_t *v,
                                              Error **errp)
{
    return object_property_add(obj, name, "uint8", property_get_uint8_ptr, nullptr, nullptr,
                               (void *)v, errp);
}

// Registered on the class, so its instances share the one variable v.
ObjectProperty *object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                                    const uint8_t *v, Error **errp)
{
    return object_class_property_add(klass, name, "uint8", property_get_uint8_ptr, nullptr,
                                     nullptr, (void *)v, errp);
}

ObjectProperty *object_property_add_uint16_ptr(Object *obj, const char *name,
                                               const uint16_t *v, Error **errp)
{
    return object_property_add(obj, name, "uint16", property_get_uint16_ptr, nullptr, nullptr,
                               (void *)v, errp);
}

ObjectProperty *object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                                     const uint16_t *v, Error **errp)
{
    return object_class_property_add(klass, name, "uint16", property_get_uint16_ptr, nullptr,
                                     nullptr, (void *)v, errp);
}

ObjectProperty *object_property_add_uint32_ptr(Object *obj, const char *name,
                                               const uint32_t *v, Error **errp)
{
    return object_property_add(obj, name, "uint32", property_get_uint32_ptr, nullptr, nullptr,
                               (void *)v, errp);
}

ObjectProperty *object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                                     const uint32_t *v, Error **errp)
{
    return object_class_property_add(klass, name, "uint32", property_get_uint32_ptr, nullptr,
                                     nullptr, (void *)v, errp);
}

ObjectProperty *object_property_add_uint64_ptr(Object *obj, const char *name,
                                               const uint64_t *v, Error **errp)
{
    return object_property_add(obj, name, "uint64", property_get_uint64_ptr, nullptr, nullptr,
                               (void *)v, errp);
}

ObjectProperty *object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                                     const uint64_t *v, Error **errp)
{
    return object_class_property_add(klass, name, "uint64", property_get_uint64_ptr, nullptr,
                                     nullptr, (void *)v, errp);
}

/* ---- Through value objects ---- */

void object_property_set_yobject(Object *obj, YObject *value, const char *name, Error **errp)
{
    Visitor *v = yobject_input_visitor_new(value);
    object_property_set(obj, v, name, errp);
    visit_free(v);
}

// On success the caller owns the result and must drop it with yobject_decref, as property_get_as
// does. After a failed read visit_complete is skipped.
YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp)
{
    YObject *ret = nullptr;
    Error *local_err = nullptr;
    Visitor *v = yobject_output_visitor_new(&ret);
    object_property_get(obj, v, name, &local_err);
    if (!local_err) {
        visit_complete(v, &ret);
    }
    error_propagate(errp, local_err);
    visit_free(v);
    return ret;
}

// Wraps the value, sends it through the property's setter and drops its own reference; the other
// typed setters follow the same steps.
void object_property_set_str(Object *obj, const char *value, const char *name, Error **errp)
{
    YString *ystr = ystring_from_str(value);
    object_property_set_yobject(obj, YOBJECT(ystr), name, errp);
    yobject_decref(ystr);
}

void object_property_set_bool(Object *obj, bool value, const char *name, Error **errp)
{
    YBool *b = ybool_from_bool(value);
    object_property_set_yobject(obj, YOBJECT(b), name, errp);
    yobject_decref(b);
}

void object_property_set_int(Object *obj, int64_t value, const char *name, Error **errp)
{
    YNum *n = ynum_from_int(value);
    object_property_set_yobject(obj, YOBJECT(n), name, errp);
    yobject_decref(n);
}

void object_property_set_uint(Object *obj, uint64_t value, const char *name, Error **errp)
{
    YNum *n = ynum_from_uint(value);
    object_property_set_yobject(obj, YOBJECT(n), name, errp);
    yobject_decref(n);
}

/*
 * Reads property name as a value and hands it to take, which answers whether
 * the value has the type wanted; when not, the error names that type.
 */
template <typename Take>
static void property_get_as(Object *obj, const char *name, const char *type, Error **errp,
                            Take take)
{
    YObject *ret = object_property_get_yobject(obj, name, errp);
    if (!ret) {
        return;
    }
    if (!take(ret)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, type);
    }
    yobject_decref(ret);
}

// Returns a copy for g_free, or null on error. The copy is needed because property_get_as drops
// the value after the lambda returns.
char *object_property_get_str(Object *obj, const char *name, Error **errp)
{
    char *retval = nullptr;
    property_get_as(obj, name, "string", errp, [&retval](YObject *value) {
        YString *ystring = yobject_to<YString>(value);
        if (ystring) {
            retval = g_strdup(ystring_get_str(ystring));
        }
        return ystring != nullptr;
    });
    return retval;
}

// False stands for both a false value and an error, so errp tells them apart.
bool object_property_get_bool(Object *obj, const char *name, Error **errp)
{
    bool retval = false;
    property_get_as(obj, name, "boolean", errp, [&retval](YObject *value) {
        YBool *ybool = yobject_to<YBool>(value);
        if (ybool) {
            retval = ybool_get_bool(ybool);
        }
        return ybool != nullptr;
    });
    return retval;
}

// Errors give -1, which is also a possible value. An unsigned number above INT64_MAX is reported
// as the wrong type.
int64_t object_property_get_int(Object *obj, const char *name, Error **errp)
{
    int64_t retval = -1;
    property_get_as(obj, name, "int", errp, [&retval](YObject *value) {
        YNum *ynum = yobject_to<YNum>(value);
        if (!ynum || !ynum_get_try_int(ynum, &retval)) {
            retval = -1;
            return false;
        }
        return true;
    });
    return retval;
}

// A negative number counts as the wrong type here and gives 0 with an error.
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp)
{
    uint64_t retval = 0;
    property_get_as(obj, name, "uint", errp, [&retval](YObject *value) {
        YNum *ynum = yobject_to<YNum>(value);
        if (!ynum || !ynum_get_try_uint(ynum, &retval)) {
            retval = 0;
            return false;
        }
        return true;
    });
    return retval;
}

/* ---- The object tree ---- */

namespace {

// Child properties are recognised by their type text, "child<...>", so the tree walks rely on
// object_property_add_child building that form.
bool object_property_is_child(const ObjectProperty *prop)
{
    return strstart(prop->type, "child<", nullptr);
}

// A child reads as its canonical path. Constant links use the same getter, as both keep the object
// itself at opaque.
void object_get_child_property(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    (void)obj;
    Object *child = (Object *)opaque;
    char *path = object_get_canonical_path(child);
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

Object *object_resolve_child_property(Object *parent, void *opaque, const char *part)
{
    (void)parent;
    (void)part;
    return (Object *)opaque;
}

// Undoes object_property_add_child. The unparent hook runs while child->parent is still set, so it
// can still reach the parent; the property's reference goes last and may end the child.
void object_finalize_child_property(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    Object *child = (Object *)opaque;
    if (child->klass->unparent) {
        child->klass->unparent(child);
    }
    child->parent = nullptr;
    object_unref(child);
}

// Searches by object instead of name, as its caller, object_unparent, knows just the child.
void object_property_del_child(Object *obj, Object *child)
{
    GHashTableIter iter;
    void *key, *value;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop) && prop->opaque == child) {
            if (prop->release) {
                ObjectPropertyRelease *release = prop->release;
                prop->release = nullptr;
                release(obj, prop->name, prop->opaque);
            }
            break;
        }
    }
    /* The release may have changed the table: look again to remove it. */
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        // The child may already be freed here; its address is compared but not read.
        if (object_property_is_child(prop) && prop->opaque == child) {
            g_hash_table_iter_remove(&iter);
            break;
        }
    }
}

/*
 * The record of a link property. `owns_ref` is set while the current target
 * is held by a reference that a set took: that reference is the link's own
 * and is dropped at release whatever the flags say, so a settable link never
 * leaks its last target.
 */
struct LinkProperty {
    // Points at the owner's link variable, not at the target, so the owner sees a new target at
    // once. The variable must stay valid until the release.
    Object **child;
    ObjectLinkCheck *check;
    ObjectPropertyLinkFlags flags;
    bool owns_ref;
};

void object_get_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    (void)obj;
    LinkProperty *lprop = (LinkProperty *)opaque;
    Object **child = lprop->child;
    // An unset link reads as the empty text, which object_set_link_property takes back as a null
    // target.
    char *path = *child ? object_get_canonical_path(*child) : g_strdup("");
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

/* The object at path for the link property name of obj, or null with the
 * reason in errp. */
Object *object_resolve_link(Object *obj, const char *name, const char *path, Error **errp)
{
    const char *type = object_property_get_type(obj, name, nullptr);
    size_t len = strlen(type);
    // The type text has the form link<T>. For link<disk> the length is 10, and 10 - 6 = 4
    // characters from offset 5 give disk.
    yvor_assert(len > 6 && strstart(type, "link<", nullptr) && type[len - 1] == '>');
    char *target_type = g_strndup(type + 5, len - 6);

    bool ambiguous = false;
    Object *target = object_resolve_path_type(path, target_type, &ambiguous);
    if (ambiguous) {
        error_setg(errp, "Path '%s' does not uniquely identify an object", path);
    } else if (!target) {
        // A second search without the type filter separates two failures: an object of another
        // type is at the path, or nothing is there.
        target = object_resolve_path(path, &ambiguous);
        if (target || ambiguous) {
            error_setg(errp, "Invalid parameter type for '%s', expected: %s", name,
                       target_type);
        } else {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
        // An object found by the second search has the wrong type and must not be returned.
        target = nullptr;
    }
    g_free(target_type);
    return target;
}

// Reads a path, resolves it, lets check veto the target and then stores it. The failures come
// before the store, so they leave the link as it was.
void object_set_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    LinkProperty *prop = (LinkProperty *)opaque;
    Object **child = prop->child;
    Object *old_target = *child;
    Object *new_target = nullptr;
    Error *local_err = nullptr;
    char *path = nullptr;

    visit_type_str(v, name, &path, &local_err);
    // An empty path skips the look-up and clears the link.
    if (!local_err && strcmp(path, "") != 0) {
        new_target = object_resolve_link(obj, name, path, &local_err);
    }
    g_free(path);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    prop->check(obj, name, new_target, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    // Taken before the old reference is dropped: if both are the same object, the other order
    // could free it.
    object_ref(new_target);
    *child = new_target;
    prop->owns_ref = new_target != nullptr;
    object_unref(old_target);
}

Object *object_resolve_link_property(Object *parent, void *opaque, const char *part)
{
    (void)parent;
    (void)part;
    LinkProperty *lprop = (LinkProperty *)opaque;
    return *lprop->child;
}

// The link lets go of its target when a set took the reference or when the flag asks for it. The
// variable is cleared first, so nothing run by object_unref finds the old pointer through it.
void object_release_link_property(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    LinkProperty *prop = (LinkProperty *)opaque;
    if (*prop->child && (prop->owns_ref || (prop->flags & OBJ_PROP_LINK_UNREF_ON_RELEASE))) {
        Object *target = *prop->child;
        *prop->child = nullptr;
        object_unref(target);
    }
    g_free(prop);
}

// target_obj is held without a reference, so it must outlive the alias; the target property is
// looked up by name at each access.
struct AliasProperty {
    Object *target_obj;
    char *target_name;
};

// Passes target_name rather than the alias's name, so the target's accessor sees the name under
// which it is registered.
void property_get_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                        Error **errp)
{
    (void)obj;
    (void)name;
    AliasProperty *prop = (AliasProperty *)opaque;
    object_property_get(prop->target_obj, v, prop->target_name, errp);
}

void property_set_alias(Object *obj, Visitor *v, const char *name, void *opaque,
                        Error **errp)
{
    (void)obj;
    (void)name;
    AliasProperty *prop = (AliasProperty *)opaque;
    object_property_set(prop->target_obj, v, prop->target_name, errp);
}

// Lets a path go through an alias of a child or link as if it were that property.
Object *property_resolve_alias(Object *obj, void *opaque, const char *part)
{
    (void)obj;
    (void)part;
    AliasProperty *prop = (AliasProperty *)opaque;
    return object_resolve_path_component(prop->target_obj, prop->target_name);
}

void property_release_alias(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    AliasProperty *prop = (AliasProperty *)opaque;
    g_free(prop->target_name);
    g_free(prop);
}

// Empty parts are skipped, so "/a//b" and "/a/b/" reach the same object as "/a/b". The cast at the
// end checks the type of the final object alone.
Object *object_resolve_abs_path(Object *parent, char **parts, const char *typename_)
{
    for (; *parts; parts++) {
        if (**parts == '\0') {
            continue;
        }
        parent = object_resolve_path_component(parent, *parts);
        if (!parent) {
            return nullptr;
        }
    }
    return object_dynamic_cast(parent, typename_);
}

// Tries parts as a path starting at parent, then at its descendants. Two matches make the path
// ambiguous: with /a/disk and /b/disk, "disk" gives null and sets *ambiguous, while "a/disk" gives
// the first.
Object *object_resolve_partial_path(Object *parent, char **parts, const char *typename_,
                                    bool *ambiguous)
{
    Object *obj = object_resolve_abs_path(parent, parts, typename_);

    GHashTableIter iter;
    void *key, *value;
    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *found =
            object_resolve_partial_path((Object *)prop->opaque, parts, typename_, ambiguous);
        if (found) {
            if (obj) {
                *ambiguous = true;
                return nullptr;
            }
            obj = found;
        }
        // An ambiguity deeper down also comes back as null, so the flag has to be checked as well
        // to stop the search.
        if (*ambiguous) {
            return nullptr;
        }
    }
    return obj;
}

// Calls fn on a child before its descendants. A result other than 0 stops the walk at once and is
// returned. fn must not add or remove properties of an object being walked, since the iterator
// stays open over its table.
int do_object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque),
                            void *opaque, bool recurse)
{
    GHashTableIter iter;
    void *key, *value;
    int ret = 0;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *child = (Object *)prop->opaque;
        ret = fn(child, opaque);
        if (ret != 0) {
            break;
        }
        if (recurse) {
            ret = do_object_child_foreach(child, fn, opaque, true);
            if (ret != 0) {
                break;
            }
        }
    }
    return ret;
}

} // namespace

// On success the parent takes a reference of its own, so a caller that created child still holds
// one and drops it when done. An object has at most one parent at a time.
ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child,
                                          Error **errp)
{
    if (child->parent != nullptr) {
        error_setg(errp, "child object is already parented");
        return nullptr;
    }

    char *type = g_strdup_printf("child<%s>", object_get_typename(child));
    ObjectProperty *op = object_property_add(obj, name, type, object_get_child_property,
                                             nullptr, object_finalize_child_property, child,
                                             errp);
    g_free(type);
    if (!op) {
        return nullptr;
    }
    op->resolve = object_resolve_child_property;
    // Comes after the add, so a failed one leaves neither a reference nor a parent pointer behind.
    object_ref(child);
    child->parent = obj;
    return op;
}

// Does nothing for an object without a parent. The parent's reference goes, so obj may be freed
// unless the caller holds one.
void object_unparent(Object *obj)
{
    if (obj->parent) {
        object_property_del_child(obj->parent, obj);
    }
}

// A check that raises no error and so accepts any target of the right type.
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp)
{
    (void)obj;
    (void)name;
    (void)val;
    (void)errp;
}

// Exposes the variable child as a property of type link<type>. Without a check no setter is
// installed and the link is read-only; with one, the variable may change later through
// object_set_link_property.
ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **child, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags, Error **errp)
{
    LinkProperty *prop = g_new0(LinkProperty, 1);
    prop->child = child;
    prop->check = check;
    prop->flags = flags;

    char *full_type = g_strdup_printf("link<%s>", type);
    Error *local_err = nullptr;
    ObjectProperty *op = object_property_add(obj, name, full_type, object_get_link_property,
                                             check ? object_set_link_property : nullptr,
                                             object_release_link_property, prop, &local_err);
    g_free(full_type);
    if (local_err) {
        error_propagate(errp, local_err);
        g_free(prop);
        return nullptr;
    }
    op->resolve = object_resolve_link_property;
    return op;
}

// target is stored directly and no reference is taken, so it must outlive the property. There is
// no setter and nothing to release.
ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target,
                                               Error **errp)
{
    char *link_type = g_strdup_printf("link<%s>", object_get_typename(target));
    ObjectProperty *op = object_property_add(obj, name, link_type, object_get_child_property,
                                             nullptr, nullptr, target, errp);
    g_free(link_type);
    if (op) {
        op->resolve = object_resolve_child_property;
    }
    return op;
}

ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name, Error **errp)
{
    ObjectProperty *target_prop = object_property_find(target_obj, target_name, errp);
    if (!target_prop) {
        return nullptr;
    }

    char *prop_type;
    if (object_property_is_child(target_prop)) {
        // child<disk> becomes link<disk>: the alias does not own the object, and the tree walks
        // would otherwise count it as a second child.
        prop_type = g_strdup_printf("link%s", target_prop->type + strlen("child"));
    } else {
        prop_type = g_strdup(target_prop->type);
    }

    AliasProperty *prop = g_new0(AliasProperty, 1);
    prop->target_obj = target_obj;
    prop->target_name = g_strdup(target_name);

    Error *local_err = nullptr;
    // Both accessors are installed in any case; a target without one reports the missing
    // permission itself.
    ObjectProperty *op = object_property_add(obj, name, prop_type, property_get_alias,
                                             property_set_alias, property_release_alias, prop,
                                             &local_err);
    g_free(prop_type);
    if (local_err) {
        error_propagate(errp, local_err);
        g_free(prop->target_name);
        g_free(prop);
        return nullptr;
    }
    op->resolve = property_resolve_alias;
    g_free(op->description);
    op->description = g_strdup(target_prop->description);
    return op;
}

// Made on first use and not released: the static keeps the first reference.
Object *object_get_root(void)
{
    static Object *root = object_new(TYPE_CONTAINER);
    return root;
}

Object *object_get_objects_root(void)
{
    return container_get(object_get_root(), "/objects");
}

// A second tree that look-ups from object_get_root do not search. object_get_canonical_path does
// not work for its members, as their parents do not lead to the main root.
Object *object_get_internal_root(void)
{
    static Object *internal_root = object_new(TYPE_CONTAINER);
    return internal_root;
}

// The name is stored in the parent's property, not in the object, hence the search. The caller
// frees the result, and obj must have a parent.
char *object_get_canonical_path_component(const Object *obj)
{
    yvor_assert(obj->parent != nullptr);

    GHashTableIter iter;
    void *key, *value;
    g_hash_table_iter_init(&iter, obj->parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        ObjectProperty *prop = (ObjectProperty *)value;
        if (object_property_is_child(prop) && prop->opaque == obj) {
            return g_strdup(prop->name);
        }
    }
    /* obj had a parent, but that parent does not hold it. */
    yvor_assert_not_reached();
}

// Builds the path from its end: for a disk in /a/b it holds "disk", then "b/disk", then
// "a/b/disk", and gets the leading slash last. obj must be below the root, or the parent assertion
// in the component look-up fails.
char *object_get_canonical_path(const Object *obj)
{
    Object *root = object_get_root();
    if (obj == root) {
        return g_strdup("/");
    }

    char *newpath = nullptr;
    while (obj != root) {
        char *component = object_get_canonical_path_component(obj);
        char *path = newpath ? g_strdup_printf("%s/%s", component, newpath) : component;
        // On the first round path is the component itself and has to survive.
        if (path != component) {
            g_free(component);
        }
        g_free(newpath);
        newpath = path;
        obj = obj->parent;
    }
    char *path = g_strdup_printf("/%s", newpath);
    g_free(newpath);
    return path;
}

// Takes one step of a path. A property without a resolve function, such as a string or a number,
// ends the path with null.
Object *object_resolve_path_component(Object *parent, const char *part)
{
    ObjectProperty *prop = object_property_find(parent, part, nullptr);
    if (prop == nullptr) {
        return nullptr;
    }
    if (prop->resolve) {
        return prop->resolve(parent, prop->opaque, part);
    }
    return nullptr;
}

Object *object_resolve_path_type(const char *path, const char *typename_, bool *ambiguousp)
{
    char **parts = g_strsplit(path, "/", 0);
    yvor_assert(parts);

    Object *obj;
    if (parts[0] == nullptr || strcmp(parts[0], "") != 0) {
        bool ambiguous = false;
        obj = object_resolve_partial_path(object_get_root(), parts, typename_, &ambiguous);
        if (ambiguousp) {
            *ambiguousp = ambiguous;
        }
    } else {
        // *ambiguousp is not written on this branch, so callers preset it to false, as
        // object_resolve_link does.
        obj = object_resolve_abs_path(object_get_root(), parts + 1, typename_);
    }
    g_strfreev(parts);
    return obj;
}

Object *object_resolve_path(const char *path, bool *ambiguous)
{
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

// Reads the link as a path and resolves that; no reference is added for the caller. An unset link
// gives null without an error.
Object *object_property_get_link(Object *obj, const char *name, Error **errp)
{
    char *str = object_property_get_str(obj, name, errp);
    Object *target = nullptr;
    if (str && *str) {
        target = object_resolve_path(str, nullptr);
        if (!target) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", str);
        }
    }
    g_free(str);
    return target;
}

// Goes through a path as well, so value has to be in the tree under the root; null becomes the
// empty text, which clears the link.
void object_property_set_link(Object *obj, Object *value, const char *name, Error **errp)
{
    char *path = value ? object_get_canonical_path(value) : g_strdup("");
    object_property_set_str(obj, path, name, errp);
    g_free(path);
}

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, false);
}

int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, true);
}

/* ---- Through text ---- */

void object_property_parse(Object *obj, const char *string, const char *name, Error **errp)
{
    Visitor *v = string_input_visitor_new(string);
    object_property_set(obj, v, name, errp);
    visit_free(v);
}

// The caller frees the text. visit_complete must come before visit_free to deliver it, and is
// skipped when the getter failed.
char *object_property_print(Object *obj, const char *name, bool human, Error **errp)
{
    char *string = nullptr;
    Error *local_err = nullptr;
    Visitor *v = string_output_visitor_new(human, &string);
    object_property_get(obj, v, name, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
    } else {
        visit_complete(v, &string);
    }
    visit_free(v);
    return string;
}

namespace {

/* Aliases are followed at most this far (a chain of aliases can be made to
 * loop by replacing a target property after the alias was added). */
constexpr int ALIAS_HOPS_MAX = 16;

} // namespace

// Finds the name table of the property, prints the current value as text and reads that back as a
// number. Errors give 0, which may also be a valid value, so errp has to be checked.
int object_property_get_enum(Object *obj, const char *name, const char *typename_,
                             Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == nullptr) {
        return 0;
    }
    if (!g_str_equal(prop->type, typename_)) {
        error_setg(errp, "Property %s on %s is not '%s' enum type", name,
                   object_class_get_name(object_get_class(obj)), typename_);
        return 0;
    }

    /* The table comes from the standard enumeration accessor record; an
     * alias leads to the property that has it. Anything else of that type
     * string has no table to read the name back with. */
    ObjectProperty *target = prop;
    // hops counts the aliases followed. A 17th one, or a missing target, makes target null and
    // ends the loop.
    for (int hops = 0; target && (target->get == property_get_alias ||
                                  target->set == property_set_alias);
         hops++) {
        AliasProperty *alias = (AliasProperty *)target->opaque;
        target = hops < ALIAS_HOPS_MAX
                     ? object_property_find(alias->target_obj, alias->target_name, nullptr)
                     : nullptr;
    }
    // Compared by accessor address, because opaque is known to be an EnumProperty when one of
    // these two functions is installed.
    if (!target || (target->get != property_get_enum && target->set != property_set_enum)) {
        error_setg(errp, "Property %s on %s is not '%s' enum type", name,
                   object_class_get_name(object_get_class(obj)), typename_);
        return 0;
    }
    const EnumProperty *enumprop = (const EnumProperty *)target->opaque;

    Error *local_err = nullptr;
    char *str = object_property_print(obj, name, false, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return 0;
    }
    int ret = 0;
    Visitor *v = string_input_visitor_new(str);
    visit_type_enum(v, name, &ret, enumprop->lookup, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = 0;
    }
    visit_free(v);
    g_free(str);
    return ret;
}

// Uses text as the bridge too: the list is printed and parsed again into a new list for the
// caller.
uint16List *object_property_get_uint16List(Object *obj, const char *name, Error **errp)
{
    Error *local_err = nullptr;
    char *str = object_property_print(obj, name, false, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    uint16List *ret = nullptr;
    Visitor *v = string_input_visitor_new(str);
    visit_type_uint16List(v, nullptr, &ret, errp);
    visit_free(v);
    g_free(str);
    return ret;
}

// vargs holds names and value texts in pairs, ended by a null name. Pairs are applied in order,
// and a failure leaves the earlier ones in place.
int object_set_propv(Object *obj, Error **errp, va_list vargs)
{
    const char *propname = va_arg(vargs, char *);
    while (propname != nullptr) {
        const char *value = va_arg(vargs, char *);
        yvor_assert(value != nullptr);

        Error *local_err = nullptr;
        object_property_parse(obj, value, propname, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -1;
        }
        propname = va_arg(vargs, char *);
    }
    return 0;
}

int object_set_props(Object *obj, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    int ret = object_set_propv(obj, errp, vargs);
    va_end(vargs);
    return ret;
}

// Creates an object, sets its properties, puts it under parent as id and completes it, in that
// order, so completion sees the configured object at its place in the tree.
Object *object_new_with_propv(const char *typename_, Object *parent, const char *id,
                              Error **errp, va_list vargs)
{
    ObjectClass *klass = object_class_by_name(typename_);
    if (!klass) {
        error_setg(errp, "invalid object type: %s", typename_);
        return nullptr;
    }
    // Checked here to give an error; object_new would end in an assertion.
    if (object_class_is_abstract(klass)) {
        error_setg(errp, "object type '%s' is abstract", typename_);
        return nullptr;
    }

    Object *obj = object_new(typename_);
    Error *local_err = nullptr;
    if (object_set_propv(obj, &local_err, vargs) == 0) {
        object_property_add_child(parent, id, obj, &local_err);
        if (!local_err) {
            user_creatable_complete(obj, &local_err);
            if (local_err) {
                // Here the tree already holds the object, so it has to be taken out; after an
                // earlier failure the creation reference is the one thing left to drop.
                object_unparent(obj);
            }
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }
    object_unref(obj); /* the parent holds it now */
    // obj is returned without a reference for the caller: the pointer is good for as long as the
    // object stays in the tree, unless the caller takes a reference.
    return obj;
}

Object *object_new_with_props(const char *typename_, Object *parent, const char *id,
                              Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv(typename_, parent, id, errp, vargs);
    va_end(vargs);
    return obj;
}

/* ---- Registration of the two roots ---- */

namespace {

char *ydev_get_type(Object *obj, Error **errp)
{
    (void)errp;
    // A copy, as property_get_str frees what the getter returns.
    return g_strdup(object_get_typename(obj));
}

// Runs as the root type's initialiser, before those of derived types, so an instance has its
// read-only "type" property from the start.
void object_instance_init(Object *obj)
{
    object_property_add_str(obj, "type", ydev_get_type, nullptr, &error_abort);
}

} // namespace

// Has to run before a class is built whose parents lead to these types, since type_get_parent
// asserts that the parent is registered.
void object_register_types(void)
{
    static const TypeInfo interface_info = {
        .name = TYPE_INTERFACE,
        .abstract = true,
        .class_size = sizeof(InterfaceClass),
    };
    static const TypeInfo object_info = {
        .name = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .instance_init = object_instance_init,
        .abstract = true,
    };

    type_interface = type_register_internal(&interface_info);
    type_register_internal(&object_info);
}
