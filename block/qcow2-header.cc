/*
 * qcow2 header: the codec of cluster 0 (header, extensions, backing file
 * name), the checks an open applies to a header, the dirty and corrupt
 * bits, corruption reports and table placement checks.
 *
 * The crash-safety rules (R1..R7) are listed in qcow2-refcount.cc.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "qcow2.h"
#include "crypto/block.h"
#include "yapi/yapi-events-block-core.h"
#include "yvor/error.h"
#include "yvor/oslib.h"

/* ---- byte order of the on-disk structures (the one place) ---- */

void qcow2_header_decode(QCowHeader *h, const uint8_t buf[QCOW2_V3_HEADER_LENGTH])
{
    // The raw bytes are copied into the struct first and each field is then swapped in place. This
    // works because the struct has the same layout as the disk header, so a change to the order or
    // width of its fields changes the file format.
    memcpy(h, buf, sizeof(*h));
    h->magic = be32_to_cpu(h->magic);
    h->version = be32_to_cpu(h->version);
    h->backing_file_offset = be64_to_cpu(h->backing_file_offset);
    h->backing_file_size = be32_to_cpu(h->backing_file_size);
    h->cluster_bits = be32_to_cpu(h->cluster_bits);
    h->size = be64_to_cpu(h->size);
    h->crypt_method = be32_to_cpu(h->crypt_method);
    h->l1_size = be32_to_cpu(h->l1_size);
    h->l1_table_offset = be64_to_cpu(h->l1_table_offset);
    h->refcount_table_offset = be64_to_cpu(h->refcount_table_offset);
    h->refcount_table_clusters = be32_to_cpu(h->refcount_table_clusters);
    h->nb_snapshots = be32_to_cpu(h->nb_snapshots);
    h->snapshots_offset = be64_to_cpu(h->snapshots_offset);
    h->incompatible_features = be64_to_cpu(h->incompatible_features);
    h->compatible_features = be64_to_cpu(h->compatible_features);
    h->autoclear_features = be64_to_cpu(h->autoclear_features);
    h->refcount_order = be32_to_cpu(h->refcount_order);
    h->header_length = be32_to_cpu(h->header_length);
}

// Works on a copy, so the caller's header stays in CPU byte order and can still be used after the
// call. A field added to the struct needs a line here and one in qcow2_header_decode, or it
// reaches the disk unswapped on little-endian hosts.
void qcow2_header_encode(uint8_t buf[QCOW2_V3_HEADER_LENGTH], const QCowHeader *in)
{
    QCowHeader h = *in;
    h.magic = cpu_to_be32(h.magic);
    h.version = cpu_to_be32(h.version);
    h.backing_file_offset = cpu_to_be64(h.backing_file_offset);
    h.backing_file_size = cpu_to_be32(h.backing_file_size);
    h.cluster_bits = cpu_to_be32(h.cluster_bits);
    h.size = cpu_to_be64(h.size);
    h.crypt_method = cpu_to_be32(h.crypt_method);
    h.l1_size = cpu_to_be32(h.l1_size);
    h.l1_table_offset = cpu_to_be64(h.l1_table_offset);
    h.refcount_table_offset = cpu_to_be64(h.refcount_table_offset);
    h.refcount_table_clusters = cpu_to_be32(h.refcount_table_clusters);
    h.nb_snapshots = cpu_to_be32(h.nb_snapshots);
    h.snapshots_offset = cpu_to_be64(h.snapshots_offset);
    h.incompatible_features = cpu_to_be64(h.incompatible_features);
    h.compatible_features = cpu_to_be64(h.compatible_features);
    h.autoclear_features = cpu_to_be64(h.autoclear_features);
    h.refcount_order = cpu_to_be32(h.refcount_order);
    h.header_length = cpu_to_be32(h.header_length);
    memcpy(buf, &h, sizeof(h));
}

// Swaps in place. qcow2_read_extensions reads the extension straight into s->crypto_header, and
// the offset there means nothing until this has run.
static void crypto_ext_to_cpu(Qcow2CryptoHeaderExtension *e)
{
    e->offset = be64_to_cpu(e->offset);
    e->length = be64_to_cpu(e->length);
}

// Returns a swapped copy rather than converting in place, because the source is the live
// s->crypto_header, which the LUKS callbacks keep using in CPU order.
static Qcow2CryptoHeaderExtension crypto_ext_to_be(const Qcow2CryptoHeaderExtension *e)
{
    return {cpu_to_be64(e->offset), cpu_to_be64(e->length)};
}

static void bitmaps_ext_to_cpu(Qcow2BitmapHeaderExt *e)
{
    e->nb_bitmaps = be32_to_cpu(e->nb_bitmaps);
    e->reserved32 = be32_to_cpu(e->reserved32);
    e->bitmap_directory_size = be64_to_cpu(e->bitmap_directory_size);
    e->bitmap_directory_offset = be64_to_cpu(e->bitmap_directory_offset);
}

// The initialiser is positional, so its order must follow the field order of Qcow2BitmapHeaderExt.
static Qcow2BitmapHeaderExt bitmaps_ext_to_be(const Qcow2BitmapHeaderExt *e)
{
    return {cpu_to_be32(e->nb_bitmaps), cpu_to_be32(e->reserved32),
            cpu_to_be64(e->bitmap_directory_size), cpu_to_be64(e->bitmap_directory_offset)};
}

// Converts the 8-byte prefix, magic then payload length, that stands before the payload of every
// extension. The length excludes both the prefix and the padding.
static void ext_prefix_to_cpu(QCowExtension *e)
{
    e->magic = be32_to_cpu(e->magic);
    e->len = be32_to_cpu(e->len);
}

/* ---- probing ---- */

int qcow2_probe(const uint8_t *buf, int buf_size, const char * /*filename*/)
{
    // The size test comes first so that neither load reads past a short buffer. There is no upper
    // limit on the version: an image of version 4 is still claimed here, and qcow2_header_check
    // then rejects it with a message that names the version, instead of the file being taken for
    // another format.
    if (buf_size >= QCOW2_V3_HEADER_LENGTH && ldbe32(buf) == QCOW2_MAGIC &&
        ldbe32(buf + 4) >= 2) {
        return 100;
    }
    return 0;
}

/* ---- header checks of an open ---- */

static int validate_table_at(int cluster_size, uint64_t offset, uint64_t entries,
                             size_t entry_len, int64_t max_size_bytes, const char *table_name,
                             Error **errp)
{
    // Dividing the limit avoids multiplying an unchecked count. A table of exactly the limit
    // passes, and so does one with zero entries, which lets an absent table with offset 0 through.
    if (entries > (uint64_t)max_size_bytes / entry_len) {
        error_setg(errp, "%s too large", table_name);
        return -EFBIG;
    }
    /* entries * entry_len <= max_size_bytes here: the product cannot wrap. */
    if (offset > (uint64_t)INT64_MAX - entries * entry_len ||
        (offset & (uint64_t)(cluster_size - 1)) != 0) {
        // Two cases end here: a table whose end would exceed INT64_MAX, the largest signed file
        // offset, and a start that is not on a cluster boundary. The mask test relies on the
        // cluster size being a power of two.
        error_setg(errp, "%s offset invalid", table_name);
        return -EINVAL;
    }
    return 0;
}

// The same check for an image whose state is already set up. qcow2_header_check calls the helper
// directly with the cluster size from the header it is judging, since it is given no driver state.
int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    return validate_table_at(s->cluster_size, offset, entries, entry_len, max_size_bytes,
                             table_name, errp);
}

/* "Unsupported qcow2 feature(s): ..." for the unknown incompatible bits. */
static void report_unsupported_features(Error **errp, const Qcow2Feature *table, size_t n,
                                        uint64_t mask)
{
    g_autofree char *features = g_strdup("");
    // The walk ends at n rows or at the first row with an empty name, whichever comes first, and a
    // null table skips it. The bit number comes from the image, so it is tested against 64 before
    // the shift, which would otherwise be undefined.
    for (size_t i = 0; table && i < n && table[i].name[0] != '\0'; i++) {
        if (table[i].type == QCOW2_FEAT_TYPE_INCOMPATIBLE && table[i].bit < 64 &&
            (mask & (1ull << table[i].bit))) {
            char *old = features;
            // The precision of 46 bounds the read of a name that fills its field without a
            // terminating NUL. The old string is an argument of this call, so it can be freed only
            // afterwards.
            features = g_strdup_printf("%s%s%.46s", old, *old ? ", " : "", table[i].name);
            g_free(old);
            // A named bit is removed from the mask, so a second row for the same bit adds nothing
            // and what is left after the loop is the set of bits without a name. With mask 0x30
            // and a row naming bit 4 as "foo", the text becomes "foo, Unknown incompatible
            // feature: 20".
            mask &= ~(1ull << table[i].bit);
        }
    }
    if (mask) {
        char *old = features;
        features = g_strdup_printf("%s%sUnknown incompatible feature: %" PRIx64, old,
                                   *old ? ", " : "", mask);
        g_free(old);
    }
    error_setg(errp, "Unsupported qcow2 feature(s): %s", features);
}

// Judges a decoded header without any I/O and may modify it: for version 2 it fills in the fields
// that version lacks. The order matters, because cluster_bits must be in range before it is used
// as a shift count, and the feature bits must be normalised before they are tested. The first
// failure sets errp and returns a negative errno.
int qcow2_header_check(QCowHeader *h, int flags, const Qcow2Feature *feature_table,
                       size_t n_features, Error **errp)
{
    if (h->magic != QCOW2_MAGIC) {
        error_setg(errp, "Image is not in qcow2 format");
        return -EINVAL;
    }
    if (h->version < 2 || h->version > 3) {
        error_setg(errp, "Unsupported qcow2 version %" PRIu32, h->version);
        return -ENOTSUP;
    }
    if (h->cluster_bits < MIN_CLUSTER_BITS || h->cluster_bits > QCOW2_MAX_CLUSTER_BITS) {
        error_setg(errp, "Unsupported cluster size: 2^%" PRIu32, h->cluster_bits);
        return -EINVAL;
    }
    const uint64_t cluster_size = 1ull << h->cluster_bits;
    // A version 2 header ends before these fields, so the bytes decoded into them belong to
    // whatever follows it in the file. They are replaced by the values version 2 implies; order 4
    // means refcounts of 1 << 4 = 16 bits.
    if (h->version == 2) {
        h->incompatible_features = 0;
        h->compatible_features = 0;
        h->autoclear_features = 0;
        h->refcount_order = 4;
        h->header_length = QCOW2_V2_HEADER_LENGTH;
    } else {
        if (h->header_length < QCOW2_V3_HEADER_LENGTH) {
            error_setg(errp, "qcow2 header too short");
            return -EINVAL;
        }
        // The header has to lie within cluster 0, which qcow2_update_header rewrites as one unit.
        if (h->header_length > cluster_size) {
            error_setg(errp, "qcow2 header exceeds cluster size");
            return -EINVAL;
        }
    }
    if (h->backing_file_offset > cluster_size) {
        error_setg(errp, "Invalid backing file offset");
        return -EINVAL;
    }
    // An unknown incompatible bit means the image cannot be interpreted correctly, so the open
    // fails even when it is read-only. Unknown compatible and autoclear bits are not tested here.
    if (h->incompatible_features & ~QCOW2_INCOMPAT_MASK) {
        report_unsupported_features(errp, feature_table, n_features,
                                    h->incompatible_features & ~QCOW2_INCOMPAT_MASK);
        return -ENOTSUP;
    }
    // A corrupt image can still be opened read-only to rescue data, or read/write when the open is
    // for a check, which needs write access to repair it.
    if ((h->incompatible_features & QCOW2_INCOMPAT_CORRUPT) && (flags & BDRV_O_READ_WRITE) &&
        !(flags & BDRV_O_FOR_CHECK)) {
        error_setg(errp, "qcow2: Image is corrupt; cannot be opened read/write");
        return -EACCES;
    }
    // The field is the base-2 logarithm of the width: 6 gives 1 << 6 = 64 bits, the widest entry
    // allowed.
    if (h->refcount_order > 6) {
        error_setg(errp, "Reference count entry width too large; may not exceed 64 bits");
        return -EINVAL;
    }
    // A check is let past a missing refcount table. The validation below then sees zero entries
    // and tests only the offset.
    if (h->refcount_table_clusters == 0 && !(flags & BDRV_O_FOR_CHECK)) {
        error_setg(errp, "Image does not contain a reference count table");
        return -EINVAL;
    }
    // The header counts this table in clusters, so one entry here is a whole cluster, unlike the
    // L1 table below, which is counted in 8-byte entries.
    int ret = validate_table_at((int)cluster_size, h->refcount_table_offset,
                                h->refcount_table_clusters, cluster_size,
                                QCOW_MAX_REFTABLE_SIZE, "Reference count table", errp);
    if (ret < 0) {
        return ret;
    }
    ret = validate_table_at((int)cluster_size, h->snapshots_offset, h->nb_snapshots, 40,
                            QCOW_MAX_SNAPSHOTS_SIZE, "Snapshot table", errp);
    if (ret < 0) {
        return ret;
    }
    ret = validate_table_at((int)cluster_size, h->l1_table_offset, h->l1_size, sizeof(uint64_t),
                            QCOW_MAX_L1_SIZE, "Active L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    /* ceil(size / bytes per L1 entry), without overflowing for huge sizes. */
    const int shift = 2 * (int)h->cluster_bits - 3;
    // One L1 entry maps one L2 table of cluster_size / 8 entries, each covering a cluster, hence 2
    // * cluster_bits - 3. With 64 KiB clusters the shift is 29, or 512 MiB per entry, so a disk of
    // 1 GiB plus one byte needs 2 + 1 = 3 entries. A size of 0 needs none.
    const uint64_t l1_vm_state_index =
        (h->size >> shift) + ((h->size & ((1ull << shift) - 1)) != 0);
    if (l1_vm_state_index > INT_MAX) {
        error_setg(errp, "Image is too big");
        return -EFBIG;
    }
    // A table larger than the disk needs is accepted; a smaller one would leave the end of the
    // disk without a mapping.
    if (h->l1_size < l1_vm_state_index) {
        error_setg(errp, "L1 table is too small");
        return -EINVAL;
    }
    return 0;
}

/* ---- extension walk ---- */

/* ---- the LUKS header area inside the image ---- */

ssize_t qcow2_crypto_hdr_init_func(YCryptoBlock * /*block*/, size_t headerlen, void *opaque,
                                   Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVQcow2State *s = qcow2_state(bs);

    // Gets the space for the LUKS header from the image's own cluster allocator, so the area is
    // refcounted like other clusters. As with the other two callbacks, opaque must be the
    // BlockDriverState.
    const int64_t ret = qcow2_alloc_clusters(bs, headerlen);
    if (ret < 0) {
        error_setg_errno(errp, (int)-ret, "Cannot allocate cluster for LUKS header size %zu",
                         headerlen);
        return -1;
    }
    // The location is recorded before any key material is written, because
    // qcow2_crypto_hdr_write_func checks its requests against this length and adds this offset.
    // The length stays the exact one requested, not rounded up to clusters.
    // qcow2_build_header_cluster later stores both in the crypto extension.
    s->crypto_header.length = headerlen;
    s->crypto_header.offset = (uint64_t)ret;

    /* The whole area is zeroed, not only the rest of its last cluster: the
     * file then reaches the area's end even where the key material of an
     * unused slot is never written (a check counts the area in the file). */
    const int64_t clusterlen = (int64_t)size_to_clusters(s, headerlen) * s->cluster_size;
    /* A failing check (it reads snapshot tables) is an error, not a stop. */
    const int oret = qcow2_pre_write_overlap_check(bs, 0, ret, clusterlen);
    if (oret < 0) {
        error_setg_errno(errp, -oret, "Could not place the encryption header");
        return -1;
    }
    // The length is in whole clusters: a 100000-byte header with 64 KiB clusters zeroes 2 * 65536
    // = 131072 bytes. The overlap check has to come first, since a bad allocation could otherwise
    // wipe live metadata.
    const int zret = bdrv_pwrite_zeroes(bs->file, ret, (int)clusterlen, (BdrvRequestFlags)0);
    if (zret < 0) {
        error_setg_errno(errp, -zret, "Could not zero fill encryption header");
        return -1;
    }
    return ret;
}

/* Whether [offset, offset + buflen) lies inside the recorded header area. */
static bool crypto_hdr_in_range(const BDRVQcow2State *s, size_t offset, size_t buflen)
{
    // The left test must run first, as it keeps the subtraction from wrapping. With a length of
    // 4096, offset 4000 admits up to 96 bytes; offset 4096 admits only an empty request.
    return offset <= s->crypto_header.length && buflen <= s->crypto_header.length - offset;
}

ssize_t qcow2_crypto_hdr_read_func(YCryptoBlock * /*block*/, size_t offset, uint8_t *buf,
                                   size_t buflen, void *opaque, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVQcow2State *s = qcow2_state(bs);

    // Offsets from the crypto layer are relative to the header area, not to the file. The INT_MAX
    // test covers the cast of buflen to int in the read below.
    if (!crypto_hdr_in_range(s, offset, buflen) || buflen > INT_MAX) {
        error_setg(errp, "Request for data outside of extension header");
        return -1;
    }
    const int ret = bdrv_pread(bs->file, (int64_t)(s->crypto_header.offset + offset), buf,
                               (int)buflen);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read encryption header");
        return -1;
    }
    return ret;
}

ssize_t qcow2_crypto_hdr_write_func(YCryptoBlock * /*block*/, size_t offset, const uint8_t *buf,
                                    size_t buflen, void *opaque, Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BDRVQcow2State *s = qcow2_state(bs);

    // Applies the same bounds as the read. While the recorded length is zero, nothing but an empty
    // request at offset 0 passes, so the area must have been set by qcow2_crypto_hdr_init_func or
    // by the extension walk before this is called.
    if (!crypto_hdr_in_range(s, offset, buflen) || buflen > INT_MAX) {
        error_setg(errp, "Request for data outside of extension header");
        return -1;
    }
    const int ret = bdrv_pwrite(bs->file, (int64_t)(s->crypto_header.offset + offset), buf,
                                (int)buflen);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read encryption header");
        return -1;
    }
    return ret;
}

// Walks the extensions from start_offset until an end marker or end_offset and loads what they
// hold into the driver state. Zero alone means success: failures return either a negative errno or
// one of the positive values 1, 2 and 3. The caller must have set crypt_method_header,
// autoclear_features, qcow_version and cluster_size in the state, since the cases below depend on
// them. A non-null p_feature_table asks for the feature names and leaves encryption unopened.
int qcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset, uint64_t end_offset,
                          void **p_feature_table, int flags, bool *need_update_header,
                          Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t offset = start_offset;
    int ret;

    if (need_update_header) {
        *need_update_header = false;
    }
    while (offset < end_offset) {
        QCowExtension ext;
        ret = bdrv_pread(bs->file, offset, &ext, sizeof(ext));
        if (ret < 0) {
            error_setg_errno(errp, -ret,
                             "qcow2_read_extension: ERROR: pread fail from offset %" PRIu64,
                             offset);
            return 1;
        }
        ext_prefix_to_cpu(&ext);
        offset += sizeof(ext);
        // The first test covers a prefix that itself crosses the end and protects the subtraction
        // in the second. With end_offset 110 and a prefix at 104, offset is now 112, and 110 - 112
        // would wrap to a huge value that any length fits in.
        if (offset > end_offset || ext.len > end_offset - offset) {
            error_setg(errp, "Header extension too large");
            return -EINVAL;
        }

        switch (ext.magic) {
        case QCOW2_HDREXT_END:
            // Whatever follows the end marker is not read, even if end_offset lies further on.
            return 0;

        case QCOW2_HDREXT_BACKING_FORMAT:
            // A length equal to the array size is refused too, because the terminating NUL written
            // below needs one byte.
            if (ext.len >= sizeof(bs->backing_format)) {
                error_setg(errp, "ERROR: ext_backing_format: len=%" PRIu32 " too large (>=%zu)",
                           ext.len, sizeof(bs->backing_format));
                return 2;
            }
            ret = bdrv_pread(bs->file, offset, bs->backing_format, ext.len);
            if (ret < 0) {
                error_setg_errno(errp, -ret,
                                 "ERROR: ext_backing_format: Could not read format name");
                return 3;
            }
            bs->backing_format[ext.len] = '\0';
            // The old string is released because the extension may appear twice or the state may
            // be read again. The new copy is what qcow2_build_header_cluster writes back.
            g_free(s->image_backing_format);
            s->image_backing_format = g_strdup(bs->backing_format);
            break;

        case QCOW2_HDREXT_FEATURE_TABLE:
            // Without a request for the table the extension is skipped, and a header rewrite puts
            // this driver's own table in its place.
            if (p_feature_table) {
                /* Two empty rows after the table end any walk over it. */
                void *table = g_malloc0((size_t)ext.len + 2 * sizeof(Qcow2Feature));
                ret = bdrv_pread(bs->file, offset, table, ext.len);
                if (ret < 0) {
                    error_setg_errno(errp, -ret, "ERROR: ext_feature_table: Could not read table");
                    g_free(table);
                    return ret;
                }
                // A repeated extension replaces the earlier table. The last one belongs to the
                // caller, who releases it with g_free.
                g_free(*p_feature_table);
                *p_feature_table = table;
            }
            break;

        case QCOW2_HDREXT_CRYPTO_HEADER: {
            if (s->crypt_method_header != QCOW2_CRYPT_LUKS) {
                error_setg(errp, "CRYPTO header extension only expected with LUKS encryption "
                                 "method");
                return -EINVAL;
            }
            // The payload is read directly into s->crypto_header, so any other length would
            // overrun the struct or fill just part of it.
            if (ext.len != sizeof(Qcow2CryptoHeaderExtension)) {
                error_setg(errp, "CRYPTO header extension size %" PRIu32
                                 ", but expected size %zu",
                           ext.len, sizeof(Qcow2CryptoHeaderExtension));
                return -EINVAL;
            }
            ret = bdrv_pread(bs->file, offset, &s->crypto_header, ext.len);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Unable to read CRYPTO header extension");
                return ret;
            }
            crypto_ext_to_cpu(&s->crypto_header);
            if ((s->crypto_header.offset % s->cluster_size) != 0) {
                error_setg(errp, "Encryption header offset '%" PRIu64
                                 "' is not a multiple of cluster size '%u'",
                           s->crypto_header.offset, s->cluster_size);
                return -EINVAL;
            }
            /* The pass that only looks for the feature-name table (for a
             * failure report) leaves the encryption alone. */
            if (!p_feature_table) {
                unsigned int cflags = 0;
                if (flags & BDRV_O_NO_IO) {
                    cflags |= YCRYPTO_BLOCK_OPEN_NO_IO;
                }
                /* A reopen (invalidate) may have kept its context. */
                ycrypto_block_free(s->crypto);
                // The open calls qcow2_crypto_hdr_read_func, which uses s->crypto_header; this is
                // why the extension is byte-swapped and its alignment checked before this point.
                s->crypto = ycrypto_block_open(s->crypto_opts, "encrypt.",
                                               qcow2_crypto_hdr_read_func, bs, cflags, errp);
                if (!s->crypto) {
                    return -EINVAL;
                }
            }
            break;
        }

        case QCOW2_HDREXT_BITMAPS: {
            if (ext.len != sizeof(Qcow2BitmapHeaderExt)) {
                error_setg(errp, "bitmaps_ext: Invalid extension length");
                return -EINVAL;
            }
            // The autoclear bit vouches that the bitmaps match the data: a program that does not
            // know the bit clears it when it writes to the image. Without it the extension is
            // passed over with a warning and the open goes on. s->nb_bitmaps is left as it was,
            // and while that is zero a rewritten header carries no bitmaps extension.
            if (!(s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS)) {
                if (s->qcow_version < 3) {
                    warn_report("This qcow2 v2 image contains bitmaps, but they may have been "
                                "modified by a program without persistent bitmap support; so "
                                "now they must all be considered inconsistent");
                } else {
                    warn_report("a program lacking bitmap support modified this file, so all "
                                "bitmaps are now considered inconsistent");
                }
                error_printf("Some clusters may be leaked, run 'yvor-img check -r' on the "
                             "image file to fix.");
                if (need_update_header) {
                    *need_update_header = true;
                }
                break;
            }
            Qcow2BitmapHeaderExt be;
            // Read into a local so that the driver state changes only once every check below has
            // passed.
            ret = bdrv_pread(bs->file, offset, &be, ext.len);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "bitmaps_ext: Could not read ext header");
                return ret;
            }
            bitmaps_ext_to_cpu(&be);
            if (be.reserved32 != 0) {
                error_setg(errp, "bitmaps_ext: Reserved field is not zero");
                return -EINVAL;
            }
            if (be.nb_bitmaps > QCOW2_MAX_BITMAPS) {
                error_setg(errp, "bitmaps_ext: Image has %" PRIu32
                                 " bitmaps, exceeding the YVOR supported maximum of %d",
                           be.nb_bitmaps, QCOW2_MAX_BITMAPS);
                return -EINVAL;
            }
            // An image without bitmaps has no such extension at all, which is also how
            // qcow2_build_header_cluster writes it, so a count of zero is treated as damage.
            if (be.nb_bitmaps == 0) {
                error_setg(errp, "found bitmaps extension with zero bitmaps");
                return -EINVAL;
            }
            if (be.bitmap_directory_offset & (uint64_t)(s->cluster_size - 1)) {
                error_setg(errp, "bitmaps_ext: invalid bitmap directory offset");
                return -EINVAL;
            }
            if (be.bitmap_directory_size > QCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_setg(errp, "bitmaps_ext: bitmap directory size (%" PRIu64
                                 ") exceeds the maximum supported size (%d)",
                           be.bitmap_directory_size, QCOW2_MAX_BITMAP_DIRECTORY_SIZE);
                return -EINVAL;
            }
            s->nb_bitmaps = be.nb_bitmaps;
            s->bitmap_directory_size = be.bitmap_directory_size;
            s->bitmap_directory_offset = be.bitmap_directory_offset;
            break;
        }

        // An extension this driver does not know is kept byte for byte, so that rewriting the
        // header does not drop another program's data.
        default: {
            /* Bounded: len fits in what is left of cluster 0 (checked above). */
            auto *uext = (Qcow2UnknownHeaderExtension *)g_malloc0(
                sizeof(Qcow2UnknownHeaderExtension) + ext.len);
            uext->magic = ext.magic;
            uext->len = ext.len;
            // Linked before the read, so a failed read needs no cleanup here: the list owns the
            // record and qcow2_free_header_extras releases it. A second walk over the same header
            // adds the records again unless the list was emptied in between.
            s->unknown_header_ext.insert_head(uext);
            ret = bdrv_pread(bs->file, offset, uext->data, uext->len);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "ERROR: unknown extension: Could not read data");
                return ret;
            }
            break;
        }
        }
        // Payloads are padded to a multiple of 8, so a length of 5 advances by 8. The padding is
        // not part of the length check above; if it carries offset past end_offset, the loop just
        // ends.
        offset += ROUND_UP((uint64_t)ext.len, 8);
    }
    return 0;
}

// Releases what an open kept solely to write it back. Pointer and size are reset together and the
// list is drained, so a second call does nothing and a later header build sees no leftovers.
void qcow2_free_header_extras(BDRVQcow2State *s)
{
    g_free(s->unknown_header_fields);
    s->unknown_header_fields = nullptr;
    s->unknown_header_fields_size = 0;
    while (Qcow2UnknownHeaderExtension *e = s->unknown_header_ext.pop_head()) {
        g_free(e);
    }
}

/* ---- header rewrite ---- */

ssize_t header_ext_add(uint8_t *buf, uint32_t magic, const void *s, size_t len, size_t buflen)
{
    // The space needed is the 8-byte prefix plus the padded payload, which is also the return
    // value the caller advances by. A length of 5 takes 8 + 8 = 16 bytes and an empty extension
    // takes 8. Nothing is written when it does not fit.
    const size_t ext_len = sizeof(QCowExtension) + ROUND_UP(len, 8);
    if (buflen < ext_len) {
        return -ENOSPC;
    }
    stbe32(buf, magic);
    // The stored length is the unpadded one; a reader does the rounding itself.
    stbe32(buf + 4, (uint32_t)len);
    // The end marker is added with a null payload, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (len) {
        memcpy(buf + sizeof(QCowExtension), s, len);
    }
    memset(buf + sizeof(QCowExtension) + len, 0, ROUND_UP(len, 8) - len);
    return (ssize_t)ext_len;
}

/* The feature-name table this driver writes (version 3 only). */
static const Qcow2Feature qcow2_feature_table[] = {
    {QCOW2_FEAT_TYPE_INCOMPATIBLE, QCOW2_INCOMPAT_DIRTY_BITNR, "dirty bit"},
    {QCOW2_FEAT_TYPE_INCOMPATIBLE, QCOW2_INCOMPAT_CORRUPT_BITNR, "corrupt bit"},
    {QCOW2_FEAT_TYPE_COMPATIBLE, QCOW2_COMPAT_LAZY_REFCOUNTS_BITNR, "lazy refcounts"},
};
// The table is written to disk as raw memory, so its three rows must be 48 bytes each with no
// padding between the fields. A new row means raising this number by 48.
static_assert(sizeof(qcow2_feature_table) == 144);

// Lays out cluster 0 in memory from the driver state: header, unknown header fields, extensions,
// end marker, backing file name. It does no I/O. After an error the buffer may be partly filled
// and must not be written.
int qcow2_build_header_cluster(BDRVQcow2State *s, int64_t virtual_size, uint8_t *buf,
                               size_t buflen)
{
    size_t header_length;
    ssize_t ret;

    if (buflen < QCOW2_V3_HEADER_LENGTH) {
        return -ENOSPC;
    }
    switch (s->qcow_version) {
    case 2:
        header_length = QCOW2_V2_HEADER_LENGTH;
        break;
    case 3:
        header_length = QCOW2_V3_HEADER_LENGTH;
        break;
    default:
        return -EINVAL;
    }

    // The full version 3 struct is filled whatever the version. The backing file fields stay 0,
    // meaning no backing file, until the name has been placed at the end.
    QCowHeader h = {};
    h.magic = QCOW2_MAGIC;
    h.version = (uint32_t)s->qcow_version;
    h.backing_file_offset = 0;
    h.backing_file_size = 0;
    h.cluster_bits = (uint32_t)s->cluster_bits;
    h.size = (uint64_t)virtual_size;
    h.crypt_method = s->crypt_method_header;
    h.l1_size = (uint32_t)s->l1_size;
    h.l1_table_offset = s->l1_table_offset;
    h.refcount_table_offset = s->refcount_table_offset;
    // Converts the table size from 8-byte entries to clusters. With 64 KiB clusters the shift is
    // 13, so 16384 entries make 2 clusters.
    h.refcount_table_clusters = s->refcount_table_size >> (s->cluster_bits - 3);
    h.nb_snapshots = s->nb_snapshots;
    h.snapshots_offset = s->snapshots_offset;
    h.incompatible_features = s->incompatible_features;
    h.compatible_features = s->compatible_features;
    h.autoclear_features = s->autoclear_features;
    h.refcount_order = (uint32_t)s->refcount_order;
    // Unknown fields count as part of the header, so the next reader starts looking for extensions
    // after them. In version 2 this field is not copied to the buffer at all.
    h.header_length = (uint32_t)(QCOW2_V3_HEADER_LENGTH + s->unknown_header_fields_size);

    uint8_t full[QCOW2_V3_HEADER_LENGTH];
    qcow2_header_encode(full, &h);
    // Encoding goes through a full-size array because version 2 takes only the front of it; the
    // bytes after that already belong to its first extension. Zeroing the rest keeps stale memory
    // out of the image.
    memcpy(buf, full, header_length);
    memset(buf + header_length, 0, buflen - header_length);

    uint8_t *p = buf + header_length;
    size_t left = buflen - header_length;

    if (s->unknown_header_fields_size) {
        if (left < s->unknown_header_fields_size) {
            return -ENOSPC;
        }
        // Header bytes beyond the ones this driver knows go back unchanged, directly after the
        // known header where they were found.
        memcpy(p, s->unknown_header_fields, s->unknown_header_fields_size);
        p += s->unknown_header_fields_size;
        left -= s->unknown_header_fields_size;
    }

// Appends one extension at p and moves p and left past it. It uses the locals ret, p and left, and
// on failure it returns from the enclosing function, so nothing that needs freeing may be held
// where it is used.
#define ADD_EXT(magic, data, len)                                              \
    do {                                                                       \
        ret = header_ext_add(p, (magic), (data), (len), left);                 \
        if (ret < 0) {                                                         \
            return (int)ret;                                                   \
        }                                                                      \
        p += ret;                                                              \
        left -= (size_t)ret;                                                   \
    } while (0)

    if (s->image_backing_format) {
        ADD_EXT(QCOW2_HDREXT_BACKING_FORMAT, s->image_backing_format,
                strlen(s->image_backing_format));
    }
    // Offset 0 can stand for "no LUKS header", because cluster 0 holds the image header and so is
    // not available for one.
    if (s->crypto_header.offset != 0) {
        Qcow2CryptoHeaderExtension be = crypto_ext_to_be(&s->crypto_header);
        ADD_EXT(QCOW2_HDREXT_CRYPTO_HEADER, &be, sizeof(be));
    }
    // Version 2 has no feature bits, so names for them would serve no purpose.
    if (s->qcow_version >= 3) {
        ADD_EXT(QCOW2_HDREXT_FEATURE_TABLE, qcow2_feature_table, sizeof(qcow2_feature_table));
    }
    if (s->nb_bitmaps > 0) {
        Qcow2BitmapHeaderExt e = {s->nb_bitmaps, 0, s->bitmap_directory_size,
                                  s->bitmap_directory_offset};
        Qcow2BitmapHeaderExt be = bitmaps_ext_to_be(&e);
        ADD_EXT(QCOW2_HDREXT_BITMAPS, &be, sizeof(be));
    }
    for (Qcow2UnknownHeaderExtension *u = s->unknown_header_ext.first; u;
         u = decltype(s->unknown_header_ext)::next(u)) {
        ADD_EXT(u->magic, u->data, u->len);
    }
    // Written even when no other extension is present. The backing file name follows directly, and
    // a walk that ran on into it would take its characters for an extension prefix.
    ADD_EXT(QCOW2_HDREXT_END, nullptr, 0);
#undef ADD_EXT

    if (s->image_backing_file) {
        size_t len = strlen(s->image_backing_file);
        if (len > left) {
            return -ENOSPC;
        }
        memcpy(p, s->image_backing_file, len);
        // The header in buf is already in disk order, so the two fields are patched as big-endian
        // values. For version 3 with backing format "qcow2" and no crypto, bitmaps or unknown
        // data, the name starts at 104 + 16 + 152 + 8 = 280. It is stored without a NUL, so the
        // length is what delimits it.
        stbe64(buf + offsetof(QCowHeader, backing_file_offset), (uint64_t)(p - buf));
        stbe32(buf + offsetof(QCowHeader, backing_file_size), (uint32_t)len);
    }
    return 0;
}

// Rebuilds cluster 0 from the driver state and overwrites it, so each field of the state must be
// right, not just the one the caller changed. It does not flush; a caller that needs the header to
// be durable has to do so.
int qcow2_update_header(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const size_t buflen = (size_t)s->cluster_size;

    if (buflen < QCOW2_V3_HEADER_LENGTH) {
        return -ENOSPC;
    }
    uint8_t *buf = (uint8_t *)yvor_try_blockalign(bs, buflen);
    if (!buf) {
        return -ENOMEM;
    }
    // A failed size query is carried in ret, so the build and the write are skipped and the buffer
    // is still freed below.
    int64_t nb_sectors = bdrv_nb_sectors(bs);
    int ret = nb_sectors < 0 ? (int)nb_sectors
                             : qcow2_build_header_cluster(s, nb_sectors * BDRV_SECTOR_SIZE, buf,
                                                          buflen);
    if (ret == 0) {
        /* One write of the whole cluster: a header that does not fit has
         * changed nothing on disk. */
        ret = bdrv_pwrite(bs->file, 0, buf, (int)buflen);
        // A successful write may return a positive byte count, while callers here expect 0.
        ret = ret < 0 ? ret : 0;
    }
    yvor_vfree(buf);
    return ret;
}

/* ---- dirty and corrupt bits ---- */

int qcow2_mark_dirty(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // A version 2 header has no feature field, so the write below would land on its first
    // extension.
    yvor_assert(s->qcow_version >= 3);
    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    /* (R5) the bit is on disk and flushed before any refcount update is
     * deferred; only then does memory say "dirty". */
    uint64_t val = cpu_to_be64(s->incompatible_features | QCOW2_INCOMPAT_DIRTY);
    // Rewrites just the 8 bytes of the feature field rather than the whole cluster, and leaves the
    // other header fields on disk as they are.
    int ret = bdrv_pwrite(bs->file, offsetof(QCowHeader, incompatible_features), &val,
                          sizeof(val));
    // Memory still says "clean" after a failed write or flush, so the next call tries again
    // instead of returning early.
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
    return 0;
}

int qcow2_mark_clean(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->incompatible_features & QCOW2_INCOMPAT_DIRTY) {
        /* Cleared first so that qcow2_write_caches writes the refcount
         * blocks too. */
        s->incompatible_features &= ~QCOW2_INCOMPAT_DIRTY;
        int ret = qcow2_flush_caches(bs);
        if (ret < 0) {
            /* (R5) the deferred counts did not reach the disk: the image
             * stays dirty, so that no later header rewrite can declare it
             * clean while its refcounts are stale. */
            s->incompatible_features |= QCOW2_INCOMPAT_DIRTY;
            return ret;
        }
        // The cleared bit goes to disk only after the flush succeeded. In the reverse order, a
        // crash in between would leave an image marked clean with stale refcounts.
        return qcow2_update_header(bs);
    }
    return 0;
}

int qcow2_mark_corrupt(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // The bit is set in memory before the write and stays set if the write fails, so later
    // corruption reports are suppressed either way. Version 2 has no field for it on disk, so
    // there it lasts only as long as this state.
    s->incompatible_features |= QCOW2_INCOMPAT_CORRUPT;
    return qcow2_update_header(bs);
}

int qcow2_mark_consistent(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // The flush comes before the bit is cleared, so an error leaves the image marked corrupt both
    // in memory and on disk. Unlike in qcow2_mark_clean, the bit therefore needs no restoring.
    if (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT) {
        int ret = qcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        s->incompatible_features &= ~QCOW2_INCOMPAT_CORRUPT;
        return qcow2_update_header(bs);
    }
    return 0;
}

/* ---- corruption reports ---- */

void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // A read-only node cannot have the corrupt bit written to it, so the report is downgraded and
    // the node stays usable.
    if (fatal && bdrv_is_read_only(bs)) {
        fatal = false;
    }
    // An earlier non-fatal report silences further non-fatal ones, but a fatal one still gets
    // through. Once the corrupt bit is set nothing is reported, which includes an image that was
    // already marked when it was opened.
    if ((s->signaled_corruption && !fatal) ||
        (s->incompatible_features & QCOW2_INCOMPAT_CORRUPT)) {
        return;
    }

    va_list ap;
    va_start(ap, message_format);
    g_autofree char *message = g_strdup_vprintf(message_format, ap);
    va_end(ap);

    if (fatal) {
        fprintf(stderr,
                "qcow2: Marking image as corrupt: %s; further corruption events will be "
                "suppressed\n",
                message);
    } else {
        fprintf(stderr,
                "qcow2: Image is corrupt: %s; further non-fatal corruption events will be "
                "suppressed\n",
                message);
    }

    const char *node_name = bdrv_get_node_name(bs);
    // A negative offset or size means "not known": the flag before each value then tells the
    // receiver to ignore it. The node name is optional in the same way, with an empty name
    // counting as absent.
    yapi_event_send_block_image_corrupted(bdrv_get_device_name(bs), *node_name != '\0',
                                          node_name, message, offset >= 0, offset, size >= 0,
                                          size, fatal, nullptr);

    if (fatal) {
        /* The corrupt bit goes to disk first: from here on the recursive
         * reports that the write-back below may raise are suppressed. */
        qcow2_mark_corrupt(bs);
        /* (R6) Metadata of writes already acknowledged to the guest must not
         * be lost with the driver: write the caches back (each table still
         * passes the overlap checks) before the node becomes unusable. */
        qcow2_flush_caches(bs);
        /* The close still frees the state (qcow2_close, writing nothing). */
        bs->detached_drv = bs->drv;
        bs->drv = nullptr;
    }
    // Set for fatal reports as well, so non-fatal ones stay silent even if the corrupt bit is
    // cleared later in the life of this state.
    s->signaled_corruption = true;
}

/* ---- node queries ---- */

int qcow2_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVQcow2State *s = qcow2_state(bs);
    bdi->unallocated_blocks_are_zero = true;
    bdi->cluster_size = s->cluster_size;
    // The VM state position is derived from the image layout by a helper, so callers should take
    // it from here rather than compute it themselves.
    bdi->vm_state_offset = qcow2_vm_state_offset(s);
    return 0;
}

void qcow2_refresh_limits(BlockDriverState *bs, Error ** /*errp*/)
{
    BDRVQcow2State *s = qcow2_state(bs);
    if (bs->encrypted) {
        /* Encryption works on whole 512-byte sectors. */
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
    // Mappings are kept per cluster, so whole clusters are the unit in which zeroing and
    // discarding can be done through metadata. These are alignment hints for such requests and,
    // unlike request_alignment above, put no limit on ordinary reads and writes.
    bs->bl.pwrite_zeroes_alignment = (uint32_t)s->cluster_size;
    bs->bl.pdiscard_alignment = (uint32_t)s->cluster_size;
}
