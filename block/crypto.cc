/*
 * Encryption option converters for the image formats, and the "luks" format
 * driver that presents a LUKS container file as a block device.
 */
#include "yvor/osdep.h"

#include "block/crypto.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "crypto/block.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-crypto.h"
#include "yapi/yobject-input-visitor.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"

/*
 * Reads the format's branch of an open or creation record from key-value
 * options (the "encrypt." options of the qcow formats); null with an error
 * when the format is unsupported or the options do not fit.
 */
template <typename Opts, typename LuksOpts>
static Opts *block_crypto_opts_init(YCryptoBlockFormat format, YDict *opts,
                                    void (*visit_luks_members)(Visitor *, LuksOpts *, Error **),
                                    void (*free_opts)(Opts *), Error **errp)
{
    // The member visit below treats whatever is not LUKS as QCow, so this check must come first:
    // an unknown format would otherwise be read into the wrong branch of the union.
    if (format != Y_CRYPTO_BLOCK_FORMAT_LUKS && format != Y_CRYPTO_BLOCK_FORMAT_QCOW) {
        error_setg(errp, "Unsupported block format %d", format);
        return nullptr;
    }
    Error *local_err = nullptr;
    // Zeroed so that free_opts can run after a visit that stopped halfway: members not yet read
    // are then null or zero. The format is filled in before the visit because it tells which union
    // branch is in use.
    Opts *ret = g_new0(Opts, 1);
    ret->format = format;

    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(opts));
    // The null object makes the visitor walk the dictionary without allocating a record; the
    // members go straight into ret. The format comes from the argument, so the dictionary needs no
    // "format" key.
    visit_start_struct(v, nullptr, nullptr, 0, &local_err);
    if (!local_err) {
        if (format == Y_CRYPTO_BLOCK_FORMAT_LUKS) {
            visit_luks_members(v, &ret->u.luks, &local_err);
        } else {
            visit_type_YCryptoBlockOptionsQCow_members(v, &ret->u.qcow, &local_err);
        }
        if (!local_err) {
            // Reports keys that no member consumed, such as a misspelt option. It runs only after
            // the members were read without error, so it cannot overwrite an earlier error.
            visit_check_struct(v, &local_err);
        }
        // Pairs with a visit_start_struct that succeeded, so it also runs when a member or the
        // leftover check failed, but not when the start itself did.
        visit_end_struct(v, nullptr);
    }
    visit_free(v);

    // The outcome is judged by local_err because errp may be null and then tells nothing. The
    // half-filled record is freed here, so the caller owns a record only on success.
    if (local_err) {
        error_propagate(errp, local_err);
        free_opts(ret);
        return nullptr;
    }
    return ret;
}

YCryptoBlockOpenOptions *block_crypto_open_opts_init(YCryptoBlockFormat format, YDict *opts,
                                                     Error **errp)
{
    // Both template types are deduced from the two function arguments, so the member visitor and
    // the free function must belong to the same record type.
    return block_crypto_opts_init(format, opts, visit_type_YCryptoBlockOptionsLUKS_members,
                                  yapi_free_YCryptoBlockOpenOptions, errp);
}

YCryptoBlockCreateOptions *block_crypto_create_opts_init(YCryptoBlockFormat format,
                                                         YDict *opts, Error **errp)
{
    // Only the LUKS branch differs from the open variant; QCow creation goes through the same
    // member visitor as QCow opening.
    return block_crypto_opts_init(format, opts,
                                  visit_type_YCryptoBlockCreateOptionsLUKS_members,
                                  yapi_free_YCryptoBlockCreateOptions, errp);
}

/* ======================================================================
 * The "luks" format driver: a LUKS version 1 container file as a block
 * device.
 *
 * Layout: the LUKS header and key material at the start of the file, the
 * payload from the block's payload offset to the end of the file. Guest
 * byte o lies at file byte payload_offset + o and is encrypted as sector
 * o / 512 of the payload. All cryptography is the front end's; this driver
 * does the header I/O for it, moves guest requests through a bounce buffer
 * that is encrypted or decrypted in place, and creates containers.
 * ====================================================================== */

/* Bytes one request step moves through the bounce buffer. */
#define BLOCK_CRYPTO_MAX_IO_SIZE (1024 * 1024)

typedef struct BlockCrypto {
    // Set by a successful open, freed by close. The request, truncate, length and info functions
    // use it without a null check, so they may run only between those two.
    YCryptoBlock *block;
} BlockCrypto;

/* The opaque of the creation callbacks. */
typedef struct BlockCryptoCreateData {
    // Borrowed: block_crypto_co_create_generic holds the reference, and keeps it until the front
    // end has made its last callback.
    BlockBackend *blk;
    uint64_t size; /* payload bytes requested */
} BlockCryptoCreateData;

// The absorbed options are turned into a dictionary and read as the LUKS open record, so a name
// added here must also be a member of that record or opening fails.
static YvorOptsList block_crypto_runtime_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "key-secret", .type = YVOR_OPT_STRING,
         .help = "ID of the secret that provides the keyslot passphrase"},
        {},
    },
};

// "size" is taken out before the rest is read as the LUKS creation record; the other names must
// match members of that record.
static YvorOptsList block_crypto_create_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "key-secret", .type = YVOR_OPT_STRING,
         .help = "ID of the secret that provides the keyslot passphrase"},
        {.name = "cipher-alg", .type = YVOR_OPT_STRING,
         .help = "Name of encryption cipher algorithm"},
        {.name = "cipher-mode", .type = YVOR_OPT_STRING,
         .help = "Name of encryption cipher mode"},
        {.name = "ivgen-alg", .type = YVOR_OPT_STRING, .help = "Name of IV generator algorithm"},
        {.name = "ivgen-hash-alg", .type = YVOR_OPT_STRING,
         .help = "Name of IV generator hash algorithm"},
        {.name = "hash-alg", .type = YVOR_OPT_STRING,
         .help = "Name of encryption hash algorithm"},
        {.name = "iter-time", .type = YVOR_OPT_NUMBER,
         .help = "Time to spend in PBKDF in milliseconds"},
        {},
    },
};

static int block_crypto_probe_luks(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    // A negative size cast to size_t would become huge and let the check below read far past the
    // buffer.
    if (buf_size < 0) {
        return 0;
    }
    // The score is all or nothing: 100 when the front end recognises the header in buf, 0
    // otherwise.
    return ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, buf, (size_t)buf_size) ? 100
                                                                                       : 0;
}

/* Header reads of the front end: from the node's file child. */
static ssize_t block_crypto_read_func(YCryptoBlock *block, size_t offset, uint8_t *buf,
                                      size_t buflen, void *opaque, Error **errp)
{
    (void)block;
    // The opaque is the node being opened, so bs->file must already be attached when
    // ycrypto_block_open runs.
    BlockDriverState *bs = (BlockDriverState *)opaque;
    // Both values are narrowed for the read below. A buflen of 2^31, for instance, would turn
    // negative as an int, so it is refused with -EINVAL instead.
    if (offset > (size_t)INT64_MAX || buflen > (size_t)INT_MAX) {
        error_setg_errno(errp, EINVAL, "Could not read encryption header");
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, (int64_t)offset, buf, (int)buflen);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read encryption header");
    }
    return ret;
}

/* Makes room for the header: the new file becomes size + headerlen long. */
static ssize_t block_crypto_init_func(YCryptoBlock *block, size_t headerlen, void *opaque,
                                      Error **errp)
{
    (void)block;
    BlockCryptoCreateData *data = (BlockCryptoCreateData *)opaque;
    // The size is bounded first so that the subtraction cannot wrap; the sum is then known to fit.
    // With size INT64_MAX - 10, a headerlen of 10 passes and 11 gives -EFBIG.
    if (data->size > (uint64_t)INT64_MAX || headerlen > (uint64_t)INT64_MAX - data->size) {
        error_setg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    /* The header's room plus the payload, which is left to read as zeroes
     * on the host. */
    return blk_truncate(data->blk, (int64_t)(data->size + headerlen), PREALLOC_MODE_OFF,
                        errp);
}

// Header writes of the front end during creation, sent through the temporary backend. Offsets
// count from the start of the file, since the header lies there.
static ssize_t block_crypto_write_func(YCryptoBlock *block, size_t offset, const uint8_t *buf,
                                       size_t buflen, void *opaque, Error **errp)
{
    (void)block;
    BlockCryptoCreateData *data = (BlockCryptoCreateData *)opaque;
    if (offset > (size_t)INT64_MAX || buflen > (size_t)INT_MAX) {
        error_setg_errno(errp, EINVAL, "Could not write encryption header");
        return -EINVAL;
    }
    int ret = blk_pwrite(data->blk, (int64_t)offset, buf, (int)buflen, (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
        return ret;
    }
    // Success is reported as the full length, whatever non-negative value the backend returned.
    return (ssize_t)buflen;
}

static int block_crypto_open_luks(BlockDriverState *bs, YDict *options, int flags,
                                  Error **errp)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    // The file child comes first: the supported flags below are derived from it and the header is
    // read through it.
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }

    // FUA is offered only when the file node supports it, because block_crypto_co_pwritev hands
    // the flag down unchanged and does no flush of its own.
    bs->supported_write_flags = BDRV_REQ_FUA & bs->file->bs->supported_write_flags;

    YvorOpts *opts = yvor_opts_create(&block_crypto_runtime_opts_luks, nullptr, 0,
                                      &error_abort);
    // These are declared and set before the first goto: C++ forbids jumping over an
    // initialisation, and the cleanup at out must find null for what was not created yet.
    YDict *cryptoopts = nullptr;
    YCryptoBlockOpenOptions *open_opts = nullptr;
    Error *local_err = nullptr;
    int ret = -EINVAL;

    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }
    cryptoopts = yvor_opts_to_ydict(opts, nullptr);
    open_opts = block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, cryptoopts, errp);
    if (!open_opts) {
        goto out;
    }

    // The front end calls block_crypto_read_func with bs while this call runs. BDRV_O_NO_IO is
    // translated into the front end's own flag.
    crypto->block = ycrypto_block_open(open_opts, nullptr, block_crypto_read_func, bs,
                                       (flags & BDRV_O_NO_IO) ? YCRYPTO_BLOCK_OPEN_NO_IO : 0,
                                       errp);
    if (!crypto->block) {
        ret = -EIO;
        goto out;
    }
    bs->encrypted = true;
    ret = 0;

// Success and failure both end here. The options are needed only while opening; the block itself
// stays in crypto->block until close.
out:
    yvor_opts_del(opts);
    yobject_decref(cryptoopts);
    yapi_free_YCryptoBlockOpenOptions(open_opts);
    return ret;
}

// Accepts a reopen with any flags: the driver keeps no state that depends on them.
static int block_crypto_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *queue,
                                       Error **errp)
{
    (void)state;
    (void)queue;
    (void)errp;
    return 0;
}

static void block_crypto_close(BlockDriverState *bs)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    ycrypto_block_free(crypto->block);
    crypto->block = nullptr;
}

/*
 * Creates the container on the node bs: a temporary backend writes through
 * bs, the front end writes the header through it, and the payload of size
 * bytes follows. 0, or a negative error number with errp set.
 */
static int coroutine_fn block_crypto_co_create_generic(BlockDriverState *bs, uint64_t size,
                                                       YCryptoBlockCreateOptions *opts,
                                                       Error **errp)
{
    // The node is both written (header) and resized (block_crypto_init_func), so both permissions
    // are requested; other users of the node are not restricted.
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    blk_set_allow_write_beyond_eof(blk, true);

    BlockCryptoCreateData data = {
        .blk = blk,
        .size = size,
    };
    // Calls back into the init and write functions before it returns. The callback data is on this
    // stack frame, so the block must not use it afterwards.
    YCryptoBlock *crypto = ycrypto_block_create(opts, nullptr, block_crypto_init_func,
                                                block_crypto_write_func, &data, errp);
    ret = crypto ? 0 : -EIO;
    // The block served only to write the header; a later open builds its own from the file.
    ycrypto_block_free(crypto);
    if (ret == 0) {
        /* The closing flush reports nothing: a header that did not reach
         * the disk must fail the creation here. */
        ret = blk_flush(blk);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not flush the encryption header");
        }
    }
    blk_unref(blk);
    return ret;
}


static int coroutine_fn block_crypto_co_create_luks(BlockdevCreateOptions *create_options,
                                                    Error **errp)
{
    // Guards the union access on the next line: u.luks is meaningful only for this driver value.
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_LUKS);
    BlockdevCreateOptionsLUKS *luks_opts = &create_options->u.luks;

    // Takes a reference that is dropped after creation, whether it succeeded or not.
    BlockDriverState *bs = bdrv_open_blockdev_ref(luks_opts->file, errp);
    if (!bs) {
        return -EIO;
    }

    /* The record's strings stay the record's: the options borrow them. */
    YCryptoBlockCreateOptions create_opts = {};
    // This record lives on the stack with borrowed strings, so it must not go to
    // yapi_free_YCryptoBlockCreateOptions, which would free both.
    create_opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    YCryptoBlockCreateOptionsLUKS &l = create_opts.u.luks;
    // Presence flags are copied along with the values, so an option the caller left out still
    // looks left out to the front end. The size travels separately, as it is not part of the
    // encryption record.
    l.has_key_secret = luks_opts->has_key_secret;
    l.key_secret = luks_opts->key_secret;
    l.has_cipher_alg = luks_opts->has_cipher_alg;
    l.cipher_alg = luks_opts->cipher_alg;
    l.has_cipher_mode = luks_opts->has_cipher_mode;
    l.cipher_mode = luks_opts->cipher_mode;
    l.has_ivgen_alg = luks_opts->has_ivgen_alg;
    l.ivgen_alg = luks_opts->ivgen_alg;
    l.has_ivgen_hash_alg = luks_opts->has_ivgen_hash_alg;
    l.ivgen_hash_alg = luks_opts->ivgen_hash_alg;
    l.has_hash_alg = luks_opts->has_hash_alg;
    l.hash_alg = luks_opts->hash_alg;
    l.has_iter_time = luks_opts->has_iter_time;
    l.iter_time = luks_opts->iter_time;

    int ret = block_crypto_co_create_generic(bs, luks_opts->size, &create_opts, errp);
    bdrv_unref(bs);
    return ret > 0 ? 0 : ret;
}

static int coroutine_fn block_crypto_co_create_opts_luks(const char *filename, YvorOpts *opts,
                                                         Error **errp)
{
    YCryptoBlockCreateOptions *create_opts = nullptr;
    BlockDriverState *bs = nullptr;
    int ret;

    // Must be removed before the encryption options are collected: "size" is no member of the LUKS
    // creation record and would be rejected there. It also keeps bdrv_create_file from seeing it.
    const uint64_t size = yvor_opt_get_size_del(opts, "size", 0);
    YDict *cryptoopts =
        yvor_opts_to_ydict_filtered(opts, nullptr, &block_crypto_create_opts_luks, true);
    // Read before the file is created, so that bad options fail without touching the file name.
    create_opts = block_crypto_create_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, cryptoopts, errp);
    if (!create_opts) {
        ret = -EINVAL;
        goto fail;
    }

    /* The file is made empty; the header's init grows it. */
    ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        goto fail;
    }
    // The resize permission is needed because creation grows the empty file to header plus
    // payload.
    bs = bdrv_open(filename, nullptr, nullptr,
                   BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        ret = -EINVAL;
        goto fail;
    }
    ret = block_crypto_co_create_generic(bs, size, create_opts, errp);
    if (ret > 0) {
        ret = 0;
    }

// Reached on success too. bs and create_opts start as null, so an early failure releases only what
// exists.
fail:
    bdrv_unref(bs);
    yapi_free_YCryptoBlockCreateOptions(create_opts);
    yobject_decref(cryptoopts);
    return ret;
}

// Reads ciphertext into the bounce buffer, decrypts it there and copies it out, step by step. With
// a payload offset of 2 MiB, a read at 4096 starts at file byte 2101248 and is decrypted as sector
// 8. A 2.5 MiB read takes steps of 1, 1 and 0.5 MiB.
static int coroutine_fn block_crypto_co_preadv(BlockDriverState *bs, uint64_t offset,
                                               uint64_t bytes, YVORIOVector *yiov, int flags)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    const uint64_t sector_size = ycrypto_block_get_sector_size(crypto->block);
    const uint64_t payload_offset = ycrypto_block_get_payload_offset(crypto->block);
    yvor_assert(!flags);
    // The cipher works on whole sectors. block_crypto_refresh_limits announces the sector size as
    // request alignment, so the block layer is expected to send nothing smaller.
    yvor_assert(offset % sector_size == 0 && bytes % sector_size == 0);
    if (bytes == 0) {
        return 0;
    }

    // Small requests get a small buffer: a 4096-byte read allocates 4096 bytes, not 1 MiB.
    const size_t step_max = (size_t)MIN(bytes, (uint64_t)BLOCK_CRYPTO_MAX_IO_SIZE);
    // Aligned for the file node, which may do direct I/O. The allocation may fail under memory
    // pressure, and the request then fails instead of the process.
    uint8_t *cipher_data = (uint8_t *)yvor_try_blockalign(bs->file->bs, step_max);
    if (!cipher_data) {
        return -ENOMEM;
    }

    int ret = 0;
    YVORIOVector hd_yiov;
    yvor_iovec_init(&hd_yiov, 1);
    for (uint64_t done = 0; done < bytes;) {
        const size_t cur = (size_t)MIN(bytes - done, (uint64_t)step_max);
        // The one segment is rebuilt in each step. Without the reset the vector would gather a
        // second entry for the same buffer and no longer match cur.
        yvor_iovec_reset(&hd_yiov);
        yvor_iovec_add(&hd_yiov, cipher_data, cur);

        ret = bdrv_co_preadv(bs->file, (int64_t)(payload_offset + offset + done),
                             (unsigned int)cur, &hd_yiov, (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        // The position passed here leaves out payload_offset, because sectors are numbered from
        // the start of the payload. It must agree with the write side, or the data decrypts to
        // garbage.
        if (ycrypto_block_decrypt(crypto->block, offset + done, cipher_data, cur, nullptr) <
            0) {
            ret = -EIO;
            break;
        }
        // Only decrypted data reaches the caller's vector. If a later step fails, the earlier
        // steps' bytes are already in it and the error covers the whole request.
        yvor_iovec_from_buf(yiov, (size_t)done, cipher_data, cur);
        done += cur;
    }
    yvor_iovec_destroy(&hd_yiov);
    yvor_vfree(cipher_data);
    return ret < 0 ? ret : 0;
}

// Mirror of the read: copy in, encrypt, then write, with the same steps and the same sector
// numbering.
static int coroutine_fn block_crypto_co_pwritev(BlockDriverState *bs, uint64_t offset,
                                                uint64_t bytes, YVORIOVector *yiov, int flags)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    const uint64_t sector_size = ycrypto_block_get_sector_size(crypto->block);
    const uint64_t payload_offset = ycrypto_block_get_payload_offset(crypto->block);
    // FUA is the only flag the open function can have announced, so another one here is a
    // programming error.
    yvor_assert(!(flags & ~BDRV_REQ_FUA));
    yvor_assert(offset % sector_size == 0 && bytes % sector_size == 0);
    if (bytes == 0) {
        return 0;
    }

    const size_t step_max = (size_t)MIN(bytes, (uint64_t)BLOCK_CRYPTO_MAX_IO_SIZE);
    uint8_t *cipher_data = (uint8_t *)yvor_try_blockalign(bs->file->bs, step_max);
    if (!cipher_data) {
        return -ENOMEM;
    }

    int ret = 0;
    YVORIOVector hd_yiov;
    yvor_iovec_init(&hd_yiov, 1);
    for (uint64_t done = 0; done < bytes;) {
        const size_t cur = (size_t)MIN(bytes - done, (uint64_t)step_max);
        /* The caller's buffer stays as it is: encryption works on a copy. */
        yvor_iovec_to_buf(yiov, (size_t)done, cipher_data, cur);
        if (ycrypto_block_encrypt(crypto->block, offset + done, cipher_data, cur, nullptr) <
            0) {
            ret = -EIO;
            break;
        }
        yvor_iovec_reset(&hd_yiov);
        yvor_iovec_add(&hd_yiov, cipher_data, cur);
        // The flags go with every step, so with FUA each piece is durable, not just the last one.
        ret = bdrv_co_pwritev(bs->file, (int64_t)(payload_offset + offset + done),
                              (unsigned int)cur, &hd_yiov, (BdrvRequestFlags)flags);
        // Steps already written stay written: a failed request larger than 1 MiB may have changed
        // the front part of its range.
        if (ret < 0) {
            break;
        }
        done += cur;
    }
    yvor_iovec_destroy(&hd_yiov);
    yvor_vfree(cipher_data);
    return ret < 0 ? ret : 0;
}

static void block_crypto_refresh_limits(BlockDriverState *bs, Error **errp)
{
    (void)errp;
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    // Without this, a guest request smaller than a sector could reach the assertions in the read
    // and write functions.
    bs->bl.request_alignment = (uint32_t)ycrypto_block_get_sector_size(crypto->block);
}

static int block_crypto_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                                 Error **errp)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    const uint64_t payload_offset = ycrypto_block_get_payload_offset(crypto->block);
    // The sign is tested first so that the cast is sound; the subtraction then proves that the sum
    // fits in int64_t.
    if (offset < 0 || payload_offset > (uint64_t)INT64_MAX - (uint64_t)offset) {
        error_setg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    // The caller speaks of payload size, the file also holds the header: with a 2 MiB payload
    // offset, resizing to 10 MiB makes the file 12 MiB long.
    return bdrv_truncate(bs->file, offset + (int64_t)payload_offset, prealloc, errp);
}

static int64_t block_crypto_getlength(BlockDriverState *bs)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    int64_t len = bdrv_getlength(bs->file->bs);
    const uint64_t payload_offset = ycrypto_block_get_payload_offset(crypto->block);
    // A file shorter than its own header area would give a negative length. Failures of the length
    // query are reported as -EIO as well, not with their own code.
    if (len < 0 || (uint64_t)len < payload_offset) {
        return -EIO;
    }
    return len - (int64_t)payload_offset;
}

static int block_crypto_get_info_luks(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriverInfo subbdi;
    memset(&subbdi, 0, sizeof(subbdi));
    int ret = bdrv_get_info(bs->file->bs, &subbdi);
    if (ret != 0) {
        return ret;
    }
    // Zeroes that the host returns for unallocated ranges pass through decryption and do not come
    // out as zeroes, so the file node's own answer must not be handed on.
    bdi->unallocated_blocks_are_zero = false;
    bdi->cluster_size = subbdi.cluster_size;
    return 0;
}

static ImageInfoSpecific *block_crypto_get_specific_info_luks(BlockDriverState *bs)
{
    BlockCrypto *crypto = (BlockCrypto *)bs->opaque;
    YCryptoBlockInfo *info = ycrypto_block_get_info(crypto->block, nullptr);
    // The front end's error is dropped; the caller just gets null, meaning there is nothing
    // specific to show.
    if (!info || info->format != Y_CRYPTO_BLOCK_FORMAT_LUKS) {
        yapi_free_YCryptoBlockInfo(info);
        return nullptr;
    }
    ImageInfoSpecific *spec_info = g_new0(ImageInfoSpecific, 1);
    spec_info->type = IMAGE_INFO_SPECIFIC_KIND_LUKS;
    // Left unzeroed because the structure copy below overwrites all of it. The copy takes over the
    // pointers inside, so ownership passes to spec_info, which the caller must free.
    spec_info->u.luks.data = g_new(YCryptoBlockInfoLUKS, 1);
    *spec_info->u.luks.data = info->u.luks;
    /* The members moved: the old record must not free them. */
    memset(&info->u.luks, 0, sizeof(info->u.luks));
    yapi_free_YCryptoBlockInfo(info);
    return spec_info;
}

static const BlockDriver bdrv_crypto_luks = {
    .format_name = "luks",
    .instance_size = sizeof(BlockCrypto),
    .bdrv_probe = block_crypto_probe_luks,
    .bdrv_reopen_prepare = block_crypto_reopen_prepare,
    .bdrv_open = block_crypto_open_luks,
    .bdrv_close = block_crypto_close,
    .bdrv_co_create = block_crypto_co_create_luks,
    .bdrv_co_create_opts = block_crypto_co_create_opts_luks,
    .bdrv_co_preadv = block_crypto_co_preadv,
    .bdrv_co_pwritev = block_crypto_co_pwritev,
    .bdrv_truncate = block_crypto_truncate,
    .bdrv_getlength = block_crypto_getlength,
    .bdrv_get_info = block_crypto_get_info_luks,
    .bdrv_get_specific_info = block_crypto_get_specific_info_luks,
    .create_opts = &block_crypto_create_opts_luks,
    .bdrv_refresh_limits = block_crypto_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
};

void block_crypto_init(void)
{
    // The table is static, so the registered pointer stays valid for the life of the process.
    bdrv_register(&bdrv_crypto_luks);
}
