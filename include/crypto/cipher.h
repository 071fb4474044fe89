/*
 * Keyed block ciphers: twelve algorithms in the ECB, CBC, XTS and CTR modes.
 *
 * A cipher holds its key schedule and one IV buffer of the block size (zero
 * at creation). CBC, CTR and XTS update that buffer after every call, so
 * consecutive calls continue where the previous one stopped; callers that
 * want an IV per unit set it before each call with ycrypto_cipher_setiv.
 *
 * Thread: a cipher has one owner at a time and is not shared between
 * threads. Key schedules are overwritten with zeros before they are freed.
 */
#ifndef CRYPTO_CIPHER_H
#define CRYPTO_CIPHER_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yvor/error.h"

typedef struct YCryptoCipherDriver YCryptoCipherDriver;

typedef struct YCryptoCipher {
    YCryptoCipherAlgorithm alg;
    YCryptoCipherMode mode;
    void *opaque;                      /* the library context */
    const YCryptoCipherDriver *driver;
} YCryptoCipher;

/* Block length of the algorithm; the algorithm must be in range. */
size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgorithm alg);
/* Length of one key of the algorithm (XTS takes two); must be in range. */
size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgorithm alg);
/* The block length when the mode takes an IV, else 0; 0 when out of range. */
size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode);
/* True for every algorithm and mode in range (ycrypto_cipher_new may still
 * refuse some XTS combinations). */
bool ycrypto_cipher_supports(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode);

/* A new cipher keyed with nkey bytes of key, or null with errp set. An XTS
 * key is the data key followed by the tweak key. The mode must be one of the
 * four. */
YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp);

/* Transform len bytes (a multiple of the block size); in may equal out.
 * 0, or -1 with errp set. */
int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);

/* Load an IV of exactly the block size. 0, or -1 with errp set. */
int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv,
                         Error **errp);

/* Frees the context, its IV buffer and the cipher; null is allowed. */
void ycrypto_cipher_free(YCryptoCipher *cipher);

/* The library back end. */
struct YCryptoCipherDriver {
    int (*cipher_encrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_decrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_setiv)(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    void (*cipher_free)(YCryptoCipher *cipher);
};

extern const YCryptoCipherDriver ycrypto_cipher_lib_driver;

/* Keys a library context for the algorithm and mode (key length already
 * checked); null with errp set when the combination cannot be built. */
void *ycrypto_nettle_cipher_ctx_new(YCryptoCipherAlgorithm alg, YCryptoCipherMode mode,
                                    const uint8_t *key, size_t nkey, Error **errp);

#endif /* CRYPTO_CIPHER_H */
