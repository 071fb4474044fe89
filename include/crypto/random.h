/*
 * Random bytes for keys, salts and anti-forensic stripes, from GnuTLS's
 * generator at its long-term-key strength. Safe from any thread.
 */
#ifndef CRYPTO_RANDOM_H
#define CRYPTO_RANDOM_H

#include "yvor/osdep.h"

#include "yvor/error.h"

/* Fills buflen bytes; 0, or -1 with "Cannot get random bytes: %s". */
int ycrypto_random_bytes(void *buf, size_t buflen, Error **errp);

/* Nothing to prepare: returns 0. */
int ycrypto_random_init(Error **errp);

#endif /* CRYPTO_RANDOM_H */
