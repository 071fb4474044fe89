/*
 * The legacy qcow encryption scheme.
 */
#include "yvor/osdep.h"

#include "crypto/block-qcow.h"
#include "crypto/secret.h"

// The probe ignores its input and reports no match, so ycrypto_block_has_format cannot detect this
// scheme from image bytes. A caller has to name the format explicitly.
static bool ycrypto_block_qcow_has_format(const uint8_t *buf, size_t buf_size)
{
    (void)buf;
    (void)buf_size;
    return false;
}

/* Keys the block from the password held by keysecret. */
static int ycrypto_block_qcow_init(YCryptoBlock *block, const char *keysecret, Error **errp)
{
    // The returned string belongs to this function, which must wipe and free it. On failure
    // nothing has been built yet, so a plain return is enough.
    char *password = ycrypto_secret_lookup_as_utf8(keysecret, errp);
    if (!password) {
        return -1;
    }
    uint8_t keybuf[16] = {};
    size_t len = strlen(password);
    // The password bytes become the AES-128 key directly, with no derivation step. A 5-byte
    // password fills keybuf[0..4] and leaves eleven zero bytes, while a 20-byte one loses its last
    // four. Changing this rule would make existing images unreadable.
    memcpy(keybuf, password, MIN(len, sizeof(keybuf)));
    ycrypto_block_free_key(password, len);

    block->niv = ycrypto_cipher_get_iv_len(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC);
    // Plain64 IVs come from the sector number alone, so no key material is passed (nullptr, 0).
    block->ivgen = ycrypto_ivgen_new(YCRYPTO_IVGEN_ALG_PLAIN64, YCRYPTO_CIPHER_ALG_AES_128,
                                     YCRYPTO_HASH_ALG_MD5, nullptr, 0, errp);
    // The cipher is only attempted once the IV generator exists. Otherwise block->cipher keeps the
    // null it got from the zero-filled allocation, and errp is not set a second time.
    if (block->ivgen) {
        block->cipher = ycrypto_cipher_new(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC,
                                           keybuf, sizeof(keybuf), errp);
    }
    // The stack copy of the key is cleared before the result is checked, so the success and
    // failure paths both leave it wiped.
    explicit_bzero(keybuf, sizeof(keybuf));
    if (!block->ivgen || !block->cipher) {
        ycrypto_ivgen_free(block->ivgen);
        ycrypto_cipher_free(block->cipher);
        // ycrypto_block_open and ycrypto_block_create call ycrypto_block_free after a failure,
        // which frees these two pointers again. Resetting them to null prevents a double free.
        block->ivgen = nullptr;
        block->cipher = nullptr;
        return -ENOTSUP;
    }
    block->sector_size = 512;
    block->payload_offset = 0;
    return 0;
}

static int ycrypto_block_qcow_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options,
                                   const char *optprefix, YCryptoBlockReadFunc readfunc,
                                   void *opaque, unsigned int flags, Error **errp)
{
    (void)readfunc;
    (void)opaque;
    // Without I/O no key is needed, so the secret is not even looked up. The block then has a null
    // cipher and ivgen and a sector_size of 0, and must not be used to encrypt or decrypt.
    if (flags & YCRYPTO_BLOCK_OPEN_NO_IO) {
        return 0;
    }
    if (!options->u.qcow.has_key_secret || !options->u.qcow.key_secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher",
                   optprefix ? optprefix : "");
        return -1;
    }
    return ycrypto_block_qcow_init(block, options->u.qcow.key_secret, errp);
}

static int ycrypto_block_qcow_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options,
                                     const char *optprefix, YCryptoBlockInitFunc initfunc,
                                     YCryptoBlockWriteFunc writefunc, void *opaque,
                                     Error **errp)
{
    (void)initfunc;
    (void)writefunc;
    (void)opaque;
    if (!options->u.qcow.has_key_secret || !options->u.qcow.key_secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher",
                   optprefix ? optprefix : "");
        return -1;
    }
    /* Nothing to write: the image header says that the payload is encrypted. */
    return ycrypto_block_qcow_init(block, options->u.qcow.key_secret, errp);
}

// Nothing is left to release here, because ycrypto_block_free itself frees the cipher and ivgen
// and this driver allocates no other state.
static void ycrypto_block_qcow_cleanup(YCryptoBlock *block)
{
    (void)block;
}

static int ycrypto_block_qcow_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    // The 512 must match the sector_size set in ycrypto_block_qcow_init, since it decides both the
    // alignment required of offset and len and the sector number behind each IV.
    return ycrypto_block_decrypt_helper(block->cipher, block->niv, block->ivgen, 512, offset,
                                        buf, len, errp);
}

static int ycrypto_block_qcow_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf,
                                      size_t len, Error **errp)
{
    return ycrypto_block_encrypt_helper(block->cipher, block->niv, block->ivgen, 512, offset,
                                        buf, len, errp);
}

const YCryptoBlockDriver ycrypto_block_driver_qcow = {
    .open = ycrypto_block_qcow_open,
    .create = ycrypto_block_qcow_create,
    .get_info = nullptr,
    .cleanup = ycrypto_block_qcow_cleanup,
    .encrypt = ycrypto_block_qcow_encrypt,
    .decrypt = ycrypto_block_qcow_decrypt,
    .has_format = ycrypto_block_qcow_has_format,
};
