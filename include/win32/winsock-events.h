/*
 * Winsock event selection (WSAEventSelect / WSAEnumNetworkEvents) and the
 * Windows socket sets with select, over POSIX sockets.
 *
 * Event selection: a socket is associated with one event handle and a mask
 * of FD_* network events. A condition of a selected event is *recorded* once
 * and signals the handle; the same event is not recorded again until its
 * re-enabling call: recv / recvfrom for FD_READ (and FD_OOB), accept for
 * FD_ACCEPT, a send / sendto that failed with WSAEWOULDBLOCK for FD_WRITE.
 * FD_CONNECT and FD_CLOSE are recorded once. Conditions already true when
 * WSAEventSelect is called are recorded before it returns (data waiting:
 * FD_READ; connected and writable: FD_WRITE). WSAEnumNetworkEvents returns
 * and clears the recorded events and resets the handle.
 *
 * How: Linux readiness is level-triggered, which would keep the handle
 * signalled for as long as a socket is writable. A monitor thread (epoll,
 * one-shot arming) watches only the conditions whose events are enabled,
 * records them and signals the handles; the re-enabling calls in
 * win32/winsock.cc report through winsock_event_reenable, which re-reads
 * the conditions and re-arms the watch.
 *
 * Where we differ from Windows: the event is signalled by the monitor thread
 * shortly after a condition arises (a poller that waits for the handle sees
 * it); a socket closed with close() rather than closesocket() keeps its
 * selection until WSAEventSelect(s, NULL, 0).
 *
 * Socket sets: Windows fd_set semantics (a list of at most 64 sockets, not a
 * bit mask), in namespace winsock so that they do not clash with the host's.
 */
#ifndef WIN32_WINSOCK_EVENTS_H
#define WIN32_WINSOCK_EVENTS_H

#include "yvor/osdep.h"

#include <sys/time.h>

#include "win32/winsock2.h"
#include "win32/wintypes.h"

/* Network events, Windows values. */
#define FD_READ_BIT 0
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

typedef struct _WSANETWORKEVENTS {
    long lNetworkEvents;           /* recorded FD_* bits */
    int iErrorCode[FD_MAX_EVENTS]; /* per bit: 0 or a WSA code (FD_CONNECT, FD_CLOSE) */
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

/*
 * Associates socket s with hEventObject for the events lNetworkEvents,
 * replacing any earlier association (its recorded events are dropped) and
 * switching the socket to non-blocking mode. hEventObject null and mask 0
 * cancels the association. 0, or SOCKET_ERROR with WSAENOTSOCK (not a
 * socket) or WSAEINVAL (an event without a mask or a mask without an
 * event).
 */
int WSAEventSelect(SOCKET s, HANDLE hEventObject, long lNetworkEvents);
/*
 * Stores and clears the events recorded for s and, when hEventObject is not
 * null, resets that event. A socket without a selection reports nothing.
 * 0, or SOCKET_ERROR with WSAEFAULT (null lpNetworkEvents).
 */
int WSAEnumNetworkEvents(SOCKET s, HANDLE hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);

/*
 * Hooks for win32/winsock.cc (cheap when no socket is selected):
 * winsock_event_reenable after a call that re-enables events (`events`:
 * FD_READ after recv, FD_ACCEPT after accept, FD_WRITE after a would-block
 * send, FD_CONNECT | FD_WRITE after connect, FD_ACCEPT after listen);
 * winsock_event_forget when the socket is closed.
 */
void winsock_event_reenable(SOCKET s, long events);
void winsock_event_forget(SOCKET s);

/* ---- socket sets and select ---- */

#define WIN_FD_SETSIZE 64

namespace winsock {

/* A Windows socket set: the first fd_count entries of fd_array. */
typedef struct fd_set {
    unsigned int fd_count;
    SOCKET fd_array[WIN_FD_SETSIZE];
} fd_set;

static inline void fd_zero(fd_set *set) { set->fd_count = 0; }
/* Adds s unless it is present or the set is full (then nothing happens). */
static inline void fd_set_add(SOCKET s, fd_set *set)
{
    for (unsigned i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (set->fd_count < WIN_FD_SETSIZE) {
        set->fd_array[set->fd_count++] = s;
    }
}
static inline bool fd_isset(SOCKET s, const fd_set *set)
{
    for (unsigned i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] == s) {
            return true;
        }
    }
    return false;
}

/*
 * Waits at most *timeout (null: no limit) until a socket of readfds is
 * readable (data, end of stream, error, or a pending connection), one of
 * writefds writable (or its connect done), or one of exceptfds has
 * out-of-band data or a failed connect. Rewrites each set to its ready
 * sockets and returns their total count (0 at the time-out); nfds is
 * ignored. SOCKET_ERROR with WSAEINVAL when no set holds a socket, as on
 * Windows, or WSAENOTSOCK for an entry that is no open descriptor.
 */
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const struct timeval *timeout);

} // namespace winsock

#endif /* WIN32_WINSOCK_EVENTS_H */
