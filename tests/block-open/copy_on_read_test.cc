/*
 * Copy-on-read through a qcow2 overlay of a raw backing file: reads of any
 * place and length (unaligned, across clusters the overlay has and lacks,
 * into a partial last cluster) return the right bytes, and the overlay
 * then holds every cluster a read touched.
 */
#include "yvor/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "common/block_image.h"

namespace {

// Fills byte i with seed + 7i + i/512, modulo 256. Since 512 * 7 is a multiple of 256, the 7i term
// alone would make all sectors identical; the shift adds one per sector, so with seed 5 byte 0 is
// 5 and byte 512 is 6. Data returned from the neighbouring sector therefore fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t(seed + i * 7 + (i >> 9));
    }
    return v;
}

class CopyOnReadTest : public testing::Test {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        dir = testimg::make_temp_dir("copy-on-read-XXXXXX");
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { testimg::remove_temp_dir(dir); }

    // Usable only once SetUp has set dir, as a std::string must not be built from a null pointer.
    std::string path(const std::string &name) { return std::string(dir) + "/" + name; }
};

TEST_F(CopyOnReadTest, ReadsOfAnyRangeFillTheOverlay)
{
    struct Read {
        int64_t offset, bytes;
    };
    /* The last cluster is partial in both. */
    const struct {
        int64_t cluster, size;
    } layouts[] = {{65536, 4 * 65536 - 512}, {4096, 16 * 4096 - 1536}};
    const uint32_t seeds = 12;
    for (auto &layout : layouts) {
        const int64_t cl = layout.cluster, size = layout.size;
        // Rounds up so the partial cluster counts: 64000 bytes in 4096-byte clusters give 16, the
        // last holding 2560 bytes.
        const int clusters = int((size + cl - 1) / cl);
        /* Cluster 1 is the overlay's own, cluster 0 is not: the first
         * reads start in a missing cluster and end in an own one. */
        const Read fixed[] = {
            {cl / 2, cl}, {512, cl}, {cl + 1, 2 * cl - 100}, {size - 3000, 3000}, {1, 1}};
        for (uint32_t seed = 1; seed <= seeds; seed++) {
            SCOPED_TRACE(testing::Message() << "cluster " << cl << " seed " << seed);
            GRand *rand = g_rand_new_with_seed(seed);
            std::string base = path("base.raw"), top = path("top.qcow2");
            // The model is what a reader of the overlay should see: the base's bytes at first,
            // then the overlay's own writes laid over them. Copying on read must never change it.
            std::vector<uint8_t> model = pattern(size_t(size), uint8_t(seed));
            ASSERT_TRUE(g_file_set_contents(base.c_str(), (const char *)model.data(),
                                            gssize(size), nullptr));
            ASSERT_EQ(testimg::create_image(bdrv_find_format("qcow2"), top,
                                            "size=" + std::to_string(size) +
                                                ",cluster_size=" + std::to_string(cl) +
                                                ",backing_file=" + base + ",backing_fmt=raw"),
                      "");
            std::string msg;
            BlockBackend *blk =
                testimg::open_backend(top, "qcow2", BDRV_O_READ_WRITE | BDRV_O_COPY_ON_READ, &msg);
            ASSERT_NE(blk, nullptr) << msg;

            // One flag per cluster the overlay should hold, whether through a write below or a
            // read later.
            std::vector<bool> touched(size_t(clusters), false);
            // The writes cover whole clusters, or all that the image has of the last one, so an
            // own cluster contains nothing from the base. They come before the reads, which then
            // meet a mix of present and missing clusters.
            for (int i = 1; i < clusters; i++) {
                if (i == 1 || g_rand_boolean(rand)) {
                    int64_t at = i * cl;
                    int n = int(MIN(cl, size - at));
                    auto own = pattern(size_t(n), uint8_t(0x80 + i));
                    ASSERT_EQ(blk_pwrite(blk, at, own.data(), n, (BdrvRequestFlags)0), n);
                    std::copy(own.begin(), own.end(), model.begin() + at);
                    touched[size_t(i)] = true;
                }
            }
            std::vector<Read> reads(std::begin(fixed), std::end(fixed));
            for (int k = 0; k < 16; k++) {
                int64_t off = g_rand_int_range(rand, 0, int32_t(size));
                // The upper bound of g_rand_int_range is exclusive, hence the + 1: a read may
                // reach exactly the image's end but not pass it. At off = size - 1 the only
                // possible length is 1.
                reads.push_back({off, g_rand_int_range(rand, 1, int32_t(size - off) + 1)});
            }
            for (const Read &r : reads) {
                SCOPED_TRACE(testing::Message() << "read " << r.bytes << " at " << r.offset);
                // The 0xee filler makes bytes that a read leaves unfilled show up as a mismatch
                // wherever the model holds another value.
                std::vector<uint8_t> buf(size_t(r.bytes), 0xee);
                ASSERT_EQ(blk_pread(blk, r.offset, buf.data(), int(r.bytes)), int(r.bytes));
                ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + r.offset));
                // Marks each cluster the range overlaps, even by one byte. A read of cl bytes at
                // cl / 2 ends at 1.5 cl, so it marks clusters 0 and 1 and stops at 2.
                for (int64_t i = r.offset / cl; i * cl < r.offset + r.bytes; i++) {
                    touched[size_t(i)] = true;
                }
            }
            blk_unref(blk);
            g_rand_free(rand);

            /* The overlay alone: every touched cluster holds the bytes,
             * every other one is not there (reads zeroes). */
            YDict *options = ydict_new();
            // A null backing opens the overlay without its base, so data that was never copied up
            // can't be supplied from below and hide a missing copy.
            ydict_put_null(options, "backing");
            blk = testimg::open_backend(top, "qcow2", 0, &msg, options);
            ASSERT_NE(blk, nullptr) << msg;
            std::vector<uint8_t> alone(static_cast<size_t>(size));
            ASSERT_EQ(blk_pread(blk, 0, alone.data(), int(size)), int(size));
            for (int i = 0; i < clusters; i++) {
                int64_t at = i * cl, n = MIN(cl, size - at);
                // The whole cluster is expected, not just the bytes read: the one-byte read at
                // offset 1 requires all of cluster 0. An untouched cluster must be zeroes, which
                // also catches copying beyond the clusters a read overlaps.
                std::vector<uint8_t> want(model.begin() + at, model.begin() + at + n);
                if (!touched[size_t(i)]) {
                    want.assign(size_t(n), 0);
                }
                EXPECT_TRUE(std::equal(want.begin(), want.end(), alone.begin() + at))
                    << "cluster " << i << (touched[size_t(i)] ? " (touched)" : "");
            }
            blk_unref(blk);
        }
    }
}

}  // namespace
