/* The visitors driven by generated schema code (the sockets module). */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi/clone-visitor.h"
#include "yapi/yapi-types-sockets.h"
#include "yapi/yapi-visit-sockets.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yapi/ymp/yjson.h"

namespace {

// Accepts key=value text as well as JSON. Text that cannot be parsed gives no visitor and returns
// null with errp set; a failed visit also returns null, so after an error there is nothing to
// free.
SocketAddress *read_address(const char *text, Error **errp)
{
    Visitor *v = yobject_input_visitor_new_str(text, nullptr, errp);
    if (!v) {
        return nullptr;
    }
    SocketAddress *addr = nullptr;
    visit_type_SocketAddress(v, nullptr, &addr, errp);
    visit_free(v);
    return addr;
}

// Leaves addr with the caller and returns a new tree, which the caller has to release with
// yobject_decref.
YObject *write_address(SocketAddress *addr)
{
    YObject *result;
    Visitor *v = yobject_output_visitor_new(&result);
    visit_type_SocketAddress(v, nullptr, &addr, &error_abort);
    visit_complete(v, &result);
    visit_free(v);
    return result;
}

TEST(GeneratedCode, FlatUnionFromKeyvalAndJson)
{
    // In this form each value arrives as a string, yet to becomes a number and ipv4 a bool,
    // because the schema type decides how the text is read.
    SocketAddress *addr =
        read_address("type=inet,host=localhost,port=10809,to=10810,ipv4=on", &error_abort);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(addr->u.inet.host, "localhost");
    EXPECT_STREQ(addr->u.inet.port, "10809");
    EXPECT_TRUE(addr->u.inet.has_to);
    EXPECT_EQ(addr->u.inet.to, 10810);
    EXPECT_TRUE(addr->u.inet.has_ipv4 && addr->u.inet.ipv4);
    EXPECT_FALSE(addr->u.inet.has_ipv6);

    /* Output, clone and the copy's output agree with a JSON reading. */
    YObject *written = write_address(addr);
    SocketAddress *copy = yapi_clone(addr, visit_type_SocketAddress);
    // Different pointers show that the strings were copied too, so addr can be freed while copy
    // stays in use.
    EXPECT_NE(copy->u.inet.host, addr->u.inet.host);
    yapi_free_SocketAddress(addr);
    YString *json = yobject_to_json(written);
    // The JSON string must live until this read is done; the address built from it owns its own
    // strings.
    SocketAddress *again = read_address(ystring_get_str(json), &error_abort);
    YObject *rewritten = write_address(again);
    YObject *copied = write_address(copy);
    EXPECT_TRUE(yobject_is_equal(written, rewritten));
    EXPECT_TRUE(yobject_is_equal(written, copied));
    yobject_decref(json);
    yobject_decref(written);
    yobject_decref(rewritten);
    yobject_decref(copied);
    yapi_free_SocketAddress(again);

    /* A union branch flattened into a record of its own. */
    InetSocketAddress flat;
    // Fills a record that already exists, here on the stack, instead of allocating one. flat gets
    // its own strings, which is why copy can be freed before flat is given up.
    yapi_clone_members(&flat, &copy->u.inet, sizeof(flat), visit_type_InetSocketAddress_members);
    EXPECT_NE(flat.host, copy->u.inet.host);
    EXPECT_STREQ(flat.host, "localhost");
    yapi_free_SocketAddress(copy);
    // The free function releases the record as well as its strings, so it needs one from the heap.
    // The duplicate is shallow and takes over the string pointers; freeing flat's strings too
    // would free them twice.
    InetSocketAddress *owned = static_cast<InetSocketAddress *>(g_memdup2(&flat, sizeof(flat)));
    yapi_free_InetSocketAddress(owned);
}

TEST(GeneratedCode, FlatUnionErrors)
{
    // The two input forms fail differently. For to=-1 the text form expects an integer, while JSON
    // already has a number and expects a uint64. The port is a string in the schema, so port=1 is
    // accepted as text but a bare 1 in JSON is not. 65536 is one more than a uint16_t holds.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"type=inet,host=h", "Parameter 'port' is missing"},
        {"type=tcp,host=h,port=1", "Invalid parameter 'tcp'"},
        {"type=inet,host=h,port=1,to=65536", "Parameter 'to' expects uint16_t"},
        {"type=inet,host=h,port=1,to=-1", "Parameter 'to' expects integer"},
        {"type=inet,host=h,port=1,ipv4=yes", "Parameter 'ipv4' expects 'on' or 'off'"},
        {"type=unix,path=/tmp/s,host=h", "Parameter 'host' is unexpected"},
        {"{'type': 'inet', 'host': 'h', 'port': '1', 'to': -1}",
         "Parameter 'to' expects uint64"},
        {"{'type': 'inet', 'host': 'h', 'port': 1}",
         "Invalid parameter type for 'port', expected: string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        EXPECT_EQ(read_address(c.text, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
}

TEST(GeneratedCode, SimpleUnionNestsItsBranchUnderData)
{
    // The tree is kept to the end because the output is compared with it; the input visitor reads
    // from it directly, without any text.
    YObject *tree =
        yobject_from_json("{'type': 'unix', 'data': {'path': '/run/s'}}", &error_abort);
    Visitor *v = yobject_input_visitor_new(tree);
    SocketAddressLegacy *addr = nullptr;
    visit_type_SocketAddressLegacy(v, nullptr, &addr, &error_abort);
    visit_free(v);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->type, SOCKET_ADDRESS_LEGACY_KIND_UNIX);
    // The branch is reached through a data pointer, matching the nested "data" object, where the
    // flat union holds its members directly.
    EXPECT_STREQ(addr->u.y_unix.data->path, "/run/s");

    YObject *result;
    v = yobject_output_visitor_new(&result);
    visit_type_SocketAddressLegacy(v, nullptr, &addr, &error_abort);
    visit_complete(v, &result);
    visit_free(v);
    // Equality here shows that the output puts the branch back under "data" and adds nothing else.
    EXPECT_TRUE(yobject_is_equal(result, tree));
    yobject_decref(result);
    yapi_free_SocketAddressLegacy(addr);
    yobject_decref(tree);
}

} // namespace
