/*
 * Nodes are built by hand: a protocol node on a host file or on a MemFile, a "luks" node above it,
 * and a backend for requests. A reference passes along that chain: open_file and open_mem hand one
 * to the caller, open_luks consumes it, and the luks node and backends go on nodes_ and blks_ for
 * TearDown to drop. A test that drops them earlier must clear those lists. Containers come from
 * the front end, while cryptsetup and openssl give an independent view of keys and sectors.
 */
#include "luks_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "common/luks_dump.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"
#include "yvor/iov.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace lukstest {

using cbtest::take_error;

static const char passphrase[] = "luks passphrase";

// An unreadable file gives the same empty result as an empty one, so callers check the size where
// it matters.
Bytes file_bytes(const std::string &p)
{
    char *data = nullptr;
    gsize len = 0;
    Bytes out;
    if (g_file_get_contents(p.c_str(), &data, &len, nullptr)) {
        out.assign((uint8_t *)data, (uint8_t *)data + len);
        g_free(data);
    }
    return out;
}

/* ---- the in-memory protocol ---- */

static MemFile *mem(BlockDriverState *bs)
{
    // opaque holds a pointer to the MemFile, not the MemFile itself, so the data stays with the
    // test.
    return *(MemFile **)bs->opaque;
}

static int coroutine_fn mem_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                   YVORIOVector *yiov, int)
{
    MemFile *f = mem(bs);
    // Recorded before the failure check, so failing reads are listed too.
    f->reads.push_back({ offset, bytes });
    // The end of the request is compared, so a read that only crosses the limit fails as well.
    // With the limit at payload + 2 MiB and a request from payload + 512, the first 1 MiB step
    // ends below it and passes; the second ends 512 bytes above it and fails. A negative limit
    // turns this off.
    if (f->fail_reads_from >= 0 && offset + bytes > (uint64_t)f->fail_reads_from) {
        return -EIO;
    }
    Bytes buf(bytes, 0);
    // Bytes past the end of the data stay zero instead of failing the read.
    for (uint64_t i = 0; i < bytes && offset + i < f->data.size(); i++) {
        buf[i] = f->data[offset + i];
    }
    yvor_iovec_from_buf(yiov, 0, buf.data(), bytes);
    return 0;
}

static int coroutine_fn mem_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                    YVORIOVector *yiov, int)
{
    MemFile *f = mem(bs);
    // A write past the end grows the data, and any gap before offset is filled with zeroes.
    if (f->data.size() < offset + bytes) {
        f->data.resize(offset + bytes);
    }
    yvor_iovec_to_buf(yiov, 0, &f->data[offset], bytes);
    return 0;
}

static int64_t mem_getlength(BlockDriverState *bs)
{
    return (int64_t)mem(bs)->data.size();
}

// open_mem sets this driver directly, without a lookup by name. It has no information callback,
// which the Information test relies on for -ENOTSUP.
static const BlockDriver mem_drv = {
    .format_name = "luks-test-mem",
    .instance_size = sizeof(MemFile *),
    .bdrv_co_preadv = mem_preadv,
    .bdrv_co_pwritev = mem_pwritev,
    .bdrv_getlength = mem_getlength,
    .has_variable_length = true,
};

/* ---- fixture ---- */

void LuksDriver::SetUp()
{
    testsupport::main_context();
    testsupport::init_block_drivers();
    testsupport::init_object_types();

    char *d = g_dir_make_tmp("luks-driver-XXXXXX", nullptr);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    g_free(d);
    pwfile_ = path("pw");
    // Length -1 writes the text without its terminating NUL. cryptsetup takes the key file's bytes
    // as they are, so they must equal the secret "sec" for both sides to unlock the same
    // containers.
    ASSERT_TRUE(g_file_set_contents(pwfile_.c_str(), passphrase, -1, nullptr));
    ASSERT_EQ(cbtest::make_secret(secret_, "sec", passphrase), "");
}

void LuksDriver::TearDown()
{
    // Backends hold their own references to nodes, so they go first; the directory is removed once
    // the nodes are released.
    for (BlockBackend *blk : blks_) {
        blk_unref(blk);
    }
    for (BlockDriverState *bs : nodes_) {
        bdrv_unref(bs);
    }
    // dir_ is empty if SetUp failed to make the directory, since TearDown still runs then.
    if (!dir_.empty()) {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_.c_str());
        EXPECT_EQ(system(cmd), 0);
    }
}

BlockDriverState *LuksDriver::open_file(const std::string &p, int flags)
{
    const BlockDriver *drv = bdrv_find_format("file");
    EXPECT_NE(drv, nullptr);
    BlockDriverState *bs = bdrv_new();
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", p.c_str());
    g_strlcpy(bs->filename, p.c_str(), sizeof(bs->filename));
    g_strlcpy(bs->exact_filename, p.c_str(), sizeof(bs->exact_filename));
    bs->drv = drv;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    bs->open_flags = flags | BDRV_O_PROTOCOL;
    bs->opaque = g_malloc0((size_t)drv->instance_size);
    Error *err = nullptr;
    int ret = drv->bdrv_file_open(bs, options, bs->open_flags, &err);
    yobject_decref(options);
    if (ret < 0) {
        ADD_FAILURE() << take_error(err);
        // The driver's open failed, so it is detached before the last reference goes and its close
        // is not run.
        bs->drv = nullptr;
        bdrv_unref(bs);
        return nullptr;
    }
    int64_t len = drv->bdrv_getlength(bs);
    // Rounded up to whole sectors: a 1000-byte file counts as 2.
    bs->total_sectors = len < 0 ? 0 : DIV_ROUND_UP(len, (int64_t)BDRV_SECTOR_SIZE);
    bdrv_refresh_limits(bs, &error_abort);
    name_node(bs);
    return bs;
}

// The counter keeps names distinct within a test. open_luks needs them, as it links the file by
// node name.
void LuksDriver::name_node(BlockDriverState *bs)
{
    g_autofree char *name = g_strdup_printf("luks-test-file%d", ++node_count_);
    bdrv_set_node_name(bs, name);
}

BlockDriverState *LuksDriver::open_mem(MemFile *m, int flags)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = &mem_drv;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    bs->open_flags = flags | BDRV_O_PROTOCOL;
    bs->opaque = g_new0(MemFile *, 1);
    *(MemFile **)bs->opaque = m;
    bs->total_sectors = DIV_ROUND_UP((int64_t)m->data.size(), (int64_t)BDRV_SECTOR_SIZE);
    bdrv_refresh_limits(bs, &error_abort);
    name_node(bs);
    return bs;
}

// Both the file reference and options are consumed, whether the open succeeds or fails.
BlockDriverState *LuksDriver::open_luks(BlockDriverState *file, int flags, YDict *options,
                                        std::string *msg, int *ret_out)
{
    const BlockDriver *drv = bdrv_find_format("luks");
    EXPECT_NE(drv, nullptr);
    if (!options) {
        options = ydict_new();
        ydict_put_str(options, "key-secret", "sec");
    }
    /* The driver opens its file child by the file node's name. */
    ydict_put_str(options, "file", file->node_name);
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->read_only = !(flags & BDRV_O_READ_WRITE);
    bs->open_flags = flags;
    bs->opaque = g_malloc0((size_t)drv->instance_size);
    Error *err = nullptr;

    int ret = drv->bdrv_open(bs, options, flags, &err);
    /* The file link (if any) holds its own reference now. */
    bdrv_unref(file);
    if (ret_out) {
        *ret_out = ret;
    }
    // msg is written only on failure; OpenWithoutOrWithWrongKey expects it to stay empty after a
    // successful open.
    if (ret < 0) {
        EXPECT_NE(err, nullptr);
        std::string text = take_error(err);
        if (msg) {
            *msg = text;
        }
        yobject_decref(options);
        /* As the graph does after a failed driver open: the close drops a
         * file link without the driver's close. */
        bs->drv = nullptr;
        bdrv_unref(bs);
        return nullptr;
    }
    EXPECT_EQ(err, nullptr);
    /* Every option was taken: the graph refuses leftovers. */
    EXPECT_EQ(ydict_size(options), 0u);
    yobject_decref(options);

    int64_t len = drv->bdrv_getlength(bs);
    // A length error counts as 0 sectors and the node is still returned, so a test can open a file
    // cut short of its payload and see -EIO from bdrv_getlength itself.
    bs->total_sectors = len < 0 ? 0 : DIV_ROUND_UP(len, (int64_t)BDRV_SECTOR_SIZE);
    bdrv_refresh_limits(bs, &error_abort);
    nodes_.push_back(bs);
    return bs;
}

BlockBackend *LuksDriver::backend(BlockDriverState *bs)
{
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    blks_.push_back(blk);
    return blk;
}

void LuksDriver::make_container(const std::string &p, uint64_t payload_size)
{
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    cbtest::Container c;
    c.fd = fd;
    c.payload_size = payload_size;
    // Cipher, mode and hash are left unset, so the defaults apply; the tests' fixed payload offset
    // of 4040 sectors depends on them.
    YCryptoBlockCreateOptions o = {};
    o.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    o.u.luks.has_key_secret = true;
    o.u.luks.key_secret = (char *)"sec";
    o.u.luks.has_iter_time = true;
    // A small iteration time keeps key derivation short.
    o.u.luks.iter_time = 10;
    cbtest::BlockPtr b(ycrypto_block_create(&o, nullptr, cbtest::Container::init_cb,
                                            cbtest::Container::write_cb, &c, &error_abort));
    close(fd);
}

std::string LuksDriver::cryptsetup() const
{
    return "cryptsetup";
}

Bytes LuksDriver::dump_volume_key(const std::string &p)
{
    Tool t = run({ cryptsetup(), "luksDump", "--dump-volume-key", "--batch-mode", "--key-file",
                   pwfile_, p });
    EXPECT_EQ(t.status, 0) << t.out;
    // Without the marker there is no key to parse; the empty result then fails the callers' check
    // for 32 bytes.
    if (t.out.find("MK dump:") == std::string::npos) {
        ADD_FAILURE() << t.out;
        return Bytes();
    }
    return testtool::parse_luks_key_dump(t.out);
}

Bytes LuksDriver::openssl_cbc_plain64(const Bytes &key, uint64_t sector, const Bytes &in,
                                      bool encrypt)
{
    Bytes iv(16, 0);
    // The plain64 IV is the sector number, counted from the payload start, as 64 bits
    // little-endian followed by zeroes: sector 1000 (0x3e8) gives e8 03 00 and so on.
    for (int i = 0; i < 8; i++) {
        iv[i] = (uint8_t)(sector >> (8 * i));
    }
    std::string inpath = path("ssl-in"), outpath = path("ssl-out");
    EXPECT_TRUE(
        g_file_set_contents(inpath.c_str(), (const char *)in.data(), (gssize)in.size(), nullptr));
    // The key length picks the cipher: 32 bytes give -aes-256-cbc.
    std::string alg = "-aes-" + std::to_string(key.size() * 8) + "-cbc";
    // Without -nopad, openssl would add a padding block, turning 512 bytes into 528, and would
    // expect one when decrypting.
    Tool t = run({ "openssl", "enc", encrypt ? "-e" : "-d", alg, "-nopad", "-K",
                   cbtest::to_hex(key.data(), key.size()), "-iv",
                   cbtest::to_hex(iv.data(), iv.size()), "-in", inpath, "-out", outpath });
    EXPECT_EQ(t.status, 0) << t.out;
    return file_bytes(outpath);
}

} // namespace lukstest
