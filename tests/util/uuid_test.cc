/*
 * Checks UUID parsing, byte swapping, text output and generation against each other. Text is
 * parsed into 16 bytes in the order it is written, and unparsing takes that same order. Swapping
 * is a separate step that makes the leading fields usable as host numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "yvor/osdep.h"
#include "yvor/uuid.h"

namespace {

/* The example identifier of RFC 4122 (a time-based, version 1 UUID). */
constexpr const char *RFC4122_EXAMPLE = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

TEST(Uuid, ParseFollowsTheRfc4122ByteLayout)
{
    YvorUUID uuid;
    ASSERT_EQ(yvor_uuid_parse(RFC4122_EXAMPLE, &uuid), 0);
    const unsigned char bytes[16] = {0xf8, 0x1d, 0x4f, 0xae, 0x7d, 0xec, 0x11, 0xd0,
                                     0xa7, 0x65, 0x00, 0xa0, 0xc9, 0x1e, 0x6b, 0xf6};
    EXPECT_EQ(memcmp(uuid.data, bytes, 16), 0);
    // The byte is 0xa7, binary 10100111, so its top two bits give 2.
    EXPECT_EQ(uuid.fields.clock_seq_and_reserved >> 6, 2); /* variant 10 */
    EXPECT_EQ(uuid.fields.clock_seq_low, 0x65);
    EXPECT_EQ(uuid.fields.node[0], 0x00);
    EXPECT_EQ(uuid.fields.node[5], 0xf6);

    /* Swapped, the first three fields read as host numbers. */
    yvor_uuid_bswap(&uuid);
    EXPECT_EQ(uuid.fields.time_low, 0xf81d4faeu);
    EXPECT_EQ(uuid.fields.time_mid, 0x7dec);
    EXPECT_EQ(uuid.fields.time_high_and_version, 0x11d0);
    EXPECT_EQ(uuid.fields.time_high_and_version >> 12, 1); /* version 1 */
    // A second swap undoes the first. Unparse expects parsed byte order; without this, a
    // little-endian host would print the first group as ae4f1df8.
    yvor_uuid_bswap(&uuid);

    char text[UUID_FMT_LEN + 1];
    yvor_uuid_unparse(&uuid, text);
    EXPECT_STREQ(text, RFC4122_EXAMPLE);
}

TEST(Uuid, ParseChecksTheShapeAndAcceptsUpperCase)
{
    YvorUUID uuid;
    ASSERT_EQ(yvor_uuid_parse("F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6", &uuid), 0);
    char *text = yvor_uuid_unparse_strdup(&uuid);
    EXPECT_STREQ(text, RFC4122_EXAMPLE);
    g_free(text);

    const char *bad[] = {
        "f81d4fae-7dec-11d0-a765-00a0c91e6bg6",  /* 'g' */
        "f81d4fa-e7dec-11d0-a765-00a0c91e6bf6",  /* '-' moved by one */
        "f81d4fae-7dec-11d0-a765-00a0c91e6bf",   /* 35 characters */
        "f81d4fae-7dec-11d0-a765-00a0c91e6bf66", /* 37 characters */
        " f81d4fae-7dec-11d0-a765-00a0c91e6bf",  /* blank instead of a digit */
        "f81d4fae-7dec-11d0-a765+00a0c91e6bf6",
        "",
    };
    for (const char *s : bad) {
        // Starting from zero lets the null check below show that a refused string leaves no
        // partial bytes behind.
        YvorUUID u = {};
        EXPECT_EQ(yvor_uuid_parse(s, &u), -1) << s;
        EXPECT_TRUE(yvor_uuid_is_null(&u)) << s;
    }
}

TEST(Uuid, GeneratedUuidsAreRandomVersion4)
{
    YvorUUID a, b;
    yvor_uuid_generate(&a);
    yvor_uuid_generate(&b);
    EXPECT_FALSE(yvor_uuid_is_equal(&a, &b));
    EXPECT_FALSE(yvor_uuid_is_null(&a));
    for (YvorUUID *u : {&a, &b}) {
        char text[UUID_FMT_LEN + 1];
        yvor_uuid_unparse(u, text);
        EXPECT_EQ(strlen(text), 36u);
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), the version digit.
        EXPECT_EQ(text[14], '4') << text;
        // Index 19 opens the fourth group; variant bits 10 leave only 8, 9, a or b there.
        EXPECT_NE(strchr("89ab", text[19]), nullptr) << text;
        YvorUUID back;
        ASSERT_EQ(yvor_uuid_parse(text, &back), 0);
        EXPECT_TRUE(yvor_uuid_is_equal(u, &back));
    }
    YvorUUID zero = {};
    EXPECT_TRUE(yvor_uuid_is_null(&zero));
}

TEST(UuidDeathTest, SwapNeedsFourByteAlignment)
{
    // With the array aligned to 4, raw + 1 is surely misaligned, and 20 bytes still hold the 16
    // from there.
    alignas(4) unsigned char raw[20] = {};
    EXPECT_DEATH(yvor_uuid_bswap(reinterpret_cast<YvorUUID *>(raw + 1)), "Assertion");
}

} // namespace
