/*
 * NBD client: the handshake (old style, or fixed new style with STARTTLS,
 * structured replies, the "base:allocation" context and GO, falling back
 * to LIST and EXPORT_NAME), the request writer and the reply-header reader.
 *
 * The handshake runs on a blocking channel; every length the server sends
 * is checked before it sizes a read or a buffer.
 */
#include "yvor/osdep.h"

#include <cerrno>

#include "nbd/nbd.h"
#include "yvor/error.h"

#include "io/channel-tls.h"

/* Block sizes above this are not believed: they would set the node's
 * request alignment and size bounce buffers. */
#define NBD_MAX_SANE_MIN_BLOCK (64 * 1024)

/* Sends an option with `len` data bytes (-1: the string length of data). */
static int nbd_send_option_request(YIOChannel *ioc, uint32_t opt, int32_t len, const char *data,
                                   Error **errp)
{
    // The length goes into the header as well as sizing the data write, so -1 is resolved before
    // either. An empty string gives 0, and then the header is sent alone.
    if (len == -1) {
        len = (int32_t)strlen(data);
    }
    // Layout: magic at 0, option at 8, data length at 12. The data follows from offset 16 in a
    // separate write.
    uint8_t hdr[sizeof(NBDOption)];
    nbd_st64(hdr, NBD_IHAVEOPT_MAGIC);
    nbd_st32(hdr + 8, opt);
    nbd_st32(hdr + 12, (uint32_t)len);
    if (yio_channel_write_all(ioc, (const char *)hdr, sizeof(hdr), errp) < 0) {
        error_prepend(errp, "Failed to send option request header: ");
        return -1;
    }
    if (len && yio_channel_write_all(ioc, data, (size_t)len, errp) < 0) {
        error_prepend(errp, "Failed to send option request data: ");
        return -1;
    }
    return 0;
}

/* Asks the server to end the handshake; its failure is ignored and no
 * reply is read. */
static void nbd_send_opt_abort(YIOChannel *ioc)
{
    // The null errp matters: callers usually have an error of their own set by now, and that is
    // the one to be reported.
    nbd_send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr);
}

// The decoded form of a reply header: 8 bytes of magic, then option, type and length of 4 bytes
// each, 20 in all. `length` counts the payload behind the header. That payload is still unread
// when nbd_receive_option_reply returns, so whoever handles the reply must consume exactly that
// many bytes before the next header is read.
struct NBDOptionReplyHdr {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
};

/* Reads the header of the reply to `opt`. Returns 0 or -1 (abort sent). */
static int nbd_receive_option_reply(YIOChannel *ioc, uint32_t opt, NBDOptionReplyHdr *reply,
                                    Error **errp)
{
    uint8_t buf[sizeof(NBDOptionReply)];
    if (yio_channel_read_all(ioc, (char *)buf, sizeof(buf), errp) < 0) {
        error_prepend(errp, "failed to read option reply: ");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    reply->magic = nbd_ld64(buf);
    reply->option = nbd_ld32(buf + 8);
    reply->type = nbd_ld32(buf + 12);
    reply->length = nbd_ld32(buf + 16);
    // Without the magic the stream is out of step, and the other three fields mean nothing, so
    // this is tested before them.
    if (reply->magic != NBD_OPTION_REPLY_MAGIC) {
        error_setg(errp, "Unexpected option reply magic");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Options are sent one at a time and answered before the next one goes out, so a reply that
    // names another option cannot belong to this exchange.
    if (reply->option != opt) {
        error_setg(errp, "Unexpected option type %x expected %x", reply->option, opt);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

/* 1: not an error; 0: the option is unsupported (message discarded);
 * -1: an error (abort sent). */
static int nbd_handle_reply_err(YIOChannel *ioc, NBDOptionReplyHdr *reply, Error **errp)
{
    // The payload is left unread here: for a reply that is not an error the caller knows its
    // format and has to read it.
    if (!NBD_REP_ISERR(reply->type)) {
        return 1;
    }
    char *msg = nullptr;
    int result = -1;

    // The length comes from the server and would size the allocation below. A message over the
    // limit is left in the stream, which is acceptable because this path ends the handshake.
    if (reply->length > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "server error %u (%s) message is too long", reply->type,
                   nbd_rep_lookup(reply->type));
        goto err;
    }
    if (reply->length) {
        // The extra byte is for the terminator, as the text arrives without one. With a length of
        // 0, msg stays null and no hint is added.
        msg = (char *)g_malloc((size_t)reply->length + 1);
        if (yio_channel_read_all(ioc, msg, reply->length, errp) < 0) {
            error_prepend(errp, "failed to read option error %u (%s) message: ", reply->type,
                          nbd_rep_lookup(reply->type));
            goto err;
        }
        msg[reply->length] = '\0';
    }

    switch (reply->type) {
    case NBD_REP_ERR_UNSUP:
        // The one error that lets the handshake go on. The message has already been read, so the
        // stream stands at the next header; errp is left unset and no abort is sent, which leaves
        // the caller free to try another option.
        result = 0;
        goto out;
    case NBD_REP_ERR_POLICY:
        error_setg(errp, "Denied by server for option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    case NBD_REP_ERR_INVALID:
        error_setg(errp, "Invalid parameters for option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    case NBD_REP_ERR_PLATFORM:
        error_setg(errp, "Server lacks support for option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    case NBD_REP_ERR_TLS_REQD:
        error_setg(errp, "TLS negotiation required before option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    case NBD_REP_ERR_UNKNOWN:
        error_setg(errp, "Requested export not available");
        break;
    case NBD_REP_ERR_SHUTDOWN:
        error_setg(errp, "Server shutting down before option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        error_setg(errp, "Server requires INFO_BLOCK_SIZE for option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    default:
        error_setg(errp, "Unknown error code when asking for option %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option));
        break;
    }
    // This comes after the switch because the hint is attached to the error that the switch has
    // just created.
    if (msg) {
        error_append_hint(errp, "server reported: %s\n", msg);
    }

err:
    // Runs on into `out`, so the message is freed on both routes. The unsupported case jumps past
    // the abort, as the connection stays in use.
    nbd_send_opt_abort(ioc);
out:
    g_free(msg);
    return result;
}

/* An option without data that expects a bare ACK: 1 acknowledged,
 * 0 unsupported, -1 error. */
static int nbd_request_simple_option(YIOChannel *ioc, uint32_t opt, Error **errp)
{
    NBDOptionReplyHdr reply;
    if (nbd_send_option_request(ioc, opt, 0, nullptr, errp) < 0) {
        return -1;
    }
    if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    int error = nbd_handle_reply_err(ioc, &reply, errp);
    // Both values mean the same to our caller: 0 is unsupported with errp unset, -1 an error whose
    // abort has gone out.
    if (error <= 0) {
        return error;
    }
    if (reply.type != NBD_REP_ACK) {
        error_setg(errp, "Server answered option %d (%s) with unexpected reply %u (%s)", (int)opt,
                   nbd_opt_lookup(opt), reply.type, nbd_rep_lookup(reply.type));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // An ACK here carries no payload. If one with a length were accepted, its bytes would be taken
    // for the header of the next reply.
    if (reply.length != 0) {
        error_setg(errp, "Option %d ('%s') response length is %u (it should be zero)", (int)opt,
                   nbd_opt_lookup(opt), reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

static bool is_power_of_2(uint32_t v)
{
    // Clearing the lowest set bit of a power of two leaves 0: 512 & 511 is 0, while 768 & 767 is
    // 512. Zero is tested apart because it would pass the mask, and it would later be the divisor
    // when the maximum block size is rounded.
    return v && !(v & (v - 1));
}

/* Reads one 32-bit value, failing with `what` prepended (abort sent). */
static int nbd_read32_or_abort(YIOChannel *ioc, uint32_t *value, const char *what, Error **errp)
{
    uint8_t buf[4];
    if (yio_channel_read_all(ioc, (char *)buf, sizeof(buf), errp) < 0) {
        error_prepend(errp, "%s", what);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    *value = nbd_ld32(buf);
    return 0;
}

/* GO with the block-size request when asked: 1 in transmission, 0 GO is
 * unsupported, -1 error. */
static int nbd_opt_go(YIOChannel *ioc, const char *wantname, NBDExportInfo *info, Error **errp)
{
    // Zero stands for "no export info received yet"; the ACK branch below relies on it to notice a
    // server that never sent the size and flags.
    info->flags = 0;
    size_t namelen = strlen(wantname);
    if (namelen > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "export name is too long");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint16_t nrequests = info->request_sizes ? 1 : 0;
    // Name length, name, number of info requests, then 2 bytes for each request. For the name
    // "disk" with block sizes wanted this is 4 + 4 + 2 + 2 = 12 bytes; without them it is 10. The
    // name is not terminated.
    size_t len = 4 + namelen + 2 + 2 * (size_t)nrequests;
    g_autofree char *buf = (char *)g_malloc(len);
    nbd_st32(buf, (uint32_t)namelen);
    memcpy(buf + 4, wantname, namelen);
    nbd_st16(buf + 4 + namelen, nrequests);
    if (nrequests) {
        nbd_st16(buf + 4 + namelen + 2, NBD_INFO_BLOCK_SIZE);
    }
    if (nbd_send_option_request(ioc, NBD_OPT_GO, (int32_t)len, buf, errp) < 0) {
        return -1;
    }

    // GO is answered by a run of INFO replies, closed by an ACK or an error. The info items are
    // accepted in whatever order they come, and each pass must consume its whole payload so that
    // the next header is read from the right place.
    for (;;) {
        NBDOptionReplyHdr reply;
        if (nbd_receive_option_reply(ioc, NBD_OPT_GO, &reply, errp) < 0) {
            return -1;
        }
        int error = nbd_handle_reply_err(ioc, &reply, errp);
        if (error <= 0) {
            return error;
        }
        uint32_t rlen = reply.length;

        if (reply.type == NBD_REP_ACK) {
            if (rlen != 0) {
                error_setg(errp, "server sent invalid NBD_REP_ACK");
                return -1;
            }
            // An ACK alone is not enough: without the export item, info->size would hold no value
            // from this server. Flags of 0 count as a missing item.
            if (!info->flags) {
                error_setg(errp, "broken server omitted NBD_INFO_EXPORT");
                return -1;
            }
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_setg(errp, "unexpected reply type %u (%s), expected %u", reply.type,
                       nbd_rep_lookup(reply.type), NBD_REP_INFO);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // Each INFO payload starts with a 2-byte item type. The check also keeps the subtraction
        // below from wrapping round to a huge remaining length.
        if (rlen < 2) {
            error_setg(errp, "NBD_REP_INFO length %u is too short", rlen);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint8_t tbuf[2];
        if (yio_channel_read_all(ioc, (char *)tbuf, sizeof(tbuf), errp) < 0) {
            error_prepend(errp, "failed to read info type: ");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint16_t type = nbd_ld16(tbuf);
        // From here on rlen counts only what follows the type, which is why the cases below
        // compare it with 10 and 12 and not with 12 and 14.
        rlen -= 2;

        switch (type) {
        case NBD_INFO_EXPORT: {
            // 8 bytes of size and 2 of flags. Any other length would leave bytes behind or read
            // into the next header.
            if (rlen != 10) {
                error_setg(errp, "remaining export info len %u is unexpected size", rlen);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            uint8_t sbuf[8], fbuf[2];
            if (yio_channel_read_all(ioc, (char *)sbuf, sizeof(sbuf), errp) < 0) {
                error_prepend(errp, "failed to read info size: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (yio_channel_read_all(ioc, (char *)fbuf, sizeof(fbuf), errp) < 0) {
                error_prepend(errp, "failed to read info flags: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            info->size = nbd_ld64(sbuf);
            info->flags = nbd_ld16(fbuf);
            break;
        }
        case NBD_INFO_BLOCK_SIZE: {
            // Three 32-bit values, read in the order minimum, preferred, maximum. Each one is
            // checked as soon as it has been read.
            if (rlen != 12) {
                error_setg(errp, "remaining export info len %u is unexpected size", rlen);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            uint32_t min_block, opt_block, max_block;
            if (nbd_read32_or_abort(ioc, &min_block,
                                    "failed to read info minimum block size: ", errp) < 0) {
                return -1;
            }
            if (!is_power_of_2(min_block)) {
                error_setg(errp, "server minimum block size %dis not a power of two",
                           (int)min_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read32_or_abort(ioc, &opt_block,
                                    "failed to read info preferred block size: ", errp) < 0) {
                return -1;
            }
            // Both are powers of two once this passes, so a preferred size that is not below the
            // minimum is also a multiple of it.
            if (!is_power_of_2(opt_block) || opt_block < min_block) {
                error_setg(errp, "server preferred block size %dis not valid", (int)opt_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read32_or_abort(ioc, &max_block,
                                    "failed to read info maximum block size: ", errp) < 0) {
                return -1;
            }
            /* Sizes that cannot bound requests sanely (a huge minimum, a
             * maximum below the minimum) are ignored rather than made the
             * node's alignment and transfer limit. */
            if (min_block > NBD_MAX_SANE_MIN_BLOCK || max_block < min_block) {
                // All 12 payload bytes have been read by now, so leaving the case keeps the stream
                // in step. The block fields of info stay as the caller set them.
                break;
            }
            /* A maximum of 0xffffffff, which servers send for "no limit of
             * my own", and any other maximum that is not a multiple of the
             * minimum still leave the minimum and preferred sizes valid:
             * keep them, with the maximum rounded down to a multiple of
             * the minimum (the node's limits cap it at our own request
             * limit). */
            max_block -= max_block % min_block;
            // With a minimum of 512, a maximum of 0xffffffff (4294967295) has become 4294966784,
            // as the remainder was 511. The maximum was at least the minimum before rounding, so
            // it cannot have dropped to 0. The three fields are stored together, after the last
            // check, so info never holds a partly accepted set.
            info->min_block = min_block;
            info->opt_block = opt_block;
            info->max_block = max_block;
            break;
        }
        default:
            /* Ignoring an unknown info item. */
            if (nbd_drop(ioc, rlen, errp) < 0) {
                error_prepend(errp, "Failed to read info payload: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            break;
        }
    }
}

/* LIST fallback: 1 the export is listed, 0 LIST is unsupported (no check),
 * -1 error. */
static int nbd_receive_list(YIOChannel *ioc, const char *wantname, Error **errp)
{
    size_t wantlen = strlen(wantname);
    bool found = false;

    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    // One SERVER reply arrives for each export, then an ACK. A match does not end the loop: the
    // remaining entries have to be read, or they would be taken for the answer to EXPORT_NAME.
    for (;;) {
        NBDOptionReplyHdr reply;
        if (nbd_receive_option_reply(ioc, NBD_OPT_LIST, &reply, errp) < 0) {
            return -1;
        }
        int error = nbd_handle_reply_err(ioc, &reply, errp);
        if (error <= 0) {
            return error;
        }
        uint32_t len = reply.length;

        if (reply.type == NBD_REP_ACK) {
            if (len != 0) {
                error_setg(errp, "length too long for option end");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            // An unlisted name fails here with a clear message. This matters because EXPORT_NAME,
            // which follows, has no error reply to explain a refusal.
            if (!found) {
                error_setg(errp, "No export with name '%s' available", wantname);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            return 1;
        }
        if (reply.type != NBD_REP_SERVER) {
            error_setg(errp, "Unexpected reply type %x expected %x", reply.type, NBD_REP_SERVER);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // The payload is a 4-byte name length, the name, and a description that takes up the rest.
        // The lower bound also keeps `len -= 4` from wrapping.
        if (len < 4 || len > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "incorrect option length %u", len);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint32_t namelen;
        if (nbd_read32_or_abort(ioc, &namelen, "failed to read option name length: ", errp) < 0) {
            return -1;
        }
        len -= 4;
        if (namelen > len) {
            error_setg(errp, "incorrect option name length");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        /* A name longer than any export name we compare is skipped as not
         * matching, without reading it into a buffer. */
        if (namelen != wantlen || namelen > NBD_MAX_NAME_SIZE) {
            // Drops the name and the description together: len still covers both at this point.
            if (nbd_drop(ioc, len, errp) < 0) {
                error_prepend(errp, "failed to skip export name with wrong length: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            continue;
        }
        // The test above has limited namelen to NBD_MAX_NAME_SIZE, so the name and its terminator
        // fit.
        char name[NBD_MAX_NAME_SIZE + 1];
        if (yio_channel_read_all(ioc, name, namelen, errp) < 0) {
            error_prepend(errp, "failed to read export name: ");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        name[namelen] = '\0';
        // What is left is the description. For a reply of 20 bytes with a 4-byte name, 20 - 4 - 4
        // = 12 bytes are dropped.
        len -= namelen;
        if (nbd_drop(ioc, len, errp) < 0) {
            error_prepend(errp, "failed to read export description: ");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        if (strcmp(name, wantname) == 0) {
            found = true;
        }
    }
}

/* SET_META_CONTEXT for "base:allocation": 1 agreed, 0 not agreed,
 * -1 error. */
static int nbd_negotiate_simple_meta_context(YIOChannel *ioc, const char *export_name,
                                             NBDExportInfo *info, Error **errp)
{
    const char *context = NBD_META_BASE_ALLOCATION;
    size_t export_len = strlen(export_name);
    size_t context_len = NBD_META_BASE_ALLOCATION_LEN;
    if (export_len > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "export name is too long");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Export name length, export name, number of queries (1), query length, query. For the export
    // "disk" and the 15 characters of "base:allocation" this is 4 + 4 + 4 + 4 + 15 = 31 bytes.
    size_t data_len = 4 + export_len + 4 + 4 + context_len;
    g_autofree char *data = (char *)g_malloc(data_len);
    char *p = data;
    nbd_st32(p, (uint32_t)export_len);
    p += 4;
    memcpy(p, export_name, export_len);
    p += export_len;
    nbd_st32(p, 1);
    p += 4;
    nbd_st32(p, (uint32_t)context_len);
    p += 4;
    memcpy(p, context, context_len);

    if (nbd_send_option_request(ioc, NBD_OPT_SET_META_CONTEXT, (int32_t)data_len, data, errp) < 0) {
        return -1;
    }
    NBDOptionReplyHdr reply;
    if (nbd_receive_option_reply(ioc, NBD_OPT_SET_META_CONTEXT, &reply, errp) < 0) {
        return -1;
    }
    int ret = nbd_handle_reply_err(ioc, &reply, errp);
    // 0 means the server does not know the option. The caller then carries on without block
    // status, so this is no failure.
    if (ret <= 0) {
        return ret;
    }

    bool received = false;
    // The server sends a context reply only if it agrees to the context, and then an ACK; a bare
    // ACK means it selected nothing. So the first reply may be either, and the ACK checks below
    // serve both cases.
    if (reply.type == NBD_REP_META_CONTEXT) {
        // A 4-byte id and the context name, 19 bytes for a 15-character name. Requiring the exact
        // length is also what lets the name be read into the fixed array below.
        if (reply.length != 4 + context_len) {
            error_setg(errp,
                       "Failed to negotiate meta context '%s', server answered with "
                       "unexpected length %u",
                       context, reply.length);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint32_t id;
        if (nbd_read32_or_abort(ioc, &id, "Failed to read context id: ", errp) < 0) {
            return -1;
        }
        char name[NBD_META_BASE_ALLOCATION_LEN + 1];
        if (yio_channel_read_all(ioc, name, context_len, errp) < 0) {
            error_prepend(errp, "Failed to read context name: ");
            nbd_send_opt_abort(ioc);
            return -1;
        }
        name[context_len] = '\0';
        if (strcmp(context, name) != 0) {
            error_setg(errp,
                       "Failed to negotiate meta context '%s', server answered with "
                       "different context '%s'",
                       context, name);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // The server chooses this id. It is meaningful only if the function goes on to return 1,
        // which the caller records in info->base_allocation.
        info->meta_base_allocation_id = id;
        received = true;

        // Reuses `reply` for the closing message, so that the checks after this block look at the
        // ACK and not at the context reply.
        if (nbd_receive_option_reply(ioc, NBD_OPT_SET_META_CONTEXT, &reply, errp) < 0) {
            return -1;
        }
        ret = nbd_handle_reply_err(ioc, &reply, errp);
        if (ret <= 0) {
            return ret;
        }
    }

    if (reply.type != NBD_REP_ACK) {
        error_setg(errp, "Unexpected reply type %x expected %x", reply.type, NBD_REP_ACK);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (reply.length) {
        error_setg(errp, "Unexpected length to ACK response");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Tells an ACK that followed a context from an ACK on its own.
    return received ? 1 : 0;
}

/* Upgrades `ioc` to a client TLS channel. Returns it, or null with errp. */
static YIOChannel *nbd_receive_starttls(YIOChannel *ioc, YCryptoTLSCreds *tlscreds,
                                        const char *hostname, Error **errp)
{
    int ret = nbd_request_simple_option(ioc, NBD_OPT_STARTTLS, errp);
    if (ret <= 0) {
        // An unsupported option sets no error and sends no abort, so both are done here. For -1
        // they have been done already.
        if (ret == 0) {
            error_setg(errp, "Server don't support STARTTLS option");
            nbd_send_opt_abort(ioc);
        }
        return nullptr;
    }
    YIOChannelTLS *tioc = yio_channel_tls_new_client(ioc, tlscreds, hostname, errp);
    if (!tioc) {
        return nullptr;
    }
    yio_channel_set_name(YIO_CHANNEL(tioc), "nbd-client-tls");
    NBDTLSHandshakeData data = {};
    data.loop = g_main_loop_new(g_main_context_default(), FALSE);
    yio_channel_tls_handshake(tioc, nbd_tls_handshake, &data, nullptr, nullptr);
    // The handshake may already have finished inside the call above; the loop is run only if it
    // has not. It uses the default main context, so other sources attached there can be dispatched
    // while we wait.
    if (!data.complete) {
        g_main_loop_run(data.loop);
    }
    g_main_loop_unref(data.loop);
    if (data.error) {
        error_propagate(errp, data.error);
        // Drops the reference made above. On success that same reference passes to the caller.
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    return YIO_CHANNEL(tioc);
}

/* Reads the size, 16-bit flags and (unless no-zeroes) the reserved block
 * that answer EXPORT_NAME. */
static int nbd_receive_export_name_reply(YIOChannel *ioc, bool zeroes, NBDExportInfo *info,
                                         Error **errp)
{
    // This answer has no option reply header, so there is no magic or length to check: the fields
    // are read at fixed sizes.
    uint8_t sbuf[8], fbuf[2];
    if (yio_channel_read_all(ioc, (char *)sbuf, sizeof(sbuf), errp) < 0) {
        error_prepend(errp, "Failed to read export length: ");
        return -EINVAL;
    }
    info->size = nbd_ld64(sbuf);
    if (yio_channel_read_all(ioc, (char *)fbuf, sizeof(fbuf), errp) < 0) {
        error_prepend(errp, "Failed to read export flags: ");
        return -EINVAL;
    }
    info->flags = nbd_ld16(fbuf);
    // The block is sent unless both sides agreed to leave it out. Reading it when it is absent, or
    // leaving it when it is present, would put the first request's reply out of step.
    if (zeroes && nbd_drop(ioc, NBD_RESERVED_ZEROES_LEN, errp) < 0) {
        error_prepend(errp, "Failed to read reserved block: ");
        return -EINVAL;
    }
    return 0;
}

static int nbd_negotiate(YIOChannel *ioc, const char *name, YCryptoTLSCreds *tlscreds,
                         const char *hostname, YIOChannel **outioc, NBDExportInfo *info,
                         Error **errp)
{
    // These two fields carry the caller's wishes in and the agreed result out. The wishes are
    // saved and the fields cleared first, so that an early return, or a server without options,
    // reports neither as agreed.
    bool structured_reply = info->structured_reply;
    bool base_allocation = info->base_allocation;
    bool zeroes = true;

    info->structured_reply = false;
    info->base_allocation = false;
    if (outioc) {
        *outioc = nullptr;
    }
    // After STARTTLS the plain channel can no longer be used directly, so the caller has to have a
    // way to receive the TLS one. This is tested before anything is read from the server.
    if (tlscreds && !outioc) {
        error_setg(errp, "Output I/O channel required for TLS");
        return -EINVAL;
    }

    char buf[8];
    if (yio_channel_read_all(ioc, buf, 8, errp) < 0) {
        error_prepend(errp, "Failed to read data: ");
        return -EINVAL;
    }
    if (buf[0] == '\0') {
        error_setg(errp, "Server connection closed unexpectedly");
        return -EINVAL;
    }
    // The greeting is common to both styles. The second 8-byte magic, read next, tells them apart.
    if (memcmp(buf, NBD_GREETING_MAGIC, NBD_GREETING_MAGIC_LEN) != 0) {
        error_setg(errp, "Invalid magic received");
        return -EINVAL;
    }
    uint8_t mbuf[8];
    if (yio_channel_read_all(ioc, (char *)mbuf, sizeof(mbuf), errp) < 0) {
        error_prepend(errp, "Failed to read magic: ");
        return -EINVAL;
    }
    uint64_t magic = nbd_ld64(mbuf);

    // The old style has no options: the server sends size, flags and the reserved block at once
    // and is then ready for requests. A name or TLS cannot be asked for, so wanting either is an
    // error and not silently ignored. Even an empty name is refused; only null is accepted.
    if (magic == NBD_OLDSTYLE_MAGIC) {
        if (name) {
            error_setg(errp, "Server does not support export names");
            return -EINVAL;
        }
        if (tlscreds) {
            error_setg(errp, "Server does not support STARTTLS");
            return -EINVAL;
        }
        uint8_t sbuf[8], fbuf[4];
        if (yio_channel_read_all(ioc, (char *)sbuf, sizeof(sbuf), errp) < 0) {
            error_prepend(errp, "Failed to read export length: ");
            return -EINVAL;
        }
        info->size = nbd_ld64(sbuf);
        if (yio_channel_read_all(ioc, (char *)fbuf, sizeof(fbuf), errp) < 0) {
            error_prepend(errp, "Failed to read export flags: ");
            return -EINVAL;
        }
        uint32_t oldflags = nbd_ld32(fbuf);
        // The old style sends the flags in 32 bits, but info keeps 16. A value such as 0x10001 is
        // refused, as the cast would cut it to 1.
        if (oldflags & ~0xffffu) {
            error_setg(errp, "Unexpected export flags %0xx", oldflags);
            return -EINVAL;
        }
        info->flags = (uint16_t)oldflags;
        if (nbd_drop(ioc, NBD_RESERVED_ZEROES_LEN, errp) < 0) {
            error_prepend(errp, "Failed to read reserved block: ");
            return -EINVAL;
        }
        return 0;
    }
    if (magic != NBD_IHAVEOPT_MAGIC) {
        error_setg(errp, "Bad magic received");
        return -EINVAL;
    }

    uint8_t hbuf[2];
    if (yio_channel_read_all(ioc, (char *)hbuf, sizeof(hbuf), errp) < 0) {
        error_prepend(errp, "Failed to read server flags: ");
        return -EINVAL;
    }
    uint16_t globalflags = nbd_ld16(hbuf);
    bool fixed_new_style = false;
    uint32_t clientflags = 0;
    if (globalflags & NBD_FLAG_FIXED_NEWSTYLE) {
        // Only a fixed new style server answers options with reply headers, so this decides
        // whether TLS, structured replies, GO and LIST are tried at all. Otherwise EXPORT_NAME is
        // the only option sent.
        fixed_new_style = true;
        clientflags |= NBD_FLAG_C_FIXED_NEWSTYLE;
    }
    if (globalflags & NBD_FLAG_NO_ZEROES) {
        // Our flag is sent back along with this, so both sides agree that the reserved block is
        // left out. It affects only the answer to EXPORT_NAME.
        zeroes = false;
        clientflags |= NBD_FLAG_C_NO_ZEROES;
    }
    uint8_t cbuf[4];
    nbd_st32(cbuf, clientflags);
    if (yio_channel_write_all(ioc, (const char *)cbuf, sizeof(cbuf), errp) < 0) {
        error_prepend(errp, "Failed to send clientflags field: ");
        return -EINVAL;
    }

    // TLS comes before every other option, so that the export name and the remaining negotiation
    // travel encrypted. If it was asked for and cannot be had, the handshake fails; it does not go
    // on in plain text.
    if (tlscreds) {
        if (!fixed_new_style) {
            error_setg(errp, "Server does not support STARTTLS");
            return -EINVAL;
        }
        YIOChannel *tioc = nbd_receive_starttls(ioc, tlscreds, hostname, errp);
        if (!tioc) {
            return -EINVAL;
        }
        // All later reads and writes in this function must use the TLS channel. The caller
        // receives it even if a later step fails, so it has to release *outioc on an error return
        // too.
        ioc = tioc;
        *outioc = tioc;
    }
    if (!name) {
        // A null name asks for the default export, which new style servers know by the empty name.
        // This is set only after the old style branch, which has to tell null from empty.
        name = "";
    }

    if (fixed_new_style) {
        if (structured_reply) {
            int result = nbd_request_simple_option(ioc, NBD_OPT_STRUCTURED_REPLY, errp);
            if (result < 0) {
                return -EINVAL;
            }
            // Unsupported (0) is no failure: the connection simply goes on with simple replies.
            info->structured_reply = result == 1;
        }
        // Block status results arrive as structured reply chunks, so the context is useless
        // without them. It has to be settled before GO, which ends the option phase.
        if (info->structured_reply && base_allocation) {
            int result = nbd_negotiate_simple_meta_context(ioc, name, info, errp);
            if (result < 0) {
                return -EINVAL;
            }
            info->base_allocation = result == 1;
        }

        int result = nbd_opt_go(ioc, name, info, errp);
        if (result < 0) {
            return -EINVAL;
        }
        // GO has filled in size and flags and the server now expects requests, so EXPORT_NAME must
        // not be sent.
        if (result > 0) {
            return 0;
        }
        /* GO is unsupported: check the name in the export list, when the
         * server has one. */
        if (nbd_receive_list(ioc, name, errp) < 0) {
            return -EINVAL;
        }
    }

    // The last option in this path: the server answers it with the export data and moves on to
    // requests. The -1 makes the sender measure the name; an empty one goes out as a header with
    // length 0.
    if (nbd_send_option_request(ioc, NBD_OPT_EXPORT_NAME, -1, name, errp) < 0) {
        return -EINVAL;
    }
    return nbd_receive_export_name_reply(ioc, zeroes, info, errp);
}

int nbd_receive_negotiate(YIOChannel *ioc, const char *name, YCryptoTLSCreds *tlscreds,
                          const char *hostname, YIOChannel **outioc, NBDExportInfo *info,
                          Error **errp)
{
    int ret = nbd_negotiate(ioc, name, tlscreds, hostname, outioc, info, errp);
    // On failure info may be partly filled in, so its contents count only when 0 is returned.
    if (ret < 0) {
        return ret;
    }
    /* The block layer takes a length as a signed 64-bit byte count. */
    if (info->size > (uint64_t)INT64_MAX) {
        error_setg(errp, "Server sent an export size of %" PRIu64 " bytes, which is too large",
                   info->size);
        return -EINVAL;
    }
    return 0;
}

// Sends the fixed 28-byte header only: magic at 0, flags at 4, type at 6, handle at 8, offset at
// 16, length at 24. Data that belongs to a write request is left to the caller and must follow
// directly. The error details are dropped and -EIO is returned in their place.
int nbd_send_request(YIOChannel *ioc, NBDRequest *request)
{
    uint8_t buf[sizeof(NBDRequestWire)];
    nbd_st32(buf, NBD_REQUEST_MAGIC);
    nbd_st16(buf + 4, request->flags);
    nbd_st16(buf + 6, request->type);
    nbd_st64(buf + 8, request->handle);
    nbd_st64(buf + 16, request->from);
    nbd_st32(buf + 24, request->len);
    if (yio_channel_write_all(ioc, (const char *)buf, sizeof(buf), nullptr) < 0) {
        return -EIO;
    }
    return 0;
}

// Returns 1 with a header in `reply`, 0 if the stream ended before one began, or a negative errno.
// Only the header is read: data after a simple reply, or the payload of `structured.length` bytes
// after a chunk, is still in the channel, and the caller must consume it before calling again.
int nbd_receive_reply(YIOChannel *ioc, NBDReply *reply, Error **errp)
{
    uint8_t buf[sizeof(NBDStructuredReplyChunk)];
    // The magic is read alone because it decides how long the header is: 16 bytes for a simple
    // reply, 20 for a structured chunk. The buffer has the size of the larger. An end of stream
    // counts as a normal close only at this first read; in the middle of a header it is -EIO.
    int ret = yio_channel_read_all_eof(ioc, (char *)buf, 4, errp);
    if (ret <= 0) {
        return ret < 0 ? -EIO : 0;
    }
    // Clears what an earlier reply left behind. The magic stored next tells the caller which of
    // the two forms, `simple` or `structured`, has been filled in.
    memset(reply, 0, sizeof(*reply));
    reply->magic = nbd_ld32(buf);
    switch (reply->magic) {
    case NBD_SIMPLE_REPLY_MAGIC:
        if (yio_channel_read_all(ioc, (char *)buf + 4, sizeof(NBDSimpleReply) - 4, errp) < 0) {
            return -EIO;
        }
        reply->simple.error = nbd_ld32(buf + 4);
        reply->simple.handle = nbd_ld64(buf + 8);
        return 1;
    case NBD_STRUCTURED_REPLY_MAGIC:
        if (yio_channel_read_all(ioc, (char *)buf + 4, sizeof(NBDStructuredReplyChunk) - 4, errp) <
            0) {
            return -EIO;
        }
        reply->structured.flags = nbd_ld16(buf + 4);
        reply->structured.type = nbd_ld16(buf + 6);
        reply->structured.handle = nbd_ld64(buf + 8);
        reply->structured.length = nbd_ld32(buf + 16);
        return 1;
    default:
        error_setg(errp, "invalid magic (got 0x%x)", reply->magic);
        // The header length is unknown for a foreign magic, so the start of the next reply cannot
        // be found and the connection cannot be used for further replies.
        return -EINVAL;
    }
}
