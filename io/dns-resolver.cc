/*
 * The resolver: numeric expansion of inet addresses through getaddrinfo.
 */
#include "io/dns-resolver.h"

#include <netdb.h>

#include "yapi/clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

// Expands a socket address into a list of numeric ones, either directly or on a worker thread. The
// synchronous lookup sends inet addresses through getaddrinfo and returns a one-element copy for
// the other supported types. The asynchronous path clones the address into this struct, lets the
// worker run the synchronous lookup on it, and publishes the struct as the task's result. The
// completion side then fetches its own copy of the list, while the struct is released by the free
// function given to the task.
struct YIODNSResolverLookupData {
    SocketAddress *addr;
    SocketAddress **addrs;
    size_t naddrs;
};

int yio_dns_resolver_lookup_sync_inet(SocketAddress *addr, size_t *naddrs,
                                      SocketAddress ***addrs, Error **errp)
{
    InetSocketAddress *iaddr = &addr->u.inet;
    Error *err = nullptr;
    struct addrinfo ai = {}, *res = nullptr;
    char port[33];

    ai.ai_flags = AI_PASSIVE;
    if (iaddr->has_numeric && iaddr->numeric) {
        // With this flag getaddrinfo accepts only a literal address and never queries a name
        // service, so a host name fails.
        ai.ai_flags |= AI_NUMERICHOST;
    }
    ai.ai_family = inet_ai_family_from_address(iaddr, &err);
    // Restricting the socket type keeps getaddrinfo from listing the same address once per type.
    ai.ai_socktype = SOCK_STREAM;
    // The family helper reports failure only through its error argument. A local error is used
    // because errp may be null.
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (!iaddr->host) {
        error_setg(errp, "host not specified");
        return -1;
    }
    port[0] = '\0';
    if (iaddr->port) {
        pstrcpy(port, sizeof(port), iaddr->port);
    }
    // An empty host is passed as null, which together with AI_PASSIVE yields the wildcard
    // addresses, such as 0.0.0.0. A null host was already refused above. If host and port are both
    // empty, getaddrinfo itself fails.
    int rc = getaddrinfo(iaddr->host[0] ? iaddr->host : nullptr, port[0] ? port : nullptr, &ai,
                         &res);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", iaddr->host, port,
                   gai_strerror(rc));
        return -1;
    }

    // Counting first lets the array be allocated in one go.
    size_t n = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        n++;
    }
    *naddrs = n;
    *addrs = g_new0(SocketAddress *, n ? n : 1);
    size_t i = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next, i++) {
        char uaddr[65], uport[32];
        uaddr[0] = uport[0] = '\0';
        // The numeric flags prevent reverse lookups, so a service such as "http" comes back as
        // "80".
        getnameinfo(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        SocketAddress *newaddr = g_new0(SocketAddress, 1);
        newaddr->type = SOCKET_ADDRESS_TYPE_INET;
        InetSocketAddress *ni = &newaddr->u.inet;
        ni->host = g_strdup(uaddr);
        ni->port = g_strdup(uport);
        // Marks the entry as a literal, so looking it up again sets AI_NUMERICHOST.
        ni->has_numeric = true;
        ni->numeric = true;
        // These settings come from the request and are not part of what getaddrinfo returns, so
        // they are copied to each entry.
        ni->has_to = iaddr->has_to;
        ni->to = iaddr->to;
        ni->has_ipv4 = iaddr->has_ipv4;
        ni->ipv4 = iaddr->ipv4;
        ni->has_ipv6 = iaddr->has_ipv6;
        ni->ipv6 = iaddr->ipv6;
        (*addrs)[i] = newaddr;
    }
    freeaddrinfo(res);
    return 0;
}

} // namespace

// On success the caller owns the array and its elements, whichever branch produced them. On
// failure the result is -1 and the outputs are left untouched.
int yio_dns_resolver_lookup_sync(YIODNSResolver *, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return yio_dns_resolver_lookup_sync_inet(addr, naddrs, addrs, errp);
    // These kinds carry no host name to resolve.
    case SOCKET_ADDRESS_TYPE_UNIX:
    case SOCKET_ADDRESS_TYPE_VSOCK:
    case SOCKET_ADDRESS_TYPE_FD:
        *naddrs = 1;
        *addrs = g_new0(SocketAddress *, 1);
        (*addrs)[0] = yapi_clone(addr, visit_type_SocketAddress);
        return 0;
    default:
        abort();
    }
}

namespace {

// Also works after a failed lookup: the zeroed struct then has a count of 0 and a null array, so
// the loop is skipped and g_free does nothing.
void yio_dns_resolver_lookup_data_free(gpointer opaque)
{
    auto *data = (YIODNSResolverLookupData *)opaque;
    yapi_free_SocketAddress(data->addr);
    for (size_t i = 0; i < data->naddrs; i++) {
        yapi_free_SocketAddress(data->addrs[i]);
    }
    g_free(data->addrs);
    g_free(data);
}

void yio_dns_resolver_lookup_worker(YIOTask *task, gpointer opaque)
{
    YIODNSResolver *resolver = (YIODNSResolver *)yio_task_get_source(task);
    auto *data = (YIODNSResolverLookupData *)opaque;
    Error *err = nullptr;
    yio_dns_resolver_lookup_sync(resolver, data->addr, &data->naddrs, &data->addrs, &err);
    if (err) {
        yio_task_set_error(task, err);
    } else {
        // No destroy function is given, because the struct already has one from
        // yio_task_run_in_thread and a second would free it twice.
        yio_task_set_result_pointer(task, opaque, nullptr);
    }
}

} // namespace

void yio_dns_resolver_lookup_async(YIODNSResolver *resolver, SocketAddress *addr,
                                   YIOTaskFunc func, gpointer opaque, GDestroyNotify notify)
{
    YIOTask *task = yio_task_new(OBJECT(resolver), func, opaque, notify);
    auto *data = g_new0(YIODNSResolverLookupData, 1);
    // The worker needs its own copy, since the caller may free addr as soon as this function
    // returns.
    data->addr = yapi_clone(addr, visit_type_SocketAddress);
    yio_task_run_in_thread(task, yio_dns_resolver_lookup_worker, data,
                           yio_dns_resolver_lookup_data_free, nullptr);
}

void yio_dns_resolver_lookup_result(YIODNSResolver *, YIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs)
{
    auto *data = (YIODNSResolverLookupData *)yio_task_get_result_pointer(task);
    *naddrs = 0;
    *addrs = nullptr;
    // Without a result the caller gets a count of 0 and a null array.
    if (!data) {
        return;
    }
    *naddrs = data->naddrs;
    *addrs = g_new0(SocketAddress *, data->naddrs ? data->naddrs : 1);
    // The entries are cloned because the originals are freed along with the task's struct; the
    // caller must free the copies.
    for (size_t i = 0; i < data->naddrs; i++) {
        (*addrs)[i] = yapi_clone(data->addrs[i], visit_type_SocketAddress);
    }
}

namespace {

gpointer yio_dns_resolver_create(gpointer)
{
    return object_new(TYPE_YIO_DNS_RESOLVER);
}

const TypeInfo yio_dns_resolver_info = {
    .name = TYPE_YIO_DNS_RESOLVER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIODNSResolver),
};

} // namespace

// g_once creates the object a single time even when threads race here. Later calls return the same
// pointer without adding a reference, so callers must not drop one.
YIODNSResolver *yio_dns_resolver_get_instance(void)
{
    static GOnce once = G_ONCE_INIT;
    return (YIODNSResolver *)g_once(&once, yio_dns_resolver_create, nullptr);
}

void yio_dns_resolver_register_types(void)
{
    type_register_static(&yio_dns_resolver_info);
}
