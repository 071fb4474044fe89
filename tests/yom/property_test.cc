/*
 * Instances and properties: get/set through value objects, the standard
 * property kinds, slots, duplicates, iteration and finalisation.
 */
#include "yom_fixture.h"

#include <functional>
#include <set>
#include <vector>

#include "yapi/yapi-builtin-visit.h"
#include "yapi/ymp/yjson.h"
#include "yapi/ymp/ystring.h"

namespace {

// Drives one test type's properties by several routes: JSON value objects, typed accessors, parsed
// and printed text, enumeration and list readers, and name/value pairs. Accessors registered on
// the class or on each object work on the TestProps fields, so a test can write a field directly
// and read it back through a property, or the reverse. The fixture registers the types before it
// creates its object and drops that object afterwards. The lifetime tests manage their own
// objects, and one of them checks the order of release hooks and finalisers through the shared
// fin_log.
struct TestProps {
    Object parent_obj;
    // Owned by the object: allocated by props_instance_init, replaced by props_set_name and freed
    // by props_instance_finalize.
    char *name;
    bool flag;
    int mode;
    uint64_t big;
    uint8_t small;
};

const char *const mode_names[] = { "off", "on", "auto" };
// The index in the table is the value stored in mode, so "auto" is 2. The count must match the
// length of mode_names.
const YEnumLookup mode_lookup = { mode_names, 3 };

TestProps *PROPS(Object *obj) { return OBJECT_CHECK(TestProps, obj, "test-props"); }

// Hands out a copy, so the field stays owned by the object whatever happens to the result.
char *props_get_name(Object *obj, Error **errp)
{
    (void)errp;
    return g_strdup(PROPS(obj)->name);
}
void props_set_name(Object *obj, const char *value, Error **errp)
{
    // Checked before the old name is freed, so a refused value leaves the property as it was.
    if (!*value) {
        error_setg(errp, "name must not be empty");
        return;
    }
    g_free(PROPS(obj)->name);
    PROPS(obj)->name = g_strdup(value);
}
bool props_get_flag(Object *obj, Error **errp)
{
    (void)errp;
    return PROPS(obj)->flag;
}
void props_set_flag(Object *obj, bool value, Error **errp)
{
    (void)errp;
    PROPS(obj)->flag = value;
}
int props_get_mode(Object *obj, Error **errp)
{
    (void)errp;
    return PROPS(obj)->mode;
}
void props_set_mode(Object *obj, int value, Error **errp)
{
    (void)errp;
    PROPS(obj)->mode = value;
}
char *props_get_ro(Object *obj, Error **errp)
{
    (void)obj;
    (void)errp;
    return g_strdup("fixed");
}
// Fills in fixed calendar fields by the struct tm rules: years count from 1900 and months from 0,
// so 120, 1 and 29 mean 29 February 2020.
void props_get_when(Object *obj, struct tm *tm, Error **errp)
{
    (void)obj;
    (void)errp;
    tm->tm_year = 120;
    tm->tm_mon = 1;
    tm->tm_mday = 29;
    tm->tm_hour = 23;
    tm->tm_min = 59;
    tm->tm_sec = 58;
}

/* Reads as a name of TestMode without being an enumeration property. */
void props_get_mode_visit(Object *, Visitor *v, const char *name, void *, Error **errp)
{
    char *text = g_strdup("on");
    // Takes the address of text, so the string is freed through the same variable once the visit
    // is over.
    visit_type_str(v, name, &text, errp);
    g_free(text);
}

// Registers these properties once for the whole class. They belong to the class and not to an
// object, which is why object_property_del on an instance does not find them.
void props_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    object_class_property_add_str(oc, "name", props_get_name, props_set_name, &error_abort);
    object_class_property_add_bool(oc, "flag", props_get_flag, props_set_flag, &error_abort);
    object_class_property_add_enum(oc, "mode", "TestMode", &mode_lookup, props_get_mode,
                                   props_set_mode, &error_abort);
    // The null setter makes the property read-only: a set fails with the "Insufficient permission"
    // error.
    object_class_property_add_str(oc, "ro", props_get_ro, nullptr, &error_abort);
    object_class_property_add_tm(oc, "when", props_get_when, &error_abort);
}

// Adds the properties that need an address inside this very object. They have to be registered per
// instance, because each object has its own big and small.
void props_instance_init(Object *obj)
{
    TestProps *p = PROPS(obj);
    p->name = g_strdup("initial");
    // Neither pointer property is given a setter flag, so both can be read but not set; the tests
    // change the fields directly.
    object_property_add_uint64_ptr(obj, "big", &p->big, &error_abort);
    object_property_add_uint8_ptr(obj, "small", &p->small, &error_abort);
}

void props_instance_finalize(Object *obj)
{
    g_free(PROPS(obj)->name);
}

/* Finalisation log of the three-level chain test-fin-a <- b <- c. */
std::vector<std::string> fin_log;

// The finalisers append to the shared fin_log, so a test has to clear it before it looks at the
// order.
void fin_a(Object *) { fin_log.push_back("finalize a"); }
void fin_b(Object *) { fin_log.push_back("finalize b"); }
void fin_c(Object *obj)
{
    // Logged before the reference is taken and dropped, so a second finalisation would show up as
    // an extra entry in the log.
    fin_log.push_back("finalize c");
    /* A finaliser that takes and drops a reference must not start a second
     * finalisation. */
    object_ref(obj);
    object_unref(obj);
}

void register_prop_types()
{
    // Registering a type name twice aborts, and SetUp runs before each test, so the registration
    // is guarded to happen once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        // Comes first because the types below name TYPE_OBJECT as their parent.
        testsupport::init_object_types();
        static const TypeInfo infos[] = {
            { .name = "test-props", .parent = TYPE_OBJECT, .instance_size = sizeof(TestProps),
              .instance_init = props_instance_init,
              .instance_finalize = props_instance_finalize, .class_init = props_class_init },
            { .name = "test-fin-a", .parent = TYPE_OBJECT, .instance_finalize = fin_a },
            { .name = "test-fin-b", .parent = "test-fin-a", .instance_finalize = fin_b },
            { .name = "test-fin-c", .parent = "test-fin-b", .instance_finalize = fin_c },
        };
        type_register_static_array(infos, G_N_ELEMENTS(infos));
    });
}

// Returns the JSON form of obj without taking over the caller's reference.
std::string to_json(YObject *obj)
{
    YString *s = yobject_to_json(obj);
    // Copied into a std::string before the reference to s is dropped.
    std::string out = ystring_get_str(s);
    yobject_decref(s);
    return out;
}

class PropertyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_prop_types();
        // The fixture holds the creation reference, which TearDown drops; the tests only borrow
        // obj.
        obj = object_new("test-props");
    }
    void TearDown() override { object_unref(obj); }

    /* Sets name from JSON text; the error text or "". */
    std::string set_json(const char *name, const char *json)
    {
        YObject *value = yobject_from_json(json, &error_abort);
        Error *err = nullptr;
        object_property_set_yobject(obj, value, name, &err);
        // The parsed value is released here whether or not the set succeeded.
        yobject_decref(value);
        return take_error(err);
    }
    /* The property as JSON text, or "error: " and the message. */
    std::string get_json(const char *name)
    {
        Error *err = nullptr;
        YObject *value = object_property_get_yobject(obj, name, &err);
        if (err) {
            // A failed get must give no value, so this path has nothing to release and returns
            // early.
            EXPECT_EQ(value, nullptr);
            return "error: " + take_error(err);
        }
        std::string out = to_json(value);
        yobject_decref(value);
        return out;
    }

    Object *obj = nullptr;
};

} // namespace

TEST_F(PropertyTest, GetAndSetThroughValueObjects)
{
    // Written straight to the fields because both properties refuse a set. UINT64_MAX does not fit
    // a signed 64-bit integer, so it also shows that the value stays unsigned on its way to JSON.
    PROPS(obj)->big = UINT64_MAX;
    PROPS(obj)->small = 200;

    struct Case {
        const char *prop;
        const char *set;       /* JSON to set, or null */
        const char *set_error; /* expected error text ("" for none) */
        const char *get;       /* expected JSON, or "error: ..." */
    };
    // The rows run in order on one object, and some depend on the row before. After "hello" is
    // set, the empty name is refused and the get still gives "hello"; after "auto", the refused
    // "bogus" still reads as "auto".
    const Case cases[] = {
        { "name", nullptr, "", "\"initial\"" },
        { "name", "\"hello\"", "", "\"hello\"" },
        { "name", "\"\"", "name must not be empty", "\"hello\"" },
        { "flag", "true", "", "true" },
        { "flag", "false", "", "false" },
        { "mode", "\"auto\"", "", "\"auto\"" },
        { "mode", "\"bogus\"", "Invalid parameter 'bogus'", "\"auto\"" },
        { "ro", "\"x\"", "Insufficient permission to perform this operation", "\"fixed\"" },
        { "big", "1", "Insufficient permission to perform this operation",
          "18446744073709551615" },
        { "small", nullptr, "", "200" },
        { "type", "\"other\"", "Insufficient permission to perform this operation",
          "\"test-props\"" },
        { "missing", "1", "Property '.missing' not found",
          "error: Property '.missing' not found" },
        { "when", nullptr, "",
          "{\"tm_year\": 120, \"tm_mon\": 1, \"tm_mday\": 29, \"tm_hour\": 23, "
          "\"tm_min\": 59, \"tm_sec\": 58}" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prop) + " <- " + (c.set ? c.set : "(none)"));
        // Rows without a set only read, so they show an initial value or one written directly to a
        // field.
        if (c.set) {
            EXPECT_EQ(set_json(c.prop, c.set), c.set_error);
        }
        if (strcmp(c.prop, "when") == 0) {
            /* Dictionary keys come in hash order: compare as dictionaries. */
            YObject *want = yobject_from_json(c.get, &error_abort);
            YObject *got = object_property_get_yobject(obj, c.prop, &error_abort);
            EXPECT_TRUE(yobject_is_equal(want, got)) << to_json(got);
            yobject_decref(want);
            yobject_decref(got);
        } else {
            EXPECT_EQ(get_json(c.prop), c.get);
        }
    }
    /* A value of the wrong kind is refused by the setter's visitor. */
    EXPECT_NE(set_json("flag", "\"yes\"").find("Invalid parameter type"), std::string::npos);
    // Still false from the last "flag" row, so the refused string did not reach the field.
    EXPECT_FALSE(PROPS(obj)->flag);
}

TEST_F(PropertyTest, TypedAccessorsReportTheExpectedKind)
{
    Error *err = nullptr;
    object_property_set_str(obj, "abc", "name", &error_abort);
    object_property_set_bool(obj, true, "flag", &error_abort);
    // One above the signed range is enough to make a signed read fail; this is the largest
    // unsigned value, so get_uint succeeds below and get_int does not.
    PROPS(obj)->big = UINT64_MAX;

    char *s = object_property_get_str(obj, "name", &error_abort);
    EXPECT_STREQ(s, "abc");
    g_free(s);
    EXPECT_TRUE(object_property_get_bool(obj, "flag", &error_abort));
    EXPECT_EQ(object_property_get_uint(obj, "big", &error_abort), UINT64_MAX);
    // Nothing has written small in this test, so it still has the zero of a new object.
    EXPECT_EQ(object_property_get_uint(obj, "small", &error_abort), 0u);

    struct Case {
        const char *what;
        // The calls capture err by reference and share it, so the loop has to take the error after
        // each call and before the next one.
        std::function<bool()> call; /* true when the failure result came back */
        const char *message;
    };
    // The failure results are -1, false, null and 0. Some of these are also ordinary values, so
    // the message is checked as well as the result.
    const Case cases[] = {
        { "int of string", [&] { return object_property_get_int(obj, "name", &err) == -1; },
          "Invalid parameter type for 'name', expected: int" },
        { "int beyond int64", [&] { return object_property_get_int(obj, "big", &err) == -1; },
          "Invalid parameter type for 'big', expected: int" },
        { "bool of string", [&] { return !object_property_get_bool(obj, "name", &err); },
          "Invalid parameter type for 'name', expected: boolean" },
        { "string of bool", [&] { return !object_property_get_str(obj, "flag", &err); },
          "Invalid parameter type for 'flag', expected: string" },
        { "uint of string", [&] { return object_property_get_uint(obj, "name", &err) == 0; },
          "Invalid parameter type for 'name', expected: uint" },
        { "missing", [&] { return object_property_get_int(obj, "nope", &err) == -1; },
          "Property '.nope' not found" },
        { "read-only",
          [&] {
              // The setter returns nothing, so the field is read to show that 5 was not stored.
              object_property_set_int(obj, 5, "small", &err);
              return PROPS(obj)->small == 0;
          },
          "Insufficient permission to perform this operation" },
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(take_error(err), c.message) << c.what;
    }
}

namespace {

/* A list-valued property: the getter visits the cells at opaque. */
void get_list(Object *, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // A local copy of the list head: the visitor gets the address of this copy and not of the
    // pointer registered with the property.
    uint64List *list = (uint64List *)opaque;
    visit_type_uint64List(v, name, &list, errp);
}

// Copies the values out in list order. The cells stay with the caller, who frees them.
std::vector<uint16_t> u16_values(uint16List *l)
{
    std::vector<uint16_t> out;
    for (; l; l = l->next) {
        out.push_back(l->value);
    }
    return out;
}

} // namespace

TEST_F(PropertyTest, ThroughText)
{
    Error *err = nullptr;

    /* Each value parsed prints in both forms, and the plain form parses back. */
    const struct {
        // text is parsed first; plain and human are the expected prints with the last flag false
        // and true. Strings gain quotes in the human form only.
        const char *prop, *text, *plain, *human;
    } round_trips[] = {
        { "flag", "on", "true", "true" },
        { "flag", "off", "false", "false" },
        { "name", "a b,c", "a b,c", "\"a b,c\"" },
        { "mode", "auto", "auto", "\"auto\"" },
    };
    for (const auto &c : round_trips) {
        SCOPED_TRACE(std::string(c.prop) + "=" + c.text);
        object_property_parse(obj, c.text, c.prop, &error_abort);
        char *plain = object_property_print(obj, c.prop, false, &error_abort);
        char *human = object_property_print(obj, c.prop, true, &error_abort);
        EXPECT_STREQ(plain, c.plain);
        EXPECT_STREQ(human, c.human);
        // Feeds the plain form back to the parser, which must accept it. For "a b,c" this shows
        // that the space and the comma do not split the value.
        object_property_parse(obj, plain, c.prop, &error_abort);
        g_free(plain);
        g_free(human);
    }
    // The last row set "auto", which is entry 2 of mode_names.
    EXPECT_EQ(PROPS(obj)->mode, 2);

    object_property_parse(obj, "maybe", "flag", &err);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'flag', expected: boolean");
    object_property_parse(obj, "x", "ro", &err);
    EXPECT_EQ(take_error(err), "Insufficient permission to perform this operation");
    EXPECT_EQ(object_property_print(obj, "nope", false, &err), nullptr);
    EXPECT_EQ(take_error(err), "Property '.nope' not found");

    /* Enumerations: by type string; an alias leads to the table. */
    Object *holder = object_new(TYPE_CONTAINER);
    // The alias lives on another object but leads to obj's mode, so an enumeration read through
    // holder has to find the same table.
    object_property_add_alias(holder, "m", obj, "mode", &error_abort);
    // Carries the type string "TestMode" and reads as "on", yet has a plain visitor function as
    // its getter. A matching string alone is therefore not enough to read it as an enumeration.
    object_property_add(holder, "fake", "TestMode", props_get_mode_visit, nullptr, nullptr,
                        nullptr, &error_abort);
    EXPECT_EQ(object_property_get_enum(obj, "mode", "TestMode", &error_abort), 2);
    EXPECT_EQ(object_property_get_enum(holder, "m", "TestMode", &error_abort), 2);
    const struct {
        Object *o;
        const char *prop, *type, *error;
    } enum_errors[] = {
        { obj, "flag", "TestMode", "Property flag on test-props is not 'TestMode' enum type" },
        { obj, "mode", "OtherMode", "Property mode on test-props is not 'OtherMode' enum type" },
        /* The right type string without an enumeration accessor behind it. */
        { holder, "fake", "TestMode", "Property fake on container is not 'TestMode' enum type" },
        { obj, "nope", "TestMode", "Property '.nope' not found" },
    };
    for (const auto &c : enum_errors) {
        // 0 is also the value of "off", so only the error tells a failure from a real result.
        EXPECT_EQ(object_property_get_enum(c.o, c.prop, c.type, &err), 0);
        EXPECT_EQ(take_error(err), c.error);
    }
    // Dropped while obj still exists, since the alias "m" refers to it.
    object_unref(holder);

    /* 16-bit lists: the printed ranges come back element by element. */
    uint64List cells[] = { { &cells[1], 7 }, { &cells[2], 1 }, { &cells[3], 2 }, { nullptr, 3 } };
    // The property gets the address of an array on the stack and no release hook, so nothing tries
    // to free the cells when obj goes.
    object_property_add(obj, "list", "uint64List", get_list, nullptr, nullptr, cells,
                        &error_abort);
    char *printed = object_property_print(obj, "list", false, &error_abort);
    // The cells are linked as 7, 1, 2, 3. The printed text is sorted and neighbouring numbers are
    // merged, which gives 1-3 and then 7.
    EXPECT_STREQ(printed, "1-3,7");
    g_free(printed);
    uint16List *u16 = object_property_get_uint16List(obj, "list", &error_abort);
    EXPECT_EQ(u16_values(u16), (std::vector<uint16_t>{ 1, 2, 3, 7 }));
    yapi_free_uint16List(u16);
    // Larger than 65535, the largest uint16_t, so the whole read fails and gives no partial list.
    cells[0].value = 70000;
    EXPECT_EQ(object_property_get_uint16List(obj, "list", &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'null' expects uint16_t");

    /* Pairs are applied in order; the first failure stops the rest. */
    EXPECT_EQ(object_set_props(obj, &error_abort, "name", "n1", "flag", "yes", nullptr), 0);
    EXPECT_STREQ(PROPS(obj)->name, "n1");
    EXPECT_TRUE(PROPS(obj)->flag);
    // "n2" is applied, "bogus" fails, and "flag" is not reached. The name is not rolled back, so
    // afterwards it is "n2" while flag is still true.
    EXPECT_EQ(object_set_props(obj, &err, "name", "n2", "mode", "bogus", "flag", "no",
                               nullptr),
              -1);
    EXPECT_EQ(take_error(err), "Invalid parameter 'bogus'");
    EXPECT_STREQ(PROPS(obj)->name, "n2");
    EXPECT_TRUE(PROPS(obj)->flag);
}

TEST_F(PropertyTest, SlotsDuplicatesAndIteration)
{
    // Static because the properties hold its address and obj lives on until TearDown, after this
    // function has returned.
    static uint32_t v;
    for (int i = 0; i < 3; i++) {
        // The [*] is replaced by the next free number, so three calls give slot[0], slot[1] and
        // slot[2].
        ObjectProperty *p = object_property_add_uint32_ptr(obj, "slot[*]", &v, &error_abort);
        EXPECT_EQ(p->name, "slot[" + std::to_string(i) + "]");
    }

    Error *err = nullptr;
    // An instance property may not reuse the name of a class property; the failed add returns
    // null.
    EXPECT_EQ(object_property_add_uint32_ptr(obj, "name", &v, &err), nullptr);
    EXPECT_EQ(take_error(err),
              "attempt to add duplicate property 'name' to object (type 'test-props')");
    EXPECT_EQ(object_class_property_add_bool(obj->klass, "flag", props_get_flag, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err),
              "attempt to add duplicate property 'flag' to object (type 'test-props')");
    /* Properties of an ancestor class count as well. */
    EXPECT_EQ(object_class_property_find(obj->klass, "nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "Property '.nope' not found");

    // The first delete leaves a gap between slot[0] and slot[2], and the second finds nothing to
    // remove.
    object_property_del(obj, "slot[1]", &error_abort);
    object_property_del(obj, "slot[1]", &err);
    EXPECT_EQ(take_error(err), "Property '.slot[1]' not found");
    object_property_del(obj, "name", &err); /* class properties are not deletable */
    EXPECT_EQ(take_error(err), "Property '.name' not found");

    object_property_set_description(obj, "slot[2]", "third", &error_abort);
    EXPECT_STREQ(object_property_find(obj, "slot[2]", &error_abort)->description, "third");
    EXPECT_STREQ(object_property_get_type(obj, "mode", &error_abort), "TestMode");

    std::multiset<std::string> names;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    // The walk covers the object's own properties, those of its class and "type", which the test
    // type does not define itself. The multiset would reveal a property visited twice.
    while (ObjectProperty *p = object_property_iter_next(&iter)) {
        names.insert(p->name);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{ "type", "big", "small", "slot[0]", "slot[2]",
                                                  "name", "flag", "mode", "ro", "when" }));
}

TEST(ObjectLifetime, ReleasesThenFinalisersLeafToRootOnce)
{
    register_prop_types();
    fin_log.clear();
    Object *obj = object_new("test-fin-c");

    /* A release that deletes another property: every hook runs once. */
    struct Released {
        static void first(Object *o, const char *, void *)
        {
            fin_log.push_back("release first");
            // Removes a property while the object is already being torn down. "second" may be gone
            // by then if its release ran first, hence the null error pointer.
            object_property_del(o, "second", nullptr);
        }
        static void second(Object *, const char *, void *) { fin_log.push_back("release second"); }
    };
    object_property_add(obj, "first", "x", nullptr, nullptr, Released::first, nullptr,
                        &error_abort);
    object_property_add(obj, "second", "x", nullptr, nullptr, Released::second, nullptr,
                        &error_abort);
    // With two references held, the first unref must leave the object alive and the log empty; the
    // second starts the teardown.
    object_ref(obj);
    object_unref(obj);
    EXPECT_TRUE(fin_log.empty());
    object_unref(obj);

    // Two releases and three finalisers. This has to be an ASSERT because the entries are indexed
    // below.
    ASSERT_EQ(fin_log.size(), 5u);
    /* Which release runs first depends on the table's order. */
    std::set<std::string> releases(fin_log.begin(), fin_log.begin() + 2);
    EXPECT_EQ(releases, (std::set<std::string>{ "release first", "release second" }));
    EXPECT_EQ(fin_log[2], "finalize c");
    EXPECT_EQ(fin_log[3], "finalize b");
    EXPECT_EQ(fin_log[4], "finalize a");
}

TEST(ObjectLifetime, InstanceInCallersMemoryAndTypeProperty)
{
    testsupport::init_object_types();
    // The tail makes the buffer larger than a bare Object; object_initialize is told the full
    // size.
    struct {
        Object obj;
        char tail[16];
    } storage;
    object_initialize(&storage, sizeof(storage), TYPE_CONTAINER);
    // No free function is set, so the last unref finalises the object in place and the memory
    // stays with this function.
    EXPECT_EQ(storage.obj.free, nullptr);
    char *type = object_property_get_str(&storage.obj, "type", &error_abort);
    EXPECT_STREQ(type, "container");
    g_free(type);
    object_unref(&storage.obj);

    // In this style the death test runs the test program again in a child process, so the abort
    // does not end the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(object_new(TYPE_OBJECT), "abstract");
}
