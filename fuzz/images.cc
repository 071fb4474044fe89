/* The pieces the image-format targets share (see images.h). */
#include "fuzz/images.h"

#include <algorithm>
#include <unistd.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

// Opens image files as block nodes, moves bounded guest data through them and checks that
// read-only opens leave the bytes on disk as they were. Ordinary passes go through
// yvor_fuzz_open_image, which keeps backing files shut; the backing chain pass instead walks the
// chain with chain_step first and lets the library open it only when the walk stayed inside its
// folder. A returned backend holds the only reference to its node, so dropping it closes the
// image, and the passes do that before they compare the file. The integer helpers and the hostile
// values serve mutators that edit header fields.
BlockBackend *yvor_fuzz_open_image(const char *path, YDict *options, bool writable,
                                   int extra_flags)
{
    // The driver is looked up first because only formats with backing support get the null
    // "backing" entry, which makes the open ignore the backing file named in the image.
    const BlockDriver *drv = bdrv_find_format(ydict_get_try_str(options, "driver"));
    if (drv && drv->supports_backing) {
        ydict_put_null(options, "backing");
    }
    if (!writable) {
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    }
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(path, nullptr, options,
                                     extra_flags | (writable ? BDRV_O_READ_WRITE : 0), &err);
    if (!bs) {
        if (!err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "open: %s\n", error_get_pretty(err));
        }
        error_free(err);
        return nullptr;
    }
    BlockBackend *blk =
        blk_new(BLK_PERM_CONSISTENT_READ | (writable ? BLK_PERM_WRITE : 0), BLK_PERM_ALL);
    err = nullptr;
    // A refused attach counts as a failed open, not as a finding: both references are given back
    // and the caller sees null.
    if (blk_insert_bs(blk, bs, &err) < 0) {
        if (getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "attach: %s\n", error_get_pretty(err));
        }
        error_free(err);
        blk_unref(blk);
        bdrv_unref(bs);
        return nullptr;
    }
    // The backend keeps its own reference from here on, so the one from bdrv_open goes and a
    // single blk_unref by the caller closes the image.
    bdrv_unref(bs);
    return blk;
}

BlockBackend *yvor_fuzz_open_format(const char *path, const char *driver, bool writable,
                                    int extra_flags)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", driver);
    return yvor_fuzz_open_image(path, options, writable, extra_flags);
}

void yvor_fuzz_read_guest(BlockBackend *blk, int64_t max_bytes, int max_extents)
{
    const int64_t len = blk_getlength(blk);
    if (len <= 0) {
        return;
    }
    std::vector<uint8_t> buf(64 << 10);
    int64_t budget = max_bytes;
    int64_t off = 0;
    // The extent limit is needed beside the byte budget: extents without data use no budget, so an
    // image claiming a huge sparse disk would otherwise keep this loop busy.
    for (int n = 0; n < max_extents && off < len && budget > 0; n++) {
        int64_t pnum = 0;
        const int ret = bdrv_block_status(blk_bs(blk), off, len - off, &pnum, nullptr, nullptr);
        // An extent of zero length would leave off where it is, so it ends the walk just as an
        // error does.
        if (ret < 0 || pnum <= 0) {
            break;
        }
        if (ret & BDRV_BLOCK_HAS_DATA) {
            for (int64_t pos = off; pos < off + pnum && budget > 0;) {
                // A piece is cut at the buffer size and at the end of the extent: 100 KiB of data
                // is read as 65536 and then 36864 bytes.
                const int chunk = (int)MIN((int64_t)buf.size(), off + pnum - pos);
                if (blk_pread(blk, pos, buf.data(), chunk) < 0) {
                    // Gives up on this extent only; the outer loop still moves on to the next one.
                    break;
                }
                pos += chunk;
                budget -= chunk;
            }
        }
        off += pnum;
    }
    (void)blk_pread(blk, 0, buf.data(), (int)MIN(len, (int64_t)512));
    // On a smaller disk the read above has already covered all of it.
    if (len >= 512) {
        (void)blk_pread(blk, len - 512, buf.data(), 512);
    }
}

void yvor_fuzz_read_only_pass(const char *path, YDict *options, const uint8_t *data,
                              size_t size, int64_t max_bytes, int max_extents)
{
    BlockBackend *blk = yvor_fuzz_open_image(path, options, false);
    if (!blk) {
        return;
    }
    yvor_fuzz_read_guest(blk, max_bytes, max_extents);
    // Closed before the file is read back, so that anything written during close is caught too.
    blk_unref(blk);
    const std::vector<uint8_t> after = yvor_fuzz_read_file(path);
    if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
        yvor_fuzz_fail("a read-only open changed the image");
    }
}

namespace {

/* The formats a backing file of the chain pass may be opened as. */
bool chain_format_allowed(const char *fmt)
{
    // Matched exactly against the driver's own format name, so a probed or recorded format that is
    // not listed stops the walk.
    static const char *const formats[] = {"qcow2", "qcow", "qed",       "vmdk",  "raw",   "vdi",
                                          "vpc",   "vhdx", "parallels", "cloop", "bochs", "dmg"};
    for (const char *f : formats) {
        if (!strcmp(f, fmt)) {
            return true;
        }
    }
    return false;
}

/* One step of the chain followed by hand: path opened read-only as fmt
 * (null: probed) without its backing file. False when it does not open or
 * names a backing file outside the folder (real: its resolved name) or of
 * another kind than an image format; otherwise *next is the resolved name
 * of its backing file ("" for none) and *next_fmt its recorded format. */
bool chain_step(const std::string &path, const char *fmt, const std::string &real_dir,
                std::string *next, std::string *next_fmt)
{
    YDict *options = ydict_new();
    // Without a "driver" entry the library probes the format from the content.
    if (fmt) {
        ydict_put_str(options, "driver", fmt);
    }
    // Lets the step learn the backing file's name while that file stays unopened.
    ydict_put_null(options, "backing");
    ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(path.c_str(), nullptr, options, 0, &err);
    // Why the open failed does not matter here; the walk just ends.
    error_free(err);
    if (!bs) {
        return false;
    }
    // Both the format in use and the recorded one must be listed, though an empty recorded format
    // passes because it means probing. A colon in the name is refused since it can introduce a
    // protocol, as in "nbd:...", instead of a plain file.
    bool ok = chain_format_allowed(bs->drv->format_name) &&
              (!bs->backing_format[0] || chain_format_allowed(bs->backing_format)) &&
              !strchr(bs->backing_file, ':');
    next->clear();
    *next_fmt = bs->backing_format;
    if (ok && bs->backing_file[0]) {
        char full[PATH_MAX];
        err = nullptr;
        /* As the open resolves it, against the name the image was opened by
         * (the node's own name is refreshed once it is open). */
        bdrv_get_full_backing_filename_from_filename(path.c_str(), bs->backing_file, full,
                                                     sizeof(full), &err);
        char real[PATH_MAX];
        // realpath follows symbolic links and fails on a missing file, so the folder check below
        // sees where the name really leads: "link" comes out as the path of "image".
        if (err || !realpath(full, real)) {
            ok = false;
        } else {
            g_autofree char *parent = g_path_get_dirname(real);
            // The direct parent must be the folder itself; a file in a subfolder is refused as
            // well.
            ok = real_dir == parent;
            *next = real;
        }
        error_free(err);
    }
    // The backing names belong to the node, so it is released only after they have been used.
    bdrv_unref(bs);
    return ok;
}

} // namespace

void yvor_fuzz_backing_chain_pass(const char *driver, const uint8_t *data, size_t size,
                                  int64_t max_bytes, int max_extents)
{
    const std::string dir = std::string(yvor_fuzz_tmpdir()) + "/chain-" + driver;
    const std::string image = dir + "/image", twin = dir + "/twin", link = dir + "/link";
    if (g_mkdir_with_parents(dir.c_str(), 0700) < 0) {
        yvor_fuzz_fail("cannot make %s", dir.c_str());
    }
    yvor_fuzz_write_file(image.c_str(), data, size);
    yvor_fuzz_write_file(twin.c_str(), data, size);
    // The link stays in the folder between inputs. Its target is relative, so it leads to
    // whichever "image" is there now.
    if (!g_file_test(link.c_str(), G_FILE_TEST_IS_SYMLINK) && symlink("image", link.c_str()) < 0) {
        yvor_fuzz_fail("cannot link %s", link.c_str());
    }
    char real_dir[PATH_MAX];
    // chain_step compares this with realpath results, so links in the temporary path itself must
    // be resolved too.
    if (!realpath(dir.c_str(), real_dir)) {
        yvor_fuzz_fail("cannot resolve %s", dir.c_str());
    }

    /* Follow the chain by hand: it must end, or come back to a file whose
     * image names a backing file again (a loop), with every step inside
     * the folder. Two files are there to visit, so a few steps decide. */
    std::vector<std::string> files;
    std::string path = image, fmt = driver;
    // Both stay false when a step is refused or eight steps decide nothing, and then the chain is
    // never opened as a whole.
    bool loops = false, confined = false;
    for (int step = 0; step < 8; step++) {
        std::string next, next_fmt;
        if (!chain_step(path, fmt.empty() ? nullptr : fmt.c_str(), real_dir, &next, &next_fmt)) {
            break;
        }
        char real[PATH_MAX];
        // Files are compared by resolved name, so one file reached under two names counts as the
        // same.
        const std::string file = realpath(path.c_str(), real) ? real : path;
        const bool again = std::find(files.begin(), files.end(), file) != files.end();
        files.push_back(file);
        // An image naming "twin" with no format recorded visits image, twin and twin again, since
        // both hold the same bytes; the third step ends the walk as a loop.
        if (next.empty() || again) {
            confined = true;
            // Coming back to a file is no loop if it names no backing file this time. An image
            // that names itself with format "raw" is visited twice, but as raw it has no backing
            // file, so the chain ends.
            loops = !next.empty();
            break;
        }
        path = next;
        // An empty recorded format makes the next step probe.
        fmt = next_fmt;
    }

    /* An image without a backing file adds nothing to the read-only pass. */
    if (confined && files.size() > 1) {
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", driver);
        // No "backing" entry is set this time, so the library follows the chain by itself.
        ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(image.c_str(), nullptr, options, 0, &err);
        // Opening a loop would mean the library missed the cycle that the walk found.
        if (bs && loops) {
            yvor_fuzz_fail("a backing chain that comes back to a file opened");
        }
        if (!bs && !err) {
            yvor_fuzz_fail("a failed open set no error");
        }
        if (err && getenv("YVOR_FUZZ_VERBOSE")) {
            fprintf(stderr, "chain open: %s\n", error_get_pretty(err));
        }
        error_free(err);
        if (bs) {
            BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
            if (blk_insert_bs(blk, bs, nullptr) == 0) {
                yvor_fuzz_read_guest(blk, max_bytes, max_extents);
            }
            blk_unref(blk);
            bdrv_unref(bs);
        }
    }
    // The twin is checked as well because it may have been opened as a backing file.
    for (const std::string &f : {image, twin}) {
        const std::vector<uint8_t> after = yvor_fuzz_read_file(f.c_str());
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open of a backing chain changed %s", f.c_str());
        }
    }
    unlink(image.c_str());
    unlink(twin.c_str());
}

int64_t yvor_fuzz_write_clusters(BlockBackend *blk, int64_t max_cluster,
                                 std::vector<uint8_t> &buf)
{
    const int64_t len = blk_getlength(blk);
    BlockDriverInfo bdi = {};
    if (len < 512 || bdrv_get_info(blk_bs(blk), &bdi) < 0) {
        return 0;
    }
    // A size that is missing or above the caller's limit falls back to 64 KiB, which also bounds
    // the buffer allocated next.
    const int64_t cluster =
        bdi.cluster_size > 0 && bdi.cluster_size <= max_cluster ? bdi.cluster_size : 65536;
    buf.assign((size_t)cluster, 0xa5);
    // Start of the cluster holding the last byte: with len 100000 and cluster 65536 it is 65536.
    // The middle offset is then 0, so small disks get the same cluster written twice.
    const int64_t last = (len - 1) / cluster * cluster;
    for (int64_t off : {(int64_t)0, (len / 2) / cluster * cluster, last}) {
        // Cut at the end of the disk and rounded down to whole sectors: in that example 34464
        // bytes remain and 34304 are written.
        const int bytes = (int)MIN(cluster, len - off) / 512 * 512;
        if (bytes > 0) {
            (void)blk_pwrite(blk, off, buf.data(), bytes, (BdrvRequestFlags)0);
        }
    }
    (void)blk_pwrite(blk, MIN(len - 512, cluster + 512) / 512 * 512, buf.data(), 512,
                     (BdrvRequestFlags)0);
    // Results of the writes are ignored, so a nonzero return gives the cluster size used and does
    // not promise that a write succeeded.
    return cluster;
}

void yvor_fuzz_run_read_only_format(const char *path, const char *driver, const uint8_t *data,
                                    size_t size, int64_t max_bytes)
{
    yvor_fuzz_write_file(path, data, size);
    BlockBackend *blk = yvor_fuzz_open_format(path, driver, false);
    if (blk) {
        const int64_t len = blk_getlength(blk);
        std::vector<uint8_t> buf(64 << 10);
        // A failed read does not stop the loop, so later parts of the disk are still tried. A
        // negative length, meaning an error, skips it.
        for (int64_t off = 0; len > 0 && off < MIN(len, max_bytes); off += (int64_t)buf.size()) {
            (void)blk_pread(blk, off, buf.data(), (int)MIN((int64_t)buf.size(), len - off));
        }
        if (len >= 512) {
            (void)blk_pread(blk, 0, buf.data(), 512);
            (void)blk_pread(blk, len - 512, buf.data(), 512);
        }
        // The image must be closed before its bytes are compared.
        blk_unref(blk);
        const std::vector<uint8_t> after = yvor_fuzz_read_file(path);
        if (after.size() != size || (size && memcmp(after.data(), data, size) != 0)) {
            yvor_fuzz_fail("a read-only open changed the image");
        }
    }
    unlink(path);
}

void yvor_fuzz_create_image(const char *driver, const char *path, const char *text)
{
    const BlockDriver *drv = bdrv_find_format(driver);
    const BlockDriver *proto = bdrv_find_protocol(path, true, nullptr);
    if (!drv || !proto) {
        yvor_fuzz_fail("no driver to create a seed image with (%s)", driver);
    }
    // Creation options of the format and of the protocol below it are joined, so the text may set
    // either kind.
    YvorOptsList *list = yvor_opts_append(nullptr, drv->create_opts);
    list = yvor_opts_append(list, proto->create_opts);
    // Text that does not parse aborts at once through error_abort.
    YvorOpts *opts = yvor_opts_parse(list, text, false, &error_abort);
    Error *err = nullptr;
    if (bdrv_create(drv, path, opts, &err) < 0) {
        yvor_fuzz_fail("creating a seed image (%s): %s", text, error_get_pretty(err));
    }
    // The parsed options were built on the list, so they go first.
    yvor_opts_del(opts);
    yvor_opts_free(list);
}

uint64_t yvor_fuzz_get_be(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        // Earlier bytes move up as each new one comes in: 0x12, 0x34 gives 0x1234.
        v = v << 8 | p[i];
    }
    return v;
}

void yvor_fuzz_put_be(uint8_t *p, int width, uint64_t v)
{
    // Filled from the last byte backwards; bits above the width are dropped, so 0x12345 in two
    // bytes is stored as 0x23, 0x45.
    for (int i = width - 1; i >= 0; i--, v >>= 8) {
        p[i] = (uint8_t)v;
    }
}

uint64_t yvor_fuzz_get_le(const uint8_t *p, int width)
{
    uint64_t v = 0;
    // Starts at the most significant byte, which is last: 0x34, 0x12 gives 0x1234.
    for (int i = width - 1; i >= 0; i--) {
        v = v << 8 | p[i];
    }
    return v;
}

void yvor_fuzz_put_le(uint8_t *p, int width, uint64_t v)
{
    // The low byte goes first and spare bytes become zero: 0x1234 in four bytes is 0x34, 0x12, 0,
    // 0.
    for (int i = 0; i < width; i++, v >>= 8) {
        p[i] = (uint8_t)v;
    }
}

uint64_t yvor_fuzz_hostile_value(std::minstd_rand &rng, uint64_t old, uint64_t unit, size_t size)
{
    // Two extra units let the picks below reach the end of the file and beyond. With size 1000 and
    // unit 512 there are three choices, 0, 512 and 1024, the last of them past the end.
    const uint64_t units = size / unit + 2;
    switch (rng() % 12) {
    case 0: return 0;
    case 1: return 1;
    case 2: return old ^ (1ull << (rng() % 64));
    case 3: return old + 1;
    // Wraps to all ones when old is 0.
    case 4: return old - 1;
    case 5: return (rng() % units) * unit;                  /* some unit of the file */
    case 6: return (rng() % units) * unit + 512 * (1 + rng() % 7); /* misaligned */
    case 7: return (uint64_t)size + unit * (rng() % 4);     /* at or past the end */
    case 8: return ~0ull;
    // The largest signed 32-bit value and the two after it, where a narrowing to int turns
    // negative.
    case 9: return 0x7fffffffull + rng() % 3;
    case 10: return 1ull << (rng() % 64);
    // The mask needs unit to be a power of two: with unit 65536, 70000 is rounded down to 65536.
    default: return rng() % 2 ? old & ~(unit - 1) : old * 2;
    }
}
