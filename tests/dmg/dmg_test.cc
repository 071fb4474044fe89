/*
 * The "dmg" driver: probing by name, the trailer search and its checks,
 * chunk-table limits, reads of raw, zero, zlib and bzip2 chunks from an
 * XML property list or a resource fork, damaged chunks and gaps, and the
 * independent readers 7zz and dmg2img agreeing byte for byte with our
 * reads of the images these tests build.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "common/format_test_util.h"

namespace {

using fmttest::Bytes;
using fmttest::pattern;
using fmttest::put_be;

/* ZERO is the "ignore" type, ZERO_FILL the zero-fill type: both store nothing. */
constexpr uint32_t ZERO_FILL = 0, RAW = 1, ZERO = 2, ZLIB = 0x80000005u, BZIP2 = 0x80000006u,
                   END = 0xFFFFFFFFu;

struct Chunk {
    uint32_t type;
    uint64_t sectors;
    Bytes data;              /* guest bytes (sectors × 512; ignored for the zero types) */
    int64_t stored_len = -1; /* raw: bytes stored when not all of them */
    bool as_stored = false;  /* data are the stored bytes as they are */
};

Bytes compress_zlib(const Bytes &in)
{
    uLongf len = compressBound(in.size());
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), in.size(), 6), Z_OK);
    out.resize(len);
    return out;
}

Bytes compress_bz2(const Bytes &in)
{
    unsigned len = (unsigned)(in.size() + in.size() / 100 + 600);
    Bytes out(len);
    EXPECT_EQ(BZ2_bzBuffToBuffCompress((char *)out.data(), &len, (char *)in.data(),
                                       (unsigned)in.size(), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

/* A "mish" block for chunks whose stored data start at data_off in the
 * data fork; first_sector is the block's first guest sector. */
Bytes mish_block(const std::vector<Chunk> &chunks, const std::vector<uint64_t> &offs,
                 const std::vector<uint64_t> &lens, uint64_t first_sector)
{
    uint64_t total = 0;
    for (const Chunk &c : chunks) {
        total += c.sectors;
    }
    Bytes m(204 + 40 * (chunks.size() + 1), 0);
    put_be(m, 0, 4, 0x6d697368);
    put_be(m, 4, 4, 1);
    put_be(m, 8, 8, first_sector);
    put_be(m, 16, 8, total);
    put_be(m, 200, 4, chunks.size() + 1);
    uint64_t sector = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
        const size_t e = 204 + 40 * i;
        put_be(m, e, 4, chunks[i].type);
        put_be(m, e + 8, 8, sector);
        put_be(m, e + 16, 8, chunks[i].sectors);
        put_be(m, e + 24, 8, offs[i]);
        put_be(m, e + 32, 8, lens[i]);
        sector += chunks[i].sectors;
    }
    const size_t e = 204 + 40 * chunks.size();
    put_be(m, e, 4, END);
    put_be(m, e + 8, 8, sector);
    return m;
}

struct Image {
    Bytes file;
    Bytes guest; /* what a reader should see */
};

/* A DMG image: the data fork, the chunk table (one "mish" block per entry
 * of `blocks`) as an XML property list or a resource fork, then the trailer. */
Image build_dmg(const std::vector<std::vector<Chunk>> &blocks, bool rsrc = false,
                const std::vector<Bytes> &extra_mish = {})
{
    Image img;
    std::vector<Bytes> mishes;
    uint64_t first_sector = 0;
    for (const auto &chunks : blocks) {
        std::vector<uint64_t> offs, lens;
        for (const Chunk &c : chunks) {
            Bytes stored;
            if (c.as_stored) {
                stored = c.data;
            } else if (c.type == RAW) {
                stored = c.data;
                if (c.stored_len >= 0) {
                    stored.resize((size_t)c.stored_len);
                }
            } else if (c.type == ZLIB) {
                stored = compress_zlib(c.data);
            } else if (c.type == BZIP2) {
                stored = compress_bz2(c.data);
            }
            offs.push_back(img.file.size());
            lens.push_back(stored.size());
            img.file.insert(img.file.end(), stored.begin(), stored.end());
            if (c.sectors > (1u << 20)) {
                /* Too large to keep: the test reads such images in places. */
            } else if (c.type == ZERO || c.type == ZERO_FILL) {
                img.guest.resize(img.guest.size() + c.sectors * 512, 0);
            } else if (c.as_stored) {
                img.guest.resize(img.guest.size() + c.sectors * 512, 0);
            } else {
                Bytes g = c.data;
                if (c.type == RAW && c.stored_len >= 0) {
                    std::fill(g.begin() + c.stored_len, g.end(), 0);
                }
                img.guest.insert(img.guest.end(), g.begin(), g.end());
            }
        }
        mishes.push_back(mish_block(chunks, offs, lens, first_sector));
        for (const Chunk &c : chunks) {
            first_sector += c.sectors;
        }
    }
    mishes.insert(mishes.end(), extra_mish.begin(), extra_mish.end());
    const uint64_t data_len = img.file.size();

    uint64_t rsrc_off = 0, rsrc_len = 0, xml_off = 0, xml_len = 0;
    if (rsrc) {
        Bytes fork(256, 0);
        for (const Bytes &m : mishes) {
            Bytes len(4);
            put_be(len, 0, 4, m.size());
            fork.insert(fork.end(), len.begin(), len.end());
            fork.insert(fork.end(), m.begin(), m.end());
        }
        put_be(fork, 0, 4, 256);
        put_be(fork, 8, 4, fork.size() - 256);
        rsrc_off = img.file.size();
        rsrc_len = fork.size();
        img.file.insert(img.file.end(), fork.begin(), fork.end());
    } else {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n"
                          "\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n";
        for (size_t i = 0; i < mishes.size(); i++) {
            g_autofree char *b64 = g_base64_encode(mishes[i].data(), mishes[i].size());
            xml += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
                   "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>part " + std::to_string(i) +
                   "</string>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t" + b64 +
                   "\n\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" +
                   std::to_string((int)i - 1) + "</string>\n\t\t\t\t<key>Name</key>\n"
                   "\t\t\t\t<string>part " + std::to_string(i) + "</string>\n\t\t\t</dict>\n";
        }
        xml += "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
        xml_off = img.file.size();
        xml_len = xml.size();
        img.file.insert(img.file.end(), xml.begin(), xml.end());
    }

    Bytes koly(512, 0);
    memcpy(koly.data(), "koly", 4);
    put_be(koly, 4, 4, 4);
    put_be(koly, 8, 4, 512);
    put_be(koly, 12, 4, 1);
    put_be(koly, 0x18, 8, 0);
    put_be(koly, 0x20, 8, data_len);
    put_be(koly, 0x28, 8, rsrc_off);
    put_be(koly, 0x30, 8, rsrc_len);
    put_be(koly, 0x38, 4, 1);
    put_be(koly, 0x3C, 4, 1);
    put_be(koly, 0xD8, 8, xml_off);
    put_be(koly, 0xE0, 8, xml_len);
    put_be(koly, 0x1E8, 4, 1);
    put_be(koly, 0x1EC, 8, first_sector);
    img.file.insert(img.file.end(), koly.begin(), koly.end());
    return img;
}

bool have_tool(const char *name)
{
    g_autofree char *cmd = g_strdup_printf("command -v %s >/dev/null 2>&1", name);
    if (system(cmd) == 0) {
        return true;
    }
    EXPECT_NE(g_strcmp0(g_getenv("CI"), "true"), 0) << name << " is missing";
    return false;
}

/* Four chunks of every kind, 20 sectors each but the zero run. */
std::vector<Chunk> every_kind(int seed)
{
    return {{ZLIB, 20, pattern(20 * 512, seed)},
            {ZERO, 300, {}},
            {BZIP2, 20, pattern(20 * 512, seed + 1)},
            {RAW, 20, pattern(20 * 512, seed + 2)}};
}

class Dmg : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        drv = bdrv_find_format("dmg");
        ASSERT_NE(drv, nullptr);
        dir = testimg::make_temp_dir("dmg-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
    BlockBackend *open(const std::string &file, std::string *msg = nullptr)
    {
        return testimg::open_backend(file, "dmg", 0, msg);
    }
    BlockBackend *open_bytes(const Bytes &b, std::string *msg = nullptr)
    {
        const std::string f = path("img.dmg");
        fmttest::put_file(f, b);
        return open(f, msg);
    }
    std::string open_error(const Bytes &b)
    {
        std::string msg;
        BlockBackend *blk = open_bytes(b, &msg);
        EXPECT_EQ(blk, nullptr);
        blk_unref(blk);
        return msg;
    }
};

TEST_F(Dmg, ProbeByName)
{
    const uint8_t buf[16] = {};
    EXPECT_EQ(drv->bdrv_probe(buf, 16, "disk.dmg"), 2);
    EXPECT_EQ(drv->bdrv_probe(buf, 16, "x.dmg"), 2);
    EXPECT_EQ(drv->bdrv_probe(buf, 16, ".dmg"), 0);
    EXPECT_EQ(drv->bdrv_probe(buf, 16, "disk.DMG"), 0);
    EXPECT_EQ(drv->bdrv_probe(buf, 16, "disk.dmg.raw"), 0);
    EXPECT_EQ(drv->bdrv_probe(buf, 16, nullptr), 0);
}

/* Every kind of chunk, in one or two "mish" blocks, from a property list
 * or a resource fork; sequential and scattered reads. */
TEST_F(Dmg, ReadChunks)
{
    for (bool rsrc : {false, true}) {
        SCOPED_TRACE(rsrc);
        const Image img = build_dmg({every_kind(1), every_kind(5)}, rsrc);
        BlockBackend *blk = open_bytes(img.file);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_getlength(blk), (int64_t)img.guest.size());
        EXPECT_EQ(fmttest::must_read(blk, 0, img.guest.size()), img.guest);
        for (size_t off : {(size_t)19 * 512 + 100, (size_t)345 * 512, (size_t)1000, (size_t)0}) {
            EXPECT_EQ(fmttest::must_read(blk, (int64_t)off, 2000),
                      Bytes(img.guest.begin() + off, img.guest.begin() + off + 2000));
        }
        blk_unref(blk);
    }
}

TEST_F(Dmg, TrailerChecks)
{
    /* The file node counts whole sectors, so only an empty file is short. */
    EXPECT_EQ(open_error(Bytes()), "dmg file must be at least 512 bytes long");
    EXPECT_EQ(open_error(Bytes(4096, 0)), "Could not locate UDIF trailer in dmg file");

    const Image good = build_dmg({every_kind(1)});
    const size_t k = good.file.size() - 512;
    /* Each trailer field past its bound, and no chunk table at all. */
    struct Case {
        size_t field;
        uint64_t value;
    } cases[] = {
        {0x18, k + 1}, {0x28, k}, {0x30, k + 1}, {0xD8, k}, {0xE0, k + 1},
        {0x1EC, 1ull << 63}, {0xE0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        Bytes b = good.file;
        put_be(b, k + c.field, 8, c.value);
        std::string msg;
        BlockBackend *blk = open_bytes(b, &msg);
        EXPECT_EQ(blk, nullptr);
        blk_unref(blk);
    }
}

TEST_F(Dmg, ChunkLimits)
{
    /* A raw chunk of more than 64 MiB of sectors is refused; a zero run of
     * any size is not. */
    std::vector<Chunk> big_raw = {{RAW, 0x20001, Bytes(512, 1), 512}};
    EXPECT_EQ(open_error(build_dmg({big_raw}).file),
              "sector count 131073 for chunk 0 is larger than max (131072)");
    BlockBackend *blk = open_bytes(build_dmg({{{ZERO, 1ull << 40, {}}}}).file);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), (int64_t)(512ull << 40));
    EXPECT_EQ(fmttest::must_read(blk, 512ull << 39, 4096), Bytes(4096, 0));
    blk_unref(blk);

    /* Stored data beyond the end of the file, and a length over 64 MiB. */
    Bytes mish = mish_block({{ZLIB, 8, {}}}, {1u << 20}, {100}, 0);
    Image beyond = build_dmg({}, false, {mish});
    EXPECT_EQ(open_error(beyond.file), "chunk 0 lies beyond the end of the file");
    mish = mish_block({{ZLIB, 8, {}}}, {0}, {0x4000001}, 0);
    EXPECT_EQ(open_error(build_dmg({}, false, {mish}).file),
              "length 67108865 for chunk 0 is larger than max (67108864)");
}

/* Blocks shorter than a "mish" header are ignored: an image with no chunks
 * opens and every read of it fails. A gap in the table fails its reads. */
TEST_F(Dmg, MissingChunks)
{
    Bytes short_mish(243, 0);
    put_be(short_mish, 0, 4, 0x6d697368);
    Image img = build_dmg({}, false, {short_mish});
    Bytes b = img.file;
    put_be(b, b.size() - 512 + 0x1EC, 8, 16);
    BlockBackend *blk = open_bytes(b);
    ASSERT_NE(blk, nullptr);
    Bytes buf(512);
    EXPECT_EQ(blk_pread(blk, 0, buf.data(), 512), -EIO);
    blk_unref(blk);

    /* Sectors 8..15 are in no chunk; the table also claims 8 more at its end. */
    const Bytes d = pattern(8 * 512, 4);
    Bytes m = mish_block({{RAW, 8, {}}}, {0}, {512}, 16);
    const Image two = build_dmg({{{ZLIB, 8, d}}}, false, {m});
    b = two.file;
    put_be(b, b.size() - 512 + 0x1EC, 8, 32);
    blk = open_bytes(b);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 0, 4096), d);
    EXPECT_EQ(blk_pread(blk, 8 * 512, buf.data(), 512), -EIO);
    EXPECT_EQ(blk_pread(blk, 24 * 512, buf.data(), 512), -EIO);
    EXPECT_EQ(fmttest::must_read(blk, 16 * 512, 512), Bytes(b.begin(), b.begin() + 512));
    blk_unref(blk);
}

/* Damaged compressed chunks fail their reads only; a raw chunk that stores
 * fewer bytes than its sectors reads zeros after them. */
TEST_F(Dmg, DamagedChunks)
{
    const Bytes good = pattern(8 * 512, 6);
    Bytes partial = pattern(8 * 512, 7);
    const Image img = build_dmg({{{RAW, 8, good},
                                  {RAW, 8, partial, 700},
                                  {ZLIB, 8, compress_zlib(pattern(7 * 512, 6)), -1, true},
                                  {BZIP2, 8, Bytes(64, 0x42), -1, true},
                                  {ZLIB, 8, good}}});
    BlockBackend *blk = open_bytes(img.file);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(fmttest::must_read(blk, 0, 4096), good);
    std::fill(partial.begin() + 700, partial.end(), 0);
    EXPECT_EQ(fmttest::must_read(blk, 4096, 4096), partial);
    Bytes buf(512);
    EXPECT_EQ(blk_pread(blk, 16 * 512, buf.data(), 512), -EIO);
    EXPECT_EQ(blk_pread(blk, 24 * 512, buf.data(), 512), -EIO);
    EXPECT_EQ(fmttest::must_read(blk, 32 * 512, 4096), good);
    blk_unref(blk);
}

/* 7zz and dmg2img read the image in file f (of `parts` "mish" blocks) as
 * the bytes `ours`. */
void expect_independent_readers_agree(const std::string &dir, const std::string &f, int parts,
                                      const Bytes &ours)
{
    if (have_tool("dmg2img")) {
        const std::string out = dir + "/dmg2img.raw";
        const testtool::Tool t = testtool::run_tool({"dmg2img", "-s", f, out});
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(fmttest::file_bytes(out), ours) << t.out;
    }
    if (have_tool("7zz")) {
        const std::string outdir = dir + "/7z";
        const testtool::Tool t = testtool::run_tool({"7zz", "x", "-y", "-tdmg", "-o" + outdir, f});
        EXPECT_EQ(t.status, 0) << t.out;
        /* One file per "mish" block, in table order. */
        Bytes joined;
        for (int i = 0; i < parts; i++) {
            const std::string name = "part " + std::to_string(i);
            g_autofree char *cmd =
                g_strdup_printf("ls '%s' | grep -F '%s' | head -1", outdir.c_str(), name.c_str());
            FILE *p = popen(cmd, "r");
            ASSERT_NE(p, nullptr);
            char line[512] = {};
            const bool got = fgets(line, sizeof(line), p) != nullptr;
            pclose(p);
            ASSERT_TRUE(got) << t.out;
            line[strcspn(line, "\n")] = '\0';
            const Bytes part = fmttest::file_bytes(outdir + "/" + line);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, ours) << t.out;
        g_autofree char *rm = g_strdup_printf("rm -rf '%s'", outdir.c_str());
        EXPECT_EQ(system(rm), 0);
    }
}

/* 7zz and dmg2img read our test images; their output equals our reads. */
TEST_F(Dmg, IndependentReaders)
{
    const Image img = build_dmg({every_kind(2), {{ZLIB, 40, pattern(40 * 512, 9)}}});
    const std::string f = path("oracle.dmg");
    fmttest::put_file(f, img.file);
    BlockBackend *blk = open(f);
    ASSERT_NE(blk, nullptr);
    const Bytes ours = fmttest::must_read(blk, 0, img.guest.size());
    blk_unref(blk);
    EXPECT_EQ(ours, img.guest);
    expect_independent_readers_agree(dir, f, 2, ours);
}

/* Zero-fill chunks read as zeroes, as ignore chunks do, between chunks
 * that hold data; the independent readers agree. */
TEST_F(Dmg, ZeroFillChunksReadAsZeroes)
{
    const Image img = build_dmg({{{RAW, 8, pattern(8 * 512, 11)},
                                  {ZERO_FILL, 16, {}},
                                  {ZLIB, 8, pattern(8 * 512, 12)},
                                  {ZERO, 8, {}},
                                  {ZERO_FILL, 4, {}},
                                  {RAW, 4, pattern(4 * 512, 13)}}});
    const std::string f = path("zerofill.dmg");
    fmttest::put_file(f, img.file);
    BlockBackend *blk = open(f);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_getlength(blk), 48 * 512);
    const Bytes ours = fmttest::must_read(blk, 0, img.guest.size());
    EXPECT_EQ(ours, img.guest);
    /* Single sectors inside each zero run, and a read across both kinds. */
    for (int sector : {8, 23, 32, 40, 43}) {
        EXPECT_EQ(fmttest::must_read(blk, sector * 512, 512), Bytes(512, 0)) << sector;
    }
    EXPECT_EQ(fmttest::must_read(blk, 36 * 512, 12 * 512),
              Bytes(img.guest.begin() + 36 * 512, img.guest.end()));
    blk_unref(blk);
    expect_independent_readers_agree(dir, f, 1, ours);
}

} // namespace
