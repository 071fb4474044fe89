/*
 * Compares keyed digests with published vectors, then checks that one handle can serve several
 * calls, take its input in pieces and refuse an output length that does not fit. The vector table
 * feeds hmac_hex, which makes and frees a handle per digest, while the reuse test keeps a single
 * handle and reads row 1 of the same table by index, so the order of the rows matters. A separate
 * test initialises the library and then draws from its random source.
 */
#include <gtest/gtest.h>

#include <string>

#include "yvor/osdep.h"

#include "crypto/hmac.h"
#include "crypto/init.h"
#include "crypto/random.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

/* RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 is a truncated output). */
struct Rfc4231Case {
    // Held as strings because they carry their own length, so keys and messages of arbitrary byte
    // values keep their full size.
    std::string key, data;
    const char *sha224, *sha256, *sha384, *sha512;
};

std::string bytes_of(size_t n, char c) { return std::string(n, c); }

// Both ends are included: counting(1, 25) gives the 25 bytes 0x01 to 0x19.
std::string counting(size_t from, size_t to)
{
    std::string s;
    for (size_t i = from; i <= to; i++) {
        s += (char)i;
    }
    return s;
}

// ReusableVectorsAndResultRule reads entry 1 by index, so new rows belong after it. The 131-byte
// keys exceed both the 64-byte block of SHA-224/256 and the 128-byte block of SHA-384/512, which
// makes all four algorithms hash the key first.
const Rfc4231Case kRfc4231[] = {
    {bytes_of(20, 0x0b), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
     "faea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"Jefe", "what do ya want for nothing?",
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
     "8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {bytes_of(20, (char)0xaa), bytes_of(50, (char)0xdd),
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b"
     "2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {counting(1, 25), bytes_of(50, (char)0xcd),
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e"
     "6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
     "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {bytes_of(131, (char)0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
     "0c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {bytes_of(131, (char)0xaa),
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5"
     "a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
     "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

std::string hmac_hex(YCryptoHashAlgorithm alg, const std::string &key, const std::string &data)
{
    YCryptoHmac *h = ycrypto_hmac_new(alg, (const uint8_t *)key.data(), key.size(), &error_abort);
    // Starts as null so that a digest call that sets nothing yields an empty string below, and
    // with it a failed comparison, instead of building a std::string from an indeterminate
    // pointer.
    char *hex = nullptr;
    EXPECT_EQ(ycrypto_hmac_digest(h, data.data(), data.size(), &hex, &error_abort), 0);
    std::string s = hex ? hex : "";
    g_free(hex);
    ycrypto_hmac_free(h);
    return s;
}

TEST(Hmac, Rfc4231Vectors)
{
    for (const auto &tc : kRfc4231) {
        // The rows have no names, so the SHA-256 value identifies the failing one.
        SCOPED_TRACE(tc.sha256);
        EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_SHA224, tc.key, tc.data), tc.sha224);
        EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_SHA256, tc.key, tc.data), tc.sha256);
        EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_SHA384, tc.key, tc.data), tc.sha384);
        EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_SHA512, tc.key, tc.data), tc.sha512);
    }
    /* RFC 2202 and RFC 2286 case 1 for the other three. */
    EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_MD5, bytes_of(16, 0x0b), "Hi There"),
              "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_SHA1, bytes_of(20, 0x0b), "Hi There"),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hmac_hex(YCRYPTO_HASH_ALG_RIPEMD160, bytes_of(20, 0x0b), "Hi There"),
              "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668");
}

TEST(Hmac, ReusableVectorsAndResultRule)
{
    const std::string key = "Jefe";
    YCryptoHmac *h = ycrypto_hmac_new(YCRYPTO_HASH_ALG_SHA256, (const uint8_t *)key.data(),
                                      key.size(), &error_abort);
    /* The message split over vectors, with an empty one, twice in a row. */
    char p1[] = "what do ya ", p2[] = "want for nothing?";
    // strlen leaves out the terminating NULs: 11 + 0 + 17 bytes make up the 28-byte message of
    // entry 1, where sizeof would add two bytes and change the digest. The parts are arrays
    // because iov_base is a pointer to non-const.
    struct iovec iov[3] = {{p1, strlen(p1)}, {nullptr, 0}, {p2, strlen(p2)}};
    // The second round matches only if the first digest left the handle keyed and with no message
    // bytes carried over.
    for (int round = 0; round < 2; round++) {
        char *hex = nullptr;
        ASSERT_EQ(ycrypto_hmac_digestv(h, iov, 3, &hex, &error_abort), 0);
        EXPECT_STREQ(hex, kRfc4231[1].sha256);
        g_free(hex);
    }

    uint8_t buf[32];
    // The result pointer is passed by address but already points at buf, with len equal to the
    // 32-byte SHA-256 size. The check below reads buf itself, so it also proves that the digest
    // went into the caller's memory.
    uint8_t *res = buf;
    size_t len = sizeof(buf);
    ASSERT_EQ(ycrypto_hmac_bytesv(h, iov, 3, &res, &len, &error_abort), 0);
    EXPECT_EQ(to_hex(buf, 32), kRfc4231[1].sha256);

    // 20 is not the SHA-256 digest size, so the call has to fail with an error set. A local error
    // is passed because the failure is expected here.
    len = 20;
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_hmac_bytesv(h, iov, 3, &res, &len, &err), -1);
    ASSERT_NE(err, nullptr);
    error_free(err);
    ycrypto_hmac_free(h);
    ycrypto_hmac_free(nullptr);

    EXPECT_TRUE(ycrypto_hmac_supports(YCRYPTO_HASH_ALG_RIPEMD160));
    EXPECT_FALSE(ycrypto_hmac_supports(YCRYPTO_HASH_ALG__MAX));
}

TEST(Random, FillsBuffersAndInitSucceeds)
{
    ASSERT_EQ(ycrypto_init(&error_abort), 0);
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(ycrypto_random_bytes(a, sizeof(a), &error_abort), 0);
    ASSERT_EQ(ycrypto_random_bytes(b, sizeof(b), &error_abort), 0);
    // Two independent 64-byte draws agree with probability 2^-512. A source that wrote nothing
    // would leave both arrays zero and fail here.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    // 64 bytes print as 128 hex digits. This catches a first buffer left untouched even when the
    // second one was filled.
    EXPECT_NE(to_hex(a, 64), std::string(128, '0'));
    // A request for no bytes counts as success.
    EXPECT_EQ(ycrypto_random_bytes(a, 0, &error_abort), 0);
}

} // namespace
