/*
 * Measuring: the sizes a new image needs, against what creation then
 * really makes (the fully allocated size is exact for full preallocation,
 * the required size a bound for the others), and for converting an
 * existing node.
 */
#include "amend_fixture.h"

#include "../crypto-block/crypto-block-test.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace amendtest {
namespace {

class Qcow2Measure : public Qcow2AmendTest {
protected:
    /* Measures "k=v,..." (for in_bs when given); the error text in *err. */
    bool measure(const std::string &text, BlockDriverState *in_bs, BlockMeasureInfo *out,
                 std::string *err = nullptr)
    {
        Error *local_err = nullptr;
        YvorOpts *opts = yvor_opts_parse(drv->create_opts, text.c_str(), false, &local_err);
        EXPECT_NE(opts, nullptr) << error_get_pretty(local_err);
        error_free(local_err);
        local_err = nullptr;
        if (!opts) {
            return false;
        }
        BlockMeasureInfo *info = bdrv_measure(drv, opts, in_bs, &local_err);
        yvor_opts_del(opts);
        if (err) {
            *err = local_err ? error_get_pretty(local_err) : "";
        }
        error_free(local_err);
        if (!info) {
            return false;
        }
        *out = *info;
        g_free(info);
        return true;
    }
};

TEST_F(Qcow2Measure, MatchesWhatCreationMakes)
{
    cbtest::UserObject secret;
    ASSERT_EQ(cbtest::make_secret(secret, "measure-luks", "passphrase"), "");
    const char *const preallocs[] = {"off", "metadata", "full"};
    const int widths[] = {1, 2, 4, 8, 16, 32, 64};
    int n = 0;
    for (uint64_t cs = 512; cs <= (2u << 20); cs *= 2) {
        for (const char *prealloc : preallocs) {
            for (bool luks : {false, true}) {
                /* Every width comes round with every preallocation mode. */
                const int bits = widths[n++ % 7];
                if (luks && cs != 4096 && cs != 65536) {
                    continue;
                }
                const std::string opts = "size=" + std::to_string((3 << 20) + 1536) +
                                         ",cluster_size=" + std::to_string(cs) +
                                         ",refcount_bits=" + std::to_string(bits) +
                                         ",preallocation=" + prealloc;
                SCOPED_TRACE(opts + (luks ? " luks" : ""));
                BlockMeasureInfo m = {};
                std::string err;
                ASSERT_TRUE(measure(opts, nullptr, &m, &err)) << err;
                const std::string f = path("measured");
                const std::string made =
                    create(f, opts + (luks ? ",encrypt.format=luks,encrypt.key-secret="
                                             "measure-luks,encrypt.iter-time=10"
                                           : ""));
                if (!strcmp(prealloc, "full")) {
                    /* The file protocol allocates nothing ahead: the full
                     * size is all that is known. */
                    EXPECT_EQ(m.required, m.fully_allocated);
                    EXPECT_EQ(made, "Unsupported preallocation mode 'full'");
                    continue;
                }
                ASSERT_EQ(made, "");
                const uint64_t size = file_size(f);
                uint64_t luks_area = 0;
                if (luks) {
                    /* The encryption header is not part of the measure. */
                    YDict *o = ydict_new();
                    ydict_put_str(o, "encrypt.key-secret", "measure-luks");
                    BlockBackend *blk = open(f, 0, nullptr, o);
                    ASSERT_NE(blk, nullptr);
                    BDRVQcow2State *s = qcow2_state(blk_bs(blk));
                    luks_area = ROUND_UP(s->crypto_header.length, cs);
                    blk_unref(blk);
                }
                EXPECT_LT(m.required, m.fully_allocated);
                if (!strcmp(prealloc, "off")) {
                    EXPECT_LE(size, (uint64_t)m.required + luks_area);
                } else {
                    /* Every cluster is mapped: the file reaches past the
                     * data area, within the fully allocated size. */
                    EXPECT_GE(size, (3u << 20) + 1536);
                    EXPECT_LE(size, (uint64_t)m.fully_allocated + luks_area);
                }
                unlink(f.c_str());
            }
        }
    }
}

TEST_F(Qcow2Measure, CountsTheClustersAnInputUses)
{
    const std::string in = path("input");
    BlockBackend *src = create_open(in, "size=1G");
    ASSERT_NE(src, nullptr);
    BlockMeasureInfo m = {};
    std::string err;

    /* An empty disk needs its metadata only: a header cluster, two of L2
     * tables, one of L1 table, a refcount table and a block. */
    const int64_t meta = 6 * 65536;
    ASSERT_TRUE(measure("", blk_bs(src), &m, &err)) << err;
    EXPECT_EQ(m.required, meta);
    EXPECT_EQ(m.fully_allocated, (1ll << 30) + meta);

    /* Data in three clusters (one write crosses a cluster boundary); zero
     * clusters need nothing. */
    write(src, 100, pattern(200, 1));
    write(src, (5 << 20) - 300, pattern(600, 2));
    ASSERT_EQ(blk_pwrite_zeroes(src, 7 << 20, 1 << 20, (BdrvRequestFlags)0), 0);
    ASSERT_TRUE(measure("", blk_bs(src), &m, &err)) << err;
    EXPECT_EQ(m.required, meta + 3 * 65536);
    /* Every cluster when a backing file may differ, or when preallocated. */
    ASSERT_TRUE(measure("backing_file=/some/base", blk_bs(src), &m, &err)) << err;
    EXPECT_EQ(m.required, m.fully_allocated);
    ASSERT_TRUE(measure("preallocation=full", blk_bs(src), &m, &err)) << err;
    EXPECT_EQ(m.required, m.fully_allocated);

    /* A copy made with the measured options fits. */
    ASSERT_TRUE(measure("cluster_size=4096", blk_bs(src), &m, &err)) << err;
    const std::string out = path("copy");
    BlockBackend *dst = create_open(out, "size=1G,cluster_size=4096");
    ASSERT_NE(dst, nullptr);
    for (int64_t off = 0; off < (1ll << 30);) {
        int64_t pnum = 0;
        const int st = bdrv_block_status(blk_bs(src), off, (1ll << 30) - off, &pnum, nullptr,
                                         nullptr);
        ASSERT_GE(st, 0);
        ASSERT_GT(pnum, 0);
        if ((st & BDRV_BLOCK_HAS_DATA) && !(st & BDRV_BLOCK_READS_ZERO)) {
            Bytes d((size_t)pnum);
            ASSERT_EQ(blk_pread(src, off, d.data(), (int)pnum), (int)pnum);
            write(dst, off, d);
        }
        off += pnum;
    }
    blk_unref(dst);
    blk_unref(src);
    EXPECT_LE(file_size(out), (uint64_t)m.required);
}

TEST_F(Qcow2Measure, RefusesImpossibleOptions)
{
    struct Case {
        const char *opts;
        const char *message;
    } cases[] = {
        {"size=1M,compat=0.9", "Invalid compatibility level: '0.9'"},
        {"size=1M,refcount_bits=12",
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"size=1M,compat=0.10,refcount_bits=8",
         "Different refcount widths than 16 bits require compatibility level 1.1 or above "
         "(use compat=1.1 or greater)"},
        {"size=1M,cluster_size=1000", "Cluster size must be a power of two between 512 and 2048k"},
        {"size=1T,cluster_size=512",
         "The image size is too large (try using a larger cluster size)"},
        /* Rounding this up to a cluster would wrap to nothing. */
        {"size=18446744073709490176",
         "The image size is too large (try using a larger cluster size)"},
        {"size=1M,preallocation=lots", "invalid parameter value: lots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        BlockMeasureInfo m = {};
        std::string err;
        EXPECT_FALSE(measure(c.opts, nullptr, &m, &err));
        EXPECT_EQ(err, c.message);
    }
}

} // namespace
} // namespace amendtest
