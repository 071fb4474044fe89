/*
 * Anonymous TLS credentials ("tls-creds-anon"): anonymous Diffie-Hellman,
 * no certificates. A server endpoint uses "dh-params.pem" from "dir" when
 * it is there and generates parameters otherwise; a client needs no files.
 *
 * Thread: the thread that owns the object tree.
 */
#ifndef CRYPTO_TLSCREDSANON_H
#define CRYPTO_TLSCREDSANON_H

#include "crypto/tlscreds.h"

#define TYPE_YCRYPTO_TLS_CREDS_ANON "tls-creds-anon"
#define YCRYPTO_TLS_CREDS_ANON(obj)                                                                \
    OBJECT_CHECK(YCryptoTLSCredsAnon, (obj), TYPE_YCRYPTO_TLS_CREDS_ANON)

typedef struct YCryptoTLSCredsAnon {
    YCryptoTLSCreds parent_obj;
    /* The credentials of the endpoint's kind; null until loaded. Two
     * members, not a union, so that unloading frees by what is set even
     * when "endpoint" changed after the load. */
    struct {
        gnutls_anon_server_credentials_t server; /* server endpoint */
        gnutls_anon_client_credentials_t client; /* client endpoint */
    } data;
} YCryptoTLSCredsAnon;

typedef struct YCryptoTLSCredsAnonClass {
    YCryptoTLSCredsClass parent_class;
} YCryptoTLSCredsAnonClass;

/* Registers "tls-creds-anon" (a MODULE_INIT_YOM routine). */
void ycrypto_tls_creds_anon_register_types(void);

#endif /* CRYPTO_TLSCREDSANON_H */
