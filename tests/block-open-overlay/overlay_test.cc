/*
 * The temporary overlay of an open, over a stand-in for the copy-on-write
 * format: the test format of the open tests registered under the name the
 * overlay asks for, created on a real temporary file.
 */
#include "yvor/osdep.h"

#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "block-open/testdrv.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

const BdrvChildRole user_role = {};

/* Creates an empty test-format image of "size" bytes in a file that
 * already holds the data area (the format never grows its file). */
int coroutine_fn overlay_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    uint64_t size = yvor_opt_get_size(opts, "size", 0);
    yvor_opt_set_number(opts, "size", (int64_t)(TFMT_DATA_OFFSET + size), &error_abort);
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "file");
    BlockDriverState *bs = bdrv_open(filename, nullptr, options, BDRV_O_READ_WRITE, errp);
    if (!bs) {
        return -EIO;
    }
    BdrvChild *c = bdrv_root_attach_child(bs, "creation", &user_role, BLK_PERM_WRITE,
                                          BLK_PERM_ALL, nullptr, errp);
    if (!c) {
        bdrv_unref(bs);
        return -EPERM;
    }
    /* The header of the test format (see testdrv.cc), then an empty map. */
    uint8_t head[TFMT_DATA_OFFSET] = {};
    memcpy(head, "TFMT", 4);
    memcpy(head + 8, &size, sizeof(size));
    ret = bdrv_pwrite(c, 0, head, sizeof(head));
    bdrv_root_unref_child(c);
    return ret < 0 ? ret : 0;
}

BlockDriver overlay_driver;

void overlay_init()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    testdrv_init();
    overlay_driver = tfmt_driver;
    overlay_driver.format_name = "qcow2";
    overlay_driver.bdrv_probe = nullptr;
    overlay_driver.bdrv_co_create_opts = overlay_co_create_opts;
    bdrv_register(&overlay_driver);
}

int count_nodes()
{
    int n = 0;
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        n++;
    }
    return n;
}

TEST(TemporaryOverlay, TakesTheWritesAndGoesAwayWhenClosed)
{
    overlay_init();
    if (!bdrv_find_format("file")) {
        GTEST_SKIP() << "the file protocol is not part of this build";
    }
    int nodes_before = count_nodes();

    tfmt_make("base", 8 * 512);
    uint8_t buf[512];
    memset(buf, 'B', sizeof(buf));
    tfmt_poke("base", 0, buf, sizeof(buf));
    tfmt_poke("base", 512, buf, sizeof(buf));
    std::vector<uint8_t> before = tmem_image("base")->data;

    BlockDriverState *top = bdrv_open("tmem:base", nullptr, nullptr,
                                      BDRV_O_READ_WRITE | BDRV_O_TEMP_SNAPSHOT, &error_abort);
    ASSERT_STREQ(top->drv->format_name, "qcow2");
    EXPECT_FALSE(top->read_only);
    ASSERT_NE(top->backing, nullptr);
    BlockDriverState *base = top->backing->bs;
    EXPECT_STREQ(base->drv->format_name, "tfmt");
    EXPECT_TRUE(base->read_only);
    EXPECT_TRUE(tmem_image("base")->last_read_only);
    EXPECT_EQ(base->refcnt, 1); /* only the overlay's link holds it */
    EXPECT_EQ(top->refcnt, 1);
    EXPECT_EQ(bdrv_getlength(top), 8 * 512);

    std::string tmp = top->file->bs->filename;
    EXPECT_EQ(tmp.rfind(std::string(g_get_tmp_dir()) + "/yvo", 0), 0u) << tmp;
    EXPECT_TRUE(top->file->bs->open_flags & BDRV_O_TEMP_FILE);

    bdrv_ref(top);
    BdrvChild *user = bdrv_root_attach_child(top, "user", &user_role,
                                             BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                             BLK_PERM_ALL, nullptr, &error_abort);
    memset(buf, 'O', sizeof(buf));
    ASSERT_EQ(bdrv_pwrite(user, 512, buf, sizeof(buf)), 512);
    const char expect[] = {'B', 'O', 0, 0};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(bdrv_pread(user, i * 512, buf, sizeof(buf)), 512);
        EXPECT_EQ(buf[0], (uint8_t)expect[i]) << "sector " << i;
    }
    bdrv_root_unref_child(user);
    EXPECT_EQ(tmem_image("base")->data, before); /* the image itself is untouched */

    bdrv_unref(top);
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0) << "the overlay's file stayed";
    EXPECT_EQ(count_nodes(), nodes_before);
    EXPECT_EQ(tmem_open_count(), 0);
}

} // namespace
