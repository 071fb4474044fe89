/*
 * Message digests over byte vectors.
 *
 * Results come in three forms: raw bytes, lower-case hexadecimal text and
 * base64 text (standard alphabet, padded). Every function is reentrant and
 * may be called from any thread.
 *
 * Raw result rule (ycrypto_hash_bytesv, ycrypto_hash_bytes): with *resultlen
 * 0 on entry, a new zero-filled buffer of the digest length is stored in
 * *result and its length in *resultlen (caller frees with g_free); with
 * *resultlen non-zero, it must equal the digest length and the digest is
 * written into the caller's buffer *result. On failure the caller's buffer
 * is left unchanged and nothing stays allocated.
 */
#ifndef CRYPTO_HASH_H
#define CRYPTO_HASH_H

#include "yvor/osdep.h"

#include <sys/uio.h>

#include "crypto/crypto-types.h"
#include "yvor/error.h"

/* True for every algorithm of the enumeration, false otherwise. */
bool ycrypto_hash_supports(YCryptoHashAlgorithm alg);

/* Digest length in bytes; the algorithm must be below YCRYPTO_HASH_ALG__MAX. */
size_t ycrypto_hash_digest_len(YCryptoHashAlgorithm alg);

/* Raw digest of the vectors, in order (zero-length vectors contribute nothing). */
int ycrypto_hash_bytesv(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp);
int ycrypto_hash_bytes(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                       uint8_t **result, size_t *resultlen, Error **errp);

/* New NUL-terminated lower-case hexadecimal digest in *digest; caller frees. */
int ycrypto_hash_digestv(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp);
int ycrypto_hash_digest(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                        char **digest, Error **errp);

/* New NUL-terminated base64 digest in *base64; caller frees. */
int ycrypto_hash_base64v(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                         char **base64, Error **errp);
int ycrypto_hash_base64(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                        char **base64, Error **errp);

/* The library back end: one operation, the raw digest. */
typedef struct YCryptoHashDriver {
    int (*hash_bytesv)(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                       uint8_t **result, size_t *resultlen, Error **errp);
} YCryptoHashDriver;

extern const YCryptoHashDriver ycrypto_hash_lib_driver;

#endif /* CRYPTO_HASH_H */
