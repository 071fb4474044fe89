/*
 * LUKS version 1: creation, unlocking, information, and headers crafted to
 * break the parser.
 */
#include "crypto-block-test.h"

#include "crypto/block-luks.h"

using namespace cbtest;

namespace {

// One row of the round-trip table: the creation parameters, followed by the header values they
// must lead to. create_opts() reads the parameters but not name, mode_text, key_bytes or
// payload_sectors. RefusedParameters can therefore leave those blank.
struct LuksParams {
    const char *name;
    YCryptoCipherAlgorithm cipher;
    YCryptoCipherMode mode;
    YCryptoIVGenAlgorithm ivgen;
    // Kept as an int, because a hash enum value could not hold the -1 that means "leave the option
    // out".
    int ivhash; /* -1: not given */
    YCryptoHashAlgorithm hash;
    // Cipher mode and IV generator joined by a hyphen, with ":hash" added for ESSIV, as in
    // "cbc-essiv:md5".
    const char *mode_text;     /* expected header text */
    uint32_t key_bytes;
    uint32_t payload_sectors;  /* expected payload offset */
};

// Builds creation options that borrow the secret's id: the struct holds the caller's pointer, so
// the string must outlive the options, and they must not be freed as if they owned it. A null id
// leaves the secret out, which is how the "no secret" case is made.
YCryptoBlockCreateOptions create_opts(const LuksParams &p, const char *secret)
{
    YCryptoBlockCreateOptions o = {};
    o.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    YCryptoBlockCreateOptionsLUKS &l = o.u.luks;
    l.has_key_secret = secret != nullptr;
    l.key_secret = (char *)secret;
    l.has_cipher_alg = true;
    l.cipher_alg = p.cipher;
    l.has_cipher_mode = true;
    l.cipher_mode = p.mode;
    l.has_ivgen_alg = true;
    l.ivgen_alg = p.ivgen;
    l.has_ivgen_hash_alg = p.ivhash >= 0;
    // With no hash given the value is just a filler, since the has_ flag above is false. The
    // creation code then chooses the hash itself, and the aes128_cbc_essiv row expects that to be
    // sha256.
    l.ivgen_hash_alg = (YCryptoHashAlgorithm)(p.ivhash >= 0 ? p.ivhash : 0);
    l.has_hash_alg = true;
    l.hash_alg = p.hash;
    l.has_iter_time = true;
    // Deliberately tiny. Even so, the round trip expects at least 1000 iterations for both the
    // master key and the slot.
    l.iter_time = 10;
    return o;
}

/* Runs the format driver's open on a fresh block, for its result code. */
int luks_open_rc(Container &c, const char *secret, unsigned flags, BlockPtr *out, Error **errp)
{
    // Calling the driver directly goes around ycrypto_block_open(), which returns a block pointer
    // and would hide the negative errno. The format and driver fields are therefore filled in by
    // hand.
    YCryptoBlock *b = g_new0(YCryptoBlock, 1);
    b->format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    b->driver = &ycrypto_block_driver_luks;
    OpenOpts opts(Y_CRYPTO_BLOCK_FORMAT_LUKS, secret);
    // The container is handed over as the opaque pointer for read_cb, so it has to stay alive
    // during the call.
    int rc = ycrypto_block_driver_luks.open(b, opts.get(), nullptr, Container::read_cb, &c,
                                            flags, errp);
    // The block goes to the caller only on success and when a place for it was given. Otherwise it
    // is freed here, including after a successful open with a null out, so callers that just want
    // the code pass null.
    if (rc == 0 && out) {
        out->reset(b);
    } else {
        ycrypto_block_free(b);
    }
    return rc;
}

// Reads a big-endian header field, for example 00 00 0F C8 as 4040. The caller keeps off + 3
// inside the buffer.
uint32_t be32_at(const Bytes &b, size_t off)
{
    // The casts come before the shifts because a byte is promoted to signed int, and a value of
    // 0x80 or more shifted by 24 would not fit there.
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 |
           b[off + 3];
}

// Inverse of be32_at(): 3541 is stored as 00 00 0D D5, whatever the host's byte order.
void set_be32(Bytes &b, size_t off, uint32_t v)
{
    b[off] = (uint8_t)(v >> 24);
    b[off + 1] = (uint8_t)(v >> 16);
    b[off + 2] = (uint8_t)(v >> 8);
    b[off + 3] = (uint8_t)v;
}

// Replaces a fixed-width text field. Clearing it first removes the tail of a longer old value:
// "xts" over "xts-plain64" would otherwise leave "-plain64" behind. A text of len bytes or more
// fills the field and leaves no terminating NUL.
void set_text(Bytes &b, size_t off, size_t len, const char *s)
{
    memset(&b[off], 0, len);
    memcpy(&b[off], s, MIN(strlen(s), len));
}

// Slot i starts at SLOT0 + i * sizeof(YCryptoBlockLUKSKeySlot), and the offsets below are relative
// to the slot. The tests write the enabled/disabled marker at SLOT0 itself, as it is the slot's
// first field.
const size_t SLOT0 = offsetof(YCryptoBlockLUKSHeader, key_slots);
const size_t SLOT_ITERS = offsetof(YCryptoBlockLUKSKeySlot, iterations);
const size_t SLOT_KEYOFF = offsetof(YCryptoBlockLUKSKeySlot, key_offset);
const size_t SLOT_STRIPES = offsetof(YCryptoBlockLUKSKeySlot, stripes);

class LuksRoundTrip : public testing::TestWithParam<LuksParams> {};

// Creates a volume in memory, checks the raw header bytes, then encrypts some payload with the
// created block and decrypts it with a separately opened one. The info query and a wrong password
// are tried on the same volume at the end.
TEST_P(LuksRoundTrip, CreateUnlockDecrypt)
{
    const LuksParams &p = GetParam();
    UserObject pw, wrong;
    ASSERT_EQ(make_secret(pw, "lpw", "correct horse"), "");
    ASSERT_EQ(make_secret(wrong, "lwrong", "battery staple"), "");

    Container c;
    // The container must end up as header area plus this payload, which is checked below. The
    // encrypted range, bytes 8192 to 16384, fits inside it.
    c.payload_size = 64 * 1024;
    YCryptoBlockCreateOptions copts = create_opts(p, "lpw");
    BlockPtr created(ycrypto_block_create(&copts, nullptr, Container::init_cb,
                                          Container::write_cb, &c, &error_abort));
    // Widened before multiplying. For the XTS row this is 4040 * 512 = 2068480 bytes.
    const uint64_t payload = (uint64_t)p.payload_sectors * 512;
    EXPECT_EQ(ycrypto_block_get_payload_offset(created.get()), payload);
    EXPECT_EQ(ycrypto_block_get_kdf_hash(created.get()), p.hash);
    ASSERT_EQ(c.mem.size(), payload + c.payload_size);

    /* Header fields as laid out on disk. */
    EXPECT_TRUE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, c.mem.data(), 8));
    EXPECT_STREQ((const char *)&c.mem[offsetof(YCryptoBlockLUKSHeader, cipher_mode)],
                 p.mode_text);
    EXPECT_EQ(be32_at(c.mem, offsetof(YCryptoBlockLUKSHeader, key_bytes)), p.key_bytes);
    EXPECT_EQ(be32_at(c.mem, offsetof(YCryptoBlockLUKSHeader, payload_offset)),
              p.payload_sectors);

    /* Payload encrypted through the created block. */
    const Bytes plain = pattern(16 * 512, 5);
    Bytes buf = plain;
    // The offset counts from the start of the payload, not of the container: 8192 is sector 16, so
    // the buffer covers sectors 16 to 31. Decryption has to use the same offset, because the
    // sector number feeds the IV in the modes that use one.
    ASSERT_EQ(ycrypto_block_encrypt(created.get(), 8192, buf.data(), buf.size(), &error_abort),
              0);
    EXPECT_NE(buf, plain);
    // In the container the payload start has to be added, unlike in the encrypt call.
    memcpy(&c.mem[payload + 8192], buf.data(), buf.size());
    // Dropping the creating block means that the open below has nothing but the container's bytes
    // and the password to recover the key from.
    created.reset();

    BlockPtr opened;
    ASSERT_EQ(luks_open_rc(c, "lpw", 0, &opened, &error_abort), 0);
    EXPECT_EQ(ycrypto_block_get_kdf_hash(opened.get()), p.hash);
    Bytes back(c.mem.begin() + payload + 8192, c.mem.begin() + payload + 8192 + plain.size());
    ASSERT_EQ(ycrypto_block_decrypt(opened.get(), 8192, back.data(), back.size(), &error_abort),
              0);
    EXPECT_EQ(back, plain);

    InfoPtr info(ycrypto_block_get_info(opened.get(), &error_abort));
    ASSERT_EQ(info->format, Y_CRYPTO_BLOCK_FORMAT_LUKS);
    const YCryptoBlockInfoLUKS &li = info->u.luks;
    EXPECT_EQ(li.cipher_alg, p.cipher);
    EXPECT_EQ(li.cipher_mode, p.mode);
    EXPECT_EQ(li.ivgen_alg, p.ivgen);
    // Reported for ESSIV even when creation was not given a hash, since the header text names the
    // one that was used.
    EXPECT_EQ(li.has_ivgen_hash_alg, p.ivgen == YCRYPTO_IVGEN_ALG_ESSIV);
    EXPECT_EQ(li.hash_alg, p.hash);
    EXPECT_EQ(li.payload_offset, (int64_t)payload);
    EXPECT_GE(li.master_key_iters, 1000);
    EXPECT_EQ(strlen(li.uuid), 36u);
    // Undoes payload = 8 + 8 * R, where the first 8 is the sectors in front of the first slot's
    // material. For 4040 this gives R = 504.
    const uint64_t slot_sectors = (p.payload_sectors - 8) / 8;
    int i = 0;
    for (YCryptoBlockInfoLUKSSlotList *l = li.slots; l; l = l->next, i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l->value->active, i == 0);
        // Unused slots have their place reserved too. With R = 504, slot 1 starts at sector 512,
        // byte 262144.
        EXPECT_EQ(l->value->key_offset, (int64_t)((8 + i * slot_sectors) * 512));
        // Iterations and stripes are reported just for an enabled slot, and creation enables slot
        // 0 alone.
        EXPECT_EQ(l->value->has_iters, i == 0);
        EXPECT_EQ(l->value->has_stripes, i == 0);
        if (i == 0) {
            EXPECT_GE(l->value->iters, 1000);
            EXPECT_EQ(l->value->stripes, 4000);
        }
    }
    // Guards the loop above: a short or empty list would otherwise pass without checking the
    // missing slots.
    EXPECT_EQ(i, 8);

    Error *err = nullptr;
    // A secret that exists but holds the wrong password gives -EACCES, in contrast to the -EINVAL
    // and -ENOTSUP of malformed or unsupported headers.
    EXPECT_EQ(luks_open_rc(c, "lwrong", 0, nullptr, &err), -EACCES);
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
}

// The payload offsets follow from key bytes * 4000 stripes, rounded up to whole sectors and then
// to a multiple of 8 (R). A 16-byte key needs 64000 bytes = 125 sectors, so R = 128 and the
// payload starts at sector 8 + 8 * 128 = 1032. The aes128 row uses SHA-1 for key derivation yet
// expects sha256 in the mode text, so the default IV hash is not taken from hash_alg. Row names
// become test names and must be letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, LuksRoundTrip,
    testing::Values(
        /* 64-byte XTS key: 500 sectors of material, R = 504, payload 8 + 8 * 504. */
        LuksParams{ "aes256_xts_plain64", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_XTS,
                    YCRYPTO_IVGEN_ALG_PLAIN64, -1, YCRYPTO_HASH_ALG_SHA256, "xts-plain64", 64,
                    4040 },
        LuksParams{ "aes128_cbc_essiv", YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC,
                    YCRYPTO_IVGEN_ALG_ESSIV, -1, YCRYPTO_HASH_ALG_SHA1, "cbc-essiv:sha256", 16,
                    8 + 8 * 128 },
        LuksParams{ "serpent128_cbc_essiv", YCRYPTO_CIPHER_ALG_SERPENT_128,
                    YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_HASH_ALG_SHA256,
                    YCRYPTO_HASH_ALG_SHA512, "cbc-essiv:sha256", 16, 8 + 8 * 128 },
        LuksParams{ "cast5_cbc_essiv_md5", YCRYPTO_CIPHER_ALG_CAST5_128,
                    YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_HASH_ALG_MD5,
                    YCRYPTO_HASH_ALG_SHA256, "cbc-essiv:md5", 16, 8 + 8 * 128 },
        /* 24-byte keys outside XTS: 96000 bytes of material, padded to 188
         * sectors; R = 192. */
        LuksParams{ "twofish192_cbc_plain", YCRYPTO_CIPHER_ALG_TWOFISH_192,
                    YCRYPTO_CIPHER_MODE_CBC, YCRYPTO_IVGEN_ALG_PLAIN, -1,
                    YCRYPTO_HASH_ALG_SHA256, "cbc-plain", 24, 8 + 8 * 192 },
        LuksParams{ "aes192_ecb", YCRYPTO_CIPHER_ALG_AES_192, YCRYPTO_CIPHER_MODE_ECB,
                    YCRYPTO_IVGEN_ALG_PLAIN64, -1, YCRYPTO_HASH_ALG_SHA256, "ecb-plain64", 24,
                    8 + 8 * 192 }),
    [](const testing::TestParamInfo<LuksParams> &i) { return std::string(i.param.name); });

/* One default volume (AES-256-XTS), shared by the crafted-header cases. */
class LuksVolume : public testing::Test {
protected:
    // googletest builds a new fixture for each test, so a test may edit vol_.mem without affecting
    // the others. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(make_secret(pw_, "vpw", "volume password"), "");
        // Cipher, mode and hashes are left to the defaults. The payload offset checked below is
        // the one a 64-byte key gives, and the crafted headers rely on that layout.
        YCryptoBlockCreateOptions o = {};
        o.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
        o.u.luks.has_key_secret = true;
        o.u.luks.key_secret = (char *)"vpw";
        o.u.luks.has_iter_time = true;
        o.u.luks.iter_time = 10;
        vol_.payload_size = 4096;
        BlockPtr b(ycrypto_block_create(&o, nullptr, Container::init_cb, Container::write_cb,
                                        &vol_, &error_abort));
        ASSERT_EQ(ycrypto_block_get_payload_offset(b.get()), 4040u * 512);
    }
    // Held by the fixture so that the secret "vpw" can still be looked up when the test bodies
    // open the volume.
    UserObject pw_;
    Container vol_;
};

// Each case damages one aspect of a good header and expects an exact code and message. The right
// password is supplied throughout, so a failure comes from the damage.
TEST_F(LuksVolume, CraftedHeaders)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough, because the lambdas capture nothing.
        void (*mutate)(Bytes &);
        // With YCRYPTO_BLOCK_OPEN_NO_IO no key is unlocked, so these cases show that the header
        // text is checked even for a metadata-only open.
        unsigned flags;
        int rc;
        const char *error;
    };
    // Byte 4 lies in the six-byte magic, and byte 7 is the low byte of the big-endian version. Key
    // offsets are in sectors but the messages show bytes. For "material over the payload", sector
    // 4040 - 499 = 3541 starts at 1812992, and 64 * 4000 = 256000 bytes more end at 2068992, one
    // sector beyond the key area's end at 4040 * 512 = 2068480. The lower bound, 592, is the size
    // of the header. With 3999 stripes the material is 255936 bytes, just under 500 sectors.
    const Case cases[] = {
        { "magic", [](Bytes &b) { b[4] = 0; }, 0, -EINVAL, "Volume is not in LUKS format" },
        { "version 2", [](Bytes &b) { b[7] = 2; }, 0, -ENOTSUP,
          "LUKS version 2 is not supported" },
        { "mode without hyphen",
          [](Bytes &b) { set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "xts"); },
          0, -EINVAL, "Unexpected cipher mode string format xts" },
        { "essiv without hash",
          [](Bytes &b) {
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "cbc-essiv");
              // The volume's 64-byte key belongs to XTS. With CBC, 32 bytes select AES-256, which
              // leaves the missing hash as the one thing to complain about.
              set_be32(b, offsetof(YCryptoBlockLUKSHeader, key_bytes), 32);
          },
          YCRYPTO_BLOCK_OPEN_NO_IO, -EINVAL, "Missing IV generator hash specification" },
        { "unknown mode",
          [](Bytes &b) {
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "foo-plain64");
          },
          0, -ENOTSUP, "Cipher mode foo not supported" },
        { "unknown iv hash",
          [](Bytes &b) {
              // The part after the colon is looked up as a hash name on its own, so the error
              // names sha3 and not the whole mode string.
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "xts-essiv:sha3");
          },
          0, -ENOTSUP, "Hash algorithm sha3 not supported" },
        { "unknown ivgen",
          [](Bytes &b) {
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "xts-bogus");
          },
          0, -ENOTSUP, "IV generator bogus not supported" },
        { "unknown hash spec",
          [](Bytes &b) { set_text(b, offsetof(YCryptoBlockLUKSHeader, hash_spec), 32, "whirl"); },
          0, -ENOTSUP, "Hash algorithm whirl not supported" },
        { "cast5 with 24 bytes",
          [](Bytes &b) {
              // The cipher is found by name and key size together: "cast5" is a known name, but
              // not with 24 bytes. The mode moves to CBC as well, so that the XTS use of a
              // double-length key does not come into it.
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_name), 32, "cast5");
              set_text(b, offsetof(YCryptoBlockLUKSHeader, cipher_mode), 32, "cbc-plain64");
              set_be32(b, offsetof(YCryptoBlockLUKSHeader, key_bytes), 24);
          },
          0, -ENOTSUP, "Algorithm cast5 with key size 24 bytes not supported" },
        { "odd xts key",
          [](Bytes &b) { set_be32(b, offsetof(YCryptoBlockLUKSHeader, key_bytes), 65); }, 0,
          -ENOTSUP, "Algorithm aes with key size 65 bytes not supported" },
        { "cipher name without NUL",
          [](Bytes &b) { memset(&b[offsetof(YCryptoBlockLUKSHeader, cipher_name)], 'a', 32); },
          YCRYPTO_BLOCK_OPEN_NO_IO, -EINVAL, "LUKS header cipher name is not NUL terminated" },
        { "mode without NUL",
          [](Bytes &b) { memset(&b[offsetof(YCryptoBlockLUKSHeader, cipher_mode)], 'x', 32); },
          YCRYPTO_BLOCK_OPEN_NO_IO, -EINVAL, "LUKS header cipher mode is not NUL terminated" },
        { "hash spec without NUL",
          [](Bytes &b) { memset(&b[offsetof(YCryptoBlockLUKSHeader, hash_spec)], 's', 32); },
          YCRYPTO_BLOCK_OPEN_NO_IO, -EINVAL,
          "LUKS header hash specification is not NUL terminated" },
        { "UUID without NUL",
          [](Bytes &b) { memset(&b[offsetof(YCryptoBlockLUKSHeader, uuid)], 'f', 40); },
          YCRYPTO_BLOCK_OPEN_NO_IO, -EINVAL, "LUKS header UUID is not NUL terminated" },
        { "master key iterations 0",
          [](Bytes &b) {
              set_be32(b, offsetof(YCryptoBlockLUKSHeader, master_key_iterations), 0);
          },
          0, -EINVAL, "LUKS master key iteration count is zero" },
        { "slot iterations 0", [](Bytes &b) { set_be32(b, SLOT0 + SLOT_ITERS, 0); }, 0,
          -EINVAL, "LUKS key slot 0 iteration count is zero" },
        { "stripes 0", [](Bytes &b) { set_be32(b, SLOT0 + SLOT_STRIPES, 0); }, 0, -EINVAL,
          "LUKS key slot 0 stripe count 0 is out of range (1 to 65536)" },
        { "stripes huge", [](Bytes &b) { set_be32(b, SLOT0 + SLOT_STRIPES, 0xffffffff); }, 0,
          -EINVAL, "LUKS key slot 0 stripe count 4294967295 is out of range (1 to 65536)" },
        { "material over the payload",
          [](Bytes &b) { set_be32(b, SLOT0 + SLOT_KEYOFF, 4040 - 499); }, 0, -EINVAL,
          "LUKS key slot 0 key material (bytes 1812992 to 2068992) lies outside the key area "
          "(bytes 592 to 2068480)" },
        { "material over the header", [](Bytes &b) { set_be32(b, SLOT0 + SLOT_KEYOFF, 0); },
          0, -EINVAL,
          "LUKS key slot 0 key material (bytes 0 to 256000) lies outside the key area "
          "(bytes 592 to 2068480)" },
        { "payload offset 0",
          [](Bytes &b) { set_be32(b, offsetof(YCryptoBlockLUKSHeader, payload_offset), 0); },
          0, -EINVAL,
          "LUKS key slot 0 key material (bytes 4096 to 260096) lies outside the key area "
          "(bytes 592 to 0)" },
        /* Material that is not a whole number of sectors is processed
         * padded: the wrong stripe count just fails to unlock. */
        { "stripes 3999", [](Bytes &b) { set_be32(b, SLOT0 + SLOT_STRIPES, 3999); }, 0,
          -EACCES, "Invalid password, cannot unlock any keyslot" },
        { "digest mismatch",
          [](Bytes &b) { b[offsetof(YCryptoBlockLUKSHeader, master_key_digest)] ^= 1; }, 0,
          -EACCES, "Invalid password, cannot unlock any keyslot" },
        { "no enabled slot",
          [](Bytes &b) { set_be32(b, SLOT0, YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED); }, 0,
          -EACCES, "Invalid password, cannot unlock any keyslot" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Container crafted;
        // Works on a copy, so damage from one case does not carry over into the next.
        crafted.mem = vol_.mem;
        c.mutate(crafted.mem);
        Error *err = nullptr;
        EXPECT_EQ(luks_open_rc(crafted, "vpw", c.flags, nullptr, &err), c.rc);
        EXPECT_EQ(take_error(err), c.error);
    }

    /* A header cut short by a failing read passes the reader's error on. */
    Container cut;
    // 100 bytes are fewer than the 592 of the full header, so the read cannot be satisfied.
    cut.mem.assign(vol_.mem.begin(), vol_.mem.begin() + 100);
    Error *err = nullptr;
    EXPECT_EQ(luks_open_rc(cut, nullptr, YCRYPTO_BLOCK_OPEN_NO_IO, nullptr, &err), -EIO);
    // rfind() with position 0 matches at the start or not at all, so this tests the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(take_error(err).rfind("Could not read encryption header", 0), 0u);
}

// Unlocking must try the slots beyond the first, and must find the material through the slot's own
// key offset.
TEST_F(LuksVolume, OnlySlotThreeEnabled)
{
    /* Move slot 0's descriptor and material to slot 3. */
    Bytes &b = vol_.mem;
    const size_t slot3 = SLOT0 + 3 * sizeof(YCryptoBlockLUKSKeySlot);
    // Both offsets are read before the descriptor is copied, since the copy overwrites slot 3's
    // offset with slot 0's.
    const uint32_t off0 = be32_at(b, SLOT0 + SLOT_KEYOFF);
    const uint32_t off3 = be32_at(b, slot3 + SLOT_KEYOFF);
    EXPECT_EQ(off0, 8u);
    // Slot 3's area starts at sector 8 + 3 * 504 = 1520.
    EXPECT_EQ(off3, 8u + 3 * 504);
    memcpy(&b[slot3], &b[SLOT0], sizeof(YCryptoBlockLUKSKeySlot));
    // Puts slot 3's own offset back; the copied one would still point at sector 8, which is wiped
    // below.
    set_be32(b, slot3 + SLOT_KEYOFF, off3);
    // Copies the 500 sectors in use out of the 504 reserved. The material still unlocks at its new
    // place, so its encryption does not depend on its absolute position.
    memcpy(&b[(size_t)off3 * 512], &b[(size_t)off0 * 512], 500 * 512);
    set_be32(b, SLOT0, YCRYPTO_BLOCK_LUKS_KEY_SLOT_DISABLED);
    // With the old material gone, a successful open can come only from slot 3.
    memset(&b[(size_t)off0 * 512], 0, 500 * 512);

    BlockPtr opened;
    ASSERT_EQ(luks_open_rc(vol_, "vpw", 0, &opened, &error_abort), 0);
    InfoPtr info(ycrypto_block_get_info(opened.get(), &error_abort));
    int i = 0;
    for (YCryptoBlockInfoLUKSSlotList *l = info->u.luks.slots; l; l = l->next, i++) {
        EXPECT_EQ(l->value->active, i == 3) << i;
    }
}

// Opening without a secret must give what the header tells, while cipher, IV generator and key
// derivation hash stay unset.
TEST_F(LuksVolume, MetadataOnlyOpen)
{
    BlockPtr b;
    ASSERT_EQ(luks_open_rc(vol_, nullptr, YCRYPTO_BLOCK_OPEN_NO_IO, &b, &error_abort), 0);
    EXPECT_EQ(ycrypto_block_get_cipher(b.get()), nullptr);
    EXPECT_EQ(ycrypto_block_get_ivgen(b.get()), nullptr);
    EXPECT_EQ(ycrypto_block_get_kdf_hash(b.get()), (YCryptoHashAlgorithm)0);
    EXPECT_EQ(ycrypto_block_get_payload_offset(b.get()), 4040u * 512);
    EXPECT_EQ(ycrypto_block_get_sector_size(b.get()), 512u);
    // The algorithms come from the parsed header, so they are known although no cipher object
    // exists.
    InfoPtr info(ycrypto_block_get_info(b.get(), &error_abort));
    EXPECT_EQ(info->u.luks.cipher_alg, YCRYPTO_CIPHER_ALG_AES_256);
    EXPECT_EQ(info->u.luks.cipher_mode, YCRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(info->u.luks.ivgen_alg, YCRYPTO_IVGEN_ALG_PLAIN64);
    EXPECT_FALSE(info->u.luks.has_ivgen_hash_alg);

    Error *err = nullptr;
    OpenOpts none(Y_CRYPTO_BLOCK_FORMAT_LUKS, nullptr);
    // Without the no-I/O flag the secret is mandatory. The prefix passed here is put in front of
    // the option name in the message.
    EXPECT_EQ(ycrypto_block_open(none.get(), "encrypt.", Container::read_cb, &vol_, 0, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'encrypt.key-secret' is required for cipher");
}

// Bad creation parameters must be refused before anything is written to the container.
TEST(LuksCreate, RefusedParameters)
{
    UserObject pw;
    ASSERT_EQ(make_secret(pw, "cpw", "pw"), "");
    struct Case {
        const char *name;
        LuksParams p;
        const char *secret;
        int64_t iter_time;
        const char *error;
    };
    const LuksParams xts = { "", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_XTS,
                             YCRYPTO_IVGEN_ALG_PLAIN64, -1, YCRYPTO_HASH_ALG_SHA256, "", 0, 0 };
    // The IV hash stays unset, so ESSIV falls back to sha256. Its 32-byte digest cannot serve as a
    // key for CAST5-128, which takes 16 bytes.
    LuksParams cast5 = xts;
    cast5.cipher = YCRYPTO_CIPHER_ALG_CAST5_128;
    cast5.mode = YCRYPTO_CIPHER_MODE_CBC;
    cast5.ivgen = YCRYPTO_IVGEN_ALG_ESSIV;
    LuksParams des = xts;
    des.cipher = YCRYPTO_CIPHER_ALG_DES_RFB;
    const Case cases[] = {
        { "no secret", xts, nullptr, 10, "Parameter 'encrypt.key-secret' is required for cipher" },
        { "unknown secret", xts, "nope", 10, "No secret with id 'nope'" },
        { "iteration time 0", xts, "cpw", 0, "PBKDF iteration time must be greater than zero" },
        { "cast5 essiv sha256", cast5, "cpw", 10, "Cipher cast5-128 not supported with essiv" },
        { "des", des, "cpw", 10, "Algorithm 'des-rfb' not supported" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        YCryptoBlockCreateOptions o = create_opts(c.p, c.secret);
        // Replaces the fixed value from create_opts(), so that a case can ask for a time of 0.
        o.u.luks.iter_time = c.iter_time;
        Container con;
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_block_create(&o, "encrypt.", Container::init_cb, Container::write_cb,
                                       &con, &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.error);
        // A refused creation must not leave a partial header behind.
        EXPECT_EQ(con.writes, 0);
    }
}

// ESSIV uses the hash digest as the key of a second cipher, so that cipher must come from the same
// family with a key as long as the digest. AES-128 with SHA-256 needs 32 bytes and gives AES-256,
// while SHA-1's 20 bytes fit no AES key size.
TEST(LuksNames, EssivCipherAndLookups)
{
    struct {
        YCryptoCipherAlgorithm cipher;
        YCryptoHashAlgorithm hash;
        int expect; /* -1: refused */
        const char *error;
    } cases[] = {
        { YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_HASH_ALG_SHA256, YCRYPTO_CIPHER_ALG_AES_256, "" },
        { YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_HASH_ALG_SHA256, YCRYPTO_CIPHER_ALG_AES_256, "" },
        { YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_HASH_ALG_MD5, YCRYPTO_CIPHER_ALG_AES_128, "" },
        { YCRYPTO_CIPHER_ALG_SERPENT_128, YCRYPTO_HASH_ALG_SHA256,
          YCRYPTO_CIPHER_ALG_SERPENT_256, "" },
        { YCRYPTO_CIPHER_ALG_TWOFISH_256, YCRYPTO_HASH_ALG_MD5, YCRYPTO_CIPHER_ALG_TWOFISH_128,
          "" },
        { YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_HASH_ALG_MD5, YCRYPTO_CIPHER_ALG_CAST5_128, "" },
        { YCRYPTO_CIPHER_ALG_CAST5_128, YCRYPTO_HASH_ALG_SHA256, -1,
          "Cipher cast5-128 not supported with essiv" },
        { YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_HASH_ALG_SHA1, -1,
          "No AES cipher with key size 20 available" },
        { YCRYPTO_CIPHER_ALG_SERPENT_128, YCRYPTO_HASH_ALG_SHA512, -1,
          "No Serpent cipher with key size 64 available" },
        { YCRYPTO_CIPHER_ALG_TWOFISH_128, YCRYPTO_HASH_ALG_RIPEMD160, -1,
          "No Twofish cipher with key size 20 available" },
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        YCryptoCipherAlgorithm got = ycrypto_block_luks_essiv_cipher(c.cipher, c.hash, &err);
        // Refusal is signalled by the enum's end marker, YCRYPTO_CIPHER_ALG__MAX, whereas the name
        // lookup below returns -1.
        EXPECT_EQ((int)got, c.expect == -1 ? (int)YCRYPTO_CIPHER_ALG__MAX : c.expect);
        EXPECT_EQ(take_error(err), c.error);
    }

    Error *err = nullptr;
    EXPECT_EQ(ycrypto_block_luks_name_lookup("cbc", &YCryptoCipherMode_lookup, "Cipher mode",
                                             &error_abort),
              YCRYPTO_CIPHER_MODE_CBC);
    // Names are matched with case, and the caller's description, "Cipher mode", begins the
    // message.
    EXPECT_EQ(ycrypto_block_luks_name_lookup("CBC", &YCryptoCipherMode_lookup, "Cipher mode",
                                             &err),
              -1);
    EXPECT_EQ(take_error(err), "Cipher mode CBC not supported");

    // Six bytes of magic and a big-endian version 1. The probe needs all 8 bytes, so a length of 7
    // fails, and so does version 2.
    uint8_t hdr[8] = { 'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 1 };
    EXPECT_TRUE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, hdr, 8));
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, hdr, 7));
    hdr[7] = 2;
    EXPECT_FALSE(ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, hdr, 8));
}

} // namespace
