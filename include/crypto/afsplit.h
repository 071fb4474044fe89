/*
 * The anti-forensic splitter: spreads a key of blocklen bytes over stripes
 * blocks so that it can only be rebuilt from all of them. Each of the first
 * stripes - 1 blocks is random; a hash-based diffusion chains them, and the
 * last block is the key XOR the diffused chain.
 */
#ifndef CRYPTO_AFSPLIT_H
#define CRYPTO_AFSPLIT_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yvor/error.h"

/* Splits the blocklen-byte key in into blocklen * stripes bytes of out.
 * stripes must be at least 1 and blocklen * stripes must fit in size_t.
 * 0, or -1 with errp set. */
int ycrypto_afsplit_encode(YCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);

/* Merges blocklen * stripes bytes of in back into the blocklen-byte key out.
 * Same rules. 0, or -1 with errp set. */
int ycrypto_afsplit_decode(YCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);

#endif /* CRYPTO_AFSPLIT_H */
