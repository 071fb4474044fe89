// ARCHITECTURE.md stays a true map: every source file of the library's
// folders is named in it, and every file it names exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = YVOR_SOURCE_DIR;

// The folders whose every .cc and .h the map has to name.
const char *const kMappedFolders[] = {"block", "io", "nbd", "scsi", "crypto", "util", "win32"};

std::string read_map()
{
    std::ifstream in(kRoot / "ARCHITECTURE.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every `folder/.../name.ext` in backquotes; names with placeholders such
// as `block/<name>.cc` are patterns, not files.
std::set<std::string> named_paths(const std::string &map)
{
    static const std::regex quoted("`([A-Za-z0-9_./-]+/[A-Za-z0-9_.-]+\\.[a-z]+)`");
    std::set<std::string> out;
    for (std::sregex_iterator it(map.begin(), map.end(), quoted), end; it != end; ++it) {
        out.insert((*it)[1].str());
    }
    return out;
}

TEST(ArchitectureMap, NamesEverySourceFileOfTheLibraryFolders)
{
    const std::string map = read_map();
    ASSERT_FALSE(map.empty()) << "ARCHITECTURE.md not found under " << kRoot;
    const std::set<std::string> named = named_paths(map);
    std::string missing;
    for (const char *folder : kMappedFolders) {
        for (const auto &entry : fs::directory_iterator(kRoot / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) {
                continue;
            }
            const std::string rel = std::string(folder) + "/" + entry.path().filename().string();
            if (!named.count(rel)) {
                missing += "\n  " + rel;
            }
        }
    }
    EXPECT_TRUE(missing.empty()) << "source files missing from ARCHITECTURE.md:" << missing;
}

TEST(ArchitectureMap, NamesOnlyFilesThatExist)
{
    const std::string map = read_map();
    ASSERT_FALSE(map.empty()) << "ARCHITECTURE.md not found under " << kRoot;
    std::string gone;
    for (const std::string &rel : named_paths(map)) {
        // Headers are named the way code includes them, relative to include/.
        if (!fs::exists(kRoot / rel) && !fs::exists(kRoot / "include" / rel)) {
            gone += "\n  " + rel;
        }
    }
    EXPECT_TRUE(gone.empty()) << "ARCHITECTURE.md names files that do not exist:" << gone;
}

} // namespace
