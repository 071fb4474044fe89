/*
 * The object tree: containers, paths, child, link and alias properties.
 * Each test builds its objects under a container of its own name below
 * "/objects" and detaches it at the end.
 */
#include "yom_fixture.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Builds small trees of test-nodes and containers and checks paths, links, aliases and walks over
// them. Ownership is followed through reference counts and through this counter, which each
// finalised test-node raises and SetUp sets back to zero. Nodes made by add_node are held by the
// tree alone, while tests that study lifetimes keep the creation reference and drop it step by
// step. Teardown detaches the test's container, and with it whatever the tree still holds.
int finalised;

/* A "test-node" holds one settable link to another test-node. */
struct TestNode {
    Object parent_obj;
    // Written by the "peer" link property. While it is set through the property, the link holds a
    // reference to the target.
    Object *peer;
};

// Counts test-nodes only; containers that go away do not change the number.
void node_finalize(Object *) { finalised++; }

void node_instance_init(Object *obj)
{
    TestNode *n = (TestNode *)obj;
    // The link is bound to the field inside this object, so it has to be added per instance. With
    // no flags given, the link still drops a reference that its own set took.
    object_property_add_link(obj, "peer", "test-node", &n->peer,
                             object_property_allow_set_link, (ObjectPropertyLinkFlags)0,
                             &error_abort);
}

void register_tree_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        testsupport::init_object_types();
        static const TypeInfo infos[] = {
            { .name = "test-node", .parent = TYPE_OBJECT, .instance_size = sizeof(TestNode),
              .instance_init = node_instance_init, .instance_finalize = node_finalize },
        };
        type_register_static_array(infos, G_N_ELEMENTS(infos));
    });
}

std::string path_of(Object *obj)
{
    char *p = object_get_canonical_path(obj);
    // Copied before the allocated path is freed.
    std::string s = p;
    g_free(p);
    return s;
}

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_tree_types();
        finalised = 0;
        const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The path is relative to the objects root despite its leading slash, whereas base_path is
        // counted from the real root. In LinkSetClearAndErrors, "/LinkSetClearAndErrors" below the
        // objects root is "/objects/LinkSetClearAndErrors" in full.
        base = container_get(object_get_objects_root(), (std::string("/") + name).c_str());
        base_path = std::string("/objects/") + name;
    }
    void TearDown() override { object_unparent(base); }

    /* A new test-node attached under parent as name; borrowed. */
    Object *add_node(Object *parent, const char *name)
    {
        Object *n = object_new("test-node");
        object_property_add_child(parent, name, n, &error_abort);
        // Attaching adds the tree's reference to the creation one. Dropping the latter leaves the
        // tree as sole owner, so the returned pointer is good only while the node stays attached
        // or something else holds it.
        object_unref(n);
        return n;
    }

    // Sets "peer" by path text and returns the error text, empty on success. cls is written only
    // when the set fails.
    std::string set_link(Object *obj, const char *path, ErrorClass *cls = nullptr)
    {
        Error *err = nullptr;
        object_property_set_str(obj, path, "peer", &err);
        // The class is read while err still holds the error, before take_error deals with it.
        if (err && cls) {
            *cls = error_get_class(err);
        }
        return take_error(err);
    }

    Object *base = nullptr;
    std::string base_path;
};

} // namespace

TEST_F(TreeTest, ContainersAndCanonicalPaths)
{
    Object *root = object_get_root();
    // A path that already exists gives the existing object, not a new container.
    EXPECT_EQ(container_get(root, "/objects"), object_get_objects_root());
    EXPECT_EQ(path_of(root), "/");
    EXPECT_EQ(path_of(object_get_objects_root()), "/objects");

    Object *tg0 = add_node(base, "tg0");
    EXPECT_EQ(path_of(tg0), base_path + "/tg0");
    char *component = object_get_canonical_path_component(tg0);
    EXPECT_STREQ(component, "tg0");
    g_free(component);
    EXPECT_EQ(tg0->parent, base);

    /* The child property reads as the child's path and has the child type. */
    char *text = object_property_get_str(base, "tg0", &error_abort);
    EXPECT_EQ(text, base_path + "/tg0");
    g_free(text);
    EXPECT_STREQ(object_property_get_type(base, "tg0", &error_abort), "child<test-node>");

    /* container_get makes every missing part, the empty one included. */
    Object *deep = container_get(root, (base_path + "/a//b").c_str());
    EXPECT_EQ(path_of(deep), base_path + "/a//b");
    // Asking again finds the same object, so the part with the empty name can be looked up as well
    // as made.
    EXPECT_EQ(container_get(root, (base_path + "/a//b").c_str()), deep);

    /* The internal root is not in the tree. */
    EXPECT_EQ(object_get_internal_root()->parent, nullptr);
    EXPECT_NE(object_get_internal_root(), root);
}

TEST_F(TreeTest, ResolvingAbsoluteAndPartialPaths)
{
    // uniq-leaf exists once, under x, while dup-leaf exists under both x and y, so a partial path
    // of that name has two matches.
    Object *x = add_node(base, "x");
    Object *y = add_node(base, "y");
    Object *xa = add_node(x, "uniq-leaf");
    Object *xd = add_node(x, "dup-leaf");
    Object *yd = add_node(y, "dup-leaf");
    (void)xd;
    (void)yd;

    struct Case {
        std::string path;
        const char *type;
        Object *want;
        bool ambiguous;
    };
    // substr(9) cuts the nine characters of "/objects/" and leaves the test's name. The row then
    // has doubled slashes and one at the end, which an absolute lookup skips. A "dup-leaf" asked
    // for as a container is not ambiguous, because neither match has that type.
    const std::vector<Case> cases = {
        { base_path + "/x/uniq-leaf", "test-node", xa, false },
        { "/objects//" + std::string(base_path.substr(9)) + "//x/uniq-leaf/", "test-node", xa,
          false },
        { base_path + "/x/uniq-leaf", TYPE_CONTAINER, nullptr, false },
        { base_path + "/x/none", TYPE_OBJECT, nullptr, false },
        { "uniq-leaf", "test-node", xa, false },
        { "x/uniq-leaf", TYPE_OBJECT, xa, false },
        { "dup-leaf", "test-node", nullptr, true },
        { "dup-leaf", TYPE_CONTAINER, nullptr, false },
        { "no-such-leaf", TYPE_OBJECT, nullptr, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " as " + c.type);
        // Starts false for each row, so a true value can come only from this lookup.
        bool ambiguous = false;
        EXPECT_EQ(object_resolve_path_type(c.path.c_str(), c.type, &ambiguous), c.want);
        EXPECT_EQ(ambiguous, c.ambiguous);
    }
    // Takes a single step from x by property name, with no search further down.
    EXPECT_EQ(object_resolve_path_component(x, "uniq-leaf"), xa);
    EXPECT_EQ(object_resolve_path_component(x, "type"), nullptr); /* no resolve hook */
}

TEST_F(TreeTest, LinkSetClearAndErrors)
{
    Object *a = add_node(base, "a");
    Object *b = add_node(base, "b");
    add_node(base, "twin"); /* a second object named like one below */
    add_node(a, "twin");
    // A container is not a test-node, which makes it a target of the wrong type for "peer".
    container_get(base, "/box");

    EXPECT_EQ(set_link(a, (base_path + "/b").c_str()), "");
    EXPECT_EQ(((TestNode *)a)->peer, b);
    EXPECT_EQ(b->ref, 2u); /* the tree's and the link's */
    EXPECT_EQ(object_property_get_link(a, "peer", &error_abort), b);
    char *text = object_property_get_str(a, "peer", &error_abort);
    EXPECT_EQ(text, base_path + "/b");
    g_free(text);
    EXPECT_EQ(object_resolve_path_component(a, "peer"), b);

    // Starts as another class, so the later comparison shows that the failed set reported its own.
    ErrorClass cls = ERROR_CLASS_GENERIC_ERROR;
    // A name without a leading slash is searched for in the tree, and both twins match.
    EXPECT_EQ(set_link(a, "twin"), "Path 'twin' does not uniquely identify an object");
    EXPECT_EQ(set_link(a, (base_path + "/box").c_str()),
              "Invalid parameter type for 'peer', expected: test-node");
    EXPECT_EQ(set_link(a, "/no/such", &cls), "Device '/no/such' not found");
    EXPECT_EQ(cls, ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(((TestNode *)a)->peer, b); /* failed sets change nothing */

    // A null target clears the link and drops its reference, so b goes from 2 back to 1.
    object_property_set_link(a, nullptr, "peer", &error_abort);
    EXPECT_EQ(((TestNode *)a)->peer, nullptr);
    EXPECT_EQ(b->ref, 1u);
    text = object_property_get_str(a, "peer", &error_abort);
    // An empty link reads as an empty string and not as an error.
    EXPECT_STREQ(text, "");
    g_free(text);
    EXPECT_EQ(object_property_get_link(a, "peer", &error_abort), nullptr);
}

/* A settable link without OBJ_PROP_LINK_UNREF_ON_RELEASE drops the
 * reference its set took when it is released: the target does not leak. */
TEST_F(TreeTest, ReleasedLinkDropsItsTarget)
{
    Object *target = object_new("test-node");
    object_property_add_child(base, "target", target, &error_abort);
    Object *owner = object_new("test-node");
    object_property_set_link(owner, target, "peer", &error_abort);
    // Held by the creation reference, the tree and the link.
    EXPECT_EQ(target->ref, 3u);

    // The owner has only its creation reference, so it is finalised here. Releasing its link takes
    // target from 3 to 2.
    object_unref(owner);
    EXPECT_EQ(finalised, 1);
    EXPECT_EQ(target->ref, 2u);
    // Takes away the tree's reference; the creation reference still keeps target alive until the
    // unref below.
    object_unparent(target);
    EXPECT_EQ(finalised, 1);
    object_unref(target);
    EXPECT_EQ(finalised, 2);

    /* With the flag, the reference that came with the field is dropped. */
    Object *held = nullptr;
    Object *t2 = object_new("test-node");
    Object *o2 = object_new(TYPE_CONTAINER);
    held = t2; /* the creation reference is handed to the link */
    // No extra reference is taken for the field. With the flag the link owns the one already
    // there, so releasing o2 finalises t2 and clears held. o2 is a container and does not count,
    // which makes the total 3.
    object_property_add_link(o2, "held", "test-node", &held, nullptr,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
    object_unref(o2);
    EXPECT_EQ(finalised, 3);
    EXPECT_EQ(held, nullptr);
}

TEST_F(TreeTest, ParentingUnparentingAndConstLinks)
{
    Object *n = object_new("test-node");
    // The test keeps its creation reference to n, so n outlives a failed attach and can be used
    // freely below.
    object_property_add_child(base, "first", n, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(object_property_add_child(base, "second", n, &err), nullptr);
    EXPECT_EQ(take_error(err), "child object is already parented");
    EXPECT_EQ(object_resolve_path_component(base, "second"), nullptr);

    Object *m = object_new("test-node");
    // The name is taken, so m stays without a parent and no reference is left behind: the one
    // unref below finalises it.
    EXPECT_EQ(object_property_add_child(base, "first", m, &err), nullptr);
    EXPECT_NE(take_error(err).find("duplicate property 'first'"), std::string::npos);
    EXPECT_EQ(m->parent, nullptr);
    object_unref(m);
    EXPECT_EQ(finalised, 1);

    ObjectProperty *cl = object_property_add_const_link(base, "alias-of-first", n, &error_abort);
    EXPECT_STREQ(cl->type, "link<test-node>");
    EXPECT_EQ(object_resolve_path_component(base, "alias-of-first"), n);

    object_unref(n); /* only the tree holds it now */
    EXPECT_EQ(finalised, 1);
    // Removed before the tree lets go of n, so that no property is left pointing at n when it is
    // finalised.
    object_property_del(base, "alias-of-first", &error_abort);
    object_unparent(n);
    EXPECT_EQ(finalised, 2);
    EXPECT_EQ(object_resolve_path_component(base, "first"), nullptr);
}

TEST_F(TreeTest, AliasesForwardAndTurnChildIntoLink)
{
    Object *kid = add_node(base, "kid");
    Object *other = add_node(base, "other");
    // Set before the alias is made, since the alias shows its target's description.
    object_property_set_description(base, "kid", "the kid", &error_abort);

    // The target's type is child<test-node>, but an object can have only one parent. The alias
    // therefore appears as a link, and kid stays a child of base.
    ObjectProperty *al = object_property_add_alias(other, "kid-alias", base, "kid", &error_abort);
    EXPECT_STREQ(al->type, "link<test-node>");
    EXPECT_STREQ(al->description, "the kid");
    EXPECT_EQ(object_resolve_path_component(other, "kid-alias"), kid);

    /* Set and get go to the target property. */
    object_property_add_alias(other, "peer-alias", kid, "peer", &error_abort);
    // The first argument is the object that has the alias, the second is the value. The write
    // lands in kid's peer field, not in other's own.
    object_property_set_link(other, other, "peer-alias", &error_abort);
    EXPECT_EQ(((TestNode *)kid)->peer, other);
    EXPECT_EQ(object_property_get_link(other, "peer-alias", &error_abort), other);
    // Clears kid's link again, so kid holds no reference to other when the tree is taken down.
    object_property_set_link(other, nullptr, "peer-alias", &error_abort);

    Error *err = nullptr;
    // The target property is looked up when the alias is made, so a missing one fails here and not
    // at first use.
    EXPECT_EQ(object_property_add_alias(other, "x", base, "nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "Property '.nope' not found");
}

TEST_F(TreeTest, RecursiveWalkStopsAtTheFirstNonZeroResult)
{
    // Five nodes in all: p1, p2 and p3 directly below base, with stop and sib below p1.
    Object *p1 = add_node(base, "p1");
    add_node(base, "p2");
    add_node(base, "p3");
    Object *stop = add_node(p1, "stop");
    add_node(p1, "sib");

    struct Walk {
        Object *stop;
        std::vector<Object *> seen;
    } walk{ stop, {} };
    // Captures nothing, so it can be passed as a plain function pointer; the state travels through
    // opaque.
    auto fn = [](Object *child, void *opaque) {
        Walk *w = (Walk *)opaque;
        w->seen.push_back(child);
        return child == w->stop ? 17 : 0;
    };
    // The callback's value comes back unchanged, and stop is the last node seen because the walk
    // ends there.
    EXPECT_EQ(object_child_foreach_recursive(base, fn, &walk), 17);
    EXPECT_EQ(walk.seen.back(), stop);
    /* Everything seen before the stop is a sibling or its subtree: at most
     * p1, p2, p3 and sib precede it, and p1 is among them. */
    EXPECT_LE(walk.seen.size(), 5u);
    EXPECT_NE(std::find(walk.seen.begin(), walk.seen.end(), p1), walk.seen.end());

    walk.seen.clear();
    // No child equals null, so the callback returns 0 throughout and the walk runs to its end.
    walk.stop = nullptr;
    EXPECT_EQ(object_child_foreach_recursive(base, fn, &walk), 0);
    EXPECT_EQ(walk.seen.size(), 5u);
    walk.seen.clear();
    EXPECT_EQ(object_child_foreach(base, fn, &walk), 0);
    // The plain form visits direct children only: p1, p2 and p3, without the two below p1.
    EXPECT_EQ(walk.seen.size(), 3u);
}
