/*
 * IV generator front end.
 */
#include "yvor/osdep.h"

#include "crypto/ivgen.h"

// Picks a driver table for the requested algorithm, stores it in a new generator and sends later
// calculate and cleanup calls through it. A generator exists only once its driver's init has
// succeeded, and it stays usable until the free call. The getters return the values recorded at
// creation.
YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgorithm alg, YCryptoCipherAlgorithm cipheralg,
                                YCryptoHashAlgorithm hash, const uint8_t *key, size_t nkey,
                                Error **errp)
{
    const YCryptoIVGenDriver *driver;

    switch (alg) {
    case YCRYPTO_IVGEN_ALG_PLAIN:
        driver = &ycrypto_ivgen_plain;
        break;
    case YCRYPTO_IVGEN_ALG_PLAIN64:
        driver = &ycrypto_ivgen_plain64;
        break;
    case YCRYPTO_IVGEN_ALG_ESSIV:
        driver = &ycrypto_ivgen_essiv;
        break;
    default:
        error_setg(errp, "Unknown block IV generator algorithm %d", (int)alg);
        return nullptr;
    }

    auto *ivgen = g_new0(YCryptoIVGen, 1);
    ivgen->algorithm = alg;
    ivgen->cipher = cipheralg;
    ivgen->hash = hash;
    ivgen->driver = driver;
    // The fields are filled in first so that the driver's init can read them. If init fails,
    // cleanup is not run, so init must itself release what it allocated.
    if (driver->init(ivgen, key, nkey, errp) < 0) {
        g_free(ivgen);
        return nullptr;
    }
    return ivgen;
}

int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp)
{
    return ivgen->driver->calculate(ivgen, sector, iv, niv, errp);
}

YCryptoIVGenAlgorithm ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen)
{
    return ivgen->algorithm;
}

YCryptoCipherAlgorithm ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen)
{
    return ivgen->cipher;
}

YCryptoHashAlgorithm ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen)
{
    return ivgen->hash;
}

void ycrypto_ivgen_free(YCryptoIVGen *ivgen)
{
    if (!ivgen) {
        return;
    }
    ivgen->driver->cleanup(ivgen);
    g_free(ivgen);
}
