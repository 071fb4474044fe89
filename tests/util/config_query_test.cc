/* Option queries: the groups' descriptions as command-line option records. */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "yvor/osdep.h"
#include "yapi/yapi-types-misc.h"
#include "yvor/config-file.h"

namespace {

// The empty last entry ends the table. The four options cover the four types and the mixes of help
// and default: both, either one, or neither.
YvorOptsList query_list = {
    .name = "cfgquery",
    .desc = {
        {.name = "path", .type = YVOR_OPT_STRING, .help = "where"},
        {.name = "on", .type = YVOR_OPT_BOOL, .def_value_str = "off"},
        {.name = "count", .type = YVOR_OPT_NUMBER},
        {.name = "len", .type = YVOR_OPT_SIZE, .help = "bytes", .def_value_str = "1M"},
        {},
    },
};
/* The groups "drive" and "machine" are answered from other tables. */
YvorOptsList drive_list = {.name = "drive", .desc = {{}}};
YvorOptsList machine_list = {.name = "machine", .desc = {{}}};
// drive_a and drive_b both describe file, so the joined answer must drop one of them. Each table
// is listed back to front: cache and file from the first, then size from the second.
YvorOptsList drive_a = {
    .name = "drive-a",
    .desc = {{.name = "file"}, {.name = "cache", .type = YVOR_OPT_BOOL}, {}},
};
YvorOptsList drive_b = {
    .name = "drive-b",
    .desc = {{.name = "file"}, {.name = "size", .type = YVOR_OPT_SIZE}, {}},
};

// The lists go into tables that outlive a test, so they may be added once per process. The order
// of the calls matters too, as the query for all groups is checked against it.
void register_lists()
{
    static std::once_flag once;
    std::call_once(once, [] {
        yvor_add_opts(&query_list);
        yvor_add_opts(&drive_list);
        yvor_add_opts(&machine_list);
        yvor_add_drive_opts(&drive_a);
        yvor_add_drive_opts(&drive_b);
    });
}

/* name:type[:help][=default] per parameter, in list order. */
std::vector<std::string> describe(const CommandLineParameterInfoList *l)
{
    // Indexed by p->type, so the order must follow the values of the type enum.
    static const char *const types[] = {"string", "boolean", "number", "size"};
    std::vector<std::string> out;
    for (; l; l = l->next) {
        const CommandLineParameterInfo *p = l->value;
        std::string s = std::string(p->name) + ":" + types[p->type];
        // Help and default are optional, and the has_ flags tell whether their pointers may be
        // used.
        if (p->has_help) {
            s += std::string(":") + p->help;
        }
        if (p->has_y_default) {
            s += std::string("=") + p->y_default;
        }
        out.push_back(s);
    }
    return out;
}

/* The parameters of the one group named option. */
std::vector<std::string> query(const char *option)
{
    // A bad name would end the test program through error_abort, so this helper is for known
    // groups.
    CommandLineOptionInfoList *l = ymp_query_command_line_options(true, option, &error_abort);
    EXPECT_NE(l, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_STREQ(l->value->option, option);
    // The texts are copied into strings before the list is freed, so the result outlives it.
    std::vector<std::string> out = describe(l->value->parameters);
    yapi_free_CommandLineOptionInfoList(l);
    return out;
}

} // namespace

TEST(ConfigQuery, GroupsAndTheirDescriptions)
{
    register_lists();
    // Parameters come back in reverse table order: path, first in query_list, is last here. "on"
    // has a default but no help, which gives on:boolean=off without an empty help field.
    EXPECT_EQ(query("cfgquery"), (std::vector<std::string>{"len:size:bytes=1M", "count:number",
                                                          "on:boolean=off", "path:string:where"}));
    /* Drive lists joined in table order, a name seen before dropped. */
    EXPECT_EQ(query("drive"),
              (std::vector<std::string>{"cache:boolean", "file:string", "size:size"}));
    std::vector<std::string> machine = query("machine");
    // Must stop the test on a wrong size, since front() and back() need a non-empty vector.
    ASSERT_EQ(machine.size(), 20u);
    EXPECT_EQ(machine.front(), "loadparm:string:Up to 8 chars in set of [A-Za-z0-9. ](lower case "
                               "chars converted to upper case) to pass to machine loader, boot "
                               "manager, and guest kernel");
    EXPECT_EQ(machine.back(), "type:string:emulated machine");

    /* All groups: the last registered first. */
    CommandLineOptionInfoList *all = ymp_query_command_line_options(false, nullptr, &error_abort);
    std::vector<std::string> order;
    for (CommandLineOptionInfoList *l = all; l; l = l->next) {
        std::string name = l->value->option;
        // Other groups may be registered in the process, so just the relative order of these three
        // is compared.
        if (name == "cfgquery" || name == "drive" || name == "machine") {
            order.push_back(name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"machine", "drive", "cfgquery"}));
    yapi_free_CommandLineOptionInfoList(all);

    // Must start as null to show that the call set it. The caller owns the error and frees it.
    Error *err = nullptr;
    EXPECT_EQ(ymp_query_command_line_options(true, "nope", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid option name: nope");
    error_free(err);

    // A table with nothing but its end entry gives the empty list, which is a null pointer.
    const YvorOptDesc empty[] = {{}};
    EXPECT_EQ(query_option_descs(empty), nullptr);
}
