/*
 * Secret objects: loading from inline data and files, base64, decryption
 * under another secret, and the lookups.
 */
#include "crypto-block-test.h"

#include <glib/gstdio.h>

#include "crypto/cipher.h"

using namespace cbtest;

namespace {

// Creates secret objects from many property sets and checks either the value read back by lookup
// or the error text. Encrypted cases start in encrypt_padded, whose key and IV must match the
// secret named by "keyid" and the "iv" property. Decryption happens while the object is being
// created, so the key secret has to exist first and bad ciphertext already fails in create().
// SecretTest provides a temporary directory for the cases that load from files.
std::string b64(const Bytes &b)
{
    char *s = g_base64_encode(b.data(), b.size());
    std::string r = s;
    g_free(s);
    return r;
}

/* The value of a secret through ycrypto_secret_lookup, or the error. */
std::string value_of(const char *id, bool *ok)
{
    uint8_t *data = nullptr;
    size_t len = 0;
    Error *err = nullptr;
    // On failure there is no value to free; on success the buffer belongs to the caller and is
    // released below.
    if (ycrypto_secret_lookup(id, &data, &len, &err) < 0) {
        *ok = false;
        return take_error(err);
    }
    *ok = true;
    // Index len is one past the counted bytes, as the terminator is not part of the length.
    EXPECT_EQ(data[len], 0) << "value is followed by a NUL byte";
    // Built with an explicit length, because a value may contain NUL bytes itself.
    std::string v((const char *)data, len);
    g_free(data);
    return v;
}

/* AES-256-CBC with PKCS#7-style padding of npad bytes of value padbyte. */
Bytes encrypt_padded(const Bytes &key, const Bytes &iv, Bytes plain, size_t npad,
                     uint8_t padbyte)
{
    // The cipher handles whole blocks only, so the plaintext and npad together must make a
    // multiple of 16, such as 7 + 9. Count and byte value are separate parameters so that tests
    // can also produce padding that does not match. plain is a copy, so the caller's data stays
    // unchanged.
    plain.insert(plain.end(), npad, padbyte);
    YCryptoCipher *c = ycrypto_cipher_new(YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CBC,
                                          key.data(), key.size(), &error_abort);
    ycrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort);
    Bytes out(plain.size());
    ycrypto_cipher_encrypt(c, plain.data(), out.data(), plain.size(), &error_abort);
    ycrypto_cipher_free(c);
    return out;
}

class SecretTest : public testing::Test {
protected:
    void SetUp() override
    {
        testsupport::init_object_types();
        GError *gerr = nullptr;
        dir_ = g_dir_make_tmp("yvor-secret-XXXXXX", &gerr);
        ASSERT_NE(dir_, nullptr) << gerr->message;
    }
    void TearDown() override
    {
        // Only files made through file_with are listed here. A file created in another way would
        // stay behind and keep g_rmdir from removing the directory.
        for (const auto &f : files_) {
            g_unlink(f.c_str());
        }
        g_rmdir(dir_);
        g_free(dir_);
    }
    std::string file_with(const char *name, const std::string &contents)
    {
        char *p = g_build_filename(dir_, name, nullptr);
        std::string path = p;
        g_free(p);
        // Passing the size writes NUL bytes too, where -1 would stop at the first one.
        EXPECT_TRUE(g_file_set_contents(path.c_str(), contents.data(), contents.size(),
                                        nullptr));
        files_.push_back(path);
        return path;
    }
    char *dir_ = nullptr;
    std::vector<std::string> files_;
};

TEST_F(SecretTest, LoadingTable)
{
    const Bytes key = pattern(32, 1), iv = pattern(16, 2);
    const Bytes plain = { 's', 'e', 'c', 'r', 'e', 't', '!' };
    // Seven bytes of text and nine padding bytes of value 9 fill one 16-byte block; decryption
    // must strip exactly those nine.
    const std::string ct = b64(encrypt_padded(key, iv, plain, 9, 9));
    // The explicit length of 10 keeps the NUL and what follows; without it the string would end
    // after "file".
    std::string raw_file = file_with("raw", std::string("file\0value", 10));
    std::string b64_file = file_with("b64", "YWJj\n");
    std::string ct_file = file_with("ct", ct);

    // Declared outside the loop, so both keys stay registered while the cases refer to them. They
    // are given in base64 because create() passes values as C strings, which cannot carry a NUL
    // byte.
    UserObject master, shortkey;
    ASSERT_EQ(master.create(TYPE_YCRYPTO_SECRET, "master",
                            { { "format", "base64" }, { "data", b64(key) } }),
              "");
    // A 16-byte value is fine for a secret as such; it is refused only when another secret uses it
    // as a key.
    ASSERT_EQ(shortkey.create(TYPE_YCRYPTO_SECRET, "shortkey",
                              { { "format", "base64" }, { "data", b64(pattern(16, 3)) } }),
              "");

    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> props;
        std::string value; /* expected value, or error text when !ok */
        bool ok;
    };
    const std::string ivb = b64(iv);
    // Most of the failing decryption rows change one thing in the working "encrypted inline" row,
    // so the message can be tied to that change. The empty ciphertext passes the whole-block
    // check, as zero is a multiple of 16, and is refused only at the padding step.
    const std::vector<Case> cases = {
        { "inline raw", { { "data", "abc" } }, "abc", true },
        { "inline base64", { { "format", "base64" }, { "data", "YWJj" } }, "abc", true },
        { "file raw keeps every byte", { { "file", raw_file } }, std::string("file\0value", 10),
          true },
        { "file base64 with newline", { { "format", "base64" }, { "file", b64_file } }, "abc",
          true },
        { "encrypted inline", { { "format", "base64" }, { "data", ct }, { "keyid", "master" },
          { "iv", ivb } }, "secret!", true },
        { "encrypted file", { { "format", "base64" }, { "file", ct_file },
          { "keyid", "master" }, { "iv", ivb } }, "secret!", true },
        { "bad base64", { { "format", "base64" }, { "data", "YW!j" } },
          "Base64 data contains invalid characters", false },
        { "missing file", { { "file", std::string(dir_) + "/nope" } },
          "Unable to read " + std::string(dir_) + "/nope: ", false },
        { "file and data", { { "file", raw_file }, { "data", "x" } },
          "'file' and 'data' are mutually exclusive", false },
        { "neither", {}, "Either 'file' or 'data' must be provided", false },
        { "key of 16 bytes", { { "format", "base64" }, { "data", ct }, { "keyid", "shortkey" },
          { "iv", ivb } }, "Key should be 32 bytes in length", false },
        { "unknown key", { { "format", "base64" }, { "data", ct }, { "keyid", "nokey" },
          { "iv", ivb } }, "No secret with id 'nokey'", false },
        { "no iv", { { "format", "base64" }, { "data", ct }, { "keyid", "master" } },
          "IV is required to decrypt secret", false },
        { "short iv", { { "format", "base64" }, { "data", ct }, { "keyid", "master" },
          { "iv", b64(pattern(8, 4)) } }, "IV should be 16 bytes in length not 8", false },
        { "ciphertext not whole blocks", { { "format", "base64" },
          { "data", b64(pattern(15, 5)) }, { "keyid", "master" }, { "iv", ivb } },
          "Length 15 must be a multiple of block size 16", false },
        { "empty ciphertext", { { "data", "" }, { "keyid", "master" }, { "iv", ivb } },
          "Incorrect number of padding bytes (0) found on decrypted data", false },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* Not "s" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + string. */
        std::string id = std::string("s") + std::to_string(n++);
        // Lives for one round, so its object leaves the tree before the next case starts.
        UserObject o;
        std::string err = o.create(TYPE_YCRYPTO_SECRET, id, c.props);
        if (!c.ok) {
            // Only the beginning is compared, which lets the "missing file" row leave out the
            // system's reason after the colon.
            EXPECT_EQ(err.substr(0, c.value.size()), c.value);
            // A failed creation must not leave its id behind, whether it stopped before or after
            // the object was attached.
            EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), id.c_str()),
                      nullptr);
            continue;
        }
        ASSERT_EQ(err, "");
        bool ok = false;
        EXPECT_EQ(value_of(id.c_str(), &ok), c.value);
        EXPECT_TRUE(ok);
    }
}

TEST_F(SecretTest, PaddingCount)
{
    const Bytes key = pattern(32, 6), iv = pattern(16, 7);
    UserObject master;
    ASSERT_EQ(master.create(TYPE_YCRYPTO_SECRET, "pkey",
                            { { "format", "base64" }, { "data", b64(key) } }),
              "");
    // The text fills a block by itself, so the padding is a full second block and the ciphertext
    // has 32 bytes.
    const Bytes plain = pattern(16, 8);
    // The last decrypted byte is the padding count. 0x10 means 16 and removes the whole second
    // block, while 0x11 means 17, more than a block can hold, and is refused.
    struct {
        size_t npad;
        uint8_t byte;
        const char *error;
    } cases[] = {
        { 16, 0x10, nullptr },
        { 16, 0x11, "Incorrect number of padding bytes (17) found on decrypted data" },
        { 16, 0x00, nullptr }, /* a count of zero strips nothing */
    };
    int n = 0;
    for (const auto &c : cases) {
        /* Not "p" + ...: see LoadingTable. */
        std::string id = std::string("p") + std::to_string(n++);
        UserObject o;
        std::string err = o.create(TYPE_YCRYPTO_SECRET, id,
                                   { { "format", "base64" },
                                     { "data", b64(encrypt_padded(key, iv, plain, c.npad,
                                                                  c.byte)) },
                                     { "keyid", "pkey" },
                                     { "iv", b64(iv) } });
        if (c.error) {
            EXPECT_EQ(err, c.error);
            continue;
        }
        ASSERT_EQ(err, "");
        bool ok = false;
        std::string v = value_of(id.c_str(), &ok);
        Bytes expect = plain;
        // With nothing stripped the value keeps all 32 bytes, the text followed by sixteen zeros.
        if (c.byte == 0) {
            expect.insert(expect.end(), c.npad, 0);
        }
        EXPECT_EQ(Bytes(v.begin(), v.end()), expect);
    }
}

TEST_F(SecretTest, LookupsAndProperties)
{
    UserObject abc, ff, filesecret, other;
    ASSERT_EQ(make_secret(abc, "abc", "abc"), "");
    // "/w==" decodes to the single byte 0xff, which cannot occur in valid UTF-8.
    ASSERT_EQ(ff.create(TYPE_YCRYPTO_SECRET, "ff", { { "format", "base64" }, { "data", "/w==" } }),
              "");
    ASSERT_EQ(filesecret.create(TYPE_YCRYPTO_SECRET, "fs", { { "file", file_with("f", "xyz") } }),
              "");
    // An object of another type under an id that resolves, so that a wrong type can be told from a
    // missing id.
    ASSERT_EQ(other.create(TYPE_CONTAINER, "notsecret", {}), "");

    Error *err = nullptr;
    // The lookups return a new string that the caller frees, so s is released before it is used
    // again.
    char *s = ycrypto_secret_lookup_as_utf8("abc", &error_abort);
    EXPECT_STREQ(s, "abc");
    g_free(s);
    s = ycrypto_secret_lookup_as_base64("abc", &error_abort);
    EXPECT_STREQ(s, "YWJj");
    g_free(s);

    EXPECT_EQ(ycrypto_secret_lookup_as_utf8("ff", &err), nullptr);
    EXPECT_EQ(take_error(err), "Data from secret ff is not valid UTF-8");
    bool ok = false;
    // The plain lookup still returns the byte, so the refusal above comes from the UTF-8
    // conversion and not from loading.
    EXPECT_EQ(value_of("ff", &ok), "\xff");
    EXPECT_TRUE(ok);

    EXPECT_EQ(value_of("nothere", &ok), "No secret with id 'nothere'");
    EXPECT_EQ(value_of("notsecret", &ok), "Object with id 'notsecret' is not a secret");
    // The converting lookups pass on the error of the lookup beneath them.
    EXPECT_EQ(ycrypto_secret_lookup_as_base64("nothere", &err), nullptr);
    EXPECT_EQ(take_error(err), "No secret with id 'nothere'");

    /* "loaded" answers whether inline data is set. */
    EXPECT_TRUE(object_property_get_bool(abc.get(), "loaded", &error_abort));
    EXPECT_FALSE(object_property_get_bool(filesecret.get(), "loaded", &error_abort));
    EXPECT_EQ(value_of("fs", &ok), "xyz");

    /* Unloading drops the value; loading again restores it. */
    object_property_set_bool(abc.get(), false, "loaded", &error_abort);
    // The object itself is still registered, so the message differs from the one for an unknown
    // id.
    EXPECT_EQ(value_of("abc", &ok), "Secret with id 'abc' has no data");
    object_property_set_bool(abc.get(), true, "loaded", &error_abort);
    EXPECT_EQ(value_of("abc", &ok), "abc");

    // Reading the property gives back the text that was set, even after unloading and loading
    // again.
    s = object_property_get_str(abc.get(), "data", &error_abort);
    EXPECT_STREQ(s, "abc");
    g_free(s);
    // An enum property reads back as its name, not as a number.
    s = object_property_get_str(ff.get(), "format", &error_abort);
    EXPECT_STREQ(s, "base64");
    g_free(s);
}

} // namespace
