/*
 * Socket addresses: text and schema records made into sockets, and sockets
 * described as records again.
 *
 * Internet addresses are resolved with the system resolver and each resolved
 * address is tried in turn. Unix-domain and vsock addresses are recognised
 * and refused on this platform. An "fd" address names a socket descriptor
 * that already exists in the process.
 *
 * Sockets are int descriptors; a failure gives -1 (or null) with errno set
 * and the reason in errp. Records returned are the caller's, freed with
 * yapi_free_SocketAddress. The socket library is started by the host, never
 * here.
 *
 * Thread: any; no shared state. Resolution and connect block the calling
 * thread.
 */
#ifndef YVOR_SOCKETS_H
#define YVOR_SOCKETS_H

#include "yvor/osdep.h"

#include "win32/winsock2.h"
#include "yapi/yapi-types-sockets.h"
#include "yvor/typedefs.h"

/* True when the descriptor answers a query of its socket type. */
bool fd_is_socket(int fd);

/*
 * Fills addr (cleared first) from "host:port", ":port" or "[v6host]:port",
 * followed by any of ",to=PORT", ",ipv4[=on|off]", ",ipv6[=on|off]".
 * 0, or -1 with errp set; what was already stored stays for the caller to free.
 */
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);
/* The resolver's family hint for the record's ipv4/ipv6 flags (AF_UNSPEC
 * with errp set when both are disabled). */
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp);
/* The schema's family for a socket family number. */
NetworkAddressFamily inet_netfamily(int family);

/* Blocking connect to the first resolved address that accepts; the socket or -1. */
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp);
/* inet_parse, then inet_connect_saddr. */
int inet_connect(const char *str, Error **errp);

/* A new record from "unix:PATH", "fd:NAME", "vsock:..." or an inet text; null
 * on failure. */
SocketAddress *socket_parse(const char *str, Error **errp);
int socket_connect(SocketAddress *addr, Error **errp);
/* A listening socket (backlog 1); for inet with "to", the first free port of
 * the range, ascending. */
int socket_listen(SocketAddress *addr, Error **errp);
/* A datagram socket bound to local (null: any) and connected to remote;
 * both must be inet. */
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp);

/* Records of the local or peer end of a socket (inet only); null on failure. */
SocketAddress *socket_local_address(int fd, Error **errp);
SocketAddress *socket_remote_address(int fd, Error **errp);
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp);
/* Clean-up after a listening socket (a unix socket's file would be removed). */
void socket_listen_cleanup(int fd, Error **errp);

/* A new flat record with a deep copy of the legacy record's branch; null for null. */
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr);

/* Always refused on this platform: -1, errno ENOTSUP. */
int unix_listen(const char *str, Error **errp);
int unix_connect(const char *path, Error **errp);

#endif /* YVOR_SOCKETS_H */
