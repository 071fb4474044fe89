/*
 * HMAC through nettle.
 */
#include "yvor/osdep.h"

#include <nettle/hmac.h>

#include "crypto/hmac.h"

namespace {

/* Large enough for the keyed context of any supported algorithm. */
union YCryptoHmacNettle {
    // The sizes differ by algorithm, yet a context is always allocated and wiped as the whole
    // union, so neither step has to know which member is in use.
    struct hmac_md5_ctx md5;
    struct hmac_sha1_ctx sha1;
    struct hmac_sha224_ctx sha224;
    struct hmac_sha256_ctx sha256;
    struct hmac_sha384_ctx sha384;
    struct hmac_sha512_ctx sha512;
    struct hmac_ripemd160_ctx ripemd160;
};

// Adaptors from void * to the typed nettle functions. The Ctx cast must name the type that the
// row's set-key function fills, because the same memory is passed to all three.
template <typename Ctx, void (*SetKey)(Ctx *, size_t, const uint8_t *),
          void (*Update)(Ctx *, size_t, const uint8_t *), void (*Digest)(Ctx *, size_t, uint8_t *)>
struct HmacOps {
    static void setkey(void *ctx, size_t len, const uint8_t *key)
    {
        SetKey(static_cast<Ctx *>(ctx), len, key);
    }
    static void update(void *ctx, size_t len, const uint8_t *buf)
    {
        Update(static_cast<Ctx *>(ctx), len, buf);
    }
    static void digest(void *ctx, size_t len, uint8_t *buf)
    {
        Digest(static_cast<Ctx *>(ctx), len, buf);
    }
};

// Builds one row from functions that share a context type, so a mismatch among them fails to
// compile.
#define HMAC_ENTRY(ctxtype, setkeyf, updatef, digestf, size)                          \
    YCryptoHmacAlgFuncs                                                             \
    {                                                                               \
        HmacOps<ctxtype, setkeyf, updatef, digestf>::setkey,                        \
            HmacOps<ctxtype, setkeyf, updatef, digestf>::update,                    \
            HmacOps<ctxtype, setkeyf, updatef, digestf>::digest, size, sizeof(ctxtype) \
    }

// Rows are placed by position and must follow the order of YCryptoHashAlgorithm. sha224 and sha384
// borrow the context and update of sha256 and sha512 but need their own set-key and digest, as
// their starting values and output lengths differ.
const YCryptoHmacAlgFuncs ycrypto_hmac_alg_map[YCRYPTO_HASH_ALG__MAX] = {
    HMAC_ENTRY(struct hmac_md5_ctx, hmac_md5_set_key, hmac_md5_update, hmac_md5_digest,
               MD5_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_sha1_ctx, hmac_sha1_set_key, hmac_sha1_update, hmac_sha1_digest,
               SHA1_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_sha256_ctx, hmac_sha224_set_key, hmac_sha256_update,
               hmac_sha224_digest, SHA224_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_sha256_ctx, hmac_sha256_set_key, hmac_sha256_update,
               hmac_sha256_digest, SHA256_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_sha512_ctx, hmac_sha384_set_key, hmac_sha512_update,
               hmac_sha384_digest, SHA384_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_sha512_ctx, hmac_sha512_set_key, hmac_sha512_update,
               hmac_sha512_digest, SHA512_DIGEST_SIZE),
    HMAC_ENTRY(struct hmac_ripemd160_ctx, hmac_ripemd160_set_key, hmac_ripemd160_update,
               hmac_ripemd160_digest, RIPEMD160_DIGEST_SIZE),
};

#undef HMAC_ENTRY

// Computes one complete MAC per call from the context keyed at creation. Calls on one object
// change that context, so they must not overlap.
int ycrypto_nettle_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                               uint8_t **result, size_t *resultlen, Error **errp)
{
    const YCryptoHmacAlgFuncs *f = ycrypto_nettle_hmac_alg_funcs(hmac->alg);
    void *ctx = hmac->opaque;

    // Tested before the first update, so a refused call leaves the context at the start of a
    // message and the object still usable. Zero asks for allocation; for SHA-1 the only other
    // accepted value is 20.
    if (*resultlen != 0 && *resultlen != f->len) {
        error_setg(errp, "Result buffer size %zu does not match HMAC length %zu",
                   *resultlen, f->len);
        return -1;
    }
    for (size_t i = 0; i < niov; i++) {
        // Keeps a null iov_base of length 0 away from nettle. Empty pieces do not alter the MAC.
        if (iov[i].iov_len != 0) {
            f->update(ctx, iov[i].iov_len, static_cast<const uint8_t *>(iov[i].iov_base));
        }
    }
    // No error return follows, so a new buffer always reaches the caller, who releases it with
    // g_free().
    if (*resultlen == 0) {
        *resultlen = f->len;
        *result = static_cast<uint8_t *>(g_malloc0(f->len));
    }
    /* Also restarts the context for the next message under the same key. */
    f->digest(ctx, *resultlen, *result);
    return 0;
}

// The context holds state derived from the key, so it is wiped before the free. Clearing opaque
// makes a second call do nothing.
void ycrypto_nettle_hmac_ctx_free(YCryptoHmac *hmac)
{
    if (hmac->opaque) {
        // The size must match the allocation in ycrypto_nettle_hmac_ctx_new(), which is the full
        // union for every algorithm.
        explicit_bzero(hmac->opaque, sizeof(YCryptoHmacNettle));
        g_free(hmac->opaque);
        hmac->opaque = nullptr;
    }
}

} // namespace

const YCryptoHmacDriver ycrypto_hmac_lib_driver = {
    .hmac_bytesv = ycrypto_nettle_hmac_bytesv,
    .hmac_free = ycrypto_nettle_hmac_ctx_free,
};

// Returns a pointer into the static table, which must not be freed. An algorithm outside the table
// asserts.
const YCryptoHmacAlgFuncs *ycrypto_nettle_hmac_alg_funcs(YCryptoHashAlgorithm alg)
{
    yvor_assert((unsigned)alg < G_N_ELEMENTS(ycrypto_hmac_alg_map));
    return &ycrypto_hmac_alg_map[alg];
}

// Has no failure to report, so the error argument is unnamed. Ownership of the context passes to
// the caller.
void *ycrypto_nettle_hmac_ctx_new(YCryptoHashAlgorithm alg, const uint8_t *key, size_t nkey,
                                  Error **)
{
    const YCryptoHmacAlgFuncs *f = ycrypto_nettle_hmac_alg_funcs(alg);
    auto *ctx = g_new0(YCryptoHmacNettle, 1);
    // HMAC takes keys of any length: one longer than the hash's block is hashed down first, so
    // nkey needs no check.
    f->setkey(ctx, nkey, key);
    return ctx;
}
