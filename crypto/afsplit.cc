/*
 * Anti-forensic split and merge of key material.
 */
#include "yvor/osdep.h"

#include <algorithm>

#include "crypto/afsplit.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace {

// Spreads one secret block over several stripes so that the full set is needed to get it back.
// Encoding and decoding run the same chain over a zeroed working block: XOR in a stripe, then
// diffuse the block with ycrypto_afsplit_hash, for every stripe except the last. The last stripe
// is the secret XORed with the final working block, so decoding rebuilds that block from the
// earlier stripes and XORs it away. Both directions need the same hash, block length and stripe
// count.
void xor_into(uint8_t *dst, const uint8_t *src, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}

/*
 * Diffusion: the block is cut into digest-sized chunks (the last one holds
 * the remainder); chunk i becomes the first bytes of HASH(BE32(i) || chunk).
 */
int ycrypto_afsplit_hash(YCryptoHashAlgorithm hash, size_t blocklen, uint8_t *block,
                         Error **errp)
{
    size_t digestlen = ycrypto_hash_digest_len(hash);
    // With a 32-byte digest, a 48-byte block gives 48 / 32 + 1 = 2 chunks: bytes 0 to 31, then the
    // remaining 16, which take only the first 16 bytes of their digest.
    size_t nchunks = blocklen / digestlen + (blocklen % digestlen ? 1 : 0);

    for (size_t i = 0; i < nchunks; i++) {
        size_t offset = i * digestlen;
        size_t chunklen = std::min(digestlen, blocklen - offset);
        uint8_t index[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8),
                            (uint8_t)i};
        struct iovec iov[2] = {
            {.iov_base = index, .iov_len = sizeof(index)},
            {.iov_base = block + offset, .iov_len = chunklen},
        };
        uint8_t *out = nullptr;
        size_t outlen = 0;

        if (ycrypto_hash_bytesv(hash, iov, 2, &out, &outlen, errp) < 0) {
            return -1;
        }
        yvor_assert(outlen == digestlen);
        memcpy(block + offset, out, chunklen);
        explicit_bzero(out, outlen);
        g_free(out);
    }
    return 0;
}

bool afsplit_check(YCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes,
                   Error **errp)
{
    size_t total;
    if (!ycrypto_hash_supports(hash)) {
        error_setg(errp, "Unknown hash algorithm %d", (int)hash);
        return false;
    }
    // Zero must be refused because both callers loop up to stripes - 1, which would wrap to the
    // largest uint32_t.
    if (stripes == 0) {
        error_setg(errp, "Anti-forensic stripe count must be at least 1");
        return false;
    }
    // The callers compute stripe offsets from the same two factors, so a product that fits here
    // keeps those offsets from wrapping.
    if (__builtin_mul_overflow(blocklen, (size_t)stripes, &total)) {
        error_setg(errp, "Anti-forensic split of %zu bytes into %u stripes is too large",
                   blocklen, stripes);
        return false;
    }
    return true;
}

/* The working block, zeroed before it is freed. */
struct WorkBlock {
    uint8_t *p;
    size_t len;
    // g_malloc0 returns null for size 0, so one byte is requested instead to give p a real buffer.
    explicit WorkBlock(size_t n) : p(static_cast<uint8_t *>(g_malloc0(n ? n : 1))), len(n) {}
    ~WorkBlock()
    {
        explicit_bzero(p, len);
        g_free(p);
    }
    WorkBlock(const WorkBlock &) = delete;
    WorkBlock &operator=(const WorkBlock &) = delete;
};

} // namespace

int ycrypto_afsplit_encode(YCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    if (!afsplit_check(hash, blocklen, stripes, errp)) {
        return -1;
    }
    WorkBlock block(blocklen);

    // With one stripe the loop does not run and the block stays zero, so the single stripe is a
    // plain copy of the input.
    for (uint32_t i = 0; i < stripes - 1; i++) {
        uint8_t *stripe = out + (size_t)i * blocklen;
        if (ycrypto_random_bytes(stripe, blocklen, errp) < 0) {
            return -1;
        }
        xor_into(block.p, stripe, blocklen);
        if (ycrypto_afsplit_hash(hash, blocklen, block.p, errp) < 0) {
            return -1;
        }
    }

    uint8_t *last = out + (size_t)(stripes - 1) * blocklen;
    for (size_t i = 0; i < blocklen; i++) {
        last[i] = in[i] ^ block.p[i];
    }
    return 0;
}

int ycrypto_afsplit_decode(YCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    if (!afsplit_check(hash, blocklen, stripes, errp)) {
        return -1;
    }
    WorkBlock block(blocklen);

    for (uint32_t i = 0; i < stripes - 1; i++) {
        xor_into(block.p, in + (size_t)i * blocklen, blocklen);
        if (ycrypto_afsplit_hash(hash, blocklen, block.p, errp) < 0) {
            return -1;
        }
    }

    const uint8_t *last = in + (size_t)(stripes - 1) * blocklen;
    for (size_t i = 0; i < blocklen; i++) {
        out[i] = last[i] ^ block.p[i];
    }
    return 0;
}
