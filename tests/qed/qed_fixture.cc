/*
 * Converts image files to byte vectors and back, reads and patches little-endian fields in those
 * vectors, and wraps image creation, opening and I/O for the QED tests. A Layout builds header and
 * tables in memory; open_error writes such bytes into the scratch folder and tries to open them.
 * SetUp has to run before the fixture's other methods, because paths start with its folder and
 * create uses the driver it finds.
 */
#include "qed_fixture.h"

#include <fstream>
#include <iterator>
#include <random>

namespace qedtest {

Bytes slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

Bytes pattern(size_t n, unsigned seed)
{
    // The fixed seed makes the bytes repeatable, so a test can call pattern again with the same
    // arguments to get its expected data.
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b) {
        // Setting the low bit keeps every byte nonzero (0x00 becomes 0x01), so written data cannot
        // pass for zeroed or unallocated space.
        x = (uint8_t)(g() | 1);
    }
    return b;
}

uint64_t le64(const Bytes &b, size_t off)
{
    uint64_t v = 0;
    // Starts at the highest byte: 00 30 followed by six zero bytes gives 0x3000, or 12288.
    for (int i = 7; i >= 0; i--) {
        v = v << 8 | b[off + (size_t)i];
    }
    return v;
}

uint32_t le32(const Bytes &b, size_t off)
{
    return (uint32_t)le64(Bytes{b[off], b[off + 1], b[off + 2], b[off + 3], 0, 0, 0, 0}, 0);
}

void put_le64(Bytes &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++, v >>= 8) {
        b[off + (size_t)i] = (uint8_t)v;
    }
}

void put_le32(Bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++, v >>= 8) {
        b[off + (size_t)i] = (uint8_t)v;
    }
}

Layout::Layout(unsigned clusters, uint32_t cluster_size, uint32_t table_size)
    : cluster(cluster_size), table(table_size)
{
    // The buffer gets its full size first, since the writes below index into it and never extend
    // it.
    b.assign((size_t)clusters * cluster, 0);
    memcpy(&b[0], "QED", 4);
    put_le32(b, H_CLUSTER, cluster);
    put_le32(b, H_TABLE, table);
    put_le32(b, H_HEADER_SIZE, 1);
    put_le64(b, H_L1, cluster);
    // Uses the member's default of 1 MiB; changing size afterwards does not alter b.
    put_le64(b, H_SIZE, size);
}

void Layout::fill(uint64_t off, uint64_t len, uint8_t byte)
{
    std::fill(b.begin() + (long)off, b.begin() + (long)(off + len), byte);
}

void QedTest::SetUp()
{
    testimg::init_block_layer();
    drv = bdrv_find_format("qed");
    ASSERT_NE(drv, nullptr);
    dir = testimg::make_temp_dir("qed-XXXXXX");
    ASSERT_NE(dir, nullptr);
}

void QedTest::TearDown()
{
    testimg::remove_temp_dir(dir);
}

std::string QedTest::create(const std::string &file, const std::string &text)
{
    return testimg::create_image(drv, file, text);
}

BlockBackend *QedTest::open(const std::string &file, int flags, std::string *msg,
                            YDict *options)
{
    return testimg::open_backend(file, "qed", flags, msg, options);
}

std::string QedTest::open_error(const Bytes &b, int flags)
{
    const std::string p = path("layout.qed");
    // The same file name serves each call; truncation in spit keeps a shorter image from
    // inheriting the tail of a longer one.
    spit(p, b);
    std::string msg;
    BlockBackend *blk = open(p, flags, &msg);
    if (blk) {
        blk_unref(blk);
        return "";
    }
    return msg;
}

Bytes QedTest::read(BlockBackend *blk, uint64_t off, size_t len)
{
    Bytes d(len);
    if (blk_pread(blk, (int64_t)off, d.data(), (int)len) != (int)len) {
        ADD_FAILURE() << "read of " << len << " at " << off << " failed";
        return {};
    }
    return d;
}

void QedTest::write(BlockBackend *blk, uint64_t off, const Bytes &d)
{
    EXPECT_EQ(blk_pwrite(blk, (int64_t)off, d.data(), (int)d.size(), (BdrvRequestFlags)0),
              (int)d.size())
        << "write at " << off;
}

} // namespace qedtest
