/*
 * The process-wide resolver ("yio-dns-resolver"): expands a socket address
 * into concrete numeric addresses.
 *
 * Thread: lookups may run on any thread; async completion runs in glib's
 * default main context.
 */
#ifndef IO_DNS_RESOLVER_H
#define IO_DNS_RESOLVER_H

#include "io/task.h"
#include "yapi/yapi-types-sockets.h"
#include "yom/object.h"

#define TYPE_YIO_DNS_RESOLVER "yio-dns-resolver"

typedef struct YIODNSResolver {
    Object parent;
} YIODNSResolver;

YIODNSResolver *yio_dns_resolver_get_instance(void);
/* 0 with a new array of *naddrs new addresses, or -1 with errp set. */
int yio_dns_resolver_lookup_sync(YIODNSResolver *resolver, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp);
void yio_dns_resolver_lookup_async(YIODNSResolver *resolver, SocketAddress *addr,
                                   YIOTaskFunc func, gpointer opaque, GDestroyNotify notify);
/* Fresh copies of a finished task's addresses (0 and null when none); call
 * it inside the completion callback. */
void yio_dns_resolver_lookup_result(YIODNSResolver *resolver, YIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs);

void yio_dns_resolver_register_types(void);

#endif /* IO_DNS_RESOLVER_H */
