/*
 * Checks a growable byte buffer: how its capacity grows and shrinks, how data leaves its front,
 * and how content moves between two buffers. fill() appends bytes that count up, so later checks
 * can work out an expected byte from its index. Most tests hold their buffers in a BufferGuard,
 * which frees the storage even when a failed ASSERT leaves the test early.
 */
#include <gtest/gtest.h>

#include <vector>

#include "yvor/osdep.h"
#include "yvor/buffer.h"

namespace {

struct BufferGuard {
    // All zeros is a valid empty buffer; some tests fill it without calling buffer_init.
    Buffer b = {};
    ~BufferGuard() { buffer_free(&b); }
};

void fill(Buffer *b, size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) {
        // The pattern wraps at 256, so byte 9000 of a fill from 0 holds 9000 mod 256 = 40.
        data[i] = (uint8_t)(first + i);
    }
    buffer_reserve(b, n);
    buffer_append(b, data.data(), n);
}

TEST(Buffer, ReserveGrowsToPowersOfTwoWithA4096Floor)
{
    BufferGuard g;
    buffer_init(&g.b, "test-%d", 1);
    EXPECT_STREQ(g.b.name, "test-1");
    EXPECT_TRUE(buffer_empty(&g.b));

    buffer_reserve(&g.b, 1);
    EXPECT_EQ(g.b.capacity, 4096u);

    fill(&g.b, 100);
    // The amount is room beyond the data held: 100 + 5000 = 5100 rounds up to 8192. The later 8000
    // needs 8100, which still fits.
    buffer_reserve(&g.b, 5000);
    EXPECT_EQ(g.b.capacity, 8192u);
    EXPECT_EQ(buffer_end(&g.b), g.b.buffer + 100);

    /* Room already there: no change. */
    buffer_reserve(&g.b, 8000);
    EXPECT_EQ(g.b.capacity, 8192u);
}

TEST(Buffer, AdvanceMovesTheRestDownAndShrinksToFit)
{
    BufferGuard g;
    fill(&g.b, 10000);
    EXPECT_EQ(g.b.capacity, 16384u);

    // The 1000 bytes left would fit in 1024, but the capacity stops at the floor of 4096.
    buffer_advance(&g.b, 9000);
    EXPECT_EQ(g.b.offset, 1000u);
    EXPECT_EQ(g.b.capacity, 4096u);
    for (size_t i = 0; i < 1000; i++) {
        ASSERT_EQ(g.b.buffer[i], (uint8_t)(9000 + i)) << i;
    }

    buffer_reset(&g.b);
    EXPECT_TRUE(buffer_empty(&g.b));
    EXPECT_EQ(g.b.capacity, 4096u);
}

TEST(Buffer, FreeKeepsTheAverageAndClearsTheRest)
{
    BufferGuard g;
    buffer_init(&g.b, "x");
    fill(&g.b, 10);
    uint64_t avg = g.b.avg_size;
    EXPECT_EQ(avg, 4096u * 128);
    // The guard's destructor frees the buffer again, so a second free must be harmless.
    buffer_free(&g.b);
    EXPECT_EQ(g.b.name, nullptr);
    EXPECT_EQ(g.b.buffer, nullptr);
    EXPECT_EQ(g.b.capacity, 0u);
    EXPECT_EQ(g.b.offset, 0u);
    EXPECT_EQ(g.b.avg_size, avg);
}

TEST(Buffer, MoveIntoEmptyTakesTheStorage)
{
    BufferGuard to, from;
    buffer_init(&to.b, "to");
    buffer_init(&from.b, "from");
    buffer_reserve(&to.b, 10); /* storage but no data */
    fill(&from.b, 300, 7);
    uint8_t *storage = from.b.buffer;

    buffer_move(&to.b, &from.b);
    // The same pointer shows that the storage was handed over, not copied, though the target had
    // storage of its own.
    EXPECT_EQ(to.b.buffer, storage);
    EXPECT_EQ(to.b.offset, 300u);
    EXPECT_EQ(to.b.buffer[0], 7);
    EXPECT_EQ(from.b.buffer, nullptr);
    EXPECT_EQ(from.b.offset, 0u);
    EXPECT_EQ(from.b.capacity, 0u);
    EXPECT_STREQ(to.b.name, "to");
    EXPECT_STREQ(from.b.name, "from");
}

TEST(Buffer, MoveIntoNonEmptyAppends)
{
    BufferGuard to, from;
    fill(&to.b, 5, 0);
    fill(&from.b, 5, 5);

    buffer_move(&to.b, &from.b);
    ASSERT_EQ(to.b.offset, 10u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(to.b.buffer[i], i);
    }
    EXPECT_EQ(from.b.buffer, nullptr);
    EXPECT_EQ(from.b.offset, 0u);
}

// These buffers have no guard: the call is made in the death test's child process, which the
// assertion ends.
void move_empty_into_non_empty()
{
    Buffer to = {};
    Buffer from = {};
    fill(&to, 1);
    buffer_move_empty(&to, &from);
}

TEST(BufferDeathTest, MoveEmptyIntoNonEmptyIsAProgrammingError)
{
    EXPECT_DEATH(move_empty_into_non_empty(), "Assertion");
}

} // namespace
