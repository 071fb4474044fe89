/*
 * The runner of the model test: one image and its in-memory copy, the
 * operations, the independent readers and the shrinking of a failing list.
 */
#include "yvor/osdep.h"

#include "model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "block/snapshot.h"
#include "common/block_image.h"
#include "common/format_test_util.h"
#include "common/run_tool.h"
#include "crypto-block/crypto-block-test.h"
#include "yvor/cutils.h"
#include "yvor/option.h"

#include <glib/gstdio.h>

namespace model {
namespace {

typedef std::vector<uint8_t> Bytes;

/* Refcounts this narrow overflow with a few snapshots or compressed
 * clusters sharing a host cluster: taking or reverting to a snapshot may
 * then be refused (EINVAL). */
constexpr int kNarrowRefcounts = 4;

constexpr const char *kSecretId = "model-secret";
constexpr unsigned kMaxSnapshots = 3;
constexpr uint64_t kMaxWrite = 1 << 20;

/* Nonzero bytes, so that a zero read back never passes for data. */
uint8_t data_byte(uint32_t tag, uint64_t pos)
{
    uint32_t x = tag * 2654435761u ^ (uint32_t)pos * 40503u ^ (uint32_t)(pos >> 32);
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    x ^= x >> 12;
    return (uint8_t)(x % 255 + 1);
}

/* Runs of one byte, which compress well. */
uint8_t compressible_byte(uint32_t tag, uint64_t pos)
{
    return (uint8_t)(1 + (tag + pos / 300) % 250);
}

/* The byte range an operation's a and b name on a disk of `size` bytes:
 * one byte, a sector's worth or up to three clusters, starting anywhere or
 * within half a KiB of a cluster boundary. */
void op_range(uint64_t size, uint64_t cluster, uint32_t a, uint32_t b, uint64_t *off,
              uint64_t *len)
{
    switch (b % 4) {
    case 0:
        *len = 1;
        break;
    case 1:
        *len = 1 + (b >> 2) % 1024;
        break;
    default:
        *len = 1 + (b >> 2) % std::min<uint64_t>(3 * cluster, kMaxWrite);
        break;
    }
    const uint64_t clusters = std::max<uint64_t>(1, size / cluster);
    if (a & 1) {
        *off = (a >> 1) % size;
    } else {
        const uint64_t edge = ((a >> 1) % clusters) * cluster;
        const uint64_t delta = ((a >> 1) / clusters) % 1024;
        *off = std::min(size - 1, edge + delta >= 512 ? edge + delta - 512 : edge);
    }
    *len = std::min(*len, size - *off);
}

/* What an amend sets; some are refused in some states (lazy refcounts or
 * other widths than 16 bits on a version 2 image), which must leave the
 * image as it was. */
const char *const kAmendOptions[] = {
    "refcount_bits=1",  "refcount_bits=2",  "refcount_bits=4",   "refcount_bits=8",
    "refcount_bits=16", "refcount_bits=64", "lazy_refcounts=on", "lazy_refcounts=off",
    "compat=0.10",      "compat=1.1",
};

std::string describe(const Op &op)
{
    return std::string(1, (char)op.kind) + " " + std::to_string(op.a) + " " +
           std::to_string(op.b) + " " + std::to_string(op.c);
}

std::string errno_text(int ret)
{
    return std::to_string(ret) + " (" + strerror(-ret) + ")";
}

/* The system's Python, which has the Debian packages' modules (a Python
 * earlier on PATH may not). */
const char *python()
{
    return g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE) ? "/usr/bin/python3"
                                                                       : "python3";
}

/* Whether a Python reader module loads; asked once per module. */
bool have_python_module(const char *module)
{
    static std::map<std::string, bool> known;
    auto it = known.find(module);
    if (it == known.end()) {
        const testtool::Tool t =
            testtool::run_tool({python(), "-c", std::string("import ") + module});
        it = known.emplace(module, t.status == 0).first;
    }
    return it->second;
}

/* Reads the whole guest disk of a format the libyal modules read; prints
 * the media size, writes the bytes to the output file. */
const char *const kPythonReader = R"(
import sys
kind, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == 'pyqcow':
    import pyqcow
    f = pyqcow.file()
    f.open(path)
elif kind == 'pyvmdk':
    import pyvmdk
    f = pyvmdk.handle()
    f.open(path)
    f.open_extent_data_files()
else:
    import pyvhdi
    f = pyvhdi.file()
    f.open(path)
size = f.get_media_size()
with open(out, 'wb') as o:
    done = 0
    while done < size:
        n = min(1 << 20, size - done)
        data = f.read_buffer_at_offset(n, done)
        if len(data) != n:
            sys.exit('short read at %d' % done)
        o.write(data)
        done += n
print(size)
)";

class Runner {
public:
    explicit Runner(const Config &cfg) : cfg_(cfg) {}
    ~Runner()
    {
        if (blk_) {
            blk_unref(blk_);
        }
        if (dir_ && g_getenv("YVOR_MODEL_KEEP")) {
            printf("kept %s\n", dir_);
            g_free(dir_);
            return;
        }
        testimg::remove_temp_dir(dir_);
    }

    std::string start();
    std::string step(const Op &op);
    std::string finish();

private:
    std::string open();
    void close();
    std::string compare(uint64_t off, uint64_t len);
    std::string compare_all() { return compare(0, disk_.size()); }
    /* The range and up to a cluster (64 KiB at most) on either side. */
    std::string compare_around(uint64_t off, uint64_t len)
    {
        const uint64_t from = off > margin() ? off - margin() : 0;
        return compare(from, std::min<uint64_t>(disk_.size(), off + len + margin()) - from);
    }
    std::string check();
    std::string adopt(uint64_t off, uint64_t len);
    std::string refused();
    std::string read_independently(unsigned reader);
    std::string zero_or_discard(const Op &op);
    std::string resize(const Op &op);
    std::string compressed(const Op &op);
    std::string snapshot(const Op &op);
    std::string amend(const Op &op);

    const Config &cfg_;
    char *dir_ = nullptr;
    std::string image_;
    BlockBackend *blk_ = nullptr;
    uint64_t cluster_ = cfg_.cluster;
    uint64_t margin() const { return std::min<uint64_t>(cluster_, 65536); }
    Bytes disk_;    /* what the guest must read */
    Bytes backing_; /* the backing file's bytes (empty: none) */
    std::vector<std::pair<std::string, Bytes>> snapshots_;
    std::vector<std::pair<uint64_t, uint64_t>> zero_ranges_; /* [from, to) */
    unsigned snapshot_names_ = 0;
    int refcount_bits_ = 16;
    cbtest::UserObject secret_;
};

std::string Runner::open()
{
    YDict *o = ydict_new();
    if (cfg_.secret) {
        ydict_put_str(o, cfg_.secret, kSecretId);
    }
    std::string msg;
    blk_ = testimg::open_backend(image_, cfg_.format, BDRV_O_READ_WRITE, &msg, o,
                                 BLK_PERM_RESIZE);
    return blk_ ? "" : "open: " + msg;
}

void Runner::close()
{
    blk_unref(blk_);
    blk_ = nullptr;
}

std::string Runner::start()
{
    testimg::init_block_layer();
    testsupport::init_object_types();
    if (cfg_.secret) {
        const std::string msg = cbtest::make_secret(secret_, kSecretId, "model passphrase");
        if (!msg.empty()) {
            return "secret: " + msg;
        }
    }
    /* In memory where the host has it: a run flushes often, and a flush
     * to a busy disk costs milliseconds. */
    if (g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) && access("/dev/shm", W_OK) == 0) {
        dir_ = g_strdup("/dev/shm/model-XXXXXX");
        if (!g_mkdtemp(dir_)) {
            g_free(dir_);
            dir_ = nullptr;
        }
    }
    if (!dir_) {
        dir_ = testimg::make_temp_dir("model-XXXXXX");
    }
    if (!dir_) {
        return "no scratch folder";
    }
    image_ = std::string(dir_) + "/image";
    std::string text = "size=" + std::to_string(cfg_.size);
    if (*cfg_.create) {
        text += std::string(",") + cfg_.create;
    }
    if (cfg_.backing) {
        const std::string base = std::string(dir_) + "/base.raw";
        backing_.resize(cfg_.size);
        for (uint64_t i = 0; i < backing_.size(); i++) {
            backing_[i] = data_byte(0xbacc, i);
        }
        if (!g_file_set_contents(base.c_str(), (const gchar *)backing_.data(),
                                 (gssize)backing_.size(), nullptr)) {
            return "could not write the backing file";
        }
        text += ",backing_file=" + base;
        if (strcmp(cfg_.format, "qcow")) {
            text += ",backing_fmt=raw";
        }
    }
    const char *bits = strstr(cfg_.create, "refcount_bits=");
    if (bits) {
        refcount_bits_ = atoi(bits + strlen("refcount_bits="));
    }
    const BlockDriver *drv = bdrv_find_format(cfg_.format);
    if (!drv) {
        return std::string("no driver ") + cfg_.format;
    }
    /* A LUKS header takes a second or so to make (the key derivation is
     * timed), so encrypted images are made once per process and copied. */
    static std::map<std::string, Bytes> templates;
    auto tmpl = templates.find(cfg_.name);
    if (tmpl != templates.end()) {
        fmttest::put_file(image_, tmpl->second);
    } else {
        const std::string msg = testimg::create_image(drv, image_, text);
        if (!msg.empty()) {
            return "create: " + msg;
        }
        if (cfg_.secret && !cfg_.backing) {
            templates.emplace(cfg_.name, fmttest::file_bytes(image_));
        }
    }
    std::string err = open();
    if (!err.empty()) {
        return err;
    }
    const int64_t len = blk_getlength(blk_);
    if (len <= 0) {
        return "length " + std::to_string(len);
    }
    /* The driver's own cluster size where it has one (qcow over a backing
     * file uses sectors). */
    BlockDriverInfo bdi = {};
    if (bdrv_get_info(blk_bs(blk_), &bdi) == 0 && bdi.cluster_size > 0) {
        cluster_ = (uint64_t)bdi.cluster_size;
    }
    disk_.assign((size_t)len, 0);
    if (cfg_.backing) {
        std::copy_n(backing_.begin(), std::min(backing_.size(), disk_.size()), disk_.begin());
    }
    if (cfg_.unwritten_undefined) {
        return adopt(0, disk_.size());
    }
    return compare_all();
}

std::string Runner::compare(uint64_t off, uint64_t len)
{
    const int64_t have = blk_getlength(blk_);
    if (have != (int64_t)disk_.size()) {
        return "the disk is " + std::to_string(have) + " bytes, the model " +
               std::to_string(disk_.size());
    }
    Bytes got;
    for (uint64_t at = off; at < off + len; at += kMaxWrite) {
        const uint64_t n = std::min(kMaxWrite, off + len - at);
        got.resize(n);
        const int ret = blk_pread(blk_, (int64_t)at, got.data(), (int)n);
        if (ret < 0) {
            return "read of " + std::to_string(n) + " at " + std::to_string(at) + ": " +
                   errno_text(ret);
        }
        const auto diff = std::mismatch(got.begin(), got.end(), disk_.begin() + (ptrdiff_t)at);
        if (diff.first != got.end()) {
            const uint64_t pos = at + (uint64_t)(diff.first - got.begin());
            return "byte " + std::to_string(pos) + " reads " + std::to_string(*diff.first) +
                   ", the model has " + std::to_string(*diff.second);
        }
    }
    return "";
}

/* Takes what the range reads as the model's (a format without an
 * allocation map reads its unwritten areas as whatever the cipher makes of
 * them). */
std::string Runner::adopt(uint64_t off, uint64_t len)
{
    for (uint64_t at = off; at < off + len; at += kMaxWrite) {
        const uint64_t n = std::min(kMaxWrite, off + len - at);
        const int ret = blk_pread(blk_, (int64_t)at, disk_.data() + at, (int)n);
        if (ret < 0) {
            return "read of " + std::to_string(n) + " at " + std::to_string(at) + ": " +
                   errno_text(ret);
        }
    }
    return "";
}

std::string Runner::check()
{
    BdrvCheckResult res = {};
    const int ret = bdrv_check(blk_bs(blk_), &res, (BdrvCheckMode)0);
    if (ret == -ENOTSUP) {
        return "";
    }
    if (ret < 0) {
        return "check: " + errno_text(ret);
    }
    if (res.corruptions || res.leaks || res.check_errors) {
        return "check: " + std::to_string(res.corruptions) + " corruptions, " +
               std::to_string(res.leaks) + " leaks, " + std::to_string(res.check_errors) +
               " errors";
    }
    return "";
}

std::string Runner::zero_or_discard(const Op &op)
{
    uint64_t off, len;
    op_range(disk_.size(), cluster_, op.a, op.b, &off, &len);
    if (op.kind == Kind::ZERO) {
        const int ret = blk_pwrite_zeroes(blk_, (int64_t)off, (int)len,
                                          (op.c & 1) ? BDRV_REQ_MAY_UNMAP : (BdrvRequestFlags)0);
        if (ret < 0) {
            return "zero write: " + errno_text(ret);
        }
        std::fill_n(disk_.begin() + (ptrdiff_t)off, len, 0);
        return "";
    }
    const int ret = blk_pdiscard(blk_, (int64_t)off, (int)len);
    if (ret < 0 && ret != -ENOTSUP) {
        return "discard: " + errno_text(ret);
    }
    /* A discarded byte may keep its data, read as zero, or show the
     * backing file's byte again; what it reads now, it keeps. */
    Bytes got(len);
    const int r = blk_pread(blk_, (int64_t)off, got.data(), (int)len);
    if (r < 0) {
        return "read after discard: " + errno_text(r);
    }
    for (uint64_t i = 0; i < len; i++) {
        const uint64_t p = off + i;
        const bool ok = cfg_.unwritten_undefined || got[i] == disk_[p] || got[i] == 0 ||
                        (p < backing_.size() && got[i] == backing_[p]);
        if (!ok) {
            return "discarded byte " + std::to_string(p) + " reads " + std::to_string(got[i]) +
                   ", the model has " + std::to_string(disk_[p]);
        }
        disk_[p] = got[i];
    }
    return "";
}

std::string Runner::resize(const Op &op)
{
    const uint64_t max = 2 * cfg_.size;
    const uint64_t size = 512 * (1 + op.a % (max / 512));
    Error *err = nullptr;
    const int ret = blk_truncate(blk_, (int64_t)size, PREALLOC_MODE_OFF, &err);
    if (err && g_getenv("YVOR_MODEL_VERBOSE")) {
        printf("resize to %" PRIu64 " refused: %s\n", size, error_get_pretty(err));
    }
    error_free(err);
    const uint64_t old = disk_.size();
    if (ret == 0) {
        disk_.resize(size, 0);
        if (cfg_.unwritten_undefined && size > old) {
            const std::string e = adopt(old, size - old);
            if (!e.empty()) {
                return e;
            }
        }
    }
    /* Refused (snapshots, a shrink the format does not do) or not, the
     * bytes on both sides of the old and the new end read as the model. */
    return compare_around(std::min(old, (uint64_t)disk_.size()), 0);
}

std::string Runner::compressed(const Op &op)
{
    const uint64_t clusters = disk_.size() / cluster_;
    if (!clusters) {
        return "";
    }
    const uint64_t off = (op.a % clusters) * cluster_;
    Bytes data(cluster_);
    for (uint64_t i = 0; i < data.size(); i++) {
        data[i] = (op.b & 1) ? compressible_byte(op.c, off + i) : data_byte(op.c, off + i);
    }
    /* A cluster that has a host cluster already is not compressed over:
     * that refusal leaves it as it was. */
    int64_t pnum = 0;
    const int allocated = bdrv_is_allocated(blk_bs(blk_), (int64_t)off, cluster_, &pnum);
    const int ret = blk_pwrite_compressed(blk_, (int64_t)off, data.data(), (int)data.size());
    if (ret < 0 && allocated > 0) {
        return compare(off, data.size());
    }
    if (ret < 0) {
        return "compressed write: " + errno_text(ret);
    }
    std::copy(data.begin(), data.end(), disk_.begin() + (ptrdiff_t)off);
    return compare(off, data.size());
}

/* After an operation the image refused: the image is as it was. */
std::string Runner::refused()
{
    std::string e = compare_all();
    return e.empty() ? check() : e;
}

std::string Runner::snapshot(const Op &op)
{
    BlockDriverState *bs = blk_bs(blk_);
    Error *err = nullptr;
    if (op.kind == Kind::SNAPSHOT) {
        if (snapshots_.size() >= kMaxSnapshots) {
            return "";
        }
        YVORSnapshotInfo sn = {};
        const std::string name = "m" + std::to_string(++snapshot_names_);
        pstrcpy(sn.name, sizeof(sn.name), name.c_str());
        sn.date_sec = 1700000000 + snapshot_names_;
        const int ret = bdrv_snapshot_create(bs, &sn);
        if (ret == -EINVAL && refcount_bits_ <= kNarrowRefcounts) {
            return refused();
        }
        if (ret < 0) {
            return "snapshot create: " + errno_text(ret);
        }
        snapshots_.emplace_back(name, disk_);
        return "";
    }
    if (snapshots_.empty()) {
        return "";
    }
    const size_t i = op.a % snapshots_.size();
    if (op.kind == Kind::GOTO) {
        const int ret = bdrv_snapshot_goto(bs, snapshots_[i].first.c_str(), &err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        if (ret == -EINVAL && refcount_bits_ <= kNarrowRefcounts) {
            return refused();
        }
        if (ret < 0) {
            return "snapshot goto: " + errno_text(ret) + " " + msg;
        }
        disk_ = snapshots_[i].second;
        return compare_all();
    }
    const int ret = bdrv_snapshot_delete(bs, nullptr, snapshots_[i].first.c_str(), &err);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    if (ret < 0) {
        return "snapshot delete: " + errno_text(ret) + " " + msg;
    }
    snapshots_.erase(snapshots_.begin() + (ptrdiff_t)i);
    return compare_all();
}

std::string Runner::amend(const Op &op)
{
    const char *text = kAmendOptions[op.a % G_N_ELEMENTS(kAmendOptions)];
    BlockDriverState *bs = blk_bs(blk_);
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_parse(bs->drv->create_opts, text, false, &err);
    if (!opts) {
        std::string msg = error_get_pretty(err);
        error_free(err);
        return std::string("amend options ") + text + ": " + msg;
    }
    /* A refused amend explains itself on standard error; the run only
     * needs the image to be as it was. */
    testing::internal::CaptureStderr();
    const int ret = bdrv_amend_options(bs, opts, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    yvor_opts_del(opts);
    if (ret == 0 && !strncmp(text, "refcount_bits=", 14)) {
        refcount_bits_ = atoi(text + 14);
    }
    return refused();
}

std::string Runner::step(const Op &op)
{
    switch (op.kind) {
    case Kind::WRITE: {
        uint64_t off, len;
        op_range(disk_.size(), cluster_, op.a, op.b, &off, &len);
        Bytes data(len);
        for (uint64_t i = 0; i < len; i++) {
            data[i] = data_byte(op.c, off + i);
        }
        const int ret = blk_pwrite(blk_, (int64_t)off, data.data(), (int)len,
                                   (BdrvRequestFlags)0);
        if (ret < 0) {
            return "write: " + errno_text(ret);
        }
        std::copy(data.begin(), data.end(), disk_.begin() + (ptrdiff_t)off);
        return compare_around(off, len);
    }
    case Kind::ZERO:
    case Kind::DISCARD: {
        std::string e = zero_or_discard(op);
        if (!e.empty()) {
            return e;
        }
        uint64_t off, len;
        op_range(disk_.size(), cluster_, op.a, op.b, &off, &len);
        return compare_around(off, len);
    }
    case Kind::FLUSH: {
        const int ret = blk_flush(blk_);
        return ret < 0 ? "flush: " + errno_text(ret) : "";
    }
    case Kind::REOPEN: {
        close();
        std::string e = open();
        if (e.empty()) {
            e = compare_all();
        }
        return e.empty() ? check() : e;
    }
    case Kind::RESIZE:
        return (cfg_.can & CAN_RESIZE) ? resize(op) : "";
    case Kind::COMPRESSED:
        return (cfg_.can & CAN_COMPRESS) ? compressed(op) : "";
    case Kind::SNAPSHOT:
    case Kind::GOTO:
    case Kind::DELETE:
        return (cfg_.can & CAN_SNAPSHOT) ? snapshot(op) : "";
    case Kind::AMEND:
        return (cfg_.can & CAN_AMEND) ? amend(op) : "";
    }
    return "unknown operation";
}

std::string Runner::read_independently(unsigned reader)
{
    const bool ci = g_strcmp0(g_getenv("CI"), "true") == 0;
    const std::string out_dir = std::string(dir_) + "/read-" + std::to_string(reader);
    g_mkdir(out_dir.c_str(), 0700);
    Bytes got;
    if (reader == READ_7ZZ) {
        if (system("command -v 7zz >/dev/null 2>&1") != 0) {
            return ci ? "7zz is missing" : "";
        }
        /* The type named, so that guest bytes that look like an archive
         * are not opened in turn. */
        std::string type = cfg_.format; /* vdi, vhdx, vmdk */
        if (!strcmp(cfg_.format, "vpc")) {
            type = "vhd";
        } else if (!strncmp(cfg_.format, "qcow", 4)) {
            type = "qcow";
        }
        const testtool::Tool t =
            testtool::run_tool({"7zz", "x", "-y", "-t" + type, "-o" + out_dir, image_});
        /* 7-Zip counts the zero flag of an allocated qcow2 zero cluster
         * (bit 0) into its offset: when that cluster is the file's last,
         * it finds the image one byte short, yet extracts it all. */
        const std::string one_past =
            "Physical Size = " + std::to_string(fmttest::file_bytes(image_).size() + 1) + "\n";
        const bool zero_flag_quirk = !strcmp(cfg_.format, "qcow2") &&
                                     t.out.find("Unexpected end of archive") != std::string::npos &&
                                     t.out.find(one_past) != std::string::npos;
        if (t.status != 0 && !zero_flag_quirk) {
            return "7zz: " + t.out;
        }
        GDir *d = g_dir_open(out_dir.c_str(), 0, nullptr);
        const char *name = d ? g_dir_read_name(d) : nullptr;
        if (name) {
            got = fmttest::file_bytes(out_dir + "/" + name);
        }
        if (d) {
            g_dir_close(d);
        }
        if (!name) {
            return "7zz extracted nothing";
        }
    } else {
        const char *module = reader == READ_QCOW ? "pyqcow" : reader == READ_VMDK ? "pyvmdk"
                                                                                  : "pyvhdi";
        if (!have_python_module(module)) {
            return ci ? std::string("python3 module ") + module + " is missing" : "";
        }
        const std::string out = out_dir + "/disk";
        const testtool::Tool t =
            testtool::run_tool({python(), "-c", kPythonReader, module, image_, out});
        if (t.status != 0) {
            return std::string(module) + ": " + t.out;
        }
        got = fmttest::file_bytes(out);
    }
    const std::string who = reader == READ_7ZZ ? "7zz" : "the python reader";
    if (got.size() != disk_.size()) {
        return who + " reads " + std::to_string(got.size()) + " bytes, the model has " +
               std::to_string(disk_.size());
    }
    const bool skip_zero = reader == READ_QCOW || reader == READ_VMDK;
    size_t z = 0;
    for (uint64_t i = 0; i < got.size(); i++) {
        if (got[i] == disk_[i]) {
            continue;
        }
        while (skip_zero && z < zero_ranges_.size() && zero_ranges_[z].second <= i) {
            z++;
        }
        if (skip_zero && z < zero_ranges_.size() && zero_ranges_[z].first <= i) {
            continue;
        }
        return who + ": byte " + std::to_string(i) + " reads " + std::to_string(got[i]) +
               ", the model has " + std::to_string(disk_[i]);
    }
    return "";
}

std::string Runner::finish()
{
    std::string e = compare_all();
    if (e.empty()) {
        e = check();
    }
    if (!e.empty()) {
        return e;
    }
    /* The libyal readers at hand take the zero flag of a qcow2 v3 cluster
     * and a VMDK zeroed grain for host offsets and read the header there;
     * 7-Zip reads those images whole. Such ranges are left out of their
     * comparison. */
    for (int64_t off = 0, pnum = 0; off < (int64_t)disk_.size(); off += pnum) {
        const int st = bdrv_block_status(blk_bs(blk_), off, (int64_t)disk_.size() - off, &pnum,
                                         nullptr, nullptr);
        if (st < 0 || pnum <= 0) {
            return "block status at " + std::to_string(off) + ": " + errno_text(st);
        }
        if ((st & BDRV_BLOCK_READS_ZERO) && (st & BDRV_BLOCK_IN_LAYER)) {
            zero_ranges_.emplace_back((uint64_t)off, (uint64_t)(off + pnum));
        }
    }
    close();
    for (unsigned reader : {READ_7ZZ, READ_QCOW, READ_VMDK, READ_VHDI}) {
        if (cfg_.readers & reader) {
            e = read_independently(reader);
            if (!e.empty()) {
                return e;
            }
        }
    }
    return "";
}

} // namespace

const Config *find_config(const std::string &name)
{
    for (const Config &c : configs()) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::vector<Op> make_ops(const Config &cfg, uint64_t seed, size_t n)
{
    struct Weight {
        Kind kind;
        unsigned weight;
        unsigned needs; /* CAN_* bits, or 0 */
    };
    static const Weight weights[] = {
        {Kind::WRITE, 40, 0},         {Kind::ZERO, 10, 0},          {Kind::DISCARD, 8, 0},
        {Kind::FLUSH, 5, 0},          {Kind::REOPEN, 2, 0},         {Kind::RESIZE, 4, CAN_RESIZE},
        {Kind::COMPRESSED, 6, CAN_COMPRESS}, {Kind::SNAPSHOT, 3, CAN_SNAPSHOT},
        {Kind::GOTO, 2, CAN_SNAPSHOT}, {Kind::DELETE, 2, CAN_SNAPSHOT}, {Kind::AMEND, 3, CAN_AMEND},
    };
    std::vector<Weight> use;
    unsigned total = 0;
    for (const Weight &w : weights) {
        const bool stream_op =
            w.kind == Kind::COMPRESSED || w.kind == Kind::FLUSH || w.kind == Kind::REOPEN;
        if ((w.needs & cfg.can) == w.needs && (!cfg.stream || stream_op)) {
            use.push_back(w);
            total += w.weight;
        }
    }
    std::mt19937_64 rng(seed);
    std::vector<Op> ops;
    for (size_t i = 0; i < n; i++) {
        unsigned k = (unsigned)(rng() % total);
        size_t w = 0;
        while (k >= use[w].weight) {
            k -= use[w++].weight;
        }
        Op op{use[w].kind};
        op.a = (uint32_t)rng();
        op.b = (uint32_t)rng();
        op.c = (uint32_t)rng();
        ops.push_back(op);
    }
    return ops;
}

std::string format_ops(const std::vector<Op> &ops)
{
    std::string s;
    for (const Op &op : ops) {
        s += describe(op) + "\n";
    }
    return s;
}

bool parse_ops(const std::string &text, std::vector<Op> *ops)
{
    std::istringstream in(text);
    std::string line;
    ops->clear();
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream l(line);
        char k = 0;
        uint64_t a = 0, b = 0, c = 0;
        if (!(l >> k >> a >> b >> c) || !strchr("WZDFRTCSGXA", k)) {
            return false;
        }
        ops->push_back(Op{(Kind)k, (uint32_t)a, (uint32_t)b, (uint32_t)c});
    }
    return true;
}

Result run(const Config &cfg, const std::vector<Op> &ops)
{
    Runner r(cfg);
    std::string e = r.start();
    if (!e.empty()) {
        return {"at the start: " + e, 0};
    }
    for (size_t i = 0; i < ops.size(); i++) {
        e = r.step(ops[i]);
        if (!e.empty()) {
            return {"operation " + std::to_string(i) + " (" + describe(ops[i]) + "): " + e, i};
        }
    }
    e = r.finish();
    return {e.empty() ? "" : "at the end: " + e, ops.size()};
}

std::vector<Op> shrink(const Config &cfg, std::vector<Op> ops, int budget)
{
    Result r = run(cfg, ops);
    if (r.error.empty()) {
        return ops;
    }
    /* What follows the failing operation plays no part. */
    if (r.failed_at < ops.size()) {
        ops.resize(r.failed_at + 1);
    }
    for (size_t chunk = std::max<size_t>(1, ops.size() / 2); budget > 0; chunk /= 2) {
        for (size_t at = 0; at < ops.size() && budget > 0;) {
            std::vector<Op> fewer = ops;
            fewer.erase(fewer.begin() + (ptrdiff_t)at,
                        fewer.begin() + (ptrdiff_t)std::min(ops.size(), at + chunk));
            budget--;
            r = run(cfg, fewer);
            if (!r.error.empty()) {
                if (r.failed_at < fewer.size()) {
                    fewer.resize(r.failed_at + 1);
                }
                ops = fewer;
            } else {
                at += chunk;
            }
        }
        if (chunk == 1) {
            break;
        }
    }
    return ops;
}

} // namespace model
