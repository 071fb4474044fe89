/*
 * Handlers and the poll step of an event-loop context.
 *
 * Event notifiers (manual-reset events, signalled while their descriptor
 * polls readable) and the sockets of socket handlers are waited for
 * together: aio_poll polls their descriptors in one wait, and the glib
 * source carries a poll record for each. A socket's readiness thus reaches
 * the waiting thread directly; routing it through an event selection would
 * cost a wake-up of the selection's monitor thread and a second one for the
 * event it then sets. Readiness is what select would say (also what
 * aio_prepare asks of select for glib's prepare step). Network events that
 * other code selected onto the context's own notifier (yvor_fd_register)
 * are enumerated when that notifier wakes the poll, which resets it and
 * counts as progress.
 *
 * The handler list is walked under a walker count of list_lock; changes take
 * the counter's mutex. A handler removed while a walker is inside is only
 * marked deleted and skipped by every step; the walker that finds itself
 * alone frees it.
 */
#include "yvor/osdep.h"

#include <poll.h>

#include "aio-internal.h"
#include "block/aio.h"
#include "win32/windows.h"
#include "win32/winsock-events.h"

static AioHandler *first_handler(AioContext *ctx)
{
    return __atomic_load_n(&ctx->aio_handlers, __ATOMIC_ACQUIRE);
}

static AioHandler *next_handler(AioHandler *node)
{
    return __atomic_load_n(&node->node_next, __ATOMIC_ACQUIRE);
}

static bool is_deleted(AioHandler *node)
{
    return __atomic_load_n(&node->deleted, __ATOMIC_ACQUIRE) != 0;
}

/* Links a complete handler at the head. The caller holds the mutex. */
static void link_handler(AioContext *ctx, AioHandler *node)
{
    AioHandler *head = ctx->aio_handlers;
    node->node_next = head;
    node->node_prev = &ctx->aio_handlers;
    if (head) {
        head->node_prev = &node->node_next;
    }
    __atomic_store_n(&ctx->aio_handlers, node, __ATOMIC_RELEASE);
}

/* The caller holds the mutex and no walker is inside. */
static void unlink_handler(AioHandler *node)
{
    if (node->node_next) {
        node->node_next->node_prev = node->node_prev;
    }
    __atomic_store_n(node->node_prev, node->node_next, __ATOMIC_RELEASE);
    g_free(node);
}

/* Removes a handler, or marks it when a walker is inside. The caller holds
 * the mutex. */
static void remove_handler(AioContext *ctx, AioHandler *node)
{
    if (yvor_lockcnt_count(&ctx->list_lock)) {
        __atomic_store_n(&node->deleted, 1, __ATOMIC_RELEASE);
        node->pfd.revents = 0;
    } else {
        unlink_handler(node);
    }
}

static bool is_socket_handler(AioHandler *node)
{
    return node->io_read || node->io_write;
}

/* A socket's poll result as select reads it: failed or hung up means
 * readable and writable (the next call reports the condition). */
static bool socket_in(unsigned revents)
{
    return revents & (G_IO_IN | G_IO_HUP | G_IO_ERR);
}

static bool socket_out(unsigned revents)
{
    return revents & (G_IO_OUT | G_IO_HUP | G_IO_ERR);
}

void aio_set_fd_handler(AioContext *ctx, int fd, bool is_external, IOHandler *io_read,
                        IOHandler *io_write, AioPollFn *io_poll, void *opaque)
{
    (void)io_poll;
    yvor_lockcnt_lock(&ctx->list_lock);
    AioHandler *node;
    for (node = ctx->aio_handlers; node; node = node->node_next) {
        if (node->pfd.fd == fd && !node->deleted && !node->io_notify) {
            break;
        }
    }

    if (!io_read && !io_write) {
        if (node) {
            /* Nobody enumerates this socket's events any more; left
             * selected, they would keep the notifier signalled. */
            WSAEventSelect((SOCKET)fd, nullptr, 0);
            if (!g_source_is_destroyed(&ctx->source)) {
                g_source_remove_poll(&ctx->source, &node->pfd);
            }
            remove_handler(ctx, node);
        }
    } else {
        bool added = !node;
        if (added) {
            node = g_new0(AioHandler, 1);
            node->pfd.fd = fd;
        }
        node->e = &ctx->notifier;
        node->opaque = opaque;
        node->io_read = io_read;
        node->io_write = io_write;
        node->is_external = is_external;
        node->pfd.events = (gushort)((io_read ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) |
                                     (io_write ? G_IO_OUT | G_IO_ERR : 0));
        if (added) {
            link_handler(ctx, node);
            g_source_add_poll(&ctx->source, &node->pfd);
        }
        /* The poll takes this socket's readiness from its descriptor: an
         * earlier selection would only set the notifier for nothing. The
         * socket becomes non-blocking, as selecting it would make it. */
        WSAEventSelect((SOCKET)fd, nullptr, 0);
        unsigned long nonblocking = 1;
        ioctlsocket((SOCKET)fd, FIONBIO, &nonblocking);
    }
    yvor_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_fd_poll(AioContext *ctx, int fd, IOHandler *io_poll_begin, IOHandler *io_poll_end)
{
    (void)ctx;
    (void)fd;
    (void)io_poll_begin;
    (void)io_poll_end;
}

void aio_set_event_notifier(AioContext *ctx, EventNotifier *e, bool is_external,
                            EventNotifierHandler *io_notify, AioPollFn *io_poll)
{
    (void)io_poll;
    yvor_lockcnt_lock(&ctx->list_lock);
    AioHandler *node;
    int live = 0;
    for (node = ctx->aio_handlers; node; node = node->node_next) {
        if (!node->deleted && node->io_notify) {
            if (node->e == e) {
                break;
            }
            live++;
        }
    }

    if (!io_notify) {
        if (node) {
            /* A source destroyed by its glib context has no polls left. */
            if (!g_source_is_destroyed(&ctx->source)) {
                g_source_remove_poll(&ctx->source, &node->pfd);
            }
            remove_handler(ctx, node);
        }
    } else if (node) {
        node->io_notify = io_notify;
    } else {
        /* One wait takes at most 64 handles; a context is not meant to
         * carry more notifiers than one wait can watch. */
        if (live >= MAXIMUM_WAIT_OBJECTS) {
            fprintf(stderr, "aio_set_event_notifier: more than %d event notifiers "
                            "in one context\n", MAXIMUM_WAIT_OBJECTS);
            abort();
        }
        node = g_new0(AioHandler, 1);
        node->e = e;
        node->pfd.fd = win32_handle_poll_fd(event_notifier_get_handle(e));
        node->pfd.events = G_IO_IN;
        node->is_external = is_external;
        node->io_notify = io_notify;
        link_handler(ctx, node);
        g_source_add_poll(&ctx->source, &node->pfd);
    }
    yvor_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *e,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end)
{
    (void)ctx;
    (void)e;
    (void)io_poll_begin;
    (void)io_poll_end;
}

void aio_free_deleted_handlers(AioContext *ctx)
{
    yvor_lockcnt_lock(&ctx->list_lock);
    yvor_assert(yvor_lockcnt_count(&ctx->list_lock) == 0);
    AioHandler *next;
    for (AioHandler *node = ctx->aio_handlers; node; node = next) {
        next = node->node_next;
        if (node->deleted) {
            unlink_handler(node);
        }
    }
    yvor_lockcnt_unlock(&ctx->list_lock);
}

bool aio_prepare(AioContext *ctx)
{
    static const struct timeval tv0 = {0, 0};
    winsock::fd_set rfds, wfds;
    winsock::fd_zero(&rfds);
    winsock::fd_zero(&wfds);
    bool have_select_revents = false;

    yvor_lockcnt_inc(&ctx->list_lock);
    for (AioHandler *node = first_handler(ctx); node; node = next_handler(node)) {
        if (is_deleted(node)) {
            continue;
        }
        if (node->io_read) {
            winsock::fd_set_add((SOCKET)node->pfd.fd, &rfds);
        }
        if (node->io_write) {
            winsock::fd_set_add((SOCKET)node->pfd.fd, &wfds);
        }
    }
    /* select fails on empty sets: then nothing is ready. */
    if ((rfds.fd_count || wfds.fd_count) &&
        winsock::select(0, &rfds, &wfds, nullptr, &tv0) > 0) {
        for (AioHandler *node = first_handler(ctx); node; node = next_handler(node)) {
            if (is_deleted(node) || !is_socket_handler(node)) {
                continue;
            }
            node->pfd.revents = 0;
            if (winsock::fd_isset((SOCKET)node->pfd.fd, &rfds)) {
                node->pfd.revents |= G_IO_IN;
            }
            if (winsock::fd_isset((SOCKET)node->pfd.fd, &wfds)) {
                node->pfd.revents |= G_IO_OUT;
            }
            if (node->pfd.revents) {
                have_select_revents = true;
            }
        }
    }
    yvor_lockcnt_dec(&ctx->list_lock);
    return have_select_revents;
}

bool aio_pending(AioContext *ctx)
{
    bool result = false;
    yvor_lockcnt_inc(&ctx->list_lock);
    for (AioHandler *node = first_handler(ctx); node; node = next_handler(node)) {
        if (is_deleted(node)) {
            continue;
        }
        unsigned revents = node->pfd.revents;
        if (revents && node->io_notify) {
            result = true;
            break;
        }
        if (socket_in(revents) && node->io_read) {
            result = true;
            break;
        }
        if (socket_out(revents) && node->io_write) {
            result = true;
            break;
        }
    }
    yvor_lockcnt_dec(&ctx->list_lock);
    return result;
}

/* Calls the handlers that are ready or whose notifier's handle is `event`
 * (INVALID_HANDLE_VALUE: none). With `own_reset`, the caller has just reset
 * the context's own notifier, whose handler then has nothing left to do.
 * The caller holds a walker count. */
static bool aio_dispatch_handlers(AioContext *ctx, HANDLE event, bool own_reset = false)
{
    bool progress = false;
    HANDLE own = event_notifier_get_handle(&ctx->notifier);
    AioHandler *tmp;
    for (AioHandler *node = first_handler(ctx); node; node = tmp) {
        tmp = next_handler(node);
        unsigned revents = node->pfd.revents;

        if (!is_deleted(node) && node->io_notify &&
            (revents || event_notifier_get_handle(node->e) == event)) {
            node->pfd.revents = 0;
            if (node->e != &ctx->notifier) {
                node->io_notify(node->e);
                progress = true;
            } else if (!own_reset) {
                node->io_notify(node->e);
            }
        }

        if (!is_deleted(node) && is_socket_handler(node)) {
            node->pfd.revents = 0;
            if (socket_in(revents) && node->io_read) {
                node->io_read(node->opaque);
                progress = true;
            }
            /* The read handler may have removed the handler. */
            if (socket_out(revents) && !is_deleted(node) && node->io_write) {
                node->io_write(node->opaque);
                progress = true;
            }
            if (event == own && !is_deleted(node)) {
                WSANETWORKEVENTS ev;
                if (WSAEnumNetworkEvents((SOCKET)node->pfd.fd, event, &ev) == 0 &&
                    ev.lNetworkEvents) {
                    progress = true;
                }
            }
        }

        if (is_deleted(node) && yvor_lockcnt_dec_if_lock(&ctx->list_lock)) {
            unlink_handler(node);
            yvor_lockcnt_inc_and_unlock(&ctx->list_lock);
        }
    }
    return progress;
}

void aio_dispatch(AioContext *ctx)
{
    yvor_lockcnt_inc(&ctx->list_lock);
    aio_bh_poll(ctx);
    aio_dispatch_handlers(ctx, INVALID_HANDLE_VALUE);
    yvor_lockcnt_dec(&ctx->list_lock);
    timerlistgroup_run_timers(&ctx->tlg);
}

static bool node_waitable(AioContext *ctx, AioHandler *node)
{
    return !is_deleted(node) && node->io_notify &&
           (!node->is_external ||
            __atomic_load_n(&ctx->external_disable_cnt, __ATOMIC_SEQ_CST) == 0);
}

/*
 * The spin of a blocking poll before it sleeps: true when work is there (a
 * bottom half was scheduled or a notifier set meanwhile, or something is due
 * now), and the poll need not wait. Otherwise *sleep_from is when the spin
 * ended. When a look at the notifiers' levels ended it, those levels are
 * left in `levels` / *nlevels_out (else *nlevels_out is 0).
 *
 * While it spins, notify_me does not count this poll, so a schedule from
 * another thread only marks its bottom half, which the spin sees; a schedule
 * after the spin has given up finds notify_me raised (below) or is seen by
 * the time-out computation that follows the raise, as in aio_notify.
 */
/* How long a spin with notifiers to watch runs between looks at their
 * levels. */
constexpr int64_t SPIN_LEVEL_SLICE_NS = 10000;

static bool aio_poll_spin(AioContext *ctx, int64_t *sleep_from, struct pollfd *levels,
                          nfds_t *nlevels_out)
{
    *nlevels_out = 0;
    int64_t timeout = aio_compute_timeout(ctx);
    if (timeout == 0) {
        return true;
    }
    int64_t limit = yvor_spin_budget(&ctx->spin);
    if (limit <= 0) {
        *sleep_from = yvor_spin_now_ns();
        return false;
    }
    if (timeout > 0 && timeout < limit) {
        limit = timeout; /* a timer is due before the spin would end */
    }

    /* The notifiers' set counts: a notifier set during the spin (a
     * completion of overlapped I/O, say) ends it too. A change only, not
     * the level: one already set is found by the poll itself. The entries
     * are held so that the counts stay valid. */
    const int own_fd = win32_handle_poll_fd(event_notifier_get_handle(&ctx->notifier));
    Win32Handle *held[MAXIMUM_WAIT_OBJECTS];
    const uint32_t *seqs[MAXIMUM_WAIT_OBJECTS];
    uint32_t seen[MAXIMUM_WAIT_OBJECTS];
    unsigned n = 0;
    for (AioHandler *node = first_handler(ctx); node && n < MAXIMUM_WAIT_OBJECTS;
         node = next_handler(node)) {
        if (!node_waitable(ctx, node)) {
            continue;
        }
        Win32Handle *e = win32_handle_get(event_notifier_get_handle(node->e),
                                          WIN32_HANDLE_KIND_EVENT);
        if (!e) {
            continue;
        }
        held[n] = e;
        seqs[n] = win32_event_set_seq(e);
        seen[n] = __atomic_load_n(seqs[n], __ATOMIC_ACQUIRE);
        n++;
    }
    auto in_memory = [&] {
        if (aio_bh_work_pending(ctx)) {
            return true;
        }
        for (unsigned i = 0; i < n; i++) {
            if (__atomic_load_n(seqs[i], __ATOMIC_ACQUIRE) != seen[i]) {
                return true;
            }
        }
        return false;
    };
    /* The kernel sets some notifiers itself (the event of a completion
     * ring), which no count shows, and one may already be set before the
     * spin starts. So with notifiers to watch the spin runs in slices and
     * looks at their levels, without waiting, before each slice. */
    nfds_t nlevels = 0;
    for (unsigned i = 0; i < n; i++) {
        /* The context's own notifier only wakes the wait: what it announces
         * (a bottom half) is seen in memory, and the wait consumes it. */
        if (held[i]->fd != own_fd) {
            levels[nlevels++] = {.fd = held[i]->fd, .events = POLLIN, .revents = 0};
        }
    }
    const int64_t slice = nlevels ? MIN(limit, (int64_t)SPIN_LEVEL_SLICE_NS) : limit;
    const int64_t start = yvor_spin_now_ns();
    bool found = false;
    for (;;) {
        if (nlevels && poll(levels, nlevels, 0) > 0) {
            found = true;
            *nlevels_out = nlevels;
            break;
        }
        const int64_t left = limit - (yvor_spin_now_ns() - start);
        if (left <= 0) {
            break;
        }
        found = yvor_spin_until(MIN(slice, left), in_memory);
        if (found) {
            break;
        }
    }
    for (unsigned i = 0; i < n; i++) {
        win32_handle_put(held[i]);
    }
    if (found) {
        yvor_spin_found(&ctx->spin);
        return true;
    }
    *sleep_from = yvor_spin_now_ns();
    return false;
}

/*
 * Fills the revents of `pfds` from the levels that ended the spin, when
 * these cover every descriptor there except the context's own notifier
 * (which, as when it is alone, the next poll finds still signalled) and
 * none was invalid. *ready is then the count of ready descriptors.
 */
static bool reuse_levels(AioContext *ctx, struct pollfd *pfds, unsigned count,
                         const struct pollfd *levels, nfds_t nlevels, int *ready)
{
    if (!nlevels) {
        return false;
    }
    const int own_fd = win32_handle_poll_fd(event_notifier_get_handle(&ctx->notifier));
    int n = 0;
    for (unsigned i = 0; i < count; i++) {
        pfds[i].revents = 0;
        if (pfds[i].fd == own_fd) {
            continue;
        }
        nfds_t j = 0;
        while (j < nlevels && levels[j].fd != pfds[i].fd) {
            j++;
        }
        if (j == nlevels || pfds[i].events != POLLIN || (levels[j].revents & POLLNVAL)) {
            return false;
        }
        pfds[i].revents = levels[j].revents;
        n += pfds[i].revents != 0;
    }
    *ready = n;
    return true;
}

/* Poll events of a handler's descriptor. */
static short handler_poll_events(AioHandler *node)
{
    if (node->io_notify) {
        return POLLIN;
    }
    return (short)((node->io_read ? POLLIN | POLLRDHUP : 0) | (node->io_write ? POLLOUT : 0));
}

/* A handler's readiness from its poll result, as select would report it: a
 * socket that failed or hung up is readable and writable (the next call
 * reports the condition). */
static gushort handler_revents(AioHandler *node, short revents)
{
    if (node->io_notify) {
        return (revents & (POLLIN | POLLERR | POLLHUP)) ? G_IO_IN : 0;
    }
    gushort r = 0;
    if (node->io_read && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        r |= G_IO_IN;
    }
    if (node->io_write && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        r |= G_IO_OUT;
    }
    return r;
}

/*
 * One step: spin, then one poll over the notifiers and the sockets of the
 * handlers; every handler found ready is dispatched in one pass (the same
 * handlers that a wait per signalled handle, after a select, would reach),
 * and the sockets' readiness comes from the same poll, so that it costs no
 * hop through an event selection's monitor thread.
 */
bool aio_poll(AioContext *ctx, bool blocking)
{
    struct pollfd pfds[2 * MAXIMUM_WAIT_OBJECTS];
    AioHandler *nodes[2 * MAXIMUM_WAIT_OBJECTS];
    struct pollfd levels[MAXIMUM_WAIT_OBJECTS];
    nfds_t nlevels = 0;
    bool progress = false;

    yvor_lockcnt_inc(&ctx->list_lock);

    int64_t sleep_from = -1;
    bool spun = false;
    if (blocking && aio_poll_spin(ctx, &sleep_from, levels, &nlevels)) {
        blocking = false;
        spun = true;
    }
    /* From here on, notifications set the event (see aio_notify). */
    if (blocking) {
        __atomic_fetch_add(&ctx->notify_me, 2u, __ATOMIC_SEQ_CST);
    }

    unsigned count = 0, notifiers = 0, sockets = 0;
    for (AioHandler *node = first_handler(ctx); node; node = next_handler(node)) {
        bool wait = node->io_notify ? node_waitable(ctx, node)
                                    : !is_deleted(node) && is_socket_handler(node);
        /* Bounded by aio_set_event_notifier, and for sockets by what one
         * select could watch. */
        if (!wait || (node->io_notify ? notifiers >= MAXIMUM_WAIT_OBJECTS
                                      : sockets >= WIN_FD_SETSIZE)) {
            continue;
        }
        node->io_notify ? notifiers++ : sockets++;
        pfds[count].fd = node->pfd.fd;
        pfds[count].events = handler_poll_events(node);
        pfds[count].revents = 0;
        nodes[count++] = node;
    }
    /* The context's own notifier is always there. */
    yvor_assert(notifiers > 0);

    int ready = 0;
    if (spun && count > 1 && reuse_levels(ctx, pfds, count, levels, nlevels, &ready)) {
        /* The spin has just polled every descriptor but the own notifier:
         * its result stands for this poll, and the system call is spared. */
    } else if (spun && aio_bh_work_pending(ctx) &&
               yvor_spin_now_ns() - ctx->fds_polled_ns < SPIN_LEVEL_SLICE_NS) {
        /* Bottom halves to run and the descriptors looked at a moment ago:
         * what they signal keeps them signalled for the next poll, at most
         * a slice later while bottom halves keep coming. */
    } else if (!(spun && count == 1)) {
        /* (With the spin's work found and only the own notifier to look
         * at, the system call is spared: whatever signalled the notifier
         * keeps it signalled for the next poll.) */
        for (;;) {
            int timeout = 0;
            if (blocking) {
                timeout = yvor_timeout_ns_to_ms(aio_compute_timeout(ctx));
            }
            ready = poll(pfds, count, timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            /* A descriptor closed under its handler is no readiness: leave
             * it out, so that a blocking poll still waits for the others
             * (as the waits and select this replaces did). */
            unsigned kept = 0;
            int invalid = 0;
            for (unsigned i = 0; i < count; i++) {
                if (pfds[i].revents & POLLNVAL) {
                    invalid++;
                    continue;
                }
                pfds[kept] = pfds[i];
                nodes[kept++] = nodes[i];
            }
            count = kept;
            ready -= invalid;
            if (!invalid || ready > 0 || !blocking || count == 0) {
                break;
            }
        }
        /* Only a bad array fails the poll. */
        yvor_assert(ready >= 0);
        ctx->fds_polled_ns = yvor_spin_now_ns();
    }
    if (blocking) {
        __atomic_fetch_sub(&ctx->notify_me, 2u, __ATOMIC_SEQ_CST);
        if (sleep_from >= 0) {
            yvor_spin_slept(&ctx->spin, yvor_spin_now_ns() - sleep_from);
        }
    }

    /* Only this thread clears `notified`: when it is set, the accept below
     * resets the event, and the own notifier's handler has nothing left to
     * do for it. */
    bool own_reset = __atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST);
    aio_notify_accept(ctx);
    progress |= aio_bh_poll(ctx) != 0;

    HANDLE event = INVALID_HANDLE_VALUE;
    for (unsigned i = 0; ready > 0 && i < count; i++) {
        AioHandler *node = nodes[i];
        if (!pfds[i].revents || is_deleted(node)) {
            continue;
        }
        node->pfd.revents = handler_revents(node, pfds[i].revents);
        if (node->e == &ctx->notifier && node->io_notify && node->pfd.revents) {
            event = event_notifier_get_handle(&ctx->notifier);
        }
    }
    progress |= aio_dispatch_handlers(ctx, event, own_reset);

    yvor_lockcnt_dec(&ctx->list_lock);
    progress |= timerlistgroup_run_timers(&ctx->tlg);
    return progress;
}
