/*
 * Dirty bitmaps: per-node records of the byte ranges written since a bitmap
 * was created or last cleared, with successors for jobs that work from a
 * frozen bitmap, meta bitmaps, iterators and the serialisation hooks of the
 * formats that store bitmaps in the image.
 *
 * Locking: see include/block/dirty-bitmap.h. Every function below that takes
 * the node's mutex has a *_locked counterpart or none at all; nothing here
 * takes the mutex while holding it.
 */
#include "yvor/osdep.h"

#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "yvor/bitops.h"
#include "yvor/scope.h"

namespace {

// Each bitmap here wraps an HBitmap and sits on its node's dirty_bitmaps list, borrowing the
// node's dirty_bitmap_mutex through its own mutex pointer. bdrv_create_dirty_bitmap links it in,
// bdrv_set_dirty marks a written range in the enabled ones, and the release functions unlink and
// free it. Giving a bitmap a successor freezes it: bdrv_set_dirty then passes it over and the
// successor, if enabled, records new writes. That state ends when the bitmap abdicates in favour
// of the successor or reclaims it by merging its bits. Iterators, meta bitmaps and successors must
// be gone before a bitmap is released, which the release loop asserts.
bool is_power_of_2(uint64_t v)
{
    return v && !(v & (v - 1));
}

} // namespace

/* ======================================================================
 * Lock and single-field readers
 * ====================================================================== */

void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap)
{
    // The pointer leads to the node's one mutex, so this locks out users of every bitmap on the
    // node. Locking a second bitmap of the same node while holding the first would take the same
    // mutex twice.
    yvor_mutex_lock(bitmap->mutex);
}

void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap)
{
    yvor_mutex_unlock(bitmap->mutex);
}

// Frozen is not a stored flag but follows from having a successor, so clearing that pointer in
// abdicate or reclaim is what thaws the bitmap.
bool bdrv_dirty_bitmap_frozen(BdrvDirtyBitmap *bitmap)
{
    return bitmap->successor != nullptr;
}

// A frozen bitmap counts as not enabled whatever its disabled flag says, so the setters that
// assert this refuse it as well.
bool bdrv_dirty_bitmap_enabled(BdrvDirtyBitmap *bitmap)
{
    return !(bitmap->disabled || bitmap->successor);
}

bool bdrv_dirty_bitmap_ymp_locked(BdrvDirtyBitmap *bitmap)
{
    return bitmap->ymp_locked;
}

bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->readonly;
}

bool bdrv_dirty_bitmap_get_persistance(BdrvDirtyBitmap *bitmap)
{
    return bitmap->persistent;
}

bool bdrv_dirty_bitmap_has_name(BdrvDirtyBitmap *bitmap)
{
    return bitmap->name != nullptr;
}

const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->name;
}

int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->size;
}

// The states can overlap and the first match wins: a bitmap that is both ymp_locked and disabled
// reports LOCKED, and one that also has a successor reports FROZEN.
DirtyBitmapStatus bdrv_dirty_bitmap_status(BdrvDirtyBitmap *bitmap)
{
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        return DIRTY_BITMAP_STATUS_FROZEN;
    }
    if (bitmap->ymp_locked) {
        return DIRTY_BITMAP_STATUS_LOCKED;
    }
    if (bitmap->disabled) {
        return DIRTY_BITMAP_STATUS_DISABLED;
    }
    return DIRTY_BITMAP_STATUS_ACTIVE;
}

// Undoes the ctz32 of bdrv_create_dirty_bitmap: a granularity of 65536 is kept as the shift 16 and
// comes back as 1 << 16.
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap)
{
    return (uint32_t)1 << hbitmap_granularity(bitmap->bitmap);
}

int64_t bdrv_get_dirty_count(BdrvDirtyBitmap *bitmap)
{
    return (int64_t)hbitmap_count(bitmap->bitmap);
}

// Gives 0 both when there is no meta bitmap and when there is one with nothing set, so the result
// does not tell whether one exists.
int64_t bdrv_get_meta_dirty_count(BdrvDirtyBitmap *bitmap)
{
    return bitmap->meta ? (int64_t)hbitmap_count(bitmap->meta) : 0;
}

// A null bitmap reads as not dirty, which spares callers with an optional bitmap a test of their
// own. The node argument is unused, and the caller is expected to hold the mutex.
bool bdrv_get_dirty_locked(BlockDriverState *, BdrvDirtyBitmap *bitmap, int64_t offset)
{
    if (!bitmap) {
        return false;
    }
    return hbitmap_get(bitmap->bitmap, (uint64_t)offset);
}

/* ======================================================================
 * Creation, lookup and release
 * ====================================================================== */

BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name)
{
    yvor_assert(name);
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        // Anonymous bitmaps, successors among them, have a null name; they are skipped here and so
        // can never be found by name.
        if (bm->name && strcmp(bm->name, name) == 0) {
            return bm;
        }
    }
    return nullptr;
}

// Returns an enabled bitmap that belongs to the node's list and is freed through the release
// functions, or null with errp set. The name is copied, so the caller keeps its own string. Takes
// the mutex itself, so it must not be called with the mutex held.
BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp)
{
    // ctz32 below yields the right shift only for a power of two: 4096 gives 12, but 6144 would
    // give 11 and so a granularity of 2048.
    yvor_assert(is_power_of_2(granularity) && granularity >= BDRV_SECTOR_SIZE);

    // Names are unique within a node, but a null name skips the lookup, because several anonymous
    // bitmaps may share the list.
    if (name && bdrv_find_dirty_bitmap(bs, name)) {
        error_setg(errp, "Bitmap already exists: %s", name);
        return nullptr;
    }
    // A negative length is an error code; its positive form goes into both errp and errno.
    int64_t bitmap_size = bdrv_getlength(bs);
    if (bitmap_size < 0) {
        error_setg_errno(errp, (int)-bitmap_size, "could not get length of device");
        errno = (int)-bitmap_size;
        return nullptr;
    }

    // The zeroed allocation supplies the remaining start state: no successor, no meta bitmap, no
    // iterators, and neither readonly nor persistent nor ymp_locked.
    BdrvDirtyBitmap *bitmap = g_new0(BdrvDirtyBitmap, 1);
    bitmap->mutex = &bs->dirty_bitmap_mutex;
    bitmap->bitmap = hbitmap_alloc((uint64_t)bitmap_size, ctz32(granularity));
    bitmap->size = bitmap_size;
    bitmap->name = g_strdup(name);
    bitmap->disabled = false;

    // Linked in last, once each field is set, because bdrv_set_dirty may use the bitmap as soon as
    // it is on the list.
    YvorMutexGuard lock(&bs->dirty_bitmap_mutex);
    bs->dirty_bitmaps.insert_head(bitmap);
    return bitmap;
}

// Afterwards neither a lookup by name nor the release of named or persistent bitmaps will pick
// this one, so its user has to keep the pointer and release it by that.
void bdrv_dirty_bitmap_make_anon(BdrvDirtyBitmap *bitmap)
{
    yvor_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    g_free(bitmap->name);
    bitmap->name = nullptr;
    bitmap->persistent = false;
}

namespace {

typedef bool BitmapFilter(const BdrvDirtyBitmap *bm);

bool bitmap_has_name(const BdrvDirtyBitmap *bm)
{
    return bm->name != nullptr;
}

bool bitmap_is_persistent(const BdrvDirtyBitmap *bm)
{
    return bm->persistent;
}

/*
 * Releases bitmap when given (it must be on the list), else every bitmap
 * that passes cond (every bitmap when cond is null too). Mutex held.
 */
void bdrv_do_release_matching_dirty_bitmap_locked(BlockDriverState *bs,
                                                  BdrvDirtyBitmap *bitmap,
                                                  BitmapFilter *cond)
{
    // Fetched before the body runs, since the body may free bm and its list link with it.
    BdrvDirtyBitmap *next;
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = next) {
        next = bs->dirty_bitmaps.next(bm);
        // With a bitmap given, each other entry is skipped and cond is ignored; without one, cond
        // decides, and a null cond lets each entry through to be freed.
        if (bitmap ? bm != bitmap : (cond && !cond(bm))) {
            continue;
        }
        // An iterator keeps a pointer to its bitmap, a successor is reachable as such only through
        // its parent, and a meta bitmap is attached to the bits freed below, so none of the three
        // may outlive bm.
        yvor_assert(!bm->active_iterators);
        yvor_assert(!bdrv_dirty_bitmap_frozen(bm));
        yvor_assert(!bm->meta);
        bs->dirty_bitmaps.remove(bm);
        hbitmap_free(bm->bitmap);
        g_free(bm->name);
        g_free(bm);
        // Returning at the match means that leaving the loop with bitmap set proves it was not
        // found.
        if (bitmap) {
            return;
        }
    }
    if (bitmap) {
        /* Not on this node's list: the caller's bookkeeping is broken. */
        yvor_assert_not_reached();
    }
}

void bdrv_do_release_matching_dirty_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                           BitmapFilter *cond)
{
    YvorMutexGuard lock(&bs->dirty_bitmap_mutex);
    bdrv_do_release_matching_dirty_bitmap_locked(bs, bitmap, cond);
}

} // namespace

// The bitmap must not be null: together with the null cond, that would select every bitmap of the
// node.
void bdrv_release_dirty_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *bitmap)
{
    bdrv_do_release_matching_dirty_bitmap(bs, bitmap, nullptr);
}

// For callers that already hold the mutex, such as bdrv_reclaim_dirty_bitmap_locked. As above,
// bitmap must not be null.
void bdrv_release_dirty_bitmap_locked(BlockDriverState *bs, BdrvDirtyBitmap *bitmap)
{
    bdrv_do_release_matching_dirty_bitmap_locked(bs, bitmap, nullptr);
}

// Anonymous bitmaps stay on the list. A named one that is frozen, has a meta bitmap or is being
// iterated trips the assertions of the release loop.
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs)
{
    bdrv_do_release_matching_dirty_bitmap(bs, nullptr, bitmap_has_name);
}

void bdrv_release_persistent_dirty_bitmaps(BlockDriverState *bs)
{
    bdrv_do_release_matching_dirty_bitmap(bs, nullptr, bitmap_is_persistent);
}

// Hands the request to the format driver and leaves the list in memory alone. When the driver has
// no such hook nothing happens, and errp stays unset.
void bdrv_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    if (bs->drv && bs->drv->bdrv_remove_persistent_dirty_bitmap) {
        bs->drv->bdrv_remove_persistent_dirty_bitmap(bs, name, errp);
    }
}

// A null bitmap starts the walk at the head of the list, and a null result ends it.
BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BlockDriverState *bs, BdrvDirtyBitmap *bitmap)
{
    return bitmap ? bs->dirty_bitmaps.next(bitmap) : bs->dirty_bitmaps.first;
}

/* ======================================================================
 * Successors
 * ====================================================================== */

int bdrv_dirty_bitmap_create_successor(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                       Error **errp)
{
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        error_setg(errp, "Cannot create a successor for a bitmap that is currently frozen");
        return -1;
    }
    yvor_assert(!bitmap->successor);

    // The successor takes the parent's granularity so that the bits of the two can be merged when
    // the parent reclaims it.
    uint32_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    // Called before the lock below is taken, because it takes the same mutex to insert the child.
    // The child is anonymous and sits on the node's list like any other bitmap.
    BdrvDirtyBitmap *child = bdrv_create_dirty_bitmap(bs, granularity, nullptr, errp);
    if (!child) {
        return -1;
    }

    /* Under the mutex: bdrv_set_dirty reads both fields there. */
    YvorMutexGuard lock(bitmap->mutex);
    // The inherited flag keeps recording as it was: the successor of a disabled bitmap stays idle
    // until bdrv_dirty_bitmap_enable_successor is called.
    child->disabled = bitmap->disabled;
    bitmap->successor = child;
    return 0;
}

// Starts recording in the successor while the parent stays frozen; the parent's own disabled flag
// is left as it is.
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap)
{
    YvorMutexGuard lock(bitmap->mutex);
    yvor_assert(bitmap->successor);
    bitmap->successor->disabled = false;
}

// Keeps the writes recorded since the freeze and discards the parent's own bits. The successor
// takes over the name and persistence, and the parent pointer is dead after a successful return.
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                            Error **errp)
{
    BdrvDirtyBitmap *successor = bitmap->successor;
    if (!successor) {
        error_setg(errp, "Cannot relinquish control if there's no successor present");
        return nullptr;
    }

    {
        YvorMutexGuard lock(bitmap->mutex);
        successor->name = bitmap->name;
        // The string is moved, not copied; without this the release below would free the name the
        // successor now uses.
        bitmap->name = nullptr;
        successor->persistent = bitmap->persistent;
        bitmap->persistent = false;
        // Has to be cleared before the release, which asserts that the bitmap is not frozen.
        bitmap->successor = nullptr;
    }
    // Outside the block above because it locks the same mutex.
    bdrv_release_dirty_bitmap(bs, bitmap);
    return successor;
}

// The opposite of abdicate: the parent lives on and ends up with the union of both. If the parent
// has only its first granule set and the successor only its fourth, the parent then has both set.
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BlockDriverState *bs,
                                                  BdrvDirtyBitmap *parent, Error **errp)
{
    BdrvDirtyBitmap *successor = parent->successor;
    if (!successor) {
        error_setg(errp, "Cannot reclaim a successor when none is present");
        return nullptr;
    }
    // Merged before anything is detached, so on failure the successor is still in place and the
    // parent is still frozen.
    if (!hbitmap_merge(parent->bitmap, successor->bitmap)) {
        error_setg(errp, "Merging of parent and successor bitmap failed");
        return nullptr;
    }
    /* The successor is unfrozen (it has no successor of its own), so it can
     * go once the parent no longer points at it. */
    parent->successor = nullptr;
    bdrv_release_dirty_bitmap_locked(bs, successor);
    return parent;
}

BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *parent,
                                           Error **errp)
{
    YvorMutexGuard lock(parent->mutex);
    return bdrv_reclaim_dirty_bitmap_locked(bs, parent, errp);
}

/* ======================================================================
 * Flags and queries
 * ====================================================================== */

void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    // While a bitmap is frozen its own flag has no say in what is recorded, the successor's has,
    // so changing it then is refused.
    yvor_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    bitmap->disabled = true;
}

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    yvor_assert(!bdrv_dirty_bitmap_frozen(bitmap));
    bitmap->disabled = false;
}

void bdrv_dirty_bitmap_set_ymp_locked(BdrvDirtyBitmap *bitmap, bool ymp_locked)
{
    YvorMutexGuard lock(bitmap->mutex);
    bitmap->ymp_locked = ymp_locked;
}

void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value)
{
    YvorMutexGuard lock(bitmap->mutex);
    bitmap->readonly = value;
}

void bdrv_dirty_bitmap_set_persistance(BdrvDirtyBitmap *bitmap, bool persistent)
{
    YvorMutexGuard lock(bitmap->mutex);
    bitmap->persistent = persistent;
}

bool bdrv_has_readonly_bitmaps(BlockDriverState *bs)
{
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        if (bm->readonly) {
            return true;
        }
    }
    return false;
}

// Bits are not examined. A persistent bitmap counts as changed as soon as it is not readonly,
// since the functions that set or reset bits refuse a readonly one.
bool bdrv_has_changed_persistent_bitmaps(BlockDriverState *bs)
{
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        if (bm->persistent && !bm->readonly) {
            return true;
        }
    }
    return false;
}

uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs)
{
    BlockDriverInfo bdi = {};
    // Without a usable cluster size, the upper end of the range below is used.
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size <= 0) {
        return 65536;
    }
    // Clamps the cluster size to 4096..65536: 512 becomes 4096, 32768 stays, and 2 MiB becomes
    // 65536.
    uint32_t granularity = MAX((uint32_t)4096, (uint32_t)bdi.cluster_size);
    return MIN(granularity, (uint32_t)65536);
}

// The caller gets newly allocated entries in list order, or null when the node has no bitmaps.
// Successors appear too, as entries without a name.
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs)
{
    BlockDirtyInfoList *list = nullptr;
    // Points at the link to fill next, first the head and then each entry's next field, so
    // appending needs no special case for the first entry.
    BlockDirtyInfoList **plist = &list;

    YvorMutexGuard lock(&bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        BlockDirtyInfo *info = g_new0(BlockDirtyInfo, 1);
        info->count = bdrv_get_dirty_count(bm);
        info->granularity = bdrv_dirty_bitmap_granularity(bm);
        info->has_name = bm->name != nullptr;
        // A copy, because the bitmap may be renamed or freed once the mutex is dropped.
        info->name = g_strdup(bm->name);
        info->status = bdrv_dirty_bitmap_status(bm);

        BlockDirtyInfoList *entry = g_new0(BlockDirtyInfoList, 1);
        entry->value = info;
        *plist = entry;
        plist = &entry->next;
    }
    return list;
}

// Only the bits go into the digest; the name, the flags and a successor's bits do not.
char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp)
{
    return hbitmap_sha256(bitmap->bitmap, errp);
}

int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap *bitmap, uint64_t offset)
{
    return hbitmap_next_zero(bitmap->bitmap, offset);
}

/* ======================================================================
 * Changing bits
 * ====================================================================== */

void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    // A direct request to mark a bitmap that is disabled or frozen is a caller's error and stops
    // here, whereas bdrv_set_dirty quietly passes such bitmaps over.
    yvor_assert(bdrv_dirty_bitmap_enabled(bitmap));
    yvor_assert(!bdrv_dirty_bitmap_readonly(bitmap));
    hbitmap_set(bitmap->bitmap, (uint64_t)offset, (uint64_t)bytes);
}

void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    YvorMutexGuard lock(bitmap->mutex);
    bdrv_set_dirty_bitmap_locked(bitmap, offset, bytes);
}

void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    yvor_assert(bdrv_dirty_bitmap_enabled(bitmap));
    yvor_assert(!bdrv_dirty_bitmap_readonly(bitmap));
    hbitmap_reset(bitmap->bitmap, (uint64_t)offset, (uint64_t)bytes);
}

void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    YvorMutexGuard lock(bitmap->mutex);
    bdrv_reset_dirty_bitmap_locked(bitmap, offset, bytes);
}

// With out null the bits are simply cleared. Otherwise the old HBitmap is handed to the caller,
// who then owns it and can give it back through bdrv_undo_clear_dirty_bitmap.
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out)
{
    yvor_assert(bdrv_dirty_bitmap_enabled(bitmap));
    yvor_assert(!bdrv_dirty_bitmap_readonly(bitmap));

    YvorMutexGuard lock(bitmap->mutex);
    if (!out) {
        hbitmap_reset_all(bitmap->bitmap);
    } else {
        HBitmap *backup = bitmap->bitmap;
        // Same size and granularity as the old one, which the merge in the undo depends on.
        bitmap->bitmap = hbitmap_alloc((uint64_t)bitmap->size, hbitmap_granularity(backup));
        *out = backup;
    }
}

/*
 * Puts the bits handed out by bdrv_clear_dirty_bitmap back. Writes that
 * landed between the clear and the undo are in the replacement: they are
 * merged into the restored bits rather than dropped, so that a rolled-back
 * clear never loses a record of written data (a bitmap that over-reports is
 * harmless, one that under-reports makes an incremental copy miss data).
 */
void bdrv_undo_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *in)
{
    yvor_assert(bdrv_dirty_bitmap_enabled(bitmap));
    yvor_assert(!bdrv_dirty_bitmap_readonly(bitmap));

    YvorMutexGuard lock(bitmap->mutex);
    HBitmap *tmp = bitmap->bitmap;
    /* The replacement has the bitmap's current size; a resize in between
     * left the handed-out bits at the old one. */
    if (in->size != tmp->size) {
        hbitmap_truncate(in, (uint64_t)bitmap->size);
    }
    /* Merged on purpose, not swapped back: writes since the clear stay recorded. */
    bool merged = hbitmap_merge(in, tmp);
    yvor_assert(merged); /* same size and granularity by now */
    // The bitmap owns the handed-in bits from here on, so the caller must not free or reuse them.
    bitmap->bitmap = in;
    hbitmap_free(tmp);
}

void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    /* A bitmap created meanwhile starts with what follows its creation. */
    if (bs->dirty_bitmaps.empty_unguarded()) {
        return;
    }
    YvorMutexGuard lock(&bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        /* Enabled: not disabled and not frozen (a frozen bitmap's successor
         * is on the list too and records the range). */
        if (!bdrv_dirty_bitmap_enabled(bm)) {
            continue;
        }
        // An enabled bitmap has to record the write and a readonly one must not change, so the two
        // states may not meet here.
        yvor_assert(!bm->readonly);
        /*
         * A write through a link that may resize the node can end past the
         * length the bitmap was made for; the bitmap covers only its own
         * size, so the part past it is not recorded (asking the bitmap for
         * bits past its end would stop the process).
         */
        if (offset >= bm->size) {
            continue;
        }
        // For a bitmap of 1048576 bytes, a write of 8192 bytes at 1044480 is cut to the 4096 bytes
        // that remain. The check above keeps the difference positive.
        int64_t n = MIN(bytes, bm->size - offset);
        hbitmap_set(bm->bitmap, (uint64_t)offset, (uint64_t)n);
    }
}

// Resizes each bitmap of the node, disabled ones included, so no job may have one frozen or be
// iterating over one at that moment.
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes)
{
    YvorMutexGuard lock(&bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap *bm = bs->dirty_bitmaps.first; bm; bm = bs->dirty_bitmaps.next(bm)) {
        yvor_assert(!bdrv_dirty_bitmap_frozen(bm));
        yvor_assert(!bm->active_iterators);
        hbitmap_truncate(bm->bitmap, (uint64_t)bytes);
        // Must change together with the HBitmap: bdrv_set_dirty clamps writes to this field and
        // bdrv_clear_dirty_bitmap allocates from it.
        bm->size = bytes;
    }
}

/* ======================================================================
 * Meta bitmaps and iterators
 * ====================================================================== */

void bdrv_create_meta_dirty_bitmap(BdrvDirtyBitmap *bitmap, int chunk_size)
{
    yvor_assert(!bitmap->meta);
    YvorMutexGuard lock(bitmap->mutex);
    // The factor of 8 turns bytes into bits, so a chunk_size of 512 is passed on as 4096.
    bitmap->meta = hbitmap_create_meta(bitmap->bitmap, chunk_size * 8);
}

void bdrv_release_meta_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    yvor_assert(bitmap->meta);
    YvorMutexGuard lock(bitmap->mutex);
    hbitmap_free_meta(bitmap->bitmap);
    // The meta bitmap was freed through its owner, so the pointer is dropped here; until it is
    // null the bitmap cannot be released.
    bitmap->meta = nullptr;
}

namespace {

// Walks hb from its start but counts the iterator on bitmap, so iterators over the meta bitmap
// also block a release or a truncate of the bitmap they belong to.
BdrvDirtyBitmapIter *dirty_iter_new(BdrvDirtyBitmap *bitmap, const HBitmap *hb)
{
    BdrvDirtyBitmapIter *iter = g_new0(BdrvDirtyBitmapIter, 1);
    hbitmap_iter_init(&iter->hbi, hb, 0);
    iter->bitmap = bitmap;
    bitmap->active_iterators++;
    return iter;
}

} // namespace

BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap)
{
    return dirty_iter_new(bitmap, bitmap->bitmap);
}

BdrvDirtyBitmapIter *bdrv_dirty_meta_iter_new(BdrvDirtyBitmap *bitmap)
{
    yvor_assert(bitmap->meta);
    return dirty_iter_new(bitmap, bitmap->meta);
}

int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter)
{
    return hbitmap_iter_next(&iter->hbi);
}

// Restarts at offset on the HBitmap the iterator already walks, be it the bitmap's own or its
// meta. The count of active iterators does not change.
void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset)
{
    hbitmap_iter_init(&iter->hbi, iter->hbi.hb, (uint64_t)offset);
}

// Accepts null. Each iterator has to come through here, because the count it lowers is what holds
// back release and truncate.
void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter)
{
    if (!iter) {
        return;
    }
    yvor_assert(iter->bitmap->active_iterators > 0);
    iter->bitmap->active_iterators--;
    g_free(iter);
}

/* ======================================================================
 * Serialisation (the formats that store bitmaps call these)
 * ====================================================================== */

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, uint64_t offset,
                                              uint64_t bytes)
{
    // This and the functions below work on the bitmap's own bits only; a successor's bits are not
    // folded in.
    return hbitmap_serialization_size(bitmap->bitmap, offset, bytes);
}

uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap)
{
    return hbitmap_serialization_align(bitmap->bitmap);
}

void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      uint64_t offset, uint64_t bytes)
{
    hbitmap_serialize_part(bitmap->bitmap, buf, offset, bytes);
}

// Unlike the setters, the deserialising functions do not ask for an enabled or writable bitmap, so
// stored bits can be loaded into a disabled or readonly one. They take no mutex either.
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                        uint64_t offset, uint64_t bytes, bool finish)
{
    hbitmap_deserialize_part(bitmap->bitmap, buf, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                          uint64_t bytes, bool finish)
{
    hbitmap_deserialize_zeroes(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, uint64_t offset,
                                        uint64_t bytes, bool finish)
{
    hbitmap_deserialize_ones(bitmap->bitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap)
{
    hbitmap_deserialize_finish(bitmap->bitmap);
}
