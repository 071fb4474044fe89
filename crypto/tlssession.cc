/*
 * TLS sessions over GnuTLS: creation against a credentials object, the
 * step-wise handshake, the peer check, and plaintext transfer through the
 * owner's transport callbacks.
 */
#include "yvor/osdep.h"

#include <gnutls/x509.h>

#include <atomic>

#include "crypto/tlscredsanon.h"
#include "crypto/tlscredsx509.h"
#include "crypto/tlssession.h"
#include "trace/trace-crypto.h"
#include "yvor/acl.h"
#include "yvor/scope.h"

// Wraps one GnuTLS session and ties it to a reference-counted credentials object. Creation picks
// the priority string and credentials by the object's type, then points GnuTLS's transport at the
// push and pull functions, which forward encrypted bytes to the owner's callbacks. Those callbacks
// must be set before the handshake, which is called again until it completes. The credentials
// check comes next, since it reads the certificates the peer sent, and plaintext read and write
// follow. The distinguished name found by that check stays in the session for later queries.
struct YCryptoTLSSession {
    YCryptoTLSCreds *creds; /* referenced */
    // Null until gnutls_init succeeds, which lets the free function handle a half-built session.
    gnutls_session_t handle;
    // Null means the peer certificate is not matched against a host name.
    char *hostname;
    // Null means no access list is consulted; otherwise it is looked up by this name at each
    // certificate check.
    char *aclname;
    bool handshakeComplete;
    YCryptoTLSSessionWriteFunc writeFunc;
    YCryptoTLSSessionReadFunc readFunc;
    void *opaque;
    // Distinguished name of the peer's own certificate; null until a certificate check has
    // extracted it.
    char *peername;
    bool holds_creds_data; /* counted in creds->sessions */
};

namespace {

// GnuTLS calls this to send encrypted bytes. On -1 it looks at errno, so the owner's callback must
// set EAGAIN when it would block; that becomes GNUTLS_E_AGAIN and lets the handshake or write be
// retried.
ssize_t ycrypto_tls_session_push(void *opaque, const void *buf, size_t len)
{
    YCryptoTLSSession *session = (YCryptoTLSSession *)opaque;
    if (!session->writeFunc) {
        errno = EIO;
        return -1;
    }
    return session->writeFunc((const char *)buf, len, session->opaque);
}

ssize_t ycrypto_tls_session_pull(void *opaque, void *buf, size_t len)
{
    YCryptoTLSSession *session = (YCryptoTLSSession *)opaque;
    // With no callback set, the transfer fails as an I/O error instead of calling through a null
    // pointer.
    if (!session->readFunc) {
        errno = EIO;
        return -1;
    }
    return session->readFunc((char *)buf, len, session->opaque);
}

/* errno for a negative GnuTLS result of a record transfer. */
int ycrypto_tls_session_errno(ssize_t ret)
{
    switch (ret) {
    case GNUTLS_E_AGAIN:
        return EAGAIN;
    case GNUTLS_E_INTERRUPTED:
        return EINTR;
    default:
        return EIO;
    }
}

// Returns 0 only if the chain verifies, each certificate is within its dates, and the first one
// passes the ACL and hostname checks that are configured. Any failure sets errp and returns -1.
int ycrypto_tls_session_check_certificate(YCryptoTLSSession *session, Error **errp)
{
    // One timestamp serves the whole chain, so all certificates are judged against the same
    // moment.
    time_t now = time(nullptr);
    if (now == ((time_t)-1)) {
        error_setg_errno(errp, errno, "Cannot get current time");
        return -1;
    }

    unsigned int status = 0;
    int ret = gnutls_certificate_verify_peers2(session->handle, &status);
    // A negative result means verification could not be carried out, for instance because the peer
    // sent no certificate. A rejected certificate instead gives a result of 0 with bits set in
    // status, so both must be tested.
    if (ret < 0) {
        error_setg(errp, "Verify failed: %s", gnutls_strerror(ret));
        return -1;
    }
    if (status != 0) {
        error_setg(errp, "%s", ycrypto_tls_creds_verify_reason(status));
        return -1;
    }

    unsigned int ncerts = 0;
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(session->handle, &ncerts);
    if (!certs) {
        error_setg(errp, "No certificate peers");
        return -1;
    }

    for (unsigned int i = 0; i < ncerts; i++) {
        gnutls_x509_crt_t cert = nullptr;
        ret = gnutls_x509_crt_init(&cert);
        if (ret < 0) {
            error_setg(errp, "Cannot initialize certificate: %s", gnutls_strerror(ret));
            return -1;
        }
        // Runs at the end of each loop pass, including through the continue and the error returns,
        // so no certificate handle outlives its iteration.
        auto free_cert = yvor_scope_exit([&] { gnutls_x509_crt_deinit(cert); });

        ret = gnutls_x509_crt_import(cert, &certs[i], GNUTLS_X509_FMT_DER);
        if (ret < 0) {
            error_setg(errp, "Cannot import certificate: %s", gnutls_strerror(ret));
            return -1;
        }
        // Both date bounds are inclusive: a certificate expiring at second 1000 still passes when
        // now is 1000 and fails at 1001.
        if (gnutls_x509_crt_get_expiration_time(cert) < now) {
            error_setg(errp, "The certificate has expired");
            return -1;
        }
        if (gnutls_x509_crt_get_activation_time(cert) > now) {
            error_setg(errp, "The certificate is not yet activated");
            return -1;
        }
        // The peer's own certificate comes first in the list; the others are issuers, for which
        // name, ACL and hostname have no meaning here.
        if (i != 0) {
            continue;
        }

        size_t dnameSize = 1024;
        // A repeated check replaces the name stored by the previous one.
        g_free(session->peername);
        session->peername = (char *)g_malloc(dnameSize);
        for (;;) {
            // When the buffer is too small, GnuTLS writes the needed size into dnameSize. A name
            // needing 1500 bytes fails at 1024, the buffer grows to 1500, and the second call
            // succeeds.
            ret = gnutls_x509_crt_get_dn(cert, session->peername, &dnameSize);
            if (ret != GNUTLS_E_SHORT_MEMORY_BUFFER) {
                break;
            }
            session->peername = (char *)g_realloc(session->peername, dnameSize);
        }
        if (ret < 0) {
            error_setg(errp, "Cannot get client distinguished name: %s", gnutls_strerror(ret));
            g_free(session->peername);
            // Cleared so that the free function or a later check doesn't free the same pointer
            // again.
            session->peername = nullptr;
            return -1;
        }
        if (session->aclname) {
            yvor_acl *acl = yvor_acl_find(session->aclname);
            // A configured name with no matching list denies the peer rather than skipping the
            // check.
            if (!acl) {
                error_setg(errp, "Cannot find ACL %s", session->aclname);
                return -1;
            }
            if (!yvor_acl_party_is_allowed(acl, session->peername)) {
                error_setg(errp, "TLS x509 ACL check for %s is denied", session->peername);
                return -1;
            }
        }
        if (session->hostname && !gnutls_x509_crt_check_hostname(cert, session->hostname)) {
            error_setg(errp, "Certificate does not match the hostname %s", session->hostname);
            return -1;
        }
    }
    return 0;
}

} // namespace

YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *creds, const char *hostname,
                                           const char *aclname, YCryptoTLSCredsEndpoint endpoint,
                                           Error **errp)
{
    YCryptoTLSSession *session = g_new0(YCryptoTLSSession, 1);
    // Each early return below frees the session through this guard. It works at any stage because
    // g_new0 zeroed the fields and the free function tests what was acquired.
    auto free_session = yvor_scope_exit([&] { ycrypto_tls_session_free(session); });

    trace_ycrypto_tls_session_new(session, creds, hostname ? hostname : "<none>",
                                  aclname ? aclname : "<none>", endpoint);

    session->hostname = g_strdup(hostname);
    session->aclname = g_strdup(aclname);
    session->creds = creds;
    // Taken before the first failure exit, so the unref in the free function is balanced on every
    // path.
    object_ref(OBJECT(creds));

    if (creds->endpoint != endpoint) {
        error_setg(errp, "Credentials endpoint doesn't match session");
        return nullptr;
    }

    int ret =
        gnutls_init(&session->handle,
                    endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER ? GNUTLS_SERVER : GNUTLS_CLIENT);
    if (ret < 0) {
        // Keeps the guard from calling gnutls_deinit on a session that was never initialized.
        session->handle = nullptr;
        error_setg(errp, "Cannot initialize TLS session: %s", gnutls_strerror(ret));
        return nullptr;
    }

    if (object_dynamic_cast(OBJECT(creds), TYPE_YCRYPTO_TLS_CREDS_ANON)) {
        YCryptoTLSCredsAnon *acreds = YCRYPTO_TLS_CREDS_ANON(creds);
        // Anonymous key exchange isn't part of the normal priority sets, so it is appended: a
        // priority of "SECURE256" becomes "SECURE256:+ANON-DH".
        char *prio = creds->priority ? g_strdup_printf("%s:+ANON-DH", creds->priority)
                                     : g_strdup("NORMAL:+ANON-DH");
        auto free_prio = yvor_scope_exit([&] { g_free(prio); });
        ret = gnutls_priority_set_direct(session->handle, prio, nullptr);
        if (ret < 0) {
            error_setg(errp, "Unable to set TLS session priority %s: %s", prio,
                       gnutls_strerror(ret));
            return nullptr;
        }
        if (creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
            ret = gnutls_credentials_set(session->handle, GNUTLS_CRD_ANON, acreds->data.server);
        } else {
            ret = gnutls_credentials_set(session->handle, GNUTLS_CRD_ANON, acreds->data.client);
        }
        if (ret < 0) {
            error_setg(errp, "Cannot set session credentials: %s", gnutls_strerror(ret));
            return nullptr;
        }
    } else if (object_dynamic_cast(OBJECT(creds), TYPE_YCRYPTO_TLS_CREDS_X509)) {
        YCryptoTLSCredsX509 *tcreds = YCRYPTO_TLS_CREDS_X509(creds);
        const char *prio = creds->priority ? creds->priority : "NORMAL";
        ret = gnutls_priority_set_direct(session->handle, prio, nullptr);
        if (ret < 0) {
            error_setg(errp, "Cannot set default TLS session priority %s: %s", prio,
                       gnutls_strerror(ret));
            return nullptr;
        }
        ret = gnutls_credentials_set(session->handle, GNUTLS_CRD_CERTIFICATE, tcreds->data);
        if (ret < 0) {
            error_setg(errp, "Cannot set session credentials: %s", gnutls_strerror(ret));
            return nullptr;
        }
        if (creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
            /* Ask for a client certificate; the peer check decides whether
             * its absence is acceptable. */
            gnutls_certificate_server_set_request(session->handle, GNUTLS_CERT_REQUEST);
        }
    } else {
        error_setg(errp, "Unsupported TLS credentials type %s", object_get_typename(OBJECT(creds)));
        return nullptr;
    }

    /* The GnuTLS session points at the credentials' data from now on: the
     * credentials refuse to unload or reload until it is freed. */
    std::atomic_ref<unsigned>(creds->sessions).fetch_add(1);
    // Set only once the count was raised, so a session that failed earlier doesn't lower a count
    // it never added to.
    session->holds_creds_data = true;

    // This pointer comes back as the opaque argument of push and pull, so the session must stay at
    // this address while the handle lives.
    gnutls_transport_set_ptr(session->handle, session);
    gnutls_transport_set_push_function(session->handle, ycrypto_tls_session_push);
    gnutls_transport_set_pull_function(session->handle, ycrypto_tls_session_pull);

    // From here the caller owns the session and must free it.
    free_session.release();
    return session;
}

void ycrypto_tls_session_free(YCryptoTLSSession *session)
{
    if (!session) {
        return;
    }
    if (session->handle) {
        // Must come before the count is lowered: until the handle is gone, GnuTLS may still use
        // the credentials' data.
        gnutls_deinit(session->handle);
    }
    g_free(session->hostname);
    g_free(session->aclname);
    g_free(session->peername);
    // Done while the reference is still held, because dropping the last one could destroy the
    // object that contains the counter.
    if (session->holds_creds_data) {
        std::atomic_ref<unsigned>(session->creds->sessions).fetch_sub(1);
    }
    if (session->creds) {
        object_unref(OBJECT(session->creds));
    }
    g_free(session);
}

void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *session,
                                       YCryptoTLSSessionWriteFunc writeFunc,
                                       YCryptoTLSSessionReadFunc readFunc, void *opaque)
{
    session->writeFunc = writeFunc;
    session->readFunc = readFunc;
    session->opaque = opaque;
}

// Returns 0 when complete, 1 when the transport would block or was interrupted, and -1 with errp
// set on any other result. After 1, the caller waits for the transport and calls again.
int ycrypto_tls_session_handshake(YCryptoTLSSession *session, Error **errp)
{
    int ret = gnutls_handshake(session->handle);
    if (ret == 0) {
        session->handshakeComplete = true;
        return 0;
    }
    if (ret == GNUTLS_E_INTERRUPTED || ret == GNUTLS_E_AGAIN) {
        return 1;
    }
    error_setg(errp, "TLS handshake failed: %s", gnutls_strerror(ret));
    return -1;
}

YCryptoTLSSessionHandshakeStatus
ycrypto_tls_session_get_handshake_status(YCryptoTLSSession *session)
{
    if (session->handshakeComplete) {
        return YCRYPTO_TLS_HANDSHAKE_COMPLETE;
    }
    // Nonzero means GnuTLS stopped while sending, so the caller should wait for the transport to
    // become writable; zero means it waits for incoming data.
    if (gnutls_record_get_direction(session->handle)) {
        return YCRYPTO_TLS_HANDSHAKE_SENDING;
    }
    return YCRYPTO_TLS_HANDSHAKE_RECVING;
}

int ycrypto_tls_session_check_credentials(YCryptoTLSSession *session, Error **errp)
{
    Object *creds = OBJECT(session->creds);
    if (object_dynamic_cast(creds, TYPE_YCRYPTO_TLS_CREDS_ANON)) {
        trace_ycrypto_tls_session_check_creds(session, "nop");
        return 0;
    }
    if (!object_dynamic_cast(creds, TYPE_YCRYPTO_TLS_CREDS_X509)) {
        trace_ycrypto_tls_session_check_creds(session, "error");
        error_setg(errp, "Unexpected credential type %s", object_get_typename(creds));
        return -1;
    }
    // Without peer verification the certificate is never examined, so peername stays null and the
    // ACL and hostname are not consulted.
    if (!session->creds->verifyPeer) {
        trace_ycrypto_tls_session_check_creds(session, "skip");
        return 0;
    }
    if (ycrypto_tls_session_check_certificate(session, errp) < 0) {
        trace_ycrypto_tls_session_check_creds(session, "fail");
        return -1;
    }
    trace_ycrypto_tls_session_check_creds(session, "pass");
    return 0;
}

ssize_t ycrypto_tls_session_write(YCryptoTLSSession *session, const char *buf, size_t len)
{
    ssize_t ret = gnutls_record_send(session->handle, buf, len);
    if (ret < 0) {
        // Gives callers socket-like behaviour: -1 with EAGAIN or EINTR means retry, while other
        // failures appear as EIO.
        errno = ycrypto_tls_session_errno(ret);
        return -1;
    }
    return ret;
}

ssize_t ycrypto_tls_session_read(YCryptoTLSSession *session, char *buf, size_t len)
{
    // A result of 0 means the peer closed the TLS connection, and is passed on as end of file.
    ssize_t ret = gnutls_record_recv(session->handle, buf, len);
    if (ret < 0) {
        errno = ycrypto_tls_session_errno(ret);
        return -1;
    }
    return ret;
}

int ycrypto_tls_session_get_key_size(YCryptoTLSSession *session, Error **errp)
{
    gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(session->handle);
    // The size is in bytes, so AES-256 gives 32; zero signals a cipher without a known key size.
    size_t ret = gnutls_cipher_get_key_size(cipher);
    if (!ret) {
        error_setg(errp, "Cannot get TLS cipher key size");
        return -1;
    }
    return (int)ret;
}

char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *session)
{
    // The caller owns the copy and frees it with g_free. It is null if no name was stored.
    return g_strdup(session->peername);
}
