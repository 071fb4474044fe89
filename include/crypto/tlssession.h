/*
 * A TLS session: one GnuTLS session for one connection, bound to a loaded
 * credentials object of the same endpoint. It does no I/O of its own: the
 * owner installs a write and a read callback that move the raw TLS bytes.
 *
 * Calling order: new, set_callbacks, handshake until it returns 0 (waiting
 * between calls for the direction get_handshake_status names), then
 * check_credentials, then read and write, and free.
 *
 * Thread: one thread at a time per session.
 */
#ifndef CRYPTO_TLSSESSION_H
#define CRYPTO_TLSSESSION_H

#include "yvor/osdep.h"

#include "crypto/tlscreds.h"

typedef struct YCryptoTLSSession YCryptoTLSSession;

/* Transport callbacks: a byte count, or -1 with errno set (EAGAIN when the
 * transport would block). */
typedef ssize_t (*YCryptoTLSSessionWriteFunc)(const char *buf, size_t len, void *opaque);
typedef ssize_t (*YCryptoTLSSessionReadFunc)(char *buf, size_t len, void *opaque);

typedef enum YCryptoTLSSessionHandshakeStatus {
    YCRYPTO_TLS_HANDSHAKE_COMPLETE = 0,
    YCRYPTO_TLS_HANDSHAKE_SENDING = 1,
    YCRYPTO_TLS_HANDSHAKE_RECVING = 2,
} YCryptoTLSSessionHandshakeStatus;

/*
 * A new session over creds (referenced for the session's life). hostname
 * (client side) is the name the peer certificate must match; aclname names
 * an access list for the peer's distinguished name; either may be null.
 * The endpoint must be the credentials' endpoint. Null with errp set.
 */
YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *creds, const char *hostname,
                                           const char *aclname, YCryptoTLSCredsEndpoint endpoint,
                                           Error **errp);

/* Null or a session: ends the GnuTLS session, drops the credentials. */
void ycrypto_tls_session_free(YCryptoTLSSession *sess);

void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *sess,
                                       YCryptoTLSSessionWriteFunc writeFunc,
                                       YCryptoTLSSessionReadFunc readFunc, void *opaque);

/* One handshake step: 0 complete, 1 call again (after waiting for the
 * direction get_handshake_status names), -1 with errp set. */
int ycrypto_tls_session_handshake(YCryptoTLSSession *sess, Error **errp);

YCryptoTLSSessionHandshakeStatus ycrypto_tls_session_get_handshake_status(YCryptoTLSSession *sess);

/* After the handshake: 0 when the peer is acceptable (credentials, ACL,
 * host name), -1 with errp set. */
int ycrypto_tls_session_check_credentials(YCryptoTLSSession *sess, Error **errp);

/* Plaintext: a byte count (read 0 = end of stream), or -1 with errno set
 * (EAGAIN would block, EINTR interrupted, EIO anything else). After EAGAIN
 * on a write, the next write must present the same bytes again. */
ssize_t ycrypto_tls_session_write(YCryptoTLSSession *sess, const char *buf, size_t len);
ssize_t ycrypto_tls_session_read(YCryptoTLSSession *sess, char *buf, size_t len);

/* The negotiated cipher's key size in bytes, or -1 with errp set. */
int ycrypto_tls_session_get_key_size(YCryptoTLSSession *sess, Error **errp);

/* A copy of the peer's distinguished name (set by check_credentials), or
 * null. Caller frees. */
char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *sess);

#endif /* CRYPTO_TLSSESSION_H */
