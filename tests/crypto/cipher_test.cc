/*
 * Tests the cipher API in layers, each resting on the one before. Published single-block answers
 * establish ECB, then ECB serves as the building block for small reference versions of CBC, CTR
 * and XTS, against which the algorithm and mode combinations are compared. Published mode vectors
 * check the chaining independently of those references. A cipher object keeps its IV state between
 * calls, so the tests set the IV again before each fresh pass and leave it alone where
 * continuation is being checked. Error texts, length tables and the bare XTS routine with partial
 * blocks complete the set.
 */
#include <gtest/gtest.h>

#include <nettle/aes.h>

#include "yvor/osdep.h"

#include "crypto/cipher.h"
#include "crypto/xts.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

/* Deterministic filler for keys, IVs and data. */
Bytes pattern(size_t n, uint32_t seed)
{
    // The generator works modulo 2^32 and its low bits repeat after short periods, so bits 16 to
    // 23 are taken instead. The same seed gives the same bytes, and a shorter result is a prefix
    // of a longer one.
    Bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245u + 12345u;
        x = (uint8_t)(seed >> 16);
    }
    return b;
}

// Owns the cipher and frees it at scope end, also when a failed ASSERT returns early from the
// test. Copying is deleted because two owners would free the same pointer twice.
struct CipherPtr {
    YCryptoCipher *c;
    explicit CipherPtr(YCryptoCipher *cipher) : c(cipher) {}
    ~CipherPtr() { ycrypto_cipher_free(c); }
    CipherPtr(const CipherPtr &) = delete;
    CipherPtr &operator=(const CipherPtr &) = delete;
};

// For keys that must be accepted. Refused keys are tested by calling ycrypto_cipher_new directly,
// so that the error can be read.
YCryptoCipher *make(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode, const Bytes &key)
{
    return ycrypto_cipher_new(alg, mode, key.data(), key.size(), &error_abort);
}

// Output goes to a separate buffer, so in-place use needs its own calls. Each run moves the IV
// state of c forward in the chained modes, which means two runs in a row behave like one longer
// run.
Bytes run(YCryptoCipher *c, const Bytes &in, bool encrypt)
{
    Bytes out(in.size());
    int ret = encrypt ? ycrypto_cipher_encrypt(c, in.data(), out.data(), in.size(), &error_abort)
                      : ycrypto_cipher_decrypt(c, in.data(), out.data(), in.size(), &error_abort);
    // EXPECT is needed here because a failing ASSERT executes a plain return, which does not
    // compile in a function that returns a value.
    EXPECT_EQ(ret, 0);
    return out;
}

/* Published single-block known answers: FIPS-197 appendix C (AES), the
 * classic DES example (des-rfb with the bit-reversed key), SP 800-67 (3DES),
 * RFC 2144 B.1 (CAST-128), NESSIE set 1 vector 0 (Serpent) and the Twofish
 * authors' tables. */
struct EcbVector {
    // The fields hold hex text. It must be lower case, since results are compared as strings with
    // the output of to_hex. The text may span several blocks, as the 3DES entry does with three
    // blocks of 8 bytes.
    YCryptoCipherAlgorithm alg;
    const char *key, *pt, *ct;
};

const EcbVector kEcbVectors[] = {
    {YCRYPTO_CIPHER_ALG_AES_128, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {YCRYPTO_CIPHER_ALG_AES_192, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {YCRYPTO_CIPHER_ALG_AES_256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    /* DES key 133457799bbcdff1, each byte bit-reversed. */
    {YCRYPTO_CIPHER_ALG_DES_RFB, "c82cea9ed93dfb8f", "0123456789abcdef", "85e813540f0ab405"},
    {YCRYPTO_CIPHER_ALG_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "54686520717566636b2062726f776e20666f78206a756d70",
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    {YCRYPTO_CIPHER_ALG_CAST5_128, "0123456712345678234567893456789a", "0123456789abcdef",
     "238b4fe5847e44b2"},
    {YCRYPTO_CIPHER_ALG_SERPENT_128, "80000000000000000000000000000000",
     "00000000000000000000000000000000", "264e5481eff42a4606abda06c0bfda3d"},
    {YCRYPTO_CIPHER_ALG_SERPENT_192, "800000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "9e274ead9b737bb21efcfca548602689"},
    {YCRYPTO_CIPHER_ALG_SERPENT_256,
     "8000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "a223aa1288463c0e2be38ebd825616c0"},
    {YCRYPTO_CIPHER_ALG_TWOFISH_128, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {YCRYPTO_CIPHER_ALG_TWOFISH_192, "0123456789abcdeffedcba98765432100011223344556677",
     "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {YCRYPTO_CIPHER_ALG_TWOFISH_256,
     "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
};

TEST(Cipher, EcbKnownAnswersEveryAlgorithm)
{
    for (const auto &v : kEcbVectors) {
        SCOPED_TRACE(v.ct);
        CipherPtr c(make(v.alg, YCRYPTO_CIPHER_MODE_ECB, from_hex(v.key)));
        EXPECT_EQ(to_hex(run(c.c, from_hex(v.pt), true)), v.ct);
        // ECB carries no state from block to block, so the same object can decrypt right after
        // encrypting without any reset.
        EXPECT_EQ(to_hex(run(c.c, from_hex(v.ct), false)), v.pt);

        /* In place. */
        Bytes buf = from_hex(v.pt);
        // Source and destination are the same buffer, so a block must not be overwritten while its
        // input is still needed.
        ASSERT_EQ(ycrypto_cipher_encrypt(c.c, buf.data(), buf.data(), buf.size(), &error_abort),
                  0);
        EXPECT_EQ(to_hex(buf), v.ct);
    }
}

TEST(Cipher, DesRfbReversesKeyBits)
{
    /* DES keyed with 0x80 bytes equals 3DES with three copies of that key. */
    CipherPtr rfb(make(YCRYPTO_CIPHER_ALG_DES_RFB, YCRYPTO_CIPHER_MODE_ECB, Bytes(8, 0x01)));
    // Mirroring the bits of 0x01 gives 0x80. 3DES encrypts, decrypts and encrypts again, so with
    // three equal keys the first two steps cancel and a single DES encryption remains.
    CipherPtr des3(make(YCRYPTO_CIPHER_ALG_3DES, YCRYPTO_CIPHER_MODE_ECB, Bytes(24, 0x80)));
    Bytes pt = pattern(32, 7);
    EXPECT_EQ(to_hex(run(rfb.c, pt, true)), to_hex(run(des3.c, pt, true)));
    /* A weak (all-zero) key is still accepted. */
    CipherPtr weak(make(YCRYPTO_CIPHER_ALG_DES_RFB, YCRYPTO_CIPHER_MODE_CBC, Bytes(8, 0)));
}

/* SP 800-38A F.2.1, F.2.5, F.5.1, F.5.5. */
struct ModeVector {
    // There is no separate plaintext field because the entries share kSp800Plain, which is four
    // 16-byte blocks.
    YCryptoCipherAlgorithm alg;
    YCryptoCipherMode mode;
    const char *key, *iv, *ct;
};

const char kSp800Plain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

const ModeVector kModeVectors[] = {
    {YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CTR, "2b7e151628aed2a6abf7158809cf4f3c",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CTR,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST(Cipher, AesCbcCtrKnownAnswersWholeAndSplit)
{
    Bytes pt = from_hex(kSp800Plain);
    for (const auto &v : kModeVectors) {
        SCOPED_TRACE(v.ct);
        Bytes iv = from_hex(v.iv);
        CipherPtr c(make(v.alg, v.mode, from_hex(v.key)));
        // The IV must be set before each of the three passes below. Without the reset, a pass
        // would start from the state that the previous one left behind and give different output.
        ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), iv.size(), &error_abort), 0);
        EXPECT_EQ(to_hex(run(c.c, pt, true)), v.ct);

        /* Two calls continue the chain / counter of one call. */
        ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), iv.size(), &error_abort), 0);
        // The cut falls on a block boundary, 16 bytes and then 48, because a length that is not a
        // multiple of the block size is refused.
        Bytes a = run(c.c, Bytes(pt.begin(), pt.begin() + 16), true);
        Bytes b = run(c.c, Bytes(pt.begin() + 16, pt.end()), true);
        EXPECT_EQ(to_hex(a) + to_hex(b), v.ct);

        ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), iv.size(), &error_abort), 0);
        // Decrypting starts again from the original IV. In CTR mode this regenerates the same
        // keystream, while in CBC the IV is needed to recover the first block.
        EXPECT_EQ(to_hex(run(c.c, from_hex(v.ct), false)), kSp800Plain);
    }
}

/* Reference modes built in the test from ECB (itself checked above). */
Bytes ecb_block(YCryptoCipher *ecb, const Bytes &in) { return run(ecb, in, true); }

// iv is taken by value because it doubles as the chaining value: after each round it holds the
// ciphertext block just produced. pt must be a whole number of blocks, otherwise pt[off + i] reads
// past its end.
Bytes ref_cbc(YCryptoCipher *ecb, Bytes iv, const Bytes &pt, size_t bs)
{
    Bytes out;
    for (size_t off = 0; off < pt.size(); off += bs) {
        Bytes x(bs);
        for (size_t i = 0; i < bs; i++) {
            x[i] = pt[off + i] ^ iv[i];
        }
        iv = ecb_block(ecb, x);
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

// Encrypts the counter and XORs the result with the data, so the same function would also decrypt.
// As in ref_cbc, pt must be a whole number of blocks.
Bytes ref_ctr(YCryptoCipher *ecb, Bytes ctr, const Bytes &pt, size_t bs)
{
    Bytes out;
    for (size_t off = 0; off < pt.size(); off += bs) {
        Bytes ks = ecb_block(ecb, ctr);
        for (size_t i = 0; i < bs; i++) {
            out.push_back(pt[off + i] ^ ks[i]);
        }
        // Adds one to the counter as a big-endian number. A byte that wraps to zero passes the
        // carry to its left neighbour, and the first byte that does not wrap ends the loop. A
        // counter ending in fe ff becomes ff 00, and one of all ff bytes wraps to all zeros.
        for (size_t i = bs; i-- > 0;) {
            if (++ctr[i] != 0) {
                break;
            }
        }
    }
    return out;
}

// The IV is encrypted once with the tweak key. Each block is then XORed with the tweak before and
// after the data encryption, and the tweak is doubled for the next block. The block size is fixed
// at 16 bytes.
Bytes ref_xts(YCryptoCipher *data, YCryptoCipher *tweak, const Bytes &iv, const Bytes &pt)
{
    Bytes t = ecb_block(tweak, iv), out;
    for (size_t off = 0; off < pt.size(); off += 16) {
        Bytes x(16);
        for (size_t i = 0; i < 16; i++) {
            x[i] = pt[off + i] ^ t[i];
        }
        x = ecb_block(data, x);
        for (size_t i = 0; i < 16; i++) {
            out.push_back(x[i] ^ t[i]);
        }
        // Doubles the tweak as a 128-bit little-endian polynomial: the top bit of each byte moves
        // into the bottom bit of the next. For example, 80 00 becomes 00 01 in the first two
        // bytes.
        unsigned carry = 0;
        for (size_t i = 0; i < 16; i++) {
            unsigned v = (t[i] << 1) | carry;
            // The carry has to be taken before t[i] is overwritten with its shifted value.
            carry = t[i] >> 7;
            t[i] = (uint8_t)v;
        }
        if (carry) {
            // A bit shifted out of byte 15 stands for x^128, which reduces to x^7 + x^2 + x + 1,
            // or 0x87, in the lowest byte.
            t[0] ^= 0x87;
        }
    }
    return out;
}

TEST(Cipher, EveryAlgorithmAndModeMatchesReference)
{
    for (int a = 0; a < YCRYPTO_CIPHER_ALG__MAX; a++) {
        auto alg = (YCryptoCipherAlgorithm)a;
        size_t bs = ycrypto_cipher_get_block_len(alg), kl = ycrypto_cipher_get_key_len(alg);
        // The seed offsets 1, 100, 200 and 300 keep the two keys, the IV and the plaintext
        // different from each other for the same algorithm.
        Bytes key = pattern(kl, a + 1), key2 = pattern(kl, a + 100);
        Bytes iv = pattern(bs, a + 200), pt = pattern(bs * 6, a + 300);
        CipherPtr ecb(make(alg, YCRYPTO_CIPHER_MODE_ECB, key));
        CipherPtr ecb2(make(alg, YCRYPTO_CIPHER_MODE_ECB, key2));

        for (int m = 0; m < YCRYPTO_CIPHER_MODE__MAX; m++) {
            auto mode = (YCryptoCipherMode)m;
            SCOPED_TRACE(testing::Message() << "alg " << a << " mode " << m);
            // Support is reported per algorithm and per mode, so it is true even for XTS with an
            // 8-byte block cipher, although creating that pair fails.
            EXPECT_TRUE(ycrypto_cipher_supports(alg, mode));
            if (mode == YCRYPTO_CIPHER_MODE_XTS && bs != 16) {
                continue; /* refused; see the error table */
            }
            Bytes fullkey = key;
            if (mode == YCRYPTO_CIPHER_MODE_XTS) {
                // An XTS key is the data key followed by the tweak key, so it is twice the normal
                // length. The reference gets the same halves through ecb and ecb2.
                fullkey.insert(fullkey.end(), key2.begin(), key2.end());
            }
            Bytes expect;
            switch (mode) {
            case YCRYPTO_CIPHER_MODE_ECB:
                expect = ecb_block(ecb.c, pt);
                break;
            case YCRYPTO_CIPHER_MODE_CBC:
                expect = ref_cbc(ecb.c, iv, pt, bs);
                break;
            case YCRYPTO_CIPHER_MODE_CTR:
                expect = ref_ctr(ecb.c, iv, pt, bs);
                break;
            // XTS is handled as the default, so a mode added to the enum needs its own case here
            // or it will be compared with the XTS reference.
            default:
                expect = ref_xts(ecb.c, ecb2.c, iv, pt);
                break;
            }

            CipherPtr c(make(alg, mode, fullkey));
            // Mode 0 is treated as ECB, the one mode without an IV. The other modes use an IV of
            // one block.
            EXPECT_EQ(ycrypto_cipher_get_iv_len(alg, mode), m == 0 ? 0 : bs);
            if (m != 0) {
                ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), iv.size(), &error_abort), 0);
            }
            /* Split into two calls: the IV state carries over. */
            Bytes first = run(c.c, Bytes(pt.begin(), pt.begin() + 2 * bs), true);
            Bytes rest = run(c.c, Bytes(pt.begin() + 2 * bs, pt.end()), true);
            EXPECT_EQ(to_hex(first) + to_hex(rest), to_hex(expect));

            if (m != 0) {
                ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), iv.size(), &error_abort), 0);
            }
            // The ciphertext was made in two calls but is decrypted in one, and in place, so the
            // result must not depend on how the data was divided.
            Bytes buf = expect;
            ASSERT_EQ(ycrypto_cipher_decrypt(c.c, buf.data(), buf.data(), buf.size(),
                                             &error_abort),
                      0);
            EXPECT_EQ(to_hex(buf), to_hex(pt));
        }
    }
}

/* IEEE 1619-2007 XTS-AES vectors 1-4 and 10 (the first 32 bytes of the
 * long ones: XTS output of a prefix is the prefix of the output). */
struct XtsVector {
    YCryptoCipherAlgorithm alg;
    const char *key1, *key2, *iv, *pt, *ct;
};

const char kCounting32[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

const XtsVector kXtsVectors[] = {
    {YCRYPTO_CIPHER_ALG_AES_128, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "00000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
    {YCRYPTO_CIPHER_ALG_AES_128, "11111111111111111111111111111111",
     "22222222222222222222222222222222", "33333333330000000000000000000000",
     "4444444444444444444444444444444444444444444444444444444444444444",
     "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
    {YCRYPTO_CIPHER_ALG_AES_128, "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0",
     "22222222222222222222222222222222", "33333333330000000000000000000000",
     "4444444444444444444444444444444444444444444444444444444444444444",
     "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
    {YCRYPTO_CIPHER_ALG_AES_128, "27182818284590452353602874713526",
     "31415926535897932384626433832795", "00000000000000000000000000000000", kCounting32,
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"},
    {YCRYPTO_CIPHER_ALG_AES_256,
     "2718281828459045235360287471352662497757247093699959574966967627",
     "3141592653589793238462643383279502884197169399375105820974944592",
     "ff000000000000000000000000000000", kCounting32,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"},
};

TEST(Cipher, XtsIeee1619Vectors)
{
    for (const auto &v : kXtsVectors) {
        SCOPED_TRACE(v.ct);
        // The halves are kept apart in the table and joined here. The std::string is needed
        // because two char pointers cannot be added.
        Bytes key = from_hex(std::string(v.key1) + v.key2), iv = from_hex(v.iv);
        CipherPtr c(make(v.alg, YCRYPTO_CIPHER_MODE_XTS, key));
        ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), 16, &error_abort), 0);
        EXPECT_EQ(to_hex(run(c.c, from_hex(v.pt), true)), v.ct);
        // The encryption has moved the tweak on by two blocks, so decryption needs the starting IV
        // again.
        ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), 16, &error_abort), 0);
        EXPECT_EQ(to_hex(run(c.c, from_hex(v.ct), false)), v.pt);
    }
}

/* IEEE 1619 vectors 15-18: partial last block (ciphertext stealing), only
 * reachable through the XTS routine itself. */
struct Aes128Pair {
    // Nettle uses separate key schedules for encryption and decryption. The XTS routines take one
    // context pointer for both callbacks, so a pair holds both schedules and each callback picks
    // its half.
    aes128_ctx enc, dec;
};
void pair_enc(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes128_encrypt(&static_cast<const Aes128Pair *>(ctx)->enc, len, dst, src);
}
void pair_dec(const void *ctx, size_t len, uint8_t *dst, const uint8_t *src)
{
    aes128_decrypt(&static_cast<const Aes128Pair *>(ctx)->dec, len, dst, src);
}

TEST(Xts, CiphertextStealingVectors)
{
    // Indexed by n - 17, for one full block plus 1 to 4 extra bytes. The tails ed, edbf, edbf9d
    // and edbf9dac are growing prefixes of one block: stealing puts the start of the first
    // encrypted block at the end, and that block is the same for all four lengths.
    const char *cts[] = {"6c1625db4671522d3d7599601de7ca09ed",
                         "d069444b7a7e0cab09e24447d24deb1fedbf",
                         "e5df1351c0544ba1350b3363cd8ef4beedbf9d",
                         "9d84c813f719aa2c7be3f66171c7c5c2edbf9dac"};
    Bytes k1 = from_hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0");
    Bytes k2 = from_hex("bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0");
    Aes128Pair data, tweak;
    aes128_set_encrypt_key(&data.enc, k1.data());
    aes128_set_decrypt_key(&data.dec, k1.data());
    aes128_set_encrypt_key(&tweak.enc, k2.data());
    aes128_set_decrypt_key(&tweak.dec, k2.data());
    const Bytes iv0 = from_hex("9a785634120000000000000000000000");
    const Bytes counting = from_hex("000102030405060708090a0b0c0d0e0f10111213");

    for (size_t n = 17; n <= 20; n++) {
        SCOPED_TRACE(n);
        const Bytes pt(counting.begin(), counting.begin() + n);
        // The routine receives a writable IV, so every call gets a new copy of iv0. The ciphertext
        // is exactly as long as the plaintext, with no padding.
        Bytes iv = iv0, ct(n);
        xts_encrypt(&data, &tweak, pair_enc, pair_dec, iv.data(), n, ct.data(), pt.data());
        EXPECT_EQ(to_hex(ct), cts[n - 17]);

        /* In place. */
        iv = iv0;
        Bytes back = ct;
        xts_decrypt(&data, &tweak, pair_enc, pair_dec, iv.data(), n, back.data(), back.data());
        EXPECT_EQ(to_hex(back), to_hex(pt));
    }
}

TEST(Cipher, XtsIvRollsForwardToNextTweak)
{
    Bytes key = pattern(32, 5), iv = pattern(16, 6);
    // The second half of the XTS key is the tweak key. The first half is used further down to
    // build the data cipher.
    Bytes tweakkey(key.begin() + 16, key.end());
    CipherPtr c(make(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_XTS, key));
    CipherPtr tw(make(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_ECB, tweakkey));
    ASSERT_EQ(ycrypto_cipher_setiv(c.c, iv.data(), 16, &error_abort), 0);
    // Only the side effect matters here: one block is processed so that the stored tweak advances
    // by one step.
    run(c.c, Bytes(16, 0), true);

    /* The tweak of v times x, by hand. */
    Bytes t = ecb_block(tw.c, iv);
    unsigned carry = 0;
    // The same doubling as in ref_xts, lowest byte first.
    for (auto &b : t) {
        unsigned v = (b << 1) | carry;
        carry = b >> 7;
        b = (uint8_t)v;
    }
    if (carry) {
        t[0] ^= 0x87;
    }
    /* Encrypting the new IV state with the tweak key gives T*x: observe it
     * through a second call of one zero block, whose output is E(T*x)^T*x. */
    CipherPtr data(make(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_ECB,
                        Bytes(key.begin(), key.begin() + 16)));
    // The plaintext is zero, so XORing it with the tweak leaves t itself as the cipher input.
    Bytes expect = ecb_block(data.c, t);
    for (size_t i = 0; i < 16; i++) {
        expect[i] ^= t[i];
    }
    // There must be no setiv before this call. An implementation that went back to the original
    // IV, or encrypted the stored tweak a second time, would give a different block.
    EXPECT_EQ(to_hex(run(c.c, Bytes(16, 0), true)), to_hex(expect));
}

TEST(Cipher, ErrorMessages)
{
    // Each row expects one exact message, which also fixes the order of the checks. For AES-128 in
    // XTS mode, 33 bytes is reported as odd rather than as a wrong length. The 3DES, DES-RFB and
    // CAST5 rows use correct doubled key lengths, so only the mode can be refused.
    struct Case {
        YCryptoCipherAlgorithm alg;
        YCryptoCipherMode mode;
        size_t nkey;
        const char *msg;
    } cases[] = {
        {(YCryptoCipherAlgorithm)12, YCRYPTO_CIPHER_MODE_CBC, 16,
         "Cipher algorithm 12 out of range"},
        {YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_XTS, 32,
         "Cipher key length 32 should be 64"},
        {YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_XTS, 33,
         "XTS cipher key length should be a multiple of 2"},
        {YCRYPTO_CIPHER_ALG_3DES, YCRYPTO_CIPHER_MODE_XTS, 48,
         "XTS mode not compatible with DES-RFB/3DES"},
        {YCRYPTO_CIPHER_ALG_DES_RFB, YCRYPTO_CIPHER_MODE_XTS, 16,
         "XTS mode not compatible with DES-RFB/3DES"},
        {YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_CIPHER_MODE_XTS, 32,
         "Cipher block size 8 must equal XTS block size 16"},
        {YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC, 24,
         "Cipher key length 24 should be 16"},
        {YCRYPTO_CIPHER_ALG_TWOFISH_192, YCRYPTO_CIPHER_MODE_ECB, 16,
         "Cipher key length 16 should be 24"},
    };
    // 64 bytes cover the largest nkey in the table, 48, so no row points past the key data.
    Bytes key = pattern(64, 1);
    for (const auto &tc : cases) {
        YCryptoCipher *c = nullptr;
        EXPECT_EQ(error_of([&](Error **errp) {
                      c = ycrypto_cipher_new(tc.alg, tc.mode, key.data(), tc.nkey, errp);
                  }),
                  tc.msg);
        EXPECT_EQ(c, nullptr);
    }

    CipherPtr aes(make(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC, pattern(16, 2)));
    uint8_t buf[32] = {};
    EXPECT_EQ(error_of([&](Error **errp) {
                  // The inner check covers the return value and the outer one the message, so both
                  // ways of reporting failure are tested.
                  EXPECT_EQ(ycrypto_cipher_encrypt(aes.c, buf, buf, 24, errp), -1);
              }),
              "Length 24 must be a multiple of block size 16");
    EXPECT_EQ(error_of([&](Error **errp) {
                  EXPECT_EQ(ycrypto_cipher_decrypt(aes.c, buf, buf, 17, errp), -1);
              }),
              "Length 17 must be a multiple of block size 16");
    EXPECT_EQ(error_of([&](Error **errp) {
                  EXPECT_EQ(ycrypto_cipher_setiv(aes.c, buf, 8, errp), -1);
              }),
              "Expected IV size 16 not 8");
    /* 24 bytes are three 3DES blocks. */
    CipherPtr des3(make(YCRYPTO_CIPHER_ALG_3DES, YCRYPTO_CIPHER_MODE_CBC, pattern(24, 3)));
    // The same 24 bytes were refused for AES above, since 24 is a multiple of 8 but not of 16.
    EXPECT_EQ(ycrypto_cipher_encrypt(des3.c, buf, buf, 24, &error_abort), 0);
    /* Zero bytes is a no-op in every mode, XTS included. */
    CipherPtr xts(make(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_XTS, pattern(32, 4)));
    EXPECT_EQ(ycrypto_cipher_encrypt(xts.c, buf, buf, 0, &error_abort), 0);
}

TEST(Cipher, LengthTables)
{
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_ECB), 0u);
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALG_3DES, YCRYPTO_CIPHER_MODE_CBC), 8u);
    // Out-of-range values give 0 or false from these queries. The block length query is different:
    // it asserts, as the last check shows.
    EXPECT_EQ(ycrypto_cipher_get_iv_len((YCryptoCipherAlgorithm)12, YCRYPTO_CIPHER_MODE_CBC), 0u);
    EXPECT_EQ(ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALG_AES_128, (YCryptoCipherMode)4), 0u);
    EXPECT_FALSE(ycrypto_cipher_supports((YCryptoCipherAlgorithm)12, YCRYPTO_CIPHER_MODE_ECB));
    EXPECT_FALSE(ycrypto_cipher_supports(YCRYPTO_CIPHER_ALG_AES_128, (YCryptoCipherMode)4));
    EXPECT_EQ(ycrypto_cipher_get_key_len(YCRYPTO_CIPHER_ALG_DES_RFB), 8u);
    EXPECT_EQ(ycrypto_cipher_get_block_len(YCRYPTO_CIPHER_ALG_CAST5_128), 8u);
    // The statement runs in a child process, which must die and print text matching "Assertion" to
    // stderr.
    EXPECT_DEATH(ycrypto_cipher_get_block_len((YCryptoCipherAlgorithm)12), "Assertion");
}

} // namespace
