/*
 * TLS credentials: the abstract "tls-creds" object type shared by the
 * anonymous and X.509 kinds. A credentials object names a directory of PEM
 * files ("dir"), the side of the connection it serves ("endpoint"), whether
 * the peer is verified ("verify-peer") and an optional GnuTLS priority
 * string ("priority"). The concrete kinds load what GnuTLS needs when their
 * "loaded" property is set (which completing the object does).
 *
 * Thread: the thread that owns the object tree. Loaded credentials are only
 * read by sessions afterwards.
 */
#ifndef CRYPTO_TLSCREDS_H
#define CRYPTO_TLSCREDS_H

#include "yvor/osdep.h"

#include <gnutls/gnutls.h>

#include "crypto/crypto-types.h"
#include "yom/object.h"

#define TYPE_YCRYPTO_TLS_CREDS "tls-creds"
#define YCRYPTO_TLS_CREDS(obj) OBJECT_CHECK(YCryptoTLSCreds, (obj), TYPE_YCRYPTO_TLS_CREDS)
#define YCRYPTO_TLS_CREDS_CLASS(klass)                                                             \
    OBJECT_CLASS_CHECK(YCryptoTLSCredsClass, (klass), TYPE_YCRYPTO_TLS_CREDS)
#define YCRYPTO_TLS_CREDS_GET_CLASS(obj)                                                           \
    OBJECT_GET_CLASS(YCryptoTLSCredsClass, (obj), TYPE_YCRYPTO_TLS_CREDS)

/* File names inside the credentials directory. */
#define YCRYPTO_TLS_CREDS_DH_PARAMS        "dh-params.pem"
#define YCRYPTO_TLS_CREDS_X509_CA_CERT     "ca-cert.pem"
#define YCRYPTO_TLS_CREDS_X509_CA_CRL      "ca-crl.pem"
#define YCRYPTO_TLS_CREDS_X509_SERVER_KEY  "server-key.pem"
#define YCRYPTO_TLS_CREDS_X509_SERVER_CERT "server-cert.pem"
#define YCRYPTO_TLS_CREDS_X509_CLIENT_KEY  "client-key.pem"
#define YCRYPTO_TLS_CREDS_X509_CLIENT_CERT "client-cert.pem"

typedef struct YCryptoTLSCreds {
    Object parent_obj;
    char *dir;                        /* directory of the PEM files, or null */
    YCryptoTLSCredsEndpoint endpoint; /* client (default) or server */
    gnutls_dh_params_t dh_params;     /* server DH parameters, or null */
    bool verifyPeer;                  /* true after init */
    char *priority;                   /* GnuTLS priority string, or null */
    unsigned sessions; /* TLS sessions holding the loaded data (atomic) */
} YCryptoTLSCreds;

typedef struct YCryptoTLSCredsClass {
    ObjectClass parent_class;
} YCryptoTLSCredsClass;

/*
 * The path "dir/filename" in *cred. A file that is absent (or a "dir" that
 * is unset) gives 0 with a null path unless required is true. -1 with errp
 * set when a required file is missing or a file cannot be examined.
 * Caller frees the path.
 */
int ycrypto_tls_creds_get_path(YCryptoTLSCreds *creds, const char *filename, bool required,
                               char **cred, Error **errp);

/*
 * DH parameters in *dh_params: imported from the PKCS#3 PEM file filename,
 * or, when filename is null, newly generated (2048 bits). 0, or -1 with
 * errp set and *dh_params null. Caller frees the parameters.
 */
int ycrypto_tls_creds_get_dh_params_file(YCryptoTLSCreds *creds, const char *filename,
                                         gnutls_dh_params_t *dh_params, Error **errp);

/*
 * True, with errp set, while TLS sessions hold the credentials' loaded data:
 * unloading or reloading then would pull it from under them.
 */
bool ycrypto_tls_creds_in_use(YCryptoTLSCreds *creds, Error **errp);

/*
 * The reason text for a non-zero GnuTLS certificate verification status
 * (the first matching of: insecure algorithm, revoked, unknown issuer,
 * untrusted, anything else). Static text.
 */
const char *ycrypto_tls_creds_verify_reason(unsigned int status);

/* Registers "tls-creds" (a MODULE_INIT_YOM routine). */
void ycrypto_tls_creds_register_types(void);

#endif /* CRYPTO_TLSCREDS_H */
