/*
 * The abstract TLS credentials type: the shared properties, file lookup in
 * the credentials directory and DH parameters.
 */
#include "yvor/osdep.h"

#include <sys/stat.h>

#include <atomic>

#include "crypto/tlscreds.h"
#include "trace/trace-crypto.h"

// Supplies what the concrete TLS credential types share: common properties, path lookup in the
// "dir" directory, DH parameters and texts for failed certificate verification. A subtype's load
// first asks for its paths, then passes the DH path, null if that optional file is absent, to the
// DH loader. The result is kept in dh_params of the base object, but the finalizer here does not
// free it, so the subtype's unload must. Subtypes also ask here whether sessions still use the
// credentials before they replace them.
int ycrypto_tls_creds_get_dh_params_file(YCryptoTLSCreds *creds, const char *filename,
                                         gnutls_dh_params_t *dh_params, Error **errp)
{
    trace_ycrypto_tls_creds_load_dh(creds, filename ? filename : "<generated>");

    // Without a file, fresh 2048-bit parameters are generated, which can take noticeable time on
    // each load.
    if (filename == nullptr) {
        int ret = gnutls_dh_params_init(dh_params);
        if (ret < 0) {
            error_setg(errp, "Unable to initialize DH parameters: %s", gnutls_strerror(ret));
            *dh_params = nullptr;
            return -1;
        }
        ret = gnutls_dh_params_generate2(*dh_params, 2048);
        if (ret < 0) {
            // The handle is released and then nulled, because the subtype's unload frees any
            // dh_params that is not null and would otherwise free it twice.
            gnutls_dh_params_deinit(*dh_params);
            *dh_params = nullptr;
            error_setg(errp, "Unable to generate DH parameters: %s", gnutls_strerror(ret));
            return -1;
        }
        return 0;
    }

    GError *gerr = nullptr;
    gchar *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(filename, &contents, &len, &gerr)) {
        error_setg(errp, "%s", gerr->message);
        g_error_free(gerr);
        *dh_params = nullptr;
        return -1;
    }
    gnutls_datum_t data = {(unsigned char *)contents, (unsigned int)len};
    int ret = gnutls_dh_params_init(dh_params);
    if (ret < 0) {
        g_free(contents);
        error_setg(errp, "Unable to initialize DH parameters: %s", gnutls_strerror(ret));
        *dh_params = nullptr;
        return -1;
    }
    ret = gnutls_dh_params_import_pkcs3(*dh_params, &data, GNUTLS_X509_FMT_PEM);
    // The import has parsed the text by now, so one free before the check serves both outcomes.
    g_free(contents);
    if (ret < 0) {
        gnutls_dh_params_deinit(*dh_params);
        *dh_params = nullptr;
        error_setg(errp, "Unable to load DH parameters from %s: %s", filename,
                   gnutls_strerror(ret));
        return -1;
    }
    return 0;
}

// There are three outcomes: -1 with errp set, 0 with a newly allocated path that the caller frees,
// or 0 with *cred null, which means an optional file is absent. Callers therefore have to test the
// pointer as well as the return value.
int ycrypto_tls_creds_get_path(YCryptoTLSCreds *creds, const char *filename, bool required,
                               char **cred, Error **errp)
{
    *cred = nullptr;
    // With no directory set, optional files count as absent and only a required one is an error.
    if (!creds->dir) {
        if (required) {
            error_setg(errp, "Missing 'dir' property value");
            return -1;
        }
        return 0;
    }

    char *path = g_strdup_printf("%s/%s", creds->dir, filename);
    trace_ycrypto_tls_creds_get_path(creds, filename, path);

    struct stat sb;
    if (stat(path, &sb) < 0) {
        // errno is saved at once because later calls may overwrite it.
        int err = errno;
        // Only a missing file is excused. Another failure, such as EACCES on the directory, is
        // reported even for an optional file, so a file that may exist is not silently skipped.
        if (err == ENOENT && !required) {
            g_free(path);
            return 0;
        }
        error_setg_errno(errp, err, "Unable to access credentials %s", path);
        g_free(path);
        return -1;
    }
    *cred = path;
    return 0;
}

bool ycrypto_tls_creds_in_use(YCryptoTLSCreds *creds, Error **errp)
{
    // The count is read once, so the test and the message agree even if a session starts or ends
    // meanwhile. When the answer is true, errp is already set and the caller can just return.
    unsigned n = std::atomic_ref<unsigned>(creds->sessions).load();
    if (n == 0) {
        return false;
    }
    error_setg(errp, "TLS credentials are in use by %u TLS session%s", n, n == 1 ? "" : "s");
    return true;
}

// The status is a bit mask in which several flags can be set, and the first match wins. GnuTLS
// sets the general invalid flag alongside specific reasons, so it is tested last: revoked plus
// invalid yields "has been revoked".
const char *ycrypto_tls_creds_verify_reason(unsigned int status)
{
    if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
        return "The certificate uses an insecure algorithm";
    }
    if (status & GNUTLS_CERT_REVOKED) {
        return "The certificate has been revoked";
    }
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
        return "The certificate hasn't got a known issuer";
    }
    if (status & GNUTLS_CERT_INVALID) {
        return "The certificate is not trusted";
    }
    return "Invalid certificate";
}

namespace {

bool ycrypto_tls_creds_prop_get_verify(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS(obj)->verifyPeer;
}

void ycrypto_tls_creds_prop_set_verify(Object *obj, bool value, Error **)
{
    YCRYPTO_TLS_CREDS(obj)->verifyPeer = value;
}

char *ycrypto_tls_creds_prop_get_dir(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS(obj)->dir);
}

void ycrypto_tls_creds_prop_set_dir(Object *obj, const char *value, Error **)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    // The old string is freed before the copy, so value must not point into it. A new directory
    // takes effect at the next load.
    g_free(creds->dir);
    creds->dir = g_strdup(value);
}

char *ycrypto_tls_creds_prop_get_priority(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS(obj)->priority);
}

void ycrypto_tls_creds_prop_set_priority(Object *obj, const char *value, Error **)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    g_free(creds->priority);
    creds->priority = g_strdup(value);
}

int ycrypto_tls_creds_prop_get_endpoint(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS(obj)->endpoint;
}

void ycrypto_tls_creds_prop_set_endpoint(Object *obj, int value, Error **)
{
    YCRYPTO_TLS_CREDS(obj)->endpoint = (YCryptoTLSCredsEndpoint)value;
}

void ycrypto_tls_creds_class_init(ObjectClass *oc, void *)
{
    object_class_property_add_bool(oc, "verify-peer", ycrypto_tls_creds_prop_get_verify,
                                   ycrypto_tls_creds_prop_set_verify, nullptr);
    object_class_property_add_str(oc, "dir", ycrypto_tls_creds_prop_get_dir,
                                  ycrypto_tls_creds_prop_set_dir, nullptr);
    object_class_property_add_enum(
        oc, "endpoint", "YCryptoTLSCredsEndpoint", &YCryptoTLSCredsEndpoint_lookup,
        ycrypto_tls_creds_prop_get_endpoint, ycrypto_tls_creds_prop_set_endpoint, nullptr);
    object_class_property_add_str(oc, "priority", ycrypto_tls_creds_prop_get_priority,
                                  ycrypto_tls_creds_prop_set_priority, nullptr);
}

// Peer verification is on unless the property turns it off.
void ycrypto_tls_creds_init(Object *obj)
{
    YCRYPTO_TLS_CREDS(obj)->verifyPeer = true;
}

void ycrypto_tls_creds_finalize(Object *obj)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    g_free(creds->dir);
    g_free(creds->priority);
    creds->dir = creds->priority = nullptr;
}

// The type is abstract, so objects are created only from its subtypes, which inherit these
// properties, the default and the finalizer.
const TypeInfo ycrypto_tls_creds_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YCryptoTLSCreds),
    .instance_init = ycrypto_tls_creds_init,
    .instance_finalize = ycrypto_tls_creds_finalize,
    .abstract = true,
    .class_size = sizeof(YCryptoTLSCredsClass),
    .class_init = ycrypto_tls_creds_class_init,
};

} // namespace

void ycrypto_tls_creds_register_types(void)
{
    type_register_static(&ycrypto_tls_creds_info);
}
