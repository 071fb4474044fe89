/*
 * Overlapped transfers and completion ports, run over both engines: the
 * ring (io_uring, where the kernel gives one) and the helper threads that
 * the ports fall back to where it is refused (forced here).
 */
#include "win32_test_util.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../win32/file_internal.h"

namespace {

// The parameter of the suite: each test below that uses the fixture runs once for each engine.
enum class Engine { Ring, Threads };

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;

// Picks the engine before the test makes its first port and goes back to the default afterwards,
// so that the forced threads don't carry over into other tests. Each run has a temporary folder of
// its own.
class Overlapped : public ::testing::TestWithParam<Engine> {
protected:
    char *dir = nullptr;

    void SetUp() override
    {
        // Skips instead of falling back, since a ring run on the threads would only repeat the
        // other one. dir is still null at this point.
        if (GetParam() == Engine::Ring && !win32_iocp_ring_available()) {
            GTEST_SKIP() << "the kernel refuses io_uring here";
        }
        win32_iocp_force_threads(GetParam() == Engine::Threads);
        dir = g_dir_make_tmp("overlapped-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        win32_iocp_force_threads(false);
        // TearDown also runs after a skip or a failed SetUp, when there is no folder to delete.
        if (dir) {
            g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
            EXPECT_EQ(system(cmd), 0);
            g_free(dir);
        }
    }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

    // Shares reading and writing, so that a test can hold two handles on one file. The overlapped
    // flag is what makes transfers report ERROR_IO_PENDING and end later.
    static HANDLE open_ov(const std::string &p, DWORD access, DWORD disp = OPEN_EXISTING)
    {
        return CreateFileA(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disp,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }

    /* A new port with file h tied to it under key; checks the engine. */
    HANDLE port_for(HANDLE h, ULONG_PTR key)
    {
        // Made without a file first, so that the engine can be checked before any transfer could
        // start. The second call ties the file to the port and has to return the port it was
        // given.
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        EXPECT_NE(port, nullptr);
        // Proves that the choice made in SetUp took effect. Without it both parameters could run
        // on one engine unnoticed.
        EXPECT_EQ(win32_iocp_uses_ring(port), GetParam() == Engine::Ring);
        EXPECT_EQ(CreateIoCompletionPort(h, port, key, 0), port);
        return port;
    }
};

// What one dequeue gave. ok being false has two meanings, told apart by ov: null when no packet
// came within the limit, set when a packet of a failed transfer was taken.
struct Packet {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED *ov;
};

// Fetches the last error right after the call, before another call can replace it. The default
// limit of 30 seconds makes a lost packet fail the test instead of hanging it.
Packet dequeue(HANDLE port, DWORD ms = 30000)
{
    Packet p{};
    p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ov, ms);
    p.error = p.ok ? 0 : GetLastError();
    return p;
}

INSTANTIATE_TEST_SUITE_P(Engines, Overlapped, ::testing::Values(Engine::Ring, Engine::Threads),
                         [](const auto &info) {
                             // Puts the engine's name into the test name in place of a number, so
                             // that a failure or a filter shows which one is meant.
                             return info.param == Engine::Ring ? "Ring" : "Threads";
                         });

TEST_P(Overlapped, ReadsWritesAndTheEndOfTheFile)
{
    std::string p = path("data");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 7);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    constexpr int N = 48;
    std::vector<std::vector<char>> bufs(N, std::vector<char>(4096));
    std::vector<OVERLAPPED> ovs(N);
    for (int i = 0; i < N; i++) {
        // Fills each block with one letter by its number, so the letter expected at a file offset
        // can be worked out: block 27 holds 'b', as 27 % 26 = 1.
        std::fill(bufs[i].begin(), bufs[i].end(), (char)('a' + i % 26));
        ovs[i] = {};
        win32_overlapped_set_offset(&ovs[i], (uint64_t)i * 4096);
        ovs[i].hEvent = ev;
        // A start counts as pending even if the transfer could end at once, so each one is
        // followed by exactly one packet.
        ASSERT_FALSE(WriteFile(h, bufs[i].data(), 4096, nullptr, &ovs[i]));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    std::vector<bool> seen(N);
    for (int i = 0; i < N; i++) {
        Packet pk = dequeue(port);
        ASSERT_TRUE(pk.ok) << pk.error;
        EXPECT_EQ(pk.key, 7u);
        EXPECT_EQ(pk.bytes, 4096u);
        // Packets may come in any order. The record's place in the vector gives the number of the
        // transfer, which works because ovs is never resized after the starts.
        long idx = pk.ov - ovs.data();
        ASSERT_TRUE(idx >= 0 && idx < N);
        EXPECT_FALSE(seen[idx]);
        seen[idx] = true;
        EXPECT_EQ(pk.ov->Internal, STATUS_SUCCESS);
        EXPECT_EQ(pk.ov->InternalHigh, 4096u);
    }
    // One manual-reset event serves all 48 writes. It stays set once a transfer has set it, so the
    // wait holds whichever of them was first.
    EXPECT_EQ(WaitForSingleObject(ev, 30000), WAIT_OBJECT_0);

    /* Reads: a whole block, one that runs past the end (short, successful),
     * one at the end and one past it (end of file), and one of nothing. */
    struct {
        // The file is 48 * 4096 = 196608 bytes long. The second read starts at 47 * 4096 + 1000 =
        // 193512, so 3096 bytes are left of the 8192 asked for. The short count is a success; end
        // of file is reported only when no byte could be read.
        uint64_t off;
        DWORD len;
        BOOL ok;
        DWORD error;
        DWORD bytes;
        ULONG_PTR status;
    } cases[] = {
        {4096 * 5, 4096, TRUE, 0, 4096, STATUS_SUCCESS},
        {4096 * (N - 1) + 1000, 8192, TRUE, 0, 3096, STATUS_SUCCESS},
        {4096 * N, 512, FALSE, ERROR_HANDLE_EOF, 0, STATUS_END_OF_FILE},
        {4096 * N + 100000, 512, FALSE, ERROR_HANDLE_EOF, 0, STATUS_END_OF_FILE},
        {0, 0, TRUE, 0, 0, STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        // One byte more than asked for, filled with a mark. The byte right after the reported
        // count must still hold it at the end, which shows a transfer that wrote more than it
        // said.
        std::vector<char> buf(c.len + 1, 0x55);
        OVERLAPPED ov = {};
        win32_overlapped_set_offset(&ov, c.off);
        ov.hEvent = ev;
        ASSERT_FALSE(ReadFile(h, buf.data(), c.len, nullptr, &ov));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        Packet pk = dequeue(port);
        EXPECT_EQ(pk.ov, &ov);
        EXPECT_EQ(pk.ok, c.ok);
        EXPECT_EQ(pk.error, c.error);
        EXPECT_EQ(pk.bytes, c.bytes);
        EXPECT_EQ(ov.Internal, c.status);
        EXPECT_EQ(ov.InternalHigh, c.bytes);
        for (DWORD i = 0; i < c.bytes; i++) {
            // The division takes the file offset back to the block number. Offset 193512 lies in
            // block 47, and 47 % 26 = 21 gives 'v'.
            ASSERT_EQ(buf[i], (char)('a' + (c.off + i) / 4096 % 26)) << i;
        }
        EXPECT_EQ(buf[c.bytes], 0x55);
    }
    // A limit of 0 only looks. Each transfer has given its one packet by now, so the port must be
    // empty.
    EXPECT_EQ(dequeue(port, 0).error, (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(port));
    CloseHandle(ev);
}

TEST_P(Overlapped, FailuresReachThePacketAndTheRecord)
{
    struct {
        const char *name;
        DWORD access;
        bool write;
        DWORD error;
        ULONG_PTR status;
    } cases[] = {
        {"/dev/full", RW, true, ERROR_DISK_FULL, STATUS_DISK_FULL},
        /* Address 0 of the process's memory is never mapped. */
        {"/proc/self/mem", GENERIC_READ, false, ERROR_IO_DEVICE, STATUS_IO_DEVICE_ERROR},
    };
    /* A device node of our own for the full disk, which no other test
     * holds open (sharing is checked across processes). */
    std::string full = path("full");
    // Making a device node needs a privilege that the test may not have, so a refusal skips the
    // test.
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) < 0) {
        GTEST_SKIP() << "cannot make a device node: " << strerror(errno);
    }
    // The table only borrows the pointer. full lives to the end of the test and isn't changed
    // again.
    cases[0].name = full.c_str();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = open_ov(c.name, c.access);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        HANDLE port = port_for(h, 1);
        char buf[4096] = {};
        OVERLAPPED ov = {};
        BOOL rc = c.write ? WriteFile(h, buf, sizeof(buf), nullptr, &ov)
                          : ReadFile(h, buf, sizeof(buf), nullptr, &ov);
        // The start must not report the failure. It comes with the packet, as an error code, and
        // with the record, as a status.
        ASSERT_FALSE(rc);
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        Packet pk = dequeue(port);
        EXPECT_FALSE(pk.ok);
        // A record together with a false result marks a transfer that failed. A wait that ran out
        // would give a null here.
        EXPECT_EQ(pk.ov, &ov);
        EXPECT_EQ(pk.error, c.error);
        EXPECT_EQ(pk.bytes, 0u);
        EXPECT_EQ(ov.Internal, c.status);
        CloseHandle(h);
        CloseHandle(port);
    }

    /* A write on a handle opened for reading fails at once, with no packet,
     * and an earlier transfer's packet is still there. */
    std::string p = path("ro");
    ASSERT_TRUE(g_file_set_contents(p.c_str(), "0123456789", 10, nullptr));
    HANDLE h = open_ov(p, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 1);
    char rbuf[10];
    OVERLAPPED rov = {}, wov = {};
    ASSERT_FALSE(ReadFile(h, rbuf, sizeof(rbuf), nullptr, &rov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // The access is checked before anything is started, so the error comes from the call itself
    // and wov never reaches the port. The port then holds the read's packet only, and the empty
    // dequeue below confirms it.
    EXPECT_FALSE(WriteFile(h, "x", 1, nullptr, &wov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    Packet pk = dequeue(port);
    EXPECT_TRUE(pk.ok);
    EXPECT_EQ(pk.ov, &rov);
    EXPECT_EQ(memcmp(rbuf, "0123456789", 10), 0);
    EXPECT_EQ(dequeue(port, 0).error, (DWORD)WAIT_TIMEOUT);
    CloseHandle(h);
    CloseHandle(port);
}

/* Posted packets and transfers reach a dequeuer that sleeps on another
 * thread; a dequeue with a limit ends empty. */
TEST_P(Overlapped, SleepingDequeuersAreWoken)
{
    std::string p = path("wake");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 3);
    // Done before the other thread exists, so that nothing can arrive or be taken meanwhile.
    Packet timed = dequeue(port, 20);
    EXPECT_FALSE(timed.ok);
    EXPECT_EQ(timed.error, (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(timed.ov, nullptr);

    std::atomic<int> got{0};
    std::vector<Packet> packets(2);
    HANDLE t = start_thread([&] {
        for (int i = 0; i < 2; i++) {
            packets[i] = dequeue(port, INFINITE);
            // Counted after the packet has been stored, so a count of 1 means that the first
            // dequeue is over.
            got++;
        }
        return 0u;
    });
    OVERLAPPED posted = {};
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 99, 5, &posted));
    // Waits for the posted packet to be taken before the write starts. This fixes the order, so
    // packets[0] is the posted one and packets[1] the transfer's.
    ASSERT_TRUE(eventually([&] { return got.load() == 1; }));
    char buf[512] = {1};
    OVERLAPPED ov = {};
    ASSERT_FALSE(WriteFile(h, buf, sizeof(buf), nullptr, &ov));
    join_thread(t);
    EXPECT_TRUE(packets[0].ok);
    EXPECT_EQ(packets[0].ov, &posted);
    // A posted packet carries the numbers its poster gave, here 99 bytes and key 5, and not the
    // key 3 the file was tied with.
    EXPECT_EQ(packets[0].bytes, 99u);
    EXPECT_EQ(packets[0].key, 5u);
    EXPECT_TRUE(packets[1].ok);
    EXPECT_EQ(packets[1].ov, &ov);
    EXPECT_EQ(packets[1].key, 3u);
    CloseHandle(h);
    CloseHandle(port);
}

/* Records naming different events: each named event is set when its
 * transfer ends, also while another event's transfers are in flight. */
TEST_P(Overlapped, EveryNamedEventIsSet)
{
    std::string p = path("events");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 0);
    constexpr int N = 8;
    HANDLE evs[N];
    OVERLAPPED ovs[N] = {};
    char buf[512] = {};
    // The records are used again in the second round with new events, so a event handle kept from
    // the first round would be a closed one.
    for (int round = 0; round < 2; round++) {
        /* Round 0 one at a time, round 1 all at once. */
        for (int i = 0; i < N; i++) {
            evs[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            win32_overlapped_set_offset(&ovs[i], (uint64_t)i * 512);
            ovs[i].hEvent = evs[i];
            ASSERT_FALSE(WriteFile(h, buf, sizeof(buf), nullptr, &ovs[i]));
            if (round == 0) {
                EXPECT_TRUE(dequeue(port).ok);
                // Waits with a limit even though the packet has been taken, so the test doesn't
                // depend on which of the two comes first.
                EXPECT_EQ(WaitForSingleObject(evs[i], 30000), WAIT_OBJECT_0) << i;
            }
        }
        if (round == 1) {
            // Takes all eight packets before looking at the events. With all transfers started
            // together, an engine that kept only the latest event would leave some of them unset.
            for (int i = 0; i < N; i++) {
                EXPECT_TRUE(dequeue(port).ok);
            }
            for (int i = 0; i < N; i++) {
                EXPECT_EQ(WaitForSingleObject(evs[i], 30000), WAIT_OBJECT_0) << i;
            }
        }
        for (HANDLE ev : evs) {
            CloseHandle(ev);
        }
    }
    CloseHandle(h);
    CloseHandle(port);
}

/*
 * The consumer frees each record and closes its event as soon as it sees
 * the transfer end (by its packet, or by its status on a file without a
 * port), and makes a new event at once, which takes the number of the one
 * just closed: a late access to the record (ASan) or a late set of the
 * closed event (the new event signalled) is caught.
 */
TEST_P(Overlapped, ConsumerFreesEachRecordAtItsCompletion)
{
    std::string p = path("stress");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A second handle on the same file that is tied to no port, so its transfers can be seen to
    // end only by the status in their records.
    HANDLE plain = open_ov(p, RW);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 9);
    /* Each transfer has a buffer of its own, freed with its record: the
     * transfers in flight never share memory. */
    struct Record {
        // The record sits inside a larger block. The consumer gets back only a pointer to ov and
        // has to find the start of the block to free it.
        OVERLAPPED ov;
        char buf[4096];
    };
    constexpr int ROUNDS = 2000, DEPTH = 4;
    int late_sets = 0;

    for (bool via_port : {true, false}) {
        SCOPED_TRACE(via_port ? "port" : "status");
        HANDLE file = via_port ? h : plain;
        std::vector<OVERLAPPED *> live;
        for (int i = 0; i < ROUNDS; i++) {
            auto *rec = g_new0(Record, 1);
            OVERLAPPED *ov = &rec->ov;
            // Goes round the first 64 blocks of the file. Even numbers write and odd ones read, so
            // an early read such as number 1 may lie past the end and fail. That is why the loop
            // checks that a packet came but not that it succeeded.
            win32_overlapped_set_offset(ov, (uint64_t)(i % 64) * 4096);
            ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            BOOL rc = i % 2 ? ReadFile(file, rec->buf, sizeof(rec->buf), nullptr, ov)
                            : WriteFile(file, rec->buf, sizeof(rec->buf), nullptr, ov);
            ASSERT_FALSE(rc);
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
            live.push_back(ov);
            // Keeps at most three transfers in flight once the loop body ends: the fourth start
            // makes it take one. In the last round it takes all that are left, so the second pass
            // begins with none.
            while ((int)live.size() >= DEPTH || (i == ROUNDS - 1 && !live.empty())) {
                OVERLAPPED *done = nullptr;
                if (via_port) {
                    Packet pk = dequeue(port);
                    ASSERT_NE(pk.ov, nullptr) << pk.error;
                    done = pk.ov;
                } else {
                    for (;;) {
                        for (OVERLAPPED *o : live) {
                            // A status other than pending is the engine's last word on the record,
                            // and from then on the consumer may free it. The load is atomic
                            // because the engine stores the status while this loop polls.
                            if (std::atomic_ref<ULONG_PTR>(o->Internal).load() != STATUS_PENDING) {
                                done = o;
                                break;
                            }
                        }
                        if (done) {
                            break;
                        }
                        sched_yield();
                    }
                }
                // The pointer is dropped from the list and the event handle read out first, since
                // both the record and its buffer are gone after g_free.
                std::erase(live, done);
                HANDLE ev = done->hEvent;
                g_free(container_of(done, Record, ov));
                CloseHandle(ev);
                // Made right after the close, so it is likely to get the same number. It begins
                // unsignalled and nobody here sets it, so a signal can only come from a transfer
                // that was late.
                HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                ASSERT_NE(fresh, nullptr);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                // Gives an engine thread a chance to run, so that a late set has time to land
                // before the look below.
                sched_yield();
                if (WaitForSingleObject(fresh, 0) == WAIT_OBJECT_0) {
                    late_sets++;
                }
                CloseHandle(fresh);
            }
        }
    }
    EXPECT_EQ(late_sets, 0) << "a transfer set an event after it was closed";
    CloseHandle(plain);
    CloseHandle(h);
    CloseHandle(port);
}

/* Several threads start transfers on one port while others take the
 * packets, and the starting threads end before their transfers do: each
 * transfer ends once, with its own data. */
TEST_P(Overlapped, ThreadsStartAndTakeAtOnce)
{
    std::string p = path("threads");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 2);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // 4 threads of 500 make 2000 transfers, with a record and a buffer for each set up before the
    // threads start.
    constexpr int SUBMITTERS = 4, TAKERS = 2, PER = 500;
    constexpr int TOTAL = SUBMITTERS * PER;
    std::vector<OVERLAPPED> ovs(TOTAL);
    std::vector<std::vector<char>> bufs(TOTAL, std::vector<char>(512));
    std::vector<std::atomic<int>> seen(TOTAL);
    std::atomic<int> taken{0}, bad{0};
    std::vector<HANDLE> threads;
    for (int t = 0; t < TAKERS; t++) {
        threads.push_back(start_thread([&] {
            while (taken.load() < TOTAL) {
                // The short limit lets a taker look at the total again. With an endless wait, one
                // taker would sleep for ever after the other had taken the last packet.
                Packet pk = dequeue(port, 50);
                if (!pk.ov) {
                    continue;
                }
                long idx = pk.ov - ovs.data();
                // The index is checked before it is used, and the count comes last: it returns 0
                // for the first packet of a record and more for a repeat. A bad packet still adds
                // to taken, so the takers come to an end.
                if (!pk.ok || pk.bytes != 512 || idx < 0 || idx >= TOTAL || seen[idx]++) {
                    bad++;
                }
                taken++;
            }
            return 0u;
        }));
    }
    for (int t = 0; t < SUBMITTERS; t++) {
        threads.push_back(start_thread([&, t] {
            // Each thread has a range of its own, thread 1 for example 500 to 999, so no two write
            // to the same record, buffer or part of the file.
            for (int i = t * PER; i < (t + 1) * PER; i++) {
                std::fill(bufs[i].begin(), bufs[i].end(), (char)(i % 251));
                win32_overlapped_set_offset(&ovs[i], (uint64_t)i * 512);
                ovs[i].hEvent = ev;
                if (WriteFile(h, bufs[i].data(), 512, nullptr, &ovs[i]) ||
                    GetLastError() != ERROR_IO_PENDING) {
                    bad++;
                }
            }
            return 0u;
        }));
    }
    // The takers leave only at 2000 packets, so after the joins no transfer is using the vectors
    // any more.
    for (HANDLE t : threads) {
        join_thread(t);
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(taken.load(), TOTAL);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(port));
    CloseHandle(ev);
    g_autofree char *data = nullptr;
    gsize len;
    ASSERT_TRUE(g_file_get_contents(p.c_str(), &data, &len, nullptr));
    ASSERT_EQ(len, (gsize)TOTAL * 512);
    for (int i = 0; i < TOTAL; i++) {
        // Samples one byte in each block of 512. Block 300 must hold 300 - 251 = 49, so data that
        // landed in a neighbouring block shows.
        ASSERT_EQ(data[i * 512 + 100], (char)(i % 251)) << i;
    }
}

/* Closing the file and the port with transfers in flight loses none of
 * the data, and leaves nothing open behind. */
TEST_P(Overlapped, ClosingWithTransfersInFlight)
{
    std::string p = path("abandon");
    HANDLE h = open_ov(p, RW, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE port = port_for(h, 0);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int N = 64;
    // Static, so that the memory stays valid for transfers still running if an assertion leaves
    // the test early. The records are cleared for each run, since the next engine uses the same
    // ones.
    static char bufs[N][4096];
    static OVERLAPPED ovs[N];
    for (int i = 0; i < N; i++) {
        memset(bufs[i], 'A' + i % 26, sizeof(bufs[i]));
        ovs[i] = {};
        win32_overlapped_set_offset(&ovs[i], (uint64_t)i * 4096);
        ovs[i].hEvent = ev;
        ASSERT_FALSE(WriteFile(h, bufs[i], sizeof(bufs[i]), nullptr, &ovs[i]));
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(port));
    // The port is closed and its packets can't be taken, so the end of each transfer is read from
    // its record.
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(eventually([&] {
            return std::atomic_ref<ULONG_PTR>(ovs[i].Internal).load() != STATUS_PENDING;
        })) << i;
        EXPECT_EQ(ovs[i].Internal, STATUS_SUCCESS);
    }
    /* Nothing holds the file any more: an exclusive open succeeds. */
    HANDLE excl;
    // Asks for a share mode of 0, which is refused as long as another open of the file exists. It
    // is tried repeatedly because the engine may let go of the file a moment after it has stored
    // the last status.
    ASSERT_TRUE(eventually([&] {
        excl = CreateFileA(p.c_str(), RW, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        return excl != INVALID_HANDLE_VALUE;
    }));
    CloseHandle(excl);
    g_autofree char *data = nullptr;
    gsize len;
    ASSERT_TRUE(g_file_get_contents(p.c_str(), &data, &len, nullptr));
    ASSERT_EQ(len, (gsize)N * 4096);
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(data[i * 4096 + 17], 'A' + i % 26);
    }
    // Closed only now, because each transfer sets this event when it ends.
    CloseHandle(ev);
}

/*
 * Where the kernel refuses io_uring (io_uring_setup failing with EPERM, as
 * a disabled io_uring or a filter makes it, or with ENOSYS), ports run on
 * the helper threads. A fresh process of this program, whose io_uring_setup
 * a seccomp filter refuses, checks that.
 */
int run_refused_child(int err)
{
    // Runs one disabled test of this same program in a new process and returns its exit status, 0
    // when the test passed. A failed start or wait, or a death by signal, gives -1, which the
    // caller sees as a failure too.
    std::string filter = "--gtest_filter=RefusedRingChild.DISABLED_PortsRunOnThreads";
    char *argv[] = {(char *)"/proc/self/exe", filter.data(),
                    (char *)"--gtest_also_run_disabled_tests", nullptr};
    std::vector<char *> env;
    std::string e1 = "YVOR_REFUSED_RING_ERRNO=" + std::to_string(err);
    env.push_back(e1.data());
    for (char **v = environ; *v; v++) {
        // Leaves out the GTEST_ variables, because the child would take settings from them, such
        // as a filter or a shard, that could keep the one test from running. An inherited errno
        // variable is left out so that it can't compete with the new one.
        if (!g_str_has_prefix(*v, "YVOR_REFUSED_RING_") && !g_str_has_prefix(*v, "GTEST_")) {
            env.push_back(*v);
        }
    }
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
        return -1;
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RefusedRing, PortsFallBackToThreads)
{
    // A filter can't be taken off a process again, so each error gets a child of its own and this
    // process keeps its ring.
    for (int err : {EPERM, ENOSYS}) {
        EXPECT_EQ(run_refused_child(err), 0) << strerror(err);
    }
}

/* Makes io_uring_setup fail with err in every thread of this process. */
bool refuse_io_uring(int err)
{
    // Jump counts are relative to the next instruction. On x86-64 the first jump skips the allow
    // and the call number is loaded; on another architecture the call is let through, as the
    // number would mean something else. If the number is that of io_uring_setup, the next
    // instruction returns err, and otherwise it is skipped and the call allowed.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
    // Without privileges the kernel takes a filter only after no_new_privs is set, so the order
    // matters. TSYNC puts the filter on threads that already run. If one of them can't be brought
    // along, the call returns its thread id, which the comparison with 0 also counts as a failure.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// Disabled so that a normal run passes over it: the filter would stay on for all tests after it.
// It is meant to be started by run_refused_child, which sets the variable it needs.
TEST(RefusedRingChild, DISABLED_PortsRunOnThreads)
{
    const char *e = getenv("YVOR_REFUSED_RING_ERRNO");
    ASSERT_NE(e, nullptr);
    // Put on before the first question about the ring and the first port, so that both meet the
    // refusal.
    ASSERT_TRUE(refuse_io_uring(atoi(e))) << strerror(errno);
    EXPECT_FALSE(win32_iocp_ring_available());

    g_autofree char *dir = g_dir_make_tmp("refused-ring-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string p = std::string(dir) + "/f";
    HANDLE h = CreateFileA(p.c_str(), RW, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Makes the port and ties the file to it under key 4 in one call, where port_for takes two.
    HANDLE port = CreateIoCompletionPort(h, nullptr, 4, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(win32_iocp_uses_ring(port));
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // in starts as zeros and out is all 'q', so the comparison at the end can pass only if the
    // read brought the data.
    char out[512], in[512] = {};
    memset(out, 'q', sizeof(out));
    OVERLAPPED wov = {}, rov = {};
    wov.hEvent = ev;
    ASSERT_FALSE(WriteFile(h, out, sizeof(out), nullptr, &wov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // Taking the write's packet before the read starts makes sure that the data is in the file by
    // then.
    Packet pk = dequeue(port);
    EXPECT_TRUE(pk.ok);
    EXPECT_EQ(pk.ov, &wov);
    EXPECT_EQ(pk.key, 4u);
    EXPECT_EQ(WaitForSingleObject(ev, 30000), WAIT_OBJECT_0);
    ASSERT_FALSE(ReadFile(h, in, sizeof(in), nullptr, &rov));
    pk = dequeue(port);
    EXPECT_TRUE(pk.ok);
    EXPECT_EQ(pk.bytes, 512u);
    EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
    CloseHandle(h);
    CloseHandle(port);
    CloseHandle(ev);
    unlink(p.c_str());
    rmdir(dir);
}

} // namespace
