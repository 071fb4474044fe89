/*
 * Checks the initialization vectors that are derived from sector numbers, for the two plain
 * generators and for ESSIV. Tables of sectors and expected hex go through ivgen_hex, which creates
 * a generator, computes one vector and frees it again. The last test works on the handle directly,
 * to read back its settings and to match the messages of creations that must fail.
 */
#include <gtest/gtest.h>

#include "yvor/osdep.h"

#include "crypto/ivgen.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

std::string ivgen_hex(YCryptoIVGenAlgorithm alg, YCryptoCipherAlgorithm cipher,
                      YCryptoHashAlgorithm hash, const Bytes &key, uint64_t sector, size_t niv)
{
    YCryptoIVGen *g = ycrypto_ivgen_new(alg, cipher, hash, key.data(), key.size(), &error_abort);
    // Filled with 0xee so that a byte the generator does not write shows up as "ee". The zero
    // padding expected by the tables therefore has to be written by the generator.
    Bytes iv(niv, 0xee);
    EXPECT_EQ(ycrypto_ivgen_calculate(g, sector, iv.data(), niv, &error_abort), 0);
    ycrypto_ivgen_free(g);
    return to_hex(iv);
}

TEST(IVGen, PlainAndPlain64)
{
    struct Case {
        uint64_t sector;
        size_t niv;
        // Both are little-endian; plain keeps only the low 32 bits of the sector and plain64 keeps
        // all 64. Sector 2^32 + 1 thus gives 01 followed by zeros for plain, the same as sector 1,
        // but 01000000 01000000 and zeros for plain64. A vector shorter than the number takes its
        // low bytes: with niv 2 both give 0807.
        const char *plain, *plain64;
    } cases[] = {
        {0, 16, "00000000000000000000000000000000", "00000000000000000000000000000000"},
        {1, 16, "01000000000000000000000000000000", "01000000000000000000000000000000"},
        {0x12345678, 16, "78563412000000000000000000000000", "78563412000000000000000000000000"},
        {(1ull << 32) + 1, 16, "01000000000000000000000000000000",
         "01000000010000000000000000000000"},
        {UINT64_MAX, 16, "ffffffff000000000000000000000000", "ffffffffffffffff0000000000000000"},
        {0x0102030405060708ull, 8, "0807060500000000", "0807060504030201"},
        {0x0102030405060708ull, 2, "0807", "0807"},
    };
    for (const auto &tc : cases) {
        // The last two rows share a sector, so only the expected text tells them apart in a
        // failure.
        SCOPED_TRACE(tc.sector);
        EXPECT_EQ(ivgen_hex(YCRYPTO_IVGEN_ALG_PLAIN, YCRYPTO_CIPHER_ALG_AES_128,
                            YCRYPTO_HASH_ALG_SHA256, {}, tc.sector, tc.niv),
                  tc.plain);
        EXPECT_EQ(ivgen_hex(YCRYPTO_IVGEN_ALG_PLAIN64, YCRYPTO_CIPHER_ALG_AES_128,
                            YCRYPTO_HASH_ALG_SHA256, {}, tc.sector, tc.niv),
                  tc.plain64);
    }
}

/* Expected values: AES-ECB under SHA-256(key) of LE64(sector) || zeros,
 * computed independently with Python's hashlib and cryptography. */
TEST(IVGen, Essiv)
{
    Bytes key16(16), key32(32);
    for (size_t i = 0; i < 32; i++) {
        // One loop fills both keys, 00 to 0f and 00 to 1f; the guard keeps the index inside the
        // 16-byte one.
        if (i < 16) {
            key16[i] = (uint8_t)i;
        }
        key32[i] = (uint8_t)i;
    }
    struct Case {
        YCryptoCipherAlgorithm cipher;
        // Points at one of the two local keys, which outlive the table.
        const Bytes *key;
        uint64_t sector;
        const char *iv;
    } cases[] = {
        {YCRYPTO_CIPHER_ALG_AES_128, &key16, 0, "e0e8bb021440973313caa5bdc100f8f0"},
        {YCRYPTO_CIPHER_ALG_AES_128, &key16, 1, "d48371b2a19453881c7a2d062d0b6546"},
        {YCRYPTO_CIPHER_ALG_AES_128, &key16, (1ull << 32) + 1, "d0039c536c749a26becc49779aadf5f7"},
        {YCRYPTO_CIPHER_ALG_AES_128, &key16, UINT64_MAX, "84b5253a275d8889fac3e25997759f78"},
        {YCRYPTO_CIPHER_ALG_AES_256, &key32, 0, "a73d5fb0e4041090ca6dc1b820cdaf51"},
        {YCRYPTO_CIPHER_ALG_AES_256, &key32, (1ull << 32) + 1, "d4c6a780bfe2b87d88b87658fe0be242"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.iv);
        EXPECT_EQ(ivgen_hex(YCRYPTO_IVGEN_ALG_ESSIV, tc.cipher, YCRYPTO_HASH_ALG_SHA256, *tc.key,
                            tc.sector, 16),
                  tc.iv);
    }
    /* A shorter IV takes the first bytes. */
    EXPECT_EQ(ivgen_hex(YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_CIPHER_ALG_AES_128,
                        YCRYPTO_HASH_ALG_SHA256, key16, 1, 4),
              "d48371b2");
    /* An IV longer than the cipher block (CAST-128: 8 bytes) ends in zeros. */
    std::string cast = ivgen_hex(YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_CIPHER_ALG_CAST5_128,
                                 YCRYPTO_HASH_ALG_SHA256, key16, 7, 16);
    // 16 hex digits are 8 bytes, so this is the half beyond the cipher block. Because of the 0xee
    // fill in ivgen_hex, it reads as zeros only if they were written.
    EXPECT_EQ(cast.substr(16), "0000000000000000");
    // The first half must not be sector 7 in plain little-endian form, which would mean that the
    // block was not encrypted.
    EXPECT_NE(cast.substr(0, 16), "0700000000000000");
}

TEST(IVGen, AccessorsAndErrors)
{
    // Parentheses matter: sixteen bytes of value 1, where braces would make a vector of two
    // elements.
    Bytes key(16, 1);
    YCryptoIVGen *g = ycrypto_ivgen_new(YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_CIPHER_ALG_AES_128,
                                        YCRYPTO_HASH_ALG_MD5, key.data(), key.size(),
                                        &error_abort);
    EXPECT_EQ(ycrypto_ivgen_get_algorithm(g), YCRYPTO_IVGEN_ALG_ESSIV);
    EXPECT_EQ(ycrypto_ivgen_get_cipher(g), YCRYPTO_CIPHER_ALG_AES_128);
    EXPECT_EQ(ycrypto_ivgen_get_hash(g), YCRYPTO_HASH_ALG_MD5);
    ycrypto_ivgen_free(g);
    ycrypto_ivgen_free(nullptr);

    struct Case {
        YCryptoIVGenAlgorithm alg;
        YCryptoCipherAlgorithm cipher;
        YCryptoHashAlgorithm hash;
        // Compared as a whole, so a change to the wording of a message has to be made here too.
        const char *msg;
    } cases[] = {
        {(YCryptoIVGenAlgorithm)3, YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_HASH_ALG_SHA256,
         "Unknown block IV generator algorithm 3"},
        /* md5 gives 16 bytes where aes-256 needs 32. */
        {YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_HASH_ALG_MD5,
         "Cipher key length 16 should be 32"},
        {YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_CIPHER_ALG_AES_128, (YCryptoHashAlgorithm)9,
         "Unknown hash algorithm 9"},
        {YCRYPTO_IVGEN_ALG_ESSIV, (YCryptoCipherAlgorithm)12, YCRYPTO_HASH_ALG_SHA256,
         "Cipher algorithm 12 out of range"},
    };
    for (const auto &tc : cases) {
        // Assigned inside the lambda through its reference capture. After a refused creation it
        // has to be null, so there is nothing to free.
        YCryptoIVGen *bad = nullptr;
        EXPECT_EQ(error_of([&](Error **errp) {
                      bad = ycrypto_ivgen_new(tc.alg, tc.cipher, tc.hash, key.data(), key.size(),
                                              errp);
                  }),
                  tc.msg);
        EXPECT_EQ(bad, nullptr);
    }
}

} // namespace
