/*
 * The front end and the legacy qcow scheme.
 */
#include "crypto-block-test.h"

#include "crypto/block-qcow.h"

using namespace cbtest;

namespace {

/* AES-128-CBC of one 512-byte sector with key and IV = LE64(sector). */
Bytes expected_sector(const Bytes &key16, uint64_t sector, const Bytes &plain)
{
    // Builds the expected ciphertext with the bare cipher, so the block layer is checked against a
    // separate calculation and not merely against its own decryption.
    YCryptoCipher *c = ycrypto_cipher_new(YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC,
                                          key16.data(), 16, &error_abort);
    uint8_t iv[16] = {};
    // The low eight IV bytes hold the sector number, least significant first, and the other eight
    // stay zero. Sector 2 gives 02 followed by fifteen zero bytes.
    for (int i = 0; i < 8; i++) {
        iv[i] = (uint8_t)(sector >> (8 * i));
    }
    ycrypto_cipher_setiv(c, iv, sizeof(iv), &error_abort);
    Bytes out(plain.size());
    ycrypto_cipher_encrypt(c, plain.data(), out.data(), plain.size(), &error_abort);
    ycrypto_cipher_free(c);
    return out;
}

// No read callback is passed, as this scheme has no header of its own to read.
BlockPtr open_qcow(const char *secret, unsigned flags, Error **errp)
{
    OpenOpts opts(Y_CRYPTO_BLOCK_FORMAT_QCOW, secret);
    return BlockPtr(ycrypto_block_open(opts.get(), "encrypt.", nullptr, nullptr, flags, errp));
}

// The key is the password's own bytes, cut at 16, with no derivation step. "q20" and "q16" share
// their first 16 characters, so both must produce the same ciphertext.
TEST(QcowScheme, KeyFromPasswordAndSectorIVs)
{
    UserObject longpw, shortpw, empty;
    ASSERT_EQ(make_secret(longpw, "q20", "0123456789abcdefWXYZ"), "");
    ASSERT_EQ(make_secret(shortpw, "q16", "0123456789abcdef"), "");
    ASSERT_EQ(make_secret(empty, "q0", ""), "");

    const Bytes plain = pattern(1024, 3);
    // The end pointer stops after 16 characters, leaving out the literal's terminating NUL.
    const Bytes key16(reinterpret_cast<const uint8_t *>("0123456789abcdef"),
                      reinterpret_cast<const uint8_t *>("0123456789abcdef") + 16);
    for (const char *id : { "q20", "q16" }) {
        SCOPED_TRACE(id);
        BlockPtr b = open_qcow(id, 0, &error_abort);
        EXPECT_EQ(ycrypto_block_get_sector_size(b.get()), 512u);
        EXPECT_EQ(ycrypto_block_get_payload_offset(b.get()), 0u);
        ASSERT_NE(ycrypto_block_get_cipher(b.get()), nullptr);
        ASSERT_NE(ycrypto_block_get_ivgen(b.get()), nullptr);
        Bytes buf = plain;
        /* Byte offset 1024: sectors 2 and 3. */
        ASSERT_EQ(ycrypto_block_encrypt(b.get(), 1024, buf.data(), buf.size(), &error_abort), 0);
        // The halves are compared separately because each sector starts a new CBC chain with its
        // own IV: 1024 / 512 = 2 for the first and 3 for the second.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 512),
                  expected_sector(key16, 2, Bytes(plain.begin(), plain.begin() + 512)));
        EXPECT_EQ(Bytes(buf.begin() + 512, buf.end()),
                  expected_sector(key16, 3, Bytes(plain.begin() + 512, plain.end())));
        ASSERT_EQ(ycrypto_block_decrypt(b.get(), 1024, buf.data(), buf.size(), &error_abort), 0);
        EXPECT_EQ(buf, plain);
    }

    BlockPtr b = open_qcow("q0", 0, &error_abort);
    Bytes buf(plain.begin(), plain.begin() + 512);
    ASSERT_EQ(ycrypto_block_encrypt(b.get(), 0, buf.data(), buf.size(), &error_abort), 0);
    EXPECT_EQ(buf, expected_sector(Bytes(16, 0), 0, Bytes(plain.begin(), plain.begin() + 512)));
}

TEST(QcowScheme, OpenCreateAndInfo)
{
    UserObject pw;
    ASSERT_EQ(make_secret(pw, "qpw", "password"), "");
    Error *err = nullptr;

    /* Metadata-only open needs no key. */
    BlockPtr b = open_qcow(nullptr, YCRYPTO_BLOCK_OPEN_NO_IO, &error_abort);
    EXPECT_EQ(ycrypto_block_get_cipher(b.get()), nullptr);
    // A metadata-only open leaves the sector size at 0 here, unlike LUKS, which reports 512 in the
    // same situation.
    EXPECT_EQ(ycrypto_block_get_sector_size(b.get()), 0u);
    InfoPtr info(ycrypto_block_get_info(b.get(), &error_abort));
    EXPECT_EQ(info->format, Y_CRYPTO_BLOCK_FORMAT_QCOW);

    EXPECT_EQ(open_qcow(nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(open_qcow("absent", 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "No secret with id 'absent'");

    /* Creation writes nothing and calls no callback. */
    YCryptoBlockCreateOptions copts = {};
    copts.format = Y_CRYPTO_BLOCK_FORMAT_QCOW;
    Container c;
    // With a null prefix the message names plain 'key-secret', where the opens above get
    // 'encrypt.key-secret'.
    EXPECT_EQ(ycrypto_block_create(&copts, nullptr, Container::init_cb, Container::write_cb, &c,
                                   &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'key-secret' is required for cipher");
    copts.u.qcow.has_key_secret = true;
    copts.u.qcow.key_secret = (char *)"qpw";
    BlockPtr created(ycrypto_block_create(&copts, nullptr, Container::init_cb,
                                          Container::write_cb, &c, &error_abort));
    EXPECT_EQ(c.writes, 0);
    EXPECT_TRUE(c.mem.empty());

    /* A block created and one opened with the same password agree. */
    BlockPtr opened = open_qcow("qpw", 0, &error_abort);
    // plain is initialised after buf in the same declaration, so it holds a copy of the
    // unencrypted pattern.
    Bytes buf = pattern(2048, 9), plain = buf;
    ASSERT_EQ(ycrypto_block_encrypt(created.get(), 4096, buf.data(), buf.size(), &error_abort),
              0);
    EXPECT_NE(buf, plain);
    // Decrypting with the other block works only if both derived the same key and the same IVs for
    // sectors 8 to 11.
    ASSERT_EQ(ycrypto_block_decrypt(opened.get(), 4096, buf.data(), buf.size(), &error_abort), 0);
    EXPECT_EQ(buf, plain);
}

TEST(QcowScheme, FormatProbeAndFree)
{
    // These are the magic bytes of a qcow image, yet the probe must say no: the encryption scheme
    // leaves no mark of its own to recognise.
    const uint8_t buf[16] = { 'Q', 'F', 'I', 0xfb };
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_QCOW, buf, sizeof(buf)));
    // 7 and -1 name no known format, and the probe must answer false for them too.
    EXPECT_FALSE(ycrypto_block_has_format((YCryptoBlockFormat)7, buf, sizeof(buf)));
    EXPECT_FALSE(ycrypto_block_has_format((YCryptoBlockFormat)-1, buf, sizeof(buf)));
    // Freeing a null block must do nothing.
    ycrypto_block_free(nullptr);
}

} // namespace
