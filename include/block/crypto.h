/*
 * Encryption options of image formats: the converters that turn an option
 * dictionary (scalars as strings, as option lists give them) into the
 * encryption options of a format. The qcow formats pass their "encrypt."
 * options with the prefix removed; the LUKS container takes the same names
 * without a prefix. Keys and passwords are never among them: "key-secret"
 * names a secret object.
 */
#ifndef BLOCK_CRYPTO_H
#define BLOCK_CRYPTO_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

/* New open options of format read from opts (which keeps its entries);
 * keys that the format's record does not declare are an error. Null with
 * errp set on failure. Caller frees with yapi_free_YCryptoBlockOpenOptions. */
YCryptoBlockOpenOptions *block_crypto_open_opts_init(YCryptoBlockFormat format, YDict *opts,
                                                     Error **errp);

/* The same for create options (yapi_free_YCryptoBlockCreateOptions). */
YCryptoBlockCreateOptions *block_crypto_create_opts_init(YCryptoBlockFormat format,
                                                         YDict *opts, Error **errp);

#endif /* BLOCK_CRYPTO_H */
