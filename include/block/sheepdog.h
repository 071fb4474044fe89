/*
 * The cluster daemon's wire protocol as the sheepdog drivers speak it:
 * 48-byte request and response headers, object ids, the inode object and
 * the result table, with the checks that a reply from the daemon passes
 * before the driver trusts it.
 *
 * Every multi-byte field on the wire and in a stored inode is
 * little-endian. The records below are the wire layout itself, read and
 * written in place, so they are only valid on a little-endian host (checked
 * at compile time); this is the one place that knows it.
 *
 * Thread: no state here; any thread.
 */
#ifndef BLOCK_SHEEPDOG_H
#define BLOCK_SHEEPDOG_H

#include "yvor/osdep.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "block/snapshot.h"
#include "yvor/error.h"

static_assert(std::endian::native == std::endian::little,
              "the sheepdog wire records are laid out for a little-endian host");

#define SHEEPDOG_PROTOCOL_VERSION 0x01

#define SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT 0x01
#define SHEEPDOG_OPCODE_READ_OBJECT 0x02
#define SHEEPDOG_OPCODE_WRITE_OBJECT 0x03
#define SHEEPDOG_OPCODE_NEW_VDI 0x11
#define SHEEPDOG_OPCODE_LOCK_VDI 0x12
#define SHEEPDOG_OPCODE_RELEASE_VDI 0x13
#define SHEEPDOG_OPCODE_GET_VDI_INFO 0x14
#define SHEEPDOG_OPCODE_READ_VDI_LIST 0x15
#define SHEEPDOG_OPCODE_FLUSH_VDI 0x16
#define SHEEPDOG_OPCODE_DELETE_VDI 0x17
#define SHEEPDOG_OPCODE_GET_CLUSTER_DEFAULT 0x18

#define SHEEPDOG_FLAG_WRITE 0x01
#define SHEEPDOG_FLAG_COPY_ON_WRITE 0x02
#define SHEEPDOG_FLAG_CACHE 0x04
#define SHEEPDOG_FLAG_DIRECT 0x08

#define SHEEPDOG_RESULT_SUCCESS 0x00
#define SHEEPDOG_RESULT_UNKNOWN 0x01
#define SHEEPDOG_RESULT_NO_OBJ 0x02
#define SHEEPDOG_RESULT_EIO 0x03
#define SHEEPDOG_RESULT_VDI_EXIST 0x04
#define SHEEPDOG_RESULT_INVALID_PARAMETERS 0x05
#define SHEEPDOG_RESULT_SYSTEM_ERROR 0x06
#define SHEEPDOG_RESULT_VDI_LOCKED 0x07
#define SHEEPDOG_RESULT_NO_VDI 0x08
#define SHEEPDOG_RESULT_VDI_NOT_LOCKED 0x10
#define SHEEPDOG_RESULT_READ_ONLY 0x1a
#define SHEEPDOG_RESULT_LAST 0x1a

#define SHEEPDOG_HEADER_SIZE 48
#define SHEEPDOG_NAME_LEN 256
#define SHEEPDOG_TAG_LEN 256
#define SHEEPDOG_DEFAULT_PORT 7000
#define SHEEPDOG_MAX_VDIS (1U << 24)
#define SHEEPDOG_MAX_DATA_OBJECTS (1U << 20)
#define SHEEPDOG_MAX_CHILDREN 1024
#define SHEEPDOG_DEFAULT_BLOCK_SIZE_SHIFT 22
#define SHEEPDOG_MIN_BLOCK_SIZE_SHIFT 20
#define SHEEPDOG_MAX_BLOCK_SIZE_SHIFT 31
/* Bytes of the bitmap of VDI ids in use: one bit per id. */
#define SHEEPDOG_VDI_LIST_SIZE (SHEEPDOG_MAX_VDIS / 8)

#define SHEEPDOG_VDI_BIT (UINT64_C(1) << 63)
#define SHEEPDOG_VMSTATE_BIT (UINT64_C(1) << 62)
#define SHEEPDOG_VDI_SPACE_SHIFT 32

/* ---- headers ---- */

typedef struct SheepdogReq {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint32_t opcode_specific[8];
} SheepdogReq;

typedef struct SheepdogRsp {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint32_t result;
    uint32_t opcode_specific[7];
} SheepdogRsp;

typedef struct SheepdogObjReq {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint64_t oid;
    uint64_t cow_oid;
    uint8_t copies;
    uint8_t copy_policy;
    uint8_t reserved[6];
    uint64_t offset;
} SheepdogObjReq;

typedef struct SheepdogObjRsp {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint32_t result;
    uint8_t copies;
    uint8_t copy_policy;
    uint8_t reserved[2];
    uint32_t pad[6];
} SheepdogObjRsp;

typedef struct SheepdogVdiReq {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint64_t vdi_size;
    uint32_t base_vdi_id;
    uint8_t copies;
    uint8_t copy_policy;
    uint8_t store_policy;
    uint8_t block_size_shift;
    uint32_t snapid;
    uint32_t type;
    uint32_t pad[2];
} SheepdogVdiReq;

typedef struct SheepdogVdiRsp {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint32_t result;
    uint32_t rsvd;
    uint32_t vdi_id;
    uint32_t pad[5];
} SheepdogVdiRsp;

typedef struct SheepdogClusterRsp {
    uint8_t proto_ver;
    uint8_t opcode;
    uint16_t flags;
    uint32_t epoch;
    uint32_t id;
    uint32_t data_length;
    uint32_t result;
    uint8_t nr_copies;
    uint8_t copy_policy;
    uint8_t block_size_shift;
    uint8_t pad1;
    uint32_t pad2[6];
} SheepdogClusterRsp;

static_assert(sizeof(SheepdogReq) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogRsp) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogObjReq) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogObjRsp) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogVdiReq) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogVdiRsp) == SHEEPDOG_HEADER_SIZE);
static_assert(sizeof(SheepdogClusterRsp) == SHEEPDOG_HEADER_SIZE);
static_assert(offsetof(SheepdogReq, data_length) == 12);
static_assert(offsetof(SheepdogObjReq, oid) == 16 && offsetof(SheepdogObjReq, cow_oid) == 24);
static_assert(offsetof(SheepdogObjReq, copies) == 32 && offsetof(SheepdogObjReq, offset) == 40);
static_assert(offsetof(SheepdogObjRsp, result) == 16 && offsetof(SheepdogObjRsp, copies) == 20);
static_assert(offsetof(SheepdogVdiReq, base_vdi_id) == 24 && offsetof(SheepdogVdiReq, copies) == 28);
static_assert(offsetof(SheepdogVdiReq, block_size_shift) == 31);
static_assert(offsetof(SheepdogVdiReq, snapid) == 32 && offsetof(SheepdogVdiReq, type) == 36);
static_assert(offsetof(SheepdogVdiRsp, result) == 16 && offsetof(SheepdogVdiRsp, vdi_id) == 24);
static_assert(offsetof(SheepdogClusterRsp, block_size_shift) == 22);

/* ---- the inode object ---- */

typedef struct SheepdogInode {
    char name[SHEEPDOG_NAME_LEN];
    char tag[SHEEPDOG_TAG_LEN];
    uint64_t ctime;
    uint64_t snap_ctime;      /* non-zero exactly for snapshots; s << 32 | ns */
    uint64_t vm_clock_nsec;
    uint64_t vdi_size;
    uint64_t vm_state_size;
    uint16_t copy_policy;
    uint8_t nr_copies;
    uint8_t block_size_shift;
    uint32_t snap_id;
    uint32_t vdi_id;
    uint32_t parent_vdi_id;
    uint32_t child_vdi_id[SHEEPDOG_MAX_CHILDREN];
    uint32_t data_vdi_id[SHEEPDOG_MAX_DATA_OBJECTS]; /* owner of each object; 0 unallocated */
} SheepdogInode;

#define SHEEPDOG_INODE_HEADER_SIZE offsetof(SheepdogInode, data_vdi_id)

static_assert(sizeof(SheepdogInode) == 4198968);
static_assert(SHEEPDOG_INODE_HEADER_SIZE == 4664);
static_assert(offsetof(SheepdogInode, ctime) == 512 && offsetof(SheepdogInode, vdi_size) == 536);
static_assert(offsetof(SheepdogInode, copy_policy) == 552);
static_assert(offsetof(SheepdogInode, block_size_shift) == 555);
static_assert(offsetof(SheepdogInode, snap_id) == 556 && offsetof(SheepdogInode, vdi_id) == 560);
static_assert(offsetof(SheepdogInode, child_vdi_id) == 568);

/* ---- object ids ---- */

static inline uint64_t vid_to_vdi_oid(uint32_t vid)
{
    return SHEEPDOG_VDI_BIT | ((uint64_t)vid << SHEEPDOG_VDI_SPACE_SHIFT);
}

static inline uint64_t vid_to_data_oid(uint32_t vid, uint32_t idx)
{
    return ((uint64_t)vid << SHEEPDOG_VDI_SPACE_SHIFT) | idx;
}

static inline uint64_t vid_to_vmstate_oid(uint32_t vid, uint32_t idx)
{
    return SHEEPDOG_VMSTATE_BIT | ((uint64_t)vid << SHEEPDOG_VDI_SPACE_SHIFT) | idx;
}

static inline bool is_data_obj(uint64_t oid)
{
    return !(SHEEPDOG_VDI_BIT & oid);
}

static inline uint32_t data_oid_to_idx(uint64_t oid)
{
    return (uint32_t)(oid & (SHEEPDOG_MAX_DATA_OBJECTS - 1));
}

static inline uint32_t oid_to_vid(uint64_t oid)
{
    return (uint32_t)((oid & ~SHEEPDOG_VDI_BIT) >> SHEEPDOG_VDI_SPACE_SHIFT);
}

static inline bool is_snapshot(const SheepdogInode *inode)
{
    return inode->snap_ctime != 0;
}

/* The text of a result code; "Invalid error code" for codes outside the table. */
const char *sd_strerror(uint32_t err);

/* ---- checks of what the daemon sends ---- */

/*
 * The payload bytes that follow an object response to a request of
 * `data_len` bytes: a successful read brings exactly data_len bytes,
 * anything else brings none. 0 with *payload set, or -EPROTO when the
 * response announces another length (the stream can no longer be trusted).
 */
int sd_obj_rsp_payload(const SheepdogObjRsp *rsp, bool is_read, uint32_t data_len,
                       uint32_t *payload);

/*
 * The VDI id that a successful VDI response carries: 0 with *vid set, or
 * -EPROTO for an id outside 1 .. SHEEPDOG_MAX_VDIS - 1.
 */
int sd_vdi_rsp_id(const SheepdogVdiRsp *rsp, uint32_t *vid);

/*
 * The object size shift of a cluster-default response: the default 22 for
 * a failed request or one that names none, else the cluster's, which must
 * be 20 to 31 (-EPROTO otherwise).
 */
int sd_cluster_rsp_shift(const SheepdogClusterRsp *rsp, uint8_t *shift);

/*
 * Checks an inode read from the daemon before its sizes and ids are used:
 * zero-terminated name and tag, an object size of 2^20 to 2^31, a size that
 * the object table can cover, and VDI ids (its own, its parent's and, unless
 * header_only, every table entry) below SHEEPDOG_MAX_VDIS. 0, or -EIO with
 * errp set.
 */
int sd_check_inode(const SheepdogInode *inode, bool header_only, Error **errp);

/* Fills sn from a checked inode header when it is a snapshot of VDI
 * `name`; false (sn untouched) otherwise. */
bool sd_inode_to_snapshot(const SheepdogInode *inode, const char *name, YVORSnapshotInfo *sn);

/* The 64-bit FNV-1a hash of a name; its low 24 bits are where the daemon
 * starts looking for a free VDI id. */
uint64_t sd_fnv1a_64(const char *name);

#endif /* BLOCK_SHEEPDOG_H */
