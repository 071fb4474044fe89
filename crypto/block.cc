/*
 * Block encryption front end: picks the format driver and runs the sector
 * loop that both formats share.
 */
#include "yvor/osdep.h"

#include "crypto/block.h"
#include "crypto/block-luks.h"
#include "crypto/block-qcow.h"

// Indexed by YCryptoBlockFormat, so the entries must stay in the order of the enum values. A
// format without an entry would be a null slot, which the lookups below check for.
const YCryptoBlockDriver *const ycrypto_block_drivers[Y_CRYPTO_BLOCK_FORMAT__MAX] = {
    &ycrypto_block_driver_qcow,
    &ycrypto_block_driver_luks,
};

bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t len)
{
    // The cast to int lets the test catch negative values even if the compiler gives the enum an
    // unsigned type. A bad format is answered with false here, whereas ycrypto_block_new asserts
    // on it.
    if ((int)format < 0 || format >= Y_CRYPTO_BLOCK_FORMAT__MAX) {
        return false;
    }
    const YCryptoBlockDriver *driver = ycrypto_block_drivers[format];
    if (!driver || !driver->has_format) {
        return false;
    }
    return driver->has_format(buf, len);
}

/* A zero-filled block bound to the driver of format, or null with errp set. */
static YCryptoBlock *ycrypto_block_new(YCryptoBlockFormat format, Error **errp)
{
    yvor_assert((int)format >= 0 && format < Y_CRYPTO_BLOCK_FORMAT__MAX);
    if (!ycrypto_block_drivers[format]) {
        error_setg(errp, "Unsupported block driver %s",
                   yapi_enum_lookup(&YCryptoBlockFormat_lookup, format));
        return nullptr;
    }
    // Zero filling matters beyond tidiness: the cipher and ivgen start out null, so
    // ycrypto_block_free can run on a block whose driver failed halfway.
    YCryptoBlock *block = g_new0(YCryptoBlock, 1);
    block->format = format;
    block->driver = ycrypto_block_drivers[format];
    return block;
}

YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReadFunc readfunc, void *opaque,
                                 unsigned int flags, Error **errp)
{
    YCryptoBlock *block = ycrypto_block_new(options->format, errp);
    if (!block) {
        return nullptr;
    }
    // A failed open still goes through ycrypto_block_free, and so through the driver's cleanup.
    // Drivers must therefore leave cipher and ivgen either null or valid when they return an
    // error. On success the caller owns the block and releases it with ycrypto_block_free.
    if (block->driver->open(block, options, optprefix, readfunc, opaque, flags, errp) < 0) {
        ycrypto_block_free(block);
        return nullptr;
    }
    return block;
}

YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockInitFunc initfunc,
                                   YCryptoBlockWriteFunc writefunc, void *opaque,
                                   Error **errp)
{
    YCryptoBlock *block = ycrypto_block_new(options->format, errp);
    if (!block) {
        return nullptr;
    }
    // Any negative value counts as failure, so -1 and -ENOTSUP from the qcow driver are treated
    // alike and the caller just sees null, with the details in errp.
    if (block->driver->create(block, options, optprefix, initfunc, writefunc, opaque, errp) <
        0) {
        ycrypto_block_free(block);
        return nullptr;
    }
    return block;
}

YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp)
{
    YCryptoBlockInfo *info = g_new0(YCryptoBlockInfo, 1);
    info->format = block->format;
    // get_info is optional. The qcow driver has none, so its result carries the format and
    // otherwise zeroed fields. The caller must free the result with yapi_free_YCryptoBlockInfo.
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        yapi_free_YCryptoBlockInfo(info);
        return nullptr;
    }
    return info;
}

int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    // The data is transformed in place in buf. The driver supplies its own sector size, and for
    // qcow both offset and len must be multiples of 512.
    return block->driver->decrypt(block, offset, buf, len, errp);
}

int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->encrypt(block, offset, buf, len, errp);
}

YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block)
{
    // The block keeps ownership, so the pointer is valid only until ycrypto_block_free. It is null
    // for a qcow block opened with YCRYPTO_BLOCK_OPEN_NO_IO.
    return block->cipher;
}

YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block)
{
    return block->ivgen;
}

YCryptoHashAlgorithm ycrypto_block_get_kdf_hash(YCryptoBlock *block)
{
    // The qcow driver never sets this field, so for that format it keeps its initial zero and says
    // nothing about a hash in use.
    return block->kdfhash;
}

uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block)
{
    return block->payload_offset;
}

uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block)
{
    // For qcow this is 512 once the key is set up, but 0 after a no-I/O open, so check it before
    // dividing by it.
    return block->sector_size;
}

void ycrypto_block_free(YCryptoBlock *block)
{
    if (!block) {
        return;
    }
    // The driver's cleanup goes first, while the cipher, the ivgen and the block itself still
    // exist.
    block->driver->cleanup(block);
    ycrypto_cipher_free(block->cipher);
    ycrypto_ivgen_free(block->ivgen);
    g_free(block);
}

void ycrypto_block_free_key(void *buf, size_t len)
{
    if (!buf) {
        return;
    }
    // Wiping has to precede g_free, and explicit_bzero is used because a plain memset before a
    // free may be optimised away. len must not exceed the allocation.
    explicit_bzero(buf, len);
    g_free(buf);
}

/* The loop of both helpers; encrypt selects the direction. */
static int ycrypto_block_cipher_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                       int sectorsize, uint64_t offset, uint8_t *buf,
                                       size_t len, bool encrypt, Error **errp)
{
    yvor_assert(sectorsize > 0);
    // IVs belong to whole sectors, so a misaligned offset or length is a caller bug and aborts. A
    // len of 0 passes, skips the loop and returns 0.
    yvor_assert(offset % (uint64_t)sectorsize == 0);
    yvor_assert(len % (size_t)sectorsize == 0);

    uint64_t startsector = offset / (uint64_t)sectorsize;
    // An niv of 0 means the cipher takes no IV; the buffer stays null and the IV steps in the loop
    // are skipped.
    uint8_t *iv = niv ? g_new0(uint8_t, niv) : nullptr;
    int ret = 0;

    while (len > 0) {
        if (niv) {
            // Each sector gets a fresh IV from its own number, which lets any sector be processed
            // without its neighbours.
            if (ycrypto_ivgen_calculate(ivgen, startsector, iv, niv, errp) < 0 ||
                ycrypto_cipher_setiv(cipher, iv, niv, errp) < 0) {
                ret = -1;
                break;
            }
        }
        size_t nbytes = MIN(len, (size_t)sectorsize);
        int r = encrypt ? ycrypto_cipher_encrypt(cipher, buf, buf, nbytes, errp)
                        : ycrypto_cipher_decrypt(cipher, buf, buf, nbytes, errp);
        // Work stops at the first error, but earlier sectors in buf have already been converted in
        // place, so the buffer is then a mixture and should not be used.
        if (r < 0) {
            ret = -1;
            break;
        }
        // With offset 1024, len 1536 and 512-byte sectors, the loop handles sectors 2, 3 and 4,
        // and len falls to 1024, 512 and then 0.
        startsector++;
        buf += nbytes;
        len -= nbytes;
    }
    g_free(iv);
    return ret;
}

int ycrypto_block_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return ycrypto_block_cipher_helper(cipher, niv, ivgen, sectorsize, offset, buf, len,
                                       false, errp);
}

int ycrypto_block_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return ycrypto_block_cipher_helper(cipher, niv, ivgen, sectorsize, offset, buf, len,
                                       true, errp);
}
