/*
 * qcow version 1 images: creation layout, header checks, probing, reads and
 * writes (against a model of the guest disk, and against 7-Zip extracting
 * the image), compressed clusters, the legacy AES scheme, backing files,
 * block status, emptying and hostile table entries.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include "block/aio.h"
#include "common/block_image.h"
#include "common/run_tool.h"
#include "crypto-block/crypto-block-test.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

uint64_t be64(const Bytes &b, size_t off)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = v << 8 | b[off + (size_t)i];
    }
    return v;
}

uint32_t be32(const Bytes &b, size_t off)
{
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 |
           b[off + 3];
}

void put_be64(Bytes &b, size_t off, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8) {
        b[off + (size_t)i] = (uint8_t)v;
    }
}

void put_be32(Bytes &b, size_t off, uint32_t v)
{
    for (int i = 3; i >= 0; i--, v >>= 8) {
        b[off + (size_t)i] = (uint8_t)v;
    }
}

Bytes pattern(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b) {
        x = (uint8_t)g();
    }
    return b;
}

bool have_7zz()
{
    return system("command -v 7zz >/dev/null 2>&1") == 0;
}

#define REQUIRE_7ZZ()                                                                      \
    do {                                                                                   \
        if (!have_7zz()) {                                                                 \
            const char *ci = getenv("CI");                                                 \
            if (ci && strcmp(ci, "true") == 0) {                                           \
                FAIL() << "7zz (Debian package 7zip) is required under CI";                \
            }                                                                              \
            GTEST_SKIP() << "7zz not installed";                                           \
        }                                                                                  \
    } while (0)

/* One 512-byte sector of the legacy scheme decrypted by openssl:
 * AES-128-CBC under the zero-padded password, IV = the little-endian
 * sector number. */
Bytes openssl_decrypt_sector(const std::string &dir, const std::string &password,
                             uint64_t sector, const Bytes &in)
{
    Bytes key(16, 0), iv(16, 0);
    std::copy(password.begin(), password.begin() + (long)MIN(password.size(), 16u), key.begin());
    for (int i = 0; i < 8; i++) {
        iv[(size_t)i] = (uint8_t)(sector >> (8 * i));
    }
    const std::string inpath = dir + "/ssl-in", outpath = dir + "/ssl-out";
    spit(inpath, in);
    testtool::Tool t = testtool::run_tool(
        {"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", cbtest::to_hex(key.data(), 16),
         "-iv", cbtest::to_hex(iv.data(), 16), "-in", inpath, "-out", outpath});
    EXPECT_EQ(t.status, 0) << t.out;
    return slurp(outpath);
}

class Qcow1Test : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("qcow");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("qcow1-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }
    std::string create(const std::string &file, const std::string &text)
    {
        return testimg::create_image(drv, file, text);
    }
    BlockBackend *open(const std::string &file, int flags = BDRV_O_READ_WRITE,
                       std::string *msg = nullptr, YDict *options = nullptr)
    {
        return testimg::open_backend(file, "qcow", flags, msg, options);
    }
    /* The open's error text for the image bytes b ("" when it opened). */
    std::string open_error(const Bytes &b)
    {
        const std::string p = path("hostile.qcow");
        spit(p, b);
        std::string msg;
        BlockBackend *blk = open(p, 0, &msg);
        if (blk) {
            blk_unref(blk);
            return "";
        }
        return msg;
    }
    /* 7-Zip's view of the guest disk of image p. */
    Bytes extract(const std::string &p)
    {
        const std::string raw = p + ".raw";
        const std::string cmd = "7zz x -so '" + p + "' > '" + raw + "' 2>/dev/null";
        EXPECT_EQ(system(cmd.c_str()), 0);
        Bytes got = slurp(raw);
        unlink(raw.c_str());
        return got;
    }
};

/* A new image is laid out as the format's writers lay it out. */
TEST_F(Qcow1Test, CreationLayout)
{
    struct Case {
        const char *opts;
        uint8_t cluster_bits, l2_bits;
        uint64_t backing_offset;
        uint32_t backing_size;
        uint64_t l1_offset;
        uint64_t file_size;
    } cases[] = {
        /* 512 L1 entries of 4 KiB-cluster, 512-entry L2 tables. */
        {"size=1G", 12, 9, 0, 0, 48, 48 + 4096},
        /* 8 characters of name at 48, the L1 table at 56. */
        {"size=1G,backing_file=base.img", 9, 12, 48, 8, 56, 56 + 4096},
        /* A virtual FAT backing file is not recorded, but keeps the geometry. */
        {"size=1G,backing_file=fat:", 9, 12, 0, 0, 48, 48 + 4096},
        /* Sizes are rounded up to whole sectors; one L1 entry. */
        {"size=1000", 12, 9, 0, 0, 48, 48 + 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string p = path("new.qcow");
        ASSERT_EQ(create(p, c.opts), "");
        const Bytes b = slurp(p);
        /* The file protocol completes the last sector of the file. */
        ASSERT_EQ(b.size(), ROUND_UP(c.file_size, 512));
        EXPECT_EQ(be32(b, 0), 0x514649fbu);
        EXPECT_EQ(be32(b, 4), 1u);
        EXPECT_EQ(be64(b, 8), c.backing_offset);
        EXPECT_EQ(be32(b, 16), c.backing_size);
        EXPECT_EQ(b[32], c.cluster_bits);
        EXPECT_EQ(b[33], c.l2_bits);
        EXPECT_EQ(be32(b, 36), 0u);
        EXPECT_EQ(be64(b, 40), c.l1_offset);
        if (c.backing_size) {
            EXPECT_EQ(std::string((const char *)&b[48], c.backing_size), "base.img");
        }
        for (size_t i = (size_t)c.l1_offset; i < b.size(); i++) {
            ASSERT_EQ(b[i], 0) << "at " << i;
        }
        unlink(p.c_str());
    }
    EXPECT_EQ(be64(slurp((create(path("r.qcow"), "size=1000"), path("r.qcow"))), 24), 1024u);

    EXPECT_EQ(create(path("zero.qcow"), "size=0"),
              "Image size is too small, cannot be zero length");
    EXPECT_NE(create(path("both.qcow"), "size=1M,encryption=on,encrypt.format=aes"), "");
}

/* The header's fields are checked before anything is sized from them. */
TEST_F(Qcow1Test, HeaderChecks)
{
    ASSERT_EQ(create(path("good.qcow"), "size=64M"), "");
    const Bytes good = slurp(path("good.qcow"));
    struct Case {
        const char *what;
        size_t off;
        int width; /* 1, 4 or 8 bytes */
        uint64_t value;
        const char *msg;
    } cases[] = {
        {"magic", 0, 4, 0x514649fa, "Image not in qcow format"},
        {"version", 4, 4, 2, "Unsupported qcow version 2"},
        {"size", 24, 8, 1, "Image size is too small (must be at least 2 bytes)"},
        {"cluster_bits 17", 32, 1, 17, "Cluster size must be between 512 and 64k"},
        {"cluster_bits 8", 32, 1, 8, "Cluster size must be between 512 and 64k"},
        {"l2_bits 5", 33, 1, 5, "L2 table size must be between 512 and 64k"},
        {"l2_bits 14", 33, 1, 14, "L2 table size must be between 512 and 64k"},
        {"crypt_method", 36, 4, 2, "invalid encryption method in qcow header"},
        {"size near 2^64", 24, 8, ~0ull - 100, "Image too large"},
        {"L1 over 2^28 entries", 24, 8, 1ull << 50, "Image too large"},
        {"L1 past the file", 24, 8, 1ull << 40,
         "The L1 table lies beyond the end of the image file"},
        {"L1 offset past the file", 40, 8, 1ull << 40,
         "The L1 table lies beyond the end of the image file"},
        {"L1 offset wraps", 40, 8, ~0ull - 7,
         "The L1 table lies beyond the end of the image file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        if (c.width == 1) {
            b[c.off] = (uint8_t)c.value;
        } else if (c.width == 4) {
            put_be32(b, c.off, (uint32_t)c.value);
        } else {
            put_be64(b, c.off, c.value);
        }
        EXPECT_EQ(open_error(b), c.msg);
    }
    Bytes b = good;
    put_be64(b, 8, 48);
    put_be32(b, 16, 300);
    EXPECT_EQ(open_error(b), "Backing file name too long");
    EXPECT_EQ(open_error(good), "");
}

/* Opened without a driver name, a qcow image finds its driver by magic. */
TEST_F(Qcow1Test, ProbedByMagic)
{
    ASSERT_EQ(create(path("p.qcow"), "size=1M"), "");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(path("p.qcow").c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(bdrv_get_format_name(bs), "qcow");
    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 4096);
    bdrv_unref(bs);

    Bytes h(48, 0);
    put_be32(h, 0, 0x514649fb);
    put_be32(h, 4, 1);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 48, "x"), 100);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 47, "x"), 0);
    put_be32(h, 4, 2);
    EXPECT_EQ(drv->bdrv_probe(h.data(), 48, "x"), 0);
}

/*
 * Writes of every shape over many L2 tables (more than the 16 that the
 * cache holds), read back after a reopen against a model of the disk, with
 * and without compressed clusters. 7-Zip extracts the plain image byte for
 * byte; it refuses version 1 images that hold compressed clusters
 * ("Unsupported method"), so those are checked byte by byte in
 * CompressedClusters instead.
 */
TEST_F(Qcow1Test, WritesReadBackAndExtractIdentically)
{
    REQUIRE_7ZZ();
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "with compressed clusters" : "plain");
        const uint64_t size = 48ull << 20; /* 24 L2 tables of 2 MiB */
        const std::string p = path("rw.qcow");
        ASSERT_EQ(create(p, "size=48M"), "");
        Bytes model(size, 0);
        BlockBackend *blk = open(p);
        ASSERT_NE(blk, nullptr);
        std::mt19937 g(7);
        for (int i = 0; i < 60; i++) {
            const uint64_t off = (g() % (size / 512 - 64)) * 512;
            const Bytes d = pattern((1 + g() % 40) * 512, (unsigned)i);
            ASSERT_EQ(blk_pwrite(blk, (int64_t)off, d.data(), (int)d.size(), (BdrvRequestFlags)0),
                      (int)d.size());
            std::copy(d.begin(), d.end(), model.begin() + (long)off);
        }
        if (compressed) {
            /* Compressible clusters at fresh places, one of them partly
             * rewritten afterwards, and the last cluster of the disk. */
            for (uint64_t c : {(uint64_t)1000, (uint64_t)5000, (uint64_t)9000, size / 4096 - 1}) {
                Bytes d(4096);
                for (size_t i = 0; i < d.size(); i++) {
                    d[i] = (uint8_t)("compressed qcow cluster "[i % 24] + c);
                }
                ASSERT_EQ(blk_pwrite_compressed(blk, (int64_t)(c * 4096), d.data(), 4096), 0);
                std::copy(d.begin(), d.end(), model.begin() + (long)(c * 4096));
            }
            const Bytes d = pattern(512, 99);
            ASSERT_EQ(blk_pwrite(blk, 5000 * 4096 + 1024, d.data(), 512, (BdrvRequestFlags)0), 512);
            std::copy(d.begin(), d.end(), model.begin() + 5000 * 4096 + 1024);
        }
        blk_unref(blk);

        blk = open(p, 0);
        ASSERT_NE(blk, nullptr);
        Bytes got(size);
        for (uint64_t off = 0; off < size; off += 1 << 20) {
            ASSERT_EQ(blk_pread(blk, (int64_t)off, got.data() + off, 1 << 20), 1 << 20);
        }
        blk_unref(blk);
        EXPECT_TRUE(got == model);
        if (!compressed) {
            EXPECT_TRUE(extract(p) == model);
        }
        unlink(p.c_str());
    }
}

/* Compressed clusters: layout of the descriptor, the move of a cluster
 * written in part, and the requests that are refused or redirected. */
TEST_F(Qcow1Test, CompressedClusters)
{
    const std::string p = path("c.qcow");
    ASSERT_EQ(create(p, "size=1M"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const size_t before = slurp(p).size();

    const Bytes zeros(4096, 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 8192, zeros.data(), 4096), 0);
    Bytes b = slurp(p);
    /* An L2 table (one cluster, rounded up), then a few deflated bytes. */
    const uint64_t l2 = be64(b, 48);
    EXPECT_EQ(l2, ROUND_UP(before, 4096));
    const uint64_t desc = be64(b, l2 + 2 * 8);
    EXPECT_TRUE(desc >> 63);
    const uint64_t coff = desc & ((1ull << 51) - 1);
    const uint64_t csize = (desc >> 51) & 4095;
    EXPECT_EQ(coff, l2 + 4096);
    EXPECT_GT(csize, 0u);
    EXPECT_LT(csize, 64u);
    /* The file protocol completes the last sector. */
    EXPECT_EQ(b.size(), ROUND_UP(coff + csize, 512));
    {
        /* The bytes are a raw deflate stream of the cluster. */
        Bytes out(4096, 0xee);
        z_stream strm = {};
        ASSERT_EQ(inflateInit2(&strm, -12), Z_OK);
        strm.next_in = const_cast<uint8_t *>(&b[coff]);
        strm.avail_in = (uInt)csize;
        strm.next_out = out.data();
        strm.avail_out = (uInt)out.size();
        EXPECT_EQ(inflate(&strm, Z_FINISH), Z_STREAM_END);
        inflateEnd(&strm);
        EXPECT_EQ(strm.avail_out, 0u);
        EXPECT_EQ(out, zeros);
    }

    Bytes got(4096, 0xee);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    EXPECT_TRUE(got == zeros);

    /* One sector into it: a new normal cluster that keeps the others. */
    const Bytes sec = pattern(512, 1);
    ASSERT_EQ(blk_pwrite(blk, 8192 + 1536, sec.data(), 512, (BdrvRequestFlags)0), 512);
    b = slurp(p);
    const uint64_t moved = be64(b, l2 + 2 * 8);
    EXPECT_EQ(moved >> 63, 0u);
    EXPECT_EQ(moved, ROUND_UP(coff + csize, 4096));
    EXPECT_EQ(slurp(p).size(), moved + 4096);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    Bytes want = zeros;
    std::copy(sec.begin(), sec.end(), want.begin() + 1536);
    EXPECT_TRUE(got == want);

    /* A compressed write over that allocated cluster keeps the data right
     * (written in place, not as a descriptor over the old cluster). */
    Bytes text(4096);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = (uint8_t)"abcdefgh"[i % 8];
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 8192, text.data(), 4096), 0);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    EXPECT_TRUE(got == text);
    EXPECT_EQ(be64(slurp(p), l2 + 2 * 8), moved);

    /* Incompressible data is stored as a normal cluster. */
    const Bytes noise = pattern(4096, 2);
    ASSERT_EQ(blk_pwrite_compressed(blk, 16384, noise.data(), 4096), 0);
    EXPECT_EQ(be64(slurp(p), l2 + 4 * 8) >> 63, 0u);
    ASSERT_EQ(blk_pread(blk, 16384, got.data(), 4096), 4096);
    EXPECT_TRUE(got == noise);

    /* Shorter than a cluster, but not ending at the end of the disk. */
    EXPECT_EQ(blk_pwrite_compressed(blk, 32768, text.data(), 1024), -EINVAL);
    blk_unref(blk);

    /* A disk whose last cluster is short takes a short compressed write. */
    ASSERT_EQ(create(p, "size=5K"), "");
    blk = open(p);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite_compressed(blk, 4096, text.data(), 1024), 0);
    ASSERT_EQ(blk_pread(blk, 4096, got.data(), 1024), 1024);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, text.begin()));
    blk_unref(blk);
}

/* The legacy AES scheme: data reaches the file encrypted, a partial
 * cluster's other sectors hold encrypted zeros, a key is needed to read,
 * and the image says it is encrypted. */
TEST_F(Qcow1Test, LegacyEncryption)
{
    cbtest::UserObject secret;
    ASSERT_EQ(cbtest::make_secret(secret, "qsec", "twelve chars"), "");
    const std::string p = path("e.qcow");
    /* The legacy option says the same as the new one. */
    ASSERT_EQ(create(path("legacy.qcow"), "size=1M,encryption=on,encrypt.key-secret=qsec"), "");
    EXPECT_EQ(be32(slurp(path("legacy.qcow")), 36), 1u);
    ASSERT_EQ(create(p, "size=1M,encrypt.format=aes,encrypt.key-secret=qsec"), "");
    EXPECT_EQ(be32(slurp(p), 36), 1u);
    auto keyed = [] {
        YDict *o = ydict_new();
        ydict_put_str(o, "encrypt.key-secret", "qsec");
        return o;
    };

    BlockBackend *blk = open(p, BDRV_O_READ_WRITE, nullptr, keyed());
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(bdrv_is_encrypted(blk_bs(blk)));
    Bytes sec(512);
    for (size_t i = 0; i < sec.size(); i++) {
        sec[i] = (uint8_t)"plain text sector "[i % 18];
    }
    const Bytes copy = sec;
    ASSERT_EQ(blk_pwrite(blk, 4096 + 3 * 512, sec.data(), 512, (BdrvRequestFlags)0), 512);
    EXPECT_TRUE(sec == copy) << "the caller's buffer was changed";
    blk_unref(blk);

    const Bytes b = slurp(p);
    const uint64_t l2 = be64(b, 48);
    const uint64_t data = be64(b, l2 + 8);
    ASSERT_EQ(b.size(), data + 4096);
    /* An independent decryption: the written sector and seven sectors of
     * encrypted zeros, each under its own guest sector number. */
    for (int i = 0; i < 8; i++) {
        const Bytes s(b.begin() + (long)(data + (uint64_t)i * 512),
                      b.begin() + (long)(data + (uint64_t)i * 512 + 512));
        EXPECT_NE(s, Bytes(512, 0)) << "sector " << i << " is not encrypted";
        EXPECT_NE(s, copy) << "sector " << i << " is in the clear";
        EXPECT_EQ(openssl_decrypt_sector(dir, "twelve chars", 8 + (uint64_t)i, s),
                  i == 3 ? copy : Bytes(512, 0))
            << "sector " << i;
    }

    blk = open(p, 0, nullptr, keyed());
    ASSERT_NE(blk, nullptr);
    /* Encrypted clusters have data but no offset worth mapping. */
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 4096, 4096, &pnum, &map, &file) &
                  (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID),
              BDRV_BLOCK_HAS_DATA);
    Bytes got(4096);
    ASSERT_EQ(blk_pread(blk, 4096, got.data(), 4096), 4096);
    Bytes want(4096, 0);
    std::copy(copy.begin(), copy.end(), want.begin() + 3 * 512);
    EXPECT_TRUE(got == want);
    /* Compressed writes on an encrypted image stay encrypted. */
    blk_unref(blk);
    blk = open(p, BDRV_O_READ_WRITE, nullptr, keyed());
    ASSERT_NE(blk, nullptr);
    const Bytes zeros(4096, 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 65536, zeros.data(), 4096), 0);
    ASSERT_EQ(blk_pread(blk, 65536, got.data(), 4096), 4096);
    EXPECT_TRUE(got == zeros);
    EXPECT_EQ(be64(slurp(p), l2 + 16 * 8) >> 63, 0u);
    blk_unref(blk);

    std::string msg;
    EXPECT_EQ(open(p, 0, &msg), nullptr);
    EXPECT_NE(msg.find("key-secret"), std::string::npos) << msg;
    YDict *o = keyed();
    ydict_put_str(o, "encrypt.format", "luks");
    EXPECT_EQ(open(p, 0, &msg, o), nullptr);
    EXPECT_EQ(msg, "Header reported 'aes' encryption format but options specify 'luks'");

    ASSERT_EQ(create(path("plain.qcow"), "size=1M"), "");
    o = ydict_new();
    ydict_put_str(o, "encrypt.format", "aes");
    EXPECT_EQ(open(path("plain.qcow"), 0, &msg, o), nullptr);
    EXPECT_EQ(msg, "No encryption in image header, but options specified format 'aes'");
}

/* Unallocated clusters read from the backing file; written ones do not. */
TEST_F(Qcow1Test, BackingFile)
{
    const std::string base = path("base.raw");
    const Bytes bdata = pattern(1 << 20, 5);
    spit(base, bdata);
    const std::string p = path("top.qcow");
    ASSERT_EQ(create(p, "size=1M,backing_file=" + base), "");
    YDict *o = ydict_new();
    ydict_put_str(o, "backing.driver", "raw");
    BlockBackend *blk = open(p, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(1024, 6);
    ASSERT_EQ(blk_pwrite(blk, 700 * 512, d.data(), 1024, (BdrvRequestFlags)0), 1024);
    Bytes got(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.data(), 1 << 20), 1 << 20);
    Bytes want = bdata;
    std::copy(d.begin(), d.end(), want.begin() + 700 * 512);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(slurp(base), bdata);

    /* Block status: allocated sectors map into the file, others are not ours. */
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int ret = bdrv_block_status(blk_bs(blk), 700 * 512, 4096, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID),
              BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 512);
    const Bytes img = slurp(p);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 512, img.begin() + map));
    blk_unref(blk);
}

/* An image made elsewhere with 4 KiB clusters over a backing file: a
 * sector written into an unallocated cluster leaves the cluster's other
 * sectors reading what the backing file holds. */
TEST_F(Qcow1Test, PartialClusterOverBackingKeepsBackingData)
{
    const std::string base = path("base.raw");
    const Bytes bdata = pattern(64 << 10, 12);
    spit(base, bdata);
    const std::string p = path("big.qcow");
    ASSERT_EQ(create(p, "size=64K,backing_file=" + base), "");
    Bytes img = slurp(p);
    img[32] = 12; /* 4 KiB clusters, 512-entry L2 tables: the same L1 */
    img[33] = 9;
    spit(p, img);
    YDict *o = ydict_new();
    ydict_put_str(o, "backing.driver", "raw");
    BlockBackend *blk = open(p, BDRV_O_READ_WRITE, nullptr, o);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(512, 13);
    ASSERT_EQ(blk_pwrite(blk, 8192 + 1024, d.data(), 512, (BdrvRequestFlags)0), 512);
    Bytes want(bdata.begin() + 8192, bdata.begin() + 12288);
    std::copy(d.begin(), d.end(), want.begin() + 1024);
    Bytes got(4096);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    EXPECT_EQ(got, want);
    blk_unref(blk);
    /* The copy is in the image itself, not read through at each read. */
    o = ydict_new();
    ydict_put_null(o, "backing");
    blk = open(p, 0, nullptr, o);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    EXPECT_EQ(got, want);
    blk_unref(blk);
}

/* Emptying drops every cluster and the file shrinks to header and L1. */
TEST_F(Qcow1Test, MakeEmpty)
{
    const std::string p = path("m.qcow");
    ASSERT_EQ(create(p, "size=8M"), "");
    const size_t created = slurp(p).size();
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(65536, 3);
    ASSERT_EQ(blk_pwrite(blk, 4096, d.data(), 65536, (BdrvRequestFlags)0), 65536);
    ASSERT_EQ(blk_pwrite_compressed(blk, 1 << 20, Bytes(4096, 0).data(), 4096), 0);
    BlockDriverState *bs = blk_bs(blk);
    ASSERT_EQ(bs->drv->bdrv_make_empty(bs), 0);
    EXPECT_EQ(slurp(p).size(), 48u + 4 * 8);
    EXPECT_LE(48u + 4 * 8, created);
    Bytes got(65536, 1);
    ASSERT_EQ(blk_pread(blk, 4096, got.data(), 65536), 65536);
    EXPECT_EQ(got, Bytes(65536, 0));
    /* New data lands again and reads back. */
    ASSERT_EQ(blk_pwrite(blk, 8192, d.data(), 4096, (BdrvRequestFlags)0), 4096);
    ASSERT_EQ(blk_pread(blk, 8192, got.data(), 4096), 4096);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 4096, got.begin()));
    blk_unref(blk);
}

/* Table entries from the file that point past its end are refused with
 * -EIO instead of growing the file or mapping garbage. */
TEST_F(Qcow1Test, HostileEntries)
{
    const std::string p = path("h.qcow");
    ASSERT_EQ(create(p, "size=4M"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 4);
    ASSERT_EQ(blk_pwrite(blk, 0, d.data(), 4096, (BdrvRequestFlags)0), 4096);
    blk_unref(blk);
    const Bytes good = slurp(p);
    const uint64_t l2 = be64(good, 48);

    struct Case {
        const char *what;
        size_t off;
        uint64_t value;
        uint64_t guest;
        int read_ret; /* the read's result */
    } cases[] = {
        {"data cluster past the end", l2, 1ull << 40, 0, 4096},
        {"unaligned data cluster", l2, l2 + 4096 + 100, 0, -EIO},
        {"L2 table past the end", 48, 1ull << 40, 0, -EIO},
        {"L2 table far out", 48 + 8, ~0ull - 4096, 2 << 20, -EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        put_be64(b, c.off, c.value);
        spit(p, b);
        blk = open(p);
        ASSERT_NE(blk, nullptr);
        Bytes got(4096);
        EXPECT_EQ(blk_pread(blk, (int64_t)c.guest, got.data(), 4096), c.read_ret);
        EXPECT_EQ(blk_pwrite(blk, (int64_t)c.guest, d.data(), 4096, (BdrvRequestFlags)0), -EIO);
        blk_unref(blk);
        EXPECT_EQ(slurp(p).size(), good.size());
    }
}

/* What a test of an image at the largest size needs of the host, or "" when
 * it has it: memory for a 2 GiB L1 table, a file system that keeps holes,
 * and room for the 2 GiB table once emptying writes it out. */
std::string host_lacks_room_for_largest_image(const std::string &dir)
{
    uint64_t avail_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        if (key == "MemAvailable:") {
            meminfo >> avail_kib;
            break;
        }
    }
    if (avail_kib < (5ull << 20)) {
        return "less than 5 GiB of memory available";
    }
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0 || (uint64_t)vfs.f_bavail * vfs.f_frsize < (6ull << 30)) {
        return "less than 6 GiB free in the scratch folder";
    }
    const std::string probe = dir + "/sparse-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR, 0600);
    struct stat st = {};
    const bool sparse = fd >= 0 && ftruncate(fd, 1ll << 30) == 0 && fstat(fd, &st) == 0 &&
                        st.st_blocks * 512 < (1 << 20);
    if (fd >= 0) {
        close(fd);
    }
    unlink(probe.c_str());
    return sparse ? "" : "the scratch file system does not keep holes";
}

int64_t allocated_bytes(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
}

/*
 * The largest image the format allows (2^28 - 1 L1 entries of 2 MiB): its
 * 2 GiB L1 table is more than one request, so it is read, written and
 * zeroed in pieces. Created sparse, written at its last byte, reopened,
 * emptied (the file then holds a zero table); one sector more is refused at
 * creation.
 */
TEST_F(Qcow1Test, LargestImage)
{
    const std::string note = host_lacks_room_for_largest_image(dir);
    if (!note.empty()) {
        GTEST_SKIP() << note;
    }
    const uint64_t l1_entries = (1ull << 28) - 1;
    const uint64_t size = l1_entries << 21;
    const uint64_t file_size = ROUND_UP(48 + l1_entries * 8, 512);
    const std::string p = path("big.qcow");
    EXPECT_EQ(create(path("over.qcow"), "size=" + std::to_string(size + 512)), "Image too large");
    ASSERT_EQ(create(p, "size=" + std::to_string(size)), "");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, file_size);
    EXPECT_LT(allocated_bytes(p), 1 << 20);

    std::string msg;
    BlockBackend *blk = open(p, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(blk_getlength(blk), (int64_t)size);
    const uint8_t last = 0x5a;
    ASSERT_EQ(blk_pwrite(blk, (int64_t)size - 1, &last, 1, (BdrvRequestFlags)0), 1);
    blk_unref(blk);
    /* The table entry of the last 2 MiB, as the file holds it. */
    auto last_l1_entry = [&] {
        Bytes e(8);
        std::ifstream in(p, std::ios::binary);
        in.seekg((std::streamoff)(48 + (l1_entries - 1) * 8));
        in.read((char *)e.data(), 8);
        return be64(e, 0);
    };
    EXPECT_EQ(last_l1_entry(), ROUND_UP(file_size, 4096)); /* the first cluster after it */

    blk = open(p, BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    Bytes want(4096, 0), got(4096, 1);
    want.back() = last;
    ASSERT_EQ(blk_pread(blk, (int64_t)size - 4096, got.data(), 4096), 4096);
    EXPECT_EQ(got, want);
    ASSERT_EQ(blk_pread(blk, 0, got.data(), 4096), 4096);
    EXPECT_EQ(got, Bytes(4096, 0));

    BlockDriverState *bs = blk_bs(blk);
    ASSERT_EQ(bs->drv->bdrv_make_empty(bs), 0);
    ASSERT_EQ(blk_pread(blk, (int64_t)size - 4096, got.data(), 4096), 4096);
    EXPECT_EQ(got, Bytes(4096, 0));
    blk_unref(blk);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 48 + l1_entries * 8);
    EXPECT_EQ(last_l1_entry(), 0u);
}

} // namespace

namespace {

void aio_done(void *opaque, int ret)
{
    *(int *)opaque = ret;
}

/* Vectors of several elements go through one bounce buffer each way. */
TEST_F(Qcow1Test, ScatteredVectors)
{
    const std::string p = path("v.qcow");
    ASSERT_EQ(create(p, "size=1M"), "");
    BlockBackend *blk = open(p);
    ASSERT_NE(blk, nullptr);
    const Bytes d = pattern(4096, 9);
    Bytes a(d.begin(), d.begin() + 1000), b(d.begin() + 1000, d.begin() + 1024),
        c(d.begin() + 1024, d.end());
    struct iovec wiov[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    YVORIOVector wv;
    yvor_iovec_init_external(&wv, wiov, 3);
    int ret = 1;
    blk_aio_pwritev(blk, 4096 - 1024, &wv, (BdrvRequestFlags)0, aio_done, &ret);
    while (ret == 1) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    ASSERT_EQ(ret, 0);

    Bytes x(3000, 0), y(1096, 0);
    struct iovec riov[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
    YVORIOVector rv;
    yvor_iovec_init_external(&rv, riov, 2);
    ret = 1;
    blk_aio_preadv(blk, 4096 - 1024, &rv, (BdrvRequestFlags)0, aio_done, &ret);
    while (ret == 1) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    ASSERT_EQ(ret, 0);
    x.insert(x.end(), y.begin(), y.end());
    EXPECT_EQ(x, d);
    blk_unref(blk);
}

} // namespace
