/*
 * X.509 TLS credentials ("tls-creds-x509"): the CA list, an optional
 * revocation list, the endpoint's own certificate and key (required for a
 * server, optional for a client) and, for a server, DH parameters, all read
 * from PEM files in "dir". With "sanity-check" on (the default) the own
 * certificate and the CA list are checked (dates, basic constraints, key
 * usage and purpose, verification against the CA) when they are loaded, so
 * that a wrong file is reported at set-up. "passwordid" names the secret
 * holding the private key's password.
 *
 * Thread: the thread that owns the object tree.
 */
#ifndef CRYPTO_TLSCREDSX509_H
#define CRYPTO_TLSCREDSX509_H

#include "crypto/tlscreds.h"

#define TYPE_YCRYPTO_TLS_CREDS_X509 "tls-creds-x509"
#define YCRYPTO_TLS_CREDS_X509(obj)                                                                \
    OBJECT_CHECK(YCryptoTLSCredsX509, (obj), TYPE_YCRYPTO_TLS_CREDS_X509)

typedef struct YCryptoTLSCredsX509 {
    YCryptoTLSCreds parent_obj;
    gnutls_certificate_credentials_t data; /* null until loaded */
    bool sanityCheck;                      /* true after init */
    char *passwordid;                      /* secret id of the key password, or null */
} YCryptoTLSCredsX509;

typedef struct YCryptoTLSCredsX509Class {
    YCryptoTLSCredsClass parent_class;
} YCryptoTLSCredsX509Class;

/* Registers "tls-creds-x509" (a MODULE_INIT_YOM routine). */
void ycrypto_tls_creds_x509_register_types(void);

#endif /* CRYPTO_TLSCREDSX509_H */
