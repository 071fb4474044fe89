#include "amend_fixture.h"

#include <cstdlib>
#include <sys/stat.h>

#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace amendtest {

Bytes pattern(size_t len, int seed)
{
    Bytes v(len);
    uint32_t x = 0x9e3779b9u * (uint32_t)(seed + 1);
    for (size_t i = 0; i < len; i++) {
        x = x * 1664525u + 1013904223u;
        v[i] = (uint8_t)(x >> 24);
    }
    return v;
}

Bytes file_bytes(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return {};
    }
    Bytes v(data, data + len);
    g_free(data);
    return v;
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return (uint64_t)st.st_size;
}

uint32_t header32(const Bytes &img, size_t off)
{
    EXPECT_GE(img.size(), off + 4);
    return img.size() >= off + 4 ? ldbe32(&img[off]) : 0;
}

uint64_t header64(const Bytes &img, size_t off)
{
    EXPECT_GE(img.size(), off + 8);
    return img.size() >= off + 8 ? ldbe64(&img[off]) : 0;
}

BlockBackend *Qcow2AmendTest::open_rw(const std::string &file, std::string *msg,
                                      YDict *options)
{
    return testimg::open_backend(file, "qcow2", BDRV_O_READ_WRITE, msg, options,
                                 BLK_PERM_RESIZE);
}

BlockBackend *Qcow2AmendTest::create_open(const std::string &file, const std::string &text)
{
    EXPECT_EQ(create(file, text), "");
    std::string msg;
    BlockBackend *blk = open_rw(file, &msg);
    EXPECT_NE(blk, nullptr) << msg;
    return blk;
}

static void record_progress(BlockDriverState *, int64_t offset, int64_t total, void *opaque)
{
    ((std::vector<Progress> *)opaque)->push_back({offset, total});
}

int Qcow2AmendTest::amend(BlockBackend *blk, const std::string &text, std::string *err,
                          std::vector<Progress> *progress)
{
    Error *local_err = nullptr;
    YvorOpts *opts = yvor_opts_parse(blk_bs(blk)->drv->create_opts, text.c_str(), false,
                                     &local_err);
    EXPECT_NE(opts, nullptr) << error_get_pretty(local_err);
    error_free(local_err);
    if (!opts) {
        return -EINVAL;
    }
    testing::internal::CaptureStderr();
    const int ret = bdrv_amend_options(blk_bs(blk), opts, progress ? record_progress : nullptr,
                                       progress);
    const std::string out = testing::internal::GetCapturedStderr();
    if (err) {
        *err = out;
    }
    yvor_opts_del(opts);
    return ret;
}

CheckRun Qcow2AmendTest::check(BlockBackend *blk, int fix)
{
    CheckRun r;
    testing::internal::CaptureStderr();
    r.ret = bdrv_check(blk_bs(blk), &r.res, (BdrvCheckMode)fix);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

void Qcow2AmendTest::expect_clean(BlockBackend *blk)
{
    const CheckRun r = check(blk);
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_EQ(r.res.corruptions, 0) << r.err;
    EXPECT_EQ(r.res.leaks, 0) << r.err;
    EXPECT_EQ(r.res.check_errors, 0) << r.err;
}

void Qcow2AmendTest::write(BlockBackend *blk, int64_t off, const Bytes &data)
{
    ASSERT_EQ(blk_pwrite(blk, off, data.data(), (int)data.size(), (BdrvRequestFlags)0),
              (int)data.size());
}

Bytes Qcow2AmendTest::read_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    EXPECT_GE(len, 0);
    Bytes v((size_t)MAX(len, (int64_t)0));
    if (!v.empty()) {
        EXPECT_EQ(blk_pread(blk, 0, v.data(), (int)v.size()), (int)v.size());
    }
    return v;
}

void Qcow2AmendTest::expect_7zz(const std::string &file, const Bytes &guest)
{
    if (system("command -v 7zz >/dev/null 2>&1") != 0) {
        const char *ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            ADD_FAILURE() << "7zz (Debian package 7zip) is required under CI";
        }
        return;
    }
    const std::string raw = file + ".raw";
    const std::string cmd = "7zz x -so '" + file + "' > '" + raw + "' 2>/dev/null";
    const int rc = system(cmd.c_str());
    const Bytes got = file_bytes(raw);
    unlink(raw.c_str());
    ASSERT_EQ(rc, 0) << "7zz could not read " << file;
    ASSERT_EQ(got.size(), guest.size());
    EXPECT_TRUE(got == guest) << "7zz extracted other bytes from " << file;
}

} // namespace amendtest
