/*
 * User-creatable objects: types that a user creates by name with properties
 * and an id, attached under "/objects" with the id as the child name, and
 * deletes again by id.
 *
 * Creation sets the properties first, then attaches the object under
 * "/objects", then lets it finish its construction through the interface's
 * complete operation; an object whose completion fails is detached and
 * dropped again, so only completed objects stay in the tree.
 *
 * Thread: creation and deletion run on the thread that owns the object tree.
 */
#ifndef YOM_OBJECT_INTERFACES_H
#define YOM_OBJECT_INTERFACES_H

#include "yom/object.h"

#define TYPE_USER_CREATABLE "user-creatable"

/* The interface's instance view: an object that implements it. */
typedef struct UserCreatable UserCreatable;

#define USER_CREATABLE(obj) INTERFACE_CHECK(UserCreatable, (obj), TYPE_USER_CREATABLE)
#define USER_CREATABLE_CLASS(klass)                                                    \
    OBJECT_CLASS_CHECK(UserCreatableClass, (klass), TYPE_USER_CREATABLE)
#define USER_CREATABLE_GET_CLASS(obj)                                                  \
    OBJECT_GET_CLASS(UserCreatableClass, (obj), TYPE_USER_CREATABLE)

typedef struct UserCreatableClass {
    InterfaceClass parent_class;
    /* Finishes construction once every property is set; may fail. */
    void (*complete)(UserCreatable *uc, Error **errp);
    /* Refuses deletion while the object is in use. */
    bool (*can_be_deleted)(UserCreatable *uc);
} UserCreatableClass;

/* Runs complete when obj is user-creatable and its class sets it. */
void user_creatable_complete(Object *obj, Error **errp);
/* can_be_deleted of the class, or true when it is not set. */
bool user_creatable_can_be_deleted(UserCreatable *uc);

/*
 * Creates an object of type under "/objects" as child id, setting the
 * properties that the keys of ydict name with values read from v, then
 * completing it. Returns the object with the caller's reference ("/objects"
 * holds its own), or null with the first error; nothing is left behind then.
 */
Object *user_creatable_add_type(const char *type, const char *id, const YDict *ydict,
                                Visitor *v, Error **errp);

/* Deletes the object id from "/objects" unless its class refuses. */
void user_creatable_del(const char *id, Error **errp);

/* Detaches "/objects" from the root, so that every user-created object loses
 * the tree's reference. */
void user_creatable_cleanup(void);

#endif /* YOM_OBJECT_INTERFACES_H */
