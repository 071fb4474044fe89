/*
 * Digest front end: raw, hexadecimal and base64 results over the library
 * back end. Digests may be of key material, so raw buffers are zeroed
 * before they are freed.
 */
#include "yvor/osdep.h"

#include "crypto/hash.h"

// Every digest request ends up here and goes on to the library driver. The single-buffer functions
// wrap their input in one iovec and call the vector form, and the text forms ask for an allocated
// raw digest, encode it, then wipe and free it. Text results belong to the caller, who releases
// them with g_free().
int ycrypto_hash_bytesv(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp)
{
    return ycrypto_hash_lib_driver.hash_bytesv(alg, iov, niov, result, resultlen, errp);
}

int ycrypto_hash_bytes(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                       uint8_t **result, size_t *resultlen, Error **errp)
{
    // iov_base is not const, hence the cast; the bytes are only read.
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    return ycrypto_hash_bytesv(alg, &iov, 1, result, resultlen, errp);
}

static const char hex[] = "0123456789abcdef";

int ycrypto_hash_digestv(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp)
{
    uint8_t *result = nullptr;
    // Zero makes the back end allocate the buffer. On failure it allocates nothing, so the early
    // return leaks nothing and *digest stays unset.
    size_t resultlen = 0;

    if (ycrypto_hash_bytesv(alg, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *digest = static_cast<char *>(g_malloc0(resultlen * 2 + 1));
    // The high nibble goes first: 0xa7 becomes "a7". A 32-byte digest needs 64 characters plus the
    // terminator.
    for (size_t i = 0; i < resultlen; i++) {
        (*digest)[i * 2] = hex[(result[i] >> 4) & 0xf];
        (*digest)[i * 2 + 1] = hex[result[i] & 0xf];
    }
    (*digest)[resultlen * 2] = '\0';
    explicit_bzero(result, resultlen);
    g_free(result);
    return 0;
}

int ycrypto_hash_digest(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                        char **digest, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    return ycrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int ycrypto_hash_base64v(YCryptoHashAlgorithm alg, const struct iovec *iov, size_t niov,
                         char **base64, Error **errp)
{
    uint8_t *result = nullptr;
    size_t resultlen = 0;

    if (ycrypto_hash_bytesv(alg, iov, niov, &result, &resultlen, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(result, resultlen);
    // g_base64_encode() has returned a separate string, 44 characters for a 32-byte digest, so the
    // raw bytes can go.
    explicit_bzero(result, resultlen);
    g_free(result);
    return 0;
}

int ycrypto_hash_base64(YCryptoHashAlgorithm alg, const char *buf, size_t len,
                        char **base64, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    return ycrypto_hash_base64v(alg, &iov, 1, base64, errp);
}
