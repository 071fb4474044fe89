/*
 * Whole host files as strings, for the directory-as-FAT tests.
 */
#ifndef TESTS_VVFAT_HOST_FILES_H
#define TESTS_VVFAT_HOST_FILES_H

#include <gtest/gtest.h>

#include <glib.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vvfattest {

inline void write_file(const std::string &path, const std::string &data)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), (gssize)data.size(), nullptr))
        << path;
}

/* The file's bytes, or "<missing>". */
inline std::string read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(data, len);
    g_free(data);
    return s;
}

/* The runs (offset, length) of the 512-byte sectors where the first len
 * bytes of a and b differ. */
inline std::vector<std::pair<int64_t, int64_t>> changed_runs(const uint8_t *a, const uint8_t *b,
                                                            int64_t len)
{
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (int64_t off = 0; off + 512 <= len; off += 512) {
        if (memcmp(a + off, b + off, 512) == 0) {
            continue;
        }
        if (!runs.empty() && runs.back().first + runs.back().second == off) {
            runs.back().second += 512;
        } else {
            runs.push_back({off, 512});
        }
    }
    return runs;
}

} // namespace vvfattest

#endif /* TESTS_VVFAT_HOST_FILES_H */
