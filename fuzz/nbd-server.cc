/*
 * The NBD server's negotiation and request parser: the input is what a
 * client sends, fed to a server client from a buffer channel whose writes
 * (the server's replies) are discarded. The first byte chooses the
 * greeting (bit 0: old style, the client made for the export); the rest is
 * the stream. The export is a 64 MiB node that reads as zeroes and drops
 * writes, so that no input changes the next run.
 *
 * Findings: a crash, a sanitizer report, an allocation beyond the limits
 * (16 requests, the payload budget), or a client that never ends once its
 * input is used up.
 */
#include "fuzz/fuzz.h"

#include "block/aio.h"
#include "block/block.h"
#include "io/channel-file.h"
#include "nbd/nbd.h"
#include "yapi/ymp/ydict.h"
#include "yom/object.h"
#include "yvor/error.h"

namespace {

#define TYPE_FUZZ_NBD_CHANNEL "fuzz-nbd-channel"

/* Reads come from the buffer; writes are counted and dropped; a shutdown
 * ends the input, as a socket's does. */
ssize_t fuzz_channel_writev(YIOChannel *, const struct iovec *iov, size_t niov, int *, size_t,
                            Error **)
{
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    return (ssize_t)total;
}

int fuzz_channel_shutdown(YIOChannel *ioc, YIOChannelShutdown, Error **)
{
    YIOChannelBuffer *bioc = YIO_CHANNEL_BUFFER(ioc);
    bioc->usage = bioc->offset;
    return 0;
}

/* The buffer never makes a reader or writer wait: nothing to watch. */
void fuzz_channel_set_aio_fd_handler(YIOChannel *, AioContext *, IOHandler *, IOHandler *,
                                     void *)
{
}

void fuzz_channel_class_init(ObjectClass *klass, void *)
{
    YIOChannelClass *k = YIO_CHANNEL_CLASS(klass);
    k->io_writev = fuzz_channel_writev;
    k->io_shutdown = fuzz_channel_shutdown;
    k->io_set_aio_fd_handler = fuzz_channel_set_aio_fd_handler;
}

const TypeInfo fuzz_channel_info = {
    .name = TYPE_FUZZ_NBD_CHANNEL,
    .parent = TYPE_YIO_CHANNEL_BUFFER,
    .instance_size = sizeof(YIOChannelBuffer),
    .class_init = fuzz_channel_class_init,
};

BlockDriverState *node;
NBDExport *exp;
bool client_closed;

void nbd_server_init(void)
{
    yvor_fuzz_init_library();
    type_register_static(&fuzz_channel_info);
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "null-co");
    ydict_put_str(opts, "size", "67108864");
    ydict_put_str(opts, "read-zeroes", "on");
    node = bdrv_open("null-co://", nullptr, opts, BDRV_O_READ_WRITE, &error_abort);
    exp = nbd_export_new(node, 0, -1, 0, nullptr, false, nullptr, &error_abort);
    nbd_export_set_name(exp, "disk");
    nbd_export_set_description(exp, "fuzz");
}

void fuzz_close(NBDClient *, bool)
{
    client_closed = true;
}

/* Runs the context until cond holds; a client that does not finish once
 * its input is used up is a finding. */
template <typename Cond>
void poll_until(Cond cond, const char *what)
{
    AioContext *ctx = yvor_get_aio_context();
    for (long i = 0; !cond(); i++) {
        if (i > 10000000) {
            yvor_fuzz_fail("the client never %s", what);
        }
        aio_poll(ctx, false);
    }
}

void nbd_server_run(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return;
    }
    bool oldstyle = data[0] & 1;
    YIOChannelBuffer *bioc = (YIOChannelBuffer *)object_new(TYPE_FUZZ_NBD_CHANNEL);
    YIOChannel *ioc = YIO_CHANNEL(bioc);
    yio_channel_set_feature(ioc, YIO_CHANNEL_FEATURE_SHUTDOWN);
    bioc->data = (uint8_t *)g_memdup2(data + 1, size - 1);
    bioc->capacity = bioc->usage = size - 1;

    client_closed = false;
    NBDClient *client =
        nbd_client_new_channel(oldstyle ? exp : nullptr, nullptr, ioc, nullptr, nullptr,
                               fuzz_close);
    object_unref(OBJECT(ioc));
    poll_until([] { return client_closed; }, "closed");
    if (client->nb_requests > MAX_NBD_REQUESTS ||
        client->payload_bytes > (uint64_t)NBD_SERVER_PAYLOAD_BUDGET + NBD_MAX_BUFFER_SIZE) {
        yvor_fuzz_fail("%d requests and %llu payload bytes in flight", client->nb_requests,
                       (unsigned long long)client->payload_bytes);
    }
    nbd_client_put(client);
    poll_until([] { return exp->clients.empty(); }, "released its requests");
}

/* Seeds: the replies do not matter, so a seed is a client's whole side. */
std::string be16(uint16_t v)
{
    std::string s(2, '\0');
    nbd_st16(s.data(), v);
    return s;
}
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    nbd_st32(s.data(), v);
    return s;
}
std::string be64(uint64_t v)
{
    std::string s(8, '\0');
    nbd_st64(s.data(), v);
    return s;
}
std::string option(uint32_t opt, const std::string &payload)
{
    return be64(NBD_IHAVEOPT_MAGIC) + be32(opt) + be32((uint32_t)payload.size()) + payload;
}
std::string request(uint16_t type, uint16_t flags, uint64_t from, uint32_t len,
                    const std::string &payload = "")
{
    return be32(NBD_REQUEST_MAGIC) + be16(flags) + be16(type) + be64(7) + be64(from) +
           be32(len) + payload;
}

void nbd_server_write_seeds(const char *dir)
{
    std::string name = be32(4) + "disk";
    std::string go = option(NBD_OPT_GO, name + be16(1) + be16(NBD_INFO_BLOCK_SIZE));
    std::string requests = request(NBD_CMD_WRITE, NBD_CMD_FLAG_FUA, 4096, 512,
                                   std::string(512, 'w')) +
                           request(NBD_CMD_READ, 0, 0, 65536) +
                           request(NBD_CMD_READ, NBD_CMD_FLAG_DF, 65536, 4096) +
                           request(NBD_CMD_TRIM, 0, 0, 1 << 20) +
                           request(NBD_CMD_WRITE_ZEROES, NBD_CMD_FLAG_NO_HOLE, 0, 8192) +
                           request(NBD_CMD_BLOCK_STATUS, NBD_CMD_FLAG_REQ_ONE, 0, 1 << 20) +
                           request(NBD_CMD_FLUSH, 0, 0, 0) + request(NBD_CMD_DISC, 0, 0, 0);
    std::string meta = option(NBD_OPT_SET_META_CONTEXT,
                              name + be32(2) + be32(15) + "base:allocation" + be32(5) + "base:");
    const std::string seeds[] = {
        /* fixed new style, structured replies, base:allocation, GO, requests */
        std::string(1, '\0') + be32(3) + option(NBD_OPT_STRUCTURED_REPLY, "") + meta + go +
            requests,
        /* listing and information, then EXPORT_NAME and simple replies */
        std::string(1, '\0') + be32(1) + option(NBD_OPT_LIST, "") +
            option(NBD_OPT_INFO, name + be16(2) + be16(NBD_INFO_NAME) + be16(NBD_INFO_BLOCK_SIZE)) +
            option(NBD_OPT_LIST_META_CONTEXT, name + be32(0)) + option(NBD_OPT_STARTTLS, "") +
            option(99, "xyz") + option(NBD_OPT_EXPORT_NAME, "disk") + requests,
        /* old style: requests at once */
        std::string(1, '\1') + requests,
        /* refusals: past the end, bad flags, unknown commands */
        std::string(1, '\0') + be32(3) + go + request(NBD_CMD_READ, 0, (64 << 20) - 512, 1024) +
            request(NBD_CMD_WRITE, NBD_CMD_FLAG_DF, 0, 16, std::string(16, 'x')) +
            request(5, 0, 0, 0) + request(NBD_CMD_WRITE, 0, 0, NBD_MAX_BUFFER_SIZE + 1),
        /* abort */
        std::string(1, '\0') + be32(3) + option(NBD_OPT_ABORT, ""),
    };
    int i = 0;
    for (const std::string &s : seeds) {
        g_autofree char *path = g_strdup_printf("%s/seed-%d", dir, i++);
        yvor_fuzz_write_file(path, s.data(), s.size());
    }
}

const YvorFuzzTarget nbd_server_target = {
    .name = "nbd-server",
    .init = nbd_server_init,
    .run = nbd_server_run,
    .mutate = nullptr,
    .write_seeds = nbd_server_write_seeds,
};

} // namespace

YVOR_FUZZ_TARGET(nbd_server_target);
