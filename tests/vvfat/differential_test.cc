/*
 * Randomized differential test of the writable "fat:" node against mtools
 * and fsck.fat. A session builds a random host tree, opens it read-write
 * as one of the five kinds (FAT12, FAT16, FAT32 disks; FAT12, FAT16
 * floppies) and runs batches: a random list of mtools operations on an
 * exported copy of the image, then every changed sector written back
 * through the node in one of four orders (in order, reversed, random order
 * of the runs, random chunks with reads between them), and a flush. After
 * each batch the host folder must equal the copy as `mcopy -s` extracts it
 * (names, sizes, bytes; short-name-only entries lower-cased), fsck.fat must
 * find the node's image clean, the node's image must hold the same files
 * as the copy, and no host file outside the change may have been touched.
 * Some sessions close and reopen the node between batches; a few batches
 * are hostile (garbage in the boot sector, FAT and directories, names with
 * "..", "/" or absolute paths): nothing outside the folder may change, and
 * the session ends there.
 *
 * The suite runs a fixed list of seeds. By hand, YVOR_VVFAT_DIFF_SESSIONS=N
 * runs N sessions of new seeds (YVOR_VVFAT_DIFF_BATCHES sets batches per
 * session) and YVOR_VVFAT_DIFF_SEED=S replays one; a failure prints the
 * seed, the kind, and the batch's operations and write order
 * (scripts/vvfat-differential.sh).
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/block_image.h"
#include "common/run_tool.h"
#include "host_files.h"
#include "block/block-backend.h"

namespace {

// The prefix goes between "fat:" and the host folder's path to form the node's file name. Offsets
// inside the file system get part added before they reach the node, so the code that handles
// images never sees the partition table.
struct Kind {
    const char *name;
    const char *prefix;
    int64_t part; /* bytes before the file system */
};

// A session takes entry seed % 5, so seed 1000 is the FAT12 disk and 1004 the FAT16 floppy.
// Reordering the table changes what a recorded seed replays, and run() and fat16_floppy() compare
// two of these prefixes literally, so a changed spelling must be changed there too.
const Kind kKinds[] = {
    {"FAT12 disk", ":12:rw:", 63 * 512},   {"FAT16 disk", "rw:", 63 * 512},
    {"FAT32 disk", "::32:rw:", 63 * 512},  {"FAT12 floppy", "floppy:rw:", 0},
    {"FAT16 floppy", "floppy::16:rw:", 0},
};

using vvfattest::read_file;
using vvfattest::write_file;

// The inode and times are recorded only so that normal_batch() can tell a file that was left alone
// from one rewritten with the same bytes. Comparisons of trees use the content alone.
struct HostFile {
    std::string content; /* "<dir>" for folders */
    ino_t ino = 0;
    time_t mtime = 0;
    long mtime_ns = 0;
};

/* Every file and folder below root by relative path. */
void host_tree(const std::string &root, const std::string &rel, std::map<std::string, HostFile> &out)
{
    GDir *d = g_dir_open((root + rel).c_str(), 0, nullptr);
    if (!d) {
        return;
    }
    while (const char *n = g_dir_read_name(d)) {
        // rel is empty or starts with a slash, so keys look like "/dir/file". FatReader builds its
        // paths in the same form, which lets the two be looked up in each other's maps.
        const std::string r = rel + "/" + n;
        struct stat st;
        // lstat does not follow a symbolic link, so a link is not entered as a folder and the walk
        // cannot loop through one.
        if (lstat((root + r).c_str(), &st) != 0) {
            continue;
        }
        HostFile f;
        f.ino = st.st_ino;
        f.mtime = st.st_mtim.tv_sec;
        f.mtime_ns = st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) {
            f.content = "<dir>";
            out[r] = f;
            host_tree(root, r, out);
        } else {
            f.content = read_file(root + r);
            out[r] = f;
        }
    }
    g_dir_close(d);
}

// Drops the inode and times, leaving maps that are equal exactly when the paths and bytes are.
std::map<std::string, std::string> contents(const std::map<std::string, HostFile> &t)
{
    std::map<std::string, std::string> out;
    for (auto &[k, v] : t) {
        out[k] = v.content;
    }
    return out;
}

/* mtools, never waiting for an answer on a name clash. */
testtool::Tool mtool(const std::vector<std::string> &args)
{
    // The last "sh" becomes $0, so the tool and its arguments start at $1 and "$@" passes them on
    // unsplit, spaces included. With stdin at /dev/null a prompt reads end of file instead of
    // hanging the test.
    std::vector<std::string> full = {"sh", "-c", "exec \"$@\" </dev/null", "sh"};
    full.push_back(testtool::find_tool(args[0]));
    full.insert(full.end(), args.begin() + 1, args.end());
    return testtool::run_tool(full);
}

/* A host call whose failure fails the test. */
template <typename T> void checked(T result)
{
    // A non-fatal expectation: the test is marked failed but the session goes on. Only a negative
    // result counts as failure.
    EXPECT_GE(result, 0);
}

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 34
// 12 give 0x1234.
uint32_t le16(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8;
}

uint32_t le32(const uint8_t *p)
{
    return le16(p) | le16(p + 2) << 16;
}

/* One file or folder of a FAT file system image as mtools names it, and
 * the host path the folder is to give it. */
struct FatNode {
    std::string mt;   /* relative path, mtools' names */
    std::string host; /* relative host path */
    bool dir;
    bool read_only;
};

/* A small reader of the FAT file systems these images hold: enough to
 * list their entries and tell which have a long name. */
struct FatReader {
    // The reader owns this descriptor from open() until its destructor, so an instance must not be
    // copied: both copies would close it.
    int fd = -1;
    // cs is the cluster size in bytes and spc the same in sectors. root_cluster is set only for
    // FAT32 and stays 0 for the other types.
    uint32_t cs = 0, spc = 0, fat_type = 0, clusters = 0, root_cluster = 0;
    // Byte offsets from the start of the file system, not of the disk, because the exported images
    // leave the partition table out.
    uint64_t fat_off = 0, root_off = 0, root_len = 0, data_off = 0;

    // Derives the whole layout from the first sector, taking sectors as 512 bytes: reserved
    // sectors, then the FATs, then the fixed root directory, then the clusters. The other methods
    // depend on these fields, so this must succeed first.
    bool open(const std::string &path)
    {
        fd = ::open(path.c_str(), O_RDONLY);
        uint8_t b[512];
        if (fd < 0 || pread(fd, b, 512, 0) != 512) {
            return false;
        }
        spc = b[13];
        cs = spc * 512;
        const uint32_t reserved = le16(b + 14), nfats = b[16], root_entries = le16(b + 17);
        // FAT32 leaves the 16-bit FAT size at zero and keeps the real one in a 32-bit field. The
        // total sector count below also has a 16-bit field that is zero when the 32-bit one is in
        // use.
        const uint32_t spf = le16(b + 22) ? le16(b + 22) : le32(b + 36);
        const uint32_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
        fat_off = (uint64_t)reserved * 512;
        root_off = fat_off + (uint64_t)nfats * spf * 512;
        root_len = (uint64_t)root_entries * 32;
        // The root directory is rounded up to whole sectors. On FAT32 it has no entries, so
        // data_off equals root_off.
        data_off = root_off + (root_len + 511) / 512 * 512;
        clusters = (uint32_t)((total - data_off / 512) / spc);
        // The cluster count alone decides the FAT type, as the format defines it: 4084 clusters is
        // still FAT12, 4085 is FAT16, and 65525 is FAT32.
        fat_type = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        root_cluster = fat_type == 32 ? le32(b + 44) : 0;
        return spc > 0;
    }
    ~FatReader()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Reads the FAT entry of cluster c from the first FAT: 0 means free, other values are the next
    // cluster or a mark.
    uint32_t next(uint32_t c) const
    {
        uint8_t b[4] = {};
        if (fat_type == 32) {
            checked(pread(fd, b, 4, (off_t)(fat_off + c * 4)));
            // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
            return le32(b) & 0x0FFFFFFF;
        }
        if (fat_type == 16) {
            checked(pread(fd, b, 2, (off_t)(fat_off + c * 2)));
            return le16(b);
        }
        // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and uses the low 12 bits
        // of the word there; cluster 3 starts at byte 4 (3 * 3 / 2) and uses the high 12 bits.
        checked(pread(fd, b, 2, (off_t)(fat_off + c * 3 / 2)));
        const uint32_t v = le16(b);
        return (c & 1) ? v >> 4 : v & 0xFFF;
    }
    // The last eight values of each entry width all end a chain, so this tests a range and not one
    // value.
    bool eoc(uint32_t v) const
    {
        return v >= (fat_type == 32 ? 0x0FFFFFF8u : fat_type == 16 ? 0xFFF8u : 0xFF8u);
    }
    /* The highest cluster the FAT allocates. */
    uint32_t max_allocated() const
    {
        uint32_t m = 0;
        // Cluster numbers start at 2, so the last valid one is clusters + 1. The result stays 0
        // when nothing is allocated.
        for (uint32_t c = 2; c < clusters + 2; c++) {
            if (next(c)) {
                m = c;
            }
        }
        return m;
    }
    // Joins the clusters of a chain, always whole ones, so the result is padded to the cluster
    // size. A free entry or a number out of range ends the loop, and the count n stops a chain
    // that runs in a circle.
    std::string chain_bytes(uint32_t first) const
    {
        std::string out;
        for (uint32_t c = first, n = 0; c >= 2 && c < clusters + 2 && n <= clusters; n++) {
            std::string buf(cs, '\0');
            checked(pread(fd, buf.data(), cs, (off_t)(data_off + (uint64_t)(c - 2) * cs)));
            out += buf;
            const uint32_t nx = next(c);
            if (eoc(nx)) {
                break;
            }
            c = nx;
        }
        return out;
    }
    // Short names hold single bytes in a DOS code page, read here as CP850. A byte that cannot be
    // converted becomes "?". The return value is built before g_autofree releases the converted
    // text.
    static std::string cp850(uint8_t ch)
    {
        const char in[2] = {(char)ch, 0};
        g_autofree char *u = g_convert(in, 1, "UTF-8", "CP850", nullptr, nullptr, nullptr);
        return u ? u : "?";
    }
    // Walks the 32-byte entries of one directory and adds each file or folder to out, a folder
    // before its contents. Long-name pieces precede the short entry they belong to, so they are
    // gathered in lfn until that entry arrives.
    void list(const std::string &bytes, const std::string &mt, const std::string &host,
              std::vector<FatNode> &out, int depth) const
    {
        std::u16string lfn;
        int lfn_sum = -1;
        for (size_t off = 0; off + 32 <= bytes.size(); off += 32) {
            const uint8_t *e = (const uint8_t *)bytes.data() + off;
            // A zero first byte ends the directory; whatever follows was never used.
            if (e[0] == 0) {
                break;
            }
            // 0xE5 marks a deleted entry. The gathered long name goes too, or it could be attached
            // to the next live entry.
            if (e[0] == 0xE5) {
                lfn.clear();
                continue;
            }
            if (e[11] == 0x0F) {
                // Pieces are stored last first, and the 0x40 bit marks the one that comes first on
                // disk. A 20-character name starts with 0x42, which sizes the buffer to 26 units;
                // that piece fills units 13 to 25 and the next, 0x01, fills 0 to 12.
                if (e[0] & 0x40) {
                    lfn.assign(13 * (e[0] & 0x3F), u'\0');
                    lfn_sum = e[13];
                }
                const int seq = (e[0] & 0x3F) - 1;
                // Byte offsets of the 13 UTF-16 units in a piece. They are not contiguous because
                // the attribute, type, checksum and cluster fields sit between them.
                static const int o[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                // A sequence number of zero, or one beyond the announced length, writes nothing,
                // so a damaged directory cannot index outside lfn.
                for (int k = 0; k < 13 && seq >= 0 && (size_t)(seq * 13 + k) < lfn.size(); k++) {
                    lfn[(size_t)(seq * 13 + k)] = (char16_t)le16(e + o[k]);
                }
                continue;
            }
            // Skips the volume label and the "." and ".." entries. Following the dot entries would
            // send the recursion back up the tree.
            if ((e[11] & 0x08) || e[0] == '.') {
                lfn.clear();
                continue;
            }
            uint8_t sum = 0;
            for (int i = 0; i < 11; i++) {
                // Rotates the sum right by one bit and adds the next byte, modulo 256. For a name
                // starting "AB", 0x41 rotates to 0xA0 and adding 0x42 gives 0xE2.
                sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + e[i]);
            }
            std::string name;
            bool short_only = true;
            // The pieces carry the checksum of their short name. A mismatch means they were left
            // by another entry, so the short name is used instead.
            if (!lfn.empty() && lfn_sum == sum) {
                // A long name ends at a zero unit unless it fills its last piece exactly. A
                // 13-character name has no terminator, and then the whole buffer is the name.
                size_t n = lfn.find(u'\0');
                g_autofree char *u = g_utf16_to_utf8((const gunichar2 *)lfn.data(),
                                                     (glong)(n == std::u16string::npos ? lfn.size() : n),
                                                     nullptr, nullptr, nullptr);
                if (u) {
                    name = u;
                    short_only = false;
                }
            }
            lfn.clear();
            if (short_only) {
                // Both parts are padded with spaces. "README  TXT" gives base 6 and ext 3, hence
                // "README.TXT"; with an empty extension the loop never reaches k == base and no
                // dot is added.
                int base = 8, ext = 3;
                while (base && e[base - 1] == ' ') {
                    base--;
                }
                while (ext && e[8 + ext - 1] == ' ') {
                    ext--;
                }
                for (int k = 0; k < base + ext; k++) {
                    if (k == base) {
                        name += '.';
                    }
                    const bool in_ext = k >= base;
                    uint8_t ch = e[in_ext ? 8 + k - base : k];
                    // A name that really starts with byte 0xE5 is stored with 0x05, since 0xE5
                    // there would mark the entry deleted.
                    if (k == 0 && ch == 0x05) {
                        ch = 0xE5;
                    }
                    if (ch >= 0x80) {
                        name += cp850(ch);
                    } else {
                        // Byte 12 can say that the base (0x08) or the extension (0x10) is shown in
                        // lower case, which lets a name like "file.txt" do without a long entry.
                        // mtools honours these bits, so the mt path must too.
                        const bool lower = (e[12] & (in_ext ? 0x10 : 0x08)) != 0;
                        name += (char)(lower ? g_ascii_tolower((char)ch) : ch);
                    }
                }
            }
            /* Short-name-only entries reach the host lower-cased. */
            g_autofree char *down = g_utf8_strdown(name.c_str(), -1);
            const std::string host_name = short_only ? std::string(down) : name;
            // mt and host descend separately: a short-name-only folder "DIR" is "/DIR" to mtools
            // and "/dir" on the host, and its children need the right parent in each path.
            FatNode node{mt + "/" + name, host + "/" + host_name, (e[11] & 0x10) != 0,
                         (e[11] & 0x01) != 0};
            out.push_back(node);
            // Bytes 20 and 21 hold the high half of the cluster number only on FAT32; on the
            // smaller types they are ignored.
            const uint32_t first = le16(e + 26) | (fat_type == 32 ? le16(e + 20) << 16 : 0);
            // The depth limit ends the recursion when a damaged folder points back at one of its
            // parents. It is well above the nesting that make_tree() starts with.
            if (node.dir && first >= 2 && depth < 16) {
                list(chain_bytes(first), node.mt, node.host, out, depth + 1);
            }
        }
    }
    // FAT12 and FAT16 keep the root in a fixed area before the clusters, while FAT32 stores it as
    // an ordinary chain. Parents come before their children in the result.
    std::vector<FatNode> nodes() const
    {
        std::vector<FatNode> out;
        std::string root;
        if (fat_type == 32) {
            root = chain_bytes(root_cluster);
        } else {
            root.assign(root_len, '\0');
            checked(pread(fd, root.data(), root_len, (off_t)root_off));
        }
        list(root, "", "", out, 0);
        return out;
    }
};

#if defined(YVOR_SANITIZE_ADDRESS) || defined(YVOR_SANITIZE_THREAD)
// Five consecutive seeds still cover each of the five kinds once in the slower sanitizer builds;
// the fifteen below cover each three times.
constexpr int kSuiteSessions = 5;
constexpr int kSuiteBatches = 2;
#else
constexpr int kSuiteSessions = 15;
constexpr int kSuiteBatches = 4;
#endif

/* Batches checked, skipped (mtools left its copy unclean) and hostile. */
int g_checked, g_skipped, g_hostile;

// One scratch directory, one node and one random generator. orig.img holds what the node was last
// seen to contain, and copy.img is the version mtools edits; their difference is what a batch
// writes. All choices come from rng_, so adding, removing or reordering a draw changes what every
// recorded seed replays.
class Session {
public:
    Session(uint32_t seed, int batches) : seed_(seed), batches_(batches), rng_(seed)
    {
        kind_ = &kKinds[seed % 5];
    }

    /* Runs the session; an empty text, or the report of the first
     * difference. */
    std::string run()
    {
        char *dir = testimg::make_temp_dir("vvfat-diff-XXXXXX");
        scratch_ = dir;
        host_ = scratch_ + "/host";
        mkdir(host_.c_str(), 0755);
        mkdir((scratch_ + "/tmp").c_str(), 0755);
        mkdir((scratch_ + "/outside").c_str(), 0755);
        mkdir((scratch_ + "/src").c_str(), 0755);
        // hostile_batch() compares this folder before and after its writes, so a write that
        // escapes into it shows up.
        write_file(scratch_ + "/outside/sentinel", "sentinel");
        // Temporary files of anything that honours TMPDIR land in the scratch tree and are removed
        // with it. This has to be set before the node is opened.
        g_setenv("TMPDIR", (scratch_ + "/tmp").c_str(), TRUE);
        // Tells mtools to skip its sanity checks on the image's geometry.
        g_setenv("MTOOLS_SKIP_CHECK", "1", TRUE);
        // A provisional cluster size, needed because the tree is made before the node exists and
        // file_size() aims at cluster boundaries. open_node() replaces it with the value from the
        // boot sector.
        cs_ = fat16_floppy() ? 512 : std::string(kind_->prefix) == "::32:rw:" ? 4096 : 8192;
        make_tree("", 0);
        std::string report;
        if (open_node()) {
            for (batch_ = 0; batch_ < batches_ && report.empty(); batch_++) {
                // The first batch is never hostile. hostile_batch() also relies on this: copy.img
                // must already exist, or it would count as a new name beside the shared folder.
                const bool hostile = batch_ > 0 && pick(10) == 0;
                report = hostile ? hostile_batch() : normal_batch();
                if (hostile) {
                    // After garbage has been written there is no clean image left to compare with,
                    // so the session cannot continue.
                    break;
                }
                if (report.empty() && pick(4) == 0) {
                    log("close and reopen");
                    blk_unref(blk_);
                    // Cleared at once so that a failed reopen does not lead to a second unref at
                    // the end of run().
                    blk_ = nullptr;
                    if (!open_node()) {
                        report = "reopen failed";
                    }
                }
            }
        } else {
            report = "open failed";
        }
        if (blk_) {
            blk_unref(blk_);
        }
        // The directory it names is about to be removed, and the next session sets its own.
        g_unsetenv("TMPDIR");
        testimg::remove_temp_dir(dir);
        if (!report.empty()) {
            std::string all = "seed " + std::to_string(seed_) + " (" + kind_->name + "), batch " +
                              std::to_string(batch_) + ": " + report + "\n  operations:\n";
            for (auto &l : log_) {
                all += "    " + l + "\n";
            }
            return all;
        }
        return "";
    }

private:
    uint32_t seed_;
    int batches_;
    std::mt19937 rng_;
    const Kind *kind_;
    std::string scratch_, host_;
    BlockBackend *blk_ = nullptr;
    uint32_t cs_ = 0;
    // window_ is how many bytes from the start of the file system are exported and compared, and
    // part_len_ is its full length. window_ never exceeds part_len_ and only grows until the node
    // is reopened.
    int64_t window_ = 0, part_len_ = 0;
    int batch_ = 0;
    int serial_ = 0;
    std::vector<std::string> log_;

    // A number from 0 to n - 1. For n == 0 it gives 0 without drawing, so the generator does not
    // advance.
    uint32_t pick(uint32_t n) { return n ? (uint32_t)(rng_() % n) : 0; }
    void log(const std::string &s) { log_.push_back(s); }
    std::string orig() const { return scratch_ + "/orig.img"; }
    std::string copy() const { return scratch_ + "/copy.img"; }

    // Each byte lies between 1 and 251 and so is never zero, which makes a lost or unwritten
    // cluster visible. The salt differs per call, so data that ends up in the wrong file is likely
    // to be noticed.
    std::string content(size_t len)
    {
        std::string s(len, '\0');
        const uint32_t salt = rng_();
        for (size_t i = 0; i < len; i++) {
            s[i] = (char)(1 + (salt + i * 2654435761u + (i >> 8) * 40503u) % 251);
        }
        return s;
    }
    // Aims at sector and cluster edges: with 8192-byte clusters the list includes 8191, 8192,
    // 8193, 16484 and 24577. One time in three it returns a random size up to 3 * c + 1 instead.
    size_t file_size()
    {
        const size_t c = cs_ ? cs_ : 8192;
        const size_t sizes[] = {0, 1, 511, 512, 513, c - 1, c, c + 1, 2 * c + 100, 3 * c + 1};
        const size_t s = sizes[pick(10)];
        return pick(3) == 0 ? pick((uint32_t)(3 * c + 2)) : s;
    }
    // Mixes names that fit 8.3 with names that need long entries: leading dots, several dots,
    // spaces, mixed case and a non-ASCII letter. Callers must cope with a name already being
    // taken.
    std::string new_name()
    {
        const int n = serial_++;
        const std::string k = std::to_string(n);
        switch (pick(12)) {
        case 0: return "A long file name " + k + ".text";
        case 1: return "file" + k + ".txt";
        case 2: return "FILE" + k + ".TXT";
        case 3: return "Mixed" + k + ".Dat";
        case 4: return ".hid" + k;
        case 5: return "a.b" + k + ".c";
        case 6: return ("ABCDEFGH" + k).substr(0, 8) + ".IJK";
        case 7: return "name" + k + ".html";
        case 8: return "a b" + k;
        case 9: return "caf\xc3\xa9" + k + ".txt";
        case 10: return "noext" + k;
        default: return "very long name with many words number " + k;
        }
    }
    bool fat16_floppy() const { return std::string(kind_->prefix) == "floppy::16:rw:"; }
    /* The FAT16 floppy's root holds 31 entries besides the label. */
    int root_limit() const { return fat16_floppy() ? 4 : 12; }

    void make_tree(const std::string &rel, int depth)
    {
        // The top level gets 3 or 4 entries on the FAT16 floppy and 3 to 12 on the others, which
        // leaves room in a small root for what mtools adds. Deeper folders get 0 to 4 and may be
        // empty.
        const int n = depth == 0 ? 3 + (int)pick((uint32_t)root_limit() - 2) : (int)pick(5);
        std::set<std::string> used;
        for (int i = 0; i < n; i++) {
            std::string name = new_name();
            if (!used.empty() && pick(5) == 0) {
                /* A name that differs from another only in case. */
                g_autofree char *up = g_utf8_strup(used.begin()->c_str(), -1);
                g_autofree char *down = g_utf8_strdown(used.begin()->c_str(), -1);
                // Takes the upper-case form, or the lower-case one if the chosen name is already
                // all upper case. The two are separate files on a case-sensitive host but clash in
                // FAT, so the node has to tell them apart.
                name = *used.begin() == up ? std::string(down) : std::string(up);
            }
            if (!used.insert(name).second) {
                continue;
            }
            const std::string path = host_ + rel + "/" + name;
            // Folders are made only at depths 0 to 2, so the starting tree has at most three
            // levels of them.
            if (depth < 3 && pick(4) == 0) {
                mkdir(path.c_str(), 0755);
                make_tree(rel + "/" + name, depth + 1);
            } else {
                write_file(path, content(file_size()));
            }
        }
    }

    // Used for the first open and for each reopen. It resets window_ and empties orig.img, because
    // a reopened node may lay the same files out differently.
    bool open_node()
    {
        blk_ = testimg::open_backend("fat:" + std::string(kind_->prefix) + host_, "vvfat",
                                     BDRV_O_READ_WRITE);
        if (!blk_) {
            return false;
        }
        part_len_ = blk_getlength(blk_) - kind_->part;
        uint8_t boot[512];
        blk_pread(blk_, kind_->part, boot, 512);
        cs_ = boot[13] * 512u;
        window_ = 0;
        int fd = ::open(orig().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // Gives the file the full length of the file system without writing data, so tools see the
        // right size while the part beyond the window stays a hole.
        checked(ftruncate(fd, part_len_));
        close(fd);
        grow_window(orig(), 64 * 1024);
        return true;
    }

    /* Copies the node's bytes [from, to) of the file system into path. */
    void export_range(const std::string &path, int64_t from, int64_t to)
    {
        // The file must already exist, since it is opened without O_CREAT. Data goes over in
        // pieces of 1 MiB, the last one shorter, and lands at the same offset it has in the file
        // system.
        int fd = ::open(path.c_str(), O_RDWR);
        std::vector<uint8_t> buf(1 << 20), zero(1 << 20);
        for (int64_t off = from; off < to; off += (int64_t)buf.size()) {
            const int n = (int)std::min<int64_t>((int64_t)buf.size(), to - off);
            blk_pread(blk_, kind_->part + off, buf.data(), n);
            checked(pwrite(fd, buf.data(), (size_t)n, off));
        }
        close(fd);
    }

    /* Makes sure the window of the file system that is exported and
     * compared covers every allocated cluster of image (and `need` bytes),
     * with room for the batch. */
    void grow_window(const std::string &image, int64_t need)
    {
        FatReader r;
        int64_t want = need;
        if (window_ == 0) {
            /* The boot sector tells where the FATs end. */
            export_range(orig(), 0, std::min<int64_t>(part_len_, 64 * 1024));
            FatReader boot;
            window_ = std::min<int64_t>(part_len_, 64 * 1024);
            if (boot.open(orig())) {
                // The first 64 KiB may hold only part of the FATs. max_allocated() reads a whole
                // FAT, so everything up to the data area must be in the file before the scan
                // below.
                const int64_t end = std::min<int64_t>(part_len_, (int64_t)boot.data_off + 64 * 1024);
                export_range(orig(), window_, end);
                window_ = end;
            }
        }
        if (r.open(image)) {
            // The 200 spare clusters are room for what mtools may allocate next; the window is
            // measured again after the operations in case that was not enough.
            want = std::max<int64_t>(want, (int64_t)r.data_off +
                                               ((int64_t)r.max_allocated() + 200) * r.cs);
        }
        // Rounds up to 64 KiB, so 70000 becomes 131072, and never goes past the end of the file
        // system.
        want = std::min<int64_t>(part_len_, (want + 0xFFFF) & ~(int64_t)0xFFFF);
        if (want > window_) {
            // Only the added part is read from the node. normal_batch() calls this before writing
            // back, so orig.img still shows the state before the batch.
            export_range(orig(), window_, want);
            window_ = want;
        }
    }

    void fresh_copy()
    {
        int fd = ::open(copy().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        checked(ftruncate(fd, part_len_));
        int in = ::open(orig().c_str(), O_RDONLY);
        std::vector<uint8_t> buf(1 << 20), zero(1 << 20);
        for (int64_t off = 0; off < window_; off += (int64_t)buf.size()) {
            const int n = (int)std::min<int64_t>((int64_t)buf.size(), window_ - off);
            checked(pread(in, buf.data(), (size_t)n, off));
            // Pieces that are all zero are left as holes, which read back as zeros, so a large
            // FAT32 copy takes little disk space.
            if (memcmp(buf.data(), zero.data(), (size_t)n)) {
                checked(pwrite(fd, buf.data(), (size_t)n, off));
            }
        }
        close(in);
        close(fd);
    }

    // "::" is how mtools names the image given with -i: "/a" becomes "::/a" and the root "::/".
    std::string mt(const std::string &rel) const { return "::" + (rel.empty() ? "/" : rel); }

    // Logs the command before adding "-i" and the image path, so the report shows only the
    // operation. The callers ignore the result: if mtools refuses, the copy keeps whatever state
    // it has, and that is what the folder is compared with.
    testtool::Tool m(std::vector<std::string> args)
    {
        std::string line;
        for (auto &a : args) {
            if (!line.empty()) {
                line += ' ';
            }
            const bool quote = a.find(' ') != std::string::npos;
            if (quote) {
                line += '\'';
            }
            line += a;
            if (quote) {
                line += '\'';
            }
        }
        log(line);
        args.insert(args.begin() + 1, {"-i", copy()});
        return mtool(args);
    }

    /* A random list of mtools operations on the copy. */
    void operations()
    {
        const int count = 1 + (int)pick(5);
        for (int i = 0; i < count; i++) {
            // The copy is listed anew for each operation, because the previous one may have
            // removed or renamed what an older list names.
            FatReader r;
            r.open(copy());
            std::vector<FatNode> nodes = r.nodes();
            // dirs starts with the root, whose path is empty, so there is always a folder to pick.
            // Code that must not choose the root skips index 0 or tests for the empty path.
            std::vector<FatNode> files, dirs = {{"", "", true, false}};
            for (auto &n : nodes) {
                (n.dir ? dirs : files).push_back(n);
            }
            const std::string src = scratch_ + "/src/" + std::to_string(serial_);
            const FatNode &d = dirs[pick((uint32_t)dirs.size())];
            switch (pick(10)) {
            case 0:
            case 1:
                write_file(src, content(file_size()));
                // "-D s" makes mtools skip on a name clash, so a taken name leaves the copy
                // unchanged instead of raising a question.
                m({"mcopy", "-D", "s", src, mt(d.mt + "/" + new_name())});
                break;
            case 2:
                if (!files.empty()) {
                    const FatNode &f = files[pick((uint32_t)files.size())];
                    write_file(src, content(file_size()));
                    if (f.read_only) {
                        m({"mattrib", "-r", mt(f.mt)});
                    }
                    m({"mcopy", "-o", src, mt(f.mt)});
                }
                break;
            case 3:
                if (!files.empty()) {
                    const FatNode &f = files[pick((uint32_t)files.size())];
                    // mdel asks before removing a read-only file and would get no answer here, so
                    // the attribute is cleared first.
                    if (f.read_only) {
                        m({"mattrib", "-r", mt(f.mt)});
                    }
                    m({"mdel", mt(f.mt)});
                }
                break;
            case 4:
                if (dirs.size() > 1 && pick(2)) {
                    const FatNode &x = dirs[1 + pick((uint32_t)dirs.size() - 1)];
                    // "-/" clears the read-only bit through the whole subtree, so that no file
                    // inside holds up the mdeltree.
                    m({"mattrib", "-/", "-r", mt(x.mt)});
                    m({"mdeltree", mt(x.mt)});
                } else {
                    m({"mmd", "-D", "s", mt(d.mt + "/" + new_name())});
                }
                break;
            case 5: {
                const FatNode &x = dirs[pick((uint32_t)dirs.size())];
                // The root is never a candidate. The slash after x.mt matters: without it "/ab"
                // would count as a child of "/a" and keep an empty folder from being removed.
                bool empty = !x.mt.empty();
                for (auto &n : nodes) {
                    empty = empty && n.mt.rfind(x.mt + "/", 0) != 0;
                }
                if (empty) {
                    m({"mrd", mt(x.mt)});
                } else {
                    m({"mmd", "-D", "s", mt(d.mt + "/" + new_name())});
                }
                break;
            }
            case 6:
            case 7:
                if (!nodes.empty()) {
                    const FatNode &x = nodes[pick((uint32_t)nodes.size())];
                    if (x.read_only) {
                        m({"mattrib", "-r", mt(x.mt)});
                    }
                    if (pick(2)) {
                        m({"mren", "-D", "s", mt(x.mt), new_name()});
                    } else if (d.mt.rfind(x.mt, 0) != 0) {
                        // Reached only when the target's path does not start with the path of x,
                        // which rules out moving a folder into itself or below itself. The
                        // trailing slash marks the target as a folder.
                        m({"mmove", "-D", "s", mt(x.mt), mt(d.mt) + (d.mt.empty() ? "" : "/")});
                    }
                }
                break;
            default:
                if (!files.empty()) {
                    const FatNode &f = files[pick((uint32_t)files.size())];
                    m({"mattrib", f.read_only ? "-r" : "+r", mt(f.mt)});
                }
                break;
            }
        }
    }

    /* The changed sectors, written through the node in one of four
     * orders; the worst result. */
    int write_back()
    {
        // Only the window is compared, so it must already cover every cluster mtools allocated;
        // normal_batch() grows it from the copy just before this.
        int in_a = ::open(orig().c_str(), O_RDONLY), in_b = ::open(copy().c_str(), O_RDONLY);
        std::vector<uint8_t> a((size_t)window_), b((size_t)window_);
        checked(pread(in_a, a.data(), a.size(), 0));
        checked(pread(in_b, b.data(), b.size(), 0));
        close(in_a);
        close(in_b);
        auto runs = vvfattest::changed_runs(a.data(), b.data(), window_);
        const int order = (int)pick(4);
        static const char *names[] = {"in order", "reversed", "random order", "random chunks"};
        log(std::string("write back ") + names[order] + ", " + std::to_string(runs.size()) +
            " runs");
        if (order == 1) {
            std::reverse(runs.begin(), runs.end());
        } else if (order == 2) {
            // Shuffling whole runs lets directory entries, FAT sectors and file data arrive in any
            // order, as a guest's cache may write them.
            std::shuffle(runs.begin(), runs.end(), rng_);
        } else if (order == 3) {
            std::vector<std::pair<int64_t, int64_t>> chunks;
            for (auto [off, len] : runs) {
                while (len > 0) {
                    // Chunks are one to eight sectors, 512 to 4096 bytes, so one file's data may
                    // reach the node in pieces mixed with those of others.
                    const int64_t n = std::min<int64_t>(len, 512 * (1 + (int64_t)pick(8)));
                    chunks.push_back({off, n});
                    off += n;
                    len -= n;
                }
            }
            std::shuffle(chunks.begin(), chunks.end(), rng_);
            runs = chunks;
        }
        int worst = 0;
        std::vector<uint8_t> scratch(4096);
        for (auto [off, len] : runs) {
            const int r = blk_pwrite(blk_, kind_->part + off, b.data() + off, (int)len,
                                     (BdrvRequestFlags)0);
            // Keeps the most negative error and goes on, so that one failed request does not hide
            // the rest of the batch.
            worst = std::min(worst, r < 0 ? r : 0);
            if (order == 3) {
                // Reads a 4 KiB block anywhere in the window while the image is half changed. The
                // data is not checked; what matters is that reading in between does not disturb
                // the result.
                const int64_t at = (int64_t)pick((uint32_t)(window_ / 4096)) * 4096;
                blk_pread(blk_, kind_->part + at, scratch.data(), 4096);
            }
        }
        // The folder is compared only after this flush, since until then the node may hold changes
        // it has not yet turned into host files.
        blk_flush(blk_);
        return worst;
    }

    /* The files and folders of a file system image as mtools extracts
     * them, by the host paths the folder is to give them. */
    std::string expected_from(const std::string &image, const std::string &out,
                              std::map<std::string, std::string> &expected)
    {
        FatReader r;
        if (!r.open(image)) {
            return "cannot read " + image;
        }
        mkdir(out.c_str(), 0755);
        // "-s" extracts the tree recursively and "-n" overwrites without asking.
        testtool::Tool t = mtool({"mcopy", "-s", "-n", "-i", image, "::", out + "/"});
        if (t.status != 0) {
            return "mcopy -s failed: " + t.out;
        }
        std::map<std::string, HostFile> got;
        host_tree(out, "", got);
        std::set<std::string> listed;
        for (auto &n : r.nodes()) {
            listed.insert(n.mt);
            auto it = got.find(n.mt);
            if (it == got.end()) {
                return "mcopy -s did not extract " + n.mt;
            }
            // The bytes come from mtools and the path from FatReader, because mtools does not
            // lower-case short-name-only entries the way the folder does.
            expected[n.host] = it->second.content;
        }
        // The check in the other direction: without it, an entry FatReader overlooked would be
        // missing from the expected files and be blamed on the node.
        for (auto &[k, v] : got) {
            if (!listed.count(k)) {
                return "mcopy -s extracted " + k + " that the listing lacks";
            }
        }
        return "";
    }

    // Lists missing, differing and extra paths, giving sizes and not contents. An empty text means
    // the two are equal.
    static std::string diff(const std::map<std::string, std::string> &want,
                            const std::map<std::string, std::string> &have)
    {
        std::string out;
        for (auto &[k, v] : want) {
            auto it = have.find(k);
            if (it == have.end()) {
                out += "\n    missing " + k;
            } else if (it->second != v) {
                out += "\n    differs " + k + " (" + std::to_string(it->second.size()) + " bytes, " +
                       std::to_string(v.size()) + " expected)";
            }
        }
        for (auto &[k, v] : have) {
            if (!want.count(k)) {
                out += "\n    extra " + k;
            }
        }
        return out;
    }

    std::string fsck(const std::string &image)
    {
        testtool::Tool t = testtool::run_tool({"fsck.fat", "-n", image});
        // "-n" only checks and repairs nothing. A message that two structures differ counts as a
        // failure even if the exit status is 0.
        if (t.status != 0 || t.out.find("differ") != std::string::npos) {
            return t.out;
        }
        return "";
    }

    std::string normal_batch()
    {
        log("batch " + std::to_string(batch_));
        std::map<std::string, HostFile> before;
        host_tree(host_, "", before);
        // Earlier batches were written through the node and not to orig.img, so it is read again
        // before it serves as the base of the new copy.
        export_range(orig(), 0, window_);
        grow_window(orig(), 0);
        fresh_copy();
        operations();
        // mtools may have allocated clusters beyond the window; write_back() would miss them
        // without this.
        grow_window(copy(), 0);
        const int wrote = write_back();
        if (wrote < 0) {
            return "a write failed (" + std::to_string(wrote) + ")";
        }
        // An unclean copy says nothing about the node, so there is nothing to judge it by. The
        // changes have been written by then, and later batches go on from that state.
        if (std::string f = fsck(copy()); !f.empty()) {
            log("(mtools left the copy unclean; batch skipped)");
            g_skipped++;
            return "";
        }
        const std::string out = scratch_ + "/out" + std::to_string(batch_);
        std::map<std::string, std::string> expected, image;
        if (std::string e = expected_from(copy(), out + "c", expected); !e.empty()) {
            return e;
        }
        std::map<std::string, HostFile> after;
        host_tree(host_, "", after);
        if (std::string d = diff(expected, contents(after)); !d.empty()) {
            return "the folder differs from the image:" + d;
        }
        // Reads the node again after its writes, so the remaining checks see what a guest would
        // read and not what was sent.
        export_range(orig(), 0, window_);
        if (std::string f = fsck(orig()); !f.empty()) {
            return "fsck.fat on the node's image: " + f;
        }
        if (std::string e = expected_from(orig(), out + "n", image); !e.empty()) {
            return "node's image: " + e;
        }
        if (std::string d = diff(expected, image); !d.empty()) {
            return "the node's image differs from the copy:" + d;
        }
        for (auto &[k, v] : before) {
            auto it = after.find(k);
            // Folders are left out because their times change with their entries, and a renamed or
            // deleted file is no longer found under its old path. What remains has the same path
            // and bytes, so a new inode or time means it was written needlessly.
            if (v.content != "<dir>" && it != after.end() && it->second.content == v.content &&
                (it->second.ino != v.ino || it->second.mtime != v.mtime ||
                 it->second.mtime_ns != v.mtime_ns)) {
                return "unchanged host file " + k + " was rewritten";
            }
        }
        g_checked++;
        return "";
    }

    /* Garbage and hostile names: writes may fail, and whatever commits
     * stays in the folder; nothing outside it may change. */
    std::string hostile_batch()
    {
        log("hostile batch " + std::to_string(batch_));
        g_hostile++;
        export_range(orig(), 0, window_);
        std::map<std::string, HostFile> outside_before, outside_after;
        host_tree(scratch_ + "/outside", "", outside_before);
        // The names beside the shared folder, taken before any hostile write, for comparison at
        // the end.
        std::set<std::string> top_before;
        {
            GDir *d = g_dir_open(scratch_.c_str(), 0, nullptr);
            while (const char *n = g_dir_read_name(d)) {
                top_before.insert(n);
            }
            g_dir_close(d);
        }
        grow_window(orig(), 0);
        fresh_copy();
        const std::string src = scratch_ + "/src/hostile";
        write_file(src, content(1000));
        // Plants an entry whose long name is known, so that it can be found in the raw image and
        // patched. The first five letters lie next to each other in a piece, which the search
        // below depends on.
        m({"mcopy", "-D", "s", src, "::Abcdefghijk"});
        std::string img = read_file(copy());
        FatReader r;
        // The layout is read before the damage: the garbage goes into img in memory, so these
        // offsets stay right even after the boot sector is hit.
        r.open(copy());
        for (int i = 0, n = 1 + (int)pick(3); i < n; i++) {
            switch (pick(4)) {
            case 0: { /* names that leave the folder */
                // Five characters each, the number the loop below replaces. The rest of the
                // planted name stays, so "../ev" becomes "../evfghijk", while the zeros after ".."
                // end that name there.
                static const char *names[] = {"../ev", "/etc/", "x/../", "..\0\0\0", "a\\b.t"};
                const char *name = names[pick(5)];
                // The explicit length is needed because the pattern contains zero bytes. Only the
                // long name is patched; its short name and checksum stay valid, so the pieces
                // still belong to the entry.
                const size_t pos = img.find(std::string("A\0b\0c\0d\0e\0", 10));
                log(std::string("long name starts \"") + name + "\"");
                for (int k = 0; pos != std::string::npos && k < 5; k++) {
                    img[pos + 2 * (size_t)k] = name[k];
                    img[pos + 2 * (size_t)k + 1] = 0;
                }
                break;
            }
            case 1: /* the boot sector */
                log("garbage in the boot sector");
                for (int k = 0; k < 64; k++) {
                    img[pick(512)] = (char)rng_();
                }
                break;
            case 2: { /* the FAT */
                log("garbage in the FAT");
                const size_t at = r.fat_off + pick(2048);
                for (int k = 0; k < 32; k++) {
                    img[at + pick(64)] = (char)rng_();
                }
                break;
            }
            default: { /* a directory sector */
                log("garbage in the root directory");
                // FAT32 has no fixed root area; data_off is where cluster 2 begins.
                const size_t at = r.fat_type == 32 ? r.data_off : r.root_off;
                for (int k = 0; k < 48; k++) {
                    img[at + pick(1024)] = (char)rng_();
                }
                break;
            }
            }
        }
        write_file(copy(), img);
        write_back();
        host_tree(scratch_ + "/outside", "", outside_after);
        if (contents(outside_before) != contents(outside_after)) {
            return "a folder outside the shared one changed";
        }
        // Catches a file that climbed out by one level: "../evfghijk" in the shared folder would
        // appear here as "evfghijk".
        GDir *d = g_dir_open(scratch_.c_str(), 0, nullptr);
        while (const char *n = g_dir_read_name(d)) {
            if (!top_before.count(n)) {
                g_dir_close(d);
                return std::string("a new name beside the shared folder: ") + n;
            }
        }
        g_dir_close(d);
        return "";
    }
};

bool tools_present()
{
    for (const char *t : {"mcopy", "fsck.fat"}) {
        // Relies on find_tool() giving back the bare name when it finds no path for it.
        if (testtool::find_tool(t) == t) {
            return false;
        }
    }
    return true;
}

TEST(VvfatDifferential, FolderMatchesTheImageAfterEveryBatch)
{
    testimg::init_block_layer();
    if (!tools_present()) {
        // In CI a missing tool is a failure, since a skip would quietly turn the whole test off.
        if (g_strcmp0(g_getenv("CI"), "true") == 0) {
            FAIL() << "mtools and fsck.fat are needed (scripts/install-deps.sh)";
        }
        GTEST_SKIP() << "mtools or fsck.fat missing";
    }
    std::vector<uint32_t> seeds;
    int batches = kSuiteBatches;
    if (const char *b = g_getenv("YVOR_VVFAT_DIFF_BATCHES")) {
        batches = atoi(b);
    }
    if (const char *one = g_getenv("YVOR_VVFAT_DIFF_SEED")) {
        // Base 0 accepts decimal and 0x forms. A single seed takes precedence over a number of
        // sessions.
        seeds.push_back((uint32_t)strtoul(one, nullptr, 0));
    } else if (const char *n = g_getenv("YVOR_VVFAT_DIFF_SESSIONS")) {
        std::random_device rd;
        for (int i = 0; i < atoi(n); i++) {
            seeds.push_back(rd());
        }
    } else {
        for (int i = 0; i < kSuiteSessions; i++) {
            // Fixed seeds keep the suite repeatable, and consecutive numbers go through the five
            // kinds in turn.
            seeds.push_back(1000 + (uint32_t)i);
        }
    }
    int failures = 0;
    for (uint32_t seed : seeds) {
        Session session(seed, batches);
        const std::string report = session.run();
        if (!report.empty()) {
            failures++;
            // A non-fatal failure, so the remaining seeds still run and one run can report several
            // differences. The text gives the variables that replay the session.
            ADD_FAILURE() << report << "  replay: YVOR_VVFAT_DIFF_SEED=" << seed
                          << " YVOR_VVFAT_DIFF_BATCHES=" << batches;
        }
    }
    printf("%zu sessions of up to %d batches: %d batches checked, %d skipped, %d hostile; %d "
           "sessions with a difference\n",
           seeds.size(), batches, g_checked, g_skipped, g_hostile, failures);
}

} // namespace
