/*
 * Exercises the iovec helpers in memory and over real sockets. Many tests build their arrays with
 * Pieces, whose elements lie back to back in one buffer, so an offset into the vector is also an
 * index into mem and results can be checked by address. The YVORIOVector tests cover vectors that
 * own their array, from yvor_iovec_init to yvor_iovec_destroy, and external ones that borrow the
 * caller's array. The socket tests use SockPair to take iov_send and iov_recv through a long
 * transfer, an early close and a would-block.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "yvor/osdep.h"

#include "yvor/iov.h"

namespace {

/* A vector over one backing buffer, cut into elements of the given lengths. */
struct Pieces {
    // The elements of iov point into this buffer, so it must not be resized after construction. A
    // copied Pieces would still point into the buffer of the original.
    std::vector<unsigned char> mem;
    std::vector<struct iovec> iov;

    explicit Pieces(std::initializer_list<size_t> lens)
    {
        size_t total = 0;
        for (size_t l : lens) {
            total += l;
        }
        // The extra zero byte after the last element shows a write past the end.
        mem.assign(total + 1, 0);
        size_t off = 0;
        for (size_t l : lens) {
            // A zero-length element gets the address at which the next one starts.
            iov.push_back({ mem.data() + off, l });
            off += l;
        }
    }
    unsigned cnt() const { return (unsigned)iov.size(); }
};

TEST(IovWalk, CopiesAcrossElementsFromAnOffset)
{
    // The elements hold 10 bytes in all, so the expected result is the smaller of bytes and 10 -
    // offset.
    static const struct {
        size_t offset, bytes, expect;
    } cases[] = {
        { 0, 0, 0 },     /* nothing asked */
        { 10, 0, 0 },    /* offset equal to the total size, nothing asked */
        { 0, 10, 10 },   /* everything */
        { 2, 5, 5 },     /* across the zero-length element */
        { 3, 20, 7 },    /* more than lies beyond the offset */
        { 9, 1, 1 },     /* the last byte */
    };
    for (const auto &c : cases) {
        Pieces p({ 3, 0, 4, 3 });
        unsigned char src[32], dst[32];
        // Values start at 1, so a copied byte differs from the zeros that mem and dst start with.
        for (int i = 0; i < 32; i++) {
            src[i] = (unsigned char)(i + 1);
        }
        memset(dst, 0, sizeof(dst));
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " bytes " << c.bytes);

        EXPECT_EQ(iov_from_buf(p.iov.data(), p.cnt(), c.offset, src, c.bytes), c.expect);
        for (size_t i = 0; i < 10; i++) {
            // Bytes outside the range must still be zero, and inside it the source is read from
            // its own start, not from offset.
            bool inside = i >= c.offset && i < c.offset + c.expect;
            EXPECT_EQ(p.mem[i], inside ? src[i - c.offset] : 0) << i;
        }
        // Reads back what iov_from_buf has just stored, so this result depends on the step above.
        EXPECT_EQ(iov_to_buf(p.iov.data(), p.cnt(), c.offset, dst, c.bytes), c.expect);
        EXPECT_EQ(memcmp(dst, src, c.expect), 0);
        EXPECT_EQ(iov_memset(p.iov.data(), p.cnt(), c.offset, 0xab, c.bytes), c.expect);
        for (size_t i = 0; i < 10; i++) {
            bool inside = i >= c.offset && i < c.offset + c.expect;
            if (inside) {
                EXPECT_EQ(p.mem[i], 0xab) << i;
            }
        }
        EXPECT_EQ(p.mem[10], 0) << "wrote past the vector";
    }
    EXPECT_EQ(iov_to_buf(nullptr, 0, 0, nullptr, 0), 0u) << "must not look at the array";
}

TEST(IovWalkDeathTest, OffsetBeyondTheEndStops)
{
    Pieces p({ 4, 4 });
    char buf[4];
    // The total is 8, so 9 is the first offset that is refused. An offset equal to the total is
    // accepted when no bytes are asked for, as the table above shows.
    EXPECT_DEATH(iov_to_buf(p.iov.data(), p.cnt(), 9, buf, 1), "Assertion");
    EXPECT_DEATH(iov_copy(p.iov.data(), 2, p.iov.data(), p.cnt(), 9, 1), "Assertion");
}

TEST(IovCopy, DescribesARangeWithoutCopying)
{
    Pieces p({ 4, 0, 4, 4 });
    struct iovec dst[4];

    // Seven bytes from offset 2 are 2 from the first element, 4 from the next non-empty one and 1
    // from the last. The empty element gets no entry, and the entries point at the original
    // memory.
    ASSERT_EQ(iov_copy(dst, 4, p.iov.data(), p.cnt(), 2, 7), 3u);
    EXPECT_EQ(dst[0].iov_base, p.mem.data() + 2);
    EXPECT_EQ(dst[0].iov_len, 2u);
    EXPECT_EQ(dst[1].iov_base, p.mem.data() + 4);
    EXPECT_EQ(dst[1].iov_len, 4u);
    EXPECT_EQ(dst[2].iov_base, p.mem.data() + 8);
    EXPECT_EQ(dst[2].iov_len, 1u);
    /* The destination count bounds the result. */
    EXPECT_EQ(iov_copy(dst, 1, p.iov.data(), p.cnt(), 0, 12), 1u);
    EXPECT_EQ(dst[0].iov_len, 4u);
    EXPECT_EQ(iov_size(p.iov.data(), p.cnt()), 12u);
}

TEST(IovDiscard, FrontAndBackInPlace)
{
    // The array holds 8 bytes, so the returned count stops there. Discarding 6 from the front
    // takes one element of 4 and 2 bytes of the next, which leaves 2 bytes and the empty element
    // at the back.
    static const struct {
        size_t bytes;
        size_t front_ret;
        unsigned front_cnt;   /* elements left */
        size_t front_first;   /* length of the first left */
        size_t back_ret;
        unsigned back_cnt;
        size_t back_last;     /* length of the last left */
    } cases[] = {
        /* elements { 0, 4, 4, 0 } */
        { 0, 0, 3, 4, 0, 3, 4 },   /* the empty edge element goes anyway */
        { 3, 3, 3, 1, 3, 3, 1 },
        { 4, 4, 2, 4, 4, 2, 4 },   /* a whole element, the empty one next to it too */
        { 6, 6, 2, 2, 6, 2, 2 },
        { 100, 8, 0, 0, 8, 0, 0 }, /* more than the array holds */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bytes " << c.bytes);
        {
            // Each direction starts from a new array, because discarding edits lengths in place.
            Pieces p({ 0, 4, 4, 0 });
            struct iovec *iov = p.iov.data();
            unsigned cnt = p.cnt();
            // The front version moves the caller's array pointer forward, so it takes its address.
            // The back version only needs to lower the count.
            EXPECT_EQ(iov_discard_front(&iov, &cnt, c.bytes), c.front_ret);
            EXPECT_EQ(cnt, c.front_cnt);
            if (cnt) {
                EXPECT_EQ(iov->iov_len, c.front_first);
                EXPECT_EQ(iov_size(iov, cnt), 8 - c.front_ret);
                EXPECT_EQ(iov + cnt, p.iov.data() + 4) << "the back stays";
            }
        }
        {
            Pieces p({ 0, 4, 4, 0 });
            unsigned cnt = p.cnt();
            EXPECT_EQ(iov_discard_back(p.iov.data(), &cnt, c.bytes), c.back_ret);
            EXPECT_EQ(cnt, c.back_cnt);
            if (cnt) {
                EXPECT_EQ(p.iov[cnt - 1].iov_len, c.back_last);
                // Trimming the back shortens an element but does not move its base: with three
                // left the last begins at byte 4, with two left at byte 0.
                EXPECT_EQ(p.iov[cnt - 1].iov_base, p.mem.data() + (cnt == 3 ? 4 : 0));
            }
        }
    }
}

TEST(IOVector, GrowsGeometricallyAndKeepsTheSize)
{
    YVORIOVector v;
    char buf[16];

    yvor_iovec_init(&v, 0);
    EXPECT_EQ(v.nalloc, 0);
    // When the array is full it grows to twice its size plus one: 0, 1, 3, 7, 15. The jumps come
    // at the first, second, fourth and eighth add.
    const int growth[] = { 1, 3, 3, 7, 7, 7, 7, 15 };
    for (int i = 0; i < 8; i++) {
        yvor_iovec_add(&v, buf + i, 2);
        EXPECT_EQ(v.nalloc, growth[i]) << i;
    }
    EXPECT_EQ(v.niov, 8);
    EXPECT_EQ(v.size, 16u);

    // Takes the last element of 2 bytes whole and one byte of the element before it.
    yvor_iovec_discard_back(&v, 3);
    EXPECT_EQ(v.niov, 7) << "a partly trimmed element stays counted";
    EXPECT_EQ(v.iov[6].iov_len, 1u);
    EXPECT_EQ(v.size, 13u);

    // Reset empties the list but keeps the array for reuse, so nalloc stays at 15 until destroy
    // releases it.
    yvor_iovec_reset(&v);
    EXPECT_EQ(v.niov, 0);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.nalloc, 15);
    yvor_iovec_destroy(&v);
    EXPECT_EQ(v.nalloc, 0);
    EXPECT_EQ(v.iov, nullptr);
}

TEST(IOVector, ConcatDescribesASlice)
{
    Pieces p({ 4, 4, 4 });
    YVORIOVector src, dst;

    yvor_iovec_init_external(&src, p.iov.data(), 0);
    EXPECT_EQ(src.size, 0u);
    yvor_iovec_init_external(&src, p.iov.data(), 3);
    EXPECT_EQ(src.size, 12u);
    // The value -1 marks an array that belongs to the caller. That is also why src could be set up
    // twice above without a destroy in between.
    EXPECT_EQ(src.nalloc, -1);

    yvor_iovec_init(&dst, 1);
    // A slice of zero bytes adds no element.
    EXPECT_EQ(yvor_iovec_concat_iov(&dst, p.iov.data(), 3, 5, 0), 0u);
    EXPECT_EQ(dst.niov, 0);
    // Six bytes from offset 3 are split 1 + 4 + 1 over the three elements.
    yvor_iovec_concat(&dst, &src, 3, 6);
    ASSERT_EQ(dst.niov, 3);
    EXPECT_EQ(dst.size, 6u);
    EXPECT_EQ(dst.iov[0].iov_base, p.mem.data() + 3);
    EXPECT_EQ(dst.iov[0].iov_len, 1u);
    EXPECT_EQ(dst.iov[2].iov_len, 1u);
    // Offset 10 leaves only 2 bytes, so the request for 100 is cut, and the return value tells how
    // much was added.
    EXPECT_EQ(yvor_iovec_concat_iov(&dst, p.iov.data(), 3, 10, 100), 2u);
    EXPECT_EQ(dst.size, 8u);
    yvor_iovec_destroy(&dst);
}

TEST(IOVectorDeathTest, ExternalVectorsAreNeverGrownOrFreed)
{
    Pieces p({ 4 });
    YVORIOVector v;
    yvor_iovec_init_external(&v, p.iov.data(), 1);
    EXPECT_DEATH(yvor_iovec_add(&v, p.mem.data(), 1), "Assertion");
    EXPECT_DEATH(yvor_iovec_reset(&v), "Assertion");
    EXPECT_DEATH(yvor_iovec_destroy(&v), "Assertion");
    // The vector holds 4 bytes. Here asking for more is an error, while iov_discard_back just
    // stops at what it has.
    EXPECT_DEATH(yvor_iovec_discard_back(&v, 5), "Assertion");
}

TEST(IOVector, ZeroTestLooksAtEveryByte)
{
    /* Element lengths around the 16-byte split; a set byte in each position. */
    const size_t lens[] = { 1, 15, 16, 17, 33, 64 };
    for (size_t len : lens) {
        std::vector<unsigned char> a(len, 0), b(7, 0);
        // The tested element comes second, so the check has to go on past an element that is all
        // zero.
        struct iovec iov[2] = { { b.data(), b.size() }, { a.data(), len } };
        YVORIOVector v;
        yvor_iovec_init_external(&v, iov, 2);
        EXPECT_TRUE(yvor_iovec_is_zero(&v)) << len;
        for (size_t i = 0; i < len; i++) {
            a[i] = 1;
            EXPECT_FALSE(yvor_iovec_is_zero(&v)) << len << " at " << i;
            // Restored so that each pass has exactly one non-zero byte.
            a[i] = 0;
        }
    }
    YVORIOVector empty;
    // With no elements the array may be null, and the vector counts as zero.
    yvor_iovec_init_external(&empty, nullptr, 0);
    EXPECT_TRUE(yvor_iovec_is_zero(&empty));
}

TEST(IOVector, CompareGivesTheFirstDifferingOffset)
{
    Pieces p({ 5, 7 }), q({ 5, 7 });
    YVORIOVector a, b;
    yvor_iovec_init_external(&a, p.iov.data(), 2);
    yvor_iovec_init_external(&b, q.iov.data(), 2);

    EXPECT_EQ(yvor_iovec_compare(&a, &b), -1);
    q.mem[11] = 1;
    // The offset counts across the whole vector, so the last byte of the second element is 11, not
    // 6.
    EXPECT_EQ(yvor_iovec_compare(&a, &b), 5 + 7 - 1);
    // Both differences are now present, and the lower offset is the one reported.
    q.mem[2] = 1;
    EXPECT_EQ(yvor_iovec_compare(&a, &b), 2);

    // The total is 12 bytes here too, but the elements are cut differently. Comparing needs
    // matching element lengths, not just equal sizes.
    Pieces r({ 6, 6 });
    YVORIOVector c;
    yvor_iovec_init_external(&c, r.iov.data(), 2);
    EXPECT_DEATH(yvor_iovec_compare(&a, &c), "Assertion");
}

TEST(IOVector, CloneMirrorsOverlapsIntoTheBuffer)
{
    std::vector<char> src(2048);
    char *s = src.data();
    char *buf = (char *)g_malloc(2048);
    // Each range gets a place in buf that keeps its overlaps with the others. In the overlap case
    // 0 .. 99 goes to 0 and 50 .. 149 to 50, so they share 50 bytes again. Disjoint ranges are
    // packed without the gap: the one at 1024 follows the 200 bytes of the lower one.
    static const struct {
        const char *what;
        size_t off[3], len[3];
        size_t expect[3]; /* offsets into buf */
    } cases[] = {
        { "identical", { 0, 0, 0 }, { 512, 512, 0 }, { 0, 0, 0 } },
        /* Disjoint, listed out of address order: slices in address order. */
        { "disjoint", { 1024, 0, 0 }, { 100, 200, 0 }, { 200, 0, 0 } },
        { "overlap", { 50, 0, 0 }, { 100, 100, 0 }, { 50, 0, 0 } },
        /* A range inside a bigger one, then one reaching past both. */
        { "nested", { 0, 100, 500 }, { 1000, 100, 1000 }, { 0, 100, 500 } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct iovec iov[3];
        // A third length of 0 means that the case has two elements.
        int n = c.len[2] ? 3 : 2;
        for (int i = 0; i < n; i++) {
            iov[i] = { s + c.off[i], c.len[i] };
        }
        YVORIOVector from, to;
        yvor_iovec_init_external(&from, iov, n);
        yvor_iovec_init(&to, 0);
        yvor_iovec_clone(&to, &from, buf);
        ASSERT_EQ(to.niov, n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ((char *)to.iov[i].iov_base - buf, (ptrdiff_t)c.expect[i]) << i;
            EXPECT_EQ(to.iov[i].iov_len, c.len[i]);
        }
        // Releases only the element array. The buffer is shared by all cases and freed once at the
        // end.
        yvor_iovec_destroy(&to);
    }
    g_free(buf);
}

TEST(IovHexdump, SixteenBytesALine)
{
    char data[20];
    for (int i = 0; i < 20; i++) {
        data[i] = (char)('A' + i);
    }
    data[1] = '\n';
    // The cut after 3 bytes falls inside the first output line, which must run on across it.
    struct iovec iov[2] = { { data, 3 }, { data + 3, 17 } };
    char *out = nullptr;
    size_t outlen = 0;
    FILE *fp = open_memstream(&out, &outlen);
    ASSERT_NE(fp, nullptr);
    // The limit of 18 is below the 20 bytes held, so the second line has two bytes. The limit of 0
    // in the next call must print nothing, not even the prefix.
    iov_hexdump(iov, 2, fp, "p", 18);
    iov_hexdump(iov, 2, fp, "none", 0);
    fclose(fp);
    EXPECT_EQ(std::string(out),
              std::string("p: 0000:  41 0a 43 44  45 46 47 48  49 4a 4b 4c  4d 4e 4f 50 A.CDEFGHIJKLMNOP\n") +
                     "p: 0010:  51 52" + std::string(46, ' ') + "QR\n");
    free(out);
}

/* A connected stream socket pair, closed at the end. */
struct SockPair {
    int fd[2];
    SockPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SockPair()
    {
        for (int f : fd) {
            // Skips an end that close_end has already closed. Closing the number again could hit a
            // descriptor that has since been reused.
            if (f >= 0) {
                close(f);
            }
        }
    }
    void close_end(int i)
    {
        close(fd[i]);
        fd[i] = -1;
    }
};

TEST(IovSendRecv, MovesARangeAndLeavesTheArrayAlone)
{
    /* Large enough that the socket buffer forces several passes. */
    const size_t n = 3 * 1024 * 1024;
    // Seven bytes longer than the transfer, because sending starts at offset 7.
    std::vector<unsigned char> out(n + 7), in(n);
    for (size_t i = 0; i < out.size(); i++) {
        // The pattern repeats every 256 bytes, so data shifted by any other distance is noticed.
        out[i] = (unsigned char)(i * 7 + 3);
    }
    struct iovec siov[3] = { { out.data(), 5 }, { out.data() + 5, 1000 },
                             { out.data() + 1005, n - 998 } };
    struct iovec saved[3];
    memcpy(saved, siov, sizeof(saved));
    struct iovec riov[3] = { { in.data(), n / 2 }, { in.data() + n / 2, 0 },
                             { in.data() + n / 2, n - n / 2 } };
    SockPair sp;

    ssize_t got = 0;
    // Needs its own thread: with nobody reading, the send below would block once the socket buffer
    // is full.
    std::thread reader([&] { got = iov_recv(sp.fd[1], riov, 3, 0, n); });
    // Offset 7 skips the first element of 5 bytes and 2 bytes of the second.
    EXPECT_EQ(iov_send(sp.fd[0], siov, 3, 7, n), (ssize_t)n);
    // got is written by the reader thread, so it may only be read after the join.
    reader.join();
    EXPECT_EQ(got, (ssize_t)n);
    EXPECT_EQ(memcmp(in.data(), out.data() + 7, n), 0);
    // A transfer in several passes has to resume in the middle of elements, yet the caller's array
    // must come back unchanged.
    EXPECT_EQ(memcmp(saved, siov, sizeof(saved)), 0);
    EXPECT_EQ(iov_send(sp.fd[0], siov, 3, 0, 0), 0);
}

TEST(IovSendRecv, PeerClosingEarlyGivesTheShortCount)
{
    SockPair sp;
    std::vector<char> buf(4096);
    struct iovec iov[2] = { { buf.data(), 1000 }, { buf.data() + 1000, 3096 } };
    char data[100] = { 1 };

    ASSERT_EQ(write(sp.fd[1], data, sizeof(data)), 100);
    sp.close_end(1);
    // The 100 bytes written before the close can still be read. The end of the stream then yields
    // the short count, not -1.
    EXPECT_EQ(iov_recv(sp.fd[0], iov, 2, 0, 4096), 100);
}

TEST(IovSendRecv, WouldBlockAndClosedPeerFailWithErrno)
{
    SockPair sp;
    char buf[64];
    struct iovec iov = { buf, sizeof(buf) };

    // Keeps the existing flags and makes only this end non-blocking.
    ASSERT_EQ(fcntl(sp.fd[0], F_SETFL, fcntl(sp.fd[0], F_GETFL) | O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(iov_recv(sp.fd[0], &iov, 1, 0, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);

    /* Would-block after some progress returns the progress. */
    std::vector<char> big(8 * 1024 * 1024);
    struct iovec biov = { big.data(), big.size() };
    // Nobody reads from the other end, so the buffer fills long before 8 MiB are sent.
    ssize_t sent = iov_send(sp.fd[0], &biov, 1, 0, big.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, (ssize_t)big.size());

    /* A send to a closed peer fails instead of raising SIGPIPE. */
    sp.close_end(1);
    errno = 0;
    EXPECT_EQ(iov_send(sp.fd[0], &iov, 1, 0, sizeof(buf)), -1);
    // The exact error is left open. It only has to be set and differ from the would-block case.
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, EAGAIN);
}

} // namespace
