/*
 * Header codec: round trips of images built byte by byte from the format,
 * the extension walk, the checks an open applies, dirty/corrupt bits and
 * corruption reports.
 */
#include "yvor/osdep.h"

#include "common/qcow2_fixture.h"

using namespace qcow2test;

namespace {

// The two lengths, 3 and 9, are not multiples of 8, so the payloads take 8 and 16 bytes once
// padded. A rewrite that mixes them up or drops the padding moves everything behind them.
const uint8_t kUnknownExtA[] = {1, 2, 3};
const uint8_t kUnknownExtB[] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

/* The three-row feature table this driver writes. */
std::vector<uint8_t> feature_table_bytes()
{
    // Three rows of 48 bytes: a type byte, a bit number byte and a 46-byte name padded with
    // zeroes. Type 0 rows name incompatible bits 0 and 1, and the type 1 row names compatible bit
    // 0.
    std::vector<uint8_t> t(144, 0);
    t[0] = 0, t[1] = 0, memcpy(&t[2], "dirty bit", 9);
    t[48] = 0, t[49] = 1, memcpy(&t[50], "corrupt bit", 11);
    t[96] = 1, t[97] = 0, memcpy(&t[98], "lazy refcounts", 14);
    return t;
}

void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &w)
{
    v.insert(v.end(), w.begin(), w.end());
}

TEST(Qcow2Probe, ScoresOnlyQcow2OfVersionTwoOrMoreInFullHeaders)
{
    // 104 bytes is a full version 3 header, so the same buffer scores 100 at its full length and 0
    // when it is called one byte shorter.
    std::vector<uint8_t> buf(104, 0);
    stbe32(&buf[0], QCOW2_MAGIC);
    stbe32(&buf[4], 3);
    EXPECT_EQ(qcow2_probe(buf.data(), 104, "x"), 100);
    EXPECT_EQ(qcow2_probe(buf.data(), 103, "x"), 0);
    stbe32(&buf[4], 1);
    EXPECT_EQ(qcow2_probe(buf.data(), 104, "x"), 0);
    // The version goes back to an accepted value first, so that the flipped magic bit below is the
    // sole reason for the score of 0.
    stbe32(&buf[4], 2);
    buf[3] ^= 1;
    EXPECT_EQ(qcow2_probe(buf.data(), 104, "x"), 0);
}

TEST(Qcow2HeaderCodec, EveryFieldAtItsOffsetBigEndian)
{
    // Nearly all fields get a value whose bytes all differ, so a swapped field, a wrong offset or
    // a little-endian store shows up as a wrong number rather than passing by chance.
    QCowHeader h = {};
    h.magic = QCOW2_MAGIC;
    h.version = 3;
    h.backing_file_offset = 0x0102030405060708ull;
    h.backing_file_size = 0x11121314;
    h.cluster_bits = 0x15161718;
    h.size = 0x2122232425262728ull;
    h.crypt_method = 0x29;
    h.l1_size = 0x31323334;
    h.l1_table_offset = 0x4142434445464748ull;
    h.refcount_table_offset = 0x5152535455565758ull;
    h.refcount_table_clusters = 0x61626364;
    h.nb_snapshots = 0x65666768;
    h.snapshots_offset = 0x7172737475767778ull;
    h.incompatible_features = 0x8182838485868788ull;
    h.compatible_features = 0x9192939495969798ull;
    h.autoclear_features = 0xA1A2A3A4A5A6A7A8ull;
    h.refcount_order = 0xB1B2B3B4;
    h.header_length = 0xC1C2C3C4;
    uint8_t buf[104];
    qcow2_header_encode(buf, &h);
    // Offsets and widths are written out by hand instead of taken from the struct, so the encoder
    // is checked against the on-disk layout and not against itself.
    const struct { size_t off; int width; uint64_t v; } fields[] = {
        {0, 4, QCOW2_MAGIC}, {4, 4, 3}, {8, 8, h.backing_file_offset}, {16, 4, 0x11121314},
        {20, 4, 0x15161718}, {24, 8, h.size}, {32, 4, 0x29}, {36, 4, 0x31323334},
        {40, 8, h.l1_table_offset}, {48, 8, h.refcount_table_offset}, {56, 4, 0x61626364},
        {60, 4, 0x65666768}, {64, 8, h.snapshots_offset}, {72, 8, h.incompatible_features},
        {80, 8, h.compatible_features}, {88, 8, h.autoclear_features}, {96, 4, 0xB1B2B3B4},
        {100, 4, 0xC1C2C3C4},
    };
    for (auto &f : fields) {
        EXPECT_EQ(f.width == 4 ? ldbe32(buf + f.off) : ldbe64(buf + f.off), f.v) << f.off;
    }
    // Left uninitialised on purpose of the comparison below: a field that the decoder fails to
    // fill is likely to differ. The memcmp covers the whole struct, so it also relies on there
    // being no padding between fields.
    QCowHeader back;
    qcow2_header_decode(&back, buf);
    EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0);
}

// An empty subclass that gives these tests their own suite name; the image in memory, the open
// node and its state come from the shared fixture.
class Qcow2Header : public Qcow2Test {};

TEST_F(Qcow2Header, Version3RewriteIsByteExactAndReversesUnknownExtensions)
{
    ImageSpec spec;
    // 104 known bytes plus the 8 unknown ones below. The extension area therefore starts at 112,
    // and a rewrite has to carry the extra bytes along.
    spec.header_length = 112;
    spec.unknown_fields = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
    spec.compatible = QCOW2_COMPAT_LAZY_REFCOUNTS | 0x100; /* unknown bit kept */
    const char fmt[] = "raw";
    append(spec.extensions, ext(QCOW2_HDREXT_BACKING_FORMAT, fmt, 3));
    append(spec.extensions, ext(0x11111111, kUnknownExtA, sizeof(kUnknownExtA)));
    append(spec.extensions, ext(0x22222222, kUnknownExtB, sizeof(kUnknownExtB)));
    spec.backing_file = "base.img";
    load(build_image(spec));
    // Copied before the open, so the expected header starts from the bytes as built, whatever the
    // open does.
    const std::vector<uint8_t> before = file.data;
    open_image();
    EXPECT_STREQ(bs->backing_format, "raw");

    ASSERT_EQ(qcow2_update_header(bs), 0);

    /* Expected cluster 0, built independently from the format. */
    std::vector<uint8_t> want(before.begin(), before.begin() + 104);
    // From here the order matters: unknown header bytes, backing format, feature table, then the
    // unknown extensions with the last one read coming first, then END and the backing file name.
    append(want, spec.unknown_fields);
    append(want, ext(QCOW2_HDREXT_BACKING_FORMAT, fmt, 3));
    auto ft = feature_table_bytes();
    append(want, ext(QCOW2_HDREXT_FEATURE_TABLE, ft.data(), ft.size()));
    append(want, ext(0x22222222, kUnknownExtB, sizeof(kUnknownExtB)));
    append(want, ext(0x11111111, kUnknownExtA, sizeof(kUnknownExtA)));
    want.resize(want.size() + 8, 0); /* END */
    // The name follows the END marker directly: 112 + 16 (format) + 152 (feature table) + 24 + 16
    // (unknown extensions) + 8 (END) = 328.
    const size_t name_at = want.size();
    want.insert(want.end(), spec.backing_file.begin(), spec.backing_file.end());
    want.resize(65536, 0);
    // Bytes 8 to 19 hold the offset and length of the backing file name. They are patched because
    // the feature table pushes the name further back than in the built image.
    stbe64(&want[8], name_at);
    stbe32(&want[16], 8);

    ASSERT_GE(file.data.size(), 65536u);
    std::vector<uint8_t> got(file.data.begin(), file.data.begin() + 65536);
    EXPECT_EQ(got, want);
    /* Only cluster 0 was written, in one piece. */
    ASSERT_EQ(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].offset, 0u);
    EXPECT_EQ(file.log[0].bytes, 65536u);

    /* A second rewrite restores file order again; the 8 unknown bytes stay. */
    close_image();
    open_image();
    ASSERT_EQ(qcow2_update_header(bs), 0);
    EXPECT_EQ(file_be32(100), 112u);
    EXPECT_EQ(memcmp(&file.data[104], spec.unknown_fields.data(), 8), 0);
    // 112 is the header, 8 + 8 the padded backing format and 152 the feature table, so offset 280
    // holds the first unknown extension. It is 0x11111111 again because the order is turned round
    // once per open and rewrite.
    EXPECT_EQ(file_be32(112 + 8 + 8 + 152), 0x11111111u);
}

TEST_F(Qcow2Header, Version2KeepsSeventyTwoBytesAndGainsNoFeatureTable)
{
    // A version 2 header ends at byte 72 and has no feature fields. Had the rewrite added a
    // feature table, the bytes from 72 on would differ from the copy taken before the open.
    ImageSpec spec;
    spec.version = 2;
    spec.cluster_bits = 12;
    load(build_image(spec));
    const std::vector<uint8_t> before(file.data.begin(), file.data.begin() + 4096);
    open_image();
    // Version 2 stores no refcount order, so the open has to supply 4, which means 16-bit counts.
    EXPECT_EQ(s->refcount_order, 4);
    ASSERT_EQ(qcow2_update_header(bs), 0);
    std::vector<uint8_t> got(file.data.begin(), file.data.begin() + 4096);
    EXPECT_EQ(got, before); /* 72 bytes, END marker, zeroes */
}

TEST_F(Qcow2Header, RewriteThatDoesNotFitFailsAndLeavesTheFileUnchanged)
{
    ImageSpec spec;
    // With 512-byte clusters the header (104), feature table (152) and END (8) leave 248 bytes for
    // the name. The 259 bytes set below miss by 11.
    spec.cluster_bits = 9;
    spec.size = 4096;
    load(build_image(spec));
    open_image();
    // Set in memory after the open, since such an image could not be built with its header in one
    // cluster. The string must be a heap copy because the std::string is gone at the end of the
    // statement.
    s->image_backing_file = g_strdup(std::string(259, 'b').c_str());
    const std::vector<uint8_t> before = file.data;
    EXPECT_EQ(qcow2_update_header(bs), -ENOSPC);
    EXPECT_EQ(file.data, before);
    // The size has to be checked before anything goes out: a failure found halfway would leave a
    // torn header, and this log would not be empty.
    EXPECT_TRUE(file.log.empty());
}

TEST_F(Qcow2Header, HeaderExtAddPadsAndRefusesWhatDoesNotFit)
{
    uint8_t buf[32];
    // Filled with 0xff so that the five zero bytes after \"abc\" prove that the padding is written
    // and not just skipped.
    memset(buf, 0xff, sizeof(buf));
    // The result is the space used: 8 bytes of type and length plus 3 bytes rounded up to 8. The
    // stored length stays 3, without the padding.
    EXPECT_EQ(header_ext_add(buf, 0xE2792ACA, "abc", 3, sizeof(buf)), 16);
    const uint8_t want[16] = {0xE2, 0x79, 0x2A, 0xCA, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, want, 16), 0);
    // 9 bytes need 8 + 16 = 24 with padding. A limit of 23 would hold the 17 unpadded bytes, so
    // this fails only if the padding is counted.
    EXPECT_EQ(header_ext_add(buf, 1, "abcdefghi", 9, 23), -ENOSPC);
}

/* The extension walk over hand-made extension areas. */
struct ExtCase {
    const char *name;
    // The extension alone; the loop adds the END marker.
    std::vector<uint8_t> area;
    // Put into the in-memory state after the open. The bitmaps cases need their autoclear bit
    // here, or the extension would be taken as stale and its contents not checked.
    uint64_t autoclear;
    // Zero or a negative errno, except for the overlong backing format, which gives a positive 2.
    int want_ret;
    const char *want_msg; /* null: success */
};

TEST_F(Qcow2Header, ExtensionWalkErrors)
{
    const uint8_t fmt15[15] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                               'i', 'j', 'k', 'l', 'm', 'n', 'o'};
    const uint8_t fmt16[16] = {};
    uint8_t bm[24] = {};
    // Layout of the bitmaps extension: count at 0, a reserved word at 4, directory size at 8 and
    // directory offset at 16. This one is valid, and each variant below copies it and breaks a
    // single field, so just one check can object.
    stbe32(bm, 1);
    stbe64(bm + 16, 65536);
    uint8_t bm_reserved[24];
    memcpy(bm_reserved, bm, 24);
    stbe32(bm_reserved + 4, 1);
    uint8_t bm_many[24];
    memcpy(bm_many, bm, 24);
    stbe32(bm_many, 65536);
    uint8_t bm_zero[24];
    memcpy(bm_zero, bm, 24);
    stbe32(bm_zero, 0);
    uint8_t bm_unaligned[24];
    memcpy(bm_unaligned, bm, 24);
    stbe64(bm_unaligned + 16, 65537);
    uint8_t bm_big[24];
    memcpy(bm_big, bm, 24);
    // 67107841, one byte over the limit quoted in the expected message.
    stbe64(bm_big + 8, 0x3FFFC01);
    uint8_t crypto[16] = {};
    // Just a type and a length with no payload behind them. A claimed 70000 bytes cannot end
    // before 65536, so the walk must refuse on the length alone, before it reads any data.
    std::vector<uint8_t> too_large(8);
    stbe32(&too_large[0], 0x33333333);
    stbe32(&too_large[4], 70000);

    const ExtCase cases[] = {
        {"backing format of 15 bytes", ext(QCOW2_HDREXT_BACKING_FORMAT, fmt15, 15), 0, 0,
         nullptr},
        {"backing format of 16 bytes", ext(QCOW2_HDREXT_BACKING_FORMAT, fmt16, 16), 0, 2,
         "ERROR: ext_backing_format: len=16 too large (>=16)"},
        {"too large", too_large, 0, -EINVAL, "Header extension too large"},
        {"bitmaps length", ext(QCOW2_HDREXT_BITMAPS, bm, 16), QCOW2_AUTOCLEAR_BITMAPS, -EINVAL,
         "bitmaps_ext: Invalid extension length"},
        {"bitmaps reserved", ext(QCOW2_HDREXT_BITMAPS, bm_reserved, 24), QCOW2_AUTOCLEAR_BITMAPS,
         -EINVAL, "bitmaps_ext: Reserved field is not zero"},
        {"bitmaps count", ext(QCOW2_HDREXT_BITMAPS, bm_many, 24), QCOW2_AUTOCLEAR_BITMAPS,
         -EINVAL,
         "bitmaps_ext: Image has 65536 bitmaps, exceeding the YVOR supported maximum of 65535"},
        {"bitmaps zero", ext(QCOW2_HDREXT_BITMAPS, bm_zero, 24), QCOW2_AUTOCLEAR_BITMAPS, -EINVAL,
         "found bitmaps extension with zero bitmaps"},
        {"bitmaps offset", ext(QCOW2_HDREXT_BITMAPS, bm_unaligned, 24), QCOW2_AUTOCLEAR_BITMAPS,
         -EINVAL, "bitmaps_ext: invalid bitmap directory offset"},
        {"bitmaps size", ext(QCOW2_HDREXT_BITMAPS, bm_big, 24), QCOW2_AUTOCLEAR_BITMAPS, -EINVAL,
         "bitmaps_ext: bitmap directory size (67107841) exceeds the maximum supported size "
         "(67107840)"},
        {"valid bitmaps", ext(QCOW2_HDREXT_BITMAPS, bm, 24), QCOW2_AUTOCLEAR_BITMAPS, 0, nullptr},
        {"crypto without LUKS", ext(QCOW2_HDREXT_CRYPTO_HEADER, crypto, 16), 0, -EINVAL,
         "CRYPTO header extension only expected with LUKS encryption method"},
    };
    for (const ExtCase &c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        load(build_image(spec));
        open_image();
        std::vector<uint8_t> area = c.area;
        // Eight zero bytes form the END marker, a type and a length of 0, where the walk stops.
        area.resize(area.size() + 8, 0);
        // Patched into the file behind the open node, because the open would otherwise walk the
        // bad area itself. The default header is 104 bytes long, so extensions start there.
        memcpy(&file.data[104], area.data(), area.size());
        s->autoclear_features = c.autoclear;
        Error *err = nullptr;
        // The walk is limited to bytes 104 to 65536, the rest of cluster 0. The null before the
        // error pointer means that this caller does not ask whether a rewrite is needed.
        int ret = qcow2_read_extensions(bs, 104, 65536, nullptr, 0, nullptr, &err);
        EXPECT_EQ(ret, c.want_ret);
        if (c.want_msg) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.want_msg);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
        }
        // The next round loads a new image, so the node and the autoclear bits set by hand must
        // not live on.
        close_image();
    }
}

TEST_F(Qcow2Header, StaleBitmapsExtensionAsksForARewriteThatDropsIt)
{
    uint8_t bm[24] = {};
    stbe32(bm, 2);
    stbe64(bm + 16, 65536);
    ImageSpec spec;
    // The extension is present but the image's autoclear bitmaps bit is not set, which is what a
    // program that does not know bitmaps leaves behind when it writes to the file.
    spec.extensions = ext(QCOW2_HDREXT_BITMAPS, bm, 24);
    load(build_image(spec));
    open_image();
    bool need_update = false;
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    // Stale bitmaps are no error: the walk returns 0, warns on stderr and asks for the rewrite
    // through need_update. It does not do the rewrite itself.
    EXPECT_EQ(qcow2_read_extensions(bs, 104, 65536, nullptr, 0, &need_update, &err), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(need_update);
    EXPECT_NE(out.find("a program lacking bitmap support modified this file"), std::string::npos);
    EXPECT_NE(out.find("Some clusters may be leaked, run 'yvor-img check -r' on the image file "
                       "to fix."),
              std::string::npos);
    // The extension claims 2 bitmaps, so 0 here shows that its contents were ignored. That is also
    // why the rewrite below has nothing to put back.
    EXPECT_EQ(s->nb_bitmaps, 0u);
    ASSERT_EQ(qcow2_update_header(bs), 0);
    EXPECT_EQ(file_be32(104), QCOW2_HDREXT_FEATURE_TABLE);
    // The feature table takes 8 + 144 = 152 bytes, and END right behind it proves that no bitmaps
    // extension follows.
    EXPECT_EQ(file_be32(104 + 152), QCOW2_HDREXT_END);
}

/* The checks an open applies to the header, with the open's messages. */
TEST(Qcow2HeaderCheck, CorruptAndHostileHeaders)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one starts
        // from a freshly decoded valid header.
        void (*mutate)(QCowHeader *);
        int flags;
        int want_ret;
        const char *want_msg;
    };
    // Many values sit just past a limit: 65537 for a 65536-byte cluster, 129 refcount table
    // clusters (64 KiB over 8 MiB), 0x400001 L1 entries (8 bytes over 32 MiB). The corrupt bit,
    // value 2, is refused for read/write, but accepted read-only or when the open is for a check.
    const Case cases[] = {
        {"magic", [](QCowHeader *h) { h->magic ^= 1; }, 0, -EINVAL, "Image is not in qcow2 format"},
        {"version 1", [](QCowHeader *h) { h->version = 1; }, 0, -ENOTSUP,
         "Unsupported qcow2 version 1"},
        {"version 4", [](QCowHeader *h) { h->version = 4; }, 0, -ENOTSUP,
         "Unsupported qcow2 version 4"},
        {"cluster bits 8", [](QCowHeader *h) { h->cluster_bits = 8; }, 0, -EINVAL,
         "Unsupported cluster size: 2^8"},
        {"cluster bits 22", [](QCowHeader *h) { h->cluster_bits = 22; }, 0, -EINVAL,
         "Unsupported cluster size: 2^22"},
        {"header too short", [](QCowHeader *h) { h->header_length = 100; }, 0, -EINVAL,
         "qcow2 header too short"},
        {"header beyond cluster", [](QCowHeader *h) { h->header_length = 65537; }, 0, -EINVAL,
         "qcow2 header exceeds cluster size"},
        {"backing offset", [](QCowHeader *h) { h->backing_file_offset = 65537; }, 0, -EINVAL,
         "Invalid backing file offset"},
        {"unknown incompatible", [](QCowHeader *h) { h->incompatible_features |= 0x30; }, 0,
         -ENOTSUP, "Unsupported qcow2 feature(s): Unknown incompatible feature: 30"},
        {"corrupt read-write", [](QCowHeader *h) { h->incompatible_features |= 2; },
         BDRV_O_READ_WRITE, -EACCES, "qcow2: Image is corrupt; cannot be opened read/write"},
        {"corrupt for check", [](QCowHeader *h) { h->incompatible_features |= 2; },
         BDRV_O_READ_WRITE | BDRV_O_FOR_CHECK, 0, nullptr},
        {"corrupt read-only", [](QCowHeader *h) { h->incompatible_features |= 2; }, 0, 0,
         nullptr},
        {"refcount order 7", [](QCowHeader *h) { h->refcount_order = 7; }, 0, -EINVAL,
         "Reference count entry width too large; may not exceed 64 bits"},
        {"no refcount table", [](QCowHeader *h) { h->refcount_table_clusters = 0; }, 0, -EINVAL,
         "Image does not contain a reference count table"},
        {"refcount table too large", [](QCowHeader *h) { h->refcount_table_clusters = 129; }, 0,
         -EFBIG, "Reference count table too large"},
        {"refcount table unaligned", [](QCowHeader *h) { h->refcount_table_offset = 65536 + 8; },
         0, -EINVAL, "Reference count table offset invalid"},
        {"refcount table past 2^63",
         [](QCowHeader *h) { h->refcount_table_offset = 0x7fffffffffff0000ull; }, 0, -EINVAL,
         "Reference count table offset invalid"},
        {"snapshot table too large", [](QCowHeader *h) { h->nb_snapshots = 65537; }, 0, -EFBIG,
         "Snapshot table too large"},
        {"snapshot table wraps",
         [](QCowHeader *h) {
             h->nb_snapshots = 1;
             // Aligned to the cluster size, so alignment cannot be the reason for the refusal; the
             // offset lies beyond INT64_MAX. The one snapshot keeps the table from being empty.
             h->snapshots_offset = 0xffffffffffff0000ull;
         },
         0, -EINVAL, "Snapshot table offset invalid"},
        {"L1 too large", [](QCowHeader *h) { h->l1_size = 0x400001; }, 0, -EFBIG,
         "Active L1 table too large"},
        {"L1 too small", [](QCowHeader *h) { h->l1_size = 0; }, 0, -EINVAL,
         "L1 table is too small"},
        {"image too big",
         [](QCowHeader *h) {
             h->cluster_bits = 9;
             // With 512-byte clusters one L1 entry maps 64 * 512 bytes = 32 KiB, so this size
             // would need 2^49 entries.
             h->size = 0xffffffffffffffffull;
         },
         0, -EFBIG, "Image is too big"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec spec;
        std::vector<uint8_t> img = build_image(spec);
        QCowHeader h;
        // The check works on the decoded struct alone, so no node is opened and the image bytes
        // stay as they were.
        qcow2_header_decode(&h, img.data());
        c.mutate(&h);
        Error *err = nullptr;
        // No feature table is passed, so unknown bits can be reported only as a hex mask: 0x30
        // gives \"30\".
        EXPECT_EQ(qcow2_header_check(&h, c.flags, nullptr, 0, &err), c.want_ret);
        if (c.want_msg) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.want_msg);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
        }
    }
}

TEST(Qcow2HeaderCheck, UnknownFeaturesAreNamedFromTheImagesTable)
{
    std::vector<uint8_t> img = build_image(ImageSpec{});
    QCowHeader h;
    qcow2_header_decode(&h, img.data());
    // 0x04 + 0x08 + 0x10. The table names bits 2 and 3; bit 4 has no row and must come out as the
    // remaining mask, 10 in hex.
    h.incompatible_features = 0x1c; /* bits 2, 3, 4 */
    Qcow2Feature table[4] = {};
    table[0] = {QCOW2_FEAT_TYPE_INCOMPATIBLE, 3, "three"};
    // Right bit, wrong type, and placed before the matching row: a lookup by bit number alone
    // would report this name.
    table[1] = {QCOW2_FEAT_TYPE_COMPATIBLE, 2, "not incompatible"};
    table[2] = {QCOW2_FEAT_TYPE_INCOMPATIBLE, 2, "two"};
    Error *err = nullptr;
    EXPECT_EQ(qcow2_header_check(&h, 0, table, 4, &err), -ENOTSUP);
    ASSERT_NE(err, nullptr);
    // Names come in table order, not bit order, so \"three\" stands before \"two\".
    EXPECT_STREQ(error_get_pretty(err),
                 "Unsupported qcow2 feature(s): three, two, Unknown incompatible feature: 10");
    error_free(err);
}

TEST(Qcow2HeaderCheck, VersionTwoTakesTheDefaults)
{
    ImageSpec spec;
    spec.version = 2;
    std::vector<uint8_t> img = build_image(spec);
    // The decoder reads these bytes whatever the version, so the struct holds 0xff values until
    // the check replaces them. If they were kept, the set feature bits would make the open fail.
    memset(&img[72], 0xff, 32); /* bytes a version 2 reader must ignore */
    QCowHeader h;
    qcow2_header_decode(&h, img.data());
    // The check also changes its argument: for version 2 it fills in the fields that the header
    // lacks. Callers should read those fields after the check, not before.
    ASSERT_EQ(qcow2_header_check(&h, BDRV_O_READ_WRITE, nullptr, 0, nullptr), 0);
    EXPECT_EQ(h.incompatible_features, 0u);
    EXPECT_EQ(h.autoclear_features, 0u);
    EXPECT_EQ(h.refcount_order, 4u);
    EXPECT_EQ(h.header_length, 72u);
}

TEST_F(Qcow2Header, DirtyBitIsWrittenAndFlushedBeforeMemorySaysSo)
{
    load(build_image(ImageSpec{}));
    open_image();
    ASSERT_EQ(qcow2_mark_dirty(bs), 0);
    // One write and one flush, in that order. The bit has to be on stable storage before any
    // update that relies on it.
    ASSERT_EQ(file.log.size(), 2u);
    EXPECT_EQ(file.log[0].kind, FileOp::WRITE);
    // The 8-byte incompatible feature field at offset 72 is written alone, without rewriting the
    // rest of the header.
    EXPECT_EQ(file.log[0].offset, 72u);
    EXPECT_EQ(file.log[0].bytes, 8u);
    EXPECT_EQ(file.log[1].kind, FileOp::FLUSH);
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_DIRTY);
    EXPECT_TRUE(s->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    // The bit must be clear again for the failure case below, which expects mark_dirty to attempt
    // a write.
    ASSERT_EQ(qcow2_mark_clean(bs), 0);
    EXPECT_EQ(file_be64(72), 0u);

    /* A failed write leaves the bit clear. */
    file.writes_until_failure = 0;
    // The in-memory bit may change only after the write succeeds; otherwise the node would believe
    // in a dirty mark that the disk does not have.
    EXPECT_EQ(qcow2_mark_dirty(bs), -EIO);
    EXPECT_FALSE(s->incompatible_features & QCOW2_INCOMPAT_DIRTY);
}

TEST_F(Qcow2Header, MarkCleanThatCannotFlushKeepsTheImageDirty)
{
    load(build_image(ImageSpec{}));
    open_image();
    ASSERT_EQ(qcow2_mark_dirty(bs), 0);
    /* Something written since the last flush, so that the flush is due. */
    uint8_t sector[512] = {};
    ASSERT_EQ(bdrv_pwrite(bs->file, (int64_t)file.data.size(), sector, sizeof(sector)), 512);
    file.fail_flush_errno = EIO;
    EXPECT_EQ(qcow2_mark_clean(bs), -EIO);
    // Clearing the bit while earlier writes may still be volatile would declare an image clean
    // that is not, so the failed flush has to leave the bit set.
    EXPECT_TRUE(s->incompatible_features & QCOW2_INCOMPAT_DIRTY);
    file.fail_flush_errno = 0;
    ASSERT_EQ(qcow2_update_header(bs), 0);
    // The rewrite takes the feature bits from memory, so this shows that the failed call left
    // nothing half cleared that a later header update would carry to disk.
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_DIRTY);
}

TEST_F(Qcow2Header, CorruptAndConsistentBits)
{
    load(build_image(ImageSpec{}));
    open_image();
    ASSERT_EQ(qcow2_mark_corrupt(bs), 0);
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_CORRUPT);
    ASSERT_EQ(qcow2_mark_consistent(bs), 0);
    EXPECT_EQ(file_be64(72), 0u);
}

TEST_F(Qcow2Header, CorruptionReportsAreSuppressedAfterTheFirst)
{
    load(build_image(ImageSpec{}));
    open_image();
    testing::internal::CaptureStderr();
    // The two -1 values stand for no offset and no size. Being non-fatal, the report leaves the
    // header alone, as the check of offset 72 below shows.
    qcow2_signal_corruption(bs, false, -1, -1, "first %d", 1);
    qcow2_signal_corruption(bs, false, 5, 6, "second");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "qcow2: Image is corrupt: first 1; further non-fatal corruption events will "
                   "be suppressed\n");
    EXPECT_EQ(file_be64(72), 0u);

    testing::internal::CaptureStderr();
    // The earlier non-fatal reports must not silence this one: a fatal report still prints, sets
    // the corrupt bit on disk and drops the driver.
    qcow2_signal_corruption(bs, true, -1, -1, "fatal one");
    // By now bs->drv is null, so the call also has to cope with a node that was already given up.
    qcow2_signal_corruption(bs, true, -1, -1, "fatal two");
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "qcow2: Marking image as corrupt: fatal one; further corruption events will "
                   "be suppressed\n");
    EXPECT_EQ(file_be64(72), QCOW2_INCOMPAT_CORRUPT);
    EXPECT_EQ(bs->drv, nullptr);
}

TEST_F(Qcow2Header, FatalReportOnAReadOnlyNodeCountsAsNonFatal)
{
    load(build_image(ImageSpec{}));
    open_image();
    // Set after the open, so the fatal report meets a node whose header it may not write: the
    // message changes, the driver stays and the log remains empty.
    bs->read_only = true;
    testing::internal::CaptureStderr();
    qcow2_signal_corruption(bs, true, -1, -1, "ro");
    std::string out = testing::internal::GetCapturedStderr();
    // rfind with position 0 looks at the start of the string only, so this is a prefix test.
    EXPECT_EQ(out.rfind("qcow2: Image is corrupt: ro;", 0), 0u);
    EXPECT_NE(bs->drv, nullptr);
    EXPECT_TRUE(file.log.empty());
}

TEST_F(Qcow2Header, InfoAndLimits)
{
    load(build_image(ImageSpec{}));
    open_image();
    BlockDriverInfo bdi = {};
    EXPECT_EQ(qcow2_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 65536);
    // An L2 table has 65536 / 8 = 8192 entries of 64 KiB each, which makes 512 MiB. VM state
    // starts at the first full L1 entry past the guest's data.
    EXPECT_EQ(bdi.vm_state_offset, 1ll << 29); /* one L1 entry covers 512 MiB */
    EXPECT_TRUE(bdi.unallocated_blocks_are_zero);
    // Set by hand on a plain image, before the refresh, to get the encrypted case, where requests
    // are aligned to 512-byte sectors.
    bs->encrypted = true;
    qcow2_refresh_limits(bs, nullptr);
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_EQ(bs->bl.pdiscard_alignment, 65536u);
    EXPECT_EQ(bs->bl.pwrite_zeroes_alignment, 65536u);
}


/* The L1 size for a virtual size rounds up, and stays exact up to INT64_MAX
 * (a size is never added to before the shift). */
TEST(Qcow2Geometry, L1SizeRoundsUpWithoutOverflow)
{
    for (const int cluster_bits : {9, 16, 21}) {
        BDRVQcow2State s = {};
        s.cluster_bits = cluster_bits;
        // L2 entries are 8 bytes, so a table of one cluster holds 2^(cluster_bits - 3) of them.
        // One L1 entry then covers 2^(2 * cluster_bits - 3) bytes: 2^15, 2^29 and 2^39 here.
        s.l2_bits = cluster_bits - 3;
        const int shift = 2 * cluster_bits - 3;
        const int64_t span = (int64_t)1 << shift;
        // Both sides of a rounding step, where span - 1 and span give 1 and span + 1 gives 2, and
        // sizes so large that adding span - 1 in 64 bits would overflow.
        const int64_t sizes[] = {0, 1, span - 1, span, span + 1, INT64_MAX - 1023, INT64_MAX};
        for (const int64_t size : sizes) {
            SCOPED_TRACE(std::to_string(cluster_bits) + " bits, size " + std::to_string(size));
            // The 128-bit sum cannot overflow, so it serves as the reference. For 9 bits and
            // INT64_MAX it gives 2^48.
            const int64_t want = (int64_t)(((unsigned __int128)size + (unsigned __int128)span - 1) >>
                                           shift);
            EXPECT_EQ(size_to_l1(&s, size), want);
        }
    }
}

} // namespace
