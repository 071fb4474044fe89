#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "yvor/osdep.h"

#include "yvor/bufferiszero.h"

namespace {

/*
 * One data page between two PROT_NONE pages. A buffer of a given length and
 * start alignment (mod 64) is placed as close to the upper guard as its
 * alignment allows (0 to 63 bytes before it); every other byte of the data
 * page is 0xff. A routine that reads past either end either faults on a guard
 * or ORs in a canary and calls a zero buffer non-zero.
 */
class GuardedPage
{
  public:
    GuardedPage()
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        void *m = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        yvor_assert(m != MAP_FAILED);
        base_ = (unsigned char *)m;
        yvor_assert(mprotect(base_, page_, PROT_NONE) == 0);
        yvor_assert(mprotect(base_ + 2 * page_, page_, PROT_NONE) == 0);
    }
    ~GuardedPage() { munmap(base_, 3 * page_); }

    size_t page() const { return page_; }

    /*
     * A zeroed buffer of len bytes starting at align (mod 64), canaries
     * around; null when it does not fit in the page.
     */
    unsigned char *place(size_t len, size_t align)
    {
        unsigned char *data = base_ + page_;
        uintptr_t end = (uintptr_t)data + page_;
        if (len > page_) {
            return nullptr;
        }
        uintptr_t start = end - len;
        start -= (start - align) & 63;
        if (start < (uintptr_t)data) {
            return nullptr;
        }
        memset(data, 0xff, page_);
        memset((void *)start, 0, len);
        return (unsigned char *)start;
    }

  private:
    size_t page_;
    unsigned char *base_;
};

/* Runs body once per routine the processor allows, best first. */
template <typename F> void for_each_routine(F body)
{
    init_cpuid_cache();
    do {
        SCOPED_TRACE(buffer_is_zero_accel_name());
        body();
    } while (!::testing::Test::HasFailure() && test_buffer_is_zero_next_accel());
    init_cpuid_cache();
}

TEST(BufferIsZero, EveryAlignmentAndLengthAgainstGuardsAndCanaries)
{
    GuardedPage g;
    for_each_routine([&] {
        for (size_t len = 0; len <= 300; len++) {
            for (size_t align = 0; align < 64; align++) {
                unsigned char *buf = g.place(len, align);
                ASSERT_NE(buf, nullptr);
                ASSERT_TRUE(buffer_is_zero(buf, len)) << "len " << len << " align " << align;
                /* A single non-zero byte anywhere is found. */
                for (size_t i = 0; i < len; i++) {
                    buf[i] = 1;
                    ASSERT_FALSE(buffer_is_zero(buf, len))
                        << "len " << len << " align " << align << " byte " << i;
                    buf[i] = 0;
                }
            }
        }
    });
}

TEST(BufferIsZero, LargeBuffersEndingAtTheGuard)
{
    GuardedPage g;
    const size_t lens[] = { 511, 512, 1000, 2048, 4095, g.page() };
    for_each_routine([&] {
        for (size_t len : lens) {
            for (size_t align = 0; align < 64; align++) {
                unsigned char *buf = g.place(len, align);
                if (!buf) {
                    continue;
                }
                EXPECT_TRUE(buffer_is_zero(buf, len));
                buf[len - 1] = 0x80;
                EXPECT_FALSE(buffer_is_zero(buf, len)) << len << " " << align;
                buf[len - 1] = 0;
                buf[len / 2] = 0x01;
                EXPECT_FALSE(buffer_is_zero(buf, len)) << len << " " << align;
            }
        }
    });
}

TEST(BufferIsZero, StepsThroughRoutinesBestFirst)
{
    init_cpuid_cache();
    uint32_t bits = cpuid_cache;
    int steps = 0;
    while (test_buffer_is_zero_next_accel()) {
        steps++;
        EXPECT_EQ(cpuid_cache, bits & (bits - 1));
        bits = cpuid_cache;
    }
    EXPECT_EQ(cpuid_cache, 0u);
    EXPECT_STREQ(buffer_is_zero_accel_name(), "int");
    EXPECT_FALSE(test_buffer_is_zero_next_accel());
    EXPECT_STREQ(buffer_is_zero_accel_name(), "int");
    init_cpuid_cache();
    EXPECT_EQ(steps, __builtin_popcount(cpuid_cache));
    /* Any x86-64 processor has SSE2. */
    EXPECT_TRUE(cpuid_cache & CACHE_SSE2);
}

} // namespace
