/*
 * Cross-checks against the openssl command-line tool. `openssl enc` has no
 * XTS support, so XTS is covered by the IEEE 1619 vectors instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"

#include <glib/gstdio.h>

#include "crypto/cipher.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

// Gives a test the path of the openssl program and a scratch folder, through which openssl_enc
// passes plaintext and ciphertext as the files "in" and "out". GoogleTest runs TearDown even after
// SetUp has skipped or failed, so both pointers start as null and the cleanup accepts them that
// way.
class OpensslTest : public testing::Test {
  protected:
    void SetUp() override
    {
        openssl_ = g_find_program_in_path("openssl");
        if (!openssl_) {
            // With CI set to "true" a missing tool is a failure, so these checks cannot drop out
            // unnoticed there; elsewhere the test is skipped. g_strcmp0 accepts the null returned
            // for an unset variable.
            if (g_strcmp0(g_getenv("CI"), "true") == 0) {
                FAIL() << "openssl is required under CI (scripts/install-deps.sh installs it)";
            }
            GTEST_SKIP() << "openssl not installed";
        }
        GError *gerr = nullptr;
        dir_ = g_dir_make_tmp("yvor-crypto-XXXXXX", &gerr);
        // The message is evaluated only when the assertion fails, so gerr is not dereferenced
        // while null.
        ASSERT_NE(dir_, nullptr) << gerr->message;
    }

    void TearDown() override
    {
        if (dir_) {
            // g_rmdir removes only an empty folder, so a file name added to openssl_enc must be
            // added here as well. Unlinking a file that was not created fails harmlessly.
            for (const char *name : {"in", "out"}) {
                char *p = g_build_filename(dir_, name, nullptr);
                g_unlink(p);
                g_free(p);
            }
            g_rmdir(dir_);
            g_free(dir_);
        }
        g_free(openssl_);
    }

    /* openssl enc -<cipher> -nopad over data; empty on failure. */
    Bytes openssl_enc(const std::string &cipher, const Bytes &key, const Bytes &iv,
                      const Bytes &data, bool legacy)
    {
        char *in = g_build_filename(dir_, "in", nullptr);
        char *out = g_build_filename(dir_, "out", nullptr);
        Bytes result;
        GError *gerr = nullptr;
        if (g_file_set_contents(in, (const char *)data.data(), data.size(), &gerr)) {
            // Named variables because argv stores their c_str() pointers, which must stay valid
            // until the process has been spawned.
            std::string k = to_hex(key), v = to_hex(iv), c = "-" + cipher;
            std::vector<const char *> argv = {openssl_, "enc", c.c_str(), "-e", "-nopad",
                                              "-K", k.c_str(), "-in", in, "-out", out};
            // ECB has no initialization vector, so the option is left out for it.
            if (!iv.empty()) {
                argv.insert(argv.end(), {"-iv", v.c_str()});
            }
            // OpenSSL 3 keeps CAST5 in its legacy provider. Naming a provider stops the default
            // one from loading by itself, so both are listed.
            if (legacy) {
                argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
            }
            // g_spawn_sync finds the end of the arguments by this null.
            argv.push_back(nullptr);
            int status = -1;
            char *errout = nullptr;
            if (g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr,
                             G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &errout,
                             &status, &gerr) &&
                g_spawn_check_wait_status(status, nullptr)) {
                // Reached only after exit status 0, so an "out" file left by an earlier case is
                // not mistaken for this result. If reading fails, the result stays empty and the
                // caller's comparison fails.
                char *contents = nullptr;
                gsize len = 0;
                if (g_file_get_contents(out, &contents, &len, nullptr)) {
                    result.assign((uint8_t *)contents, (uint8_t *)contents + len);
                    g_free(contents);
                }
            } else {
                ADD_FAILURE() << "openssl " << cipher << " failed: " << (errout ? errout : "");
            }
            g_free(errout);
        }
        // Set when the input could not be written or the process could not be started. A non-zero
        // exit leaves it null, since the status check is given no error pointer, and is reported
        // above with the tool's stderr.
        if (gerr) {
            ADD_FAILURE() << gerr->message;
            g_error_free(gerr);
        }
        g_free(in);
        g_free(out);
        return result;
    }

    char *openssl_ = nullptr;
    char *dir_ = nullptr;
};

Bytes filler(size_t n, uint8_t mul, uint8_t add)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        // The i >> 8 term keeps the pattern from repeating every 256 bytes: with mul 31 and add 7,
        // byte 0 is 7 but byte 256 is 8.
        b[i] = (uint8_t)(i * mul + add + (i >> 8));
    }
    return b;
}

TEST_F(OpensslTest, CbcCtrEcbMatchOpensslEnc)
{
    struct Case {
        // Serves as the openssl option as well as the trace label, so it must be a cipher name
        // that `openssl enc` knows.
        const char *name;
        YCryptoCipherAlgorithm alg;
        YCryptoCipherMode mode;
        bool legacy;
    } cases[] = {
        {"aes-128-cbc", YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC, false},
        {"aes-192-cbc", YCRYPTO_CIPHER_ALG_AES_192, YCRYPTO_CIPHER_MODE_CBC, false},
        {"aes-256-cbc", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CBC, false},
        {"aes-128-ctr", YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CTR, false},
        {"aes-256-ctr", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CTR, false},
        {"aes-256-ecb", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_ECB, false},
        {"des-ede3-cbc", YCRYPTO_CIPHER_ALG_3DES, YCRYPTO_CIPHER_MODE_CBC, false},
        {"cast5-cbc", YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_CIPHER_MODE_CBC, true},
    };
    // 4096 is a multiple of both the 8-byte and the 16-byte block size, which CBC and ECB need
    // because padding is off.
    Bytes data = filler(4096, 31, 7);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes key = filler(ycrypto_cipher_get_key_len(tc.alg), 17, 3);
        /* A counter near the 64-bit boundary exercises the carry. */
        Bytes iv = filler(ycrypto_cipher_get_iv_len(tc.alg, tc.mode), 0, 0xff);
        YCryptoCipher *c =
            ycrypto_cipher_new(tc.alg, tc.mode, key.data(), key.size(), &error_abort);
        // Skipped for ECB, whose vector is empty. The other vectors are all 0xff, since filler
        // gets a multiplier of 0, so in CTR mode the first increment carries through the whole
        // counter block and wraps it to zero.
        if (!iv.empty()) {
            ASSERT_EQ(ycrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort), 0);
        }
        Bytes ours(data.size());
        ASSERT_EQ(ycrypto_cipher_encrypt(c, data.data(), ours.data(), data.size(), &error_abort),
                  0);
        ycrypto_cipher_free(c);
        EXPECT_EQ(to_hex(openssl_enc(tc.name, key, iv, data, tc.legacy)), to_hex(ours));
    }
}

} // namespace
