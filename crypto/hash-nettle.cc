/*
 * Raw digests through nettle.
 */
#include "yvor/osdep.h"

#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "crypto/hash.h"

namespace {

/* Large enough for the context of any supported algorithm. */
union ycrypto_hash_ctx {
    // nettle defines the sha224 and sha384 contexts as other names for the sha256 and sha512 ones,
    // so those members take no extra room.
    struct md5_ctx md5;
    struct sha1_ctx sha1;
    struct sha224_ctx sha224;
    struct sha256_ctx sha256;
    struct sha384_ctx sha384;
    struct sha512_ctx sha512;
    struct ripemd160_ctx ripemd160;
};

// Taking void * lets one table hold functions whose context types differ.
typedef void (*HashInitFunc)(void *ctx);
typedef void (*HashUpdateFunc)(void *ctx, size_t len, const uint8_t *buf);
typedef void (*HashDigestFunc)(void *ctx, size_t len, uint8_t *buf);

/* Typed adaptors, so that no call goes through a cast function pointer. */
template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, size_t, const uint8_t *),
          void (*Digest)(Ctx *, size_t, uint8_t *)>
struct HashOps {
    // The cast relies on ctx being the address of a ycrypto_hash_ctx, since all members of a union
    // start at that address.
    static void init(void *ctx) { Init(static_cast<Ctx *>(ctx)); }
    static void update(void *ctx, size_t len, const uint8_t *buf)
    {
        Update(static_cast<Ctx *>(ctx), len, buf);
    }
    static void digest(void *ctx, size_t len, uint8_t *buf)
    {
        Digest(static_cast<Ctx *>(ctx), len, buf);
    }
};

// One row per algorithm. A null init marks a row that was never filled, which
// ycrypto_hash_supports() and the hash function test for.
struct HashAlgMap {
    HashInitFunc init;
    HashUpdateFunc write;
    HashDigestFunc result;
    size_t len;
};

// Ties the three adaptors of a row to one context type. Rows are placed by position, so their
// order has to follow YCryptoHashAlgorithm.
#define HASH_ENTRY(ctxtype, initf, updatef, digestf, size)                           \
    HashAlgMap                                                                     \
    {                                                                              \
        HashOps<ctxtype, initf, updatef, digestf>::init,                           \
            HashOps<ctxtype, initf, updatef, digestf>::update,                     \
            HashOps<ctxtype, initf, updatef, digestf>::digest, size                \
    }

/* sha224 shares the sha256 update, sha384 the sha512 update. */
const HashAlgMap ycrypto_hash_alg_map[YCRYPTO_HASH_ALG__MAX] = {
    HASH_ENTRY(struct md5_ctx, md5_init, md5_update, md5_digest, MD5_DIGEST_SIZE),
    HASH_ENTRY(struct sha1_ctx, sha1_init, sha1_update, sha1_digest, SHA1_DIGEST_SIZE),
    HASH_ENTRY(struct sha256_ctx, sha224_init, sha256_update, sha224_digest,
               SHA224_DIGEST_SIZE),
    HASH_ENTRY(struct sha256_ctx, sha256_init, sha256_update, sha256_digest,
               SHA256_DIGEST_SIZE),
    HASH_ENTRY(struct sha512_ctx, sha384_init, sha512_update, sha384_digest,
               SHA384_DIGEST_SIZE),
    HASH_ENTRY(struct sha512_ctx, sha512_init, sha512_update, sha512_digest,
               SHA512_DIGEST_SIZE),
    HASH_ENTRY(struct ripemd160_ctx, ripemd160_init, ripemd160_update, ripemd160_digest,
               RIPEMD160_DIGEST_SIZE),
};

#undef HASH_ENTRY

// Hashes the pieces in order as if they were one message. Both error returns come before any
// hashing and leave *result and *resultlen as they were.
int ycrypto_nettle_hash_bytesv(YCryptoHashAlgorithm alg, const struct iovec *iov,
                               size_t niov, uint8_t **result, size_t *resultlen,
                               Error **errp)
{
    if ((unsigned)alg >= G_N_ELEMENTS(ycrypto_hash_alg_map) ||
        ycrypto_hash_alg_map[alg].init == nullptr) {
        error_setg(errp, "Unknown hash algorithm %d", (int)alg);
        return -1;
    }
    const HashAlgMap &map = ycrypto_hash_alg_map[alg];

    // Zero asks for a new buffer. Otherwise the length must be exact, 32 for SHA-256 for instance:
    // a larger buffer is refused just as a shorter one is.
    if (*resultlen != 0 && *resultlen != map.len) {
        error_setg(errp, "Result buffer size %zu does not match digest length %zu",
                   *resultlen, map.len);
        return -1;
    }

    // Can live on the stack because the whole digest is computed within this call.
    union ycrypto_hash_ctx ctx;
    map.init(&ctx);
    for (size_t i = 0; i < niov; i++) {
        // Skipping empty pieces keeps a null iov_base of length 0 away from nettle. With no data
        // at all the result is the digest of the empty message.
        if (iov[i].iov_len != 0) {
            map.write(&ctx, iov[i].iov_len, static_cast<const uint8_t *>(iov[i].iov_base));
        }
    }

    // Allocation waits until no error return is left, so a failed call never hands out a buffer.
    // The caller releases a new one with g_free().
    if (*resultlen == 0) {
        *resultlen = map.len;
        *result = static_cast<uint8_t *>(g_malloc0(map.len));
    }
    // *resultlen equals map.len by now on both paths, so nettle writes the full digest.
    map.result(&ctx, *resultlen, *result);
    /* The state may be derived from key material (essiv hashes keys). */
    explicit_bzero(&ctx, sizeof(ctx));
    return 0;
}

} // namespace

const YCryptoHashDriver ycrypto_hash_lib_driver = {
    .hash_bytesv = ycrypto_nettle_hash_bytesv,
};

// Asserts on a value outside the table; callers with unchecked input ask ycrypto_hash_supports()
// first, as the essiv generator does.
size_t ycrypto_hash_digest_len(YCryptoHashAlgorithm alg)
{
    yvor_assert((unsigned)alg < G_N_ELEMENTS(ycrypto_hash_alg_map));
    return ycrypto_hash_alg_map[alg].len;
}

// The range test has to come first, since the second operand indexes the table.
bool ycrypto_hash_supports(YCryptoHashAlgorithm alg)
{
    return (unsigned)alg < G_N_ELEMENTS(ycrypto_hash_alg_map) &&
           ycrypto_hash_alg_map[alg].init != nullptr;
}
