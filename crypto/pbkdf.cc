/*
 * PBKDF2 through nettle, and its calibration by thread CPU time.
 */
#include "yvor/osdep.h"

#include <sys/resource.h>

#include <nettle/pbkdf2.h>

#include "crypto/hmac.h"
#include "crypto/pbkdf.h"

namespace {

/*
 * User-mode CPU time of the calling thread in milliseconds. This stands in
 * for the platform layer's thread-times call: RUSAGE_THREAD reports user and
 * system time apart, and calibration wants user time only (the thread
 * CPU-time clock would add system time).
 */
bool thread_user_time_ms(uint64_t *ms)
{
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) < 0) {
        return false;
    }
    *ms = (uint64_t)ru.ru_utime.tv_sec * 1000 + (uint64_t)ru.ru_utime.tv_usec / 1000;
    return true;
}

struct MeasureArgs {
    YCryptoHashAlgorithm hash;
    const uint8_t *key;
    size_t nkey;
    const uint8_t *salt;
    size_t nsalt;
    uint8_t *out;
    size_t nout;
};

int measure_pbkdf2(void *opaque, uint64_t iterations, uint64_t *ms, Error **errp)
{
    auto *a = static_cast<MeasureArgs *>(opaque);
    uint64_t start, end;

    if (!thread_user_time_ms(&start)) {
        error_setg_errno(errp, errno, "Unable to get thread CPU usage");
        return -1;
    }
    if (ycrypto_pbkdf2(a->hash, a->key, a->nkey, a->salt, a->nsalt, iterations, a->out,
                       a->nout, errp) < 0) {
        return -1;
    }
    if (!thread_user_time_ms(&end)) {
        error_setg_errno(errp, errno, "Unable to get thread CPU usage");
        return -1;
    }
    *ms = end - start;
    return 0;
}

} // namespace

bool ycrypto_pbkdf2_supports(YCryptoHashAlgorithm hash)
{
    switch (hash) {
    case YCRYPTO_HASH_ALG_SHA1:
    case YCRYPTO_HASH_ALG_SHA224:
    case YCRYPTO_HASH_ALG_SHA256:
    case YCRYPTO_HASH_ALG_SHA384:
    case YCRYPTO_HASH_ALG_SHA512:
    case YCRYPTO_HASH_ALG_RIPEMD160:
        return true;
    default:
        return false;
    }
}

int ycrypto_pbkdf2(YCryptoHashAlgorithm hash, const uint8_t *key, size_t nkey,
                   const uint8_t *salt, size_t nsalt, uint64_t iterations, uint8_t *out,
                   size_t nout, Error **errp)
{
    if (iterations > UINT32_MAX) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu must be less than %u",
                         (unsigned long long)iterations, UINT32_MAX);
        return -1;
    }
    /* nettle asserts a count of at least one; a crafted header can say 0. */
    if (iterations == 0) {
        error_setg(errp, "PBKDF iterations must be greater than 0");
        return -1;
    }
    const YCryptoHmacAlgFuncs *f = ycrypto_nettle_hmac_alg_funcs(hash);
    if (nout == 0) {
        return 0;
    }

    void *ctx = g_malloc0(f->ctx_size);
    f->setkey(ctx, nkey, key);
    pbkdf2(ctx, f->update, f->digest, f->len, (unsigned)iterations, nsalt, salt, nout, out);
    explicit_bzero(ctx, f->ctx_size);
    g_free(ctx);
    return 0;
}

uint64_t ycrypto_pbkdf2_calibrate(YCryptoPbkdf2Measure measure, void *opaque, Error **errp)
{
    uint64_t iterations = 1 << 15;

    for (;;) {
        uint64_t ms;
        if (measure(opaque, iterations, &ms, errp) < 0) {
            return UINT64_MAX;
        }
        if (ms > 500) {
            return iterations * 1000 / ms;
        }
        if (ms < 100) {
            /* Grows until a run is long enough or the count is refused as
             * too large by ycrypto_pbkdf2. */
            iterations *= 10;
        } else {
            iterations = iterations * 1000 / ms;
        }
    }
}

uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgorithm hash, const uint8_t *key,
                                    size_t nkey, const uint8_t *salt, size_t nsalt,
                                    size_t nout, Error **errp)
{
    MeasureArgs args = {hash, key, nkey, salt, nsalt,
                        static_cast<uint8_t *>(g_malloc0(nout ? nout : 1)), nout};
    uint64_t ret = ycrypto_pbkdf2_calibrate(measure_pbkdf2, &args, errp);
    explicit_bzero(args.out, nout ? nout : 1);
    g_free(args.out);
    return ret;
}
