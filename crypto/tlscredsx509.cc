/*
 * X.509 TLS credentials: loading the PEM files of the credentials directory
 * and the sanity checks of the own certificate and the CA list.
 *
 * The private key's password (from a secret) is overwritten with zeros
 * before it is freed; key material is never logged.
 */
#include "yvor/osdep.h"

#include <gnutls/x509.h>

#include "crypto/secret.h"
#include "crypto/tlscredsx509.h"
#include "trace/trace-crypto.h"
#include "yom/object_interfaces.h"
#include "yvor/scope.h"

namespace {

/* A CA list file holds at most this many certificates. */
constexpr unsigned int MAX_CA_CERTS = 16;

// Gives the word for error messages. isCA takes precedence, so a CA certificate checked on behalf
// of a server is still called "CA".
const char *cert_kind(bool isCA, bool isServer)
{
    return isCA ? "CA" : isServer ? "server" : "client";
}

// Compares the validity period with the clock at load time only, so a certificate that expires
// later is noticed at the next load. Both ends are inclusive: with a period from 100 to 200, a
// time of 200 passes and 201 counts as expired.
int ycrypto_tls_creds_check_cert_times(gnutls_x509_crt_t cert, const char *certFile, bool isServer,
                                       bool isCA, Error **errp)
{
    time_t now = time(nullptr);
    if (now == ((time_t)-1)) {
        error_setg_errno(errp, errno, "cannot get current time");
        return -1;
    }
    if (gnutls_x509_crt_get_expiration_time(cert) < now) {
        error_setg(errp, "The %s certificate %s has expired", cert_kind(isCA, isServer), certFile);
        return -1;
    }
    if (gnutls_x509_crt_get_activation_time(cert) > now) {
        error_setg(errp, "The %s certificate %s is not yet active", cert_kind(isCA, isServer),
                   certFile);
        return -1;
    }
    return 0;
}

// Requires that the certificate's CA flag matches its role: those in the CA file must be marked as
// CAs, and the own certificate must not be.
int ycrypto_tls_creds_check_cert_basic_constraints(YCryptoTLSCredsX509 *creds,
                                                   gnutls_x509_crt_t cert, const char *certFile,
                                                   bool isServer, bool isCA, Error **errp)
{
    // The return value alone carries the answer: positive for a CA, zero for a certificate that is
    // not one, negative for an error. The details, such as the path length, are not needed, hence
    // the nulls.
    int status = gnutls_x509_crt_get_basic_constraints(cert, nullptr, nullptr, nullptr);
    trace_ycrypto_tls_creds_x509_check_basic_constraints(creds, certFile, status);

    if (status > 0) { /* It is a CA certificate. */
        if (!isCA) {
            error_setg(errp,
                       isServer ? "The certificate %s basic constraints show a CA, but we "
                                  "need one for a server"
                                : "The certificate %s basic constraints show a CA, but we "
                                  "need one for a client",
                       certFile);
            return -1;
        }
    } else if (status == 0) { /* It is not a CA certificate. */
        if (isCA) {
            error_setg(errp, "The certificate %s basic constraints do not show a CA", certFile);
            return -1;
        }
    } else if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
        /* Missing basic constraints matter only for a CA. */
        if (isCA) {
            error_setg(errp, "The certificate %s is missing basic constraints for a CA", certFile);
            return -1;
        }
    } else {
        error_setg(errp, "Unable to query certificate %s basic constraints: %s", certFile,
                   gnutls_strerror(status));
        return -1;
    }
    return 0;
}

// Enforces key usage only where the certificate marks it as critical; a mismatch in an extension
// that is not critical is accepted.
int ycrypto_tls_creds_check_cert_key_usage(YCryptoTLSCredsX509 *creds, gnutls_x509_crt_t cert,
                                           const char *certFile, bool isCA, Error **errp)
{
    unsigned int usage = 0;
    unsigned int critical = 0;
    int status = gnutls_x509_crt_get_key_usage(cert, &usage, &critical);
    trace_ycrypto_tls_creds_x509_check_key_usage(creds, certFile, status, (int)usage,
                                                 (int)critical);

    if (status < 0) {
        if (status != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            error_setg(errp, "Unable to query certificate %s key usage: %s", certFile,
                       gnutls_strerror(status));
            return -1;
        }
        // A certificate without the extension sets no limits. The bits wanted below are filled in
        // and critical is cleared, so the checks let it through.
        usage = isCA ? GNUTLS_KEY_KEY_CERT_SIGN
                     : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT;
        critical = 0;
    }

    if (isCA) {
        // A CA whose critical usage lists only CRL signing is refused, while the same usage not
        // marked critical passes.
        if (!(usage & GNUTLS_KEY_KEY_CERT_SIGN) && critical) {
            error_setg(errp, "Certificate %s usage does not permit certificate signing", certFile);
            return -1;
        }
        return 0;
    }
    // The own certificate needs both bits, whether it serves a server or a client.
    if (critical) {
        if (!(usage & GNUTLS_KEY_DIGITAL_SIGNATURE)) {
            error_setg(errp, "Certificate %s usage does not permit digital signature", certFile);
            return -1;
        }
        if (!(usage & GNUTLS_KEY_KEY_ENCIPHERMENT)) {
            error_setg(errp, "Certificate %s usage does not permit key encipherment", certFile);
            return -1;
        }
    }
    return 0;
}

// Walks the certificate's list of extended purposes, notes which TLS roles it allows, and then
// compares them with the role wanted. As with key usage, a mismatch is an error only if the
// extension is critical.
int ycrypto_tls_creds_check_cert_key_purpose(YCryptoTLSCredsX509 *creds, gnutls_x509_crt_t cert,
                                             const char *certFile, bool isServer, Error **errp)
{
    bool allowClient = false, allowServer = false, critical = false;
    int status = 0;
    bool any = false;

    // The loop has no bound of its own. It ends when GnuTLS reports that there is no purpose at
    // index i, or on an error.
    for (unsigned int i = 0;; i++) {
        size_t size = 0;
        // Called with no buffer and a size of zero, this only asks for the space needed. The
        // "short buffer" code is thus the expected answer, and size then holds the length to
        // allocate.
        status = gnutls_x509_crt_get_key_purpose_oid(cert, i, nullptr, &size, nullptr);
        if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            /* No more purposes. */
            break;
        }
        if (status != GNUTLS_E_SHORT_MEMORY_BUFFER) {
            error_setg(errp, "Unable to query certificate %s key purpose: %s", certFile,
                       gnutls_strerror(status));
            return -1;
        }

        // Each purpose gets its own buffer, which has to be freed both on the error path and at
        // the end of the pass.
        char *buffer = (char *)g_malloc0(size);
        unsigned int purposeCritical = 0;
        status = gnutls_x509_crt_get_key_purpose_oid(cert, i, buffer, &size, &purposeCritical);
        if (status < 0) {
            trace_ycrypto_tls_creds_x509_check_key_purpose(creds, certFile, status, "<none>",
                                                           (int)purposeCritical);
            g_free(buffer);
            error_setg(errp, "Unable to query certificate %s key purpose: %s", certFile,
                       gnutls_strerror(status));
            return -1;
        }
        trace_ycrypto_tls_creds_x509_check_key_purpose(creds, certFile, status, buffer,
                                                       (int)purposeCritical);
        any = true;
        if (purposeCritical) {
            critical = true;
        }
        // A purpose other than these three, such as code signing, sets neither role but still
        // counts as listed. A certificate with only that purpose, marked critical, is therefore
        // refused for servers and clients alike.
        if (g_str_equal(buffer, GNUTLS_KP_TLS_WWW_SERVER)) {
            allowServer = true;
        } else if (g_str_equal(buffer, GNUTLS_KP_TLS_WWW_CLIENT)) {
            allowClient = true;
        } else if (g_str_equal(buffer, GNUTLS_KP_ANY)) {
            allowServer = allowClient = true;
        }
        g_free(buffer);
    }

    // A certificate that lists no purposes is not restricted to any role.
    if (!any) {
        return 0;
    }
    if (isServer) {
        // If a critical list names only the client purpose, allowServer stays false and a server
        // is refused. The same list without the critical mark passes.
        if (!allowServer && critical) {
            error_setg(errp, "Certificate %s purpose does not allow use with a TLS server",
                       certFile);
            return -1;
        }
    } else {
        if (!allowClient && critical) {
            error_setg(errp, "Certificate %s purpose does not allow use with a TLS client",
                       certFile);
            return -1;
        }
    }
    return 0;
}

// Runs the checks on one certificate and stops at the first failure, so errp is set only once. For
// a CA, isServer affects no decision, as the messages call it a CA either way.
int ycrypto_tls_creds_check_cert(YCryptoTLSCredsX509 *creds, gnutls_x509_crt_t cert,
                                 const char *certFile, bool isServer, bool isCA, Error **errp)
{
    if (ycrypto_tls_creds_check_cert_times(cert, certFile, isServer, isCA, errp) < 0) {
        return -1;
    }
    if (ycrypto_tls_creds_check_cert_basic_constraints(creds, cert, certFile, isServer, isCA,
                                                       errp) < 0) {
        return -1;
    }
    if (ycrypto_tls_creds_check_cert_key_usage(creds, cert, certFile, isCA, errp) < 0) {
        return -1;
    }
    // Purposes describe how the own certificate may be used in TLS, so CA certificates skip this
    // check.
    if (!isCA &&
        ycrypto_tls_creds_check_cert_key_purpose(creds, cert, certFile, isServer, errp) < 0) {
        return -1;
    }
    return 0;
}

int ycrypto_tls_creds_check_cert_pair(gnutls_x509_crt_t cert, const char *certFile,
                                      gnutls_x509_crt_t *cacerts, size_t ncacerts,
                                      const char *cacertFile, bool isServer, Error **errp)
{
    unsigned int status = 0;
    // The chain passed in is just the one certificate, so its issuer has to be found in the CA
    // list.
    if (gnutls_x509_crt_list_verify(&cert, 1, cacerts, (unsigned int)ncacerts, nullptr, 0, 0,
                                    &status) < 0) {
        error_setg(errp,
                   isServer ? "Unable to verify server certificate %s against CA certificate %s"
                            : "Unable to verify client certificate %s against CA certificate %s",
                   certFile, cacertFile);
        return -1;
    }
    // A successful call means only that verification ran; the verdict is in status, where any set
    // bit is a failure. Both have to be checked.
    if (status != 0) {
        error_setg(errp, "Our own certificate %s failed validation against %s: %s", certFile,
                   cacertFile, ycrypto_tls_creds_verify_reason(status));
        return -1;
    }
    return 0;
}

/* The certificate in certFile, or null with errp set. */
gnutls_x509_crt_t ycrypto_tls_creds_load_cert(YCryptoTLSCredsX509 *creds, const char *certFile,
                                              bool isServer, Error **errp)
{
    trace_ycrypto_tls_creds_x509_load_cert(creds, isServer, certFile);

    GError *gerr = nullptr;
    gchar *buf = nullptr;
    gsize buflen = 0;
    if (!g_file_get_contents(certFile, &buf, &buflen, &gerr)) {
        error_setg(errp, "Cannot load certificate %s: %s", certFile, gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    // The guard is set up after the read has succeeded and frees the text on each return below. It
    // does not cover the certificate handle, so the failed import has to release that itself.
    auto free_buf = yvor_scope_exit([&] { g_free(buf); });

    gnutls_x509_crt_t cert = nullptr;
    int ret = gnutls_x509_crt_init(&cert);
    if (ret < 0) {
        error_setg(errp, "Unable to initialize certificate: %s", gnutls_strerror(ret));
        return nullptr;
    }
    gnutls_datum_t data = {(unsigned char *)buf, (unsigned int)buflen};
    ret = gnutls_x509_crt_import(cert, &data, GNUTLS_X509_FMT_PEM);
    if (ret < 0) {
        error_setg(errp,
                   isServer ? "Unable to import server certificate %s: %s"
                            : "Unable to import client certificate %s: %s",
                   certFile, gnutls_strerror(ret));
        gnutls_x509_crt_deinit(cert);
        return nullptr;
    }
    // The caller owns the handle and must deinit it.
    return cert;
}

/* Up to MAX_CA_CERTS certificates of certFile into certs; 0, or -1 with errp set. */
int ycrypto_tls_creds_load_ca_cert_list(YCryptoTLSCredsX509 *creds, const char *certFile,
                                        gnutls_x509_crt_t *certs, unsigned int *ncerts,
                                        Error **errp)
{
    trace_ycrypto_tls_creds_x509_load_cert_list(creds, certFile);
    *ncerts = 0;

    GError *gerr = nullptr;
    gchar *buf = nullptr;
    gsize buflen = 0;
    if (!g_file_get_contents(certFile, &buf, &buflen, &gerr)) {
        error_setg(errp, "Cannot load CA cert list %s: %s", certFile, gerr->message);
        g_error_free(gerr);
        return -1;
    }
    gnutls_datum_t data = {(unsigned char *)buf, (unsigned int)buflen};
    // n goes in as the capacity of certs and comes back as the number read. With the
    // fail-if-exceed flag, a file of 17 certificates is an error and not a list cut off at 16.
    unsigned int n = MAX_CA_CERTS;
    int ret = gnutls_x509_crt_list_import(certs, &n, &data, GNUTLS_X509_FMT_PEM,
                                          GNUTLS_X509_CRT_LIST_IMPORT_FAIL_IF_EXCEED);
    g_free(buf);
    // *ncerts is still 0 on this path, so the caller's cleanup does not touch the array, whose
    // entries are not valid handles.
    if (ret < 0) {
        error_setg(errp, "Unable to import CA certificate list %s", certFile);
        return -1;
    }
    *ncerts = n;
    return 0;
}

// A null path counts as not readable, so an optional file that was not found is handled like one
// that cannot be opened.
bool file_readable(const char *path)
{
    return path && access(path, R_OK) == 0;
}

// Examines the certificate files before they are used, which gives clearer errors than a failed
// handshake later. It parses its own temporary copies and stores nothing in creds. Files that
// cannot be read are skipped here and left for the load step to deal with.
int ycrypto_tls_creds_x509_sanity_check(YCryptoTLSCredsX509 *creds, bool isServer,
                                        const char *cacertFile, const char *certFile, Error **errp)
{
    gnutls_x509_crt_t cert = nullptr;
    // The array is not initialised; only the first ncacerts entries are valid, so every loop over
    // it must use that count.
    gnutls_x509_crt_t cacerts[MAX_CA_CERTS];
    unsigned int ncacerts = 0;
    // The guard captures by reference and so sees the values at the time of return. It is set up
    // before the loads, while cert is null and the count is 0, and thus frees just what was
    // loaded, wherever the function returns.
    auto free_certs = yvor_scope_exit([&] {
        if (cert) {
            gnutls_x509_crt_deinit(cert);
        }
        for (unsigned int i = 0; i < ncacerts; i++) {
            gnutls_x509_crt_deinit(cacerts[i]);
        }
    });

    if (file_readable(certFile)) {
        cert = ycrypto_tls_creds_load_cert(creds, certFile, isServer, errp);
        if (!cert) {
            return -1;
        }
    }
    if (file_readable(cacertFile)) {
        if (ycrypto_tls_creds_load_ca_cert_list(creds, cacertFile, cacerts, &ncacerts, errp) < 0) {
            return -1;
        }
    }

    if (cert && ycrypto_tls_creds_check_cert(creds, cert, certFile, isServer, false, errp) < 0) {
        return -1;
    }
    // Every certificate in the CA file has to pass, so one expired CA fails the whole load even if
    // the own certificate was issued by another.
    for (unsigned int i = 0; i < ncacerts; i++) {
        if (ycrypto_tls_creds_check_cert(creds, cacerts[i], cacertFile, isServer, true, errp) < 0) {
            return -1;
        }
    }
    // The pair is verified only if both sides were read; a client without a certificate of its own
    // has nothing to verify.
    if (cert && ncacerts &&
        ycrypto_tls_creds_check_cert_pair(cert, certFile, cacerts, ncacerts, cacertFile, isServer,
                                          errp) < 0) {
        return -1;
    }
    return 0;
}

// Can be called on empty or half-loaded credentials, because each part is tested and then nulled.
// The credentials are freed before the DH parameters they refer to.
void ycrypto_tls_creds_x509_unload(YCryptoTLSCredsX509 *creds)
{
    if (creds->data) {
        gnutls_certificate_free_credentials(creds->data);
        creds->data = nullptr;
    }
    if (creds->parent_obj.dh_params) {
        gnutls_dh_params_deinit(creds->parent_obj.dh_params);
        creds->parent_obj.dh_params = nullptr;
    }
}

// Finds the files, checks them if asked, and then fills a new GnuTLS credentials object. It
// overwrites creds->data and dh_params without freeing them, so an unload has to come first. On
// failure it may leave them partly filled, which the "loaded" setter clears up.
int ycrypto_tls_creds_x509_load(YCryptoTLSCredsX509 *creds, Error **errp)
{
    YCryptoTLSCreds *base = &creds->parent_obj;
    char *cacert = nullptr, *cacrl = nullptr, *cert = nullptr, *key = nullptr, *dhparams = nullptr;
    // Set up before the first lookup so that each return frees the paths found so far. Those still
    // null are harmless, because g_free ignores null.
    auto free_paths = yvor_scope_exit([&] {
        g_free(cacert);
        g_free(cacrl);
        g_free(cert);
        g_free(key);
        g_free(dhparams);
    });

    trace_ycrypto_tls_creds_x509_load(creds, base->dir ? base->dir : "<nodir>");

    bool isServer = base->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER;
    if (isServer) {
        // A server must have a CA list, a certificate and a key. The CRL and the DH parameters are
        // optional: a missing CRL is skipped, and missing DH parameters are generated. The first
        // lookup that fails ends the chain, with errp set.
        if (ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_CA_CERT, true, &cacert, errp) <
                0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_CA_CRL, false, &cacrl, errp) <
                0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_SERVER_CERT, true, &cert,
                                       errp) < 0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_SERVER_KEY, true, &key, errp) <
                0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_DH_PARAMS, false, &dhparams, errp) <
                0) {
            return -1;
        }
    } else {
        // A client needs only the CA list to check the server; its own certificate and key are
        // optional. No CRL or DH path is looked up, so those stay null.
        if (ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_CA_CERT, true, &cacert, errp) <
                0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_CLIENT_CERT, false, &cert,
                                       errp) < 0 ||
            ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_X509_CLIENT_KEY, false, &key, errp) <
                0) {
            return -1;
        }
    }

    // Done before anything is allocated, so a failed check leaves creds->data null.
    if (creds->sanityCheck &&
        ycrypto_tls_creds_x509_sanity_check(creds, isServer, cacert, cert, errp) < 0) {
        return -1;
    }

    int ret = gnutls_certificate_allocate_credentials(&creds->data);
    if (ret < 0) {
        // Nulled so that the following unload does not try to free a handle that was never
        // allocated.
        creds->data = nullptr;
        error_setg(errp, "Cannot allocate credentials: '%s'", gnutls_strerror(ret));
        return -1;
    }
    // On success the call returns the number of certificates it processed, so only negative values
    // are errors.
    ret = gnutls_certificate_set_x509_trust_file(creds->data, cacert, GNUTLS_X509_FMT_PEM);
    if (ret < 0) {
        error_setg(errp, "Cannot load CA certificate '%s': %s", cacert, gnutls_strerror(ret));
        return -1;
    }

    // For a server both are set by now, since their lookups were mandatory. A client that has
    // neither goes on with the CA list alone.
    if (cert && key) {
        char *password = nullptr;
        // The password is optional; without an id, null is passed, which suits an unencrypted key.
        // If an id is set but the lookup fails, the load stops with the lookup's error and does
        // not try the key without a password.
        if (creds->passwordid) {
            password = ycrypto_secret_lookup_as_utf8(creds->passwordid, errp);
            if (!password) {
                return -1;
            }
        }
        ret = gnutls_certificate_set_x509_key_file2(creds->data, cert, key, GNUTLS_X509_FMT_PEM,
                                                    password, 0);
        // The copy is wiped before ret is examined, so it is cleared whether or not the key loads.
        // strlen covers all of it, because the UTF-8 lookup refuses values with an embedded NUL.
        if (password) {
            explicit_bzero(password, strlen(password));
            g_free(password);
        }
        if (ret < 0) {
            error_setg(errp, "Cannot load certificate '%s' & key '%s': %s", cert, key,
                       gnutls_strerror(ret));
            return -1;
        }
    }

    // Only a server can get here with a path. As with the CA list, a positive result is a count
    // and not an error.
    if (cacrl) {
        ret = gnutls_certificate_set_x509_crl_file(creds->data, cacrl, GNUTLS_X509_FMT_PEM);
        if (ret < 0) {
            error_setg(errp, "Cannot load CRL '%s': %s", cacrl, gnutls_strerror(ret));
            return -1;
        }
    }

    if (isServer) {
        // A null dhparams makes the loader generate parameters, so loading a server without a DH
        // file takes longer.
        if (ycrypto_tls_creds_get_dh_params_file(base, dhparams, &base->dh_params, errp) < 0) {
            return -1;
        }
        // GnuTLS keeps a reference and makes no copy, which is why unload frees creds->data before
        // dh_params.
        gnutls_certificate_set_dh_params(creds->data, base->dh_params);
    }
    return 0;
}

// A non-null handle can stand for a complete load only because the setter unloads after each
// failure.
bool ycrypto_tls_creds_x509_prop_get_loaded(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS_X509(obj)->data != nullptr;
}

void ycrypto_tls_creds_x509_prop_set_loaded(Object *obj, bool value, Error **errp)
{
    YCryptoTLSCredsX509 *creds = YCRYPTO_TLS_CREDS_X509(obj);
    // Sessions in progress block unloading as well as reloading. The call then fails with errp
    // already set and leaves the current credentials in place.
    if (ycrypto_tls_creds_in_use(&creds->parent_obj, errp)) {
        return;
    }
    /* Loading over loaded credentials replaces them instead of leaking them. */
    ycrypto_tls_creds_x509_unload(creds);
    if (value && ycrypto_tls_creds_x509_load(creds, errp) < 0) {
        /* A failed load keeps nothing, so that "loaded" never reports
         * half-loaded credentials (say, a CA list without the own key). */
        ycrypto_tls_creds_x509_unload(creds);
    }
}

bool ycrypto_tls_creds_x509_prop_get_sanity(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS_X509(obj)->sanityCheck;
}

// Takes effect at the next load; credentials already loaded are not checked again.
void ycrypto_tls_creds_x509_prop_set_sanity(Object *obj, bool value, Error **)
{
    YCRYPTO_TLS_CREDS_X509(obj)->sanityCheck = value;
}

char *ycrypto_tls_creds_x509_prop_get_passwordid(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS_X509(obj)->passwordid);
}

// Stores the id of the secret and not the password itself, so the getter can show it and a plain
// free will do. The secret is looked up at each load, so it has to exist and be loaded by then.
void ycrypto_tls_creds_x509_prop_set_passwordid(Object *obj, const char *value, Error **)
{
    YCryptoTLSCredsX509 *creds = YCRYPTO_TLS_CREDS_X509(obj);
    g_free(creds->passwordid);
    creds->passwordid = g_strdup(value);
}

// Loads through the property, so completion gets the same in-use check and the same cleanup after
// a failure as a later reload.
void ycrypto_tls_creds_x509_complete(UserCreatable *uc, Error **errp)
{
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

// The sanity checks are on unless the property turns them off.
void ycrypto_tls_creds_x509_init(Object *obj)
{
    YCRYPTO_TLS_CREDS_X509(obj)->sanityCheck = true;
}

void ycrypto_tls_creds_x509_finalize(Object *obj)
{
    YCryptoTLSCredsX509 *creds = YCRYPTO_TLS_CREDS_X509(obj);
    g_free(creds->passwordid);
    creds->passwordid = nullptr;
    // Frees the DH parameters in the parent part too, since the parent's finalizer releases only
    // its strings.
    ycrypto_tls_creds_x509_unload(creds);
}

// Adds only what is specific to X.509; "dir", "endpoint", "verify-peer" and "priority" are
// inherited from the parent type.
void ycrypto_tls_creds_x509_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = ycrypto_tls_creds_x509_complete;

    object_class_property_add_bool(oc, "loaded", ycrypto_tls_creds_x509_prop_get_loaded,
                                   ycrypto_tls_creds_x509_prop_set_loaded, nullptr);
    object_class_property_add_bool(oc, "sanity-check", ycrypto_tls_creds_x509_prop_get_sanity,
                                   ycrypto_tls_creds_x509_prop_set_sanity, nullptr);
    object_class_property_add_str(oc, "passwordid", ycrypto_tls_creds_x509_prop_get_passwordid,
                                  ycrypto_tls_creds_x509_prop_set_passwordid, nullptr);
}

// The null entry ends the list.
InterfaceInfo ycrypto_tls_creds_x509_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {nullptr},
};

// The parent named here is the abstract credentials type, whose own init and finalizer also run
// for each object.
const TypeInfo ycrypto_tls_creds_x509_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS_X509,
    .parent = TYPE_YCRYPTO_TLS_CREDS,
    .instance_size = sizeof(YCryptoTLSCredsX509),
    .instance_init = ycrypto_tls_creds_x509_init,
    .instance_finalize = ycrypto_tls_creds_x509_finalize,
    .class_size = sizeof(YCryptoTLSCredsX509Class),
    .class_init = ycrypto_tls_creds_x509_class_init,
    .interfaces = ycrypto_tls_creds_x509_interfaces,
};

} // namespace

void ycrypto_tls_creds_x509_register_types(void)
{
    type_register_static(&ycrypto_tls_creds_x509_info);
}
