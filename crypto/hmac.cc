/*
 * HMAC front end: object lifetime, hexadecimal results, dispatch to the
 * library back end.
 */
#include "yvor/osdep.h"

#include "crypto/hmac.h"

// A YCryptoHmac is keyed once by ycrypto_hmac_new(), may then authenticate many messages one after
// another, and ends in ycrypto_hmac_free(). Each call handles a whole message, since the back end
// finishes the MAC and restarts the keyed context before it returns. Single-buffer calls go
// through the vector forms, and those through the driver stored in the object.
bool ycrypto_hmac_supports(YCryptoHashAlgorithm alg)
{
    return (unsigned)alg < YCRYPTO_HASH_ALG__MAX;
}

YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgorithm alg, const uint8_t *key, size_t nkey,
                              Error **errp)
{
    /* Every algorithm of the enumeration has an HMAC. */
    yvor_assert(ycrypto_hmac_supports(alg));
    // The key is absorbed into the context here, so the object keeps no pointer to the caller's
    // buffer.
    void *ctx = ycrypto_nettle_hmac_ctx_new(alg, key, nkey, errp);
    if (!ctx) {
        return nullptr;
    }
    auto *hmac = g_new0(YCryptoHmac, 1);
    hmac->alg = alg;
    hmac->opaque = ctx;
    hmac->driver = &ycrypto_hmac_lib_driver;
    return hmac;
}

void ycrypto_hmac_free(YCryptoHmac *hmac)
{
    if (!hmac) {
        return;
    }
    // Must precede g_free(), since the hook finds the context through hmac->opaque.
    hmac->driver->hmac_free(hmac);
    g_free(hmac);
}

int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp)
{
    return hmac->driver->hmac_bytesv(hmac, iov, niov, result, resultlen, errp);
}

int ycrypto_hmac_bytes(YCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    return ycrypto_hmac_bytesv(hmac, &iov, 1, result, resultlen, errp);
}

int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp)
{
    static const char hex[] = "0123456789abcdef";
    uint8_t *result = nullptr;
    // Zero requests an allocated buffer, which is wiped and freed below.
    size_t resultlen = 0;

    if (ycrypto_hmac_bytesv(hmac, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *digest = static_cast<char *>(g_malloc0(resultlen * 2 + 1));
    // Writes two characters per byte, high nibble first: 0x3c gives "3c". The last byte stays zero
    // from g_malloc0() and ends the string.
    for (size_t i = 0; i < resultlen; i++) {
        (*digest)[i * 2] = hex[(result[i] >> 4) & 0xf];
        (*digest)[i * 2 + 1] = hex[result[i] & 0xf];
    }
    explicit_bzero(result, resultlen);
    g_free(result);
    return 0;
}

int ycrypto_hmac_digest(YCryptoHmac *hmac, const char *buf, size_t len, char **digest,
                        Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    return ycrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}
