/*
 * Checks the hash API against published digests through its hex, base64 and raw-byte forms. The
 * forms that return strings allocate them, and the tests release them with g_free. Raw output
 * works in two ways: a null pointer with length 0 asks for a new buffer, while a preset pointer
 * and length make the call write into the caller's memory. Failed calls must return -1, set an
 * error and leave the outputs as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "yvor/osdep.h"

#include "crypto/hash.h"

namespace {

/* FIPS 180 / RFC 1321 / RIPEMD-160 digests of "abc". */
struct HashVector {
    YCryptoHashAlgorithm alg;
    size_t len;
    const char *hex_abc;
};

const HashVector kAbcVectors[] = {
    {YCRYPTO_HASH_ALG_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
    {YCRYPTO_HASH_ALG_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {YCRYPTO_HASH_ALG_SHA224, 28, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {YCRYPTO_HASH_ALG_SHA256, 32,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {YCRYPTO_HASH_ALG_SHA384, 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
     "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {YCRYPTO_HASH_ALG_SHA512, 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {YCRYPTO_HASH_ALG_RIPEMD160, 20, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
};

TEST(Hash, KnownDigestsOfAbcInVectorsWithAnEmptyOne)
{
    // Writable arrays are used because iov_base is not a pointer to const. The lengths 2 and 1
    // leave out the terminating zeros, so the pieces join to exactly "abc", with an empty null
    // piece in between.
    char a[] = "ab", c[] = "c";
    struct iovec iov[3] = {{a, 2}, {nullptr, 0}, {c, 1}};
    for (const auto &v : kAbcVectors) {
        SCOPED_TRACE(v.hex_abc);
        EXPECT_TRUE(ycrypto_hash_supports(v.alg));
        EXPECT_EQ(ycrypto_hash_digest_len(v.alg), v.len);
        char *hex = nullptr;
        ASSERT_EQ(ycrypto_hash_digestv(v.alg, iov, 3, &hex, &error_abort), 0);
        EXPECT_STREQ(hex, v.hex_abc);
        g_free(hex);

        // Both values are reset for each algorithm. A pointer left over from the previous round
        // would be taken as a buffer to fill.
        uint8_t *raw = nullptr;
        size_t rawlen = 0;
        ASSERT_EQ(ycrypto_hash_bytes(v.alg, "abc", 3, &raw, &rawlen, &error_abort), 0);
        ASSERT_EQ(rawlen, v.len);
        char *rawhex = g_strdup("");
        for (size_t i = 0; i < rawlen; i++) {
            // Each step builds a longer string from the old one, so the old one can be freed only
            // after the new one exists.
            char *t = g_strdup_printf("%s%02x", rawhex, raw[i]);
            g_free(rawhex);
            rawhex = t;
        }
        EXPECT_STREQ(rawhex, v.hex_abc);
        g_free(rawhex);
        g_free(raw);
    }
}

TEST(Hash, HexOfEmptyAndBase64Forms)
{
    char *hex = nullptr;
    ASSERT_EQ(ycrypto_hash_digest(YCRYPTO_HASH_ALG_SHA256, "", 0, &hex, &error_abort), 0);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    g_free(hex);

    char *b64 = nullptr;
    ASSERT_EQ(ycrypto_hash_base64(YCRYPTO_HASH_ALG_SHA1, "abc", 3, &b64, &error_abort), 0);
    // The 20-byte digest is six groups of three bytes plus two left over, which gives 28
    // characters with one padding sign.
    EXPECT_STREQ(b64, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    g_free(b64);
}

TEST(Hash, PresetResultLength)
{
    uint8_t buf[64];
    // The 0xAA fill marks bytes that were not written. buf[32], just past the digest, must still
    // hold it after the call.
    memset(buf, 0xAA, sizeof(buf));
    uint8_t *res = buf;
    size_t len = 32;
    ASSERT_EQ(ycrypto_hash_bytes(YCRYPTO_HASH_ALG_SHA256, "", 0, &res, &len, &error_abort), 0);
    EXPECT_EQ(res, buf);
    EXPECT_EQ(buf[0], 0xe3);
    EXPECT_EQ(buf[31], 0x55);
    EXPECT_EQ(buf[32], 0xAA);

    /* Too small and too large are both refused, leaving the buffer alone. */
    for (size_t bad : {size_t(20), size_t(64)}) {
        memset(buf, 0xAA, sizeof(buf));
        len = bad;
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_hash_bytes(YCRYPTO_HASH_ALG_SHA256, "x", 1, &res, &len, &err), -1);
        ASSERT_NE(err, nullptr);
        error_free(err);
        EXPECT_EQ(len, bad);
        EXPECT_EQ(buf[0], 0xAA);
    }
}

TEST(Hash, UnknownAlgorithm)
{
    EXPECT_FALSE(ycrypto_hash_supports(YCRYPTO_HASH_ALG__MAX));
    EXPECT_FALSE(ycrypto_hash_supports((YCryptoHashAlgorithm)100));
    Error *err = nullptr;
    char *hex = nullptr;
    EXPECT_EQ(ycrypto_hash_digest(YCRYPTO_HASH_ALG__MAX, "a", 1, &hex, &err), -1);
    ASSERT_NE(err, nullptr);
    // The number in the message is the value of YCRYPTO_HASH_ALG__MAX, so adding an algorithm
    // changes this text.
    EXPECT_STREQ(error_get_pretty(err), "Unknown hash algorithm 7");
    error_free(err);
    EXPECT_EQ(hex, nullptr);
}

} // namespace
