/*
 * What the image tests share: the block layer started once per process,
 * a scratch folder per test, creating an image from option text and
 * opening one through a backend. Header-only, so that any test program can
 * use it.
 */
#ifndef TESTS_COMMON_BLOCK_IMAGE_H
#define TESTS_COMMON_BLOCK_IMAGE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"
#include "yvor/option.h"

namespace testimg {

/* The main loop and the block drivers, set up once per process. */
inline void init_block_layer()
{
    testsupport::main_context();
    testsupport::init_block_drivers();
}

/* A new scratch folder named after `prefix` ("name-XXXXXX"); caller
 * removes it with remove_temp_dir. */
inline char *make_temp_dir(const char *prefix)
{
    char *dir = g_dir_make_tmp(prefix, nullptr);
    EXPECT_NE(dir, nullptr);
    return dir;
}

/* Removes the folder and everything in it, and frees its name. */
inline void remove_temp_dir(char *dir)
{
    if (!dir) {
        return;
    }
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
    EXPECT_EQ(system(cmd), 0);
    g_free(dir);
}

/* Creates an image of format drv from "k=v,k=v" option text; the error
 * text, or "" when it was created. */
inline std::string create_image(const BlockDriver *drv, const std::string &file,
                                const std::string &text)
{
    YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
    list = yvor_opts_append(list, bdrv_find_protocol(file.c_str(), true, nullptr)->create_opts);
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_parse(list, text.c_str(), false, &err);
    EXPECT_EQ(err, nullptr) << error_get_pretty(err);
    int ret = bdrv_create(drv, file.c_str(), opts, &err);
    std::string msg = err ? error_get_pretty(err) : "";
    EXPECT_EQ(ret < 0, err != nullptr);
    error_free(err);
    yvor_opts_del(opts);
    yvor_opts_free(list);
    return msg;
}

/* Opens file as `driver` with the open flags and options (consumed; null:
 * none) through a new backend that asks for consistent reads, writes when
 * the flags allow them, and extra_perm; null with *msg on failure. */
inline BlockBackend *open_backend(const std::string &file, const char *driver, int flags,
                                  std::string *msg = nullptr, YDict *options = nullptr,
                                  uint64_t extra_perm = 0)
{
    Error *err = nullptr;
    if (!options) {
        options = ydict_new();
    }
    ydict_put_str(options, "driver", driver);
    BlockDriverState *bs = bdrv_open(file.c_str(), nullptr, options, flags, &err);
    if (!bs) {
        if (msg) {
            *msg = error_get_pretty(err);
        }
        error_free(err);
        return nullptr;
    }
    const uint64_t perm = BLK_PERM_CONSISTENT_READ |
                          ((flags & BDRV_O_READ_WRITE) ? BLK_PERM_WRITE | extra_perm : 0);
    BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
    EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    return blk;
}

/* Opens a node read-write from the options alone (consumed) through a new
 * backend that asks for consistent reads and writes; null with *msg (when
 * given) on failure. */
inline BlockBackend *open_options_backend(YDict *options, std::string *msg = nullptr)
{
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_READ_WRITE, &err);
    if (!bs) {
        if (msg) {
            *msg = error_get_pretty(err);
        }
        error_free(err);
        return nullptr;
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    return blk;
}

/* A test with a scratch folder of its own and qcow2 images in it. */
class Qcow2ImageTest : public testing::Test {
protected:
    char *dir = nullptr;
    const BlockDriver *drv = nullptr;

    /* The scratch folder's name pattern ("name-XXXXXX"). */
    virtual const char *dir_pattern() const { return "qcow2-image-XXXXXX"; }

    void SetUp() override
    {
        init_block_layer();
        drv = bdrv_find_format("qcow2");
        ASSERT_NE(drv, nullptr);
        dir = make_temp_dir(dir_pattern());
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override { remove_temp_dir(dir); }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    /* Creates an image from "k=v,k=v" option text; the error text or "". */
    std::string create(const std::string &file, const std::string &text)
    {
        return create_image(drv, file, text);
    }

    /* Opens as qcow2 through a backend; null with *msg on failure. */
    BlockBackend *open(const std::string &file, int flags, std::string *msg = nullptr,
                       YDict *options = nullptr)
    {
        return open_backend(file, "qcow2", flags, msg, options);
    }
};

} // namespace testimg

#endif /* TESTS_COMMON_BLOCK_IMAGE_H */
