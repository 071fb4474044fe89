/*
 * Renders memory through yvor_hexdump into a string and checks the exact text for full, partial
 * and empty input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "yvor/osdep.h"
#include "yvor/buffer.h"

namespace {

std::string dump(const void *buf, size_t size, const char *prefix = "p")
{
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    yvor_hexdump(buf, fp, prefix, size);
    // The stream must be closed before text and len are read, because closing flushes it and sets
    // their final values.
    fclose(fp);
    std::string s(text, len);
    free(text);
    return s;
}

TEST(Hexdump, TwentyBytesGiveAFullAndAPartialLine)
{
    unsigned char buf[20];
    for (int i = 0; i < 20; i++) {
        buf[i] = (unsigned char)(0x3e + i); 
    }
    buf[1] = 0x00;
    buf[2] = 0x7f;
    buf[3] = 0xff;
    // The short line is padded for 12 missing bytes of 3 columns each, plus 4 for gaps, so its
    // text column lines up.
    std::string expected =
        std::string("p: 0000:  3e 00 7f ff  42 43 44 45  46 47 48 49  4a 4b 4c 4d >...BCDEFGHIJKLM\n") +
        "p: 0010:  4e 4f 50 51" + std::string(12 * 3 + 3 + 1, ' ') + "NOPQ\n";
    EXPECT_EQ(dump(buf, sizeof(buf)), expected);
}

TEST(Hexdump, NothingForZeroBytesAndOneLinePerSixteen)
{
    unsigned char buf[48] = {};
    EXPECT_EQ(dump(buf, 0), "");
    std::string s = dump(buf, 48, "pre");
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
    EXPECT_NE(s.find("pre: 0020:  00 00"), std::string::npos);
}

} // namespace
