/*
 * Enumerations of the crypto schema module.
 *
 * Values run from 0 in schema order and end with a __MAX count. The schema
 * generator will produce these (with their name tables) later; until then
 * they are declared here by hand with the same names and values, held in
 * 32-bit signed integers as the generated enumerations are.
 */
#ifndef CRYPTO_CRYPTO_TYPES_H
#define CRYPTO_CRYPTO_TYPES_H

#include <cstdint>

typedef enum YCryptoTLSCredsEndpoint : int32_t {
    YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT = 0,
    YCRYPTO_TLS_CREDS_ENDPOINT_SERVER = 1,
    YCRYPTO_TLS_CREDS_ENDPOINT__MAX = 2,
} YCryptoTLSCredsEndpoint;

typedef enum YCryptoSecretFormat : int32_t {
    YCRYPTO_SECRET_FORMAT_RAW = 0,
    YCRYPTO_SECRET_FORMAT_BASE64 = 1,
    YCRYPTO_SECRET_FORMAT__MAX = 2,
} YCryptoSecretFormat;

typedef enum YCryptoHashAlgorithm : int32_t {
    YCRYPTO_HASH_ALG_MD5 = 0,
    YCRYPTO_HASH_ALG_SHA1 = 1,
    YCRYPTO_HASH_ALG_SHA224 = 2,
    YCRYPTO_HASH_ALG_SHA256 = 3,
    YCRYPTO_HASH_ALG_SHA384 = 4,
    YCRYPTO_HASH_ALG_SHA512 = 5,
    YCRYPTO_HASH_ALG_RIPEMD160 = 6,
    YCRYPTO_HASH_ALG__MAX = 7,
} YCryptoHashAlgorithm;

typedef enum YCryptoCipherAlgorithm : int32_t {
    YCRYPTO_CIPHER_ALG_AES_128 = 0,
    YCRYPTO_CIPHER_ALG_AES_192 = 1,
    YCRYPTO_CIPHER_ALG_AES_256 = 2,
    YCRYPTO_CIPHER_ALG_DES_RFB = 3,
    YCRYPTO_CIPHER_ALG_3DES = 4,
    YCRYPTO_CIPHER_ALG_CAST5_128 = 5,
    YCRYPTO_CIPHER_ALG_SERPENT_128 = 6,
    YCRYPTO_CIPHER_ALG_SERPENT_192 = 7,
    YCRYPTO_CIPHER_ALG_SERPENT_256 = 8,
    YCRYPTO_CIPHER_ALG_TWOFISH_128 = 9,
    YCRYPTO_CIPHER_ALG_TWOFISH_192 = 10,
    YCRYPTO_CIPHER_ALG_TWOFISH_256 = 11,
    YCRYPTO_CIPHER_ALG__MAX = 12,
} YCryptoCipherAlgorithm;

typedef enum YCryptoCipherMode : int32_t {
    YCRYPTO_CIPHER_MODE_ECB = 0,
    YCRYPTO_CIPHER_MODE_CBC = 1,
    YCRYPTO_CIPHER_MODE_XTS = 2,
    YCRYPTO_CIPHER_MODE_CTR = 3,
    YCRYPTO_CIPHER_MODE__MAX = 4,
} YCryptoCipherMode;

typedef enum YCryptoIVGenAlgorithm : int32_t {
    YCRYPTO_IVGEN_ALG_PLAIN = 0,
    YCRYPTO_IVGEN_ALG_PLAIN64 = 1,
    YCRYPTO_IVGEN_ALG_ESSIV = 2,
    YCRYPTO_IVGEN_ALG__MAX = 3,
} YCryptoIVGenAlgorithm;

typedef enum YCryptoBlockFormat : int32_t {
    Y_CRYPTO_BLOCK_FORMAT_QCOW = 0,
    Y_CRYPTO_BLOCK_FORMAT_LUKS = 1,
    Y_CRYPTO_BLOCK_FORMAT__MAX = 2,
} YCryptoBlockFormat;

#endif /* CRYPTO_CRYPTO_TYPES_H */
