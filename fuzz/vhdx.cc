/*
 * VHDX images through the node graph.
 *
 * A VHDX file keeps its tables far apart (headers at 64 and 128 KiB, the
 * region table at 192 KiB, log, BAT and metadata from 1 MiB on), so an
 * input is a list of pieces rather than the file itself: each piece is a
 * 16-bit page number (4 KiB units), a 16-bit byte count and that many
 * bytes, written at that page of an otherwise empty (sparse) file. Seeds
 * are created images with their all-zero pages left out.
 *
 * Each file is opened by name with the "vhdx" driver: first read-only
 * (reads, the check; the file must come out unchanged), then read-write
 * (which replays a pending log) for writes into the first, a middle and
 * the last block, read back, and another check.
 */
#include "fuzz/images.h"

#include <fcntl.h>
#include <unistd.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/crc32c.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

constexpr size_t kPage = 4096;
constexpr int64_t kMaxReadBytes = 4 << 20;

std::string image_path;

void vhdx_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.vhdx";
}

/* Writes the pieces of an input into a new sparse file. */
void write_pieces(const std::string &path, const uint8_t *data, size_t size)
{
    yvor_fuzz_write_file(path.c_str(), "", 0);
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        yvor_fuzz_fail("cannot open %s", path.c_str());
    }
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint64_t page = data[pos] | (uint64_t)data[pos + 1] << 8;
        size_t len = data[pos + 2] | (size_t)data[pos + 3] << 8;
        pos += 4;
        len = MIN(len, size - pos);
        if (pwrite(fd, data + pos, len, (off_t)(page * kPage)) != (ssize_t)len) {
            yvor_fuzz_fail("cannot write %s", path.c_str());
        }
        pos += len;
    }
    ::close(fd);
}

BlockBackend *open_image(const std::string &file, bool writable)
{
    return yvor_fuzz_open_format(file.c_str(), "vhdx", writable);
}

/* Reads the start, a run from the middle and the end (bounded). */
void read_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    if (len <= 0) {
        return;
    }
    std::vector<uint8_t> buf(64 << 10);
    const int64_t starts[] = {0, (len / 2) & ~(int64_t)511, MAX(len - kMaxReadBytes / 4, 0)};
    for (int64_t start : starts) {
        for (int64_t pos = start; pos < MIN(len, start + kMaxReadBytes / 4);) {
            const int chunk = (int)MIN((int64_t)buf.size(), len - pos);
            if (blk_pread(blk, pos, buf.data(), chunk) < 0) {
                break;
            }
            pos += chunk;
        }
    }
}

void check(BlockBackend *blk)
{
    BdrvCheckResult res = {};
    (void)bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
}

void write_guest(BlockBackend *blk)
{
    const int64_t len = blk_getlength(blk);
    if (len < 512) {
        return;
    }
    std::vector<uint8_t> buf(8192, 0xa5), back(8192);
    for (int64_t off : {(int64_t)0, (int64_t)((len / 2) & ~(int64_t)511), len - 512,
                        (int64_t)(1 << 20) - 4096}) {
        if (off < 0 || off >= len) {
            continue;
        }
        const int bytes = (int)MIN((int64_t)buf.size(), len - off);
        (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
        (void)blk_pread(blk, off, back.data(), bytes);
    }
    (void)blk_flush(blk);
}

void vhdx_run(const uint8_t *data, size_t size)
{
    write_pieces(image_path, data, size);
    const std::vector<uint8_t> before = yvor_fuzz_read_file(image_path.c_str());

    BlockBackend *blk = open_image(image_path, false);
    if (blk) {
        read_guest(blk);
        check(blk);
        blk_unref(blk);
    }
    if (yvor_fuzz_read_file(image_path.c_str()) != before) {
        yvor_fuzz_fail("a read-only open changed the image");
    }

    blk = open_image(image_path, true);
    if (blk) {
        write_guest(blk);
        check(blk);
        read_guest(blk);
        blk_unref(blk);
    }
    unlink(image_path.c_str());
}

/* ---- seeds made by the library ---- */

void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[off + i] = (uint8_t)(v >> (8 * i));
    }
}

/* Makes the last journal entry pending again: both headers take its log
 * GUID (the entry itself is still in the log area after its replay). */
void make_log_pending(std::vector<uint8_t> &b)
{
    const size_t log = 1 << 20;
    for (size_t h : {(size_t)64 << 10, (size_t)128 << 10}) {
        memcpy(&b[h + 48], &b[log + 32], 16);
        put_le32(b, h + 4, 0);
        put_le32(b, h + 4, crc32c(0xffffffff, &b[h], 4096));
    }
}

/* The file as pieces: every page that is not all zero, runs merged. */
std::vector<uint8_t> to_pieces(const std::vector<uint8_t> &file)
{
    std::vector<uint8_t> out;
    const size_t pages = file.size() / kPage;
    static const uint8_t zero[kPage] = {};
    for (size_t p = 0; p < pages && p < 65536;) {
        if (memcmp(&file[p * kPage], zero, kPage) == 0) {
            p++;
            continue;
        }
        size_t n = 1;
        while (p + n < pages && n < 15 && memcmp(&file[(p + n) * kPage], zero, kPage) != 0) {
            n++;
        }
        /* Trailing zeros of the run's last page are left out too. */
        size_t len = n * kPage;
        while (len > 0 && file[p * kPage + len - 1] == 0) {
            len--;
        }
        out.push_back((uint8_t)p);
        out.push_back((uint8_t)(p >> 8));
        out.push_back((uint8_t)len);
        out.push_back((uint8_t)(len >> 8));
        out.insert(out.end(), file.begin() + (long)(p * kPage),
                   file.begin() + (long)(p * kPage + len));
        p += n;
    }
    /* A last page of zeros keeps the file's length. */
    if (pages > 0 && pages <= 65536 && memcmp(&file[(pages - 1) * kPage], zero, kPage) == 0) {
        const size_t last = pages - 1;
        out.push_back((uint8_t)last);
        out.push_back((uint8_t)(last >> 8));
        out.push_back((uint8_t)(kPage & 0xff));
        out.push_back((uint8_t)(kPage >> 8));
        out.insert(out.end(), zero, zero + kPage);
    }
    return out;
}

void vhdx_write_seeds(const char *dir)
{
    struct Seed {
        const char *name, *opts;
        bool data, pending;
    } seeds[] = {
        {"dynamic-empty", "size=4M,block_size=1M", false, false},
        {"dynamic-data", "size=4M,block_size=1M,block_state_zero=off", true, false},
        {"pending-log", "size=4M,block_size=1M", true, true},
        {"auto-blocks", "size=100M", true, false},
    };
    for (const Seed &s : seeds) {
        const std::string path = std::string(dir) + "/" + s.name;
        yvor_fuzz_create_image("vhdx", (path).c_str(), s.opts);
        if (s.data) {
            BlockBackend *blk = open_image(path, true);
            if (!blk) {
                yvor_fuzz_fail("a new seed image did not open");
            }
            std::vector<uint8_t> buf(1536);
            for (size_t i = 0; i < buf.size(); i++) {
                buf[i] = (uint8_t)(i * 7);
            }
            (void)blk_pwrite(blk, 1536, buf.data(), 1536, (BdrvRequestFlags)0);
            blk_unref(blk);
        }
        std::vector<uint8_t> bytes = yvor_fuzz_read_file(path.c_str());
        if (s.pending) {
            make_log_pending(bytes);
        }
        const std::vector<uint8_t> pieces = to_pieces(bytes);
        yvor_fuzz_write_file(path.c_str(), pieces.data(), pieces.size());
    }
}

const YvorFuzzTarget vhdx_target = {
    .name = "vhdx",
    .init = vhdx_init,
    .run = vhdx_run,
    .mutate = nullptr,
    .write_seeds = vhdx_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(vhdx_target);
