/*
 * User-creatable objects: creation from a dictionary, completion, deletion.
 */
#include "yom_fixture.h"

#include <set>

#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ystring.h"
#include "yom/object_interfaces.h"
#include "yvor/config-file.h"
#include "yvor/option.h"

namespace {

// Each counter covers every instance of the test types in this process. SetUp zeroes both, and
// some tests zero uc_finalised again before a step, so an expected number counts only the calls
// since the latest reset.
int uc_finalised;
int uc_completed;

// Instance state behind the "data", "busy" and "fail" properties. parent_obj must stay the first
// member, because the same address is used both as an Object and as a TestUC. busy makes
// uc_can_be_deleted refuse; fail makes uc_complete refuse.
struct TestUC {
    Object parent_obj;
    char *data;
    bool busy;
    bool fail;
};

/* test-uc and test-uc-plain share the instance layout. */
TestUC *UC(Object *obj) { return OBJECT_CHECK(TestUC, obj, TYPE_USER_CREATABLE); }

// Hands out a copy that the caller must free, so a later set or the finaliser cannot pull the
// string from under it. g_strdup turns a null data into null.
char *uc_get_data(Object *obj, Error **) { return g_strdup(UC(obj)->data); }
void uc_set_data(Object *obj, const char *v, Error **)
{
    // g_free ignores null, so data that was never set needs no special case.
    g_free(UC(obj)->data);
    UC(obj)->data = g_strdup(v);
}
bool uc_get_busy(Object *obj, Error **) { return UC(obj)->busy; }
void uc_set_busy(Object *obj, bool v, Error **) { UC(obj)->busy = v; }
bool uc_get_fail(Object *obj, Error **) { return UC(obj)->fail; }
void uc_set_fail(Object *obj, bool v, Error **) { UC(obj)->fail = v; }

// Completion comes after the properties have been set, so a "fail" given in the creation
// dictionary already takes effect here. A refusal returns before the count, which therefore covers
// successful completions only.
void uc_complete(UserCreatable *uc, Error **errp)
{
    if (UC(OBJECT(uc))->fail) {
        error_setg(errp, "refusing to complete");
        return;
    }
    uc_completed++;
}

// Looks at the flag when deletion is requested, so clearing "busy" on a live object makes it
// deletable.
bool uc_can_be_deleted(UserCreatable *uc) { return !UC(OBJECT(uc))->busy; }

// Serves both concrete types. The properties are added for either one, so a test-uc-plain object
// can be given "busy" or "fail" although no operation of its class consults them.
void uc_class_init(ObjectClass *oc, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    if (data) { /* test-uc proper; test-uc-plain keeps neither operation */
        ucc->complete = uc_complete;
        ucc->can_be_deleted = uc_can_be_deleted;
    }
    object_class_property_add_str(oc, "data", uc_get_data, uc_set_data, &error_abort);
    object_class_property_add_bool(oc, "busy", uc_get_busy, uc_set_busy, &error_abort);
    object_class_property_add_bool(oc, "fail", uc_get_fail, uc_set_fail, &error_abort);
}

// Runs once the last reference is gone. Counting here lets the tests tell an object that was
// really released from one that was merely unlinked from the tree.
void uc_finalize(Object *obj)
{
    g_free(UC(obj)->data);
    uc_finalised++;
}

// Only the address matters: it is the non-null class_data that makes uc_class_init install the two
// operations.
int uc_tag;
// The entry with a null type name ends the list.
InterfaceInfo uc_ifaces[] = { { TYPE_USER_CREATABLE }, { nullptr } };

void register_uc_types()
{
    // SetUp calls this before each test, but types are registered per process, so the work must
    // happen a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        testsupport::init_object_types();
        static const TypeInfo infos[] = {
            { .name = "test-uc", .parent = TYPE_OBJECT, .instance_size = sizeof(TestUC),
              .instance_finalize = uc_finalize, .class_init = uc_class_init,
              .class_data = &uc_tag, .interfaces = uc_ifaces },
            { .name = "test-uc-plain", .parent = TYPE_OBJECT, .instance_size = sizeof(TestUC),
              .instance_finalize = uc_finalize, .class_init = uc_class_init,
              .class_data = nullptr, .interfaces = uc_ifaces },
            { .name = "test-uc-abstract", .parent = "test-uc", .abstract = true },
        };
        type_register_static_array(infos, G_N_ELEMENTS(infos));
    });
}

class UserCreatableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_uc_types();
        uc_finalised = 0;
        uc_completed = 0;
    }
    // Empties "/objects" even if a test stopped at a failed assertion, so leftover ids cannot
    // collide with those of the next test.
    void TearDown() override { user_creatable_cleanup(); }

    /* Creates type as id from the JSON dictionary text; the error or "". */
    std::string add(const char *type, const char *id, const char *json, Object **out = nullptr)
    {
        // Malformed JSON would be a mistake in the test itself, hence the abort instead of a
        // returned error.
        YObject *value = yobject_from_json(json, &error_abort);
        YDict *dict = yobject_to<YDict>(value);
        // For JSON that is not a dictionary, dict is null and an empty dictionary stands in as the
        // argument. The visitor still walks the original value, so the resulting error is the
        // visitor's.
        YDict *empty = dict ? nullptr : ydict_new();
        Visitor *v = yobject_input_visitor_new(value);
        Error *err = nullptr;
        Object *obj = user_creatable_add_type(type, id, dict ? dict : empty, v, &err);
        // The visitor reads from value and is therefore released first. dict is the same object as
        // value and gets no decref of its own; empty is null whenever dict was usable.
        visit_free(v);
        yobject_decref(value);
        yobject_decref(empty);
        // Exactly one of object and error must come back, whatever the input.
        EXPECT_EQ(obj == nullptr, err != nullptr);
        // A caller that passes out takes over the returned reference and must drop it. Otherwise
        // it is dropped here, and only "/objects" keeps a created object alive.
        if (out) {
            *out = obj;
        } else {
            object_unref(obj);
        }
        return take_error(err);
    }

    std::string del(const char *id)
    {
        Error *err = nullptr;
        user_creatable_del(id, &err);
        return take_error(err);
    }

    // The result is borrowed: no reference is taken, so it stays valid only while something else
    // holds the object. The root is fetched anew on each call, which keeps this usable after a
    // cleanup.
    static Object *find(const char *id)
    {
        return object_resolve_path_component(object_get_objects_root(), id);
    }
};

} // namespace

TEST_F(UserCreatableTest, AddFromDictionaryThenDelete)
{
    Object *obj = nullptr;
    ASSERT_EQ(add("test-uc", "uc0", "{\"data\": \"abc\", \"busy\": false}", &obj), "");
    EXPECT_EQ(find("uc0"), obj);
    EXPECT_STREQ(UC(obj)->data, "abc");
    EXPECT_EQ(uc_completed, 1);
    char *path = object_get_canonical_path(obj);
    EXPECT_STREQ(path, "/objects/uc0");
    g_free(path);
    // One reference belongs to "/objects", the other is the one add handed over through obj.
    EXPECT_EQ(obj->ref, 2u);
    object_unref(obj); /* "/objects" keeps it */
    EXPECT_EQ(uc_finalised, 0);

    // The tree now holds the last reference, so the finaliser runs within this deletion.
    EXPECT_EQ(del("uc0"), "");
    EXPECT_EQ(uc_finalised, 1);
    EXPECT_EQ(find("uc0"), nullptr);
    EXPECT_EQ(del("uc0"), "object 'uc0' not found");
}

TEST_F(UserCreatableTest, FailedCreationsLeaveNothingBehind)
{
    ASSERT_EQ(add("test-uc", "first", "{\"data\": \"one\"}"), "");
    // Borrowed from the tree. One case below reuses this id, and the checks after the loop compare
    // against this pointer.
    Object *first = find("first");

    // The finalised number shows how far creation got. With 0 the type was turned down before an
    // instance existed; with 1 the instance had been made, as for the duplicate id, which is
    // noticed only when the object is added to its parent.
    struct Case {
        const char *type;
        const char *id;
        const char *json;
        const char *error;
        int finalised; /* instances made and dropped again */
    };
    const Case cases[] = {
        { "no-such-type", "x", "{}", "invalid object type: no-such-type", 0 },
        { TYPE_CONTAINER, "x", "{}", "object type 'container' isn't supported by object-add", 0 },
        { "test-uc-abstract", "x", "{}", "object type 'test-uc-abstract' is abstract", 0 },
        { "test-uc", "first", "{\"data\": \"two\"}",
          "attempt to add duplicate property 'first' to object (type 'container')", 1 },
        { "test-uc", "x", "{\"data\": \"a\", \"nokey\": 1}", "Property '.nokey' not found", 1 },
        { "test-uc", "x", "{\"fail\": true}", "refusing to complete", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Without this reset the last two cases would see 2 and 3 instead of 1.
        uc_finalised = 0;
        EXPECT_EQ(add(c.type, c.id, c.json), c.error);
        EXPECT_EQ(uc_finalised, c.finalised);
        EXPECT_EQ(find("x"), nullptr);
    }
    // The rejected duplicate must neither replace the existing object nor change its data, and no
    // failed attempt may leave a reference on it.
    EXPECT_EQ(find("first"), first);
    EXPECT_STREQ(UC(first)->data, "one");
    EXPECT_EQ(first->ref, 1u);

    /* A visitor over something that is not a dictionary fails to open the
     * record: the error comes back and nothing is made. */
    uc_finalised = 0;
    EXPECT_NE(add("test-uc", "x", "\"text\""), "");
    // The instance exists before the visitor tries to open the record, so one is made and dropped
    // again without reaching the tree.
    EXPECT_EQ(uc_finalised, 1);
    EXPECT_EQ(find("x"), nullptr);
}

/* Without any "object" option group deletion just skips that step. */
TEST_F(UserCreatableTest, DeletionWithoutObjectGroup)
{
    // The null error pointer makes this a silent probe. The next test registers the group for the
    // rest of the process, so a shuffled or repeated run can get here with it already present.
    if (yvor_find_opts_err("object", nullptr)) {
        GTEST_SKIP() << "an earlier test of this process registered the group";
    }
    ASSERT_EQ(add("test-uc", "lone", "{}"), "");
    EXPECT_EQ(del("lone"), "");
    EXPECT_EQ(uc_finalised, 1);
}

TEST_F(UserCreatableTest, DeletionRespectsCanBeDeletedAndForgetsTheOptionSet)
{
    ASSERT_EQ(add("test-uc", "busy0", "{\"busy\": true}"), "");
    EXPECT_EQ(del("busy0"), "object 'busy0' is in use, can not be deleted");
    ASSERT_NE(find("busy0"), nullptr);
    // The refused deletion left the object in place, so its flag can be cleared and the same id
    // tried again.
    object_property_set_bool(find("busy0"), false, "busy", &error_abort);

    /* With an "object" group registered, its option set of that id goes. */
    static YvorOptsList object_opts = { .name = "object", .implied_opt_name = "yom-type",
                                        .desc = { {} } };
    // The group may be registered once per process, even if the test is repeated. The list is
    // static because the registration outlives this function.
    static std::once_flag once;
    std::call_once(once, [] { yvor_add_opts(&object_opts); });
    // Two sets, so that the checks can show that deletion removes the matching id and leaves the
    // other alone.
    yvor_opts_create(&object_opts, "busy0", 1, &error_abort);
    yvor_opts_create(&object_opts, "other", 1, &error_abort);

    EXPECT_EQ(del("busy0"), "");
    EXPECT_EQ(find("busy0"), nullptr);
    EXPECT_EQ(yvor_opts_find(&object_opts, "busy0"), nullptr);
    EXPECT_NE(yvor_opts_find(&object_opts, "other"), nullptr);
    // The group stays registered, so the remaining "other" set is removed here to keep a repeated
    // run from meeting it again.
    yvor_opts_reset(&object_opts);

    /* A type without can_be_deleted is always deletable. */
    ASSERT_EQ(add("test-uc-plain", "plain", "{\"busy\": true}"), "");
    EXPECT_EQ(uc_completed, 1); /* only busy0 had a complete operation */
    EXPECT_EQ(del("plain"), "");
}

TEST_F(UserCreatableTest, CleanupDropsTheTreesReferences)
{
    Object *a = nullptr;
    ASSERT_EQ(add("test-uc", "a", "{}", &a), "");
    ASSERT_EQ(add("test-uc", "b", "{}"), "");
    // TearDown calls this once more after the test, so a second cleanup has to work too.
    user_creatable_cleanup();
    EXPECT_EQ(uc_finalised, 1); /* b; a is still held here */
    // Cleanup unlinks an object even when somebody else still keeps it alive.
    EXPECT_EQ(a->parent, nullptr);
    object_unref(a);
    EXPECT_EQ(uc_finalised, 2);
    EXPECT_EQ(find("a"), nullptr); /* a fresh "/objects" */
}

namespace {

// The leading bare word of an option text becomes "yom-type". The empty desc lets the parser
// accept unknown names, so "color=red" is refused only when the object is created.
YvorOptsList test_object_opts = { .name = "test-object", .implied_opt_name = "yom-type",
                                  .desc = { {} } };

/* A set's id and options, sorted ("yom-type" comes back last). */
std::multiset<std::string> describe(YvorOpts *opts)
{
    // A multiset ignores order but counts repeats, so an option that was lost or doubled still
    // makes two descriptions differ.
    std::multiset<std::string> out;
    // The colon keeps this entry apart from the options, which are written as name=value.
    out.insert(std::string("id:") + (yvor_opts_id(opts) ? yvor_opts_id(opts) : "(none)"));
    for (YvorOpt *o = opts->head.first; o; o = YvorOptHead::next(o)) {
        out.insert(std::string(o->name) + "=" + o->str);
    }
    return out;
}

// Travels as a void pointer through yvor_opts_foreach, so its signature must match what
// user_creatable_add_opts_foreach casts it back to.
bool reject_plain(const char *type) { return strcmp(type, "test-uc-plain") != 0; }

} // namespace

TEST_F(UserCreatableTest, AddFromOptionTextThenDelete)
{
    YvorOpts *opts = yvor_opts_parse(&test_object_opts, "test-uc,id=o1,data=hello,busy=off",
                                     true, &error_abort);
    const auto before = describe(opts);
    Error *err = nullptr;
    Object *obj = user_creatable_add_opts(opts, &err);
    ASSERT_NE(obj, nullptr) << take_error(err);
    // The set is only borrowed for the creation: it must come back with the same content and
    // remains the caller's to delete.
    EXPECT_EQ(describe(opts), before);
    EXPECT_EQ(find("o1"), obj);
    EXPECT_STREQ(UC(obj)->data, "hello");
    EXPECT_EQ(uc_completed, 1);
    object_unref(obj);
    EXPECT_EQ(del("o1"), "");
    EXPECT_EQ(uc_finalised, 1);
    // del looks for a set in the "object" group, not in test_object_opts, so this one still
    // exists.
    yvor_opts_del(opts);

    /* Failures leave the set as it was and nothing under "/objects". */
    const struct {
        const char *text, *error;
    } cases[] = {
        { "id=o2,data=x", "Parameter 'yom-type' is missing" },
        { "test-uc,data=x", "Parameter 'id' is missing" },
        { "test-uc,id=o2,busy=maybe", "Parameter 'busy' expects on|yes|y|off|no|n" },
        { "test-uc,id=o2,color=red", "Property '.color' not found" },
        { "test-uc,id=o2,fail=on", "refusing to complete" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each text parses without error, or &error_abort would end the run. The expected messages
        // therefore come from user_creatable_add_opts.
        opts = yvor_opts_parse(&test_object_opts, c.text, true, &error_abort);
        const auto kept = describe(opts);
        EXPECT_EQ(user_creatable_add_opts(opts, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(describe(opts), kept);
        EXPECT_EQ(find("o2"), nullptr);
        yvor_opts_del(opts);
    }
}

TEST_F(UserCreatableTest, PerSetCallbackWithTypePredicate)
{
    yvor_opts_parse(&test_object_opts, "test-uc,id=p1", true, &error_abort);
    yvor_opts_parse(&test_object_opts, "test-uc-plain,id=p2", true, &error_abort);
    // A set turned down by the predicate is skipped and does not count as a failure, so the walk
    // still returns 0.
    EXPECT_EQ(yvor_opts_foreach(&test_object_opts, user_creatable_add_opts_foreach,
                                (void *)reject_plain, &error_abort),
              0);
    ASSERT_NE(find("p1"), nullptr);
    EXPECT_EQ(find("p1")->ref, 1u); /* only "/objects" holds it */
    EXPECT_EQ(find("p2"), nullptr);

    /* Without a predicate p1 now fails (its id is taken): reported, -1. */
    EXPECT_EQ(yvor_opts_foreach(&test_object_opts, user_creatable_add_opts_foreach, nullptr,
                                &error_abort),
              -1);
    // The list is shared by the tests of this file, so both sets must go.
    yvor_opts_reset(&test_object_opts);
}

TEST_F(UserCreatableTest, NewWithTextProperties)
{
    // This container is not placed under "/objects", so cleanup does not reach it and the unref at
    // the end has to release it.
    Object *parent = object_new(TYPE_CONTAINER);
    Error *err = nullptr;
    // Name and value pairs end with a null. The values are text, so "on" is converted when the
    // bool property is set.
    Object *obj = object_new_with_props("test-uc", parent, "w1", &err, "data", "abc", "busy",
                                        "on", nullptr);
    ASSERT_NE(obj, nullptr) << take_error(err);
    EXPECT_EQ(object_resolve_path_component(parent, "w1"), obj);
    // Unlike user_creatable_add_type, this call returns no extra reference, so obj is borrowed
    // from parent and must not be unreferenced.
    EXPECT_EQ(obj->ref, 1u); /* the parent's */
    EXPECT_STREQ(UC(obj)->data, "abc");
    EXPECT_TRUE(UC(obj)->busy);
    EXPECT_EQ(uc_completed, 1);
    /* Any type, not only user-creatable ones. */
    EXPECT_NE(object_new_with_props(TYPE_CONTAINER, parent, "c1", &error_abort, nullptr),
              nullptr);

    const struct {
        const char *type, *id, *prop, *value, *error;
        int finalised;
    } cases[] = {
        { "no-such-type", "w2", "data", "x", "invalid object type: no-such-type", 0 },
        { "test-uc-abstract", "w2", "data", "x", "object type 'test-uc-abstract' is abstract", 0 },
        { "test-uc", "w2", "nokey", "x", "Property '.nokey' not found", 1 },
        { "test-uc", "w2", "fail", "on", "refusing to complete", 1 },
        { "test-uc", "w1", "data", "x",
          "attempt to add duplicate property 'w1' to object (type 'container')", 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        uc_finalised = 0;
        EXPECT_EQ(object_new_with_props(c.type, parent, c.id, &err, c.prop, c.value, nullptr),
                  nullptr);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(uc_finalised, c.finalised);
        EXPECT_EQ(object_resolve_path_component(parent, "w2"), nullptr);
    }
    EXPECT_EQ(object_resolve_path_component(parent, "w1"), obj);
    uc_finalised = 0;
    object_unref(parent);
    // Releasing the parent releases its children. Only w1 counts here, as the container c1 has no
    // uc_finalize.
    EXPECT_EQ(uc_finalised, 1);
}
