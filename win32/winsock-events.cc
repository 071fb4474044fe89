/*
 * Winsock event selection and socket sets over epoll and poll.
 *
 * Windows records a network event once and then waits for the call that
 * re-enables it; Linux readiness is level-triggered. Signalling a socket's
 * event for as long as the condition holds would keep an event-loop
 * context's notifier signalled while a socket is merely writable, and every
 * blocking poll would return at once. So a monitor thread watches, with
 * one-shot epoll arming, only the conditions of events that are enabled;
 * when one becomes true it is recorded, disabled and the event signalled.
 * The re-enabling calls of win32/winsock.cc come back through
 * winsock_event_reenable, which looks at the socket again (data left after a
 * recv is recorded at once, as on Windows) and re-arms the watch.
 *
 * Every state change happens under one registry lock, so the monitor and the
 * hooks see one order of events per socket. The epoll data carries the
 * descriptor and a generation number, so a report that was on its way while
 * the selection was replaced or cancelled is recognised and dropped.
 */
#include "yvor/osdep.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <unordered_map>

#include "win32/sync.h"
#include "win32/winsock-events.h"

namespace {

struct Selection {
    HANDLE event;
    long mask;
    long recorded;
    long enabled; /* events that may be recorded now */
    int err[FD_MAX_EVENTS];
    uint32_t gen;
    bool in_epoll;
    bool connect_pending; /* a connect is in progress or just finished */
    bool was_connected;
    bool close_done; /* FD_CLOSE happened (recorded or not selected) */
};

struct Registry {
    std::mutex lock;
    std::unordered_map<int, Selection> sel;
    int epfd = -1;
    uint32_t next_gen = 1;
    int count = 0; /* atomic reads by the hooks' fast path */
};

/* Never freed: the monitor thread may still use it while the process exits. */
Registry *registry()
{
    static Registry *reg = new Registry;
    return reg;
}

void *monitor_thread(void *);

void start_monitor(Registry *reg)
{
    static std::once_flag once;
    std::call_once(once, [reg] {
        reg->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (reg->epfd < 0) {
            fprintf(stderr, "winsock: cannot create the event monitor: %s\n", strerror(errno));
            abort();
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        int r = pthread_create(&tid, &attr, monitor_thread, reg);
        pthread_attr_destroy(&attr);
        if (r != 0) {
            fprintf(stderr, "winsock: cannot start the event monitor: %s\n", strerror(r));
            abort();
        }
    });
}

int tcp_state(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) {
        return -1;
    }
    return info.tcpi_state;
}

void arm(Registry *reg, int fd, Selection *s, uint32_t interest)
{
    struct epoll_event ev = {};
    ev.events = interest | EPOLLONESHOT;
    ev.data.u64 = ((uint64_t)s->gen << 32) | (uint32_t)fd;
    int op = s->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(reg->epfd, op, fd, &ev) == 0) {
        s->in_epoll = true;
    }
}

/*
 * Looks at the socket's conditions, records the enabled events whose
 * condition holds, signals the event when anything was recorded and arms the
 * watch for the enabled events whose condition does not hold yet.
 * `hangup_report`: called for a monitor report that carried a hang-up or an
 * error, which epoll repeats whatever is armed; when that records nothing
 * the watch stays off until a hook re-arms it.
 */
void evaluate_locked(Registry *reg, int fd, Selection *s, bool hangup_report)
{
    struct pollfd p = {fd, POLLIN | POLLOUT | POLLPRI | POLLRDHUP, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (p.revents & POLLNVAL)) {
        return;
    }
    short rev = p.revents;
    /* A socket seen connected stays connected, and cannot listen, until it
     * hangs up or fails; while poll reports neither (and no connect was
     * started since), the state queries would only repeat what is known.
     * This is the path of every recv on a busy connection. */
    bool settled = s->was_connected && !s->connect_pending &&
                   !(rev & (POLLHUP | POLLRDHUP | POLLERR));
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    bool connected = true;
    bool connecting = false;
    if (!settled) {
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) < 0) {
            listening = 0;
        }
        struct sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        connected = getpeername(fd, (struct sockaddr *)&peer, &plen) == 0;
        connecting = tcp_state(fd) == 2; /* TCP_SYN_SENT */
    }

    long en = s->enabled & s->mask;
    long got = 0;
    uint32_t interest = 0;

    if (listening) {
        if (en & FD_ACCEPT) {
            if (rev & POLLIN) {
                got |= FD_ACCEPT;
            } else {
                interest |= EPOLLIN;
            }
        }
    } else if (connected) {
        s->was_connected = true;
        if (s->connect_pending) {
            s->connect_pending = false;
            if (en & FD_CONNECT) {
                got |= FD_CONNECT;
                s->err[FD_CONNECT_BIT] = 0;
            }
        }
        bool eof = rev & (POLLRDHUP | POLLHUP);
        /* Without an end of stream, readable means FD_READ whatever the
         * count (an empty datagram too): the count matters only to tell
         * data still to read before the end. */
        int avail = (rev & POLLIN) && !eof ? 1 : 0;
        if ((rev & POLLIN) && eof) {
            if (ioctl(fd, FIONREAD, &avail) < 0) {
                avail = 0;
            }
        }
        if (avail > 0 && (s->mask & FD_READ)) {
            if (en & FD_READ) {
                got |= FD_READ;
            }
        } else if (eof) {
            if (!s->close_done) {
                s->close_done = true;
                if (en & FD_CLOSE) {
                    got |= FD_CLOSE;
                    s->err[FD_CLOSE_BIT] = 0;
                }
            }
        } else if (rev & POLLIN) {
            /* An empty datagram. */
            if (en & FD_READ) {
                got |= FD_READ;
            }
        } else if ((en & FD_READ) || ((en & FD_CLOSE) && !s->close_done)) {
            interest |= EPOLLIN | EPOLLRDHUP;
        }
        if (en & FD_OOB) {
            if (rev & POLLPRI) {
                got |= FD_OOB;
            } else {
                interest |= EPOLLPRI;
            }
        }
        if (en & FD_WRITE) {
            if (rev & POLLOUT) {
                got |= FD_WRITE;
            } else {
                interest |= EPOLLOUT;
            }
        }
    } else if (connecting) {
        s->connect_pending = true;
        if (en & (FD_CONNECT | FD_WRITE)) {
            interest |= EPOLLOUT;
        }
    } else if (s->connect_pending) {
        /* The connect failed. Reading SO_ERROR consumes the error, which
         * is then reported here, as Windows reports it. */
        s->connect_pending = false;
        int soerr = 0;
        optlen = sizeof(soerr);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &optlen);
        if (en & FD_CONNECT) {
            got |= FD_CONNECT;
            s->err[FD_CONNECT_BIT] = wsa_error_from_errno(soerr ? soerr : ECONNREFUSED);
        }
    } else if (s->was_connected && !s->close_done) {
        /* Reset or aborted after it was connected. */
        s->close_done = true;
        if (en & FD_CLOSE) {
            got |= FD_CLOSE;
            s->err[FD_CLOSE_BIT] = WSAECONNRESET;
        }
    }
    /* Otherwise an idle socket: nothing can happen until connect or
     * listen, whose hooks look again. */

    if (got) {
        s->recorded |= got;
        s->enabled &= ~got;
        SetEvent(s->event);
    }
    if (interest && !(hangup_report && !got)) {
        arm(reg, fd, s, interest);
    }
}

void *monitor_thread(void *opaque)
{
    Registry *reg = (Registry *)opaque;
    struct epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(reg->epfd, evs, 64, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "winsock: event monitor: %s\n", strerror(errno));
            abort();
        }
        std::lock_guard<std::mutex> guard(reg->lock);
        for (int i = 0; i < n; i++) {
            int fd = (int)(uint32_t)evs[i].data.u64;
            uint32_t gen = (uint32_t)(evs[i].data.u64 >> 32);
            auto it = reg->sel.find(fd);
            if (it == reg->sel.end() || it->second.gen != gen) {
                continue;
            }
            evaluate_locked(reg, fd, &it->second, evs[i].events & (EPOLLHUP | EPOLLERR));
        }
    }
    return nullptr;
}

void forget_locked(Registry *reg, int fd)
{
    auto it = reg->sel.find(fd);
    if (it == reg->sel.end()) {
        return;
    }
    if (it->second.in_epoll) {
        epoll_ctl(reg->epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
    reg->sel.erase(it);
    __atomic_store_n(&reg->count, (int)reg->sel.size(), __ATOMIC_RELEASE);
}

/* Puts errno back when the scope ends. */
struct ErrnoKeeper {
    int saved;
    explicit ErrnoKeeper(int e) : saved(e) {}
    ~ErrnoKeeper() { errno = saved; }
};

bool is_socket(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

int WSAEventSelect(SOCKET s, HANDLE hEventObject, long lNetworkEvents)
{
    if (s > (SOCKET)INT_MAX || !is_socket((int)s)) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    int fd = (int)s;
    if ((lNetworkEvents & ~(long)FD_ALL_EVENTS) || (lNetworkEvents && !hEventObject)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    Registry *reg = registry();
    if (!lNetworkEvents) {
        std::lock_guard<std::mutex> guard(reg->lock);
        forget_locked(reg, fd);
        return 0;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        WSASetLastError(wsa_error_from_errno(errno));
        return SOCKET_ERROR;
    }
    start_monitor(reg);
    std::lock_guard<std::mutex> guard(reg->lock);
    forget_locked(reg, fd);
    Selection sel = {};
    sel.event = hEventObject;
    sel.mask = lNetworkEvents;
    sel.enabled = FD_ALL_EVENTS;
    sel.gen = reg->next_gen++;
    sel.connect_pending = tcp_state(fd) == 2; /* TCP_SYN_SENT */
    auto it = reg->sel.emplace(fd, sel).first;
    __atomic_store_n(&reg->count, (int)reg->sel.size(), __ATOMIC_RELEASE);
    evaluate_locked(reg, fd, &it->second, false);
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE hEventObject, LPWSANETWORKEVENTS lpNetworkEvents)
{
    if (!lpNetworkEvents) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    memset(lpNetworkEvents, 0, sizeof(*lpNetworkEvents));
    Registry *reg = registry();
    {
        std::lock_guard<std::mutex> guard(reg->lock);
        auto it = reg->sel.find(s > (SOCKET)INT_MAX ? -1 : (int)s);
        if (it != reg->sel.end()) {
            Selection *sel = &it->second;
            lpNetworkEvents->lNetworkEvents = sel->recorded & sel->mask;
            memcpy(lpNetworkEvents->iErrorCode, sel->err, sizeof(sel->err));
            sel->recorded = 0;
            memset(sel->err, 0, sizeof(sel->err));
        }
        /* Reset under the lock, so that a recording of the monitor is
         * either reported here or signals the event again afterwards. */
        if (hEventObject) {
            ResetEvent(hEventObject);
        }
    }
    return 0;
}

void winsock_event_reenable(SOCKET s, long events)
{
    Registry *reg = registry();
    if (__atomic_load_n(&reg->count, __ATOMIC_ACQUIRE) == 0 || s > (SOCKET)INT_MAX) {
        return;
    }
    int fd = (int)s;
    int saved_errno = errno; /* the caller reports its own call's error */
    std::lock_guard<std::mutex> guard(reg->lock);
    auto it = reg->sel.find(fd);
    if (it == reg->sel.end()) {
        return;
    }
    ErrnoKeeper keep(saved_errno);
    Selection *sel = &it->second;
    if (events & FD_CONNECT) {
        sel->connect_pending = true;
    }
    sel->enabled |= events;
    evaluate_locked(reg, fd, sel, false);
}

void winsock_event_forget(SOCKET s)
{
    Registry *reg = registry();
    if (__atomic_load_n(&reg->count, __ATOMIC_ACQUIRE) == 0 || s > (SOCKET)INT_MAX) {
        return;
    }
    ErrnoKeeper keep(errno);
    std::lock_guard<std::mutex> guard(reg->lock);
    forget_locked(reg, (int)s);
}

namespace winsock {

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const struct timeval *timeout)
{
    (void)nfds;
    fd_set *sets[3] = {readfds, writefds, exceptfds};
    struct pollfd pfds[3 * WIN_FD_SETSIZE];
    unsigned n = 0;
    static const short want[3] = {POLLIN | POLLRDHUP, POLLOUT, POLLPRI};
    for (int k = 0; k < 3; k++) {
        if (!sets[k]) {
            continue;
        }
        for (unsigned i = 0; i < sets[k]->fd_count && i < WIN_FD_SETSIZE; i++) {
            SOCKET so = sets[k]->fd_array[i];
            if (so > (SOCKET)INT_MAX) {
                WSASetLastError(WSAENOTSOCK);
                return SOCKET_ERROR;
            }
            unsigned j = 0;
            while (j < n && pfds[j].fd != (int)so) {
                j++;
            }
            if (j == n) {
                pfds[n].fd = (int)so;
                pfds[n].events = 0;
                pfds[n].revents = 0;
                n++;
            }
            pfds[j].events |= want[k];
        }
    }
    if (n == 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }

    int64_t limit_ms = -1;
    if (timeout) {
        limit_ms = (int64_t)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc;
    for (;;) {
        int wait_ms = -1;
        if (limit_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t spent = (now.tv_sec - start.tv_sec) * 1000 +
                            (now.tv_nsec - start.tv_nsec) / 1000000;
            int64_t left = limit_ms - spent;
            wait_ms = left <= 0 ? 0 : (int)MIN(left, (int64_t)INT_MAX);
        }
        rc = poll(pfds, n, wait_ms);
        if (rc >= 0 || errno != EINTR) {
            break;
        }
    }
    if (rc < 0) {
        WSASetLastError(wsa_error_from_errno(errno));
        return SOCKET_ERROR;
    }
    for (unsigned j = 0; j < n; j++) {
        if (pfds[j].revents & POLLNVAL) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
    }

    /* A socket that failed or hung up is readable and writable (the next
     * call reports the condition); a failed connect is also exceptional. */
    static const short ready[3] = {POLLIN | POLLRDHUP | POLLHUP | POLLERR,
                                   POLLOUT | POLLERR | POLLHUP, POLLPRI | POLLERR};
    int total = 0;
    for (int k = 0; k < 3; k++) {
        if (!sets[k]) {
            continue;
        }
        unsigned out = 0;
        for (unsigned i = 0; i < sets[k]->fd_count && i < WIN_FD_SETSIZE; i++) {
            SOCKET so = sets[k]->fd_array[i];
            unsigned j = 0;
            while (pfds[j].fd != (int)so) {
                j++;
            }
            if (pfds[j].revents & ready[k]) {
                sets[k]->fd_array[out++] = so;
            }
        }
        sets[k]->fd_count = out;
        total += (int)out;
    }
    return total;
}

} // namespace winsock
