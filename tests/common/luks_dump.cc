/*
 * Both parsers walk the text line by line with getline and carry state between lines: the current
 * key slot in one, whether the dump has begun in the other.
 */
#include "common/luks_dump.h"

#include <sstream>

namespace testtool {

std::map<std::string, std::string> parse_luks_dump(const std::string &text)
{
    std::map<std::string, std::string> m;
    std::string slot;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool indented = !line.empty() && line[0] == '\t';
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(" \t"));
        std::string value = line.substr(colon + 1);
        // A value of blanks only becomes empty: find_last_not_of gives npos, and npos + 1 wraps to
        // 0.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // After "Key Slot 0: ENABLED", a tabbed "Iterations: 5" is stored as "Key Slot 0
        // Iterations".
        if (key.rfind("Key Slot ", 0) == 0) {
            slot = key;
        } else if (indented && !slot.empty()) {
            key = slot + " " + key;
        }
        if (!m.count(key)) {
            m[key] = value;
        }
    }
    return m;
}

std::vector<uint8_t> parse_luks_key_dump(const std::string &text)
{
    std::vector<uint8_t> key;
    size_t at = text.find("MK dump:");
    if (at == std::string::npos) {
        return key;
    }
    std::istringstream in(text.substr(at + 8));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // The first line is the rest of the marker's own line, so it is exempt from the tab test.
        if (!first && (line.empty() || line[0] != '\t')) {
            break;
        }
        first = false;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            key.push_back((uint8_t)std::stoul(w, nullptr, 16));
        }
    }
    return key;
}

} // namespace testtool
