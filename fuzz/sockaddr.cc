/*
 * Socket-address text ("host:port,to=P,ipv4", "[::1]:p", "fd:NAME",
 * "unix:PATH"): parsed into records, the resolver's family chosen from the
 * flags, and the records copied through the legacy form. Nothing connects
 * or resolves.
 */
#include "fuzz/fuzz.h"

#include "yvor/error.h"
#include "yvor/sockets.h"

namespace {

void sockaddr_run(const uint8_t *data, size_t size)
{
    const std::string text = yvor_fuzz_text(data, size);
    Error *err = nullptr;
    SocketAddress *addr = socket_parse(text.c_str(), &err);
    if (!addr != !!err) {
        yvor_fuzz_fail("socket_parse gave %s and %s", addr ? "a record" : "no record",
                       err ? "an error" : "no error");
    }
    error_free(err);
    if (addr && addr->type == SOCKET_ADDRESS_TYPE_INET) {
        err = nullptr;
        (void)inet_ai_family_from_address(&addr->u.inet, &err);
        error_free(err);
    }
    yapi_free_SocketAddress(addr);

    /* What a failed parse already stored stays for the caller to free. */
    InetSocketAddress *inet = g_new0(InetSocketAddress, 1);
    err = nullptr;
    (void)inet_parse(inet, text.c_str(), &err);
    error_free(err);
    yapi_free_InetSocketAddress(inet);
}

const YvorFuzzTarget sockaddr_target = {
    .name = "sockaddr",
    .init = nullptr,
    .run = sockaddr_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(sockaddr_target);
