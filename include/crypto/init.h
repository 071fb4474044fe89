/*
 * Start-up of the cryptography: initialises GnuTLS globally, then the random
 * source. Nothing in the library has to call it (GnuTLS initialises itself
 * when it is loaded); a host may call it to learn of a failure early.
 */
#ifndef CRYPTO_INIT_H
#define CRYPTO_INIT_H

#include "yvor/osdep.h"

#include "yvor/error.h"

/* 0, or -1 with "Unable to initialize GNUTLS library: %s". */
int ycrypto_init(Error **errp);

#endif /* CRYPTO_INIT_H */
