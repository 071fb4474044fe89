/*
 * Anonymous TLS credentials.
 */
#include "yvor/osdep.h"

#include "crypto/tlscredsanon.h"
#include "trace/trace-crypto.h"
#include "yom/object_interfaces.h"

namespace {

// Loads and frees GnuTLS anonymous credentials, which involve no certificates: a server gets a
// handle plus DH parameters, a client only a handle. The "loaded" setter drives it all: it refuses
// while sessions use the credentials, unloads what is there, loads if asked, and unloads again if
// that fails. The load step relies on this, since it can fail with fields partly filled. Unload
// frees only what is not null and resets it, so it can be repeated, and the finalizer uses it too.
void ycrypto_tls_creds_anon_unload(YCryptoTLSCredsAnon *creds)
{
    YCryptoTLSCreds *base = &creds->parent_obj;
    if (creds->data.client) {
        gnutls_anon_free_client_credentials(creds->data.client);
        creds->data.client = nullptr;
    }
    if (creds->data.server) {
        gnutls_anon_free_server_credentials(creds->data.server);
        creds->data.server = nullptr;
    }
    // The DH parameters go last, because the server credentials freed above refer to them.
    if (base->dh_params) {
        gnutls_dh_params_deinit(base->dh_params);
        base->dh_params = nullptr;
    }
}

int ycrypto_tls_creds_anon_load(YCryptoTLSCredsAnon *creds, Error **errp)
{
    YCryptoTLSCreds *base = &creds->parent_obj;
    trace_ycrypto_tls_creds_anon_load(creds, base->dir ? base->dir : "<nodir>");

    if (base->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        char *dhparams = nullptr;
        // The file is optional. If it is absent, dhparams stays null and the DH loader below
        // generates parameters instead.
        if (ycrypto_tls_creds_get_path(base, YCRYPTO_TLS_CREDS_DH_PARAMS, false, &dhparams, errp) <
            0) {
            return -1;
        }
        int ret = gnutls_anon_allocate_server_credentials(&creds->data.server);
        if (ret < 0) {
            // Nulled so that the unload after a failed load does not free a handle that was never
            // allocated.
            creds->data.server = nullptr;
            g_free(dhparams);
            error_setg(errp, "Cannot allocate credentials: %s", gnutls_strerror(ret));
            return -1;
        }
        ret = ycrypto_tls_creds_get_dh_params_file(base, dhparams, &base->dh_params, errp);
        g_free(dhparams);
        // The server handle is left in place here; the setter's unload frees it.
        if (ret < 0) {
            return -1;
        }
        // GnuTLS keeps a reference and makes no copy, so base->dh_params must outlive the server
        // credentials.
        gnutls_anon_set_server_dh_params(creds->data.server, base->dh_params);
    } else {
        int ret = gnutls_anon_allocate_client_credentials(&creds->data.client);
        if (ret < 0) {
            creds->data.client = nullptr;
            error_setg(errp, "Cannot allocate credentials: %s", gnutls_strerror(ret));
            return -1;
        }
    }
    return 0;
}

bool ycrypto_tls_creds_anon_prop_get_loaded(Object *obj, Error **)
{
    YCryptoTLSCredsAnon *creds = YCRYPTO_TLS_CREDS_ANON(obj);
    // Looks only at the handle for the current endpoint, since a load fills just that one.
    if (creds->parent_obj.endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        return creds->data.server != nullptr;
    }
    return creds->data.client != nullptr;
}

void ycrypto_tls_creds_anon_prop_set_loaded(Object *obj, bool value, Error **errp)
{
    YCryptoTLSCredsAnon *creds = YCRYPTO_TLS_CREDS_ANON(obj);
    // This covers unloading as well as loading. The check has already set errp, and the existing
    // credentials stay as they are.
    if (ycrypto_tls_creds_in_use(&creds->parent_obj, errp)) {
        return;
    }
    /* Loading over loaded credentials replaces them instead of leaking them. */
    ycrypto_tls_creds_anon_unload(creds);
    if (value && ycrypto_tls_creds_anon_load(creds, errp) < 0) {
        /* A failed load keeps nothing, so that "loaded" reads false. */
        ycrypto_tls_creds_anon_unload(creds);
    }
}

void ycrypto_tls_creds_anon_complete(UserCreatable *uc, Error **errp)
{
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

void ycrypto_tls_creds_anon_finalize(Object *obj)
{
    // This also frees the DH parameters held in the parent part, which the parent's finalizer
    // leaves alone.
    ycrypto_tls_creds_anon_unload(YCRYPTO_TLS_CREDS_ANON(obj));
}

void ycrypto_tls_creds_anon_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = ycrypto_tls_creds_anon_complete;

    object_class_property_add_bool(oc, "loaded", ycrypto_tls_creds_anon_prop_get_loaded,
                                   ycrypto_tls_creds_anon_prop_set_loaded, nullptr);
}

InterfaceInfo ycrypto_tls_creds_anon_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {nullptr},
};

const TypeInfo ycrypto_tls_creds_anon_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS_ANON,
    .parent = TYPE_YCRYPTO_TLS_CREDS,
    .instance_size = sizeof(YCryptoTLSCredsAnon),
    .instance_finalize = ycrypto_tls_creds_anon_finalize,
    .class_size = sizeof(YCryptoTLSCredsAnonClass),
    .class_init = ycrypto_tls_creds_anon_class_init,
    .interfaces = ycrypto_tls_creds_anon_interfaces,
};

} // namespace

void ycrypto_tls_creds_anon_register_types(void)
{
    type_register_static(&ycrypto_tls_creds_anon_info);
}
