/*
 * Random bytes through GnuTLS.
 *
 * These bytes become master keys, salts and anti-forensic stripes that live
 * as long as the image, so they come from GnuTLS's long-term-key level.
 */
#include "yvor/osdep.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/random.h"

int ycrypto_random_bytes(void *buf, size_t buflen, Error **errp)
{
    int ret = gnutls_rnd(GNUTLS_RND_KEY, buf, buflen);
    if (ret < 0) {
        error_setg(errp, "Cannot get random bytes: %s", gnutls_strerror(ret));
        return -1;
    }
    return 0;
}

int ycrypto_random_init(Error **)
{
    return 0;
}
