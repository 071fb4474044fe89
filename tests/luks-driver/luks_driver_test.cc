/*
 * The "luks" format driver on nodes: containers made by cryptsetup read as
 * plaintext and take writes that cryptsetup's key decrypts; requests of any
 * alignment through the request engine; the 1 MiB request steps at the
 * payload offset; open without or with a wrong key; probe, length, resize
 * and information.
 */
#include "luks_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "block/crypto.h"
#include "common/luks_dump.h"
#include "yapi/ymp/ydict.h"
#include "yapi/yapi-types-block-core.h"

using namespace lukstest;
using cbtest::pattern;
using cbtest::take_error;

namespace {

const uint64_t MiB = 1024 * 1024;

/* XTS defaults: header, eight slots of 4000 stripes of a 64-byte key. */
const uint64_t xts_payload_offset = 4040 * 512;

/* "Payload offset" of luksDump, in bytes. */
uint64_t dumped_payload_offset(const std::string &dump)
{
    auto m = testtool::parse_luks_dump(dump);
    auto it = m.find("Payload offset");
    if (it == m.end()) {
        ADD_FAILURE() << dump;
        return 0;
    }
    return std::stoull(it->second) * 512;
}

Bytes slice(const Bytes &b, size_t at, size_t len)
{
    return Bytes(b.begin() + (long)at, b.begin() + (long)(at + len));
}

Bytes host_read(const std::string &p, uint64_t offset, size_t len)
{
    Bytes b(len);
    int fd = open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), len, (off_t)offset), (ssize_t)len);
    close(fd);
    return b;
}

void host_write(const std::string &p, uint64_t offset, const Bytes &b)
{
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), (off_t)offset), (ssize_t)b.size());
    close(fd);
}

int64_t host_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

} // namespace

/*
 * A container formatted by cryptsetup (aes-cbc-plain64) whose sectors were
 * encrypted outside our code with the key cryptsetup dumped: the node reads
 * them as plaintext at any alignment, and what it writes (again unaligned)
 * decrypts outside our code to what was written.
 */
TEST_F(LuksDriver, CryptsetupContainerReadsAndWritesThroughTheNode)
{
    REQUIRE_TOOL("cryptsetup");
    REQUIRE_TOOL("openssl");
    const std::string vol = path("vol");
    ASSERT_TRUE(g_file_set_contents(vol.c_str(), "", 0, nullptr));
    ASSERT_EQ(truncate(vol.c_str(), (off_t)(4 * MiB)), 0);
    Tool fmt = run({ cryptsetup(), "luksFormat", "--type", "luks1", "--batch-mode",
                     "--key-file", pwfile_, "--pbkdf-force-iterations", "1000", "--hash",
                     "sha256", "-c", "aes-cbc-plain64", "-s", "256", vol });
    ASSERT_EQ(fmt.status, 0) << fmt.out;
    Tool dump = run({ cryptsetup(), "luksDump", vol });
    ASSERT_EQ(dump.status, 0) << dump.out;
    const uint64_t payload = dumped_payload_offset(dump.out);
    ASSERT_GT(payload, 0u);
    const Bytes key = dump_volume_key(vol);
    ASSERT_EQ(key.size(), 32u);

    /* Guest sectors 0-2 and 1000, encrypted by openssl. */
    const Bytes plain = pattern(4 * 512, 5);
    const uint64_t sectors[] = { 0, 1, 2, 1000 };
    for (int i = 0; i < 4; i++) {
        Bytes enc = openssl_cbc_plain64(key, sectors[i], slice(plain, i * 512, 512), true);
        ASSERT_EQ(enc.size(), 512u);
        host_write(vol, payload + sectors[i] * 512, enc);
    }

    BlockDriverState *bs = open_luks(open_file(vol, BDRV_O_READ_WRITE), BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bs->encrypted);
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), (int64_t)(4 * MiB - payload));
    BlockBackend *blk = backend(bs);

    Bytes buf(3 * 512);
    ASSERT_GE(blk_pread(blk, 0, buf.data(), (int)buf.size()), 0);
    EXPECT_EQ(buf, slice(plain, 0, 3 * 512));
    Bytes part(1000);
    ASSERT_GE(blk_pread(blk, 300, part.data(), (int)part.size()), 0);
    EXPECT_EQ(part, slice(plain, 300, 1000));
    Bytes far(17);
    ASSERT_GE(blk_pread(blk, 1000 * 512 + 495, far.data(), (int)far.size()), 0);
    EXPECT_EQ(far, slice(plain, 3 * 512 + 495, 17));

    /* 600 bytes over the end of sector 1 and the start of sector 2. */
    const Bytes update = pattern(600, 9);
    ASSERT_GE(blk_pwrite(blk, 700, update.data(), (int)update.size(), (BdrvRequestFlags)0), 0);
    Bytes expect = slice(plain, 0, 3 * 512);
    std::copy(update.begin(), update.end(), expect.begin() + 700);
    for (uint64_t s = 0; s < 3; s++) {
        SCOPED_TRACE(s);
        Bytes enc = host_read(vol, payload + s * 512, 512);
        EXPECT_EQ(openssl_cbc_plain64(key, s, enc, false), slice(expect, s * 512, 512));
    }

    /* The header is as cryptsetup wrote it: the passphrase still unlocks. */
    Tool ok = run({ cryptsetup(), "open", "--test-passphrase", "--key-file", pwfile_, vol });
    EXPECT_EQ(ok.status, 0) << ok.out;

    ImageInfoSpecific *info = bs->drv->bdrv_get_specific_info(bs);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
    EXPECT_EQ(info->u.luks.data->payload_offset, (int64_t)payload);
    EXPECT_EQ(info->u.luks.data->cipher_mode, YCRYPTO_CIPHER_MODE_CBC);
    EXPECT_EQ(info->u.luks.data->ivgen_alg, YCRYPTO_IVGEN_ALG_PLAIN64);
    yapi_free_ImageInfoSpecific(info);
}

/*
 * Requests of any alignment through the request engine: the engine reads
 * and rewrites whole sectors around them, the neighbours keep their bytes,
 * the caller's buffer is left as it was, nothing reaches the file in
 * clear, and a new open reads the same.
 */
TEST_F(LuksDriver, UnalignedRequestsRoundTrip)
{
    const std::string vol = path("vol");
    make_container(vol, 64 * 1024);
    Bytes model(64 * 1024, 0);

    BlockDriverState *bs = open_luks(open_file(vol, BDRV_O_READ_WRITE), BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk = backend(bs);

    Bytes all(model.size());
    ASSERT_GE(blk_pread(blk, 0, all.data(), (int)all.size()), 0);
    EXPECT_NE(all, model) << "an untouched payload decrypts to noise, not zeroes";
    model = all;

    struct { uint64_t offset; size_t len; } writes[] = {
        { 0, 512 }, { 1, 1 }, { 511, 2 }, { 1234, 1000 }, { 4096, 8192 }, { 65535, 1 },
        { 10000, 20000 },
    };
    unsigned seed = 1;
    for (const auto &w : writes) {
        SCOPED_TRACE(w.offset);
        const Bytes data = pattern(w.len, seed++);
        const Bytes copy = data;
        ASSERT_GE(blk_pwrite(blk, (int64_t)w.offset, data.data(), (int)w.len,
                             (BdrvRequestFlags)0),
                  0);
        EXPECT_EQ(data, copy);
        std::copy(data.begin(), data.end(), model.begin() + (long)w.offset);
        Bytes back(w.len + 2);
        const uint64_t from = w.offset ? w.offset - 1 : 0;
        const size_t n = (size_t)std::min<uint64_t>(back.size(), model.size() - from);
        ASSERT_GE(blk_pread(blk, (int64_t)from, back.data(), (int)n), 0);
        EXPECT_EQ(slice(back, 0, n), slice(model, from, n));
    }
    ASSERT_GE(blk_pread(blk, 0, all.data(), (int)all.size()), 0);
    EXPECT_EQ(all, model);

    /* The payload holds ciphertext: no sector of the last write is there. */
    const Bytes host = host_read(vol, xts_payload_offset + 10240, 512);
    EXPECT_NE(host, slice(model, 10240, 512));

    /* A write beyond the end is refused by the engine. */
    EXPECT_LT(blk_pwrite(blk, 65536, all.data(), 512, (BdrvRequestFlags)0), 0);

    blk_unref(blk);
    blks_.clear();
    bdrv_unref(bs);
    nodes_.clear();
    bs = open_luks(open_file(vol, BDRV_O_READ_WRITE), BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    blk = backend(bs);
    Bytes again(model.size());
    ASSERT_GE(blk_pread(blk, 0, again.data(), (int)again.size()), 0);
    EXPECT_EQ(again, model);
}

/*
 * A request is moved in steps of at most 1 MiB at the payload offset: a
 * 3 MiB read at guest offset 512 reaches the file as three reads of 1 MiB
 * at payload + 512, + 1049088 and + 2097664; a failing file read ends the
 * request with its error.
 */
TEST_F(LuksDriver, RequestsMoveInMegabyteStepsAtThePayloadOffset)
{
    const std::string vol = path("vol");
    make_container(vol, 4 * MiB);
    MemFile m;
    m.data = file_bytes(vol);
    ASSERT_EQ(m.data.size(), xts_payload_offset + 4 * MiB);

    BlockDriverState *bs = open_luks(open_mem(&m, BDRV_O_READ_WRITE), BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk = backend(bs);

    const Bytes data = pattern(3 * MiB, 3);
    ASSERT_GE(blk_pwrite(blk, 512, data.data(), (int)data.size(), (BdrvRequestFlags)0), 0);
    m.reads.clear();
    Bytes back(data.size());
    ASSERT_GE(blk_pread(blk, 512, back.data(), (int)back.size()), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(m.reads.size(), 3u);
    const uint64_t at[] = { 512, 1049088, 2097664 };
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m.reads[i].offset, xts_payload_offset + at[i]) << i;
        EXPECT_EQ(m.reads[i].bytes, MiB) << i;
    }

    /* The second step fails: so does the read. */
    m.fail_reads_from = (int)(xts_payload_offset + 2 * MiB);
    EXPECT_EQ(blk_pread(blk, 512, back.data(), (int)back.size()), -EIO);
}

/* Open with metadata only, without a key, with a wrong or an unknown key. */
TEST_F(LuksDriver, OpenWithoutOrWithWrongKey)
{
    const std::string vol = path("vol");
    make_container(vol, 64 * 1024);
    cbtest::UserObject wrong;
    ASSERT_EQ(cbtest::make_secret(wrong, "wrong", "not the passphrase"), "");

    struct Case {
        const char *name;
        int flags;
        const char *secret; /* null: no "key-secret" */
        int ret;
        const char *msg;
    } cases[] = {
        { "no-io-without-key", BDRV_O_NO_IO, nullptr, 0, "" },
        { "io-without-key", 0, nullptr, -EIO, "Parameter 'key-secret' is required for cipher" },
        { "wrong-key", 0, "wrong", -EIO, "Invalid password, cannot unlock any keyslot" },
        { "unknown-secret", 0, "nosuch", -EIO, "No secret with id 'nosuch'" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *opts = ydict_new();
        if (c.secret) {
            ydict_put_str(opts, "key-secret", c.secret);
        }
        std::string msg;
        int ret = 1;
        BlockDriverState *bs = open_luks(open_file(vol, 0), c.flags, opts, &msg, &ret);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(bs != nullptr, c.ret == 0);
        if (bs) {
            EXPECT_TRUE(bs->encrypted);
            EXPECT_EQ(bs->drv->bdrv_getlength(bs), 64 * 1024);
        }
    }
}

/* The probe takes the LUKS magic with version 1 only. */
TEST_F(LuksDriver, ProbeAcceptsVersionOneOnly)
{
    const std::string vol = path("vol");
    make_container(vol, 4096);
    const BlockDriver *drv = bdrv_find_format("luks");
    ASSERT_NE(drv, nullptr);
    Bytes head = host_read(vol, 0, 512);
    EXPECT_EQ(drv->bdrv_probe(head.data(), (int)head.size(), "x.img"), 100);
    head[7] = 2; /* big-endian version */
    EXPECT_EQ(drv->bdrv_probe(head.data(), (int)head.size(), "x.luks"), 0);
    Bytes zeroes(512, 0);
    EXPECT_EQ(drv->bdrv_probe(zeroes.data(), (int)zeroes.size(), "x.luks"), 0);
    EXPECT_EQ(drv->bdrv_probe(head.data(), 3, "x.luks"), 0);
}

/*
 * Length and resize count from the payload offset; a size that would pass
 * 2^63-1 with the header is refused; a file cut short of its payload has
 * no length.
 */
TEST_F(LuksDriver, LengthAndResizeCountFromThePayload)
{
    const std::string vol = path("vol");
    make_container(vol, MiB);
    EXPECT_EQ(host_size(vol), (int64_t)(xts_payload_offset + MiB));

    BlockDriverState *bs = open_luks(open_file(vol, BDRV_O_READ_WRITE), BDRV_O_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), (int64_t)MiB);

    ASSERT_EQ(bs->drv->bdrv_truncate(bs, 3 * MiB, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(host_size(vol), (int64_t)(xts_payload_offset + 3 * MiB));
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), (int64_t)(3 * MiB));

    Error *err = nullptr;
    EXPECT_EQ(bs->drv->bdrv_truncate(bs, INT64_MAX - 1000, PREALLOC_MODE_OFF, &err), -EFBIG);
    EXPECT_EQ(take_error(err), "The requested file size is too large");
    EXPECT_EQ(host_size(vol), (int64_t)(xts_payload_offset + 3 * MiB));

    /* The header is intact, the payload offset lies beyond the end. */
    MemFile m;
    m.data = file_bytes(vol);
    m.data.resize(xts_payload_offset - 512);
    BlockDriverState *cut = open_luks(open_mem(&m, 0), 0);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->drv->bdrv_getlength(cut), -EIO);
}

/* Format information: the file's cluster size; LUKS details as the
 * format-specific record. */
TEST_F(LuksDriver, Information)
{
    const std::string vol = path("vol");
    make_container(vol, MiB);
    MemFile m;
    m.data = file_bytes(vol);
    BlockDriverState *bs = open_luks(open_mem(&m, 0), 0);
    ASSERT_NE(bs, nullptr);
    BlockDriverInfo bdi;
    /* The file tells nothing: neither does the container. */
    EXPECT_EQ(bdrv_get_info(bs, &bdi), -ENOTSUP);

    ImageInfoSpecific *info = bdrv_get_specific_info(bs);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
    const YCryptoBlockInfoLUKS *l = info->u.luks.data;
    EXPECT_EQ(l->cipher_alg, YCRYPTO_CIPHER_ALG_AES_256);
    EXPECT_EQ(l->cipher_mode, YCRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(l->hash_alg, YCRYPTO_HASH_ALG_SHA256);
    EXPECT_EQ(l->payload_offset, (int64_t)xts_payload_offset);
    EXPECT_NE(l->uuid, nullptr);
    int active = 0;
    for (YCryptoBlockInfoLUKSSlotList *s = l->slots; s; s = s->next) {
        active += s->value->active;
    }
    EXPECT_EQ(active, 1);
    yapi_free_ImageInfoSpecific(info);
}

namespace {

/* A creation record for a LUKS container of size bytes on a named node. */
struct CreateRecord {
    BlockdevRef ref = {};
    BlockdevCreateOptions rec = {};

    CreateRecord(const char *node_name, uint64_t size)
    {
        ref.type = YTYPE_YSTRING;
        ref.u.reference = (char *)node_name;
        rec.driver = BLOCKDEV_DRIVER_LUKS;
        rec.u.luks.file = &ref;
        rec.u.luks.size = size;
        rec.u.luks.has_key_secret = true;
        rec.u.luks.key_secret = (char *)"sec";
        rec.u.luks.has_iter_time = true;
        rec.u.luks.iter_time = 10;
    }
};

} // namespace

/*
 * Creation from option text: cryptsetup parses the container with the
 * algorithms chosen and unlocks it with the secret's passphrase; the file
 * holds the header and the payload; what the node opened by file name
 * writes decrypts outside our code with the key cryptsetup dumped.
 */
TEST_F(LuksDriver, CreatedFromOptionTextAcceptedByCryptsetup)
{
    REQUIRE_TOOL("cryptsetup");
    REQUIRE_TOOL("openssl");
    const std::string vol = path("created");
    const BlockDriver *drv = bdrv_find_format("luks");
    ASSERT_NE(drv, nullptr);
    YvorOpts *opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
    const std::pair<const char *, const char *> given[] = {
        { "size", "256K" },          { "key-secret", "sec" },     { "cipher-alg", "aes-256" },
        { "cipher-mode", "cbc" },    { "ivgen-alg", "plain64" },  { "hash-alg", "sha1" },
        { "iter-time", "10" },
    };
    for (const auto &g : given) {
        yvor_opt_set(opts, g.first, g.second, &error_abort);
    }
    Error *err = nullptr;
    EXPECT_EQ(bdrv_create(drv, vol.c_str(), opts, &err), 0) << take_error(err);
    yvor_opts_del(opts);

    Tool dump = run({ cryptsetup(), "luksDump", vol });
    ASSERT_EQ(dump.status, 0) << dump.out;
    auto m = testtool::parse_luks_dump(dump.out);
    EXPECT_EQ(m["Version"], "1");
    EXPECT_EQ(m["Cipher name"], "aes");
    EXPECT_EQ(m["Cipher mode"], "cbc-plain64");
    EXPECT_EQ(m["Hash spec"], "sha1");
    EXPECT_EQ(m["MK bits"], "256");
    const uint64_t payload = dumped_payload_offset(dump.out);
    EXPECT_EQ(host_size(vol), (int64_t)(payload + 256 * 1024));
    Tool ok = run({ cryptsetup(), "open", "--test-passphrase", "--key-file", pwfile_, vol });
    EXPECT_EQ(ok.status, 0) << ok.out;
    const Bytes key = dump_volume_key(vol);
    ASSERT_EQ(key.size(), 32u);

    /* Opened by file name as a user would, through the node graph. */
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "luks");
    ydict_put_str(o, "key-secret", "sec");
    BlockDriverState *bs = bdrv_open(vol.c_str(), nullptr, o, BDRV_O_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    nodes_.push_back(bs);
    EXPECT_EQ(bdrv_getlength(bs), 256 * 1024);
    BlockBackend *blk = backend(bs);
    const Bytes data = pattern(1024, 21);
    ASSERT_GE(blk_pwrite(blk, 255 * 1024 - 100, data.data(), (int)data.size(),
                         (BdrvRequestFlags)0),
              0);
    blk_unref(blk);
    blks_.clear();
    bdrv_unref(bs);
    nodes_.clear();

    /* Sectors 509-511 of the payload hold the write from byte 412 of 509. */
    const Bytes enc = host_read(vol, payload + 509 * 512, 3 * 512);
    Bytes plain;
    for (uint64_t s = 0; s < 3; s++) {
        Bytes one = openssl_cbc_plain64(key, 509 + s, slice(enc, s * 512, 512), false);
        plain.insert(plain.end(), one.begin(), one.end());
    }
    EXPECT_EQ(slice(plain, 412, 1024), data);
}

/*
 * Creation from a record on an open file node, with the defaults
 * (AES-256-XTS, plain64, sha256): payload offset 4040 sectors, and the
 * node length is the requested size.
 */
TEST_F(LuksDriver, CreatedFromRecordWithDefaults)
{
    const std::string vol = path("rec");
    ASSERT_TRUE(g_file_set_contents(vol.c_str(), "", 0, nullptr));
    BlockDriverState *file = open_file(vol, BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE);
    ASSERT_NE(file, nullptr);
    CreateRecord r(file->node_name, MiB);
    Error *err = nullptr;
    ymp_x_blockdev_create(&r.rec, &err);
    EXPECT_EQ(err, nullptr) << take_error(err);
    bdrv_unref(file);
    EXPECT_EQ(host_size(vol), (int64_t)(xts_payload_offset + MiB));

    BlockDriverState *bs = open_luks(open_file(vol, 0), 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->drv->bdrv_getlength(bs), (int64_t)MiB);
    ImageInfoSpecific *info = bdrv_get_specific_info(bs);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->u.luks.data->cipher_mode, YCRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(info->u.luks.data->payload_offset, (int64_t)xts_payload_offset);
    yapi_free_ImageInfoSpecific(info);

    if (cbtest::have_tool("cryptsetup")) {
        Tool dump = run({ cryptsetup(), "luksDump", vol });
        ASSERT_EQ(dump.status, 0) << dump.out;
        EXPECT_EQ(testtool::parse_luks_dump(dump.out)["Cipher mode"], "xts-plain64");
        EXPECT_EQ(dumped_payload_offset(dump.out), xts_payload_offset);
    }
}

/* Creation failures, each with its result and message. */
TEST_F(LuksDriver, CreationErrors)
{
    const BlockDriver *drv = bdrv_find_format("luks");
    ASSERT_NE(drv, nullptr);
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> opts;
        int ret;
        const char *msg;
    } cases[] = {
        { "no-key", { { "size", "64K" } }, -EIO,
          "Parameter 'key-secret' is required for cipher" },
        { "unknown-secret", { { "key-secret", "nosuch" } }, -EIO, "No secret with id 'nosuch'" },
        { "zero-iter-time", { { "key-secret", "sec" }, { "iter-time", "0" } }, -EIO,
          "PBKDF iteration time must be greater than zero" },
        { "bad-cipher", { { "key-secret", "sec" }, { "cipher-alg", "rot13" } }, -EINVAL,
          "Invalid parameter 'rot13'" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vol = path(c.name);
        YvorOpts *opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
        for (const auto &o : c.opts) {
            yvor_opt_set(opts, o.first, o.second, &error_abort);
        }
        Error *err = nullptr;
        EXPECT_EQ(bdrv_create(drv, vol.c_str(), opts, &err), c.ret);
        yvor_opts_del(opts);
        EXPECT_EQ(take_error(err), c.msg);
    }

    /* The payload and the header together pass 2^63-1: nothing is grown. */
    const std::string vol = path("huge");
    ASSERT_TRUE(g_file_set_contents(vol.c_str(), "", 0, nullptr));
    BlockDriverState *file = open_file(vol, BDRV_O_READ_WRITE | BDRV_O_PERM_RESIZE);
    ASSERT_NE(file, nullptr);
    CreateRecord r(file->node_name, (uint64_t)INT64_MAX - 4096);
    Error *err = nullptr;
    ymp_x_blockdev_create(&r.rec, &err);
    EXPECT_EQ(take_error(err), "The requested file size is too large");
    bdrv_unref(file);
    EXPECT_EQ(host_size(vol), 0);
}
