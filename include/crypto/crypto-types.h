/*
 * Enumerations of the crypto schema module (with their name tables), as
 * generated from yapi/schema/crypto.json.
 */
#ifndef CRYPTO_CRYPTO_TYPES_H
#define CRYPTO_CRYPTO_TYPES_H

#include "yapi/yapi-types-crypto.h"

#endif /* CRYPTO_CRYPTO_TYPES_H */
