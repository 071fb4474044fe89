/*
 * Types, classes and casts: a small hierarchy with interfaces.
 *
 *   interface <- test-iface <- test-iface-b
 *                           <- test-iface-c
 *   object <- test-base (implements test-iface) <- test-derived (lists test-iface again)
 *          <- test-two (implements test-iface-b and test-iface-c)
 *   test-iface <- test-no-size (no instance size anywhere: abstract)
 */
#include "yom_fixture.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks how classes are built from their parents, how interfaces are attached to them, and how
// casts and listings find them. A small set of types is registered once, with marker values such
// as slot 7 and op result 42 that show whether data set in one class reached its descendants. Most
// tests compare class pointers and these markers directly. The last test registers a longer chain
// of types and sets up their classes from several threads.
struct TestIfaceClass {
    // The parent structure comes first, as in the other structures here, so one pointer can be
    // cast between the levels.
    InterfaceClass parent_class;
    int (*op)(void);
};

struct TestBase {
    Object parent_obj;
    int value;
};

// Class data shared by all objects of a type. A derived class starts from a copy of its parent's,
// which is how slot reaches test-derived without a class_init of its own.
struct TestBaseClass {
    ObjectClass parent_class;
    int slot;          /* set by test-base's class_init, inherited by copy */
    int base_inits;    /* class_base_init runs seen by this class */
    void *base_data;   /* class_data handed to the last class_base_init */
};

int base_iface_op(void) { return 42; }

void base_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    TestBaseClass *bc = (TestBaseClass *)oc;
    bc->slot = 7;
    // The cast gives the interface class attached to oc, not the general class of test-iface, so
    // op is set for this type and its descendants. It needs the interfaces to be attached before
    // class_init runs.
    TestIfaceClass *ic = OBJECT_CLASS_CHECK(TestIfaceClass, oc, "test-iface");
    ic->op = base_iface_op;
}

// Runs for classes derived from test-base, not for test-base itself. The count it raises was
// copied from the parent: test-base has 0, so test-derived ends with 1.
void base_class_base_init(ObjectClass *oc, void *data)
{
    TestBaseClass *bc = (TestBaseClass *)oc;
    bc->base_inits++;
    bc->base_data = data;
}

// Only its address matters; the tests compare it with base_data.
int derived_data_tag;
// An entry with a null name ends each list.
InterfaceInfo base_ifaces[] = { { "test-iface" }, { nullptr } };
InterfaceInfo two_ifaces[] = { { "test-iface-b" }, { "test-iface-c" }, { nullptr } };

void register_test_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        testsupport::init_object_types();
        static const TypeInfo infos[] = {
            { .name = "test-iface", .parent = TYPE_INTERFACE,
              .class_size = sizeof(TestIfaceClass) },
            { .name = "test-iface-b", .parent = "test-iface" },
            { .name = "test-iface-c", .parent = "test-iface" },
            { .name = "test-base", .parent = TYPE_OBJECT, .instance_size = sizeof(TestBase),
              .class_size = sizeof(TestBaseClass), .class_init = base_class_init,
              .class_base_init = base_class_base_init, .interfaces = base_ifaces },
            { .name = "test-derived", .parent = "test-base", .class_data = &derived_data_tag,
              .interfaces = base_ifaces },
            { .name = "test-two", .parent = TYPE_OBJECT, .interfaces = two_ifaces },
            { .name = "test-no-size", .parent = "test-iface" },
        };
        type_register_static_array(infos, G_N_ELEMENTS(infos));
    });
}

class TypeTest : public ::testing::Test {
protected:
    void SetUp() override { register_test_types(); }
};

} // namespace

TEST_F(TypeTest, SizesAndClassBytesComeFromTheParentChain)
{
    // test-derived gives no size of its own, so it takes the one from test-base.
    EXPECT_EQ(object_type_get_instance_size("test-derived"), sizeof(TestBase));
    EXPECT_EQ(object_type_get_instance_size("test-no-size"), 0u);
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name("test-no-size")));
    EXPECT_FALSE(object_class_is_abstract(object_class_by_name("test-derived")));

    TestBaseClass *dc = (TestBaseClass *)object_class_by_name("test-derived");
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->slot, 7); /* copied from the parent's class */
    /* test-base's class_base_init ran for the derived class only, with the
     * derived type's class_data. */
    EXPECT_EQ(dc->base_inits, 1);
    EXPECT_EQ(dc->base_data, &derived_data_tag);
    TestBaseClass *bc = (TestBaseClass *)object_class_by_name("test-base");
    // Still zero, although the same function is registered by this very type.
    EXPECT_EQ(bc->base_inits, 0);
    EXPECT_EQ(object_class_get_parent(&dc->parent_class), &bc->parent_class);
    EXPECT_EQ(object_class_get_parent(object_class_by_name(TYPE_OBJECT)), nullptr);

    /* "object" descendants without a class size get ObjectClass's; a fresh
     * class does not share its parent's property table. */
    ObjectClass *cc = object_class_by_name(TYPE_CONTAINER);
    EXPECT_NE(cc->properties, object_class_by_name(TYPE_OBJECT)->properties);
}

TEST_F(TypeTest, InterfaceInheritedAndListedAgainIsAttachedOnce)
{
    ObjectClass *dc = object_class_by_name("test-derived");
    // Both test-base and test-derived list test-iface, yet there is one entry. ASSERT guards the
    // use of the first entry below.
    ASSERT_EQ(g_slist_length(dc->interfaces), 1u);

    Object *obj = object_new("test-derived");
    TestIfaceClass *ic = OBJECT_GET_CLASS(TestIfaceClass, obj, "test-iface");
    // Same pointer as the list entry, so the cast gives the interface class made for test-derived
    // and not the one that belongs to test-base.
    EXPECT_EQ((void *)ic, dc->interfaces->data);
    EXPECT_EQ(ic->parent_class.concrete_class, dc);
    EXPECT_EQ(ic->parent_class.interface_type, object_class_by_name("test-iface")->type);
    EXPECT_EQ(ic->op(), 42); /* set in test-base's interface class, inherited */
    // Interfaces add nothing to the instance, so a successful cast returns the object itself,
    // unlike a class cast to an interface.
    EXPECT_EQ(object_dynamic_cast(obj, "test-iface"), obj);
    EXPECT_EQ(object_dynamic_cast(obj, "test-base"), obj);
    EXPECT_EQ(object_dynamic_cast(obj, "test-two"), nullptr);
    object_unref(obj);
}

TEST_F(TypeTest, UnknownAmbiguousAndHiddenNamesGiveNull)
{
    ObjectClass *two = object_class_by_name("test-two");
    EXPECT_NE(object_class_dynamic_cast(two, "test-iface-b"), nullptr);
    EXPECT_NE(object_class_dynamic_cast(two, "test-iface-c"), nullptr);
    // Both listed interfaces descend from test-iface, so there are two candidates and the
    // unchecked cast picks neither.
    EXPECT_EQ(object_class_dynamic_cast(two, "test-iface"), nullptr); /* ambiguous */
    EXPECT_EQ(object_class_dynamic_cast(two, "no-such-type"), nullptr);
    EXPECT_EQ(object_class_dynamic_cast(nullptr, TYPE_OBJECT), nullptr);
    // The interface class attached to test-derived has a name of its own, but it is not offered by
    // lookup.
    EXPECT_EQ(object_class_by_name("test-derived::test-iface"), nullptr);
    EXPECT_EQ(object_class_by_name(nullptr), nullptr);
    EXPECT_EQ(object_dynamic_cast(nullptr, TYPE_OBJECT), nullptr);
}

TEST_F(TypeTest, CheckedCastsRememberTheLastFourNames)
{
    Object *obj = object_new("test-derived");
    ObjectClass *oc = obj->klass;
    // Five names for a cache of four. The first and last have the same text, so only their
    // addresses can show which of them is stored.
    static const char *const names[] = { "test-base", TYPE_OBJECT, "test-iface",
                                         "test-derived", "test-base" };
    /* Distinct copies, so that pointer identity tells the entries apart. */
    std::vector<std::string> copies(std::begin(names), std::end(names));

    // The vector is not changed after this point, so the pointers taken from its strings stay
    // valid for the comparisons.
    const char *first = copies[0].c_str();
    EXPECT_EQ(object_dynamic_cast_assert(obj, first, __FILE__, __LINE__, __func__), obj);
    // The newest name goes into the last slot.
    EXPECT_EQ(oc->object_cast_cache[OBJECT_CLASS_CAST_CACHE - 1], first);
    /* A hit does not move the cache. */
    object_dynamic_cast_assert(obj, first, __FILE__, __LINE__, __func__);
    // The slot before it is still empty, so the second call with the same pointer was not stored
    // again.
    EXPECT_EQ(oc->object_cast_cache[OBJECT_CLASS_CAST_CACHE - 2], nullptr);
    for (size_t i = 1; i < copies.size(); i++) {
        object_dynamic_cast_assert(obj, copies[i].c_str(), __FILE__, __LINE__, __func__);
    }
    /* Four later names pushed the first out. */
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        EXPECT_NE(oc->object_cast_cache[i], first);
        // Each miss shifts the entries down by one, so the cache ends oldest first: slots 0 to 3
        // hold copies 1 to 4.
        EXPECT_EQ(oc->object_cast_cache[i], copies[i + 1].c_str());
    }

    /* Class casts cache only results that are the class itself. */
    std::string iface = "test-iface";
    ObjectClass *ic = object_class_dynamic_cast_assert(oc, iface.c_str(), __FILE__, __LINE__,
                                                       __func__);
    // An interface cast yields a separate class, so its name must stay out of the cache: a hit
    // there could return only oc.
    EXPECT_NE(ic, oc);
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        EXPECT_NE(oc->class_cast_cache[i], iface.c_str());
    }
    object_unref(obj);
}

TEST_F(TypeTest, FailedCheckedCastsAndDuplicateNamesAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Object *obj = object_new("test-base");
    // The expected text includes the source file and line of the cast, followed by the object's
    // address and the wanted type.
    EXPECT_DEATH((void)OBJECT_CHECK(TestBase, obj, "test-two"),
                 "type_test.cc:[0-9]+:.*: Object 0x[0-9a-f]+ is not an instance of type "
                 "test-two");
    EXPECT_DEATH((void)OBJECT_CLASS_CHECK(ObjectClass, obj->klass, "no-such-type"),
                 "is not an instance of type no-such-type");
    static const TypeInfo again = { .name = "test-base", .parent = TYPE_OBJECT };
    // The attempt runs in the child process, so the type table of this process is not touched.
    EXPECT_DEATH(type_register_static(&again), "Registering `test-base' which already exists");
    object_unref(obj);
}

TEST_F(TypeTest, EnumerationFiltersAbstractAndNonImplementingTypes)
{
    std::set<std::string> concrete, all, implementing;
    for (GSList *l = object_class_get_list(nullptr, false); l;) {
        concrete.insert(object_class_get_name((ObjectClass *)l->data));
        // Frees each cell as the loop moves on; the call returns the rest of the list, so l must
        // be reassigned from it.
        l = g_slist_delete_link(l, l);
    }
    for (GSList *l = object_class_get_list(nullptr, true); l;) {
        all.insert(object_class_get_name((ObjectClass *)l->data));
        l = g_slist_delete_link(l, l);
    }
    GSList *sorted = object_class_get_list_sorted("test-iface", false);
    for (GSList *l = sorted; l; l = l->next) {
        implementing.insert(object_class_get_name((ObjectClass *)l->data));
        if (l->next) {
            // Strictly less, so the order ignores case and a type listed twice would fail too. It
            // looks at the next cell, so the list is freed only after the loop.
            EXPECT_LT(g_ascii_strcasecmp(object_class_get_name((ObjectClass *)l->data),
                                         object_class_get_name((ObjectClass *)l->next->data)),
                      0);
        }
    }
    g_slist_free(sorted);

    for (const char *abstract : { TYPE_OBJECT, TYPE_INTERFACE, "user-creatable", "test-iface",
                                  "test-no-size" }) {
        // Asking without abstract types must leave these out, while the full list has them.
        EXPECT_EQ(concrete.count(abstract), 0u) << abstract;
        EXPECT_EQ(all.count(abstract), 1u) << abstract;
    }
    EXPECT_EQ(concrete.count(TYPE_CONTAINER), 1u);
    // test-two is absent because its cast to test-iface is ambiguous. The test-mt types registered
    // below descend from test-base as well, so this exact set relies on that test running later.
    EXPECT_EQ(implementing, (std::set<std::string>{ "test-base", "test-derived" }));
}

namespace {

std::atomic<int> mt_class_inits;

void mt_class_init(ObjectClass *oc, void *data)
{
    (void)oc;
    (void)data;
    // Atomic, so runs on different threads are all counted.
    mt_class_inits++;
    /* Widen the window in which a second thread could see a half-built class. */
    g_usleep(100);
}

} // namespace

/* Classes first used from several threads at once are set up once each, and
 * every thread sees them complete. */
TEST_F(TypeTest, ClassSetUpFromSeveralThreadsRunsOnce)
{
    constexpr int kTypes = 16;
    constexpr int kThreads = 8;
    // Static, so the names and type records outlive the test, as the types stay registered.
    static std::vector<std::string> names;
    static std::vector<TypeInfo> infos;
    // All names are added before the next loop takes pointers into them. A push_back that moved
    // the strings would leave earlier pointers invalid.
    for (int i = 0; i < kTypes; i++) {
        names.push_back("test-mt-" + std::to_string(i));
    }
    for (int i = 0; i < kTypes; i++) {
        // Makes one chain: test-mt-0 derives from test-base and each later type from the one
        // before. Using test-mt-15 first therefore needs all 16 classes.
        infos.push_back({ .name = names[i].c_str(),
                          .parent = i == 0 ? "test-base" : names[i - 1].c_str(),
                          .class_init = mt_class_init });
    }
    type_register_static_array(infos.data(), kTypes);

    std::atomic<int> failures{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it. The rest is captured by reference
        // and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kTypes; k++) {
                // 7 shares no factor with 16, so each thread visits all 16 types once, in its own
                // rotation. Thread 0 begins 0, 7, 14, 5 and thread 1 begins 3, 10, 1.
                int i = (k * 7 + t * 3) % kTypes;
                Object *obj = object_new(names[i].c_str());
                TestBaseClass *bc = OBJECT_GET_CLASS(TestBaseClass, obj, "test-base");
                // Both values come down the whole chain from test-base, so a class seen before its
                // parent data was copied would not show 7 and 42.
                if (bc->slot != 7 ||
                    OBJECT_GET_CLASS(TestIfaceClass, obj, "test-iface")->op() != 42) {
                    failures++;
                }
                object_unref(obj);
            }
        });
    }
    for (auto &th : threads) {
        // The joins come before the counters are read, so no thread is still adding to them.
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // One run for each of the 16 types, although eight threads asked for every one of them.
    EXPECT_EQ(mt_class_inits.load(), kTypes);
}
