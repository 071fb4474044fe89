/*
 * PBKDF2 (RFC 2898) over HMAC of a chosen hash, and a calibration of how many
 * iterations the calling thread performs per second of its own user-mode
 * processor time.
 */
#ifndef CRYPTO_PBKDF_H
#define CRYPTO_PBKDF_H

#include "yvor/osdep.h"

#include "crypto/crypto-types.h"
#include "yvor/error.h"

/* True for sha1, sha224, sha256, sha384, sha512 and ripemd160. */
bool ycrypto_pbkdf2_supports(YCryptoHashAlgorithm hash);

/* Derives nout bytes from the password key and the salt. iterations must be
 * between 1 and UINT32_MAX; the hash must be in the enumeration (md5 works
 * although ycrypto_pbkdf2_supports says no). 0, or -1 with errp set. */
int ycrypto_pbkdf2(YCryptoHashAlgorithm hash, const uint8_t *key, size_t nkey,
                   const uint8_t *salt, size_t nsalt, uint64_t iterations, uint8_t *out,
                   size_t nout, Error **errp);

/* Iterations per second of the calling thread's user CPU time for an output
 * of nout bytes, or UINT64_MAX with errp set. Runs for at least half a
 * second of CPU time. */
uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgorithm hash, const uint8_t *key,
                                    size_t nkey, const uint8_t *salt, size_t nsalt,
                                    size_t nout, Error **errp);

/* The calibration loop over one timed round: measure runs the derivation with
 * the given count and stores the user CPU milliseconds it took; 0 or -1 with
 * errp set. Exposed so that the loop can be tested with a scripted clock. */
typedef int (*YCryptoPbkdf2Measure)(void *opaque, uint64_t iterations, uint64_t *ms,
                                    Error **errp);
uint64_t ycrypto_pbkdf2_calibrate(YCryptoPbkdf2Measure measure, void *opaque, Error **errp);

#endif /* CRYPTO_PBKDF_H */
