/*
 * Running an independent command-line tool (an oracle) from a test: its
 * standard output and error, and whether it exited with status 0.
 * Header-only, so that any test program can use it.
 */
#ifndef TESTS_COMMON_RUN_TOOL_H
#define TESTS_COMMON_RUN_TOOL_H

#include <string>
#include <vector>

#include <glib.h>

namespace testtool {

struct Tool {
    std::string out; /* standard output, then "\n[stderr] " and standard error */
    int status = -1; /* 0 when the tool exited with status 0 */
};

/* The tool's full path: on PATH, else in /usr/sbin or /sbin (which a
 * non-root PATH may lack); the bare name when it is nowhere. */
inline std::string find_tool(const std::string &name)
{
    char *found = g_find_program_in_path(name.c_str());
    if (found) {
        std::string s = found;
        g_free(found);
        return s;
    }
    for (const char *d : {"/usr/sbin/", "/sbin/"}) {
        std::string p = d + name;
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
            return p;
        }
    }
    return name;
}

/* Runs args[0] (looked up with find_tool) with the other arguments. */
inline Tool run_tool(const std::vector<std::string> &args)
{
    std::vector<std::string> full = args;
    full[0] = find_tool(full[0]);
    std::vector<const char *> argv;
    for (const auto &a : full) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    Tool t;
    char *out = nullptr, *err = nullptr;
    int wait = 0;
    GError *gerr = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr, G_SPAWN_DEFAULT,
                      nullptr, nullptr, &out, &err, &wait, &gerr)) {
        t.out = gerr->message;
        g_error_free(gerr);
        return t;
    }
    t.out = out ? out : "";
    if (err && *err) {
        t.out += std::string("\n[stderr] ") + err;
    }
    g_free(out);
    g_free(err);
    t.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : 1;
    return t;
}

} // namespace testtool

#endif /* TESTS_COMMON_RUN_TOOL_H */
