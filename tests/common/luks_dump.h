/*
 * Reading what cryptsetup's luksDump prints for a LUKS version 1 volume:
 * its "Key: value" lines and the volume key of --dump-volume-key.
 */
#ifndef TESTS_COMMON_LUKS_DUMP_H
#define TESTS_COMMON_LUKS_DUMP_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testtool {

/* "Key: value" lines, keyed by the text before the colon without its
 * leading blanks; the lines indented below "Key Slot N: STATE" become
 * "Key Slot N <key>". The first line of a key wins. */
std::map<std::string, std::string> parse_luks_dump(const std::string &text);

/* The hex bytes after "MK dump:" and on its indented continuation lines;
 * empty when the text has none. */
std::vector<uint8_t> parse_luks_key_dump(const std::string &text);

} // namespace testtool

#endif /* TESTS_COMMON_LUKS_DUMP_H */
