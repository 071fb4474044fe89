/*
 * LUKS version 1 block encryption.
 *
 * On-disk layout of a container (all integers big-endian, sectors of 512
 * bytes): the 592-byte header at byte 0; the key material of slot i at
 * sector 8 + i * R, where R is the material of one slot in whole sectors
 * rounded up to a multiple of 8; the payload at sector 8 + 8 * R. The key
 * material of a slot is key_bytes * stripes bytes (the master key spread by
 * the anti-forensic splitter), encrypted with the payload cipher under a
 * key derived from a password; it is processed in whole sectors, so a
 * material length that is not a multiple of 512 is padded to the next
 * sector (as for 24-byte keys outside XTS).
 */
#ifndef CRYPTO_BLOCK_LUKS_H
#define CRYPTO_BLOCK_LUKS_H

#include "crypto/block.h"

#define YCRYPTO_BLOCK_LUKS_MAGIC_LEN 6
#define YCRYPTO_BLOCK_LUKS_VERSION 1
#define YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN 32
#define YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN 32
#define YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN 32
#define YCRYPTO_BLOCK_LUKS_DIGEST_LEN 20
#define YCRYPTO_BLOCK_LUKS_SALT_LEN 32
#define YCRYPTO_BLOCK_LUKS_UUID_LEN 40
#define YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS 8
#define YCRYPTO_BLOCK_LUKS_STRIPES 4000
#define YCRYPTO_BLOCK_LUKS_MIN_SLOT_KEY_ITERS 1000
#define YCRYPTO_BLOCK_LUKS_MIN_MASTER_KEY_ITERS 1000
#define YCRYPTO_BLOCK_LUKS_KEY_SLOT_OFFSET 4096
#define YCRYPTO_BLOCK_LUKS_SECTOR_SIZE 512
#define YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED 0x0000DEADu
#define YCRYPTO_BLOCK_LUKS_KEY_SLOT_ENABLED 0x00AC71F3u
/* Upper bound on the stripes of a slot that open accepts: far above the
 * 4000 that writers use, low enough to keep the material small. */
#define YCRYPTO_BLOCK_LUKS_MAX_STRIPES 65536u

extern const uint8_t ycrypto_block_luks_magic[YCRYPTO_BLOCK_LUKS_MAGIC_LEN];

typedef struct YCryptoBlockLUKSKeySlot {
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[YCRYPTO_BLOCK_LUKS_SALT_LEN];
    uint32_t key_offset; /* sectors */
    uint32_t stripes;
} YCryptoBlockLUKSKeySlot;

static_assert(sizeof(YCryptoBlockLUKSKeySlot) == 48, "a LUKS key slot is 48 bytes");

typedef struct YCryptoBlockLUKSHeader {
    uint8_t magic[YCRYPTO_BLOCK_LUKS_MAGIC_LEN];
    uint16_t version;
    char cipher_name[YCRYPTO_BLOCK_LUKS_CIPHER_NAME_LEN];
    char cipher_mode[YCRYPTO_BLOCK_LUKS_CIPHER_MODE_LEN];
    char hash_spec[YCRYPTO_BLOCK_LUKS_HASH_SPEC_LEN];
    uint32_t payload_offset; /* sectors */
    uint32_t key_bytes;
    uint8_t master_key_digest[YCRYPTO_BLOCK_LUKS_DIGEST_LEN];
    uint8_t master_key_salt[YCRYPTO_BLOCK_LUKS_SALT_LEN];
    uint32_t master_key_iterations;
    char uuid[YCRYPTO_BLOCK_LUKS_UUID_LEN];
    YCryptoBlockLUKSKeySlot key_slots[YCRYPTO_BLOCK_LUKS_NUM_KEY_SLOTS];
} YCryptoBlockLUKSHeader;

static_assert(sizeof(YCryptoBlockLUKSHeader) == 592, "the LUKS header is 592 bytes");
static_assert(offsetof(YCryptoBlockLUKSHeader, version) == 6);
static_assert(offsetof(YCryptoBlockLUKSHeader, cipher_name) == 8);
static_assert(offsetof(YCryptoBlockLUKSHeader, cipher_mode) == 40);
static_assert(offsetof(YCryptoBlockLUKSHeader, hash_spec) == 72);
static_assert(offsetof(YCryptoBlockLUKSHeader, payload_offset) == 104);
static_assert(offsetof(YCryptoBlockLUKSHeader, key_bytes) == 108);
static_assert(offsetof(YCryptoBlockLUKSHeader, master_key_digest) == 112);
static_assert(offsetof(YCryptoBlockLUKSHeader, master_key_salt) == 132);
static_assert(offsetof(YCryptoBlockLUKSHeader, master_key_iterations) == 164);
static_assert(offsetof(YCryptoBlockLUKSHeader, uuid) == 168);
static_assert(offsetof(YCryptoBlockLUKSHeader, key_slots) == 208);

extern const YCryptoBlockDriver ycrypto_block_driver_luks;

/* True when len >= 8, the magic matches and the big-endian version is 1. */
bool ycrypto_block_luks_has_format(const uint8_t *buf, size_t len);

/* The cipher that essiv uses for a payload cipher and IV hash, or
 * YCRYPTO_CIPHER_ALG__MAX with errp set. */
YCryptoCipherAlgorithm ycrypto_block_luks_essiv_cipher(YCryptoCipherAlgorithm cipher,
                                                       YCryptoHashAlgorithm hash,
                                                       Error **errp);

/* The value of name in the table (exact match), or -1 with "%s %s not
 * supported" (type word, name). */
int ycrypto_block_luks_name_lookup(const char *name, const YEnumLookup *map, const char *type,
                                   Error **errp);

#endif /* CRYPTO_BLOCK_LUKS_H */
