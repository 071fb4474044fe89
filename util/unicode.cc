/*
 * Decoding one code point of modified UTF-8.
 */
#include "yvor/osdep.h"
#include "yvor/cutils.h"

static bool is_valid_codepoint(uint32_t cp)
{
    if (cp > 0x10FFFF) {
        return false;
    }
    if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) {
        return false; /* noncharacter */
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        return false; /* surrogate */
    }
    return true;
}

int mod_utf8_codepoint(const char *s, size_t n, const char **end)
{
    /* The smallest code point a sequence of 2, 3, 4, 5 or 6 bytes may carry. */
    static const uint32_t min_cp[5] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const unsigned char *p = (const unsigned char *)s;
    int cp;

    if (n == 0 || *p == 0) {
        cp = -1; /* nothing consumed */
    } else if (*p < 0x80) {
        cp = *p++;
    } else if (*p >= 0xFE || *p < 0xC0) {
        cp = -1; /* 0xFE, 0xFF or a stray continuation byte */
        p++;
    } else {
        int len = 0;
        while (*p & (0x80 >> len)) {
            len++;
        }
        yvor_assert(len >= 2 && len <= 6);
        uint32_t val = *p++ & (0x7Fu >> len);
        cp = 0;
        for (int i = 1; i < len; i++) {
            if ((size_t)((const char *)p - s) >= n || (*p & 0xC0) != 0x80) {
                cp = -1;
                break;
            }
            val = (val << 6) | (*p++ & 0x3F);
        }
        if (cp == 0) {
            if (len == 2 && val == 0) {
                cp = 0; /* C0 80: the modified form of NUL */
            } else if (val < min_cp[len - 2] || !is_valid_codepoint(val)) {
                cp = -1;
            } else {
                cp = (int)val;
            }
        }
    }
    *end = (const char *)p;
    return cp;
}
