/* UUIDs: generation, comparison, text form and field byte order. */
#include "yvor/osdep.h"
#include "yvor/uuid.h"

// Creates, compares, prints and parses UUIDs, all working on the same 16 bytes in data. Generation
// fills them with random values, then overwrites the version and variant bits. Parsing checks the
// whole string before it converts any digit, and formatting prints the bytes in index order.
void yvor_uuid_generate(YvorUUID *uuid)
{
    for (int i = 0; i < 4; i++) {
        uint32_t r = g_random_int();
        /* Each value as four bytes, least significant first. */
        uuid->data[i * 4 + 0] = (unsigned char)r;
        uuid->data[i * 4 + 1] = (unsigned char)(r >> 8);
        uuid->data[i * 4 + 2] = (unsigned char)(r >> 16);
        uuid->data[i * 4 + 3] = (unsigned char)(r >> 24);
    }
    /* Variant 10 (RFC 4122) in byte 8, version 4 (random) in byte 6. */
    uuid->data[8] = (unsigned char)((uuid->data[8] & 0x3f) | 0x80);
    // Only the high four bits change: 0xab becomes 0x4b.
    uuid->data[6] = (unsigned char)((uuid->data[6] & 0x0f) | 0x40);
}

bool yvor_uuid_is_null(const YvorUUID *uu)
{
    static const YvorUUID null_uuid = {};
    return yvor_uuid_is_equal(uu, &null_uuid);
}

bool yvor_uuid_is_equal(const YvorUUID *lhv, const YvorUUID *rhv)
{
    return memcmp(lhv->data, rhv->data, sizeof(lhv->data)) == 0;
}

// out must have room for UUID_FMT_LEN + 1 bytes, terminator included.
void yvor_uuid_unparse(const YvorUUID *uuid, char *out)
{
    const unsigned char *uu = uuid->data;
    snprintf(out, UUID_FMT_LEN + 1, UUID_FMT, uu[0], uu[1], uu[2], uu[3], uu[4], uu[5],
             uu[6], uu[7], uu[8], uu[9], uu[10], uu[11], uu[12], uu[13], uu[14], uu[15]);
}

// The caller owns the returned string and releases it with g_free.
char *yvor_uuid_unparse_strdup(const YvorUUID *uuid)
{
    char *out = (char *)g_malloc(UUID_FMT_LEN + 1);
    yvor_uuid_unparse(uuid, out);
    return out;
}

// A short string fails at its terminator, which is neither hyphen nor digit, so nothing beyond it
// is read.
static bool uuid_is_valid(const char *str)
{
    for (int i = 0; i < UUID_FMT_LEN; i++) {
        unsigned char c = (unsigned char)str[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!g_ascii_isxdigit(c)) {
            return false;
        }
    }
    return str[UUID_FMT_LEN] == '\0';
}

// On failure returns -1 and leaves *uuid untouched.
int yvor_uuid_parse(const char *str, YvorUUID *uuid)
{
    if (strnlen(str, UUID_FMT_LEN + 1) != UUID_FMT_LEN || !uuid_is_valid(str)) {
        return -1;
    }
    /* The shape is checked: every other character is a hexadecimal digit. */
    YvorUUID parsed;
    const char *p = str;
    for (int i = 0; i < 16; i++) {
        // Hyphens stand only between whole bytes, so one test before each pair is enough.
        if (*p == '-') {
            p++;
        }
        // "7f" gives 7 << 4 | 15, which is 0x7f.
        parsed.data[i] = (unsigned char)(g_ascii_xdigit_value(p[0]) << 4 |
                                         g_ascii_xdigit_value(p[1]));
        p += 2;
    }
    *uuid = parsed;
    return 0;
}

// Reverses the first three fields in place; a second call restores them.
void yvor_uuid_bswap(YvorUUID *uuid)
{
    yvor_assert(((uintptr_t)uuid & 3) == 0);
    uuid->fields.time_low = GUINT32_SWAP_LE_BE(uuid->fields.time_low);
    uuid->fields.time_mid = GUINT16_SWAP_LE_BE(uuid->fields.time_mid);
    uuid->fields.time_high_and_version =
        GUINT16_SWAP_LE_BE(uuid->fields.time_high_and_version);
}
