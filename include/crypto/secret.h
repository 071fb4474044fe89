/*
 * Secret objects: passwords and keys held by user-created objects of type
 * "secret", never in option text.
 *
 * A secret's value is given inline ("data") or read from a file ("file"),
 * optionally base64-encoded ("format") and optionally encrypted with
 * AES-256-CBC under the 32-byte value of another secret ("keyid", with the
 * base64 "iv"). Completing the object loads and decodes the value. Other
 * modules name a secret by its id under "/objects" and fetch the value when
 * they need it.
 *
 * Every copy of a value that this module frees is overwritten with zeros
 * first; callers do the same with the copies they receive.
 *
 * Thread: the thread that owns the object tree.
 */
#ifndef CRYPTO_SECRET_H
#define CRYPTO_SECRET_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yom/object.h"

#define TYPE_YCRYPTO_SECRET "secret"
#define YCRYPTO_SECRET(obj) OBJECT_CHECK(YCryptoSecret, (obj), TYPE_YCRYPTO_SECRET)

typedef struct YCryptoSecret {
    Object parent_obj;
    uint8_t *rawdata;  /* decoded value plus one NUL byte, or null */
    size_t rawlen;
    YCryptoSecretFormat format;
    char *data;
    char *file;
    char *keyid;
    char *iv;
} YCryptoSecret;

/* Registers the "secret" type (a MODULE_INIT_YOM routine). */
void ycrypto_secret_register_types(void);

/* A new buffer with the value followed by a NUL byte in *data, its length
 * without that byte in *datalen; 0, or -1 with errp set. */
int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen,
                          Error **errp);

/* The value as new NUL-terminated text when it is valid UTF-8 (no NUL
 * inside), else null with errp set. */
char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp);

/* The value as new base64 text, or null with errp set. */
char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp);

#endif /* CRYPTO_SECRET_H */
