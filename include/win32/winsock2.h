/*
 * Windows Sockets 2, the part the library calls, over POSIX sockets.
 *
 * A SOCKET is the host's socket descriptor, widened to the unsigned
 * pointer-sized integer that Winsock uses; INVALID_SOCKET is all ones, so a
 * SOCKET narrowed to int gives -1 for it. The socket structures (sockaddr,
 * sockaddr_in, in_addr ...), the option names and levels and the FIONBIO /
 * FIONREAD commands are the host's own; their numeric values are not part of
 * the contract.
 *
 * Failures set the thread's last Winsock error to a WSA code with its Windows
 * value (mapped from errno by wsa_error_from_errno, one table) and return
 * SOCKET_ERROR or INVALID_SOCKET, as Winsock does. A success leaves the last
 * error alone.
 *
 * Where we differ from Windows:
 * - Calls work without WSAStartup (Windows answers WSANOTINITIALISED); the
 *   library relies on the host to start the socket library and never does
 *   itself, and on this platform nothing needs starting.
 * - Every send and sendto adds MSG_NOSIGNAL: a send on a broken connection
 *   fails with WSAECONNRESET and never raises SIGPIPE.
 * - The calls whose names the host's C library already uses (socket, connect,
 *   send ...) live in namespace winsock; write winsock::send(...).
 * - WSASend and WSARecv have no overlapped form, and pass at most
 *   WSA_MAX_BUFFERS buffers per call.
 */
#ifndef WIN32_WINSOCK2_H
#define WIN32_WINSOCK2_H

#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

typedef uintptr_t SOCKET;

#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)

/* shutdown() directions. */
#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

/* Winsock error codes, Windows values. */
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    uint16_t wVersion;
    uint16_t wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
} WSADATA, *LPWSADATA;

/* The thread's last Winsock error: the same value as GetLastError. */
int WSAGetLastError(void);
void WSASetLastError(int error);

/*
 * The WSA code for a host errno value. EAGAIN and EINPROGRESS both give
 * WSAEWOULDBLOCK (a non-blocking connect that has not finished reports
 * would-block on Windows); values with no Winsock counterpart give
 * WSASYSCALLFAILURE.
 */
int wsa_error_from_errno(int err);
/* The host errno value for a WSA code: the first entry of the same table
 * (so WSAECONNRESET gives ECONNRESET); EIO for codes it does not hold. */
int errno_from_wsa_error(int wsa);

/* One buffer of a gathered send or scattered receive. */
typedef struct _WSABUF {
    uint32_t len;
    char *buf;
} WSABUF, *LPWSABUF;

/* The most buffers one WSASend or WSARecv passes to the host; the rest of a
 * longer array is left for the next call, as a short transfer. */
#define WSA_MAX_BUFFERS 64

/*
 * Sends (receives) the buffers in order with one host call: 0 with the
 * byte count in *sent (*received; 0 at the peer's orderly shutdown), or
 * SOCKET_ERROR. Sends add MSG_NOSIGNAL; *flags of WSARecv is read as the
 * host's receive flags and set to 0. Only the immediate form is offered:
 * `overlapped` and `completion` must be null (WSAEINVAL otherwise).
 */
int WSASend(SOCKET s, LPWSABUF buffers, uint32_t count, uint32_t *sent, uint32_t flags,
            void *overlapped, void *completion);
int WSARecv(SOCKET s, LPWSABUF buffers, uint32_t count, uint32_t *received, uint32_t *flags,
            void *overlapped, void *completion);

/*
 * Starts the socket library for version `version` (low byte major, high byte
 * minor); versions from 1.1 to 2.2 are accepted, and data reports the lower of
 * the requested version and 2.2. Returns 0 or WSAVERNOTSUPPORTED (the result
 * is the error; the last error is not set). Counted: each success needs one
 * WSACleanup.
 */
int WSAStartup(uint16_t version, LPWSADATA data);
/* Ends one WSAStartup; SOCKET_ERROR with WSANOTINITIALISED when none is open. */
int WSACleanup(void);

/*
 * FIONBIO: *argp non-zero switches the socket to non-blocking mode, zero back
 * to blocking. FIONREAD: stores the bytes ready to read in *argp. Any other
 * command fails with WSAEINVAL.
 */
int ioctlsocket(SOCKET s, long cmd, unsigned long *argp);
/* Closes the socket; the descriptor is released even when the host reports EINTR. */
int closesocket(SOCKET s);

namespace winsock {

/* A new socket, not inherited by child processes. */
SOCKET socket(int af, int type, int protocol);
/* A non-blocking connect that has not finished fails with WSAEWOULDBLOCK. */
int connect(SOCKET s, const struct sockaddr *name, int namelen);
int bind(SOCKET s, const struct sockaddr *name, int namelen);
int listen(SOCKET s, int backlog);
/* A new socket (not inherited), or INVALID_SOCKET; addr/addrlen may be null. */
SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen);
int shutdown(SOCKET s, int how);
/* The host's options; SO_ERROR at SOL_SOCKET reads as a WSA code (0 when clear). */
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int getpeername(SOCKET s, struct sockaddr *name, int *namelen);
int getsockname(SOCKET s, struct sockaddr *name, int *namelen);
/* Bytes sent, or SOCKET_ERROR; always with MSG_NOSIGNAL. */
int send(SOCKET s, const char *buf, int len, int flags);
int sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
           int tolen);
/* Bytes received (0 at the peer's orderly shutdown), or SOCKET_ERROR. */
int recv(SOCKET s, char *buf, int len, int flags);
int recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
             int *fromlen);
/*
 * The IPv4 address of dotted text (1 to 4 parts, decimal, octal or hex, as
 * Winsock reads it) in network order; INADDR_NONE for invalid text, which
 * cannot be told apart from "255.255.255.255".
 */
in_addr_t inet_addr(const char *cp);

} // namespace winsock

#endif /* WIN32_WINSOCK2_H */
