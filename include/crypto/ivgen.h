/*
 * IV generators: the per-sector IV of a block cipher, computed from the
 * sector number.
 *
 *   plain    the low 32 bits of the sector, little-endian, then zeros
 *   plain64  the 64-bit sector, little-endian, then zeros
 *   essiv    the 64-bit sector encrypted (ECB) with the hash of the data key
 *
 * An IV shorter than the value takes its first bytes. Thread: one owner at
 * a time.
 */
#ifndef CRYPTO_IVGEN_H
#define CRYPTO_IVGEN_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yvor/error.h"

typedef struct YCryptoIVGen YCryptoIVGen;

typedef struct YCryptoIVGenDriver {
    int (*init)(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp);
    int (*calculate)(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                     Error **errp);
    void (*cleanup)(YCryptoIVGen *ivgen);
} YCryptoIVGenDriver;

struct YCryptoIVGen {
    const YCryptoIVGenDriver *driver;
    void *priv;                       /* the generator's own state */
    YCryptoIVGenAlgorithm algorithm;
    YCryptoCipherAlgorithm cipher;    /* the cipher whose IVs are made */
    YCryptoHashAlgorithm hash;        /* used by essiv */
};

extern const YCryptoIVGenDriver ycrypto_ivgen_plain;
extern const YCryptoIVGenDriver ycrypto_ivgen_plain64;
extern const YCryptoIVGenDriver ycrypto_ivgen_essiv;

/* A new generator, or null with errp set. key is the data key (essiv only). */
YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgorithm alg, YCryptoCipherAlgorithm cipheralg,
                                YCryptoHashAlgorithm hash, const uint8_t *key, size_t nkey,
                                Error **errp);

/* Writes the IV of a sector into niv bytes; 0 or -1 with errp set. */
int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp);

YCryptoIVGenAlgorithm ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen);
YCryptoCipherAlgorithm ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen);
YCryptoHashAlgorithm ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen);

/* Cleans up and frees the generator; null is allowed. */
void ycrypto_ivgen_free(YCryptoIVGen *ivgen);

#endif /* CRYPTO_IVGEN_H */
