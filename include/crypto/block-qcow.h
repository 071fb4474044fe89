/*
 * The legacy qcow encryption scheme: AES-128-CBC keyed directly with the
 * password (cut or zero-padded to 16 bytes), plain64 IVs, no header of its
 * own. Kept to read and write old images; it has no salt and no key
 * derivation, so it protects little.
 */
#ifndef CRYPTO_BLOCK_QCOW_H
#define CRYPTO_BLOCK_QCOW_H

#include "crypto/block.h"

extern const YCryptoBlockDriver ycrypto_block_driver_qcow;

#endif /* CRYPTO_BLOCK_QCOW_H */
