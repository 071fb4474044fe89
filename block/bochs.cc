/*
 * The "bochs" format driver (read-only): growing redolog disk images.
 *
 * Layout, integers little-endian: a 512-byte header ("Bochs Virtual HD
 * Image" / "Redolog" / "Growing", version, header size, catalog entries,
 * bitmap and extent bytes, guest size at 88 in version 2 and at 84 in
 * version 1), the catalog of 32-bit slot numbers at `header` (0xFFFFFFFF:
 * extent never written), then the slots: each a sector bitmap (bit j set:
 * sector j of the extent is present) followed by the extent's sectors.
 *
 * Thread: every entry point runs on the node's event-loop thread; reads are
 * coroutines and hold `lock` for the whole request.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"

namespace {

constexpr char HEADER_MAGIC[] = "Bochs Virtual HD Image";
constexpr char REDOLOG_TYPE[] = "Redolog";
constexpr char GROWING_TYPE[] = "Growing";
constexpr uint32_t HEADER_VERSION = 0x00020000u;
constexpr uint32_t HEADER_V1 = 0x00010000u;
constexpr uint32_t MAX_CATALOG = 0x100000u;
constexpr uint32_t MAX_EXTENT = 0x800000u;
constexpr uint32_t UNALLOCATED = 0xFFFFFFFFu;

struct BDRVBochsState {
    CoMutex lock;
    uint32_t *catalog_bitmap; /* host order */
    uint32_t catalog_size;
    uint64_t data_offset; /* 64-bit: header + catalog bytes may pass 4 GiB */
    uint32_t bitmap_blocks;
    uint32_t extent_blocks;
    uint32_t extent_size;
};

uint32_t ld_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t ld_le64(const uint8_t *p)
{
    return ld_le32(p) | (uint64_t)ld_le32(p + 4) << 32;
}

bool header_strings_match(const uint8_t *buf)
{
    return memcmp(buf, HEADER_MAGIC, sizeof(HEADER_MAGIC)) == 0 &&
           memcmp(buf + 32, REDOLOG_TYPE, sizeof(REDOLOG_TYPE)) == 0 &&
           memcmp(buf + 48, GROWING_TYPE, sizeof(GROWING_TYPE)) == 0;
}

int bochs_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < 512 || !header_strings_match(buf)) {
        return 0;
    }
    const uint32_t version = ld_le32(buf + 64);
    return version == HEADER_VERSION || version == HEADER_V1 ? 100 : 0;
}

int bochs_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVBochsState *s = (BDRVBochsState *)bs->opaque;

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening bochs images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }

    uint8_t hdr[512];
    int ret = bdrv_pread(bs->file, 0, hdr, sizeof(hdr));
    if (ret < 0) {
        return ret;
    }
    if (!header_strings_match(hdr)) {
        error_setg(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    const uint32_t version = ld_le32(hdr + 64);
    uint64_t disk;
    if (version == HEADER_VERSION) {
        disk = ld_le64(hdr + 88);
    } else if (version == HEADER_V1) {
        disk = ld_le64(hdr + 84);
    } else {
        error_setg(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    /* The block layer counts sectors in a signed 64-bit value. */
    bs->total_sectors = (int64_t)(disk / 512);

    const uint32_t header = ld_le32(hdr + 68);
    s->catalog_size = ld_le32(hdr + 72);
    if (s->catalog_size > MAX_CATALOG) {
        error_setg(errp, "Catalog size is too large");
        return -EFBIG;
    }
    /* The catalog must lie in the file before it sizes an allocation. */
    const int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    if ((uint64_t)header + (uint64_t)s->catalog_size * 4 > (uint64_t)file_len) {
        error_setg(errp, "Catalog extends beyond the end of the file");
        return -EINVAL;
    }
    s->catalog_bitmap = nullptr;
    if (s->catalog_size > 0) {
        s->catalog_bitmap = (uint32_t *)g_try_new(uint32_t, s->catalog_size);
        if (!s->catalog_bitmap) {
            error_setg(errp, "Could not allocate memory for catalog");
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, header, s->catalog_bitmap, (int)(s->catalog_size * 4));
        if (ret < 0) {
            g_free(s->catalog_bitmap);
            s->catalog_bitmap = nullptr;
            return ret;
        }
        for (uint32_t i = 0; i < s->catalog_size; i++) {
            s->catalog_bitmap[i] = GUINT32_FROM_LE(s->catalog_bitmap[i]);
        }
    }

    s->data_offset = (uint64_t)header + (uint64_t)s->catalog_size * 4;
    const uint32_t bitmap = ld_le32(hdr + 76);
    const uint32_t extent = ld_le32(hdr + 80);
    s->bitmap_blocks = (bitmap - 1) / 512 + 1; /* unsigned: a zero bitmap wraps, harmlessly */
    s->extent_blocks = (extent - 1) / 512 + 1;
    s->extent_size = extent;

    const char *msg = nullptr;
    if (extent < 512) {
        msg = "Extent size must be at least 512";
    } else if (extent & (extent - 1)) {
        error_setg(errp, "Extent size %" PRIu32 " is not a power of two", extent);
    } else if (extent > MAX_EXTENT) {
        error_setg(errp, "Extent size %" PRIu32 " is too large", extent);
    } else {
        const uint64_t per_extent = extent / 512;
        const uint64_t needed = ((uint64_t)bs->total_sectors + per_extent - 1) / per_extent;
        if (s->catalog_size < needed) {
            msg = "Catalog size is too small for this disk size";
        } else {
            yvor_co_mutex_init(&s->lock);
            return 0;
        }
    }
    if (msg) {
        error_setg(errp, "%s", msg);
    }
    g_free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
    return -EINVAL;
}

void bochs_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

/* The file offset of the guest sector at byte `offset`; 0 when it reads as
 * zeros, or a negative error. Caller holds lock. */
int64_t coroutine_fn bochs_seek(BlockDriverState *bs, uint64_t offset)
{
    BDRVBochsState *s = (BDRVBochsState *)bs->opaque;
    const uint64_t extent_index = offset / s->extent_size;
    const uint64_t extent_offset = (offset % s->extent_size) / 512;

    /* The open checks keep the guest inside the catalog. */
    yvor_assert(extent_index < s->catalog_size);
    const uint32_t entry = s->catalog_bitmap[extent_index];
    if (entry == UNALLOCATED) {
        return 0;
    }
    const uint64_t bitmap_offset =
        s->data_offset +
        (uint64_t)entry * ((uint64_t)s->bitmap_blocks + s->extent_blocks) * 512;

    uint8_t bitmap_entry;
    const int ret = bdrv_pread(bs->file, (int64_t)(bitmap_offset + extent_offset / 8),
                               &bitmap_entry, 1);
    if (ret < 0) {
        return ret;
    }
    if (!((bitmap_entry >> (extent_offset % 8)) & 1)) {
        return 0;
    }
    return (int64_t)(bitmap_offset + (s->bitmap_blocks + extent_offset) * 512);
}

int coroutine_fn bochs_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                 YVORIOVector *yiov, int)
{
    BDRVBochsState *s = (BDRVBochsState *)bs->opaque;
    yvor_assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    uint8_t sector[512];
    int ret = 0;

    yvor_co_mutex_lock(&s->lock);
    for (uint64_t done = 0; done < bytes; done += 512) {
        const int64_t where = bochs_seek(bs, offset + done);
        if (where < 0) {
            ret = (int)where;
            break;
        }
        if (where == 0) {
            yvor_iovec_memset(yiov, (size_t)done, 0, 512);
            continue;
        }
        ret = bdrv_pread(bs->file, where, sector, 512);
        if (ret < 0) {
            break;
        }
        ret = 0;
        yvor_iovec_from_buf(yiov, (size_t)done, sector, 512);
    }
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

void bochs_close(BlockDriverState *bs)
{
    BDRVBochsState *s = (BDRVBochsState *)bs->opaque;
    g_free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
}

const BlockDriver bdrv_bochs = {
    .format_name = "bochs",
    .instance_size = sizeof(BDRVBochsState),
    .bdrv_probe = bochs_probe,
    .bdrv_open = bochs_open,
    .bdrv_close = bochs_close,
    .bdrv_co_preadv = bochs_co_preadv,
    .bdrv_refresh_limits = bochs_refresh_limits,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

} // namespace

void bdrv_bochs_init(void)
{
    bdrv_register(&bdrv_bochs);
}
