/*
 * Scope guards for function bodies: a clean-up that runs when the scope
 * ends, and holders of the library's locks for the length of a scope.
 *
 * For locals only: records that C-style code allocates, copies or frees
 * never hold one. None of them can be copied or moved.
 */
#ifndef YVOR_SCOPE_H
#define YVOR_SCOPE_H

#include <utility>

#include "block/aio.h"
#include "yvor/coroutine.h"
#include "yvor/thread.h"

/*
 * Runs fn when the scope ends, on every road out of it, unless release()
 * was called first (ownership handed on). The clean-up runs where the
 * scope ends: in a coroutine_fn it may yield if fn does.
 *
 *     auto free_buf = yvor_scope_exit([&] { g_free(buf); });
 */
template <typename F> class [[nodiscard]] YvorScopeExit {
public:
    explicit YvorScopeExit(F fn) : fn_(std::move(fn)) {}
    ~YvorScopeExit()
    {
        if (armed_) {
            fn_();
        }
    }
    YvorScopeExit(const YvorScopeExit &) = delete;
    YvorScopeExit &operator=(const YvorScopeExit &) = delete;

    /* The clean-up will not run. */
    void release() { armed_ = false; }

private:
    F fn_;
    bool armed_ = true;
};

template <typename F> [[nodiscard]] static inline YvorScopeExit<F> yvor_scope_exit(F fn)
{
    return YvorScopeExit<F>(std::move(fn));
}

/*
 * Holds a YvorMutex from construction to the end of the scope. The trace
 * lines of the lock and the unlock name the place of the guard.
 * Thread: any; the guard is released by the thread that took it.
 */
class [[nodiscard]] YvorMutexGuard {
public:
    /* The default arguments take the caller's position (GCC and clang). */
    explicit YvorMutexGuard(YvorMutex *mutex, const char *file = __builtin_FILE(),
                            int line = __builtin_LINE())
        : mutex_(mutex), file_(file), line_(line)
    {
        yvor_mutex_lock_impl(mutex_, file_, line_);
    }
    ~YvorMutexGuard() { yvor_mutex_unlock_impl(mutex_, file_, line_); }
    YvorMutexGuard(const YvorMutexGuard &) = delete;
    YvorMutexGuard &operator=(const YvorMutexGuard &) = delete;

private:
    YvorMutex *mutex_;
    const char *file_;
    int line_;
};

/* Holds a YvorRecMutex from construction to the end of the scope. */
class [[nodiscard]] YvorRecMutexGuard {
public:
    explicit YvorRecMutexGuard(YvorRecMutex *mutex) : mutex_(mutex)
    {
        yvor_rec_mutex_lock(mutex_);
    }
    ~YvorRecMutexGuard() { yvor_rec_mutex_unlock(mutex_); }
    YvorRecMutexGuard(const YvorRecMutexGuard &) = delete;
    YvorRecMutexGuard &operator=(const YvorRecMutexGuard &) = delete;

private:
    YvorRecMutex *mutex_;
};

/*
 * Holds a CoMutex from construction to the end of the scope.
 * Coroutine: the constructor may yield; the destructor hands the mutex to
 * the first waiter.
 */
class [[nodiscard]] CoMutexGuard {
public:
    explicit coroutine_fn CoMutexGuard(CoMutex *mutex) : mutex_(mutex)
    {
        yvor_co_mutex_lock(mutex_);
    }
    coroutine_fn ~CoMutexGuard() { yvor_co_mutex_unlock(mutex_); }
    CoMutexGuard(const CoMutexGuard &) = delete;
    CoMutexGuard &operator=(const CoMutexGuard &) = delete;

private:
    CoMutex *mutex_;
};

/* Holds an AioContext (aio_context_acquire) to the end of the scope. */
class [[nodiscard]] AioContextGuard {
public:
    explicit AioContextGuard(AioContext *ctx) : ctx_(ctx) { aio_context_acquire(ctx_); }
    ~AioContextGuard() { aio_context_release(ctx_); }
    AioContextGuard(const AioContextGuard &) = delete;
    AioContextGuard &operator=(const AioContextGuard &) = delete;

private:
    AioContext *ctx_;
};

#endif /* YVOR_SCOPE_H */
