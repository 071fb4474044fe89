/*
 * Block ciphers through nettle: key schedules, the block functions, and the
 * ECB, CBC, CTR and XTS modes over them.
 */
#include "yvor/osdep.h"

#include <nettle/aes.h>
#include <nettle/cast128.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/des.h>
#include <nettle/serpent.h>
#include <nettle/twofish.h>

#include "crypto/cipher.h"
#include "crypto/xts.h"

namespace {

/* Block function: processes length bytes as consecutive blocks. */
typedef void (*CipherBlockFunc)(const void *ctx, size_t length, uint8_t *dst,
                                const uint8_t *src);

/* AES contexts pair an encryption and a decryption schedule of one key. */
template <typename Ctx> struct YCryptoNettleAES {
    // Two schedules are kept because nettle's aes*_encrypt and aes*_decrypt each expect a context
    // prepared by the matching set-key call.
    Ctx enc;
    Ctx dec;
};

/* Any keyed primitive fits in one of these; it is zeroed before it is freed. */
union YCryptoNettleCtx {
    // One member is live for the whole life of a context: the one cipher_set_key() fills for the
    // algorithm. The functions chosen by cipher_set_funcs() must read that same member.
    YCryptoNettleAES<struct aes128_ctx> aes128;
    YCryptoNettleAES<struct aes192_ctx> aes192;
    YCryptoNettleAES<struct aes256_ctx> aes256;
    struct des_ctx des;
    struct des3_ctx des3;
    struct cast128_ctx cast128;
    struct serpent_ctx serpent;
    struct twofish_ctx twofish;
};

// State behind the opaque pointer of a YCryptoCipher; it owns what ctx, ctx_tweak and iv point to.
// Algorithm and mode are not stored: the function pointers and blocksize stand in for the first,
// and the mode is read from the YCryptoCipher at each call.
struct YCryptoCipherNettle {
    YCryptoNettleCtx *ctx;         /* the keyed primitive */
    YCryptoNettleCtx *ctx_tweak;   /* XTS tweak primitive, else null */
    CipherBlockFunc alg_encrypt_native; /* for nettle's CBC and CTR helpers */
    CipherBlockFunc alg_decrypt_native;
    CipherBlockFunc alg_encrypt_wrapper; /* for ECB and XTS */
    CipherBlockFunc alg_decrypt_wrapper;
    // All zero until setiv. nettle's CBC and CTR helpers advance it in place, so a further call
    // carries on where the last one stopped.
    uint8_t *iv;                   /* blocksize bytes */
    size_t blocksize;
};

/* Typed adaptors to nettle's block functions: no call through a cast pointer. */
template <typename Ctx, void (*F)(const Ctx *, size_t, uint8_t *, const uint8_t *)>
void block_func(const void *ctx, size_t length, uint8_t *dst, const uint8_t *src)
{
    F(static_cast<const Ctx *>(ctx), length, dst, src);
}

// AES cannot use block_func(), since its ctx points at a pair of schedules and not at a bare
// nettle context.
template <typename Ctx, void (*F)(const Ctx *, size_t, uint8_t *, const uint8_t *)>
void aes_enc_func(const void *ctx, size_t length, uint8_t *dst, const uint8_t *src)
{
    F(&static_cast<const YCryptoNettleAES<Ctx> *>(ctx)->enc, length, dst, src);
}

// Relies on cipher_set_key() having filled both halves, as one cipher object serves both
// directions.
template <typename Ctx, void (*F)(const Ctx *, size_t, uint8_t *, const uint8_t *)>
void aes_dec_func(const void *ctx, size_t length, uint8_t *dst, const uint8_t *src)
{
    F(&static_cast<const YCryptoNettleAES<Ctx> *>(ctx)->dec, length, dst, src);
}

// Wipes the whole union whichever member is in use, so no algorithm is needed. Null is accepted
// because only XTS has a tweak context.
void ctx_free(YCryptoNettleCtx *ctx)
{
    if (ctx) {
        // A plain memset() just before a free may be dropped by the compiler as a dead store;
        // explicit_bzero() is not.
        explicit_bzero(ctx, sizeof(*ctx));
        g_free(ctx);
    }
}

// Also serves the XTS refusal in ycrypto_nettle_cipher_ctx_new(). Pointers that were never set are
// null from g_new0() and are skipped.
void cipher_nettle_free(YCryptoCipherNettle *c)
{
    if (!c) {
        return;
    }
    ctx_free(c->ctx);
    ctx_free(c->ctx_tweak);
    if (c->iv) {
        // blocksize must still be the length iv was allocated with, so it may not change once iv
        // exists.
        explicit_bzero(c->iv, c->blocksize);
        g_free(c->iv);
    }
    g_free(c);
}

/* des-rfb keys DES with every key byte bit-reversed. */
uint8_t rfb_reverse_bits(uint8_t b)
{
    // Bit i of b lands in bit 7 - i of r. For b = 0x06, bits 1 and 2 are set, which gives 0x40 |
    // 0x20 = 0x60.
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) {
        if (b & (1u << i)) {
            r |= (uint8_t)(0x80u >> i);
        }
    }
    return r;
}

/* Keys one primitive with a key of the algorithm's key length. */
void cipher_set_key(YCryptoCipherAlgorithm alg, YCryptoNettleCtx *ctx, const uint8_t *key,
                    size_t nkey)
{
    // AES, DES and 3DES ignore nkey and read the fixed count their algorithm implies, so the
    // length must have been checked beforehand, as ycrypto_cipher_validate_key_length() does.
    switch (alg) {
    case YCRYPTO_CIPHER_ALG_AES_128:
        aes128_set_encrypt_key(&ctx->aes128.enc, key);
        aes128_set_decrypt_key(&ctx->aes128.dec, key);
        break;
    case YCRYPTO_CIPHER_ALG_AES_192:
        aes192_set_encrypt_key(&ctx->aes192.enc, key);
        aes192_set_decrypt_key(&ctx->aes192.dec, key);
        break;
    case YCRYPTO_CIPHER_ALG_AES_256:
        aes256_set_encrypt_key(&ctx->aes256.enc, key);
        aes256_set_decrypt_key(&ctx->aes256.dec, key);
        break;
    case YCRYPTO_CIPHER_ALG_DES_RFB: {
        // The caller's key is const, so the reversed bytes need a local copy, which is key
        // material itself and is wiped below.
        uint8_t rfbkey[DES_KEY_SIZE];
        for (size_t i = 0; i < DES_KEY_SIZE; i++) {
            rfbkey[i] = rfb_reverse_bits(key[i]);
        }
        /* Weak keys are accepted: the return value only flags them. */
        (void)des_set_key(&ctx->des, rfbkey);
        explicit_bzero(rfbkey, sizeof(rfbkey));
        break;
    }
    case YCRYPTO_CIPHER_ALG_3DES:
        (void)des3_set_key(&ctx->des3, key);
        break;
    case YCRYPTO_CIPHER_ALG_CAST5_128:
        cast5_set_key(&ctx->cast128, nkey, key);
        break;
    // One case covers three sizes, because nkey (16, 24 or 32 bytes after validation) tells nettle
    // which key length is meant.
    case YCRYPTO_CIPHER_ALG_SERPENT_128:
    case YCRYPTO_CIPHER_ALG_SERPENT_192:
    case YCRYPTO_CIPHER_ALG_SERPENT_256:
        serpent_set_key(&ctx->serpent, nkey, key);
        break;
    case YCRYPTO_CIPHER_ALG_TWOFISH_128:
    case YCRYPTO_CIPHER_ALG_TWOFISH_192:
    case YCRYPTO_CIPHER_ALG_TWOFISH_256:
        twofish_set_key(&ctx->twofish, nkey, key);
        break;
    default:
        yvor_assert_not_reached();
    }
}

// Must stay in step with the switch in cipher_set_key(): a function that reads another union
// member would take some other primitive's schedule for its own.
void cipher_set_funcs(YCryptoCipherAlgorithm alg, YCryptoCipherNettle *c)
{
    CipherBlockFunc enc, dec;
    switch (alg) {
    case YCRYPTO_CIPHER_ALG_AES_128:
        // Naming the nettle function as a template argument makes the compiler check that it takes
        // the context type given beside it.
        enc = aes_enc_func<struct aes128_ctx, aes128_encrypt>;
        dec = aes_dec_func<struct aes128_ctx, aes128_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_AES_192:
        enc = aes_enc_func<struct aes192_ctx, aes192_encrypt>;
        dec = aes_dec_func<struct aes192_ctx, aes192_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_AES_256:
        enc = aes_enc_func<struct aes256_ctx, aes256_encrypt>;
        dec = aes_dec_func<struct aes256_ctx, aes256_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_DES_RFB:
        enc = block_func<struct des_ctx, des_encrypt>;
        dec = block_func<struct des_ctx, des_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_3DES:
        enc = block_func<struct des3_ctx, des3_encrypt>;
        dec = block_func<struct des3_ctx, des3_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_CAST5_128:
        enc = block_func<struct cast128_ctx, cast128_encrypt>;
        dec = block_func<struct cast128_ctx, cast128_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_SERPENT_128:
    case YCRYPTO_CIPHER_ALG_SERPENT_192:
    case YCRYPTO_CIPHER_ALG_SERPENT_256:
        enc = block_func<struct serpent_ctx, serpent_encrypt>;
        dec = block_func<struct serpent_ctx, serpent_decrypt>;
        break;
    case YCRYPTO_CIPHER_ALG_TWOFISH_128:
    case YCRYPTO_CIPHER_ALG_TWOFISH_192:
    case YCRYPTO_CIPHER_ALG_TWOFISH_256:
        enc = block_func<struct twofish_ctx, twofish_encrypt>;
        dec = block_func<struct twofish_ctx, twofish_decrypt>;
        break;
    default:
        yvor_assert_not_reached();
    }
    /* nettle's block functions already take whole runs of blocks, so the
     * native and the wrapper forms are the same functions. */
    c->alg_encrypt_native = c->alg_encrypt_wrapper = enc;
    c->alg_decrypt_native = c->alg_decrypt_wrapper = dec;
}

// Common path of both directions: 0 on success, -1 with errp set if len is not whole blocks, in
// which case dst is untouched. Both directions share the one stored IV, so changing direction in
// CBC or CTR calls for setting the IV again.
int ycrypto_nettle_cipher_crypt(YCryptoCipher *cipher, const void *in, void *out,
                                size_t len, bool encrypt, Error **errp)
{
    auto *c = static_cast<YCryptoCipherNettle *>(cipher->opaque);
    auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);

    // This holds for CTR too. With 16-byte blocks a length of 24 is refused (24 % 16 = 8); with
    // 8-byte blocks it passes as three blocks.
    if (len % c->blocksize) {
        error_setg(errp, "Length %zu must be a multiple of block size %zu", len,
                   c->blocksize);
        return -1;
    }
    if (len == 0) {
        /* Nothing to transform (and XTS needs at least one block). */
        return 0;
    }

    switch (cipher->mode) {
    case YCRYPTO_CIPHER_MODE_ECB:
        (encrypt ? c->alg_encrypt_wrapper : c->alg_decrypt_wrapper)(c->ctx, len, dst, src);
        break;
    case YCRYPTO_CIPHER_MODE_CBC:
        // In both directions nettle leaves the last ciphertext block in c->iv, so a long message
        // may be split over several calls at block boundaries.
        if (encrypt) {
            cbc_encrypt(c->ctx, c->alg_encrypt_native, c->blocksize, c->iv, len, dst, src);
        } else {
            cbc_decrypt(c->ctx, c->alg_decrypt_native, c->blocksize, c->iv, len, dst, src);
        }
        break;
    case YCRYPTO_CIPHER_MODE_CTR:
        /* Counter mode runs the encryption function in both directions. */
        ctr_crypt(c->ctx, c->alg_encrypt_native, c->blocksize, c->iv, len, dst, src);
        break;
    // Both block functions are passed whatever the direction, because XTS computes its tweak by
    // encryption even when the data is being decrypted.
    case YCRYPTO_CIPHER_MODE_XTS:
        (encrypt ? xts_encrypt : xts_decrypt)(c->ctx, c->ctx_tweak, c->alg_encrypt_wrapper,
                                              c->alg_decrypt_wrapper, c->iv, len, dst, src);
        break;
    default:
        yvor_assert_not_reached();
    }
    return 0;
}

int ycrypto_nettle_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out,
                                  size_t len, Error **errp)
{
    return ycrypto_nettle_cipher_crypt(cipher, in, out, len, true, errp);
}

int ycrypto_nettle_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out,
                                  size_t len, Error **errp)
{
    return ycrypto_nettle_cipher_crypt(cipher, in, out, len, false, errp);
}

// Copies the IV, so the caller's buffer need not outlive the call. Just one length is accepted, 16
// bytes for AES or 8 for 3DES, and a refusal leaves the previous IV in place.
int ycrypto_nettle_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv,
                                Error **errp)
{
    auto *c = static_cast<YCryptoCipherNettle *>(cipher->opaque);
    if (niv != c->blocksize) {
        error_setg(errp, "Expected IV size %zu not %zu", c->blocksize, niv);
        return -1;
    }
    memcpy(c->iv, iv, niv);
    return 0;
}

// Clearing opaque makes a repeated call harmless. The YCryptoCipher itself is released by
// ycrypto_cipher_free().
void ycrypto_nettle_cipher_ctx_free(YCryptoCipher *cipher)
{
    cipher_nettle_free(static_cast<YCryptoCipherNettle *>(cipher->opaque));
    cipher->opaque = nullptr;
}

} // namespace

// Creation is not part of this table: ycrypto_cipher_new() calls ycrypto_nettle_cipher_ctx_new()
// directly and then stores a pointer to the table in the new cipher.
const YCryptoCipherDriver ycrypto_cipher_lib_driver = {
    .cipher_encrypt = ycrypto_nettle_cipher_encrypt,
    .cipher_decrypt = ycrypto_nettle_cipher_decrypt,
    .cipher_setiv = ycrypto_nettle_cipher_setiv,
    .cipher_free = ycrypto_nettle_cipher_ctx_free,
};

// Expects nkey to be validated already. The one error it reports itself, by null and errp, is a
// block size that does not suit XTS.
void *ycrypto_nettle_cipher_ctx_new(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode,
                                    const uint8_t *key, size_t nkey, Error **errp)
{
    yvor_assert((unsigned)alg < YCRYPTO_CIPHER_ALG__MAX);
    auto *c = g_new0(YCryptoCipherNettle, 1);

    c->ctx = g_new0(YCryptoNettleCtx, 1);
    if (mode == YCRYPTO_CIPHER_MODE_XTS) {
        c->ctx_tweak = g_new0(YCryptoNettleCtx, 1);
        // An XTS key is two keys end to end. For AES-256, 64 becomes 32: bytes 0 to 31 key the
        // data primitive and bytes 32 to 63 the tweak primitive. The halving has to precede both
        // cipher_set_key() calls.
        nkey /= 2;
        cipher_set_key(alg, c->ctx, key, nkey);
        cipher_set_key(alg, c->ctx_tweak, key + nkey, nkey);
    } else {
        cipher_set_key(alg, c->ctx, key, nkey);
    }
    cipher_set_funcs(alg, c);

    // These sizes must agree with alg_block_len in the front end, from which callers learn the IV
    // length that setiv then insists on.
    switch (alg) {
    case YCRYPTO_CIPHER_ALG_DES_RFB:
    case YCRYPTO_CIPHER_ALG_3DES:
    case YCRYPTO_CIPHER_ALG_CAST5_128:
        c->blocksize = 8;
        break;
    default:
        c->blocksize = 16;
        break;
    }
    // Allocated for ECB as well, so setiv and the free path need not look at the mode.
    c->iv = static_cast<uint8_t *>(g_malloc0(c->blocksize));

    // CAST5 passes the front end's XTS key test but has 8-byte blocks, so it is turned away here.
    // By now the contexts are keyed, hence the full cipher_nettle_free().
    if (mode == YCRYPTO_CIPHER_MODE_XTS && c->blocksize != XTS_BLOCK_SIZE) {
        error_setg(errp, "Cipher block size %zu must equal XTS block size %d", c->blocksize,
                   XTS_BLOCK_SIZE);
        cipher_nettle_free(c);
        return nullptr;
    }
    return c;
}
