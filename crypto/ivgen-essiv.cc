/*
 * The essiv IV generator: the sector number encrypted in ECB mode with a key
 * that is the hash of the data key ("salt").
 */
#include "yvor/osdep.h"

#include <algorithm>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"

namespace {

// Private state of the generator, held in ivgen->priv. Init hashes the data key and keys an ECB
// cipher with the result, calculate encrypts a sector number with that cipher, and cleanup frees
// it. Init must succeed before calculate, which uses priv without a test.
struct YCryptoIVGenESSIV {
    YCryptoCipher *cipher;
};

int ivgen_essiv_init(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp)
{
    /* The lengths below assert their algorithm; refuse bad values first. */
    if (!ycrypto_hash_supports(ivgen->hash)) {
        error_setg(errp, "Unknown hash algorithm %d", (int)ivgen->hash);
        return -1;
    }
    if ((unsigned)ivgen->cipher >= YCRYPTO_CIPHER_ALG__MAX) {
        error_setg(errp, "Cipher algorithm %d out of range", (int)ivgen->cipher);
        return -1;
    }
    size_t nhash = ycrypto_hash_digest_len(ivgen->hash);
    size_t nkeycipher = ycrypto_cipher_get_key_len(ivgen->cipher);
    size_t nsalt = std::max(nkeycipher, nhash);
    auto *salt = static_cast<uint8_t *>(g_malloc0(nsalt));
    // A nonzero length makes the hash write into salt instead of allocating a buffer.
    size_t nresult = nhash;
    int ret = -1;

    if (ycrypto_hash_bytes(ivgen->hash, reinterpret_cast<const char *>(key), nkey, &salt,
                           &nresult, errp) == 0) {
        // SHA-256 with AES-128 uses the first 16 of 32 bytes. SHA-1 with AES-256 offers just 20,
        // which ycrypto_cipher_new() refuses.
        YCryptoCipher *cipher = ycrypto_cipher_new(ivgen->cipher, YCRYPTO_CIPHER_MODE_ECB, salt,
                                                   std::min(nkeycipher, nhash), errp);
        if (cipher) {
            auto *essiv = g_new0(YCryptoIVGenESSIV, 1);
            essiv->cipher = cipher;
            ivgen->priv = essiv;
            ret = 0;
        }
    }
    explicit_bzero(salt, nsalt);
    g_free(salt);
    return ret;
}

int ivgen_essiv_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                          Error **errp)
{
    auto *essiv = static_cast<YCryptoIVGenESSIV *>(ivgen->priv);
    size_t ndata = ycrypto_cipher_get_block_len(ivgen->cipher);
    auto *data = static_cast<uint8_t *>(g_malloc0(ndata));
    int ret = -1;

    // Little-endian: sector 0x0102 gives bytes 02 01, then zeros up to the block length.
    for (size_t i = 0; i < 8 && i < ndata; i++) {
        data[i] = (uint8_t)(sector >> (8 * i));
    }
    if (ycrypto_cipher_encrypt(essiv->cipher, data, data, ndata, errp) == 0) {
        // An 8-byte block with a 16-byte IV leaves the last 8 bytes zero; a shorter IV takes the
        // leading bytes.
        size_t n = std::min(ndata, niv);
        memcpy(iv, data, n);
        memset(iv + n, 0, niv - n);
        ret = 0;
    }
    explicit_bzero(data, ndata);
    g_free(data);
    return ret;
}

void ivgen_essiv_cleanup(YCryptoIVGen *ivgen)
{
    auto *essiv = static_cast<YCryptoIVGenESSIV *>(ivgen->priv);
    // priv is set only when init succeeds, so null is skipped.
    if (essiv) {
        ycrypto_cipher_free(essiv->cipher);
        g_free(essiv);
        ivgen->priv = nullptr;
    }
}

} // namespace

const YCryptoIVGenDriver ycrypto_ivgen_essiv = {
    .init = ivgen_essiv_init,
    .calculate = ivgen_essiv_calculate,
    .cleanup = ivgen_essiv_cleanup,
};
