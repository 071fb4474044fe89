/*
 * LUKS version 1 containers through the node graph: the header and its key
 * slots parsed, a slot unlocked with the secret "sec" (the passphrase of
 * the seeds), and payload sectors read and decrypted.
 *
 * The format lets a header ask for billions of PBKDF2 iterations, which the
 * library honours. So that runs do not time out, the target lowers every
 * iteration count of the input to kMaxIterations before it writes the file:
 * a cap of this set-up, not of the library.
 */
#include "fuzz/fuzz.h"

#include "block/block-backend.h"
#include "block/block.h"
#include "crypto/afsplit.h"
#include "crypto/block.h"
#include "crypto/cipher.h"
#include "crypto/ivgen.h"
#include "crypto/pbkdf.h"
#include "crypto/secret.h"
#include "yapi/ymp/ydict.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/error.h"

namespace {

constexpr uint32_t kMaxIterations = 1000;
constexpr const char *kPassphrase = "fuzz-passphrase";

std::string image_path;

void luks_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.luks";

    Object *obj = object_new(TYPE_YCRYPTO_SECRET);
    object_property_set_str(obj, kPassphrase, "data", &error_abort);
    object_property_add_child(object_get_objects_root(), "sec", obj, &error_abort);
    object_unref(obj);
    user_creatable_complete(obj, &error_abort);
}

uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void cap_be32(uint8_t *p, uint32_t max)
{
    if (get_be32(p) > max) {
        p[0] = (uint8_t)(max >> 24);
        p[1] = (uint8_t)(max >> 16);
        p[2] = (uint8_t)(max >> 8);
        p[3] = (uint8_t)max;
    }
}

void luks_run(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> image(data, data + size);
    /* The master-key digest's count at 164, each slot's at 208 + 48 * i + 4. */
    if (image.size() >= 168) {
        cap_be32(&image[164], kMaxIterations);
    }
    for (size_t slot = 0; slot < 8 && 208 + 48 * slot + 8 <= image.size(); slot++) {
        cap_be32(&image[208 + 48 * slot + 4], kMaxIterations);
    }
    yvor_fuzz_write_file(image_path.c_str(), image.data(), image.size());

    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "luks");
    ydict_put_str(options, "key-secret", "sec");
    ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(image_path.c_str(), nullptr, options, 0, &err);
    if (!bs) {
        if (!err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "open: %s\n", error_get_pretty(err));
        }
        error_free(err);
        unlink(image_path.c_str());
        return;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    err = nullptr;
    if (blk_insert_bs(blk, bs, &err) == 0) {
        const int64_t len = blk_getlength(blk);
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "opened: %lld payload bytes\n", (long long)len);
        }
        std::vector<uint8_t> buf(4096);
        if (len > 0) {
            (void)blk_pread(blk, 0, buf.data(), (int)MIN(len, (int64_t)buf.size()));
            if (len > 512) {
                (void)blk_pread(blk, (len - 1) / 512 * 512 - 512, buf.data(), 1024);
            }
        }
    }
    error_free(err);
    blk_unref(blk);
    bdrv_unref(bs);

    const std::vector<uint8_t> after = yvor_fuzz_read_file(image_path.c_str());
    if (after != image) {
        yvor_fuzz_fail("a read-only open changed the container");
    }
    unlink(image_path.c_str());
}

/* ---- seeds made with the library's primitives ----
 *
 * Containers of one key slot split into a single stripe, so that a seed
 * that unlocks fits in a few KiB (writers use 4000 stripes, whose key
 * material alone is 64 KiB and more). Laid out as the format says: header,
 * slot 0 material at sector 2, payload from sector 4.
 */

struct SeedSpec {
    const char *file, *cipher_name, *cipher_mode, *hash_spec;
    uint32_t key_bytes;
    YCryptoCipherAlgorithm alg;
    YCryptoCipherMode mode;
    YCryptoIVGenAlgorithm ivgen;
    YCryptoCipherAlgorithm ivcipher;
    YCryptoHashAlgorithm hash, ivhash;
};

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void write_one_seed(const char *dir, const SeedSpec &sp)
{
    constexpr uint32_t kSlotSector = 2, kPayloadSector = 4, kPayloadSectors = 4;
    std::vector<uint8_t> img((kPayloadSector + kPayloadSectors) * 512, 0);
    memcpy(&img[0], "LUKS\xba\xbe", 6);
    img[7] = 1;
    strcpy((char *)&img[8], sp.cipher_name);
    strcpy((char *)&img[40], sp.cipher_mode);
    strcpy((char *)&img[72], sp.hash_spec);
    put_be32(&img[104], kPayloadSector);
    put_be32(&img[108], sp.key_bytes);

    std::vector<uint8_t> mk(sp.key_bytes), slot_key(sp.key_bytes);
    for (size_t i = 0; i < mk.size(); i++) {
        mk[i] = (uint8_t)(i * 13 + 1);
    }
    for (int i = 0; i < 32; i++) {
        img[132 + i] = (uint8_t)(0x40 + i); /* master-key salt */
    }
    ycrypto_pbkdf2(sp.hash, mk.data(), mk.size(), &img[132], 32, kMaxIterations, &img[112],
                   20, &error_abort);
    put_be32(&img[164], kMaxIterations);
    strcpy((char *)&img[168], "0f7c1f36-8e0e-4d52-9c4a-3e5bd0c0f001");

    for (int i = 0; i < 8; i++) {
        uint8_t *slot = &img[208 + 48 * i];
        put_be32(slot, i == 0 ? 0x00AC71F3u : 0x0000DEADu);
        put_be32(slot + 4, i == 0 ? kMaxIterations : 0);
        for (int j = 0; j < 32 && i == 0; j++) {
            slot[8 + j] = (uint8_t)(0x80 + j);
        }
        put_be32(slot + 40, kSlotSector);
        put_be32(slot + 44, i == 0 ? 1 : 4000);
    }
    ycrypto_pbkdf2(sp.hash, (const uint8_t *)kPassphrase, strlen(kPassphrase), &img[208 + 8],
                   32, kMaxIterations, slot_key.data(), slot_key.size(), &error_abort);

    /* The material: the split master key, encrypted with the slot key as
     * sectors counted from 0. */
    uint8_t *material = &img[kSlotSector * 512];
    ycrypto_afsplit_encode(sp.hash, sp.key_bytes, 1, mk.data(), material, &error_abort);
    YCryptoCipher *c = ycrypto_cipher_new(sp.alg, sp.mode, slot_key.data(), slot_key.size(),
                                          &error_abort);
    YCryptoIVGen *iv = ycrypto_ivgen_new(sp.ivgen, sp.ivcipher, sp.ivhash, slot_key.data(),
                                         slot_key.size(), &error_abort);
    const size_t niv = ycrypto_cipher_get_iv_len(sp.alg, sp.mode);
    yvor_assert(ycrypto_block_encrypt_helper(c, niv, iv, 512, 0, material, 512,
                                             &error_abort) == 0);
    ycrypto_cipher_free(c);
    ycrypto_ivgen_free(iv);

    /* The payload: sectors of a pattern, encrypted with the master key. */
    c = ycrypto_cipher_new(sp.alg, sp.mode, mk.data(), mk.size(), &error_abort);
    iv = ycrypto_ivgen_new(sp.ivgen, sp.ivcipher, sp.ivhash, mk.data(), mk.size(),
                           &error_abort);
    uint8_t *payload = &img[kPayloadSector * 512];
    for (size_t i = 0; i < kPayloadSectors * 512; i++) {
        payload[i] = (uint8_t)(i * 7);
    }
    yvor_assert(ycrypto_block_encrypt_helper(c, niv, iv, 512, 0, payload,
                                             kPayloadSectors * 512, &error_abort) == 0);
    ycrypto_cipher_free(c);
    ycrypto_ivgen_free(iv);

    const std::string path = std::string(dir) + "/" + sp.file;
    yvor_fuzz_write_file(path.c_str(), img.data(), img.size());
}

void luks_write_seeds(const char *dir)
{
    const SeedSpec specs[] = {
        {"aes-xts-plain64-sha256", "aes", "xts-plain64", "sha256", 64,
         YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IVGEN_ALG_PLAIN64,
         YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_HASH_ALG_SHA256, YCRYPTO_HASH_ALG_SHA256},
        {"aes-cbc-essiv-sha256", "aes", "cbc-essiv:sha256", "sha256", 16,
         YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_ESSIV,
         YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_HASH_ALG_SHA256, YCRYPTO_HASH_ALG_SHA256},
        {"serpent-cbc-plain-sha1", "serpent", "cbc-plain", "sha1", 32,
         YCRYPTO_CIPHER_ALG_SERPENT_256, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_PLAIN,
         YCRYPTO_CIPHER_ALG_SERPENT_256, YCRYPTO_HASH_ALG_SHA1, YCRYPTO_HASH_ALG_SHA1},
        {"twofish-xts-plain64-sha512", "twofish", "xts-plain64", "sha512", 32,
         YCRYPTO_CIPHER_ALG_TWOFISH_128, YCRYPTO_CIPHER_MODE_XTS, YCRYPTO_IVGEN_ALG_PLAIN64,
         YCRYPTO_CIPHER_ALG_TWOFISH_128, YCRYPTO_HASH_ALG_SHA512, YCRYPTO_HASH_ALG_SHA512},
        {"cast5-cbc-plain64-sha1", "cast5", "cbc-plain64", "sha1", 16,
         YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_PLAIN64,
         YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_HASH_ALG_SHA1, YCRYPTO_HASH_ALG_SHA1},
    };
    for (const SeedSpec &sp : specs) {
        write_one_seed(dir, sp);
    }
}

const YvorFuzzTarget luks_target = {
    .name = "luks",
    .init = luks_init,
    .run = luks_run,
    .mutate = nullptr,
    .write_seeds = luks_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(luks_target);
