/*
 * LUKS version 1 against cryptsetup, an independent reader of the format,
 * on plain files (no device mapper): volumes we create are parsed,
 * unlocked and give up the master key there; volumes it formats open here.
 * Payload sectors are checked with openssl enc in CBC modes (IVs plain64 or
 * essiv computed with openssl too); openssl has no XTS, so XTS sectors are
 * checked with our XTS cipher keyed with the key cryptsetup dumped.
 */
#include "crypto-block-test.h"

#include <fcntl.h>
#include <glib/gstdio.h>

#include <map>
#include <sstream>

#include "common/luks_dump.h"
#include "common/run_tool.h"
#include "crypto/block-luks.h"

using namespace cbtest;

namespace {

using testtool::Tool;

// Takes each cipher scheme through both directions of exchange with cryptsetup. In one test our
// block layer writes the volume and the tool judges it; in the other the tool formats the volume
// and our layer decrypts sectors planted there. The master key dumped by cryptsetup links the two
// sides, as sector_crypt uses it to transform sectors without going through the LUKS code. The
// fixture holds what both tests share: a temporary directory, passphrase files, a secret with the
// matching passphrase, and a descriptor that open_volume() must set before the volume is used.
Tool run(const std::vector<std::string> &args)
{
    return testtool::run_tool(args);
}

std::string cryptsetup_path()
{
    return testtool::find_tool("cryptsetup");
}

// Each row describes one scheme twice, as enum values for our side and as strings for cryptsetup.
// The two must agree, or the checks would compare different ciphers.
struct Scheme {
    const char *name;
    YCryptoCipherAlgorithm cipher;
    YCryptoCipherMode mode;
    YCryptoIVGenAlgorithm ivgen;
    YCryptoHashAlgorithm hash;
    const char *cipher_spec; /* cryptsetup -c */
    const char *dump_mode;   /* "Cipher mode" of luksDump */
    // Size of the whole master key. XTS uses two keys of the cipher's size, so AES-256 needs 512
    // bits there and 256 in CBC.
    int key_bits;
};

// With 4000 stripes a 24-byte key spreads to 96000 bytes, which is 187.5 sectors, while 32 bytes
// give 128000, exactly 250. The SHA-1 row keeps sha256 in its ESSIV name, because the header hash
// and the IV hash are separate settings.
const Scheme schemes[] = {
    { "aes256_xts_plain64", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_XTS,
      YCRYPTO_IVGEN_ALG_PLAIN64, YCRYPTO_HASH_ALG_SHA256, "aes-xts-plain64", "xts-plain64",
      512 },
    { "aes256_cbc_essiv", YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CBC,
      YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_HASH_ALG_SHA1, "aes-cbc-essiv:sha256",
      "cbc-essiv:sha256", 256 },
    /* A 24-byte key outside XTS: the key material is not whole sectors. */
    { "aes192_cbc_essiv", YCRYPTO_CIPHER_ALG_AES_192, YCRYPTO_CIPHER_MODE_CBC,
      YCRYPTO_IVGEN_ALG_ESSIV, YCRYPTO_HASH_ALG_SHA256, "aes-cbc-essiv:sha256",
      "cbc-essiv:sha256", 192 },
    { "aes128_cbc_plain64", YCRYPTO_CIPHER_ALG_AES_128, YCRYPTO_CIPHER_MODE_CBC,
      YCRYPTO_IVGEN_ALG_PLAIN64, YCRYPTO_HASH_ALG_SHA256, "aes-cbc-plain64", "cbc-plain64",
      128 },
};

class LuksCryptsetup : public testing::TestWithParam<Scheme> {
protected:
    void SetUp() override
    {
        // The tool checks come before anything is created, so a skipped test leaves dir_ empty,
        // which TearDown relies on.
        REQUIRE_TOOL("cryptsetup");
        REQUIRE_TOOL("openssl");
        cryptsetup_ = cryptsetup_path();
        GError *gerr = nullptr;
        char *d = g_dir_make_tmp("yvor-luks-XXXXXX", &gerr);
        ASSERT_NE(d, nullptr) << gerr->message;
        dir_ = d;
        g_free(d);
        vol_ = path("vol");
        pwfile_ = path("pw");
        wrongfile_ = path("wrong");
        // A length of -1 writes the string up to its NUL and adds no newline. cryptsetup takes the
        // key file's bytes as they are, so a trailing newline would make a different passphrase.
        ASSERT_TRUE(g_file_set_contents(pwfile_.c_str(), "luks passphrase", -1, nullptr));
        ASSERT_TRUE(g_file_set_contents(wrongfile_.c_str(), "not the passphrase", -1, nullptr));
        // Must carry the same passphrase as pwfile_: our side unlocks with this secret, cryptsetup
        // with the file.
        ASSERT_EQ(make_secret(secret_, "cspw", "luks passphrase"), "");
    }

    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (dir_.empty()) {
            return;
        }
        // The tests put only plain files directly into this directory, so one flat pass empties
        // it; g_rmdir would fail on a directory that still has entries.
        GDir *d = g_dir_open(dir_.c_str(), 0, nullptr);
        if (d) {
            while (const char *n = g_dir_read_name(d)) {
                g_unlink(path(n).c_str());
            }
            g_dir_close(d);
        }
        g_rmdir(dir_.c_str());
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    int open_volume()
    {
        // Kept in fd_ so that TearDown closes it even when an assertion ends the test early.
        fd_ = open(vol_.c_str(), O_RDWR | O_CREAT, 0600);
        return fd_;
    }

    Tool cryptsetup(std::vector<std::string> args)
    {
        args.insert(args.begin(), cryptsetup_);
        return run(args);
    }

    Bytes dump_volume_key()
    {
        // Batch mode suppresses the confirmation question, which nobody could answer here.
        Tool t = cryptsetup({ "luksDump", "--dump-volume-key", "--batch-mode", "--key-file",
                              pwfile_, vol_ });
        // EXPECT is used because ASSERT cannot return from a function with a result. Callers
        // therefore check the key's size themselves before using it.
        EXPECT_EQ(t.status, 0) << t.out;
        return testtool::parse_luks_key_dump(t.out);
    }

    Bytes openssl(const std::vector<std::string> &args, const Bytes &in)
    {
        std::string inpath = path("ssl-in"), outpath = path("ssl-out");
        EXPECT_TRUE(g_file_set_contents(inpath.c_str(), (const char *)in.data(), in.size(),
                                        nullptr));
        std::vector<std::string> argv = { "openssl" };
        argv.insert(argv.end(), args.begin(), args.end());
        // dgst takes its input as a trailing argument, whereas enc wants -in. args[0] must be the
        // subcommand.
        if (args[0] == "dgst") {
            argv.insert(argv.end(), { "-out", outpath, inpath });
        } else {
            argv.insert(argv.end(), { "-in", inpath, "-out", outpath });
        }
        Tool t = run(argv);
        EXPECT_EQ(t.status, 0) << t.out;
        char *data = nullptr;
        gsize len = 0;
        Bytes out;
        // If the output cannot be read the result stays empty, which callers notice by its size or
        // contents.
        if (g_file_get_contents(outpath.c_str(), &data, &len, nullptr)) {
            out.assign((uint8_t *)data, (uint8_t *)data + len);
            g_free(data);
        }
        return out;
    }

    /* The IV of a payload sector, computed outside our code for CBC. */
    Bytes sector_iv(const Scheme &s, const Bytes &key, uint64_t sector)
    {
        // plain64 stores the sector number in little-endian order in the first eight bytes and
        // leaves the rest zero. Sector 100 gives the byte 0x64 followed by fifteen zeros.
        Bytes le(16, 0);
        for (int i = 0; i < 8; i++) {
            le[i] = (uint8_t)(sector >> (8 * i));
        }
        if (s.ivgen != YCRYPTO_IVGEN_ALG_ESSIV) {
            return le;
        }
        // ESSIV encrypts the sector number under a hash of the volume key. SHA-256 yields 32
        // bytes, so this step is AES-256 even when the volume key has 24 bytes.
        Bytes salt = openssl({ "dgst", "-sha256", "-binary" }, key);
        // The input is exactly one block. Without -nopad openssl would append a second block and
        // return 32 bytes instead of a 16-byte IV.
        return openssl({ "enc", "-aes-256-ecb", "-nopad", "-K", to_hex(salt.data(), salt.size()) },
                       le);
    }

    /* One sector transformed with the master key outside the LUKS code. */
    Bytes sector_crypt(const Scheme &s, const Bytes &key, uint64_t sector, const Bytes &data,
                       bool encrypt)
    {
        if (s.mode == YCRYPTO_CIPHER_MODE_XTS) {
            // The dumped key goes in whole, both XTS halves together. Failures here end the
            // process through error_abort, so results are not checked.
            YCryptoCipher *c =
                ycrypto_cipher_new(s.cipher, s.mode, key.data(), key.size(), &error_abort);
            Bytes iv = sector_iv(s, key, sector);
            ycrypto_cipher_setiv(c, iv.data(), iv.size(), &error_abort);
            Bytes out(data.size());
            if (encrypt) {
                ycrypto_cipher_encrypt(c, data.data(), out.data(), data.size(), &error_abort);
            } else {
                ycrypto_cipher_decrypt(c, data.data(), out.data(), data.size(), &error_abort);
            }
            ycrypto_cipher_free(c);
            return out;
        }
        Bytes iv = sector_iv(s, key, sector);
        // The variant follows from the dumped key's length: 24 bytes select -aes-192-cbc.
        std::string alg = "-aes-" + std::to_string(key.size() * 8) + "-cbc";
        return openssl({ "enc", encrypt ? "-e" : "-d", alg, "-nopad", "-K",
                         to_hex(key.data(), key.size()), "-iv", to_hex(iv.data(), iv.size()) },
                       data);
    }

    std::string cryptsetup_, dir_, vol_, pwfile_, wrongfile_;
    UserObject secret_;
    int fd_ = -1;
};

TEST_P(LuksCryptsetup, OurVolumeAcceptedByCryptsetup)
{
    const Scheme &s = GetParam();
    ASSERT_GE(open_volume(), 0);
    Container c;
    c.fd = fd_;
    // Room for 128 sectors, so that sectors 64 to 67 lie inside the payload.
    c.payload_size = 64 * 1024;

    YCryptoBlockCreateOptions o = {};
    o.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    YCryptoBlockCreateOptionsLUKS &l = o.u.luks;
    l.has_key_secret = true;
    l.key_secret = (char *)"cspw";
    // ivgen_hash_alg is left unset, so for the ESSIV rows the sha256 expected in the luksDump
    // output also pins down the default that our side picks.
    l.has_cipher_alg = l.has_cipher_mode = l.has_ivgen_alg = l.has_hash_alg = true;
    l.cipher_alg = s.cipher;
    l.cipher_mode = s.mode;
    l.ivgen_alg = s.ivgen;
    l.hash_alg = s.hash;
    l.has_iter_time = true;
    // This sets a time and not a count, so the iteration numbers are not known in advance; the
    // checks below take them from the block's info.
    l.iter_time = 10;
    BlockPtr b(ycrypto_block_create(&o, nullptr, Container::init_cb, Container::write_cb, &c,
                                    &error_abort));
    const uint64_t payload = ycrypto_block_get_payload_offset(b.get());
    InfoPtr info(ycrypto_block_get_info(b.get(), &error_abort));

    /* Sectors 0-7 and 64-67 of the payload. */
    const Bytes plain = pattern(12 * 512, 11);
    // Encryption works in place, so the plaintext is kept separately for the comparison at the
    // end.
    Bytes enc = plain;
    // Offsets count from the start of the payload, not of the file. The buffer packs twelve
    // sectors tightly, but the last four are encrypted for sector 64, since the IV depends on the
    // sector number.
    ASSERT_EQ(ycrypto_block_encrypt(b.get(), 0, enc.data(), 8 * 512, &error_abort), 0);
    ASSERT_EQ(ycrypto_block_encrypt(b.get(), 64 * 512, enc.data() + 8 * 512, 4 * 512,
                                    &error_abort),
              0);
    ASSERT_EQ(pwrite(fd_, enc.data(), 8 * 512, (off_t)payload), 8 * 512);
    ASSERT_EQ(pwrite(fd_, enc.data() + 8 * 512, 4 * 512, (off_t)(payload + 64 * 512)), 4 * 512);

    Tool dump = cryptsetup({ "luksDump", vol_ });
    ASSERT_EQ(dump.status, 0) << dump.out;
    auto m = testtool::parse_luks_dump(dump.out);
    EXPECT_EQ(m["Version"], "1");
    EXPECT_EQ(m["Cipher name"], "aes");
    EXPECT_EQ(m["Cipher mode"], s.dump_mode);
    EXPECT_EQ(m["Hash spec"], yapi_enum_lookup(&YCryptoHashAlgorithm_lookup, s.hash));
    // Our offset is in bytes while luksDump prints 512-byte sectors.
    EXPECT_EQ(m["Payload offset"], std::to_string(payload / 512));
    EXPECT_EQ(m["MK bits"], std::to_string(s.key_bits));
    EXPECT_EQ(m["MK iterations"], std::to_string(info->u.luks.master_key_iters));
    EXPECT_EQ(m["UUID"], info->u.luks.uuid);
    EXPECT_EQ(m["Key Slot 0"], "ENABLED");
    EXPECT_EQ(m["Key Slot 0 Iterations"], std::to_string(info->u.luks.slots->value->iters));
    // Also in sectors: key material starts at byte 4096.
    EXPECT_EQ(m["Key Slot 0 Key material offset"], "8");
    EXPECT_EQ(m["Key Slot 0 AF stripes"], "4000");
    // LUKS 1 has eight key slots, and creation fills only the first.
    for (int i = 1; i < 8; i++) {
        EXPECT_EQ(m["Key Slot " + std::to_string(i)], "DISABLED") << i;
    }

    // --test-passphrase tries the key slots without activating a mapping, which is why a plain
    // file is enough.
    Tool ok = cryptsetup({ "open", "--test-passphrase", "--key-file", pwfile_, vol_ });
    EXPECT_EQ(ok.status, 0) << ok.out;
    // The counterpart with a wrong passphrase shows that the success above depends on the key
    // file.
    Tool bad = cryptsetup({ "open", "--test-passphrase", "--key-file", wrongfile_, vol_ });
    EXPECT_NE(bad.status, 0) << bad.out;

    Bytes key = dump_volume_key();
    ASSERT_EQ(key.size() * 8, (size_t)s.key_bits);
    for (uint64_t sector : { 0, 7, 64, 67 }) {
        SCOPED_TRACE(sector);
        // Maps a payload sector to its place in the packed buffer. Sector 67 becomes 67 - 64 + 8 =
        // 11, so byte 5632.
        size_t at = (sector < 8 ? sector : sector - 64 + 8) * 512;
        Bytes one(enc.begin() + at, enc.begin() + at + 512);
        EXPECT_EQ(sector_crypt(s, key, sector, one, false),
                  Bytes(plain.begin() + at, plain.begin() + at + 512));
    }
}

TEST_P(LuksCryptsetup, CryptsetupVolumeOpensHere)
{
    const Scheme &s = GetParam();
    ASSERT_GE(open_volume(), 0);
    // The file must have its full size before formatting. With a 64-byte key, eight slots of
    // 256000 bytes take 2048000 of the 3145728 bytes, and the payload up to sector 100 must fit as
    // well.
    ASSERT_EQ(ftruncate(fd_, 3 * 1024 * 1024), 0);
    // The type is named because the tool may otherwise choose LUKS 2. A forced iteration count
    // also avoids its timing benchmark.
    Tool fmt = cryptsetup({ "luksFormat", "--type", "luks1", "--batch-mode", "--key-file",
                            pwfile_, "--pbkdf-force-iterations", "1000", "--hash",
                            yapi_enum_lookup(&YCryptoHashAlgorithm_lookup, s.hash), "-c",
                            s.cipher_spec, "-s", std::to_string(s.key_bits), vol_ });
    ASSERT_EQ(fmt.status, 0) << fmt.out;
    auto m = testtool::parse_luks_dump(cryptsetup({ "luksDump", vol_ }).out);
    const uint64_t payload = std::stoull(m["Payload offset"]) * 512;
    Bytes key = dump_volume_key();
    ASSERT_EQ(key.size() * 8, (size_t)s.key_bits);

    /* Sectors 0, 1 and 100 of the payload, encrypted outside our code. */
    const Bytes plain = pattern(3 * 512, 17);
    const uint64_t sectors[] = { 0, 1, 100 };
    for (int i = 0; i < 3; i++) {
        Bytes one(plain.begin() + i * 512, plain.begin() + (i + 1) * 512);
        // Sectors are encrypted one at a time because each has its own IV.
        Bytes enc = sector_crypt(s, key, sectors[i], one, true);
        // Guards the write below, which reads 512 bytes from enc; a failed openssl run can leave
        // it empty.
        ASSERT_EQ(enc.size(), 512u);
        ASSERT_EQ(pwrite(fd_, enc.data(), 512, (off_t)(payload + sectors[i] * 512)), 512);
    }

    Container c;
    c.fd = fd_;
    OpenOpts opts(Y_CRYPTO_BLOCK_FORMAT_LUKS, "cspw");
    BlockPtr b(ycrypto_block_open(opts.get(), nullptr, Container::read_cb, &c, 0,
                                  &error_abort));
    EXPECT_EQ(ycrypto_block_get_payload_offset(b.get()), payload);
    EXPECT_EQ(ycrypto_block_get_kdf_hash(b.get()), s.hash);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(sectors[i]);
        Bytes buf(512);
        ASSERT_EQ(pread(fd_, buf.data(), 512, (off_t)(payload + sectors[i] * 512)), 512);
        // Takes the offset within the payload, while the pread above needs the position in the
        // file.
        ASSERT_EQ(ycrypto_block_decrypt(b.get(), sectors[i] * 512, buf.data(), 512,
                                        &error_abort),
                  0);
        EXPECT_EQ(buf, Bytes(plain.begin() + i * 512, plain.begin() + (i + 1) * 512));
    }
    InfoPtr info(ycrypto_block_get_info(b.get(), &error_abort));
    EXPECT_EQ(info->u.luks.cipher_alg, s.cipher);
    EXPECT_EQ(info->u.luks.cipher_mode, s.mode);
    EXPECT_EQ(info->u.luks.ivgen_alg, s.ivgen);
    EXPECT_EQ(info->u.luks.master_key_iters, std::stoll(m["MK iterations"]));
    EXPECT_EQ(info->u.luks.uuid, m["UUID"]);

    UserObject wrong;
    ASSERT_EQ(make_secret(wrong, "cswrong", "not the passphrase"), "");
    OpenOpts bad(Y_CRYPTO_BLOCK_FORMAT_LUKS, "cswrong");
    Error *err = nullptr;
    // The volume is the one opened above, so the passphrase alone causes this failure. The error
    // is collected in err, as error_abort would end the process.
    EXPECT_EQ(ycrypto_block_open(bad.get(), nullptr, Container::read_cb, &c, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
}

// Test names may hold only letters, digits and underscores, so the rows carry their own names;
// strings such as aes-xts-plain64 would be refused.
INSTANTIATE_TEST_SUITE_P(Schemes, LuksCryptsetup, testing::ValuesIn(schemes),
                         [](const testing::TestParamInfo<Scheme> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
