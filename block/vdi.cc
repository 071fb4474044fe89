/*
 * The "vdi" format driver: VDI images of version 1.1.
 *
 * Layout: a 512-byte little-endian header at offset 0, a block map of
 * 32-bit entries at offset_bmap, and data blocks of 1 MiB from offset_data
 * on. Entry i maps guest block i to data block entry (at offset_data +
 * entry * 1 MiB); entries 0xFFFFFFFF (never written) and 0xFFFFFFFE
 * (discarded) read as zeros. Blocks are appended in allocation order: a
 * new block takes the index blocks_allocated.
 *
 * Crash-safety rules of an allocating write (a process killed at any point
 * leaves every acknowledged and flushed write readable):
 *   (1) the whole new block (zeros around the guest data) is written before
 *       anything points at it;
 *   (2) the header, with the grown blocks_allocated, is written before the
 *       block-map sectors that point at the new blocks, so that an entry
 *       never points at an index that a later allocation would hand out
 *       again (killed in between, the image keeps one unused block: a leak
 *       that the check counts and a leak repair gives back);
 *   (3) the in-memory map never keeps an entry whose block write failed;
 *   (4) once every index below blocks_in_image is counted, a new block
 *       takes an index that no entry uses (a leaked one), so every guest
 *       block stays writable.
 *
 * Thread: every entry point runs on the node's event-loop thread; the I/O
 * paths are coroutines. bmap_lock guards the block map: readers share it,
 * allocation holds it for writing across the full-block write.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/stubs/migration.h"
#include "yvor/uuid.h"

namespace {

constexpr uint32_t VDI_SIGNATURE = 0xBEDA107Fu;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001u;
constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
constexpr uint32_t VDI_TYPE_STATIC = 2;
constexpr uint32_t VDI_UNALLOCATED = 0xFFFFFFFFu;
constexpr uint32_t VDI_DISCARDED = 0xFFFFFFFEu;
constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t DEFAULT_CLUSTER_SIZE = 1u << 20;
constexpr uint32_t VDI_BLOCKS_IN_IMAGE_MAX = 0x1FFFFF80u;
constexpr uint64_t VDI_DISK_SIZE_MAX = (uint64_t)VDI_BLOCKS_IN_IMAGE_MAX * DEFAULT_CLUSTER_SIZE;
constexpr uint32_t ENTRIES_PER_SECTOR = SECTOR_SIZE / sizeof(uint32_t);

static_assert(VDI_DISK_SIZE_MAX == 0x1FFFFF8000000ull, "largest VDI guest size");

/* The header, 512 bytes at offset 0; integers little-endian on disk. */
struct VdiHeader {
    char text[64];
    uint32_t signature;
    uint32_t version;
    uint32_t header_size;
    uint32_t image_type;
    uint32_t image_flags;
    char description[256];
    uint32_t offset_bmap;
    uint32_t offset_data;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t sector_size;
    uint32_t unused1;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t block_extra;
    uint32_t blocks_in_image;
    uint32_t blocks_allocated;
    YvorUUID uuid_image;
    YvorUUID uuid_last_snap;
    YvorUUID uuid_link;
    YvorUUID uuid_parent;
    uint8_t unused2[56];
};

/* Natural alignment gives the disk layout; no packing needed. */
static_assert(sizeof(VdiHeader) == 512);
static_assert(offsetof(VdiHeader, signature) == 64);
static_assert(offsetof(VdiHeader, offset_bmap) == 340);
static_assert(offsetof(VdiHeader, sector_size) == 360);
static_assert(offsetof(VdiHeader, disk_size) == 368);
static_assert(offsetof(VdiHeader, blocks_in_image) == 384);
static_assert(offsetof(VdiHeader, uuid_image) == 392);
static_assert(offsetof(VdiHeader, uuid_parent) == 440);
static_assert(offsetof(VdiHeader, unused2) == 456);

struct BDRVVdiState {
    uint32_t *bmap;       /* the block map, entries little-endian */
    uint32_t block_size;
    uint32_t bmap_sector; /* offset_bmap / 512 */
    VdiHeader header;     /* host order, UUIDs in memory order, size rounded */
    CoRwlock bmap_lock;
    Error *migration_blocker;
};

void uuid_swap_field(YvorUUID *field)
{
    yvor_uuid_bswap(field);
}

/* Converts between the disk's little-endian form and host order; both
 * directions are the same operation. The UUIDs' first three fields are
 * swapped as well (little-endian on disk, big-endian in memory). */
void vdi_header_swap(VdiHeader *h)
{
    h->signature = GUINT32_FROM_LE(h->signature);
    h->version = GUINT32_FROM_LE(h->version);
    h->header_size = GUINT32_FROM_LE(h->header_size);
    h->image_type = GUINT32_FROM_LE(h->image_type);
    h->image_flags = GUINT32_FROM_LE(h->image_flags);
    h->offset_bmap = GUINT32_FROM_LE(h->offset_bmap);
    h->offset_data = GUINT32_FROM_LE(h->offset_data);
    h->cylinders = GUINT32_FROM_LE(h->cylinders);
    h->heads = GUINT32_FROM_LE(h->heads);
    h->sectors = GUINT32_FROM_LE(h->sectors);
    h->sector_size = GUINT32_FROM_LE(h->sector_size);
    h->disk_size = GUINT64_FROM_LE(h->disk_size);
    h->block_size = GUINT32_FROM_LE(h->block_size);
    h->block_extra = GUINT32_FROM_LE(h->block_extra);
    h->blocks_in_image = GUINT32_FROM_LE(h->blocks_in_image);
    h->blocks_allocated = GUINT32_FROM_LE(h->blocks_allocated);
    uuid_swap_field(&h->uuid_image);
    uuid_swap_field(&h->uuid_last_snap);
    uuid_swap_field(&h->uuid_link);
    uuid_swap_field(&h->uuid_parent);
}

bool uuid_field_is_null(const YvorUUID *field)
{
    return yvor_uuid_is_null(field);
}

inline bool vdi_is_allocated(uint32_t entry)
{
    return entry < VDI_DISCARDED;
}

inline uint32_t bmap_get(const BDRVVdiState *s, uint64_t block)
{
    return GUINT32_FROM_LE(s->bmap[block]);
}

/* The block map's size in the file: 4 bytes an entry, whole sectors. */
inline uint64_t bmap_bytes(uint32_t blocks_in_image)
{
    return ROUND_UP((uint64_t)blocks_in_image * sizeof(uint32_t), (uint64_t)SECTOR_SIZE);
}

YvorOptsList vdi_create_opts = {
    .name = "vdi-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "static", .type = YVOR_OPT_BOOL, .help = "VDI static (pre-allocated) image",
         .def_value_str = "off"},
        {},
    },
};

int vdi_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(VdiHeader)) {
        return 0;
    }
    uint32_t sig;
    memcpy(&sig, buf + offsetof(VdiHeader, signature), sizeof(sig));
    return GUINT32_FROM_LE(sig) == VDI_SIGNATURE ? 100 : 0;
}

int vdi_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    VdiHeader header;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }

    int ret = bdrv_read(bs->file, 0, (uint8_t *)&header, 1);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read VDI header");
        return ret;
    }
    vdi_header_swap(&header);

    if (header.disk_size > VDI_DISK_SIZE_MAX) {
        error_setg(errp,
                   "Unsupported VDI image size (size is 0x%" PRIx64
                   ", max supported is 0x%" PRIx64 ")",
                   header.disk_size, VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    /* Only the state's copy is rounded; it reaches the file with the next
     * header write. */
    header.disk_size = ROUND_UP(header.disk_size, (uint64_t)SECTOR_SIZE);

    if (header.signature != VDI_SIGNATURE) {
        error_setg(errp, "Image not in VDI format (bad signature %08" PRIx32 ")",
                   header.signature);
        return -EINVAL;
    }
    if (header.version != VDI_VERSION_1_1) {
        error_setg(errp, "unsupported VDI image (version %" PRIu32 ".%" PRIu32 ")",
                   header.version >> 16, header.version & 0xffff);
        return -ENOTSUP;
    }
    if (header.offset_bmap % SECTOR_SIZE != 0) {
        error_setg(errp, "unsupported VDI image (unaligned block map offset 0x%" PRIx32 ")",
                   header.offset_bmap);
        return -ENOTSUP;
    }
    if (header.offset_data % SECTOR_SIZE != 0) {
        error_setg(errp, "unsupported VDI image (unaligned data offset 0x%" PRIx32 ")",
                   header.offset_data);
        return -ENOTSUP;
    }
    if (header.sector_size != SECTOR_SIZE) {
        error_setg(errp, "unsupported VDI image (sector size %" PRIu32 " is not %u)",
                   header.sector_size, SECTOR_SIZE);
        return -ENOTSUP;
    }
    if (header.block_size != DEFAULT_CLUSTER_SIZE) {
        error_setg(errp, "unsupported VDI image (block size %" PRIu32 " is not %u)",
                   header.block_size, DEFAULT_CLUSTER_SIZE);
        return -ENOTSUP;
    }
    const uint64_t room = (uint64_t)header.blocks_in_image * header.block_size;
    if (header.disk_size > room) {
        error_setg(errp,
                   "unsupported VDI image (disk size %" PRIu64
                   ", image bitmap has room for %" PRIu64 ")",
                   header.disk_size, room);
        return -ENOTSUP;
    }
    if (!uuid_field_is_null(&header.uuid_link)) {
        error_setg(errp, "unsupported VDI image (non-NULL link UUID)");
        return -ENOTSUP;
    }
    if (!uuid_field_is_null(&header.uuid_parent)) {
        error_setg(errp, "unsupported VDI image (non-NULL parent UUID)");
        return -ENOTSUP;
    }
    if (header.blocks_in_image > VDI_BLOCKS_IN_IMAGE_MAX) {
        error_setg(errp, "unsupported VDI image (too many blocks %" PRIu32 ", max is %u)",
                   header.blocks_in_image, VDI_BLOCKS_IN_IMAGE_MAX);
        return -ENOTSUP;
    }

    /* The block map sizes an allocation: it must lie inside the file (every
     * image we or others create holds the whole map). */
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Could not get the VDI image size");
        return (int)file_len;
    }
    const uint64_t map_size = bmap_bytes(header.blocks_in_image);
    if ((uint64_t)header.offset_bmap + (uint64_t)header.blocks_in_image * 4 >
        (uint64_t)file_len) {
        error_setg(errp, "VDI block map extends beyond the end of the file");
        return -EINVAL;
    }

    bs->total_sectors = (int64_t)(header.disk_size / SECTOR_SIZE);
    s->block_size = header.block_size;
    s->bmap_sector = header.offset_bmap / SECTOR_SIZE;
    s->header = header;

    s->bmap = nullptr;
    if (map_size > 0) {
        s->bmap = (uint32_t *)yvor_try_blockalign(bs->file->bs, (size_t)map_size);
        if (!s->bmap) {
            error_setg(errp, "Could not allocate memory for the VDI block map");
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, header.offset_bmap, s->bmap, (int)map_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read the VDI block map");
            yvor_vfree(s->bmap);
            s->bmap = nullptr;
            return ret;
        }
    }

    error_setg(&s->migration_blocker,
               "The vdi format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    Error *local_err = nullptr;
    ret = migrate_add_blocker(s->migration_blocker, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
        yvor_vfree(s->bmap);
        s->bmap = nullptr;
        return ret;
    }

    yvor_co_rwlock_init(&s->bmap_lock);
    return 0;
}

int vdi_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void vdi_close(BlockDriverState *bs)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    yvor_vfree(s->bmap);
    s->bmap = nullptr;
    if (s->migration_blocker) {
        migrate_del_blocker(s->migration_blocker);
        error_free(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
}

int vdi_make_empty(BlockDriverState *)
{
    return 0;
}

int vdi_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    bdi->cluster_size = (int)s->block_size;
    bdi->vm_state_offset = 0;
    bdi->unallocated_blocks_are_zero = true;
    return 0;
}

/* The file offset of byte `in_block` of data block `entry`. */
inline uint64_t vdi_data_offset(const BDRVVdiState *s, uint32_t entry, uint64_t in_block)
{
    return (uint64_t)s->header.offset_data + (uint64_t)entry * s->block_size + in_block;
}

/*
 * The run of guest bytes from `offset` (at most `bytes`) whose blocks are
 * either all unallocated or allocated at consecutive file places, so that
 * one transfer serves it. Returns the first block's entry; *run gets the
 * run's length. Caller holds bmap_lock.
 */
uint32_t vdi_map_run(const BDRVVdiState *s, uint64_t offset, uint64_t bytes, uint64_t *run)
{
    const uint64_t bsz = s->block_size;
    const uint64_t first = offset / bsz;
    const uint32_t entry = bmap_get(s, first);
    uint64_t len = MIN(bytes, bsz - offset % bsz);
    uint64_t block = first + 1;
    while (len < bytes) {
        const uint32_t next = bmap_get(s, block);
        /* A run never reaches past the data area (an index beyond the map
         * is refused by the callers, block by block). */
        const bool same = vdi_is_allocated(entry)
                              ? next == entry + (block - first) &&
                                    next < s->header.blocks_in_image
                              : !vdi_is_allocated(next);
        if (!same) {
            break;
        }
        len += MIN(bytes - len, bsz);
        block++;
    }
    *run = len;
    return entry;
}

int coroutine_fn vdi_co_block_status(BlockDriverState *bs, bool, int64_t offset, int64_t bytes,
                                     int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    const uint64_t index_in_image = (uint64_t)offset / s->block_size;
    const uint64_t in_block = (uint64_t)offset % s->block_size;

    *pnum = (int64_t)MIN((uint64_t)bytes, s->block_size - in_block);
    const uint32_t entry = bmap_get(s, index_in_image);
    if (!vdi_is_allocated(entry)) {
        return 0;
    }
    *map = (int64_t)vdi_data_offset(s, entry, in_block);
    *file = bs->file->bs;
    return BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int coroutine_fn vdi_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                               YVORIOVector *yiov, int)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    uint64_t done = 0;
    int ret = 0;

    while (ret >= 0 && done < bytes) {
        uint64_t run;
        yvor_co_rwlock_rdlock(&s->bmap_lock);
        const uint32_t entry = vdi_map_run(s, offset + done, bytes - done, &run);
        yvor_co_rwlock_unlock(&s->bmap_lock);

        if (!vdi_is_allocated(entry)) {
            yvor_iovec_memset(yiov, (size_t)done, 0, (size_t)run);
        } else if (entry >= s->header.blocks_in_image) {
            /* An index past the map's own size: the image is corrupt. */
            ret = -EIO;
        } else {
            YvorSubVector piece(yiov, (size_t)done, (size_t)run);
            ret = bdrv_co_preadv(bs->file,
                                 (int64_t)vdi_data_offset(s, entry, (offset + done) % s->block_size),
                                 (unsigned)run, piece.get(), (BdrvRequestFlags)0);
        }
        done += run;
    }
    return ret < 0 ? ret : 0;
}

/* The lowest data-block index below blocks_in_image that no map entry
 * uses, or -EIO when there is none; -ENOMEM. Caller holds bmap_lock for
 * writing. */
int64_t vdi_unused_index(const BDRVVdiState *s)
{
    const uint32_t blocks = s->header.blocks_in_image;
    g_autofree uint64_t *used = (uint64_t *)g_try_malloc0(((size_t)blocks + 63) / 64 * 8);
    if (!used && blocks) {
        return -ENOMEM;
    }
    for (uint32_t block = 0; block < blocks; block++) {
        const uint32_t entry = bmap_get(s, block);
        if (entry < blocks) {
            used[entry / 64] |= 1ull << (entry % 64);
        }
    }
    for (uint32_t i = 0; i < blocks; i++) {
        if (!(used[i / 64] & (1ull << (i % 64)))) {
            return i;
        }
    }
    return -EIO;
}

int coroutine_fn vdi_co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                YVORIOVector *yiov, int)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    const uint64_t bsz = s->block_size;
    uint8_t *block = nullptr; /* one full block, for every allocation of this request */
    uint64_t bmap_first = UINT64_MAX, bmap_last = 0;
    uint64_t done = 0;
    int ret = 0;

    while (ret >= 0 && done < bytes) {
        const uint64_t pos = offset + done;
        const uint64_t index_in_image = pos / bsz;
        const uint64_t in_block = pos % bsz;
        uint64_t run;

        yvor_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_map_run(s, pos, bytes - done, &run);
        if (!vdi_is_allocated(entry)) {
            run = MIN(bytes - done, bsz - in_block);
            yvor_co_rwlock_upgrade(&s->bmap_lock);
            entry = bmap_get(s, index_in_image);
            if (vdi_is_allocated(entry)) {
                /* Another request allocated it meanwhile. */
                yvor_co_rwlock_downgrade(&s->bmap_lock);
            } else {
                const bool counted = s->header.blocks_allocated < s->header.blocks_in_image;
                const int64_t found = counted ? s->header.blocks_allocated : vdi_unused_index(s);
                if (found < 0) {
                    /* Every index is in use although this block is free: two
                     * entries share a block. A new one would land past the
                     * data area. */
                    yvor_co_rwlock_unlock(&s->bmap_lock);
                    ret = (int)found;
                    break;
                }
                const uint32_t new_entry = (uint32_t)found;
                if (!block) {
                    block = (uint8_t *)yvor_try_blockalign(bs->file->bs, bsz);
                    if (!block) {
                        yvor_co_rwlock_unlock(&s->bmap_lock);
                        ret = -ENOMEM;
                        break;
                    }
                }
                s->bmap[index_in_image] = GUINT32_TO_LE(new_entry);
                if (counted) {
                    s->header.blocks_allocated++;
                }
                memset(block, 0, (size_t)in_block);
                yvor_iovec_to_buf(yiov, (size_t)done, block + in_block, (size_t)run);
                memset(block + in_block + run, 0, (size_t)(bsz - in_block - run));

                /* Under the write lock: no write into this block overlaps the
                 * full-block write. */
                ret = bdrv_pwrite(bs->file, (int64_t)vdi_data_offset(s, new_entry, 0), block,
                                  (int)bsz);
                if (ret < 0) {
                    /* Entry and index are both taken back: a kept entry would
                     * reach the file with the next allocation and point at a
                     * block whose data never arrived. Nothing else allocated
                     * meanwhile: the write lock was held. */
                    s->bmap[index_in_image] = GUINT32_TO_LE(VDI_UNALLOCATED);
                    if (counted) {
                        s->header.blocks_allocated--;
                    }
                } else {
                    bmap_first = MIN(bmap_first, index_in_image);
                    bmap_last = MAX(bmap_last, index_in_image);
                }
                yvor_co_rwlock_unlock(&s->bmap_lock);
                done += run;
                continue;
            }
        }
        yvor_co_rwlock_unlock(&s->bmap_lock);

        if (entry >= s->header.blocks_in_image) {
            /* An index past the map's own size: the image is corrupt. */
            ret = -EIO;
            break;
        }
        YvorSubVector piece(yiov, (size_t)done, (size_t)run);
        ret = bdrv_co_pwritev(bs->file, (int64_t)vdi_data_offset(s, entry, in_block),
                              (unsigned)run, piece.get(), (BdrvRequestFlags)0);
        done += run;
    }
    yvor_vfree(block);

    /*
     * The header (with the new count) and then the map sectors from the
     * first to the last block allocated here. Blocks whose data was written
     * are recorded even when a later piece failed: the in-memory map already
     * serves them, so a later write there must not land in a block that the
     * file does not know.
     *
     * Both go out under the read lock: an allocation sets its entry and
     * writes its block under the write lock, so no entry changes while the
     * sectors are written (a concurrent request writing the same sector
     * writes the same bytes), and every entry written has its data in the
     * file already.
     */
    if (bmap_first != UINT64_MAX) {
        yvor_co_rwlock_rdlock(&s->bmap_lock);
        VdiHeader header = s->header;
        vdi_header_swap(&header);
        int mret = bdrv_write(bs->file, 0, (const uint8_t *)&header, 1);
        if (mret >= 0) {
            const uint64_t first_sector = bmap_first / ENTRIES_PER_SECTOR;
            const uint64_t last_sector = bmap_last / ENTRIES_PER_SECTOR;
            mret = bdrv_write(bs->file, (int64_t)(s->bmap_sector + first_sector),
                              (const uint8_t *)(s->bmap + first_sector * ENTRIES_PER_SECTOR),
                              (int)(last_sector - first_sector + 1));
        }
        yvor_co_rwlock_unlock(&s->bmap_lock);
        if (ret >= 0) {
            ret = mret;
        }
    }
    return ret < 0 ? ret : 0;
}

/*
 * Gives back the leaked data blocks of a sound map: the highest blocks in
 * use move down into the unused indices below them (data copied and on
 * disk before the map entry points at it, the map on disk before the
 * header's count shrinks), then the count drops to what is in use.
 * `owner[i]` is the guest block using index i, or VDI_UNALLOCATED.
 * Caller holds bmap_lock for writing.
 */
int coroutine_fn vdi_repair_leaks(BlockDriverState *bs, uint32_t *owner)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    uint32_t top = s->header.blocks_allocated; /* one past the highest index in use */
    uint8_t *buf = nullptr;
    int ret = 0;

    for (uint32_t hole = 0; ret >= 0; hole++) {
        while (top > 0 && owner[top - 1] == VDI_UNALLOCATED) {
            top--;
        }
        while (hole < top && owner[hole] != VDI_UNALLOCATED) {
            hole++;
        }
        if (hole >= top) {
            break;
        }
        const uint32_t from = top - 1, block = owner[from];
        if (!buf) {
            buf = (uint8_t *)yvor_try_blockalign(bs->file->bs, s->block_size);
            if (!buf) {
                ret = -ENOMEM;
                break;
            }
        }
        ret = bdrv_pread(bs->file, (int64_t)vdi_data_offset(s, from, 0), buf, (int)s->block_size);
        if (ret >= 0) {
            ret = bdrv_pwrite(bs->file, (int64_t)vdi_data_offset(s, hole, 0), buf,
                              (int)s->block_size);
        }
        if (ret >= 0) {
            ret = bdrv_flush(bs->file->bs);
        }
        if (ret >= 0) {
            s->bmap[block] = GUINT32_TO_LE(hole);
            const uint64_t sector = block / ENTRIES_PER_SECTOR;
            ret = bdrv_write(bs->file, (int64_t)(s->bmap_sector + sector),
                             (const uint8_t *)(s->bmap + sector * ENTRIES_PER_SECTOR), 1);
            if (ret < 0) {
                /* The file may hold either entry; both point at the data. */
                s->bmap[block] = GUINT32_TO_LE(from);
            }
        }
        if (ret >= 0) {
            owner[hole] = block;
            owner[from] = VDI_UNALLOCATED;
        }
    }
    yvor_vfree(buf);
    if (ret >= 0) {
        ret = bdrv_flush(bs->file->bs);
    }
    if (ret < 0) {
        return ret;
    }
    const uint32_t old_count = s->header.blocks_allocated;
    s->header.blocks_allocated = top;
    VdiHeader header = s->header;
    vdi_header_swap(&header);
    ret = bdrv_write(bs->file, 0, (const uint8_t *)&header, 1);
    if (ret < 0) {
        s->header.blocks_allocated = old_count;
        return ret;
    }
    return 0;
}

/*
 * Counts the map's faults (an index past the map, two entries sharing a
 * block, a count below what is in use) as corruptions, which are never
 * repaired, and indices below the count that no entry uses (a block kept
 * by a writer killed between its header and map writes) as leaks, which a
 * leak repair gives back when the map has no corruption.
 */
int coroutine_fn vdi_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVVdiState *s = (BDRVVdiState *)bs->opaque;
    const uint32_t blocks = s->header.blocks_in_image;
    uint32_t *owner = nullptr; /* per data-block index: the guest block using it */
    if (blocks) {
        owner = (uint32_t *)g_try_malloc((size_t)blocks * sizeof(uint32_t));
        if (!owner) {
            res->check_errors++;
            return -ENOMEM;
        }
        memset(owner, 0xff, (size_t)blocks * sizeof(uint32_t));
    }

    yvor_co_rwlock_wrlock(&s->bmap_lock);
    const int64_t corruptions_before = res->corruptions;
    uint32_t blocks_allocated = 0, distinct = 0, top = 0;
    for (uint32_t block = 0; block < blocks; block++) {
        const uint32_t entry = bmap_get(s, block);
        if (!vdi_is_allocated(entry)) {
            continue;
        }
        if (entry >= blocks) {
            fprintf(stderr, "ERROR: block index %" PRIu32 " too large, is %" PRIu32 "\n",
                    block, entry);
            res->corruptions++;
            continue;
        }
        blocks_allocated++;
        if (owner[entry] != VDI_UNALLOCATED) {
            fprintf(stderr, "ERROR: block index %" PRIu32 " also used by %" PRIu32 "\n",
                    entry, entry);
            res->corruptions++;
        } else {
            owner[entry] = block;
            distinct++;
            top = MAX(top, entry + 1);
        }
    }
    const uint32_t count = s->header.blocks_allocated;
    if (blocks_allocated > count || top > count || count > blocks) {
        /* A new block would take an index already in use, or lie past the
         * data area. */
        fprintf(stderr,
                "ERROR: allocated blocks mismatch, is %" PRIu32 ", should be %" PRIu32 "\n",
                blocks_allocated, count);
        res->corruptions++;
    } else if (count > distinct) {
        const uint32_t leaked = count - distinct;
        res->leaks += (int)leaked;
        const bool repair = (fix & BDRV_FIX_LEAKS) && res->corruptions == corruptions_before;
        fprintf(stderr, repair ? "Repairing %" PRIu32 " leaked data block(s)\n"
                               : "Leaked %" PRIu32 " data block(s)\n",
                leaked);
        if (repair) {
            const int ret = vdi_repair_leaks(bs, owner);
            if (ret < 0) {
                fprintf(stderr, "ERROR: could not repair the leaks: %s\n", strerror(-ret));
                res->check_errors++;
            } else {
                res->leaks_fixed += (int)leaked;
            }
        }
    }
    yvor_co_rwlock_unlock(&s->bmap_lock);
    g_free(owner);
    return 0;
}

int coroutine_fn vdi_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_VDI);
    BlockdevCreateOptionsVdi *vdi_opts = &create_options->u.vdi;

    const uint32_t block_size = DEFAULT_CLUSTER_SIZE;
    const uint64_t bytes = vdi_opts->size;
    uint32_t image_type = VDI_TYPE_DYNAMIC;

    if (!vdi_opts->has_preallocation || vdi_opts->preallocation == PREALLOC_MODE_OFF) {
        image_type = VDI_TYPE_DYNAMIC;
    } else if (vdi_opts->preallocation == PREALLOC_MODE_METADATA) {
        image_type = VDI_TYPE_STATIC;
    } else {
        error_setg(errp, "Preallocation mode not supported for vdi");
        return -EINVAL;
    }
    if (bytes > VDI_DISK_SIZE_MAX) {
        error_setg(errp,
                   "Unsupported VDI image size (size is 0x%" PRIx64
                   ", max supported is 0x%" PRIx64 ")",
                   bytes, VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }

    BlockDriverState *bs_file = bdrv_open_blockdev_ref(vdi_opts->file, errp);
    if (!bs_file) {
        return -EIO;
    }
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    uint32_t *bmap = nullptr;
    int ret = blk_insert_bs(blk, bs_file, errp);
    if (ret < 0) {
        goto exit;
    }
    blk_set_allow_write_beyond_eof(blk, true);

    {
        const uint32_t blocks = (uint32_t)DIV_ROUND_UP(bytes, (uint64_t)block_size);
        const uint64_t map_size = bmap_bytes(blocks);

        VdiHeader header = {};
        pstrcpy(header.text, sizeof(header.text), "<<< YVOR VM Virtual Disk Image >>>\n");
        header.signature = VDI_SIGNATURE;
        header.version = VDI_VERSION_1_1;
        header.header_size = 0x180;
        header.image_type = image_type;
        header.offset_bmap = 0x200;
        header.offset_data = (uint32_t)(0x200 + map_size);
        header.sector_size = SECTOR_SIZE;
        header.disk_size = bytes;
        header.block_size = block_size;
        header.blocks_in_image = blocks;
        if (image_type == VDI_TYPE_STATIC) {
            header.blocks_allocated = blocks;
        }
        yvor_uuid_generate(&header.uuid_image);
        yvor_uuid_generate(&header.uuid_last_snap);
        const uint32_t offset_data = header.offset_data;
        vdi_header_swap(&header);
        ret = blk_pwrite(blk, 0, &header, sizeof(header), (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg(errp, "Error writing header");
            goto exit;
        }

        if (map_size > 0) {
            bmap = (uint32_t *)g_try_malloc0((size_t)map_size);
            if (!bmap) {
                error_setg(errp, "Could not allocate bmap");
                ret = -ENOMEM;
                goto exit;
            }
            for (uint32_t i = 0; i < blocks; i++) {
                bmap[i] = GUINT32_TO_LE(image_type == VDI_TYPE_STATIC ? i : VDI_UNALLOCATED);
            }
            ret = blk_pwrite(blk, 0x200, bmap, (int)map_size, (BdrvRequestFlags)0);
            if (ret < 0) {
                error_setg(errp, "Error writing bmap");
                goto exit;
            }
        }

        if (image_type == VDI_TYPE_STATIC) {
            ret = blk_truncate(blk, (int64_t)(offset_data + (uint64_t)blocks * block_size),
                               PREALLOC_MODE_OFF, errp);
            if (ret < 0) {
                error_prepend(errp, "Failed to statically allocate file");
                goto exit;
            }
        }
        ret = 0;
    }

exit:
    blk_unref(blk);
    bdrv_unref(bs_file);
    g_free(bmap);
    return ret;
}

int coroutine_fn vdi_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    YDict *ydict = nullptr;
    BlockdevCreateOptions *create_options = nullptr;
    BlockDriverState *bs_file = nullptr;
    int ret;

    const bool is_static = yvor_opt_get_bool_del(opts, "static", false);
    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &vdi_create_opts, true);

    if (is_static) {
        ydict_put_str(ydict, "preallocation", "metadata");
    }
    ret = bdrv_create_record_from_opts(filename, opts, ydict, nullptr, "vdi", &create_options,
                                       &bs_file, errp);
    if (ret < 0) {
        goto done;
    }

    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_VDI);
    create_options->u.vdi.size = ROUND_UP(create_options->u.vdi.size, (uint64_t)SECTOR_SIZE);
    ret = vdi_co_create(create_options, errp);

done:
    yapi_free_BlockdevCreateOptions(create_options);
    bdrv_unref(bs_file);
    return ret;
}

const BlockDriver bdrv_vdi = {
    .format_name = "vdi",
    .instance_size = sizeof(BDRVVdiState),
    .bdrv_probe = vdi_probe,
    .bdrv_reopen_prepare = vdi_reopen_prepare,
    .bdrv_open = vdi_open,
    .bdrv_close = vdi_close,
    .bdrv_co_create = vdi_co_create,
    .bdrv_co_create_opts = vdi_co_create_opts,
    .bdrv_make_empty = vdi_make_empty,
    .bdrv_co_preadv = vdi_co_preadv,
    .bdrv_co_pwritev = vdi_co_pwritev,
    .bdrv_co_block_status = vdi_co_block_status,
    .bdrv_get_info = vdi_get_info,
    .create_opts = &vdi_create_opts,
    .bdrv_co_check = vdi_co_check,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

void bdrv_vdi_init(void)
{
    bdrv_register(&bdrv_vdi);
}
