/*
 * Test helpers: the descriptors this process has open on a file, read from
 * /proc (which opens nothing on the file itself).
 */
#ifndef TESTS_FILE_PROTOCOL_DESCRIPTORS_H
#define TESTS_FILE_PROTOCOL_DESCRIPTORS_H

#include <dirent.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* Flags of the host descriptors this process has on `file`. */
inline std::vector<int> descriptor_flags(const std::string &file)
{
    std::vector<int> flags;
    g_autofree char *real = realpath(file.c_str(), nullptr);
    DIR *d = opendir("/proc/self/fd");
    if (!d || !real) {
        if (d) {
            closedir(d);
        }
        return flags;
    }
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.') {
            continue;
        }
        std::string link = std::string("/proc/self/fd/") + de->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        if (strcmp(target, real) != 0) {
            continue;
        }
        std::string info = std::string("/proc/self/fdinfo/") + de->d_name;
        g_autofree char *text = nullptr;
        if (!g_file_get_contents(info.c_str(), &text, nullptr, nullptr)) {
            continue;
        }
        const char *f = strstr(text, "flags:");
        if (!f) {
            continue;
        }
        flags.push_back((int)strtol(f + 6, nullptr, 8));
    }
    closedir(d);
    return flags;
}

/* Waits until this process has at most n descriptors of `file` left: the
 * thread of a native transfer lets go of the file just after its
 * completion has been seen, so a close can finish a moment after it
 * returned. */
inline bool wait_descriptors(const std::string &file, size_t n = 0)
{
    for (int i = 0; i < 100000; i++) {
        if (descriptor_flags(file).size() <= n) {
            return true;
        }
        g_usleep(100);
    }
    return false;
}

} // namespace

#endif
