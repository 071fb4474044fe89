/*
 * The LUKS header area of an encrypted image in the check: a new image
 * checks clean before and after writes whatever its cluster size, and an
 * area that ends past the file (images made before creation zeroed the
 * whole area end where the last written key material does) is counted all
 * the same, so that a repair never hands key material out as free space.
 */
#include "check_fixture.h"

#include <unistd.h>

#include "../crypto-block/crypto-block-test.h"
#include "common/block_image.h"
#include "yapi/ymp/ydict.h"

namespace qcow2checktest {
namespace {

class LuksArea : public Qcow2CheckTest {
protected:
    cbtest::UserObject secret;

    void SetUp() override
    {
        Qcow2CheckTest::SetUp();
        ASSERT_EQ(cbtest::make_secret(secret, "check-luks", "passphrase"), "");
    }

    BlockBackend *open_luks(const std::string &f)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "encrypt.key-secret", "check-luks");
        std::string msg;
        BlockBackend *blk = testimg::open_backend(f, "qcow2", BDRV_O_READ_WRITE, &msg, o,
                                                  BLK_PERM_RESIZE);
        EXPECT_NE(blk, nullptr) << msg;
        return blk;
    }

    static void expect_clean(const CheckRun &r)
    {
        EXPECT_EQ(r.ret, 0) << r.out;
        EXPECT_EQ(r.res.corruptions, 0) << r.out;
        EXPECT_EQ(r.res.leaks, 0) << r.out;
        EXPECT_EQ(r.res.check_errors, 0) << r.out;
        EXPECT_EQ(r.res.corruptions_fixed + r.res.leaks_fixed, 0) << r.out;
    }
};

/* 4 KiB clusters: the area is whole clusters, so nothing past its header
 * and first key slot used to be written. Creation (calibrating the key
 * derivation) is slow: one image serves both cases. */
TEST_F(LuksArea, NewImageChecksCleanAndAnAreaPastTheFileIsKept)
{
    const std::string made = path("made.qcow2");
    create(made, "size=1M,cluster_size=4096,encrypt.format=luks,encrypt.key-secret=check-luks,"
                 "encrypt.iter-time=10");
    const Bytes fresh = read_file(made);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "area past the file" : "new image");
        const std::string f = path("luks.qcow2");
        Bytes img = fresh;
        if (cut) {
            /* The file as it was when creation zeroed only the tail of the
             * area: it ends behind the last non-zero sector. */
            size_t end = img.size();
            while (end > 0 && img[end - 1] == 0) {
                end--;
            }
            ASSERT_LT(ROUND_UP(end, 512), img.size());
            img.resize(ROUND_UP(end, 512));
        }
        write_file(f, img);
        BlockBackend *blk = open_luks(f);
        ASSERT_NE(blk, nullptr);
        expect_clean(check(blk, 0));
        expect_clean(check(blk, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
        blk_unref(blk);
        EXPECT_TRUE(read_file(f) == img) << "a repair changed the file";

        /* Written after the repair: the data goes elsewhere and the key
         * still opens the image. */
        blk = open_luks(f);
        ASSERT_NE(blk, nullptr);
        const Bytes d = pattern(1 << 20, 4);
        ASSERT_EQ(blk_pwrite(blk, 0, d.data(), (int)d.size(), (BdrvRequestFlags)0),
                  (int)d.size());
        expect_clean(check(blk, 0));
        blk_unref(blk);
        blk = open_luks(f);
        ASSERT_NE(blk, nullptr);
        Bytes back(d.size());
        ASSERT_EQ(blk_pread(blk, 0, back.data(), (int)back.size()), (int)back.size());
        EXPECT_TRUE(back == d);
        expect_clean(check(blk, 0));
        blk_unref(blk);
    }
}

} // namespace
} // namespace qcow2checktest
