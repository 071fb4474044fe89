/*
 * Checks the splitter by inverting it: a key is encoded into many stripes, decoded back and
 * compared, then decoded again after one bit of the split data has changed. A fixed two-stripe
 * input pins the exact merge result, which a round trip alone could not do. The last test feeds
 * bad parameters to both directions and expects -1 with an error set.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include "crypto/afsplit.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

TEST(AfSplit, RoundTripAndSingleStripe)
{
    Bytes key(32);
    for (size_t i = 0; i < key.size(); i++) {
        key[i] = (uint8_t)(i * 3 + 1);
    }
    const uint32_t stripes = 4000;
    // The split form takes blocklen * stripes bytes, here 32 * 4000 = 128000.
    Bytes split(key.size() * stripes), back(key.size());
    ASSERT_EQ(ycrypto_afsplit_encode(YCRYPTO_HASH_ALG_SHA256, key.size(), stripes, key.data(),
                                     split.data(), &error_abort),
              0);
    ASSERT_EQ(ycrypto_afsplit_decode(YCRYPTO_HASH_ALG_SHA256, key.size(), stripes, split.data(),
                                     back.data(), &error_abort),
              0);
    EXPECT_EQ(back, key);
    /* Every stripe matters. */
    split[12345] ^= 1;
    ASSERT_EQ(ycrypto_afsplit_decode(YCRYPTO_HASH_ALG_SHA256, key.size(), stripes, split.data(),
                                     back.data(), &error_abort),
              0);
    EXPECT_NE(back, key);

    // With one stripe there is nothing to mix in, so the output must equal the key whatever the
    // hash.
    Bytes one(key.size());
    ASSERT_EQ(ycrypto_afsplit_encode(YCRYPTO_HASH_ALG_SHA1, key.size(), 1, key.data(),
                                     one.data(), &error_abort),
              0);
    EXPECT_EQ(one, key);
}

/* A 40-byte block diffuses as a 32-byte and an 8-byte chunk under sha256,
 * with big-endian chunk indexes; expected value from an independent Python
 * computation of the merge. */
TEST(AfSplit, MergeKnownAnswer)
{
    Bytes in(80);
    for (size_t i = 0; i < 40; i++) {
        // The casts wrap modulo 256: at i = 39 the two values are 276 and 512, stored as 20 and 0.
        in[i] = (uint8_t)(i * 7 + 3);
        in[40 + i] = (uint8_t)(i * 13 + 5);
    }
    Bytes out(40);
    ASSERT_EQ(ycrypto_afsplit_decode(YCRYPTO_HASH_ALG_SHA256, 40, 2, in.data(), out.data(),
                                     &error_abort),
              0);
    EXPECT_EQ(to_hex(out), "7dd4735425639b0f1307f9a3a3f060c329a07527a85400635c42d1eae3330862"
                           "a03a541fb5a61e16");
}

TEST(AfSplit, RefusesZeroStripesAndOverflow)
{
    uint8_t buf[64] = {};
    struct Case {
        size_t blocklen;
        uint32_t stripes;
        YCryptoHashAlgorithm hash;
    } cases[] = {
        {32, 0, YCRYPTO_HASH_ALG_SHA256},
        {SIZE_MAX / 2, 4, YCRYPTO_HASH_ALG_SHA256},
        {32, 2, (YCryptoHashAlgorithm)7},
    };
    for (const auto &tc : cases) {
        for (bool encode : {true, false}) {
            Error *err = nullptr;
            int ret = encode ? ycrypto_afsplit_encode(tc.hash, tc.blocklen, tc.stripes, buf, buf,
                                                      &err)
                             : ycrypto_afsplit_decode(tc.hash, tc.blocklen, tc.stripes, buf, buf,
                                                      &err);
            EXPECT_EQ(ret, -1);
            ASSERT_NE(err, nullptr);
            error_free(err);
        }
    }
}

} // namespace
