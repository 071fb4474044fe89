/*
 * Encryption option converters of the image formats.
 */
#include "crypto-block-test.h"

#include "block/crypto.h"

using namespace cbtest;

namespace {

// Checks how dictionaries of strings turn into typed options for opening and creating encrypted
// images. dict_of builds the input, and a converter returns either a struct, whose fields are
// compared, or null with an error, whose text is compared. The test owns both the dictionary and
// the struct and releases them separately.
YDict *dict_of(const std::vector<std::pair<const char *, const char *>> &kv)
{
    YDict *d = ydict_new();
    for (const auto &p : kv) {
        ydict_put_str(d, p.first, p.second);
    }
    return d;
}

TEST(CryptoOpts, OpenOptions)
{
    YDict *d = dict_of({ { "key-secret", "sec0" } });
    // Both rounds convert the same dictionary, so a converter must leave its entries in place.
    for (YCryptoBlockFormat f : { Y_CRYPTO_BLOCK_FORMAT_QCOW, Y_CRYPTO_BLOCK_FORMAT_LUKS }) {
        YCryptoBlockOpenOptions *o = block_crypto_open_opts_init(f, d, &error_abort);
        EXPECT_EQ(o->format, f);
        EXPECT_TRUE(o->u.luks.has_key_secret);
        EXPECT_STREQ(o->u.luks.key_secret, "sec0");
        yapi_free_YCryptoBlockOpenOptions(o);
    }
    yobject_decref(d);

    // A missing key secret is no error at this stage; it only leaves the flag false.
    d = ydict_new();
    YCryptoBlockOpenOptions *o =
        block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, d, &error_abort);
    EXPECT_FALSE(o->u.luks.has_key_secret);
    yapi_free_YCryptoBlockOpenOptions(o);
    yobject_decref(d);

    Error *err = nullptr;
    d = dict_of({ { "key-secret", "s" }, { "cipher-alg", "aes-128" } });
    // The cipher is a creation option, and opening rejects it instead of ignoring it.
    EXPECT_EQ(block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, d, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'cipher-alg' is unexpected");
    // The dictionary still holds the unexpected cipher-alg, so this message shows that the format
    // is checked before the entries.
    EXPECT_EQ(block_crypto_open_opts_init((YCryptoBlockFormat)5, d, &err), nullptr);
    EXPECT_EQ(take_error(err), "Unsupported block format 5");
    yobject_decref(d);
}

TEST(CryptoOpts, CreateOptions)
{
    YDict *d = dict_of({ { "key-secret", "sec1" },
                         { "cipher-alg", "twofish-192" },
                         { "cipher-mode", "cbc" },
                         { "ivgen-alg", "essiv" },
                         { "ivgen-hash-alg", "sha1" },
                         { "hash-alg", "sha512" },
                         { "iter-time", "250" } });
    // All values arrive as text: names become enum values and "250" becomes the number 250.
    YCryptoBlockCreateOptions *o =
        block_crypto_create_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, d, &error_abort);
    // Refers into o, so the checks must come before o is freed.
    const YCryptoBlockCreateOptionsLUKS &l = o->u.luks;
    EXPECT_STREQ(l.key_secret, "sec1");
    EXPECT_TRUE(l.has_cipher_alg && l.has_cipher_mode && l.has_ivgen_alg &&
                l.has_ivgen_hash_alg && l.has_hash_alg && l.has_iter_time);
    EXPECT_EQ(l.cipher_alg, YCRYPTO_CIPHER_ALG_TWOFISH_192);
    EXPECT_EQ(l.cipher_mode, YCRYPTO_CIPHER_MODE_CBC);
    EXPECT_EQ(l.ivgen_alg, YCRYPTO_IVGEN_ALG_ESSIV);
    EXPECT_EQ(l.ivgen_hash_alg, YCRYPTO_HASH_ALG_SHA1);
    EXPECT_EQ(l.hash_alg, YCRYPTO_HASH_ALG_SHA512);
    EXPECT_EQ(l.iter_time, 250);
    yapi_free_YCryptoBlockCreateOptions(o);

    /* The qcow scheme declares only the key secret. */
    Error *err = nullptr;
    EXPECT_EQ(block_crypto_create_opts_init(Y_CRYPTO_BLOCK_FORMAT_QCOW, d, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'cipher-alg' is unexpected");
    yobject_decref(d);

    d = dict_of({ { "cipher-alg", "rot13" } });
    // Here the entry is known but its value is not, and the message names the value.
    EXPECT_EQ(block_crypto_create_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, d, &err), nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter 'rot13'");
    yobject_decref(d);
}

} // namespace
