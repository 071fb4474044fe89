/*
 * The "vvfat" driver over scratch host folders: file-name parsing, open
 * errors, the geometry of each kind, short names and root capacity, the
 * synthesised image as mtools and fsck.fat read it, and write-back: the
 * guest's changes made with mtools on an exported copy, written back
 * through the node, must appear in the host folder; hostile guest names
 * must change nothing outside it.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/block_image.h"
#include "common/run_tool.h"
#include "host_files.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

typedef std::vector<uint8_t> Bytes;

using vvfattest::read_file;
using vvfattest::write_file;

std::string pattern(size_t len, int seed)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) {
        s[i] = (char)(i * 7 + (size_t)seed * 13 + (i >> 9));
    }
    return s;
}

/* Every file and folder below root: relative path -> content, "<dir>"
 * for folders. */
std::map<std::string, std::string> tree_of(const std::string &root, const std::string &rel = "")
{
    std::map<std::string, std::string> out;
    GDir *d = g_dir_open((root + rel).c_str(), 0, nullptr);
    if (!d) {
        return out;
    }
    while (const char *n = g_dir_read_name(d)) {
        const std::string r = rel + "/" + n;
        struct stat st;
        if (lstat((root + r).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            out[r] = "<dir>";
            auto sub = tree_of(root, r);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISREG(st.st_mode)) {
            out[r] = read_file(root + r);
        }
    }
    g_dir_close(d);
    return out;
}

testtool::Tool mtool(const std::vector<std::string> &args)
{
    g_setenv("MTOOLS_SKIP_CHECK", "1", TRUE);
    return testtool::run_tool(args);
}

class Vvfat : public testing::Test {
protected:
    char *scratch = nullptr; /* holds host/, tmp/ and exported images */
    std::string host, tmp;

    void SetUp() override
    {
        testimg::init_block_layer();
        scratch = testimg::make_temp_dir("vvfat-XXXXXX");
        ASSERT_NE(scratch, nullptr);
        host = std::string(scratch) + "/host";
        tmp = std::string(scratch) + "/tmp";
        ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
        /* The write target goes to the temporary folder: keep it here. */
        g_setenv("TMPDIR", tmp.c_str(), TRUE);
    }
    void TearDown() override
    {
        g_unsetenv("TMPDIR");
        testimg::remove_temp_dir(scratch);
    }

    std::string at(const std::string &name) { return std::string(scratch) + "/" + name; }

    BlockBackend *open(const std::string &prefix, bool rw, std::string *msg = nullptr,
                       YDict *options = nullptr)
    {
        return testimg::open_backend("fat:" + prefix + host, "vvfat",
                                     rw ? BDRV_O_READ_WRITE : 0, msg, options);
    }

    /* The whole disk as a file (zero runs left as holes). */
    void export_image(BlockBackend *blk, const std::string &path)
    {
        const int64_t len = blk_getlength(blk);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buf(1 << 20);
        const std::vector<uint8_t> zero(1 << 20);
        for (int64_t off = 0; off < len; off += (int64_t)buf.size()) {
            const int n = (int)std::min<int64_t>((int64_t)buf.size(), len - off);
            ASSERT_EQ(blk_pread(blk, off, buf.data(), n), n);
            if (memcmp(buf.data(), zero.data(), (size_t)n) != 0) {
                ASSERT_EQ(pwrite(fd, buf.data(), (size_t)n, off), n);
            }
        }
        ASSERT_EQ(ftruncate(fd, len), 0);
        close(fd);
    }

    /* Writes every 512-byte sector where `edited` differs from `orig`
     * through the node, in runs, ascending or descending. */
    int write_back(BlockBackend *blk, const std::string &orig, const std::string &edited,
                   bool descending = false)
    {
        const std::string a = read_file(orig), b = read_file(edited);
        EXPECT_EQ(a.size(), b.size());
        auto runs = vvfattest::changed_runs((const uint8_t *)a.data(), (const uint8_t *)b.data(),
                                            (int64_t)std::min(a.size(), b.size()));
        if (descending) {
            std::reverse(runs.begin(), runs.end());
        }
        int worst = 0;
        for (auto [off, len] : runs) {
            const int r = blk_pwrite(blk, (int64_t)off, b.data() + off, (int)len, (BdrvRequestFlags)0);
            worst = std::min(worst, r < 0 ? r : 0);
        }
        return worst;
    }
};

/* ---- names and options ---- */

TEST_F(Vvfat, ParsesFileNames)
{
    const BlockDriver *drv = bdrv_find_protocol("fat:x", true, nullptr);
    ASSERT_NE(drv, nullptr);
    EXPECT_STREQ(drv->format_name, "vvfat");
    struct Case {
        const char *name, *dir;
        int fat_type;
        bool floppy, rw;
    } cases[] = {
        {"fat:rw:/abs/dir", "/abs/dir", 0, false, true},
        {"fat:floppy:C:/x", "C:/x", 0, true, false},
        {"fat::16:rel", "rel", 16, false, false},
        {"fat:floppy:12:rw:d", "d", 12, true, true},
        {"fat::32:rw:/d", "/d", 32, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *opts = ydict_new();
        Error *err = nullptr;
        drv->bdrv_parse_filename(c.name, opts, &err);
        ASSERT_EQ(err, nullptr);
        EXPECT_STREQ(ydict_get_str(opts, "dir"), c.dir);
        EXPECT_EQ(ydict_get_int(opts, "fat-type"), c.fat_type);
        EXPECT_EQ(ydict_get_bool(opts, "floppy"), c.floppy);
        EXPECT_EQ(ydict_get_bool(opts, "rw"), c.rw);
        yobject_decref(opts);
    }
    YDict *opts = ydict_new();
    Error *err = nullptr;
    drv->bdrv_parse_filename("vfat:/x", opts, &err);
    EXPECT_EQ(testsupport::take_error(err), "File name string must start with 'fat:'");
    yobject_decref(opts);
}

TEST_F(Vvfat, RefusesBadOptions)
{
    struct Case {
        const char *prefix;
        const char *key, *value;
        bool rw_node;
        const char *msg;
    } cases[] = {
        {"", "label", "ABCDEFGHIJKL", false, "vvfat label cannot be longer than 11 bytes"},
        {"rw:", nullptr, nullptr, false, "Unable to set VVFAT to 'rw' when drive is read-only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        YDict *o = ydict_new();
        if (c.key) {
            ydict_put_str(o, c.key, c.value);
        }
        std::string msg;
        BlockBackend *blk = open(c.prefix, c.rw_node, &msg, o);
        EXPECT_EQ(blk, nullptr);
        EXPECT_EQ(msg, c.msg);
    }
    /* A FAT type the name cannot carry comes from the options. */
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "vvfat");
    ydict_put_str(fo, "dir", host.c_str());
    ydict_put_str(fo, "fat-type", "13");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open(nullptr, nullptr, fo, 0, &err), nullptr);
    EXPECT_EQ(testsupport::take_error(err), "Valid FAT types are only 12, 16 and 32");
    /* Eleven bytes are fine and become the label. */
    YDict *o = ydict_new();
    ydict_put_str(o, "label", "ELEVENBYTES");
    BlockBackend *blk = open("floppy:", false, nullptr, o);
    ASSERT_NE(blk, nullptr);
    uint8_t boot[512];
    ASSERT_EQ(blk_pread(blk, 0, boot, 512), 512);
    EXPECT_EQ(std::string((char *)boot + 43, 11), "ELEVENBYTES");
    blk_unref(blk);
}

TEST_F(Vvfat, GeometryOfEachKind)
{
    struct Case {
        const char *prefix;
        int64_t sectors;
        int boot_at;
        const char *fs_type;
        int part_type; /* -1: no MBR */
    } cases[] = {
        {"floppy:", 5760, 0, "FAT12   ", -1},
        {"floppy::12:", 2880, 0, "FAT12   ", -1},
        {"floppy::16:", 5760, 0, "FAT16   ", -1},
        {"", 1032192, 63, "FAT16   ", 0x06},
        {":12:", 64512, 63, "FAT12   ", 0x01},
        {"::32:", 1032192, 63, "FAT32   ", 0x0B},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        BlockBackend *blk = open(c.prefix, false);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), c.sectors * 512);
        uint8_t b[512];
        ASSERT_EQ(blk_pread(blk, (int64_t)c.boot_at * 512, b, 512), 512);
        /* FAT32 keeps the type and label further on. */
        const bool fat32 = std::string(c.fs_type) == "FAT32   ";
        EXPECT_EQ(std::string((char *)b + (fat32 ? 82 : 54), 8), c.fs_type);
        EXPECT_EQ(std::string((char *)b + (fat32 ? 71 : 43), 11), "YVOR VVFAT ");
        EXPECT_EQ(b[510] | b[511] << 8, 0xAA55);
        if (c.part_type >= 0) {
            uint8_t mbr[512];
            ASSERT_EQ(blk_pread(blk, 0, mbr, 512), 512);
            EXPECT_EQ(mbr[446], 0x80);
            EXPECT_EQ(mbr[450], c.part_type);
            EXPECT_EQ(mbr[454], 63);
            EXPECT_EQ(mbr[458] | mbr[459] << 8 | mbr[460] << 16, c.sectors - 63);
        }
        blk_unref(blk);
    }
}

/* The short names of the root directory's entries, from a floppy image. */
std::vector<std::string> root_short_names(BlockBackend *blk)
{
    std::vector<uint8_t> root(512 * 32);
    /* Floppy FAT12 of 5760 sectors: boot 1 + two FATs of 2 sectors. */
    EXPECT_EQ(blk_pread(blk, 5 * 512, root.data(), (int)root.size()), (int)root.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < 512; i++) {
        const uint8_t *e = root.data() + i * 32;
        if (e[0] && e[0] != 0xE5 && e[11] != 0x0F && e[11] != 0x28) {
            names.emplace_back((const char *)e, 11);
        }
    }
    return names;
}

TEST_F(Vvfat, ShortNamesAndRootCapacity)
{
    write_file(host + "/.profile", "p");
    write_file(host + "/abcdefghij.txt", "1");
    write_file(host + "/abcdefghik.txt", "2");
    write_file(host + "/Plain.c", "3");
    write_file(host + "/empty", "");
    BlockBackend *blk = open("floppy:", false);
    ASSERT_NE(blk, nullptr);
    auto names = root_short_names(blk);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ABCDEF~1TXT", "ABCDEF~2TXT", "EMPTY      ",
                                                "PLAIN   C  ", "PROFIL~1   "}));
    blk_unref(blk);

    /* 255 more files of short names: each takes two entries after the
     * label, and one more no longer fits. */
    for (const char *n : {".profile", "abcdefghij.txt", "abcdefghik.txt", "Plain.c", "empty"}) {
        unlink((host + "/" + n).c_str());
    }
    for (int i = 0; i < 255; i++) {
        write_file(host + "/f" + std::to_string(i), "");
    }
    blk = open("floppy:", false);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(root_short_names(blk).size(), 255u);
    blk_unref(blk);
    write_file(host + "/f255", "");
    std::string msg;
    EXPECT_EQ(open("floppy:", false, &msg), nullptr);
}

TEST_F(Vvfat, EmptyFileAndLastClusterTail)
{
    write_file(host + "/empty", "");
    write_file(host + "/big", std::string(8192, 'x'));
    write_file(host + "/small", "tail");
    BlockBackend *blk = open("floppy:", false);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> root(512 * 32);
    ASSERT_EQ(blk_pread(blk, 5 * 512, root.data(), (int)root.size()), (int)root.size());
    std::map<std::string, std::pair<int, uint32_t>> entry; /* first cluster, size */
    for (size_t i = 0; i < 512; i++) {
        const uint8_t *e = root.data() + i * 32;
        if (e[0] && e[11] != 0x0F && e[11] != 0x28) {
            entry[std::string((const char *)e, 11)] = {
                e[26] | e[27] << 8, (uint32_t)(e[28] | e[29] << 8 | e[30] << 16)};
        }
    }
    EXPECT_EQ(entry["EMPTY      "], std::make_pair(0, 0u));
    const int big = entry["BIG        "].first, small = entry["SMALL      "].first;
    ASSERT_GE(big, 2);
    ASSERT_GE(small, 2);
    /* Cluster n at sector 5 + 16 n; the big file first, so that the
     * cluster buffer holds its bytes. */
    uint8_t c[8192];
    ASSERT_EQ(blk_pread(blk, (5 + 16 * big) * 512, c, 8192), 8192);
    ASSERT_EQ(blk_pread(blk, (5 + 16 * small) * 512, c, 8192), 8192);
    EXPECT_EQ(std::string((char *)c, 4), "tail");
    EXPECT_EQ(std::string((char *)c + 4, 8188), std::string(8188, '\0'));
    blk_unref(blk);
}

/* ---- the image as independent tools read it ---- */

/* A host tree with nested folders, long and odd names, a file of several
 * clusters with a short last one, an empty file, and a link that points
 * out of the tree (left out of the image). */
void make_sample_tree(const std::string &host, const std::string &outside)
{
    write_file(host + "/readme.txt", "hello\n");
    write_file(host + "/A long file name.text", pattern(20000, 1));
    write_file(host + "/.hidden", "dot");
    write_file(host + "/empty", "");
    ASSERT_EQ(mkdir((host + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((host + "/sub/deeper dir").c_str(), 0755), 0);
    write_file(host + "/sub/deeper dir/x.bin", pattern(8192, 2));
    write_file(host + "/sub/caf\xc3\xa9.txt", "utf8");
    for (int i = 0; i < 300; i++) { /* a subfolder of several clusters */
        write_file(host + "/sub/file number " + std::to_string(i), std::to_string(i));
    }
    write_file(outside, "secret");
    ASSERT_EQ(symlink(outside.c_str(), (host + "/link").c_str()), 0);
}

/* Every file and folder of an image as mtools extracts it. */
std::map<std::string, std::string> tree_by_mtools(const std::string &image, const std::string &out)
{
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
    testtool::Tool t = mtool({"mcopy", "-s", "-n", "-i", image, "::*", out + "/"});
    EXPECT_EQ(t.status, 0) << t.out;
    /* mcopy skips dot files with ::*: fetch them by name. */
    mtool({"mcopy", "-n", "-i", image, "::.hidden", out + "/"});
    return tree_of(out);
}

TEST_F(Vvfat, ToolsReadTheHostTree)
{
    make_sample_tree(host, at("outside"));
    auto expected = tree_of(host);
    expected.erase("/link");
    ASSERT_TRUE(expected.count("/sub/deeper dir/x.bin"));
    /* Each image's cluster count lies in its type's range: readers that
     * decide the type by the count see the type the image claims. */
    struct Case {
        const char *prefix;
        int64_t part_offset; /* bytes before the file system */
        int fat_bits;        /* the type fsck.fat takes it for */
    } cases[] = {{":12:", 63 * 512, 12},
                 {"", 63 * 512, 16},
                 {"::32:", 63 * 512, 32},
                 {"floppy:", 0, 12},
                 {"floppy::16:", 0, 16}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        BlockBackend *blk = open(c.prefix, false);
        ASSERT_NE(blk, nullptr);
        const std::string img = at("disk" + std::to_string(n) + ".img");
        export_image(blk, img);
        blk_unref(blk);
        std::string fs = img;
        if (c.part_offset) {
            /* fsck.fat checks a file system from its first byte. */
            fs = img + ".part";
            const std::string all = read_file(img);
            write_file(fs, all.substr((size_t)c.part_offset));
        }
        testtool::Tool fsck = testtool::run_tool({"fsck.fat", "-n", "-v", fs});
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        EXPECT_NE(fsck.out.find(std::to_string(c.fat_bits) + " bit entries"), std::string::npos)
            << fsck.out;
        for (const char *bad : {"differ", "arning", "WARNING"}) {
            EXPECT_EQ(fsck.out.find(bad), std::string::npos) << fsck.out;
        }
        const std::string spec = fs;
        n++;
        auto got = tree_by_mtools(spec, at("out" + std::to_string(n)));
        EXPECT_EQ(got.size(), expected.size());
        for (auto &[path, content] : expected) {
            EXPECT_TRUE(got.count(path) && got[path] == content) << path;
        }
        testtool::Tool dir = mtool({"mdir", "-i", spec, "::"});
        EXPECT_NE(dir.out.find("YVOR VVFAT"), std::string::npos) << dir.out;
    }
}

/* ---- write-back ---- */

class VvfatRw : public Vvfat {
protected:
    BlockBackend *blk = nullptr;
    std::string orig, copy;

    /* Opens the host folder writable as a FAT12 disk and exports it. */
    void start(const char *prefix = ":12:rw:")
    {
        blk = open(prefix, true);
        ASSERT_NE(blk, nullptr);
        orig = at("orig.img");
        copy = at("copy.img");
        export_image(blk, orig);
        write_file(copy, read_file(orig));
    }
    /* Runs an mtools command on the copy's file system. */
    void m(std::vector<std::string> args)
    {
        args.insert(args.begin() + 1, {"-i", copy + "@@32256"});
        testtool::Tool t = mtool(args);
        ASSERT_EQ(t.status, 0) << t.out;
    }
    /* Writes the copy's changes through the node and re-exports. */
    void sync(bool descending = false)
    {
        EXPECT_EQ(write_back(blk, orig, copy, descending), 0);
        export_image(blk, orig);
        write_file(copy, read_file(orig));
    }
    void TearDown() override
    {
        if (blk) {
            blk_unref(blk);
        }
        Vvfat::TearDown();
    }
};

TEST_F(VvfatRw, BootAreaAndWriteProtectedHostFilesRefuseWrites)
{
    write_file(host + "/ro.txt", std::string(100, 'r'));
    ASSERT_EQ(chmod((host + "/ro.txt").c_str(), 0444), 0);
    write_file(host + "/w.txt", "w");
    start();
    uint8_t sector[512] = {};
    EXPECT_LT(blk_pwrite(blk, 0, sector, 512, (BdrvRequestFlags)0), 0);
    EXPECT_LT(blk_pwrite(blk, 63 * 512, sector, 512, (BdrvRequestFlags)0), 0);
    /* Dropping the attribute is allowed, but the host file stays
     * protected: its content never changes. */
    m({"mattrib", "-r", "::ro.txt"});
    sync();
    EXPECT_EQ(read_file(host + "/ro.txt"), std::string(100, 'r'));
    /* A file the guest marks read-only stays the guest's to change: its
     * attribute cleared, the file rewritten and the attribute set again,
     * all in one write of its directory sector. */
    m({"mattrib", "+r", "::w.txt"});
    sync();
    write_file(at("w2"), "second");
    m({"mattrib", "-r", "::w.txt"});
    m({"mcopy", "-o", at("w2"), "::w.txt"});
    m({"mattrib", "+r", "::w.txt"});
    sync();
    EXPECT_EQ(read_file(host + "/w.txt"), "second");
    write_file(at("over"), "overwritten");
    m({"mcopy", "-o", at("over"), "::ro.txt"});
    EXPECT_NE(write_back(blk, orig, copy), 0);
    EXPECT_EQ(read_file(host + "/ro.txt"), std::string(100, 'r'));
}

TEST_F(VvfatRw, GuestChangesReachTheHost)
{
    write_file(host + "/keep.txt", "keep");
    write_file(host + "/change.txt", pattern(10000, 3));
    write_file(host + "/gone.txt", "gone");
    write_file(host + "/old name.txt", pattern(9000, 4));
    ASSERT_EQ(mkdir((host + "/dir").c_str(), 0755), 0);
    write_file(host + "/dir/inner.txt", "inner");
    write_file(host + "/empty", "");
    start();
    /* An empty host file the image does not show is not the guest's. */
    write_file(host + "/made later", "");

    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "written last sector first" : "written in order");
        const std::string tag = descending ? "2" : "1";
        write_file(at("new"), pattern(30000, 5 + descending));
        m({"mmd", "::new folder " + tag});
        m({"mcopy", at("new"), "::new folder " + tag + "/Long New Name.dat"});
        m({"mcopy", "-o", at("new"), "::change.txt"});
        if (!descending) {
            m({"mren", "::old name.txt", "::renamed file.txt"});
            m({"mdel", "::gone.txt"});
            m({"mdel", "::empty"});
        }
        sync(descending);
        auto t = tree_of(host);
        EXPECT_EQ(t["/new folder " + tag], "<dir>");
        EXPECT_EQ(t["/new folder " + tag + "/Long New Name.dat"], pattern(30000, 5 + descending));
        EXPECT_EQ(t["/change.txt"], pattern(30000, 5 + descending));
        EXPECT_EQ(t["/keep.txt"], "keep");
        EXPECT_EQ(t["/renamed file.txt"], pattern(9000, 4));
        EXPECT_EQ(t.count("/old name.txt"), 0u);
        EXPECT_EQ(t.count("/gone.txt"), 0u);
        EXPECT_EQ(t.count("/empty"), 0u);
        EXPECT_EQ(t.count("/made later"), 1u);
        EXPECT_EQ(t["/dir/inner.txt"], "inner");
    }
    /* No temporaries are left behind. */
    for (auto &[path, content] : tree_of(host)) {
        EXPECT_EQ(path.find(".yvo"), std::string::npos) << path;
    }
    /* The image stays consistent for fsck.fat after the commits. */
    write_file(at("part.img"), read_file(orig).substr(63 * 512));
    testtool::Tool fsck = testtool::run_tool({"fsck.fat", "-n", at("part.img")});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

/* The FAT32 root is a chain of its own: a guest that fills it past its
 * first cluster extends the chain, and the commit follows it. */
TEST_F(VvfatRw, Fat32RootDirectoryGrows)
{
    write_file(host + "/first.txt", "first");
    start("::32:rw:");
    ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
    std::vector<std::string> args = {"mcopy"};
    for (int i = 0; i < 100; i++) {
        /* Three entries each: the root needs three more clusters. */
        const std::string name = "Root File Number " + std::to_string(i) + ".txt";
        write_file(at("src/" + name), "content " + std::to_string(i));
        args.push_back(at("src/" + name));
    }
    args.push_back("::");
    m(args);
    sync();
    auto t = tree_of(host);
    EXPECT_EQ(t.size(), 101u);
    EXPECT_EQ(t["/first.txt"], "first");
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(t["/Root File Number " + std::to_string(i) + ".txt"],
                  "content " + std::to_string(i))
            << i;
    }
    /* The grown root is the model now: later changes in it commit too. */
    m({"mdel", "::Root File Number 99.txt"});
    m({"mren", "::first.txt", "::renamed.txt"});
    sync();
    t = tree_of(host);
    EXPECT_EQ(t.size(), 100u);
    EXPECT_EQ(t["/renamed.txt"], "first");
    EXPECT_EQ(t.count("/Root File Number 99.txt"), 0u);
    write_file(at("part.img"), read_file(orig).substr(63 * 512));
    testtool::Tool fsck = testtool::run_tool({"fsck.fat", "-n", at("part.img")});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(VvfatRw, DirectoryRenameMovesEverythingBelow)
{
    ASSERT_EQ(mkdir((host + "/top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((host + "/top/mid").c_str(), 0755), 0);
    write_file(host + "/top/mid/f.txt", pattern(12000, 6));
    start();
    m({"mren", "::top", "::moved"});
    sync();
    EXPECT_TRUE(g_file_test((host + "/moved/mid").c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_FALSE(g_file_test((host + "/top").c_str(), G_FILE_TEST_EXISTS));
    /* The mappings below follow: a rewrite lands at the new path. */
    write_file(at("v2"), "second version");
    m({"mcopy", "-o", at("v2"), "::moved/mid/f.txt"});
    sync();
    EXPECT_EQ(read_file(host + "/moved/mid/f.txt"), "second version");
    /* Deleting the folder tree removes it on the host. */
    m({"mdeltree", "::moved"});
    sync();
    EXPECT_EQ(tree_of(host), (std::map<std::string, std::string>{}));
}

TEST_F(VvfatRw, RenamesThatReuseNamesKeepEveryFile)
{
    write_file(host + "/first.txt", "one");
    write_file(host + "/second.txt", "two");
    write_file(host + "/third.txt", "three");
    start();
    /* A swap, and a chain where each name goes to the next: whatever order
     * the renames run in, no file may be lost. */
    m({"mren", "::first.txt", "::swap tmp"});
    m({"mren", "::second.txt", "::first.txt"});
    m({"mren", "::swap tmp", "::second.txt"});
    m({"mren", "::third.txt", "::fourth.txt"});
    sync();
    EXPECT_EQ(tree_of(host), (std::map<std::string, std::string>{{"/first.txt", "two"},
                                                                  {"/second.txt", "one"},
                                                                  {"/fourth.txt", "three"}}));
}

TEST_F(VvfatRw, ShortNameOnlyFileIsLowerCase)
{
    start();
    write_file(at("src"), "short");
    g_setenv("MTOOLS_NO_VFAT", "1", TRUE);
    m({"mcopy", at("src"), "::UPPER.TXT"});
    g_unsetenv("MTOOLS_NO_VFAT");
    sync();
    EXPECT_EQ(read_file(host + "/upper.txt"), "short");
}

/* A guest that deletes a folder tree and adds files, every changed sector
 * written in one pass: the deleted folders' clusters are written (their
 * entries marked deleted) and then freed, and new file data may land in
 * them before the FAT says so. */
TEST_F(VvfatRw, DeletedTreeAndNewFilesInOneBatch)
{
    for (const char *tag : {"1", "2"}) {
        const std::string t = host + "/tree" + tag;
        for (const char *d : {"", "/a", "/a/b", "/a/b/c", "/x", "/y"}) {
            ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0);
        }
        int seed = 0;
        for (const char *f :
             {"/f1", "/a/f2", "/a/b/f3", "/a/b/c/f4", "/x/f5", "/y/Long Name.bin"}) {
            write_file(t + f, pattern(3000 + 7000 * (size_t)seed, seed));
            seed++;
        }
    }
    write_file(host + "/keep.txt", "keep");
    start();
    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "written last sector first" : "written in order");
        const std::string tag = descending ? "2" : "1";
        /* Fewer new clusters than the tree frees: the deepest folders'
         * clusters stay written and free. */
        m({"mdeltree", "::tree" + tag});
        write_file(at("n0"), pattern(3000, 30));
        write_file(at("n1"), pattern(9000, 31));
        m({"mcopy", at("n0"), "::New " + tag + " small"});
        m({"mcopy", at("n1"), "::New " + tag + " larger.dat"});
        sync(descending);
        auto t = tree_of(host);
        for (auto &[path, content] : t) {
            EXPECT_NE(path.rfind("/tree" + tag, 0), 0u) << path;
        }
        EXPECT_TRUE(t["/New " + tag + " small"] == pattern(3000, 30));
        EXPECT_TRUE(t["/New " + tag + " larger.dat"] == pattern(9000, 31));
        /* A later change of the session commits too. */
        write_file(at("later"), "later " + tag);
        m({"mcopy", at("later"), "::later " + tag});
        sync(descending);
        EXPECT_EQ(read_file(host + "/later " + tag), "later " + tag);
    }
    EXPECT_TRUE(tree_of(host) ==
                (std::map<std::string, std::string>{{"/keep.txt", "keep"},
                                                    {"/New 1 small", pattern(3000, 30)},
                                                    {"/New 1 larger.dat", pattern(9000, 31)},
                                                    {"/later 1", "later 1"},
                                                    {"/New 2 small", pattern(3000, 30)},
                                                    {"/New 2 larger.dat", pattern(9000, 31)},
                                                    {"/later 2", "later 2"}}));
    write_file(at("part.img"), read_file(orig).substr(63 * 512));
    testtool::Tool fsck = testtool::run_tool({"fsck.fat", "-n", at("part.img")});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

/* A written cluster holds the commit back only while the FAT allocates it
 * to nothing; free, it keeps what the guest wrote for a later link. */
TEST_F(VvfatRw, WrittenClusterWaitsOnlyWhileAllocatedToNothing)
{
    write_file(host + "/a.txt", std::string(100, 'a'));
    start();
    /* FAT12 disk: two FATs of 12 sectors from 64, cluster n at 88 + 16 n. */
    const size_t junk_at = (88 + 16 * 3000) * 512;
    const std::string junk = pattern(8192, 9);
    auto patch_copy = [&](const std::function<void(std::string &)> &edit) {
        std::string img = read_file(copy);
        edit(img);
        write_file(copy, img);
    };
    auto set_fat = [](std::string &img, uint32_t cluster, uint16_t v) {
        for (size_t fat : {64 * 512, (64 + 12) * 512}) {
            uint8_t *p = (uint8_t *)img.data() + fat + cluster * 3 / 2;
            if (cluster & 1) {
                p[0] = (uint8_t)((p[0] & 0x0F) | (v << 4));
                p[1] = (uint8_t)(v >> 4);
            } else {
                p[0] = (uint8_t)v;
                p[1] = (uint8_t)((p[1] & 0xF0) | (v >> 8));
            }
        }
    };

    /* Written but free: the other changes of the batch go through, and the
     * cluster reads back as written. */
    patch_copy([&](std::string &img) { img.replace(junk_at, 8192, junk); });
    write_file(at("b"), "bbb");
    m({"mcopy", at("b"), "::b.txt"});
    sync();
    EXPECT_EQ(read_file(host + "/b.txt"), "bbb");
    std::string back(8192, '\0');
    ASSERT_EQ(blk_pread(blk, (int64_t)junk_at, back.data(), 8192), 8192);
    EXPECT_TRUE(back == junk);

    /* Allocated to no file, it holds the batch back; freed in a later
     * batch, the batch goes through. */
    patch_copy([&](std::string &img) { set_fat(img, 3000, 0xFFF); });
    write_file(at("c"), "ccc");
    m({"mcopy", at("c"), "::c.txt"});
    sync();
    EXPECT_EQ(read_file(host + "/c.txt"), "<missing>");
    patch_copy([&](std::string &img) { set_fat(img, 3000, 0); });
    sync();
    EXPECT_EQ(read_file(host + "/c.txt"), "ccc");

    /* Linked into a file at last, what was written there is its content. */
    write_file(at("d"), std::string(8192, 'd'));
    m({"mcopy", at("d"), "::d.txt"});
    patch_copy([&](std::string &img) {
        const size_t e = img.find("D       TXT", 88 * 512);
        ASSERT_NE(e, std::string::npos);
        uint8_t *p = (uint8_t *)img.data() + e;
        set_fat(img, (uint32_t)(p[26] | p[27] << 8), 0);
        p[26] = 3000 & 0xFF;
        p[27] = 3000 >> 8;
        set_fat(img, 3000, 0xFFF);
    });
    sync();
    EXPECT_TRUE(read_file(host + "/d.txt") == junk);
    EXPECT_EQ(read_file(host + "/a.txt"), std::string(100, 'a'));
}

TEST_F(VvfatRw, HostileNamesChangeNothing)
{
    write_file(host + "/victim", "victim");
    start();
    write_file(at("evil"), "evil");
    m({"mcopy", at("evil"), "::Abcdefghijk"});
    const std::string base = read_file(copy);
    const std::string plain = std::string("A\0b\0c\0d\0e\0", 10);
    const size_t pos = base.find(plain);
    ASSERT_NE(pos, std::string::npos);
    const auto before = tree_of(scratch);
    /* The first five characters of the long name ("Abcde") replaced. */
    for (const char *name : {"../ev", "x/../", "a\\b.t", "..\0\0\0"}) {
        SCOPED_TRACE(name);
        std::string img = base;
        for (int i = 0; i < 5; i++) {
            img[pos + 2 * i] = name[i];
            img[pos + 2 * i + 1] = 0;
        }
        write_file(copy, img);
        write_back(blk, orig, copy);
        EXPECT_EQ(tree_of(scratch).size(), before.size() + 0) << name;
        EXPECT_FALSE(g_file_test(at("evil").c_str(), G_FILE_TEST_EXISTS) &&
                     read_file(at("evil")) != "evil");
        EXPECT_EQ(read_file(host + "/victim"), "victim");
        EXPECT_EQ(tree_of(host).size(), 1u);
    }
    /* The same change under its own name goes through. */
    write_file(copy, base);
    EXPECT_EQ(write_back(blk, orig, copy), 0);
    EXPECT_EQ(read_file(host + "/Abcdefghijk"), "evil");
}

/* The root directory sector of a FAT12 disk image (sector 88 on) that
 * holds the short entry `name` (11 bytes), and the entry's byte offset. */
size_t find_entry(const std::string &img, const char *name)
{
    const size_t e = img.find(std::string(name, 11), 88 * 512);
    EXPECT_NE(e, std::string::npos) << name;
    return e;
}

/* A guest that appends within a file's last cluster writes the data first
 * and the larger size after it: the appended bytes must not be lost when
 * the first write already commits. */
TEST_F(VvfatRw, AppendedBytesInTheLastClusterSurvive)
{
    write_file(host + "/a.txt", std::string(100, 'a'));
    start();
    std::string img = read_file(copy);
    const size_t e = find_entry(img, "A       TXT");
    const int cluster = (uint8_t)img[e + 26] | (uint8_t)img[e + 27] << 8;
    const int64_t data = (88 + 16 * (int64_t)cluster) * 512;
    std::string sector = img.substr((size_t)data, 512);
    sector.replace(100, 100, std::string(100, 'b'));
    ASSERT_EQ(blk_pwrite(blk, data, sector.data(), 512, (BdrvRequestFlags)0), 512);
    EXPECT_EQ(read_file(host + "/a.txt"), std::string(100, 'a'));
    std::string dir = img.substr(e / 512 * 512, 512);
    dir[e % 512 + 28] = (char)200;
    ASSERT_EQ(blk_pwrite(blk, (int64_t)(e / 512 * 512), dir.data(), 512, (BdrvRequestFlags)0), 512);
    EXPECT_EQ(read_file(host + "/a.txt"), std::string(100, 'a') + std::string(100, 'b'));
    std::string back(512, '\0');
    ASSERT_EQ(blk_pread(blk, data, back.data(), 512), 512);
    EXPECT_EQ(back.substr(0, 200), std::string(100, 'a') + std::string(100, 'b'));
}

/* Empty host files have no clusters: new content over one, and a new
 * folder beside it, reach the host like any other change. */
TEST_F(VvfatRw, EmptyHostFileTakesNewContent)
{
    write_file(host + "/e", "");
    write_file(host + "/f", "");
    start();
    write_file(at("c"), pattern(100, 7));
    m({"mcopy", "-o", at("c"), "::e"});
    m({"mmd", "::folder"});
    m({"mren", "::f", "::g"});
    sync();
    EXPECT_TRUE(tree_of(host) == (std::map<std::string, std::string>{
                                     {"/e", pattern(100, 7)}, {"/folder", "<dir>"}, {"/g", ""}}));
}

/* A commit that cannot bring everything to the host does what it can;
 * what it held back goes through once the host allows it, and later
 * changes are not blocked. */
TEST_F(VvfatRw, CommitThatStopsPartWayGoesOnLater)
{
    write_file(host + "/keep", "keep");
    start();
    /* A host file the image does not show takes the name the guest uses
     * for a new file: the host's file is not replaced. */
    write_file(host + "/clash", "host's");
    write_file(at("c"), "guest's");
    m({"mmd", "::new dir"});
    m({"mcopy", at("c"), "::new dir/inner"});
    m({"mcopy", at("c"), "::clash"});
    testing::internal::CaptureStderr();
    sync();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(host + "/clash"), std::string::npos) << err;
    EXPECT_EQ(read_file(host + "/clash"), "host's");
    EXPECT_EQ(read_file(host + "/new dir/inner"), "guest's");
    /* The image keeps the guest's file. */
    export_image(blk, at("check.img"));
    testtool::Tool t = mtool({"mtype", "-i", at("check.img") + "@@32256", "::clash"});
    EXPECT_EQ(t.out, "guest's");

    ASSERT_EQ(unlink((host + "/clash").c_str()), 0);
    write_file(at("l"), "later");
    m({"mcopy", at("l"), "::later"});
    m({"mmd", "::new dir/sub"});
    sync();
    EXPECT_TRUE(tree_of(host) == (std::map<std::string, std::string>{{"/keep", "keep"},
                                                                      {"/clash", "guest's"},
                                                                      {"/new dir", "<dir>"},
                                                                      {"/new dir/inner", "guest's"},
                                                                      {"/new dir/sub", "<dir>"},
                                                                      {"/later", "later"}}));
}

/* A host file without write permission keeps its content whatever the
 * guest writes under its name: no content, new content in new clusters,
 * or content for an empty file. Other changes of the batch go through. */
TEST_F(VvfatRw, WriteProtectedHostFilesKeepTheirContent)
{
    write_file(host + "/ro1", std::string(100, 'r'));
    write_file(host + "/ro2", std::string(100, 's'));
    write_file(host + "/ro3", "");
    for (const char *n : {"/ro1", "/ro2", "/ro3"}) {
        ASSERT_EQ(chmod((host + n).c_str(), 0444), 0);
    }
    start();
    write_file(at("empty"), "");
    write_file(at("full"), pattern(9000, 8));
    for (const char *n : {"::ro1", "::ro2", "::ro3"}) {
        m({"mattrib", "-r", n});
    }
    /* One batch each, so that no cluster of one is reused by another. */
    std::vector<std::vector<std::vector<std::string>>> batches = {
        {{"mcopy", at("full"), "::other"}, {"mcopy", "-o", at("empty"), "::ro1"}},
        {{"mcopy", at("full"), "::new"}, {"mdel", "::ro2"}, {"mren", "::new", "::ro2"}},
        {{"mcopy", "-o", at("full"), "::ro3"}},
    };
    testing::internal::CaptureStderr();
    for (auto &batch : batches) {
        for (auto &cmd : batch) {
            m(cmd);
        }
        sync();
    }
    std::string err = testing::internal::GetCapturedStderr();
    for (const char *n : {"/ro1", "/ro2", "/ro3"}) {
        EXPECT_NE(err.find(host + n), std::string::npos) << n << err;
    }
    EXPECT_TRUE(tree_of(host) == (std::map<std::string, std::string>{{"/ro1", std::string(100, 'r')},
                                                                      {"/ro2", std::string(100, 's')},
                                                                      {"/ro3", ""},
                                                                      {"/other", pattern(9000, 8)}}));
}

/* Short names without a long name: bytes of 0x80 and above are code page
 * 437 characters (lower-cased like the rest); a byte that is no short-name
 * character refuses that one entry, named, and the rest commits. */
TEST_F(VvfatRw, ShortNamesWithCodePageCharacters)
{
    start();
    write_file(at("caf\xc3\xa9.txt"), "cafe");
    m({"mcopy", at("caf\xc3\xa9.txt"), "::"});
    g_setenv("MTOOLS_NO_VFAT", "1", TRUE);
    m({"mcopy", at("caf\xc3\xa9.txt"), "::BAD.TXT"});
    g_unsetenv("MTOOLS_NO_VFAT");
    std::string img = read_file(copy);
    img[find_entry(img, "BAD     TXT") + 1] = '*';
    write_file(copy, img);
    write_file(at("n"), "next");
    m({"mcopy", at("n"), "::next"});
    testing::internal::CaptureStderr();
    sync();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(host + "/B*D.TXT"), std::string::npos) << err;
    EXPECT_TRUE(tree_of(host) == (std::map<std::string, std::string>{
                                     {"/caf\xc3\xa9.txt", "cafe"}, {"/next", "next"}}));
}

/* A writable node that closes while the guest's last writes never made a
 * consistent image, or while a commit held something back, names what did
 * not reach the folder. */
TEST_F(VvfatRw, CloseNamesChangesThatDidNotReachTheFolder)
{
    write_file(host + "/a.txt", std::string(100, 'a'));
    start();
    write_file(host + "/clash", "host's");
    write_file(at("c"), "guest's");
    m({"mcopy", at("c"), "::clash"});
    sync();
    /* A new entry whose clusters the FAT does not hold yet. */
    write_file(at("n"), pattern(20000, 3));
    m({"mcopy", at("n"), "::half"});
    const std::string a = read_file(orig), b = read_file(copy);
    for (size_t off = 88 * 512; off < 120 * 512; off += 512) { /* the root only */
        if (a.compare(off, 512, b, off, 512) != 0) {
            ASSERT_EQ(blk_pwrite(blk, (int64_t)off, b.data() + off, 512, (BdrvRequestFlags)0), 512);
        }
    }
    testing::internal::CaptureStderr();
    blk_unref(blk);
    blk = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("did not reach the folder"), std::string::npos) << err;
    EXPECT_NE(err.find(host + "/ (written"), std::string::npos) << err;
    EXPECT_NE(err.find(host + "/clash"), std::string::npos) << err;
    EXPECT_EQ(read_file(host + "/half"), "<missing>");
}

} // namespace
