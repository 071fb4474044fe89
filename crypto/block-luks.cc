/*
 * LUKS version 1 block encryption (layout in crypto/block-luks.h).
 *
 * The header comes from outside and is checked before any of its numbers
 * sizes a buffer or drives a loop: text fields must be NUL-terminated,
 * iteration counts non-zero, stripe counts between 1 and
 * YCRYPTO_BLOCK_LUKS_MAX_STRIPES, and the key material of an enabled slot
 * must lie between the header and the payload.
 *
 * Every password, derived slot key, decrypted key material and candidate
 * master key is overwritten with zeros before it is freed.
 */
#include "yvor/osdep.h"

#include "crypto/afsplit.h"
#include "crypto/block-luks.h"
#include "crypto/hash.h"
#include "crypto/pbkdf.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "yvor/cutils.h"
#include "yvor/scope.h"
#include "yvor/uuid.h"

#include <utility>

// Opens and creates LUKS1 volumes behind a table of driver functions. Opening reads and checks the
// header, resolves its algorithm names, and tries the enabled key slots until one yields a master
// key whose digest matches; that key then sets up the cipher and IV generator kept in the block.
// Creating goes the other way: it picks a random master key, records its digest, and stores it
// split and encrypted under a password-derived key in slot 0. On success both paths leave a
// private state in block->opaque for the info query.
const uint8_t ycrypto_block_luks_magic[YCRYPTO_BLOCK_LUKS_MAGIC_LEN] = { 'L', 'U', 'K', 'S',
                                                                        0xBA, 0xBE };

namespace {

/* Private state of an open or created block. */
struct YCryptoBlockLUKS {
    // Stays in host order for the life of the block, except for the moment in which create writes
    // it out.
    YCryptoBlockLUKSHeader header; /* host byte order */
    YCryptoCipherAlgorithm cipher_alg;
    YCryptoCipherMode cipher_mode;
    YCryptoIVGenAlgorithm ivgen_alg;
    YCryptoHashAlgorithm ivgen_hash_alg;
    YCryptoHashAlgorithm hash_alg;
};

// One key length of a cipher family and the algorithm that goes with it. The lookups walk these
// arrays up to the entry with key_bytes 0, so each array needs that terminator.
struct YCryptoBlockLUKSCipherSizeMap {
    uint32_t key_bytes;
    int id; /* YCryptoCipherAlgorithm; ends with key_bytes 0 */
};

// Ties the name stored in the header to the key lengths of that family. luks_cipher_name_lookup
// reads it from name to algorithm, luks_cipher_alg_name from algorithm to name.
struct YCryptoBlockLUKSCipherNameMap {
    const char *name;
    const YCryptoBlockLUKSCipherSizeMap *sizes;
};

// The lengths are those of a single cipher key. For XTS the header stores twice as much, and
// luks_parse_algorithms halves it before looking here.
const YCryptoBlockLUKSCipherSizeMap ycrypto_block_luks_cipher_size_map_aes[] = {
    { 16, YCRYPTO_CIPHER_ALG_AES_128 },
    { 24, YCRYPTO_CIPHER_ALG_AES_192 },
    { 32, YCRYPTO_CIPHER_ALG_AES_256 },
    { 0, 0 },
};

const YCryptoBlockLUKSCipherSizeMap ycrypto_block_luks_cipher_size_map_cast5[] = {
    { 16, YCRYPTO_CIPHER_ALG_CAST5_128 },
    { 0, 0 },
};

const YCryptoBlockLUKSCipherSizeMap ycrypto_block_luks_cipher_size_map_serpent[] = {
    { 16, YCRYPTO_CIPHER_ALG_SERPENT_128 },
    { 24, YCRYPTO_CIPHER_ALG_SERPENT_192 },
    { 32, YCRYPTO_CIPHER_ALG_SERPENT_256 },
    { 0, 0 },
};

const YCryptoBlockLUKSCipherSizeMap ycrypto_block_luks_cipher_size_map_twofish[] = {
    { 16, YCRYPTO_CIPHER_ALG_TWOFISH_128 },
    { 24, YCRYPTO_CIPHER_ALG_TWOFISH_192 },
    { 32, YCRYPTO_CIPHER_ALG_TWOFISH_256 },
    { 0, 0 },
};

// A family must appear once with all its lengths, because the name lookup gives up after the first
// matching name.
const YCryptoBlockLUKSCipherNameMap ycrypto_block_luks_cipher_name_map[] = {
    { "aes", ycrypto_block_luks_cipher_size_map_aes },
    { "cast5", ycrypto_block_luks_cipher_size_map_cast5 },
    { "serpent", ycrypto_block_luks_cipher_size_map_serpent },
    { "twofish", ycrypto_block_luks_cipher_size_map_twofish },
};

/* A zero-filled buffer for key material, wiped and freed at scope end. */
class KeyBuf {
public:
    // g_new0 returns null for a count of 0, so a zero length still allocates one byte and get()
    // has a buffer to return. The destructor repeats the same adjustment, while len() reports the
    // length that was asked for.
    explicit KeyBuf(size_t len) : len_(len), p_(g_new0(uint8_t, len ? len : 1)) {}
    ~KeyBuf() { ycrypto_block_free_key(p_, len_ ? len_ : 1); }
    KeyBuf(const KeyBuf &) = delete;
    KeyBuf &operator=(const KeyBuf &) = delete;
    uint8_t *get() const { return p_; }
    size_t len() const { return len_; }

private:
    size_t len_;
    uint8_t *p_;
};

/* A password text, wiped and freed at scope end. */
class Password {
public:
    Password() = default;
    ~Password() { reset(); }
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;
    // Takes ownership of p and wipes the text held before. Called without an argument it just
    // drops the password, which lets open and create get rid of it before the scope ends.
    void reset(char *p = nullptr)
    {
        if (p_) {
            ycrypto_block_free_key(p_, strlen(p_));
        }
        p_ = p;
    }
    const char *get() const { return p_; }
    // The length is measured up to the first NUL, and an empty holder counts as length 0.
    size_t len() const { return p_ ? strlen(p_) : 0; }

private:
    char *p_ = nullptr;
};

/* Key material of a slot: stripes blocks of key_bytes, processed in whole
 * sectors. */
uint64_t luks_split_len(uint32_t key_bytes, uint32_t stripes)
{
    // The cast widens the product to 64 bits before multiplying, so two large 32-bit header values
    // cannot wrap it.
    return (uint64_t)key_bytes * stripes;
}

// Rounds up to whole sectors. With 512-byte sectors, a 24-byte key in 4000 stripes takes 96000
// bytes, which is 187.5 sectors and so counts as 188.
uint64_t luks_split_sectors(uint32_t key_bytes, uint32_t stripes)
{
    return DIV_ROUND_UP(luks_split_len(key_bytes, stripes),
                        (uint64_t)YCRYPTO_BLOCK_LUKS_SECTOR_SIZE);
}

/*
 * The header's fields between big-endian and host order. Both directions are
 * the same swap (or none), so one walk over the fields serves both.
 */
void luks_header_swap_be(YCryptoBlockLUKSHeader *hdr)
{
    // Only integer fields are converted. The magic, the texts, the salts and the digests are byte
    // sequences and keep their order.
    hdr->version = GUINT16_FROM_BE(hdr->version);
    hdr->payload_offset = GUINT32_FROM_BE(hdr->payload_offset);
    hdr->key_bytes = GUINT32_FROM_BE(hdr->key_bytes);
    hdr->master_key_iterations = GUINT32_FROM_BE(hdr->master_key_iterations);
    for (auto &slot : hdr->key_slots) {
        slot.active = GUINT32_FROM_BE(slot.active);
        slot.iterations = GUINT32_FROM_BE(slot.iterations);
        slot.key_offset = GUINT32_FROM_BE(slot.key_offset);
        slot.stripes = GUINT32_FROM_BE(slot.stripes);
    }
}

// Must run exactly once on a header read from the volume, since a second swap on a little-endian
// host would restore the disk order.
void luks_header_to_cpu(YCryptoBlockLUKSHeader *hdr)
{
    luks_header_swap_be(hdr);
}

// Leaves the header unusable for calculations on a little-endian host until luks_header_to_cpu is
// called on it again.
void luks_header_to_be(YCryptoBlockLUKSHeader *hdr)
{
    luks_header_swap_be(hdr);
}

/* The algorithm of a cipher family and key length, or -1. */
int luks_cipher_name_lookup(const char *name, size_t key_bytes)
{
    for (const auto &family : ycrypto_block_luks_cipher_name_map) {
        if (strcmp(family.name, name) != 0) {
            continue;
        }
        // The walk ends at the zero terminator before comparing, so a header key length of 0
        // matches nothing and is reported as -1.
        for (const YCryptoBlockLUKSCipherSizeMap *s = family.sizes; s->key_bytes; s++) {
            if (s->key_bytes == key_bytes) {
                return s->id;
            }
        }
        return -1;
    }
    return -1;
}

/* The family name of an algorithm, or null. */
const char *luks_cipher_alg_name(YCryptoCipherAlgorithm alg)
{
    // Searches all the families by algorithm id, so the key length is not needed here; the header
    // stores it in a separate field.
    for (const auto &family : ycrypto_block_luks_cipher_name_map) {
        for (const YCryptoBlockLUKSCipherSizeMap *s = family.sizes; s->key_bytes; s++) {
            if (s->id == (int)alg) {
                return family.name;
            }
        }
    }
    return nullptr;
}

/* Calibrated iteration count: the measured rate scaled to iter_time
 * milliseconds divided by divisor, at least minimum. 0 with errp set on
 * failure. */
uint32_t luks_scaled_iterations(YCryptoHashAlgorithm hash, const uint8_t *key, size_t nkey,
                                const uint8_t *salt, size_t nout, uint64_t iter_time,
                                uint64_t divisor, uint32_t minimum, Error **errp)
{
    // A separate error variable is needed because the returned count alone does not tell whether
    // the measurement failed, and errp may be null.
    Error *local_err = nullptr;
    uint64_t iters = ycrypto_pbkdf2_count_iters(hash, key, nkey, salt,
                                                YCRYPTO_BLOCK_LUKS_SALT_LEN, nout, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return 0;
    }
    // Tested by division before multiplying, so the product below cannot wrap in 64 bits. It
    // requires a non-zero iter_time, which create checks before it gets here.
    if (iters > UINT64_MAX / iter_time) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu too large to scale",
                         (unsigned long long)iters);
        return 0;
    }
    // Multiplying first keeps the precision of the division. A measured count of 1000000 with an
    // iter_time of 2000 gives 2000000 for divisor 1000 and 250000 for divisor 8000.
    iters = iters * iter_time / divisor;
    if (iters > UINT32_MAX) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu larger than %u",
                         (unsigned long long)iters, UINT32_MAX);
        return 0;
    }
    // The minimum must be above 0, because the callers take a result of 0 as a failure.
    return MAX((uint32_t)iters, minimum);
}

bool luks_digest_equal(const uint8_t *a, const uint8_t *b, size_t len)
{
    uint8_t diff = 0;
    // Gathers the differences of all bytes instead of stopping at the first one, so the number of
    // steps does not depend on where the digests differ.
    for (size_t i = 0; i < len; i++) {
        diff |= a[i] ^ b[i];
    }
    return diff == 0;
}

/* The algorithms that a header names. */
struct LUKSAlgorithms {
    YCryptoCipherAlgorithm cipher_alg;
    YCryptoCipherMode cipher_mode;
    YCryptoIVGenAlgorithm ivgen_alg;
    // The cipher that the IV generator uses. It equals cipher_alg except with ESSIV, where the
    // digest length of ivgen_hash_alg may call for another key size of the same family.
    YCryptoCipherAlgorithm ivcipher_alg;
    YCryptoHashAlgorithm ivgen_hash_alg;
    YCryptoHashAlgorithm hash_alg;
};

/* Checks the fields of a header that sizes and loops depend on; 0 or
 * -EINVAL with errp set. */
int luks_check_header(const YCryptoBlockLUKSHeader *hdr, Error **errp)
{
    // Each row gives the place and full size of one text field, so that a single loop can check
    // them all.
    static const struct {
        size_t offset, len;
        const char *what;
    } texts[] = {
        { offsetof(YCryptoBlockLUKSHeader, cipher_name), YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN,
          "cipher name" },
        { offsetof(YCryptoBlockLUKSHeader, cipher_mode), YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN,
          "cipher mode" },
        { offsetof(YCryptoBlockLUKSHeader, hash_spec), YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN,
          "hash specification" },
        { offsetof(YCryptoBlockLUKSHeader, uuid), YCRYPTO_BLOCK_LUKS_UUID_LEN, "UUID" },
    };
    for (const auto &t : texts) {
        // The later code passes these fields to strcmp, strchr and g_strdup, which read until a
        // NUL. Without one inside the field they would run on into the fields behind it.
        if (!memchr((const uint8_t *)hdr + t.offset, 0, t.len)) {
            error_setg(errp, "LUKS header %s is not NUL terminated", t.what);
            return -EINVAL;
        }
    }
    return 0;
}

/* Checks the numbers of the enabled key slots and the master-key digest,
 * which come from outside; 0 or -EINVAL with errp set. */
int luks_check_key_slots(const YCryptoBlockLUKSHeader *hdr, Error **errp)
{
    // Checked even when no slot is enabled, as the count belongs to the header and not to a slot.
    if (hdr->master_key_iterations == 0) {
        error_setg(errp, "LUKS master key iteration count is zero");
        return -EINVAL;
    }
    // Sector numbers are widened to 64 bits before they become byte offsets, since a 32-bit sector
    // number times the sector size can exceed 32 bits.
    const uint64_t payload = (uint64_t)hdr->payload_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    for (int i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        const YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[i];
        // The numbers of a slot that is not enabled are never used to read key material, so they
        // may hold anything.
        if (slot->active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
            continue;
        }
        if (slot->iterations == 0) {
            error_setg(errp, "LUKS key slot %d iteration count is zero", i);
            return -EINVAL;
        }
        // The upper limit bounds both the buffer that luks_load_key allocates for the slot and the
        // number of hash rounds in the merge.
        if (slot->stripes == 0 || slot->stripes > YCRYPTO_BLOCK_LUKS_MAX_STRIPES) {
            error_setg(errp, "LUKS key slot %d stripe count %u is out of range (1 to %u)", i,
                       slot->stripes, YCRYPTO_BLOCK_LUKS_MAX_STRIPES);
            return -EINVAL;
        }
        uint64_t start = (uint64_t)slot->key_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
        // The end is exclusive and counts whole sectors, as that is what gets read. With 512-byte
        // sectors, key_offset 8, a 64-byte key and 4000 stripes, the range is 4096 to 260096, so
        // payload_offset must be at least 508.
        uint64_t end = start + luks_split_sectors(hdr->key_bytes, slot->stripes) *
                                   YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
        if (start < sizeof(YCryptoBlockLUKSHeader) || end > payload) {
            error_setg(errp,
                       "LUKS key slot %d key material (bytes %llu to %llu) lies outside "
                       "the key area (bytes %zu to %llu)",
                       i, (unsigned long long)start, (unsigned long long)end,
                       sizeof(YCryptoBlockLUKSHeader), (unsigned long long)payload);
            return -EINVAL;
        }
    }
    return 0;
}

/* Resolves the algorithm names of a checked header: 0, -EINVAL for a
 * malformed mode text or a missing essiv hash, -ENOTSUP for names that are
 * not supported. */
int luks_parse_algorithms(const YCryptoBlockLUKSHeader *hdr, LUKSAlgorithms *algs,
                          Error **errp)
{
    // A copy is needed because the text is cut up in place, while the header has to keep the full
    // string for error messages.
    g_autofree char *cipher_mode = g_strdup(hdr->cipher_mode);
    // The expected form is mode-generator, optionally followed by a colon and a hash. For example,
    // cbc-essiv:sha256 is cut into cbc, essiv and sha256.
    char *ivgen_name = strchr(cipher_mode, '-');
    if (!ivgen_name) {
        error_setg(errp, "Unexpected cipher mode string format %s", hdr->cipher_mode);
        return -EINVAL;
    }
    *ivgen_name++ = '\0';

    bool have_ivhash = false;
    char *ivhash_name = strchr(ivgen_name, ':');
    if (ivhash_name) {
        *ivhash_name++ = '\0';
        // The lookup gives -1 for an unknown name and has already set errp, so only the return
        // code is translated here.
        int v = ycrypto_block_luks_name_lookup(ivhash_name, &YCryptoHashAlgorithm_lookup,
                                               "Hash algorithm", errp);
        if (v < 0) {
            return -ENOTSUP;
        }
        algs->ivgen_hash_alg = (YCryptoHashAlgorithm)v;
        have_ivhash = true;
    }

    int v = ycrypto_block_luks_name_lookup(cipher_mode, &YCryptoCipherMode_lookup,
                                           "Cipher mode", errp);
    if (v < 0) {
        return -ENOTSUP;
    }
    algs->cipher_mode = (YCryptoCipherMode)v;

    /* An XTS key holds two keys of the cipher. */
    uint32_t key_bytes = hdr->key_bytes;
    int cipher = -1;
    // A 64-byte key in XTS mode is looked up as a 32-byte cipher key. An odd length cannot be
    // halved, so cipher stays -1 and the header is rejected with the others that have no match.
    if (algs->cipher_mode != YCRYPTO_CIPHER_MODE_XTS) {
        cipher = luks_cipher_name_lookup(hdr->cipher_name, key_bytes);
    } else if (key_bytes % 2 == 0) {
        key_bytes /= 2;
        cipher = luks_cipher_name_lookup(hdr->cipher_name, key_bytes);
    }
    if (cipher < 0) {
        error_setg(errp, "Algorithm %s with key size %d bytes not supported",
                   hdr->cipher_name, (int)key_bytes);
        return -ENOTSUP;
    }
    // From here on the key length is known to be one from the size maps, doubled for XTS. The
    // largest entry is 32 bytes, so hdr->key_bytes is at most 64, and the slot checks and key
    // buffers in open depend on that limit.
    algs->cipher_alg = (YCryptoCipherAlgorithm)cipher;

    v = ycrypto_block_luks_name_lookup(hdr->hash_spec, &YCryptoHashAlgorithm_lookup,
                                       "Hash algorithm", errp);
    if (v < 0) {
        return -ENOTSUP;
    }
    algs->hash_alg = (YCryptoHashAlgorithm)v;

    v = ycrypto_block_luks_name_lookup(ivgen_name, &YCryptoIVGenAlgorithm_lookup,
                                       "IV generator", errp);
    if (v < 0) {
        return -ENOTSUP;
    }
    algs->ivgen_alg = (YCryptoIVGenAlgorithm)v;

    // Has to come after the cipher and the IV hash are resolved, because the IV cipher is derived
    // from both.
    if (algs->ivgen_alg == YCRYPTO_IVGEN_ALG_ESSIV) {
        if (!have_ivhash) {
            error_setg(errp, "Missing IV generator hash specification");
            return -EINVAL;
        }
        algs->ivcipher_alg =
            ycrypto_block_luks_essiv_cipher(algs->cipher_alg, algs->ivgen_hash_alg, errp);
        // The __MAX value is the failure mark of ycrypto_block_luks_essiv_cipher, which has set
        // errp by then.
        if (algs->ivcipher_alg == YCRYPTO_CIPHER_ALG__MAX) {
            return -ENOTSUP;
        }
    } else {
        /* The hash is ignored by the other generators. */
        algs->ivcipher_alg = algs->cipher_alg;
        if (!have_ivhash) {
            algs->ivgen_hash_alg = YCRYPTO_HASH_ALG_MD5;
        }
    }
    return 0;
}

/*
 * Tries one key slot with the password: 1 when it unlocks the volume (the
 * master key is then in masterkey), 0 when the password does not fit, -1
 * with errp set on any other failure.
 */
int luks_load_key(YCryptoBlock *block, const YCryptoBlockLUKSHeader *hdr, int slot_idx,
                  const LUKSAlgorithms *algs, const char *password, size_t passlen,
                  uint8_t *masterkey, YCryptoBlockReadFunc readfunc, void *opaque,
                  Error **errp)
{
    // The slot must be enabled and have passed luks_check_key_slots, since its stripe count and
    // offset are used here without another test.
    const YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[slot_idx];
    const size_t key_bytes = hdr->key_bytes;
    const size_t splitlen =
        luks_split_sectors(hdr->key_bytes, slot->stripes) * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;

    KeyBuf possiblekey(key_bytes);
    KeyBuf splitkey(splitlen);
    KeyBuf keydigest(YCRYPTO_BLOCK_LUKS_DIGEST_LEN);
    YCryptoCipher *cipher = nullptr;
    YCryptoIVGen *ivgen = nullptr;
    // The lambda captures both pointers by reference, so it frees whatever they hold at the time
    // of return, including objects created further down.
    YvorScopeExit guard([&] {
        ycrypto_cipher_free(cipher);
        ycrypto_ivgen_free(ivgen);
    });

    // Derives the slot key from the password. A wrong password does not fail here; it gives a
    // different key, and the mismatch shows only in the digest comparison at the end.
    if (ycrypto_pbkdf2(algs->hash_alg, (const uint8_t *)password, passlen, slot->salt,
                       YCRYPTO_BLOCK_LUKS_SALT_LEN, slot->iterations, possiblekey.get(),
                       key_bytes, errp) < 0) {
        return -1;
    }
    // Reads whole sectors because the material was encrypted in sectors. The bytes beyond
    // key_bytes * stripes are padding, which the merge below does not touch.
    if (readfunc(block, (size_t)slot->key_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE,
                 splitkey.get(), splitlen, opaque, errp) < 0) {
        return -1;
    }
    cipher = ycrypto_cipher_new(algs->cipher_alg, algs->cipher_mode, possiblekey.get(),
                                key_bytes, errp);
    if (!cipher) {
        return -1;
    }
    // This generator is keyed with the slot key. The one that open builds for the payload uses the
    // same algorithms but is keyed with the master key.
    ivgen = ycrypto_ivgen_new(algs->ivgen_alg, algs->ivcipher_alg, algs->ivgen_hash_alg,
                              possiblekey.get(), key_bytes, errp);
    if (!ivgen) {
        return -1;
    }
    size_t niv = ycrypto_cipher_get_iv_len(algs->cipher_alg, algs->cipher_mode);
    // Offset 0 makes the sector numbers count from the start of the slot's material, not from the
    // start of the volume, as create does when it encrypts.
    if (ycrypto_block_decrypt_helper(cipher, niv, ivgen, YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, 0,
                                     splitkey.get(), splitlen, errp) < 0) {
        return -1;
    }
    // Merges the stripes into a candidate master key, which is written straight to the caller's
    // buffer before it is known to be right.
    if (ycrypto_afsplit_decode(algs->hash_alg, key_bytes, slot->stripes, splitkey.get(),
                               masterkey, errp) < 0) {
        return -1;
    }
    // The candidate is run through PBKDF2 with the header's own salt and iteration count, which
    // differ from those of the slot, to get a value comparable with the stored digest.
    if (ycrypto_pbkdf2(algs->hash_alg, masterkey, key_bytes, hdr->master_key_salt,
                       YCRYPTO_BLOCK_LUKS_SALT_LEN, hdr->master_key_iterations,
                       keydigest.get(), YCRYPTO_BLOCK_LUKS_DIGEST_LEN, errp) < 0) {
        return -1;
    }
    if (!luks_digest_equal(keydigest.get(), hdr->master_key_digest,
                           YCRYPTO_BLOCK_LUKS_DIGEST_LEN)) {
        // Removes the wrong candidate from the caller's buffer, so that it holds a key only when
        // the result is 1.
        explicit_bzero(masterkey, key_bytes);
        return 0;
    }
    return 1;
}

/* Finds the master key through the enabled slots in order; 0 or -1. */
int luks_find_key(YCryptoBlock *block, const YCryptoBlockLUKSHeader *hdr,
                  const LUKSAlgorithms *algs, const char *password, size_t passlen,
                  uint8_t *masterkey, YCryptoBlockReadFunc readfunc, void *opaque,
                  Error **errp)
{
    for (int i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        if (hdr->key_slots[i].active != YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED) {
            continue;
        }
        // Every slot that does not match costs a full PBKDF2 run with its own iteration count, so
        // a wrong password takes as long as all the enabled slots together.
        int rv = luks_load_key(block, hdr, i, algs, password, passlen, masterkey, readfunc,
                               opaque, errp);
        // An error such as a failed read ends the search at once and the later slots are not
        // tried. Only a password that does not fit moves on to the next one.
        if (rv < 0) {
            return -1;
        }
        if (rv == 1) {
            return 0;
        }
    }
    error_setg(errp, "Invalid password, cannot unlock any keyslot");
    return -1;
}

void luks_free_block_keys(YCryptoBlock *block)
{
    // Also clears the pointers, so that the caller is not left with references to freed objects
    // after a failed open or create.
    ycrypto_cipher_free(block->cipher);
    ycrypto_ivgen_free(block->ivgen);
    block->cipher = nullptr;
    block->ivgen = nullptr;
}

int ycrypto_block_luks_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options,
                            const char *optprefix, YCryptoBlockReadFunc readfunc, void *opaque,
                            unsigned int flags, Error **errp)
{
    Password password;
    // With YCRYPTO_BLOCK_OPEN_NO_IO no secret is looked up and no key is derived, so the header
    // can be inspected without a password.
    if (!(flags & YCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (!options->u.luks.has_key_secret || !options->u.luks.key_secret) {
            error_setg(errp, "Parameter '%skey-secret' is required for cipher",
                       optprefix ? optprefix : "");
            return -1;
        }
        char *p = ycrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
        if (!p) {
            return -1;
        }
        password.reset(p);
    }

    YCryptoBlockLUKS *luks = g_new0(YCryptoBlockLUKS, 1);
    bool ok = false;
    // Runs on each return below and undoes the work unless ok was set, which happens only after
    // block->opaque has taken over the state.
    YvorScopeExit guard([&] {
        if (!ok) {
            g_free(luks);
            luks_free_block_keys(block);
        }
    });

    YCryptoBlockLUKSHeader *hdr = &luks->header;
    // The bytes go straight into the structure, so its layout has to be the one on the volume.
    ssize_t rv = readfunc(block, 0, (uint8_t *)hdr, sizeof(*hdr), opaque, errp);
    if (rv < 0) {
        return (int)rv;
    }
    luks_header_to_cpu(hdr);

    // Works equally well after the byte-order conversion, since the magic is a byte array that the
    // swap leaves alone. The version, in contrast, is valid only after it.
    if (memcmp(hdr->magic, ycrypto_block_luks_magic, YCRYPTO_BLOCK_LUKS_MAGIC_LEN) != 0) {
        error_setg(errp, "Volume is not in LUKS format");
        return -EINVAL;
    }
    if (hdr->version != YCRYPTO_BLOCK_LUKS_VERSION) {
        error_setg(errp, "LUKS version %u is not supported", hdr->version);
        return -ENOTSUP;
    }
    // Needed before the algorithm names are parsed, as the parser treats the fields as C strings.
    int ret = luks_check_header(hdr, errp);
    if (ret < 0) {
        return ret;
    }
    LUKSAlgorithms algs = {};
    // Comes before luks_check_key_slots because it limits hdr->key_bytes, from which the slot
    // check computes the size of the key material.
    ret = luks_parse_algorithms(hdr, &algs, errp);
    if (ret < 0) {
        return ret;
    }
    ret = luks_check_key_slots(hdr, errp);
    if (ret < 0) {
        return ret;
    }

    if (!(flags & YCRYPTO_BLOCK_OPEN_NO_IO)) {
        KeyBuf masterkey(hdr->key_bytes);
        // All failures of the search, a read error as well as a wrong password, are returned as
        // -EACCES; errp tells them apart.
        if (luks_find_key(block, hdr, &algs, password.get(), password.len(), masterkey.get(),
                          readfunc, opaque, errp) < 0) {
            return -EACCES;
        }
        // The password has served its purpose once the master key is known, so it is wiped now and
        // not at the end of the function.
        password.reset();

        block->kdfhash = algs.hash_alg;
        block->niv = ycrypto_cipher_get_iv_len(algs.cipher_alg, algs.cipher_mode);
        block->ivgen = ycrypto_ivgen_new(algs.ivgen_alg, algs.ivcipher_alg,
                                         algs.ivgen_hash_alg, masterkey.get(),
                                         masterkey.len(), errp);
        if (!block->ivgen) {
            return -ENOTSUP;
        }
        block->cipher = ycrypto_cipher_new(algs.cipher_alg, algs.cipher_mode, masterkey.get(),
                                           masterkey.len(), errp);
        if (!block->cipher) {
            return -ENOTSUP;
        }
    }

    // Set for both kinds of open, so the payload offset is available even when no key was
    // unlocked.
    block->sector_size = YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    block->payload_offset = (uint64_t)hdr->payload_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    luks->cipher_alg = algs.cipher_alg;
    luks->cipher_mode = algs.cipher_mode;
    luks->ivgen_alg = algs.ivgen_alg;
    luks->ivgen_hash_alg = algs.ivgen_hash_alg;
    luks->hash_alg = algs.hash_alg;
    // Hands ownership of the state to the block, and ycrypto_block_luks_cleanup frees it later.
    // Setting ok afterwards stops the guard from freeing it here.
    block->opaque = luks;
    ok = true;
    return 0;
}

int ycrypto_block_luks_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                              const char *optprefix, YCryptoBlockInitFunc initfunc,
                              YCryptoBlockWriteFunc writefunc, void *opaque, Error **errp)
{
    // The defaults are filled into a local copy of the structure, which leaves the caller's
    // options as they were.
    YCryptoBlockCreateOptionsLUKS luks_opts = options->u.luks;

    // The default is in milliseconds, so it asks for about two seconds of key derivation.
    if (!luks_opts.has_iter_time) {
        luks_opts.iter_time = 2000;
    }
    if (!luks_opts.has_cipher_alg) {
        luks_opts.cipher_alg = YCRYPTO_CIPHER_ALG_AES_256;
    }
    if (!luks_opts.has_cipher_mode) {
        luks_opts.cipher_mode = YCRYPTO_CIPHER_MODE_XTS;
    }
    if (!luks_opts.has_ivgen_alg) {
        luks_opts.ivgen_alg = YCRYPTO_IVGEN_ALG_PLAIN64;
    }
    if (!luks_opts.has_hash_alg) {
        luks_opts.hash_alg = YCRYPTO_HASH_ALG_SHA256;
    }
    // A hash is chosen only for ESSIV, which cannot work without one. For other generators the
    // flag stays off, and the mode text is then written without a hash part.
    if (luks_opts.ivgen_alg == YCRYPTO_IVGEN_ALG_ESSIV && !luks_opts.has_ivgen_hash_alg) {
        luks_opts.ivgen_hash_alg = YCRYPTO_HASH_ALG_SHA256;
        luks_opts.has_ivgen_hash_alg = true;
    }

    if (!luks_opts.has_key_secret || !luks_opts.key_secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher",
                   optprefix ? optprefix : "");
        return -1;
    }
    Password password;
    {
        char *p = ycrypto_secret_lookup_as_utf8(luks_opts.key_secret, errp);
        if (!p) {
            return -1;
        }
        password.reset(p);
    }
    /* The calibration scales by the iteration time: zero would divide by
     * zero and make no sense as a cost. */
    if (luks_opts.iter_time == 0) {
        error_setg(errp, "PBKDF iteration time must be greater than zero");
        return -1;
    }
    const uint64_t iter_time = (uint64_t)luks_opts.iter_time;

    // The zero fill matters: the salts and iteration counts of the unused slots are not set
    // anywhere below and stay 0.
    YCryptoBlockLUKS *luks = g_new0(YCryptoBlockLUKS, 1);
    bool ok = false;
    YvorScopeExit guard([&] {
        if (!ok) {
            g_free(luks);
            luks_free_block_keys(block);
        }
    });
    YCryptoBlockLUKSHeader *hdr = &luks->header;

    memcpy(hdr->magic, ycrypto_block_luks_magic, YCRYPTO_BLOCK_LUKS_MAGIC_LEN);
    hdr->version = YCRYPTO_BLOCK_LUKS_VERSION;
    YvorUUID uuid;
    yvor_uuid_generate(&uuid);
    yvor_uuid_unparse(&uuid, hdr->uuid);

    // Gives just the family, such as aes for any of the AES sizes. The size is recorded through
    // key_bytes, and opening joins the two again.
    const char *cipher_alg = luks_cipher_alg_name(luks_opts.cipher_alg);
    if (!cipher_alg) {
        error_setg(errp, "Algorithm '%s' not supported",
                   yapi_enum_lookup(&YCryptoCipherAlgorithm_lookup, luks_opts.cipher_alg));
        return -1;
    }
    const char *cipher_mode = yapi_enum_lookup(&YCryptoCipherMode_lookup, luks_opts.cipher_mode);
    const char *ivgen_alg = yapi_enum_lookup(&YCryptoIVGenAlgorithm_lookup, luks_opts.ivgen_alg);
    // Builds the text that luks_parse_algorithms takes apart on open, so the separators have to
    // agree: a dash before the generator and a colon before the hash.
    g_autofree char *cipher_mode_spec =
        luks_opts.has_ivgen_hash_alg
            ? g_strdup_printf("%s-%s:%s", cipher_mode, ivgen_alg,
                              yapi_enum_lookup(&YCryptoHashAlgorithm_lookup,
                                               luks_opts.ivgen_hash_alg))
            : g_strdup_printf("%s-%s", cipher_mode, ivgen_alg);
    const char *hash_alg = yapi_enum_lookup(&YCryptoHashAlgorithm_lookup, luks_opts.hash_alg);

    // A name as long as the field is refused too, because the NUL needs a place and
    // luks_check_header insists on finding it.
    if (strlen(cipher_alg) >= YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN) {
        error_setg(errp, "Cipher name '%s' is too long for LUKS header", cipher_alg);
        return -1;
    }
    if (strlen(cipher_mode_spec) >= YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN) {
        error_setg(errp, "Cipher mode '%s' is too long for LUKS header", cipher_mode_spec);
        return -1;
    }
    if (strlen(hash_alg) >= YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN) {
        error_setg(errp, "Hash name '%s' is too long for LUKS header", hash_alg);
        return -1;
    }

    // These fallbacks are the same as in luks_parse_algorithms, so create and open pass the same
    // arguments to the IV generator for the same header.
    YCryptoCipherAlgorithm ivcipher_alg = luks_opts.cipher_alg;
    YCryptoHashAlgorithm ivhash_alg =
        luks_opts.has_ivgen_hash_alg ? luks_opts.ivgen_hash_alg : YCRYPTO_HASH_ALG_MD5;
    if (luks_opts.ivgen_alg == YCRYPTO_IVGEN_ALG_ESSIV) {
        ivcipher_alg = ycrypto_block_luks_essiv_cipher(luks_opts.cipher_alg,
                                                       luks_opts.ivgen_hash_alg, errp);
        if (ivcipher_alg == YCRYPTO_CIPHER_ALG__MAX) {
            return -1;
        }
    }

    g_strlcpy(hdr->cipher_name, cipher_alg, sizeof(hdr->cipher_name));
    g_strlcpy(hdr->cipher_mode, cipher_mode_spec, sizeof(hdr->cipher_mode));
    g_strlcpy(hdr->hash_spec, hash_alg, sizeof(hdr->hash_spec));

    hdr->key_bytes = ycrypto_cipher_get_key_len(luks_opts.cipher_alg);
    // For example, AES-256 has a 32-byte cipher key, and XTS makes that 64 bytes in the header.
    if (luks_opts.cipher_mode == YCRYPTO_CIPHER_MODE_XTS) {
        hdr->key_bytes *= 2;
    }
    const size_t key_bytes = hdr->key_bytes;

    // The salt has to be in place before the calibration and the digest below, which both read it.
    if (ycrypto_random_bytes(hdr->master_key_salt, YCRYPTO_BLOCK_LUKS_SALT_LEN, errp) < 0) {
        return -1;
    }
    // This random key encrypts the payload. The password protects only the copy in the slot, so
    // the two are independent of each other.
    KeyBuf masterkey(key_bytes);
    if (ycrypto_random_bytes(masterkey.get(), key_bytes, errp) < 0) {
        return -1;
    }

    block->cipher = ycrypto_cipher_new(luks_opts.cipher_alg, luks_opts.cipher_mode,
                                       masterkey.get(), key_bytes, errp);
    if (!block->cipher) {
        return -1;
    }
    block->kdfhash = luks_opts.hash_alg;
    block->niv = ycrypto_cipher_get_iv_len(luks_opts.cipher_alg, luks_opts.cipher_mode);
    block->ivgen = ycrypto_ivgen_new(luks_opts.ivgen_alg, ivcipher_alg, ivhash_alg,
                                     masterkey.get(), key_bytes, errp);
    if (!block->ivgen) {
        return -1;
    }

    /* The digest check costs about an eighth of the iteration time. */
    hdr->master_key_iterations = luks_scaled_iterations(
        luks_opts.hash_alg, masterkey.get(), key_bytes, hdr->master_key_salt,
        YCRYPTO_BLOCK_LUKS_DIGEST_LEN, iter_time, 8000, YCRYPTO_BLOCK_LUKS_MIN_MASTER_KEY_ITERS,
        errp);
    if (!hdr->master_key_iterations) {
        return -1;
    }
    // Uses exactly the values stored in the header, since luks_load_key repeats this call with
    // them to verify a candidate.
    if (ycrypto_pbkdf2(luks_opts.hash_alg, masterkey.get(), key_bytes, hdr->master_key_salt,
                       YCRYPTO_BLOCK_LUKS_SALT_LEN, hdr->master_key_iterations,
                       hdr->master_key_digest, YCRYPTO_BLOCK_LUKS_DIGEST_LEN, errp) < 0) {
        return -1;
    }

    /* Slot layout: each slot's material in whole sectors, aligned to 4 KiB. */
    const uint64_t split_sectors = luks_split_sectors(key_bytes, YCRYPTO_BLOCK_LUKS_STRIPES);
    // Rounds up to a multiple of 8 sectors. A 64-byte key in 4000 stripes fills 500 sectors of 512
    // bytes, which becomes 504.
    const uint64_t slot_sectors = ROUND_UP(split_sectors, (uint64_t)8);
    const uint64_t first_sector =
        YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET / YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    // All slots get a position and a stripe count, which reserves their room, but only slot 0 is
    // enabled and filled.
    for (int i = 0; i < YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS; i++) {
        YCryptoBlockLUKSKeySlot *slot = &hdr->key_slots[i];
        slot->active =
            i == 0 ? YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED : YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED;
        // Slots follow one another without overlap. With first_sector 8 and slot_sectors 504, slot
        // 1 starts at sector 512 and slot 2 at 1016.
        slot->key_offset = (uint32_t)(first_sector + i * slot_sectors);
        slot->stripes = YCRYPTO_BLOCK_LUKS_STRIPES;
    }

    YCryptoBlockLUKSKeySlot *slot0 = &hdr->key_slots[0];
    if (ycrypto_random_bytes(slot0->salt, YCRYPTO_BLOCK_LUKS_SALT_LEN, errp) < 0) {
        return -1;
    }
    // Calibrated for key_bytes of output, as the derivation below produces that much. PBKDF2 works
    // in digest-sized blocks, so a 64-byte key from SHA-256 needs two of them.
    slot0->iterations = luks_scaled_iterations(
        luks_opts.hash_alg, (const uint8_t *)password.get(), password.len(), slot0->salt,
        key_bytes, iter_time, 1000, YCRYPTO_BLOCK_LUKS_MIN_SLOT_KEY_ITERS, errp);
    if (!slot0->iterations) {
        return -1;
    }
    KeyBuf slotkey(key_bytes);
    if (ycrypto_pbkdf2(luks_opts.hash_alg, (const uint8_t *)password.get(), password.len(),
                       slot0->salt, YCRYPTO_BLOCK_LUKS_SALT_LEN, slot0->iterations,
                       slotkey.get(), key_bytes, errp) < 0) {
        return -1;
    }
    password.reset();

    /* The split key, padded with random bytes to whole sectors, encrypted
     * under the slot key with sectors numbered from 0. */
    const size_t splitlen = luks_split_len(key_bytes, YCRYPTO_BLOCK_LUKS_STRIPES);
    // Sized in whole sectors but not with the rounding to 8, so the sectors between the end of the
    // material and the next slot are not written by this function.
    KeyBuf splitkey(split_sectors * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE);
    if (ycrypto_afsplit_encode(luks_opts.hash_alg, key_bytes, YCRYPTO_BLOCK_LUKS_STRIPES,
                               masterkey.get(), splitkey.get(), errp) < 0) {
        return -1;
    }
    // Skipped when the split already ends on a sector boundary. For a 24-byte key in 4000 stripes,
    // 96256 - 96000 = 256 bytes are filled.
    if (splitkey.len() > splitlen &&
        ycrypto_random_bytes(splitkey.get() + splitlen, splitkey.len() - splitlen, errp) < 0) {
        return -1;
    }
    {
        // A second cipher is needed, because block->cipher is keyed with the master key while the
        // slot's material is encrypted under the slot key.
        YCryptoCipher *cipher = ycrypto_cipher_new(luks_opts.cipher_alg, luks_opts.cipher_mode,
                                                   slotkey.get(), key_bytes, errp);
        YCryptoIVGen *ivgen = nullptr;
        YvorScopeExit free_slot_cipher([&] {
            ycrypto_cipher_free(cipher);
            ycrypto_ivgen_free(ivgen);
        });
        if (!cipher) {
            return -1;
        }
        ivgen = ycrypto_ivgen_new(luks_opts.ivgen_alg, ivcipher_alg, ivhash_alg, slotkey.get(),
                                  key_bytes, errp);
        if (!ivgen) {
            return -1;
        }
        // block->niv can be reused, as the IV length depends on the cipher and mode alone and both
        // ciphers share them.
        if (ycrypto_block_encrypt_helper(cipher, block->niv, ivgen,
                                         YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, 0, splitkey.get(),
                                         splitkey.len(), errp) < 0) {
            return -1;
        }
    }

    // The payload starts right behind the room of the last slot, including the disabled ones.
    hdr->payload_offset =
        (uint32_t)(first_sector + YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS * slot_sectors);
    block->sector_size = YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
    block->payload_offset = (uint64_t)hdr->payload_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;

    // Called before the first write and told how many bytes come before the payload. The header
    // and slot 0 are written into that range afterwards.
    if (initfunc(block, block->payload_offset, opaque, errp) < 0) {
        return -1;
    }

    luks_header_to_be(hdr);
    ssize_t rv = writefunc(block, 0, (const uint8_t *)hdr, sizeof(*hdr), opaque, errp);
    // Swapped back before the result is examined, because slot0->key_offset is used for the next
    // write and get_info later reads the header in host order.
    luks_header_to_cpu(hdr);
    if (rv < 0) {
        return -1;
    }
    rv = writefunc(block, (size_t)slot0->key_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE,
                   splitkey.get(), splitkey.len(), opaque, errp);
    if (rv < 0) {
        return -1;
    }
    // A partial write has no error set by the callback, so the message is made here. A key slot
    // with bytes missing could not be unlocked.
    if ((size_t)rv != splitkey.len()) {
        error_setg(errp, "Short write of LUKS key slot material (%zd of %zu bytes)", rv,
                   splitkey.len());
        return -1;
    }

    luks->cipher_alg = luks_opts.cipher_alg;
    luks->cipher_mode = luks_opts.cipher_mode;
    luks->ivgen_alg = luks_opts.ivgen_alg;
    // Stores the resolved hash and not the option, so the state is the same as after opening the
    // volume.
    luks->ivgen_hash_alg = ivhash_alg;
    luks->hash_alg = luks_opts.hash_alg;
    block->opaque = luks;
    ok = true;
    return 0;
}

// Reads the header kept in block->opaque, so it needs a block that was opened or created
// successfully, but no unlocked key.
int ycrypto_block_luks_get_info(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp)
{
    (void)errp;
    const YCryptoBlockLUKS *luks = (const YCryptoBlockLUKS *)block->opaque;
    const YCryptoBlockLUKSHeader *hdr = &luks->header;
    YCryptoBlockInfoLUKS *li = &info->u.luks;

    li->cipher_alg = luks->cipher_alg;
    li->cipher_mode = luks->cipher_mode;
    li->ivgen_alg = luks->ivgen_alg;
    if (li->ivgen_alg == YCRYPTO_IVGEN_ALG_ESSIV) {
        li->has_ivgen_hash_alg = true;
        li->ivgen_hash_alg = luks->ivgen_hash_alg;
    }
    li->hash_alg = luks->hash_alg;
    li->payload_offset = (int64_t)block->payload_offset;
    li->master_key_iters = hdr->master_key_iterations;
    // The copy is limited to the size of the field, and the result is a new string that belongs to
    // info.
    li->uuid = g_strndup(hdr->uuid, sizeof(hdr->uuid));

    // Points to the link that the next node goes into, first the list head and then each node's
    // next. Slots are thus appended in header order, and the last next stays null from the zeroed
    // allocation.
    YCryptoBlockInfoLUKSSlotList **tail = &li->slots;
    for (const auto &slot : hdr->key_slots) {
        YCryptoBlockInfoLUKSSlot *s = g_new0(YCryptoBlockInfoLUKSSlot, 1);
        s->active = slot.active == YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED;
        s->key_offset = (int64_t)slot.key_offset * YCRYPTO_BLOCK_LUKS_SECTOR_SIZE;
        // Iterations and stripes are reported for enabled slots alone; for the others the has_
        // flags stay false.
        if (s->active) {
            s->has_iters = true;
            s->iters = slot.iterations;
            s->has_stripes = true;
            s->stripes = slot.stripes;
        }
        YCryptoBlockInfoLUKSSlotList *node = g_new0(YCryptoBlockInfoLUKSSlotList, 1);
        node->value = s;
        *tail = node;
        tail = &node->next;
    }
    return 0;
}

void ycrypto_block_luks_cleanup(YCryptoBlock *block)
{
    // Frees the private state only. The cipher and the IV generator are separate members of the
    // block and are not touched here.
    g_free(block->opaque);
    block->opaque = nullptr;
}

int ycrypto_block_luks_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                               Error **errp)
{
    // Works in place on buf. The cipher and IV generator must exist, which is the case after
    // create or after an open without YCRYPTO_BLOCK_OPEN_NO_IO.
    return ycrypto_block_decrypt_helper(block->cipher, block->niv, block->ivgen,
                                        YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

int ycrypto_block_luks_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                               Error **errp)
{
    return ycrypto_block_encrypt_helper(block->cipher, block->niv, block->ivgen,
                                        YCRYPTO_BLOCK_LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

} // namespace

bool ycrypto_block_luks_has_format(const uint8_t *buf, size_t len)
{
    // Eight bytes cover the 6-byte magic and the 2-byte version behind it.
    if (len < 8) {
        return false;
    }
    // The version is put together from its two bytes, high byte first, so the raw buffer can be
    // tested without converting a header.
    return memcmp(buf, ycrypto_block_luks_magic, YCRYPTO_BLOCK_LUKS_MAGIC_LEN) == 0 &&
           ((buf[6] << 8) | buf[7]) == YCRYPTO_BLOCK_LUKS_VERSION;
}

YCryptoCipherAlgorithm ycrypto_block_luks_essiv_cipher(YCryptoCipherAlgorithm cipher,
                                                       YCryptoHashAlgorithm hash,
                                                       Error **errp)
{
    size_t digestlen = ycrypto_hash_digest_len(hash);
    size_t keylen = ycrypto_cipher_get_key_len(cipher);
    // ESSIV keys its IV cipher with a digest of the volume key, so the cipher must accept a key of
    // the digest's length. AES-256 with SHA-256 has 32 bytes on both sides and needs no change.
    if (digestlen == keylen) {
        return cipher;
    }

    static const YCryptoCipherAlgorithm aes[] = { YCRYPTO_CIPHER_ALG_AES_128,
                                                  YCRYPTO_CIPHER_ALG_AES_192,
                                                  YCRYPTO_CIPHER_ALG_AES_256 };
    static const YCryptoCipherAlgorithm serpent[] = { YCRYPTO_CIPHER_ALG_SERPENT_128,
                                                      YCRYPTO_CIPHER_ALG_SERPENT_192,
                                                      YCRYPTO_CIPHER_ALG_SERPENT_256 };
    static const YCryptoCipherAlgorithm twofish[] = { YCRYPTO_CIPHER_ALG_TWOFISH_128,
                                                      YCRYPTO_CIPHER_ALG_TWOFISH_192,
                                                      YCRYPTO_CIPHER_ALG_TWOFISH_256 };
    const YCryptoCipherAlgorithm *family;
    const char *family_name;
    switch (cipher) {
    case YCRYPTO_CIPHER_ALG_AES_128:
    case YCRYPTO_CIPHER_ALG_AES_192:
    case YCRYPTO_CIPHER_ALG_AES_256:
        family = aes;
        family_name = "AES";
        break;
    case YCRYPTO_CIPHER_ALG_SERPENT_128:
    case YCRYPTO_CIPHER_ALG_SERPENT_192:
    case YCRYPTO_CIPHER_ALG_SERPENT_256:
        family = serpent;
        family_name = "Serpent";
        break;
    case YCRYPTO_CIPHER_ALG_TWOFISH_128:
    case YCRYPTO_CIPHER_ALG_TWOFISH_192:
    case YCRYPTO_CIPHER_ALG_TWOFISH_256:
        family = twofish;
        family_name = "Twofish";
        break;
    // Other ciphers get here only when their own key length differs from the digest length, as the
    // equal case has returned already.
    default:
        error_setg(errp, "Cipher %s not supported with essiv",
                   yapi_enum_lookup(&YCryptoCipherAlgorithm_lookup, cipher));
        return YCRYPTO_CIPHER_ALG__MAX;
    }
    // Picks the family member whose key is as long as the digest. AES-128 with SHA-256 needs 32
    // bytes and so becomes AES-256; a 20-byte digest fits none of the three and fails.
    for (int i = 0; i < 3; i++) {
        if (ycrypto_cipher_get_key_len(family[i]) == digestlen) {
            return family[i];
        }
    }
    error_setg(errp, "No %s cipher with key size %zu available", family_name, digestlen);
    return YCRYPTO_CIPHER_ALG__MAX;
}

int ycrypto_block_luks_name_lookup(const char *name, const YEnumLookup *map, const char *type,
                                   Error **errp)
{
    // The position in the array is the enum value, which is why the callers cast the result. The
    // comparison is exact, including upper and lower case.
    for (int i = 0; i < map->size; i++) {
        if (strcmp(map->array[i], name) == 0) {
            return i;
        }
    }
    error_setg(errp, "%s %s not supported", type, name);
    return -1;
}

// The functions in the unnamed namespace can be reached from other files only through this table.
const YCryptoBlockDriver ycrypto_block_driver_luks = {
    .open = ycrypto_block_luks_open,
    .create = ycrypto_block_luks_create,
    .get_info = ycrypto_block_luks_get_info,
    .cleanup = ycrypto_block_luks_cleanup,
    .encrypt = ycrypto_block_luks_encrypt,
    .decrypt = ycrypto_block_luks_decrypt,
    .has_format = ycrypto_block_luks_has_format,
};
