/*
 * What a sheepdog daemon answers, checked as the drivers check it.
 *
 * The input is a stream of 48-byte responses, each followed by the payload
 * it announces (as much of it as the input holds). Object responses are
 * matched by id against eight requests in flight, whose lengths and kinds
 * come from the first response's header, and their payload length is
 * checked; the same header read as a VDI or cluster response gives an id or
 * an object size shift. A response that fails a check ends the stream, as
 * it ends the driver's connection. Finally the whole input, laid over a
 * zeroed inode, goes through the inode check; an inode that passes must
 * size its object table within bounds.
 */
#include "fuzz/fuzz.h"

#include <cstring>

#include "block/sheepdog.h"

namespace {

struct Pending {
    uint32_t id;
    uint32_t data_len;
    bool is_read;
    bool answered;
};

void check_inode(const uint8_t *data, size_t size)
{
    static SheepdogInode *inode = (SheepdogInode *)g_malloc(sizeof(SheepdogInode));
    memset(inode, 0, sizeof(*inode));
    memcpy(inode, data, MIN(size, sizeof(*inode)));
    /* The table entries of a short input stay zero; let the tail of the
     * input also land at the table's end, where the largest indices are. */
    if (size > SHEEPDOG_INODE_HEADER_SIZE) {
        size_t tail = MIN(size - SHEEPDOG_INODE_HEADER_SIZE, sizeof(inode->data_vdi_id));
        memcpy((uint8_t *)inode->data_vdi_id + sizeof(inode->data_vdi_id) - tail,
               data + SHEEPDOG_INODE_HEADER_SIZE, tail);
    }

    for (bool header_only : {true, false}) {
        Error *err = nullptr;
        if (sd_check_inode(inode, header_only, &err) < 0) {
            error_free(err);
            return;
        }
    }
    uint64_t object_size = UINT64_C(1) << inode->block_size_shift;
    uint64_t objects = DIV_ROUND_UP(inode->vdi_size, object_size);
    if (objects > SHEEPDOG_MAX_DATA_OBJECTS) {
        yvor_fuzz_fail("an inode that passed its check covers %" PRIu64 " objects", objects);
    }
    uint64_t allocated = 0;
    for (uint64_t i = 0; i < objects; i++) {
        if (inode->data_vdi_id[i] >= SHEEPDOG_MAX_VDIS) {
            yvor_fuzz_fail("an inode that passed its check names VDI %" PRIu32,
                           inode->data_vdi_id[i]);
        }
        allocated += inode->data_vdi_id[i] != 0;
    }
    YVORSnapshotInfo sn = {};
    if (sd_inode_to_snapshot(inode, inode->name, &sn) && !is_snapshot(inode)) {
        yvor_fuzz_fail("a working VDI was listed as a snapshot");
    }
    (void)allocated;
}

void sheepdog_response_run(const uint8_t *data, size_t size)
{
    Pending pending[8] = {};
    if (size >= SHEEPDOG_HEADER_SIZE) {
        const SheepdogObjRsp *first = (const SheepdogObjRsp *)data;
        for (unsigned i = 0; i < 8; i++) {
            pending[i].id = first->id + i;
            pending[i].data_len = (first->pad[i % 6] & 0xffffff) >> (i % 4);
            pending[i].is_read = (first->flags >> i) & 1;
        }
    }

    size_t pos = 0;
    while (size - pos >= SHEEPDOG_HEADER_SIZE) {
        SheepdogObjRsp rsp;
        memcpy(&rsp, data + pos, sizeof(rsp));
        pos += sizeof(rsp);
        (void)sd_strerror(rsp.result);

        SheepdogVdiRsp vrsp;
        SheepdogClusterRsp crsp;
        memcpy(&vrsp, &rsp, sizeof(rsp));
        memcpy(&crsp, &rsp, sizeof(rsp));
        uint32_t vid = 0;
        if (sd_vdi_rsp_id(&vrsp, &vid) == 0 && (vid == 0 || vid >= SHEEPDOG_MAX_VDIS)) {
            yvor_fuzz_fail("VDI id %" PRIu32 " accepted", vid);
        }
        uint8_t shift = 0;
        if (sd_cluster_rsp_shift(&crsp, &shift) == 0 &&
            (shift < SHEEPDOG_MIN_BLOCK_SIZE_SHIFT || shift > SHEEPDOG_MAX_BLOCK_SIZE_SHIFT)) {
            yvor_fuzz_fail("object size shift %u accepted", shift);
        }

        Pending *req = nullptr;
        for (Pending &p : pending) {
            if (!p.answered && p.id == rsp.id) {
                req = &p;
                break;
            }
        }
        if (!req) {
            break; /* unknown id: the connection is dropped */
        }
        uint32_t payload = 0;
        if (sd_obj_rsp_payload(&rsp, req->is_read, req->data_len, &payload) < 0) {
            break;
        }
        if (payload > req->data_len) {
            yvor_fuzz_fail("a payload of %" PRIu32 " bytes for a request of %" PRIu32, payload,
                           req->data_len);
        }
        req->answered = true;
        pos += MIN((size_t)payload, size - pos);
    }

    check_inode(data, size);
}

const YvorFuzzTarget sheepdog_response_target = {
    .name = "sheepdog-response",
    .init = nullptr,
    .run = sheepdog_response_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(sheepdog_response_target);
