/*
 * Cipher front end: algorithm tables, key-length rules and dispatch to the
 * library back end.
 */
#include "yvor/osdep.h"

#include "crypto/cipher.h"

#include <array>

namespace {

/* Tables indexed by the enumerations, filled by name (C++ has no array
 * designators). */
constexpr std::array<size_t, YCRYPTO_CIPHER_ALG__MAX> alg_key_len = [] {
    // Starts as all zeros, so an algorithm without a line below would read as length 0. Lengths
    // are bytes of a single key; the doubling for XTS is left to the validation.
    std::array<size_t, YCRYPTO_CIPHER_ALG__MAX> t{};
    t[YCRYPTO_CIPHER_ALG_AES_128] = 16;
    t[YCRYPTO_CIPHER_ALG_AES_192] = 24;
    t[YCRYPTO_CIPHER_ALG_AES_256] = 32;
    t[YCRYPTO_CIPHER_ALG_DES_RFB] = 8;
    t[YCRYPTO_CIPHER_ALG_3DES] = 24;
    t[YCRYPTO_CIPHER_ALG_CAST5_128] = 16;
    t[YCRYPTO_CIPHER_ALG_SERPENT_128] = 16;
    t[YCRYPTO_CIPHER_ALG_SERPENT_192] = 24;
    t[YCRYPTO_CIPHER_ALG_SERPENT_256] = 32;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_128] = 16;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_192] = 24;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_256] = 32;
    return t;
}();

// Block lengths in bytes, which double as IV lengths. They have to match the blocksize set by
// ycrypto_nettle_cipher_ctx_new(), because setiv compares against that one.
constexpr std::array<size_t, YCRYPTO_CIPHER_ALG__MAX> alg_block_len = [] {
    std::array<size_t, YCRYPTO_CIPHER_ALG__MAX> t{};
    t[YCRYPTO_CIPHER_ALG_AES_128] = 16;
    t[YCRYPTO_CIPHER_ALG_AES_192] = 16;
    t[YCRYPTO_CIPHER_ALG_AES_256] = 16;
    t[YCRYPTO_CIPHER_ALG_DES_RFB] = 8;
    t[YCRYPTO_CIPHER_ALG_3DES] = 8;
    t[YCRYPTO_CIPHER_ALG_CAST5_128] = 8;
    t[YCRYPTO_CIPHER_ALG_SERPENT_128] = 16;
    t[YCRYPTO_CIPHER_ALG_SERPENT_192] = 16;
    t[YCRYPTO_CIPHER_ALG_SERPENT_256] = 16;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_128] = 16;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_192] = 16;
    t[YCRYPTO_CIPHER_ALG_TWOFISH_256] = 16;
    return t;
}();

constexpr std::array<bool, YCRYPTO_CIPHER_MODE__MAX> mode_need_iv = [] {
    std::array<bool, YCRYPTO_CIPHER_MODE__MAX> t{};
    t[YCRYPTO_CIPHER_MODE_ECB] = false;
    t[YCRYPTO_CIPHER_MODE_CBC] = true;
    t[YCRYPTO_CIPHER_MODE_XTS] = true;
    t[YCRYPTO_CIPHER_MODE_CTR] = true;
    return t;
}();

// The back end reads key bytes on the strength of this check. The range test comes first because
// alg indexes the table in what follows.
bool ycrypto_cipher_validate_key_length(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode,
                                        size_t nkey, Error **errp)
{
    // The cast turns a negative value into a large one, so a single comparison covers both ends of
    // the range.
    if ((unsigned)alg >= alg_key_len.size()) {
        error_setg(errp, "Cipher algorithm %d out of range", (int)alg);
        return false;
    }

    if (mode == YCRYPTO_CIPHER_MODE_XTS) {
        if (alg == YCRYPTO_CIPHER_ALG_DES_RFB || alg == YCRYPTO_CIPHER_ALG_3DES) {
            error_setg(errp, "XTS mode not compatible with DES-RFB/3DES");
            return false;
        }
        // Has to stand before the halving: 33 / 2 is 16 in integer arithmetic and would pass as a
        // pair of AES-128 keys, whose real length is 32.
        if (nkey % 2) {
            error_setg(errp, "XTS cipher key length should be a multiple of 2");
            return false;
        }
        if (alg_key_len[alg] != nkey / 2) {
            error_setg(errp, "Cipher key length %zu should be %zu", nkey,
                       alg_key_len[alg] * 2);
            return false;
        }
    } else if (alg_key_len[alg] != nkey) {
        error_setg(errp, "Cipher key length %zu should be %zu", nkey, alg_key_len[alg]);
        return false;
    }
    return true;
}

} // namespace

// Asserts on an unknown algorithm, so a value from outside needs a range test first, such as
// ycrypto_cipher_supports().
size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgorithm alg)
{
    yvor_assert((unsigned)alg < alg_block_len.size());
    return alg_block_len[alg];
}

// Gives the length of one key; a cipher in XTS mode needs twice this.
size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgorithm alg)
{
    yvor_assert((unsigned)alg < alg_key_len.size());
    return alg_key_len[alg];
}

// Unknown values give 0 here instead of an assertion, the same answer as for a mode without an IV.
// CBC gives 16 with AES and 8 with 3DES, while ECB gives 0.
size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode)
{
    if ((unsigned)alg >= alg_block_len.size() ||
        (unsigned)mode >= mode_need_iv.size()) {
        return 0;
    }
    return mode_need_iv[mode] ? alg_block_len[alg] : 0;
}

// Tests the two ranges separately. Whether a pair fits together, such as XTS with 3DES, is settled
// in ycrypto_cipher_new().
bool ycrypto_cipher_supports(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode)
{
    return (unsigned)alg < YCRYPTO_CIPHER_ALG__MAX && (unsigned)mode < YCRYPTO_CIPHER_MODE__MAX;
}

// A bad mode asserts, while a bad algorithm or key length returns null with errp set. The key is
// expanded into the context during the call, so the caller may wipe its copy afterwards.
YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp)
{
    yvor_assert((unsigned)mode < YCRYPTO_CIPHER_MODE__MAX);

    if (!ycrypto_cipher_validate_key_length(alg, mode, nkey, errp)) {
        return nullptr;
    }
    void *ctx = ycrypto_nettle_cipher_ctx_new(alg, mode, key, nkey, errp);
    if (!ctx) {
        return nullptr;
    }

    // Allocated last, so the early returns above have nothing to release. From here the cipher
    // owns ctx through opaque.
    auto *cipher = g_new0(YCryptoCipher, 1);
    cipher->alg = alg;
    cipher->mode = mode;
    cipher->opaque = ctx;
    cipher->driver = &ycrypto_cipher_lib_driver;
    return cipher;
}

// Works in place too, as the essiv generator does by passing one buffer as both in and out.
int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp)
{
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

// Call it before each new message in a mode with an IV, since CBC and CTR calls move the stored
// value on.
int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}

void ycrypto_cipher_free(YCryptoCipher *cipher)
{
    if (!cipher) {
        return;
    }
    // The hook reads opaque out of the cipher, so it must run before the cipher is freed.
    cipher->driver->cipher_free(cipher);
    g_free(cipher);
}
