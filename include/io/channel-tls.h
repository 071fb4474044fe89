/*
 * TLS channel ("yio-channel-tls"): runs a TLS session over another channel,
 * its master (in practice a socket channel). The channel's reads and writes
 * move plaintext; the session moves ciphertext through the master.
 *
 * Watches and fd handlers are the master's, so readiness is the master's
 * ciphertext readiness: read first and wait only after would-block, since
 * the session may hold decrypted bytes the master will not signal again.
 * After a write returns would-block, retry with the same bytes.
 *
 * Thread: single-threaded. Handshake steps run in the thread iterating the
 * given glib context; traffic runs in the channel user's thread.
 */
#ifndef IO_CHANNEL_TLS_H
#define IO_CHANNEL_TLS_H

#include "crypto/tlssession.h"
#include "io/channel.h"
#include "io/task.h"

#define TYPE_YIO_CHANNEL_TLS "yio-channel-tls"
#define YIO_CHANNEL_TLS(obj) OBJECT_CHECK(YIOChannelTLS, (obj), TYPE_YIO_CHANNEL_TLS)

typedef struct YIOChannelTLS {
    YIOChannel parent;
    YIOChannel *master;         /* referenced */
    YCryptoTLSSession *session; /* owned */
} YIOChannelTLS;

/* A client-side channel over master (referenced) for the credentials;
 * hostname (may be null) must match the server's certificate. Copies
 * SHUTDOWN from the master. Null with errp set. */
YIOChannelTLS *yio_channel_tls_new_client(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp);

/* A server-side channel over master (referenced); aclname (may be null)
 * names the access list for client certificate names. Null with errp set. */
YIOChannelTLS *yio_channel_tls_new_server(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *aclname, Error **errp);

/*
 * Runs the handshake (and the peer check) from watches on the master in
 * context (null = glib's default). func runs exactly once, when it has
 * succeeded or failed (the error is in the task); when the first step
 * completes the handshake, before this returns.
 */
void yio_channel_tls_handshake(YIOChannelTLS *ioc, YIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context);

/* The channel's session (owned by the channel). */
YCryptoTLSSession *yio_channel_tls_get_session(YIOChannelTLS *ioc);

/* Registers "yio-channel-tls" (a MODULE_INIT_YOM routine). */
void yio_channel_tls_register_types(void);

#endif /* IO_CHANNEL_TLS_H */
