/*
 * Sheepdog wire protocol: the result table and the checks of what the
 * daemon sends.
 */
#include "yvor/osdep.h"

#include "block/sheepdog.h"

#include "yvor/cutils.h"

// Checks replies and inodes from the daemon before their numbers are used, and converts results
// and snapshot inodes for the block layer. The reply checks return 0 or -EPROTO, while
// sd_check_inode returns -EIO and sets an error text. sd_inode_to_snapshot treats name and tag as
// C strings, so an inode has to pass sd_check_inode first. The functions keep no state between
// calls.
const char *sd_strerror(uint32_t err)
{
    static const char *const texts[] = {
        "Success",                                    /* 0x00 */
        "Unknown error",                              /* 0x01 */
        "No object found",                            /* 0x02 */
        "I/O error",                                  /* 0x03 */
        "VDI exists already",                         /* 0x04 */
        "Invalid parameters",                         /* 0x05 */
        "System error",                               /* 0x06 */
        "VDI is already locked",                      /* 0x07 */
        "No vdi found",                               /* 0x08 */
        "No base VDI found",                          /* 0x09 */
        "Failed read the requested VDI",              /* 0x0a */
        "Failed to write the requested VDI",          /* 0x0b */
        "Failed to read the base VDI",                /* 0x0c */
        "Failed to write the base VDI",               /* 0x0d */
        "Failed to find the requested tag",           /* 0x0e */
        "The system is still booting",                /* 0x0f */
        "VDI isn't locked",                           /* 0x10 */
        "The system is shutting down",                /* 0x11 */
        "Out of memory on the server",                /* 0x12 */
        "We already have the maximum vdis",           /* 0x13 */
        "Protocol version mismatch",                  /* 0x14 */
        "Server has no space for new objects",        /* 0x15 */
        "Sheepdog is waiting for a format operation", /* 0x16 */
        "Sheepdog is waiting for other nodes joining", /* 0x17 */
        "Target node had failed to join sheepdog",    /* 0x18 */
        "Sheepdog is stopped serving IO request",     /* 0x19 */
        "Object is read-only",                        /* 0x1a */
    };
    // Ties the table to the result codes: its 27 texts cover 0x00 to 0x1a, so 0x1b already gets
    // the invalid-code text. A new code without a text stops the build.
    static_assert(sizeof(texts) / sizeof(texts[0]) == SHEEPDOG_RESULT_LAST + 1);
    if (err > SHEEPDOG_RESULT_LAST) {
        return "Invalid error code";
    }
    return texts[err];
}

int sd_obj_rsp_payload(const SheepdogObjRsp *rsp, bool is_read, uint32_t data_len,
                       uint32_t *payload)
{
    // Only a successful read carries data; a write or a failed read must announce 0 bytes. Any
    // other length is refused, and payload is then left unset.
    uint32_t want = (is_read && rsp->result == SHEEPDOG_RESULT_SUCCESS) ? data_len : 0;
    if (rsp->data_length != want) {
        return -EPROTO;
    }
    *payload = want;
    return 0;
}

int sd_vdi_rsp_id(const SheepdogVdiRsp *rsp, uint32_t *vid)
{
    // The id must lie between 1 and SHEEPDOG_MAX_VDIS - 1. rsp->result is not looked at, so the
    // caller has to check it.
    if (rsp->vdi_id == 0 || rsp->vdi_id >= SHEEPDOG_MAX_VDIS) {
        return -EPROTO;
    }
    *vid = rsp->vdi_id;
    return 0;
}

int sd_cluster_rsp_shift(const SheepdogClusterRsp *rsp, uint8_t *shift)
{
    *shift = SHEEPDOG_DEFAULT_BLOCK_SIZE_SHIFT;
    /* 0 is a cluster without a default of its own. */
    if (rsp->result != SHEEPDOG_RESULT_SUCCESS || rsp->block_size_shift == 0) {
        return 0;
    }
    // The default is already stored at this point, so shift holds a usable value even when -EPROTO
    // is returned.
    if (rsp->block_size_shift < SHEEPDOG_MIN_BLOCK_SIZE_SHIFT ||
        rsp->block_size_shift > SHEEPDOG_MAX_BLOCK_SIZE_SHIFT) {
        return -EPROTO;
    }
    *shift = rsp->block_size_shift;
    return 0;
}

static bool terminated(const char *text, size_t size)
{
    return memchr(text, '\0', size) != nullptr;
}

int sd_check_inode(const SheepdogInode *inode, bool header_only, Error **errp)
{
    // Comes first because later users compare and copy these arrays as strings and would run past
    // an array without a terminator.
    if (!terminated(inode->name, sizeof(inode->name)) ||
        !terminated(inode->tag, sizeof(inode->tag))) {
        error_setg(errp, "invalid inode: unterminated name or tag");
        return -EIO;
    }
    if (inode->block_size_shift < SHEEPDOG_MIN_BLOCK_SIZE_SHIFT ||
        inode->block_size_shift > SHEEPDOG_MAX_BLOCK_SIZE_SHIFT) {
        error_setg(errp, "invalid inode: object size shift %u", inode->block_size_shift);
        return -EIO;
    }
    // The shift was range-checked above, before it is used here. With a shift of 22 an object
    // covers 4 MiB, so the size may be at most 4 MiB times the number of table entries. The second
    // test keeps the size representable as int64_t.
    if (inode->vdi_size > ((uint64_t)SHEEPDOG_MAX_DATA_OBJECTS << inode->block_size_shift) ||
        inode->vdi_size > (uint64_t)INT64_MAX) {
        error_setg(errp, "invalid inode: size %" PRIu64 " is beyond its object table",
                   inode->vdi_size);
        return -EIO;
    }
    // A parent of 0 is accepted, unlike an id of 0.
    if (inode->vdi_id == 0 || inode->vdi_id >= SHEEPDOG_MAX_VDIS ||
        inode->parent_vdi_id >= SHEEPDOG_MAX_VDIS) {
        error_setg(errp, "invalid inode: VDI id %" PRIu32 " or parent %" PRIu32,
                   inode->vdi_id, inode->parent_vdi_id);
        return -EIO;
    }
    // With header_only the object table is not touched, so the caller need not have read it.
    if (!header_only) {
        for (uint32_t i = 0; i < SHEEPDOG_MAX_DATA_OBJECTS; i++) {
            if (inode->data_vdi_id[i] >= SHEEPDOG_MAX_VDIS) {
                error_setg(errp, "invalid inode: object %" PRIu32 " owned by VDI %" PRIu32, i,
                           inode->data_vdi_id[i]);
                return -EIO;
            }
        }
    }
    return 0;
}

bool sd_inode_to_snapshot(const SheepdogInode *inode, const char *name, YVORSnapshotInfo *sn)
{
    if (strcmp(inode->name, name) != 0 || !is_snapshot(inode)) {
        return false;
    }
    snprintf(sn->id_str, sizeof(sn->id_str), "%" PRIu32, inode->snap_id);
    pstrcpy(sn->name, sizeof(sn->name), inode->tag);
    // The upper half of snap_ctime holds seconds and the lower half nanoseconds:
    // 0x0000000500000007 gives 5 and 7.
    sn->date_sec = (uint32_t)(inode->snap_ctime >> 32);
    sn->date_nsec = (uint32_t)(inode->snap_ctime & 0xffffffff);
    sn->vm_state_size = inode->vm_state_size;
    sn->vm_clock_nsec = inode->vm_clock_nsec;
    return true;
}

uint64_t sd_fnv1a_64(const char *name)
{
    uint64_t hval = UINT64_C(0xcbf29ce484222325);
    // Bytes are read as unsigned so that those above 127 are not sign-extended into the hash. Each
    // is xored in before the multiplication, which is the FNV-1a order, and the product wraps
    // modulo 2^64. An empty name returns the starting value.
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        hval ^= *p;
        hval *= UINT64_C(0x100000001b3);
    }
    return hval;
}
