/*
 * Keyed HMAC objects over the seven hash algorithms.
 *
 * The key is given once at creation; each bytesv/digestv call computes the
 * HMAC of one message (its vectors in order) and leaves the object ready for
 * the next message under the same key. Result rules are those of hash.h.
 *
 * Thread: an HMAC object has one owner at a time. The keyed context is
 * overwritten with zeros before it is freed.
 */
#ifndef CRYPTO_HMAC_H
#define CRYPTO_HMAC_H

#include "yvor/osdep.h"

#include <sys/uio.h>

#include "crypto/crypto-types.h"
#include "yvor/error.h"

typedef struct YCryptoHmacDriver YCryptoHmacDriver;

typedef struct YCryptoHmac {
    YCryptoHashAlgorithm alg;
    void *opaque;                    /* the library's keyed context */
    const YCryptoHmacDriver *driver;
} YCryptoHmac;

/* True for every algorithm of the enumeration, false otherwise. */
bool ycrypto_hmac_supports(YCryptoHashAlgorithm alg);

/* A new HMAC keyed with nkey bytes; the algorithm must be in the enumeration. */
YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgorithm alg, const uint8_t *key, size_t nkey,
                              Error **errp);
/* Frees the context and the object; null is allowed. */
void ycrypto_hmac_free(YCryptoHmac *hmac);

int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp);
int ycrypto_hmac_bytes(YCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
/* New lower-case hexadecimal text in *digest; caller frees. */
int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp);
int ycrypto_hmac_digest(YCryptoHmac *hmac, const char *buf, size_t len, char **digest,
                        Error **errp);

/* The library back end. */
struct YCryptoHmacDriver {
    int (*hmac_bytesv)(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                       uint8_t **result, size_t *resultlen, Error **errp);
    void (*hmac_free)(YCryptoHmac *hmac);
};

extern const YCryptoHmacDriver ycrypto_hmac_lib_driver;

/* Keyed context for ycrypto_hmac_new (algorithm already checked). */
void *ycrypto_nettle_hmac_ctx_new(YCryptoHashAlgorithm alg, const uint8_t *key, size_t nkey,
                                  Error **errp);

/* The library's HMAC functions of one algorithm, for PBKDF2. */
typedef struct YCryptoHmacAlgFuncs {
    void (*setkey)(void *ctx, size_t len, const uint8_t *key);
    void (*update)(void *ctx, size_t len, const uint8_t *buf);
    void (*digest)(void *ctx, size_t len, uint8_t *buf);
    size_t len;      /* digest length */
    size_t ctx_size; /* bytes of a keyed context */
} YCryptoHmacAlgFuncs;

/* The functions of an algorithm in the enumeration (asserts the range). */
const YCryptoHmacAlgFuncs *ycrypto_nettle_hmac_alg_funcs(YCryptoHashAlgorithm alg);

#endif /* CRYPTO_HMAC_H */
