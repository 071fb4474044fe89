/*
 * The I/O command interpreter: the input is lines of commands (at most 16)
 * run one after another on a fresh 1 MiB qcow2 image opened read-write.
 * Then every request still in flight ends (aio_flush), the image is
 * checked, closed, opened again, read within bounds and checked once more.
 * The check must find no corruption: no command line, however odd, may
 * leave the image inconsistent.
 *
 * Left out of the input on purpose: abort and sigraise (they end the
 * process by design), sleep and wait_break (they wait by design: a
 * breakpoint needs a debug filter, which this image has none of); a line
 * of a data command whose lengths add up to more than 1 MiB (the command
 * allocates a buffer of that size, which says nothing about the input).
 * Offsets, VM-state positions and truncate sizes are not limited. After a
 * size above 1 TiB, map and alloc lines are left out: they walk the whole
 * disk.
 */
#include "fuzz/images.h"

#include <cstring>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yvor-io-cmds.h"
#include "yvor/cutils.h"

namespace {

constexpr int kMaxLines = 16;
constexpr uint64_t kMaxBuffer = 1 << 20;
constexpr uint64_t kWalkableSize = uint64_t(1) << 40;
constexpr int64_t kMaxReadBytes = 4 << 20;
constexpr int kMaxExtents = 256;

std::string image_path;
std::vector<uint8_t> fresh_image;

void iocmds_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/iocmds.qcow2";
    yvor_fuzz_create_image("qcow2", image_path.c_str(), "size=1M");
    fresh_image = yvor_fuzz_read_file(image_path.c_str());
    if (fresh_image.empty()) {
        yvor_fuzz_fail("no fresh image to run the commands on");
    }
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos) {
            sp = line.size();
        }
        if (sp > pos) {
            out.push_back(line.substr(pos, sp - pos));
        }
        pos = sp + 1;
    }
    return out;
}

uint64_t number(const std::string &word)
{
    uint64_t value = 0;
    return yvor_strtosz(word.c_str(), nullptr, &value) < 0 ? 0 : value;
}

/* The option letters of the data commands, as their getopt strings. */
const char *buffer_options(const std::string &name)
{
    static const struct {
        const char *name;
        const char *alt;
        const char *opts;
    } cmds[] = {
        {"read", "r", "bCl:pP:qs:v"}, {"readv", nullptr, "CP:qv"},
        {"write", "w", "bcCfpP:quz"}, {"writev", nullptr, "CfqP:"},
        {"aio_read", nullptr, "CP:iqv"}, {"aio_write", nullptr, "CfiqP:uz"},
    };
    for (const auto &c : cmds) {
        if (name == c.name || (c.alt && name == c.alt)) {
            return c.opts;
        }
    }
    return nullptr;
}

/* The arguments of a data command that are not options or their values,
 * as getopt (which permutes) leaves them: the offset, then the lengths. */
std::vector<std::string> positional(const std::vector<std::string> &w, const char *opts)
{
    std::vector<std::string> out;
    for (size_t i = 1; i < w.size(); i++) {
        const std::string &a = w[i];
        if (a == "--") {
            out.insert(out.end(), w.begin() + (ptrdiff_t)i + 1, w.end());
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            out.push_back(a);
            continue;
        }
        for (size_t k = 1; k < a.size(); k++) {
            const char *o = strchr(opts, a[k]);
            if (o && o[1] == ':') {
                if (k + 1 == a.size()) {
                    i++; /* the value is the next word */
                }
                break;
            }
        }
    }
    return out;
}

/* Whether the line runs; *walks_too_far notes a disk size past which map
 * and alloc lines no longer do. */
bool runs(const std::string &line, bool *walks_too_far)
{
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return true;
    }
    const std::string &name = w[0];
    if (name == "abort" || name == "sigraise" || name == "sleep" || name == "wait_break") {
        return false;
    }
    if ((name == "map" || name == "alloc" || name == "a") && *walks_too_far) {
        return false;
    }
    if ((name == "truncate" || name == "t") && w.size() > 1 && number(w[1]) > kWalkableSize) {
        *walks_too_far = true;
    }
    if (const char *opts = buffer_options(name)) {
        const std::vector<std::string> args = positional(w, opts);
        uint64_t total = 0;
        for (size_t i = 1; i < args.size(); i++) {
            total += MIN(number(args[i]), kMaxBuffer + 1);
            if (total > kMaxBuffer) {
                return false;
            }
        }
    }
    return true;
}

void check_consistent(BlockBackend *blk, const char *when)
{
    BdrvCheckResult res = {};
    const int ret = bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
    if (ret < 0 && ret != -ENOTSUP) {
        yvor_fuzz_fail("the check %s failed: %s", when, strerror(-ret));
    }
    if (res.corruptions || res.check_errors) {
        yvor_fuzz_fail("the check %s found %d corruptions and %d errors", when, res.corruptions,
                       res.check_errors);
    }
}

void iocmds_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(image_path.c_str(), fresh_image.data(), fresh_image.size());
    BlockBackend *blk = yvor_fuzz_open_format(image_path.c_str(), "qcow2", true);
    if (!blk) {
        yvor_fuzz_fail("the fresh image does not open");
    }

    const std::string text = yvor_fuzz_text(data, size);
    bool walks_too_far = false;
    size_t pos = 0;
    for (int n = 0; n < kMaxLines && pos < text.size(); n++) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (runs(line, &walks_too_far)) {
            (void)yvorio_command(blk, line.c_str());
        }
    }
    (void)yvorio_command(blk, "aio_flush");
    check_consistent(blk, "after the commands");
    blk_unref(blk);

    blk = yvor_fuzz_open_format(image_path.c_str(), "qcow2", true);
    if (!blk) {
        yvor_fuzz_fail("the image does not open again after the commands");
    }
    yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
    check_consistent(blk, "after reopening");
    blk_unref(blk);
}

const YvorFuzzTarget iocmds_target = {
    .name = "iocmds",
    .init = iocmds_init,
    .run = iocmds_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(iocmds_target);
