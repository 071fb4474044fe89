/*
 * Writes into a writable virtual FAT image over a scratch host folder.
 *
 * Each input is a list of records (2 bytes sector, 1 byte count, then the
 * sectors' bytes, zero-padded at the end of the input) written through a
 * read-write "fat:" floppy node over a fresh folder holding a few files;
 * every write runs a commit attempt. Whatever the guest writes, nothing
 * outside the shared folder may change: a sibling folder with a sentinel
 * file must come out as it went in, and the scratch root must hold no new
 * names.
 *
 * Most records aim at the FAT and root directory sectors, where the
 * commit logic reads what the guest wrote.
 */
#include "fuzz/fuzz.h"

#include <set>
#include <sys/stat.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

/* Floppy FAT12 of 5760 sectors: FATs at 1-4, root directory from 5. */
constexpr int64_t kSectors = 5760;
constexpr int kMaxRecords = 64;

std::string scratch_root;

void vvfat_fuzz_init()
{
    yvor_fuzz_init_library();
    scratch_root = std::string(yvor_fuzz_tmpdir()) + "/vvfat";
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    if (d) {
        while (const char *n = g_dir_read_name(d)) {
            out.insert(n);
        }
        g_dir_close(d);
    }
    return out;
}

void remove_tree(const std::string &dir)
{
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    if (system(cmd) != 0) {
        yvor_fuzz_fail("cannot remove %s", dir.c_str());
    }
}

void vvfat_fuzz_run(const uint8_t *data, size_t size)
{
    remove_tree(scratch_root);
    const std::string host = scratch_root + "/host", outside = scratch_root + "/outside",
                      tmp = scratch_root + "/tmp";
    for (const std::string &d : {scratch_root, host, outside, tmp, host + "/sub"}) {
        if (mkdir(d.c_str(), 0755) < 0) {
            yvor_fuzz_fail("mkdir %s", d.c_str());
        }
    }
    yvor_fuzz_write_file((outside + "/sentinel").c_str(), "sentinel", 8);
    yvor_fuzz_write_file((host + "/a.txt").c_str(), "hello", 5);
    std::string big(20000, 'b');
    yvor_fuzz_write_file((host + "/sub/big.bin").c_str(), big.data(), big.size());
    g_setenv("TMPDIR", tmp.c_str(), TRUE);

    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "vvfat");
    const std::string name = "fat:floppy:rw:" + host;
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, options, BDRV_O_READ_WRITE, &err);
    if (!bs) {
        yvor_fuzz_fail("open: %s", err ? error_get_pretty(err) : "no error set");
    }
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    if (blk_insert_bs(blk, bs, nullptr) < 0) {
        yvor_fuzz_fail("attaching the node");
    }
    bdrv_unref(bs);

    size_t pos = 0;
    std::vector<uint8_t> buf;
    for (int r = 0; r < kMaxRecords && pos + 3 <= size; r++) {
        const unsigned v = data[pos] | data[pos + 1] << 8;
        const int count = 1 + data[pos + 2] % 8;
        pos += 3;
        /* Three records in four hit the FAT and root directory. */
        int64_t sector = (v & 3) ? 1 + (v >> 2) % 36 : 1 + (v >> 2) % (kSectors - 1);
        sector = std::min<int64_t>(sector, kSectors - count);
        buf.assign((size_t)count * 512, 0);
        const size_t n = std::min(buf.size(), size - pos);
        memcpy(buf.data(), data + pos, n);
        pos += n;
        blk_pwrite(blk, sector * 512, buf.data(), (int)buf.size(), (BdrvRequestFlags)0);
    }
    std::vector<uint8_t> back(512);
    blk_pread(blk, 5 * 512, back.data(), 512);
    blk_unref(blk);
    g_unsetenv("TMPDIR");

    if (names_in(scratch_root) != std::set<std::string>{"host", "outside", "tmp"}) {
        yvor_fuzz_fail("a name appeared beside the shared folder");
    }
    if (names_in(outside) != std::set<std::string>{"sentinel"} ||
        yvor_fuzz_read_file((outside + "/sentinel").c_str()) !=
            std::vector<uint8_t>{'s', 'e', 'n', 't', 'i', 'n', 'e', 'l'}) {
        yvor_fuzz_fail("the folder beside the shared one changed");
    }
    remove_tree(scratch_root);
}

/* A seed that creates "new.txt" (cluster 4, 3 bytes) in the root: its
 * data, its FAT entry and its directory entry, in that order. */
void vvfat_write_seeds(const char *dir)
{
    std::vector<uint8_t> in;
    auto record = [&in](unsigned sector_code, int count, const uint8_t *bytes, size_t len) {
        in.push_back((uint8_t)sector_code);
        in.push_back((uint8_t)(sector_code >> 8));
        in.push_back((uint8_t)(count - 1));
        const size_t at = in.size();
        in.resize(at + (size_t)count * 512);
        memcpy(in.data() + at, bytes, len);
    };
    /* A plain random-looking seed first. */
    std::vector<uint8_t> noise(512);
    for (size_t i = 0; i < noise.size(); i++) {
        noise[i] = (uint8_t)(i * 131 + 7);
    }
    record(1u << 2 | 1, 1, noise.data(), noise.size());
    yvor_fuzz_write_file((std::string(dir) + "/noise").c_str(), in.data(), in.size());
    in.clear();

    /* Sector codes: (sector - 1) << 2 | 1 lands on a low sector. Cluster 4
     * starts at sector 5 + 64 = 69, beyond the low range: use the wide
     * form (low bits 0), (sector - 1) << 2. */
    const uint8_t text[3] = {'n', 'e', 'w'};
    record((69 - 1) << 2, 1, text, 3);
    uint8_t entry[32] = {};
    memcpy(entry, "NEW     TXT", 11);
    entry[11] = 0x20;
    entry[26] = 4;
    entry[28] = 3;
    /* The root's first sector with the label, then the new entry in a slot
     * that holds no host entry (the last of the first sector). */
    std::vector<uint8_t> root(512);
    memcpy(root.data() + 15 * 32, entry, 32);
    record((5 - 1) << 2 | 1, 1, root.data(), root.size());
    yvor_fuzz_write_file((std::string(dir) + "/new-file").c_str(), in.data(), in.size());
}

const YvorFuzzTarget vvfat_target = {
    .name = "vvfat",
    .init = vvfat_fuzz_init,
    .run = vvfat_fuzz_run,
    .mutate = nullptr,
    .write_seeds = vvfat_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(vvfat_target);
