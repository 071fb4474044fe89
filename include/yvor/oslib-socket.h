/*
 * Socket calls that report failures through errno.
 *
 * Each wrapper makes the Winsock call of the same name (win32/winsock2.h) and
 * returns its result unchanged; when that result is negative it stores
 * socket_error() in errno. Sockets are passed and returned as int, so that
 * INVALID_SOCKET reads as -1. Lengths are socklen_t, which Winsock spells int.
 * Nothing here reports an error itself, and nothing here keeps state.
 *
 * Call these rather than the host's socket(), send() ...: on this platform
 * those names are the host C library's own calls, with host error handling
 * and without MSG_NOSIGNAL.
 */
#ifndef YVOR_OSLIB_SOCKET_H
#define YVOR_OSLIB_SOCKET_H

#include "yvor/osdep.h"

#include <sys/types.h>

#include "win32/winsock2.h"

/* The errno value for the thread's last Winsock error; EIO for unknown codes. */
int socket_error(void);

int yvor_socket_wrap(int domain, int type, int protocol);
int yvor_connect_wrap(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int yvor_listen_wrap(int sockfd, int backlog);
int yvor_bind_wrap(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int yvor_accept_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
int yvor_shutdown_wrap(int sockfd, int how);
int yvor_ioctlsocket_wrap(int fd, long req, unsigned long *val);
int yvor_closesocket_wrap(int fd);
int yvor_getsockopt_wrap(int sockfd, int level, int optname, void *optval,
                         socklen_t *optlen);
int yvor_setsockopt_wrap(int sockfd, int level, int optname, const void *optval,
                         socklen_t optlen);
int yvor_getpeername_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
int yvor_getsockname_wrap(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
/* At most INT_MAX bytes move per call (a shorter transfer, as any send may be). */
ssize_t yvor_send_wrap(int sockfd, const void *buf, size_t len, int flags);
ssize_t yvor_sendto_wrap(int sockfd, const void *buf, size_t len, int flags,
                         const struct sockaddr *addr, socklen_t addrlen);
ssize_t yvor_recv_wrap(int sockfd, void *buf, size_t len, int flags);
ssize_t yvor_recvfrom_wrap(int sockfd, void *buf, size_t len, int flags,
                           struct sockaddr *addr, socklen_t *addrlen);

/* The wrappers, then yvor_set_cloexec on success. */
int yvor_socket(int domain, int type, int protocol);
int yvor_accept(int s, struct sockaddr *addr, socklen_t *addrlen);

/*
 * Non-blocking mode on (a failure only sets errno), then registration with
 * the main loop, which routes the socket's network events to the main
 * context's notifier.
 */
void yvor_set_nonblock(int fd);
/* Clears the socket's event selection, then non-blocking mode off. */
void yvor_set_block(int fd);
/* No effect on this platform; 0. */
int socket_set_fast_reuse(int fd);
int socket_set_cork(int fd, int v);
/* TCP_NODELAY on; the setsockopt wrapper's result. */
int socket_set_nodelay(int fd);

/*
 * Dotted IPv4 text to an address: 1 and *ia filled, or 0 for text that
 * inet_addr refuses, and for "255.255.255.255", which it cannot tell apart.
 * (The host's inet_aton keeps its own, different answer for that address.)
 */
int yvor_inet_aton(const char *cp, struct in_addr *ia);

/*
 * Starts the socket library (version 2.2) and registers its clean-up with the
 * exit handlers: 0, or -1 after printing "WSAStartup: %d\n". The library never
 * calls it: the host process starts the socket library.
 */
int socket_init(void);

#endif /* YVOR_OSLIB_SOCKET_H */
