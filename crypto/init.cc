/*
 * Start-up of the cryptography.
 */
#include "yvor/osdep.h"

#include <gnutls/gnutls.h>

#include "crypto/init.h"
#include "crypto/random.h"

// Starts GnuTLS first, then calls ycrypto_random_init(), and returns -1 as soon as either step
// fails.
int ycrypto_init(Error **errp)
{
    int ret = gnutls_global_init();
    if (ret < 0) {
        error_setg(errp, "Unable to initialize GNUTLS library: %s", gnutls_strerror(ret));
        return -1;
    }
    if (ycrypto_random_init(errp) < 0) {
        return -1;
    }
    return 0;
}
