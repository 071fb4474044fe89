/*
 * The misc schema module where it is used: a command-line option description
 * with its parameter list, written out and read back.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi-gen/helpers.h"
#include "yapi/yapi-visit-misc.h"

namespace {

using namespace yapi_test;

// Puts one heap-allocated cell in front of next and returns it as the new head, so a list is built
// from its last element to its first. A null help or def clears the matching has_ flag, and
// g_strdup(nullptr) gives null, so flag and pointer agree.
CommandLineParameterInfoList *prepend(CommandLineParameterInfoList *next, const char *name,
                                      CommandLineParameterType type, const char *help,
                                      const char *def)
{
    CommandLineParameterInfo *p = g_new0(CommandLineParameterInfo, 1);
    p->name = g_strdup(name);
    p->type = type;
    p->has_help = help != nullptr;
    p->help = g_strdup(help);
    p->has_y_default = def != nullptr;
    p->y_default = g_strdup(def);
    CommandLineParameterInfoList *cell = g_new0(CommandLineParameterInfoList, 1);
    cell->value = p;
    cell->next = next;
    return cell;
}

TEST(SchemaMisc, CommandLineOptionInfoRoundTrip)
{
    static const char json[] =
        R"({"option": "trace", "parameters": [
              {"name": "enable", "type": "string", "help": "events to enable"},
              {"name": "file", "type": "string", "default": "trace.log"},
              {"name": "size", "type": "size", "help": "bytes", "default": "1M"},
              {"name": "on", "type": "boolean"}]})";

    // Added in reverse: "on" goes in first and ends up last, which gives enable, file, size, on as
    // in the JSON array.
    CommandLineParameterInfoList *params = nullptr;
    params = prepend(params, "on", COMMAND_LINE_PARAMETER_TYPE_BOOLEAN, nullptr, nullptr);
    params = prepend(params, "size", COMMAND_LINE_PARAMETER_TYPE_SIZE, "bytes", "1M");
    params = prepend(params, "file", COMMAND_LINE_PARAMETER_TYPE_STRING, nullptr, "trace.log");
    params = prepend(params, "enable", COMMAND_LINE_PARAMETER_TYPE_STRING, "events to enable",
                     nullptr);
    // The whole tree is on the heap, texts included, because yapi_free_CommandLineOptionInfo
    // releases it at the end. From here info owns params.
    CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
    info->option = g_strdup("trace");
    info->parameters = params;
    EXPECT_TRUE(writes(info, visit_type_CommandLineOptionInfo, json));

    CommandLineOptionInfo *back = read_ok(json, visit_type_CommandLineOptionInfo);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->option, "trace");
    CommandLineParameterInfoList *a = info->parameters, *b = back->parameters;
    // The loop ends with the shorter list, so only the two null checks after it show that both
    // have the same length.
    for (; a && b; a = a->next, b = b->next) {
        EXPECT_STREQ(b->value->name, a->value->name);
        EXPECT_EQ(b->value->type, a->value->type) << a->value->name;
        EXPECT_EQ(b->value->has_help, a->value->has_help) << a->value->name;
        // EXPECT_STREQ takes two null pointers as equal, which is what a parameter without help,
        // such as "file", needs.
        EXPECT_STREQ(b->value->help, a->value->help);
        EXPECT_EQ(b->value->has_y_default, a->value->has_y_default) << a->value->name;
        EXPECT_STREQ(b->value->y_default, a->value->y_default);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(writes(back, visit_type_CommandLineOptionInfo, json));

    /* The parameter list alone goes with every cell and its texts (the leak
     * checker watches); a null list is ignored. */
    yapi_free_CommandLineParameterInfoList(back->parameters);
    // Without this, freeing back below would reach the cells that were just released.
    back->parameters = nullptr;
    yapi_free_CommandLineParameterInfoList(nullptr);
    yapi_free_CommandLineOptionInfo(back);
    yapi_free_CommandLineOptionInfo(info);
}

} // namespace
