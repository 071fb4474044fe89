/*
 * Block encryption: the encrypted payload of an image, sector by sector.
 *
 * An image driver opens a YCryptoBlock from open options or creates one from
 * create options. The front end picks the encryption format driver by the
 * format the options name (the legacy qcow scheme or LUKS version 1), and the
 * format driver reads or writes its own header through callbacks that the
 * image driver supplies: the front end does no I/O of its own. From then on
 * the block encrypts and decrypts whole 512-byte sectors in place; the IV of
 * a sector depends only on its number counted from the start of the payload.
 *
 * Ownership: a block belongs to the image driver that opened or created it
 * until ycrypto_block_free. Thread: one owner at a time.
 */
#ifndef CRYPTO_BLOCK_H
#define CRYPTO_BLOCK_H

#include "yvor/osdep.h"

#include "crypto/cipher.h"
#include "crypto/crypto-types.h"
#include "crypto/ivgen.h"
#include "yvor/error.h"

typedef struct YCryptoBlock YCryptoBlock;

/* Reads buflen header bytes at byte offset of the container; the count read
 * or a negative error number with errp set. */
typedef ssize_t (*YCryptoBlockReadFunc)(YCryptoBlock *block, size_t offset, uint8_t *buf,
                                        size_t buflen, void *opaque, Error **errp);
/* Makes room for a header of headerlen bytes before the payload; negative
 * with errp set on failure. */
typedef ssize_t (*YCryptoBlockInitFunc)(YCryptoBlock *block, size_t headerlen, void *opaque,
                                        Error **errp);
/* Writes buflen header bytes at byte offset; the count written or a negative
 * error number with errp set. */
typedef ssize_t (*YCryptoBlockWriteFunc)(YCryptoBlock *block, size_t offset,
                                         const uint8_t *buf, size_t buflen, void *opaque,
                                         Error **errp);

/* Open for metadata only: the header is read, no key is unlocked, and the
 * block has neither cipher nor IV generator. */
#define YCRYPTO_BLOCK_OPEN_NO_IO 1u

/* One encryption format. */
typedef struct YCryptoBlockDriver {
    int (*open)(YCryptoBlock *block, YCryptoBlockOpenOptions *options, const char *optprefix,
                YCryptoBlockReadFunc readfunc, void *opaque, unsigned int flags,
                Error **errp);
    int (*create)(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                  const char *optprefix, YCryptoBlockInitFunc initfunc,
                  YCryptoBlockWriteFunc writefunc, void *opaque, Error **errp);
    int (*get_info)(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp);
    void (*cleanup)(YCryptoBlock *block);
    int (*encrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                   Error **errp);
    int (*decrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                   Error **errp);
    bool (*has_format)(const uint8_t *buf, size_t buflen);
} YCryptoBlockDriver;

struct YCryptoBlock {
    YCryptoBlockFormat format;
    const YCryptoBlockDriver *driver;
    void *opaque;              /* the format driver's private state */
    YCryptoCipher *cipher;     /* payload cipher keyed with the master key */
    YCryptoIVGen *ivgen;       /* per-sector IVs */
    YCryptoHashAlgorithm kdfhash; /* LUKS only */
    size_t niv;                /* IV length, 0 when the mode takes none */
    uint64_t payload_offset;   /* bytes from the start of the container */
    uint64_t sector_size;      /* 512 */
};

/* Indexed by YCryptoBlockFormat. */
extern const YCryptoBlockDriver *const ycrypto_block_drivers[Y_CRYPTO_BLOCK_FORMAT__MAX];

/* True when format has a driver whose has_format accepts the first len bytes
 * of buf; false for any other format value. */
bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t len);

/* A new block opened from options; optprefix (may be null) goes before option
 * names in messages. Null with errp set on failure. */
YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReadFunc readfunc, void *opaque,
                                 unsigned int flags, Error **errp);

/* A new block whose header was created through the callbacks; null with errp
 * set on failure. */
YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockInitFunc initfunc,
                                   YCryptoBlockWriteFunc writefunc, void *opaque,
                                   Error **errp);

/* A new information record (caller frees with yapi_free_YCryptoBlockInfo),
 * or null with errp set. */
YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp);

/* Transform len bytes in place; offset counts bytes from the start of the
 * payload. offset and len must be multiples of the sector size (a caller
 * that breaks this stops the process). 0, or -1 with errp set. */
int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);
int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp);

YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block);
YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block);
YCryptoHashAlgorithm ycrypto_block_get_kdf_hash(YCryptoBlock *block);
uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block);
uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block);

/* Runs the driver's cleanup, frees cipher, IV generator and block; null is
 * allowed. */
void ycrypto_block_free(YCryptoBlock *block);

/* The sector loop shared by the format drivers: sector numbers start at
 * offset / sectorsize; each sector gets its own IV when niv is non-zero.
 * Stops at the first failure (sectors done stay transformed). 0 or -1. */
int ycrypto_block_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp);
int ycrypto_block_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp);

/* Overwrites len bytes with zeros (in a way the compiler keeps) and frees
 * them; null is allowed. For keys, passwords and decrypted key material. */
void ycrypto_block_free_key(void *buf, size_t len);

#endif /* CRYPTO_BLOCK_H */
