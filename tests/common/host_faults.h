/*
 * Faults in the host calls under the platform layer's file services: a
 * scope that replaces the slots of win32_host with wrappers that count
 * every call, can fail the Nth call of chosen kinds with a chosen errno,
 * shorten the Nth transfer, and record the kinds in order. The table is
 * put back when the scope ends. Header-only, for any test program.
 *
 * Thread rules: one scope at a time per process; arm it only while no file
 * call runs (the wrappers themselves may run on any thread).
 */
#ifndef TESTS_COMMON_HOST_FAULTS_H
#define TESTS_COMMON_HOST_FAULTS_H

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "win32/hostcall.h"

namespace hostfault {

enum Call : unsigned {
    OPEN,
    PREAD,
    PWRITE,
    PREADV,
    PWRITEV,
    FSYNC,
    FDATASYNC,
    FTRUNCATE,
    FALLOCATE,
    FSTAT,
    UNLINK,
    CALL_KINDS,
};

constexpr unsigned bit(Call c)
{
    return 1u << c;
}
constexpr unsigned ALL_CALLS = (1u << CALL_KINDS) - 1;
constexpr unsigned TRANSFERS = bit(PREAD) | bit(PWRITE) | bit(PREADV) | bit(PWRITEV);
constexpr unsigned WRITES = bit(PWRITE) | bit(PWRITEV);

inline const char *call_name(Call c)
{
    static const char *const names[CALL_KINDS] = {"open",      "pread",     "pwrite", "preadv",
                                                  "pwritev",   "fsync",     "fdatasync",
                                                  "ftruncate", "fallocate", "fstat",  "unlink"};
    return c < CALL_KINDS ? names[c] : "?";
}

struct State {
    std::atomic<unsigned> mask{0};    /* kinds counted towards nth */
    std::atomic<long> nth{0};         /* 1-based; 0: nothing planned */
    std::atomic<long> seen{0};        /* calls of `mask` kinds so far */
    std::atomic<int> err{0};          /* errno of the failure; 0: shorten instead */
    std::atomic<bool> fill_dir{false}; /* a failed fstat leaves a folder's mode behind */
    std::atomic<long> fired{0};       /* failures (or shortenings) done */
    std::atomic<long> count[CALL_KINDS] = {};
    std::mutex log_lock;
    bool recording = false;
    std::vector<Call> log;
    Win32HostCalls saved = {};
};

inline State &state()
{
    static State s;
    return s;
}

/* Whether this call of kind c is the planned one. */
inline bool hit(Call c)
{
    State &s = state();
    s.count[c].fetch_add(1);
    if (s.recording) {
        std::lock_guard<std::mutex> guard(s.log_lock);
        s.log.push_back(c);
    }
    if (!(s.mask.load() & bit(c))) {
        return false;
    }
    long n = s.seen.fetch_add(1) + 1;
    if (n != s.nth.load()) {
        return false;
    }
    s.fired.fetch_add(1);
    return true;
}

/* The planned failure: -1 with errno. */
inline int fail()
{
    errno = state().err.load();
    return -1;
}

/* Half of len, at least 1 byte. */
inline size_t shortened(size_t len)
{
    return len > 1 ? len / 2 : len;
}

inline int w_open(const char *p, int f, mode_t m)
{
    return hit(OPEN) ? fail() : state().saved.open(p, f, m);
}
inline ssize_t w_pread(int fd, void *b, size_t l, off_t o)
{
    if (hit(PREAD)) {
        return state().err ? fail() : state().saved.pread(fd, b, shortened(l), o);
    }
    return state().saved.pread(fd, b, l, o);
}
inline ssize_t w_pwrite(int fd, const void *b, size_t l, off_t o)
{
    if (hit(PWRITE)) {
        return state().err ? fail() : state().saved.pwrite(fd, b, shortened(l), o);
    }
    return state().saved.pwrite(fd, b, l, o);
}
/* The vector form shortened: only its first element, shortened. */
inline ssize_t w_preadv(int fd, const struct iovec *v, int n, off_t o)
{
    if (hit(PREADV)) {
        return state().err ? fail() : state().saved.pread(fd, v[0].iov_base, shortened(v[0].iov_len), o);
    }
    return state().saved.preadv(fd, v, n, o);
}
inline ssize_t w_pwritev(int fd, const struct iovec *v, int n, off_t o)
{
    if (hit(PWRITEV)) {
        return state().err ? fail()
                           : state().saved.pwrite(fd, v[0].iov_base, shortened(v[0].iov_len), o);
    }
    return state().saved.pwritev(fd, v, n, o);
}
inline int w_fsync(int fd)
{
    return hit(FSYNC) ? fail() : state().saved.fsync(fd);
}
inline int w_fdatasync(int fd)
{
    return hit(FDATASYNC) ? fail() : state().saved.fdatasync(fd);
}
inline int w_ftruncate(int fd, off_t l)
{
    return hit(FTRUNCATE) ? fail() : state().saved.ftruncate(fd, l);
}
inline int w_fallocate(int fd, int m, off_t o, off_t l)
{
    return hit(FALLOCATE) ? fail() : state().saved.fallocate(fd, m, o, l);
}
inline int w_fstat(int fd, struct stat *st)
{
    if (hit(FSTAT)) {
        if (state().fill_dir) {
            st->st_mode = S_IFDIR | 0755; /* what a careless caller would read */
        }
        return fail();
    }
    return state().saved.fstat(fd, st);
}
inline int w_unlink(const char *p)
{
    return hit(UNLINK) ? fail() : state().saved.unlink(p);
}

/* Wraps every slot of the table for the scope; nothing fails until armed. */
class Scope {
public:
    explicit Scope(bool record = false)
    {
        State &s = state();
        s.saved = win32_host;
        reset();
        s.recording = record;
        s.log.clear();
        win32_host = Win32HostCalls{
            .open = w_open,
            .pread = w_pread,
            .pwrite = w_pwrite,
            .preadv = w_preadv,
            .pwritev = w_pwritev,
            .fsync = w_fsync,
            .fdatasync = w_fdatasync,
            .ftruncate = w_ftruncate,
            .fallocate = w_fallocate,
            .fstat = w_fstat,
            .unlink = w_unlink,
        };
    }
    ~Scope()
    {
        win32_host = state().saved;
        state().recording = false;
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    /* The nth (1-based) call of the kinds in mask, counted from now, fails
     * with err (0: a transfer moves only half of what it was asked). */
    void fail_nth(unsigned mask, long nth, int err, bool fill_dir = false)
    {
        State &s = state();
        s.mask = 0;
        s.seen = 0;
        s.fired = 0;
        s.err = err;
        s.fill_dir = fill_dir;
        s.nth = nth;
        s.mask = mask;
    }
    /* Nothing planned; counts and log start again. */
    void reset()
    {
        State &s = state();
        s.mask = 0;
        s.nth = 0;
        s.seen = 0;
        s.fired = 0;
        s.err = 0;
        s.fill_dir = false;
        for (auto &c : s.count) {
            c = 0;
        }
        std::lock_guard<std::mutex> guard(s.log_lock);
        s.log.clear();
    }
    /* Whether the planned call came. */
    bool fired() const { return state().fired.load() > 0; }
    /* Calls of kind c since the scope began or reset. */
    long calls(Call c) const { return state().count[c].load(); }
    /* Calls of the kinds in mask since the plan was armed. */
    long seen() const { return state().seen.load(); }
    std::vector<Call> log() const
    {
        std::lock_guard<std::mutex> guard(state().log_lock);
        return state().log;
    }
};

} // namespace hostfault

#endif /* TESTS_COMMON_HOST_FAULTS_H */
