/*
 * The object model: named types with single inheritance and interfaces,
 * instances with reference counts and properties, and the object tree.
 *
 * A type is described by a static TypeInfo and registered by name (from the
 * MODULE_INIT_YOM start-up list). Its class structure is built on first use:
 * the parent's class bytes are copied into it, then the interfaces are
 * attached, the ancestors' class_base_init and the type's own class_init run.
 * Every class structure begins with ObjectClass and every instance with
 * Object, so a pointer to either converts to its heads by a plain cast;
 * the checked casts (OBJECT_CHECK, OBJECT_CLASS_CHECK, INTERFACE_CHECK) stop
 * the process when the object is not of the type.
 *
 * Properties are named values with a type string, read and written through
 * a visitor, on a class (shared by every instance of it and its descendants)
 * or on one object. Child properties make the object tree: the root "/"
 * holds "/objects", under which user-created objects live.
 *
 * Thread: the type table, class set-up and the cast caches may be used from
 * any thread (set-up runs under one lock, the cast caches are atomic slots).
 * Reference counts are atomic. Everything else about an instance (its
 * properties, the tree it is in) belongs to the thread that owns the object.
 */
#ifndef YOM_OBJECT_H
#define YOM_OBJECT_H

#include "yvor/osdep.h"
#include "yvor/error.h"
#include "yvor/typedefs.h"
#include "yapi/util.h"
#include "yapi/visitor.h"

#include <time.h>

typedef struct TypeImpl *Type;
typedef struct TypeImpl TypeImpl;
typedef struct TypeInfo TypeInfo;
typedef struct InterfaceClass InterfaceClass;
typedef struct InterfaceInfo InterfaceInfo;
typedef struct ObjectProperty ObjectProperty;

#define TYPE_OBJECT "object"
#define TYPE_INTERFACE "interface"

/* Property accessors: read or write the property named name through v. */
typedef void(ObjectPropertyAccessor)(Object *obj, Visitor *v, const char *name,
                                     void *opaque, Error **errp);
/* The object that the property leads to for the path component part. */
typedef Object *(ObjectPropertyResolve)(Object *obj, void *opaque, const char *part);
/* Run once when the property is deleted or its object finalised. */
typedef void(ObjectPropertyRelease)(Object *obj, const char *name, void *opaque);

struct ObjectProperty {
    char *name;
    char *type;
    char *description;
    ObjectPropertyAccessor *get;
    ObjectPropertyAccessor *set;
    ObjectPropertyResolve *resolve;
    ObjectPropertyRelease *release;
    void *opaque;
};

/* Run when an instance is detached from its parent. */
typedef void(ObjectUnparent)(Object *obj);
/* Releases an instance's memory at the end of finalisation. */
typedef void(ObjectFree)(void *obj);

#define OBJECT_CLASS_CAST_CACHE 4

/* The head of every class structure. */
struct ObjectClass {
    Type type;
    GSList *interfaces; /* of InterfaceClass *, own and inherited, in order */
    /* Type names of recent successful casts, most recent last. Slots are
     * read and written atomically (casts may run on any thread). */
    const char *object_cast_cache[OBJECT_CLASS_CAST_CACHE];
    const char *class_cast_cache[OBJECT_CLASS_CAST_CACHE];
    ObjectUnparent *unparent;
    GHashTable *properties; /* name (own copy) -> ObjectProperty * */
};

/* The head of every instance. */
struct Object {
    ObjectClass *klass;     /* the instance's class ("class" in C) */
    ObjectFree *free;       /* null for instances in the caller's memory */
    GHashTable *properties; /* own properties: name (the property's) -> property */
    uint32_t ref;           /* changed only atomically */
    Object *parent;         /* the holder of the child property, or null */
};

struct InterfaceInfo {
    const char *type;
};

/* Static description of a type. Every member defaults to null/0, so a
 * registering module names only what it sets. */
struct TypeInfo {
    const char *name = nullptr;
    const char *parent = nullptr;

    size_t instance_size = 0; /* 0: inherited */
    void (*instance_init)(Object *obj) = nullptr;
    void (*instance_post_init)(Object *obj) = nullptr;
    void (*instance_finalize)(Object *obj) = nullptr;

    bool abstract = false;
    size_t class_size = 0; /* 0: inherited */

    void (*class_init)(ObjectClass *klass, void *data) = nullptr;
    void (*class_base_init)(ObjectClass *klass, void *data) = nullptr;
    void (*class_finalize)(ObjectClass *klass, void *data) = nullptr;
    void *class_data = nullptr;

    /* Ends with an entry whose type is null; may be null. */
    InterfaceInfo *interfaces = nullptr;
};

/* The class of an interface as attached to one implementing class. */
struct InterfaceClass {
    ObjectClass parent_class;
    ObjectClass *concrete_class;
    Type interface_type;
};

#define OBJECT(obj) ((Object *)(obj))
#define OBJECT_CLASS(class) ((ObjectClass *)(class))

#define OBJECT_CHECK(type, obj, name)                                                  \
    ((type *)object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__))
#define OBJECT_CLASS_CHECK(class_type, class, name)                                    \
    ((class_type *)object_class_dynamic_cast_assert(OBJECT_CLASS(class), (name),      \
                                                    __FILE__, __LINE__, __func__))
#define OBJECT_GET_CLASS(class, obj, name) OBJECT_CLASS_CHECK(class, object_get_class(OBJECT(obj)), name)
#define INTERFACE_CHECK(interface, obj, name)                                          \
    ((interface *)object_dynamic_cast_assert(OBJECT((obj)), (name), __FILE__, __LINE__, \
                                             __func__))

/* ---- Types and classes ---- */

/* Registers info (parent required). A name registered twice aborts with
 * "Registering `%s' which already exists". */
Type type_register(const TypeInfo *info);
Type type_register_static(const TypeInfo *info);
void type_register_static_array(const TypeInfo *infos, int nr_infos);

/* The class of the named type, set up on first use; null for null/unknown. */
ObjectClass *object_class_by_name(const char *typename_);
ObjectClass *object_class_get_parent(ObjectClass *klass);
const char *object_class_get_name(ObjectClass *klass);
bool object_class_is_abstract(ObjectClass *klass);
ObjectClass *object_get_class(Object *obj);
const char *object_get_typename(const Object *obj);
/* The type's (or nearest ancestor's) instance size, or 0. The type must exist. */
size_t object_type_get_instance_size(const char *typename_);

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *typename_);
Object *object_dynamic_cast(Object *obj, const char *typename_);
Object *object_dynamic_cast_assert(Object *obj, const char *typename_, const char *file,
                                   int line, const char *func);
ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *typename_,
                                              const char *file, int line, const char *func);

void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque);
/* Caller frees the list (g_slist_free), not the classes. */
GSList *object_class_get_list(const char *implements_type, bool include_abstract);
GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract);

/* ---- Instances ---- */

/* A new instance with one reference. The type must exist and not be abstract. */
Object *object_new(const char *typename_);
Object *object_new_with_type(Type type);
/* An instance in the caller's memory of size bytes (free stays null). */
void object_initialize(void *data, size_t size, const char *typename_);
void object_initialize_with_type(void *data, size_t size, Type type);
Object *object_ref(Object *obj);
/* Drops a reference; the last one finalises the object exactly once, even
 * when a release hook or finaliser takes and drops a reference meanwhile. */
void object_unref(Object *obj);

/* ---- Properties ---- */

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque,
                                    Error **errp);
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque,
                                          Error **errp);
ObjectProperty *object_property_find(Object *obj, const char *name, Error **errp);
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name,
                                           Error **errp);
void object_property_del(Object *obj, const char *name, Error **errp);
void object_property_get(Object *obj, Visitor *v, const char *name, Error **errp);
void object_property_set(Object *obj, Visitor *v, const char *name, Error **errp);
const char *object_property_get_type(Object *obj, const char *name, Error **errp);
void object_property_set_description(Object *obj, const char *name,
                                     const char *description, Error **errp);
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description, Error **errp);

typedef struct ObjectPropertyIterator {
    ObjectClass *nextclass;
    GHashTableIter iter;
} ObjectPropertyIterator;

/* The object's own properties, then its class's, then each ancestor's. The
 * tables must not change during the walk. */
void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj);
void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass);
ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter);

/* Standard property kinds. Each adder allocates its accessor record, freed
 * by the property's release (object form) or kept for ever (class form). */
typedef char *(ObjectStrGet)(Object *obj, Error **errp); /* returns owned text */
typedef void(ObjectStrSet)(Object *obj, const char *value, Error **errp);
typedef bool(ObjectBoolGet)(Object *obj, Error **errp);
typedef void(ObjectBoolSet)(Object *obj, bool value, Error **errp);
typedef int(ObjectEnumGet)(Object *obj, Error **errp);
typedef void(ObjectEnumSet)(Object *obj, int value, Error **errp);
typedef void(ObjectTMGet)(Object *obj, struct tm *tm, Error **errp);

ObjectProperty *object_property_add_str(Object *obj, const char *name, ObjectStrGet *get,
                                        ObjectStrSet *set, Error **errp);
ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              ObjectStrGet *get, ObjectStrSet *set,
                                              Error **errp);
ObjectProperty *object_property_add_bool(Object *obj, const char *name, ObjectBoolGet *get,
                                         ObjectBoolSet *set, Error **errp);
ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               ObjectBoolGet *get, ObjectBoolSet *set,
                                               Error **errp);
ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const YEnumLookup *lookup, ObjectEnumGet *get,
                                         ObjectEnumSet *set, Error **errp);
ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const YEnumLookup *lookup, ObjectEnumGet *get,
                                               ObjectEnumSet *set, Error **errp);
ObjectProperty *object_property_add_tm(Object *obj, const char *name, ObjectTMGet *get,
                                       Error **errp);
ObjectProperty *object_class_property_add_tm(ObjectClass *klass, const char *name,
                                             ObjectTMGet *get, Error **errp);
/* Read-only views of an integer at v (which must outlive the property). */
ObjectProperty *object_property_add_uint8_ptr(Object *obj, const char *name, const uint8_t *v,
                                              Error **errp);
ObjectProperty *object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                                    const uint8_t *v, Error **errp);
ObjectProperty *object_property_add_uint16_ptr(Object *obj, const char *name,
                                               const uint16_t *v, Error **errp);
ObjectProperty *object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                                     const uint16_t *v, Error **errp);
ObjectProperty *object_property_add_uint32_ptr(Object *obj, const char *name,
                                               const uint32_t *v, Error **errp);
ObjectProperty *object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                                     const uint32_t *v, Error **errp);
ObjectProperty *object_property_add_uint64_ptr(Object *obj, const char *name,
                                               const uint64_t *v, Error **errp);
ObjectProperty *object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                                     const uint64_t *v, Error **errp);

/* Through value objects. set reads value (borrowed) with the strict input
 * visitor; get returns a new value (caller's reference) or null. */
void object_property_set_yobject(Object *obj, YObject *value, const char *name, Error **errp);
YObject *object_property_get_yobject(Object *obj, const char *name, Error **errp);
void object_property_set_str(Object *obj, const char *value, const char *name, Error **errp);
void object_property_set_bool(Object *obj, bool value, const char *name, Error **errp);
void object_property_set_int(Object *obj, int64_t value, const char *name, Error **errp);
void object_property_set_uint(Object *obj, uint64_t value, const char *name, Error **errp);
/* Typed reads; on failure null (caller frees the text otherwise), false, -1, 0. */
char *object_property_get_str(Object *obj, const char *name, Error **errp);
bool object_property_get_bool(Object *obj, const char *name, Error **errp);
int64_t object_property_get_int(Object *obj, const char *name, Error **errp);
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp);

/* ---- The object tree ---- */

typedef enum ObjectPropertyLinkFlags {
    OBJ_PROP_LINK_UNREF_ON_RELEASE = 0x1,
} ObjectPropertyLinkFlags;

/* Asked before a link property changes; an error refuses the change. */
typedef void(ObjectLinkCheck)(const Object *obj, const char *name, Object *val,
                              Error **errp);

/* Attaches child under name: obj takes one reference on it. */
ObjectProperty *object_property_add_child(Object *obj, const char *name, Object *child,
                                          Error **errp);
/* Detaches obj from its parent, dropping the parent's reference. */
void object_unparent(Object *obj);

/*
 * A link to an object of type type held in the owner's field *child. The
 * link is settable when check is given. Each set takes a reference on the
 * new target and drops the old one's. On release the last target's
 * reference is dropped when flags has OBJ_PROP_LINK_UNREF_ON_RELEASE; a
 * settable link always drops it (the reference was taken by a set).
 */
ObjectProperty *object_property_add_link(Object *obj, const char *name, const char *type,
                                         Object **child, ObjectLinkCheck *check,
                                         ObjectPropertyLinkFlags flags, Error **errp);
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp);
/* A read-only link to target; no reference is taken. */
ObjectProperty *object_property_add_const_link(Object *obj, const char *name, Object *target,
                                               Error **errp);
/* name on obj forwards to target_name on target_obj (not referenced). */
ObjectProperty *object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                                          const char *target_name, Error **errp);

/* Borrowed; made on first request. */
Object *object_get_root(void);
Object *object_get_objects_root(void);
Object *object_get_internal_root(void);
/* The object at path (from "/"), making missing containers; borrowed. */
Object *container_get(Object *root, const char *path);

/* New strings. obj must be in the tree under the root. */
char *object_get_canonical_path_component(const Object *obj);
char *object_get_canonical_path(const Object *obj);

/* Borrowed results or null. A relative path is matched anywhere in the
 * tree; two matches set *ambiguous (when given) and give null. */
Object *object_resolve_path_component(Object *parent, const char *part);
Object *object_resolve_path(const char *path, bool *ambiguous);
Object *object_resolve_path_type(const char *path, const char *typename_, bool *ambiguous);

/* Borrowed target or null. */
Object *object_property_get_link(Object *obj, const char *name, Error **errp);
void object_property_set_link(Object *obj, Object *value, const char *name, Error **errp);

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque);
int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque);

#define TYPE_CONTAINER "container"

#endif /* YOM_OBJECT_H */
