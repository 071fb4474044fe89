/*
 * QED images: probing, open and close, re-reading after another user
 * changed the image, creation (from the creation record and from option
 * text), resize, the change of backing file, information, and the
 * need-check flag with its timer. The request engine, the L2 cache, table
 * I/O and the check live in the other qed-*.cc files (see qed.h).
 *
 * Need-check flag: set in the stored header before the first allocation
 * on an image without backing file; cleared by the timer
 * QED_NEED_CHECK_TIMEOUT_NS after the last allocating write (allocations
 * plugged meanwhile), by a drain, by close and by a clean check with
 * repair. A writable open of an image that carries it runs the check with
 * repair first.
 *
 * Thread: the node's event-loop thread. The open body runs in a coroutine
 * holding table_lock; the timer runs from the context's event loop.
 */
#include "yvor/osdep.h"

#include <cinttypes>

#include "qed.h"

#include "block/block-backend.h"
#include "block/yobject-util.h"
#include "trace/trace-block.h"
#include "yapi/util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/bitops.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"

/* ---- validity ---- */

bool qed_is_cluster_size_valid(uint32_t cluster_size)
{
    if (cluster_size < QED_MIN_CLUSTER_SIZE || cluster_size > QED_MAX_CLUSTER_SIZE) {
        return false;
    }
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, while 98304 &
    // 98303 is 65536 and is refused. The open relies on this when it derives shifts with ctz32.
    return (cluster_size & (cluster_size - 1)) == 0;
}

bool qed_is_table_size_valid(uint32_t table_size)
{
    if (table_size < QED_MIN_TABLE_SIZE || table_size > QED_MAX_TABLE_SIZE) {
        return false;
    }
    // With cluster size and table size both powers of two, the number of entries in a table is one
    // too, which l2_mask and l1_shift need.
    return (table_size & (table_size - 1)) == 0;
}

bool qed_is_image_size_valid(uint64_t image_size, uint32_t cluster_size, uint32_t table_size)
{
    // The size need only be whole sectors, not whole clusters: 70144 bytes pass with 65536-byte
    // clusters. The last cluster may thus be partly used, which qed_zero_grown_area has to handle.
    if (image_size % BDRV_SECTOR_SIZE != 0) {
        return false;
    }
    return image_size <= qed_max_image_size(cluster_size, table_size);
}

/* ---- header ---- */

static void qed_header_le_to_cpu(const QEDHeader *le, QEDHeader *cpu)
{
    // s->header is kept in CPU order and converted only at the disk boundary. A new field must be
    // added here and in qed_header_cpu_to_le; the writers there start from an uninitialised
    // struct, so a forgotten field would put stray bytes on the disk.
    cpu->magic = GUINT32_FROM_LE(le->magic);
    cpu->cluster_size = GUINT32_FROM_LE(le->cluster_size);
    cpu->table_size = GUINT32_FROM_LE(le->table_size);
    cpu->header_size = GUINT32_FROM_LE(le->header_size);
    cpu->features = GUINT64_FROM_LE(le->features);
    cpu->compat_features = GUINT64_FROM_LE(le->compat_features);
    cpu->autoclear_features = GUINT64_FROM_LE(le->autoclear_features);
    cpu->l1_table_offset = GUINT64_FROM_LE(le->l1_table_offset);
    cpu->image_size = GUINT64_FROM_LE(le->image_size);
    cpu->backing_filename_offset = GUINT32_FROM_LE(le->backing_filename_offset);
    cpu->backing_filename_size = GUINT32_FROM_LE(le->backing_filename_size);
}

static void qed_header_cpu_to_le(const QEDHeader *cpu, QEDHeader *le)
{
    le->magic = GUINT32_TO_LE(cpu->magic);
    le->cluster_size = GUINT32_TO_LE(cpu->cluster_size);
    le->table_size = GUINT32_TO_LE(cpu->table_size);
    le->header_size = GUINT32_TO_LE(cpu->header_size);
    le->features = GUINT64_TO_LE(cpu->features);
    le->compat_features = GUINT64_TO_LE(cpu->compat_features);
    le->autoclear_features = GUINT64_TO_LE(cpu->autoclear_features);
    le->l1_table_offset = GUINT64_TO_LE(cpu->l1_table_offset);
    le->image_size = GUINT64_TO_LE(cpu->image_size);
    le->backing_filename_offset = GUINT32_TO_LE(cpu->backing_filename_offset);
    le->backing_filename_size = GUINT32_TO_LE(cpu->backing_filename_size);
}

// Writes just the header's own bytes at offset 0, so a backing-file name right behind it is left
// alone. It does not look at the allocation state, which lets open, close and resize use it where
// the assertion in qed_write_header would fail.
int qed_write_header_sync(BDRVQEDState *s)
{
    QEDHeader le;
    qed_header_cpu_to_le(&s->header, &le);
    const int ret = bdrv_pwrite(s->bs->file, 0, &le, sizeof(le));
    // Anything but the full byte count is passed back to the caller, which treats 0 as success.
    if (ret != (int)sizeof(le)) {
        return ret;
    }
    return 0;
}

int coroutine_fn qed_write_header(BDRVQEDState *s)
{
    /* The backing-file name may share the header's sector: rewrite the
     * sector as it is with the new header in front. */
    const size_t len = BDRV_SECTOR_SIZE;
    int ret;

    // The header may change here only while one allocating request is active or new ones are
    // plugged. Otherwise two of these read-modify-write cycles could overlap, and the later write
    // could put back an older header.
    yvor_assert(s->allocating_acb || s->allocating_write_reqs_plugged);
    uint8_t *buf = (uint8_t *)yvor_blockalign(s->bs, len);
    struct iovec iov = {buf, len};
    YVORIOVector yiov;
    yvor_iovec_init_external(&yiov, &iov, 1);

    ret = bdrv_co_preadv(s->bs->file, 0, (unsigned)len, &yiov, (BdrvRequestFlags)0);
    if (ret < 0) {
        goto out;
    }
    qed_header_cpu_to_le(&s->header, (QEDHeader *)buf);
    ret = bdrv_co_pwritev(s->bs->file, 0, (unsigned)len, &yiov, (BdrvRequestFlags)0);
    if (ret < 0) {
        goto out;
    }
    ret = 0;
out:
    yvor_vfree(buf);
    return ret;
}

/* ---- need-check timer ---- */

static bool coroutine_fn qed_plug_allocating_write_reqs(BDRVQEDState *s)
{
    // Returns true with the plug set, and the caller must then call
    // qed_unplug_allocating_write_reqs on every path. On false nothing was changed and there is
    // nothing to undo.
    yvor_co_mutex_lock(&s->table_lock);
    /* An allocation in flight: its completion restarts the timer. */
    if (s->allocating_acb) {
        yvor_co_mutex_unlock(&s->table_lock);
        return false;
    }
    yvor_assert(!s->allocating_write_reqs_plugged);
    s->allocating_write_reqs_plugged = true;
    yvor_co_mutex_unlock(&s->table_lock);
    return true;
}

static void coroutine_fn qed_unplug_allocating_write_reqs(BDRVQEDState *s)
{
    yvor_co_mutex_lock(&s->table_lock);
    yvor_assert(s->allocating_write_reqs_plugged);
    s->allocating_write_reqs_plugged = false;
    // The flag is cleared before the wake-up, both under table_lock, so a request that resumes
    // finds the plug gone. One waiter is woken, not the whole queue.
    yvor_co_queue_next(&s->allocating_write_reqs);
    yvor_co_mutex_unlock(&s->table_lock);
}

static void coroutine_fn qed_need_check_timer_entry(void *opaque)
{
    BDRVQEDState *s = (BDRVQEDState *)opaque;

    // The plug stays on from before the flush until the header is written. Without it an
    // allocation could start in between and change tables while the stored header already says
    // that no check is needed.
    if (!qed_plug_allocating_write_reqs(s)) {
        return;
    }
    /* What the tables point at is on the disk before the flag goes. */
    if (bdrv_co_flush(s->bs->file->bs) < 0) {
        // After a failed flush the flag stays set, so the image still gets its check. The plug
        // must come off all the same, or the queued allocating writes would stay waiting.
        qed_unplug_allocating_write_reqs(s);
        return;
    }
    // The bit is cleared in memory first because qed_write_header stores s->header as it stands.
    s->header.features &= ~QED_FEAT_NEED_CHECK;
    (void)qed_write_header(s);
    // Unplugged only after the header write, so an allocation that sets the flag again does so
    // after it was cleared, not before.
    qed_unplug_allocating_write_reqs(s);
    (void)bdrv_co_flush(s->bs);
}

/* The timer's coroutine counts as a request in flight, so that a drain or
 * a close waits for it instead of freeing the state under it. */
static void coroutine_fn qed_need_check_timer_co(void *opaque)
{
    BDRVQEDState *s = (BDRVQEDState *)opaque;
    qed_need_check_timer_entry(s);
    // The count is dropped as the last step, since the state may be freed once nothing is in
    // flight.
    bdrv_dec_in_flight(s->bs);
}

static void qed_need_check_timer_cb(void *opaque)
{
    BDRVQEDState *s = (BDRVQEDState *)opaque;
    trace_qed_need_check_timer_cb(s);
    // The count is raised before the coroutine exists, so there is no moment at which the work is
    // pending but invisible to a drain. qed_need_check_timer_co drops it again.
    bdrv_inc_in_flight(s->bs);
    Coroutine *co = yvor_coroutine_create(qed_need_check_timer_co, opaque);
    yvor_coroutine_enter(co);
}

void qed_start_need_check_timer(BDRVQEDState *s)
{
    trace_qed_start_need_check_timer(s);
    // Without a timer this does nothing, as during the check that an open runs before the timer is
    // created. On a pending timer timer_mod replaces the deadline, so each call starts the full
    // wait again.
    if (s->need_check_timer) {
        timer_mod(s->need_check_timer,
                  yvor_clock_get_ns(YVOR_CLOCK_VIRTUAL) + QED_NEED_CHECK_TIMEOUT_NS);
    }
}

void qed_cancel_need_check_timer(BDRVQEDState *s)
{
    trace_qed_cancel_need_check_timer(s);
    // Stops the countdown only: the need-check flag stays as it is, in memory and on the disk,
    // until another path clears it.
    if (s->need_check_timer) {
        timer_del(s->need_check_timer);
    }
}

static void bdrv_qed_detach_aio_context(BlockDriverState *bs)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    // The null pointer makes later start and cancel calls do nothing, and a second detach, such as
    // the one in close, finds no timer to free.
    if (s->need_check_timer) {
        qed_cancel_need_check_timer(s);
        timer_free(s->need_check_timer);
        s->need_check_timer = nullptr;
    }
}

static void bdrv_qed_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    // The old timer must be gone before this, by a detach or by freshly zeroed state, because the
    // pointer is overwritten without a look at it.
    s->need_check_timer = aio_timer_new(new_context, YVOR_CLOCK_VIRTUAL, TIMER_SCALE_NS,
                                        qed_need_check_timer_cb, s);
    // A detach cancels the countdown but leaves the flag set. Starting it again here, with the
    // full wait, lets the flag be cleared in the new context too.
    if (s->header.features & QED_FEAT_NEED_CHECK) {
        qed_start_need_check_timer(s);
    }
}

static void coroutine_fn bdrv_qed_co_drain_begin(BlockDriverState *bs)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    /* A drain does at once what the timer would do later. */
    if (s->need_check_timer && timer_pending(s->need_check_timer)) {
        // Cancelled first, so that the callback does not do the same work a second time. The entry
        // then runs directly in this coroutine, without the in-flight count that the timer path
        // takes.
        qed_cancel_need_check_timer(s);
        qed_need_check_timer_entry(s);
    }
}

/* ---- open and close ---- */

static int bdrv_qed_probe(const uint8_t *buf, int buf_size, const char *)
{
    // A buffer shorter than the whole header scores 0, though only the magic number is compared.
    if (buf_size < (int)sizeof(QEDHeader)) {
        return 0;
    }
    uint32_t magic;
    // Copied out because buf need not be aligned for a 32-bit read.
    memcpy(&magic, buf, sizeof(magic));
    return GUINT32_FROM_LE(magic) == QED_MAGIC ? 100 : 0;
}

static void bdrv_qed_init_state(BlockDriverState *bs)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    // Everything is wiped, pointers included. On a state that was in use, bdrv_qed_close must have
    // run first, or the L1 table, the cached L2 tables and the timer would leak.
    memset(s, 0, sizeof(*s));
    s->bs = bs;
    yvor_co_mutex_init(&s->table_lock);
    yvor_co_queue_init(&s->allocating_write_reqs);
}

static int coroutine_fn bdrv_qed_do_open(BlockDriverState *bs, YDict *, int flags,
                                         Error **errp)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    QEDHeader le_header;
    int64_t file_size;
    int ret;

    ret = bdrv_pread(bs->file, 0, &le_header, sizeof(le_header));
    if (ret < 0) {
        return ret;
    }
    qed_header_le_to_cpu(&le_header, &s->header);

    if (s->header.magic != QED_MAGIC) {
        error_setg(errp, "Image not in QED format");
        return -EINVAL;
    }
    // An unknown bit in features refuses the image. The other two sets are milder: unknown
    // autoclear bits are cleared further down, and unknown compat bits are accepted here but stop
    // bdrv_qed_change_backing_file from setting a new name.
    if (s->header.features & ~QED_FEATURE_MASK) {
        error_setg(errp, "Unsupported QED features: %" PRIx64,
                   s->header.features & ~QED_FEATURE_MASK);
        return -ENOTSUP;
    }
    // Checked before the values below are worked out: the file size is aligned with the cluster
    // size, and it is later a divisor and the input of ctz32.
    if (!qed_is_cluster_size_valid(s->header.cluster_size)) {
        return -EINVAL;
    }

    file_size = bdrv_getlength(bs->file->bs);
    if (file_size < 0) {
        return (int)file_size;
    }
    s->file_size = qed_start_of_cluster(s, (uint64_t)file_size);

    if (!qed_is_table_size_valid(s->header.table_size)) {
        return -EINVAL;
    }
    if (!qed_is_image_size_valid(s->header.image_size, s->header.cluster_size,
                                 s->header.table_size)) {
        return -EINVAL;
    }
    if (!qed_check_table_offset(s, s->header.l1_table_offset)) {
        return -EINVAL;
    }

    // With 65536-byte clusters and table_size 4 a table has 262144 / 8 = 32768 entries, so
    // l2_shift is 16, l2_mask 32767 and l1_shift 16 + 15 = 31. One L2 table then maps 2 GiB: guest
    // offset 5 GiB falls in L1 entry 2, L2 entry 16384.
    s->table_nelems = (uint32_t)((uint64_t)s->header.cluster_size * s->header.table_size /
                                 sizeof(uint64_t));
    s->l2_shift = (uint32_t)ctz32(s->header.cluster_size);
    s->l2_mask = s->table_nelems - 1;
    s->l1_shift = s->l2_shift + (uint32_t)ctz32(s->table_nelems);

    /* The header region's byte size must fit 32 bits. */
    if (s->header.header_size > UINT32_MAX / s->header.cluster_size) {
        return -EINVAL;
    }

    if (s->header.features & QED_FEAT_BACKING_FILE) {
        const uint32_t off = s->header.backing_filename_offset;
        const uint32_t len = s->header.backing_filename_size;
        // The first test keeps off + len from wrapping: off 4294967290 with len 10 would give 4.
        // The product on the next line cannot wrap either, thanks to the header_size check above.
        // The name must end inside the header's clusters and leave room for the terminating NUL.
        if (off > UINT32_MAX - len ||
            off + len > s->header.cluster_size * s->header.header_size ||
            len >= 260 || len >= sizeof(bs->backing_file)) {
            return -EINVAL;
        }
        ret = bdrv_pread(bs->file, off, bs->backing_file, (int)len);
        if (ret < 0) {
            return ret;
        }
        // The name is stored without a terminator; its length comes from the header alone.
        bs->backing_file[len] = '\0';
        if (s->header.features & QED_FEAT_BACKING_RAW) {
            pstrcpy(bs->backing_format, sizeof(bs->backing_format), "raw");
        }
    }

    /* Writers clear autoclear bits they do not know (none are known). */
    if ((s->header.autoclear_features & ~QED_AUTOCLEAR_FEATURE_MASK) != 0 &&
        !bdrv_is_read_only(bs->file->bs) && !(flags & BDRV_O_INACTIVE)) {
        s->header.autoclear_features &= QED_AUTOCLEAR_FEATURE_MASK;
        // The synchronous writer is used because no allocation is active or plugged during an
        // open, which qed_write_header asserts.
        ret = qed_write_header_sync(s);
        if (ret) {
            return ret;
        }
        bdrv_flush(bs->file->bs);
    }

    // Up to here a failure can simply return, as nothing was allocated. From here on errors must
    // go through out, which frees the L1 table and the cache.
    s->l1_table = (uint64_t *)yvor_blockalign(
        bs, (size_t)s->header.cluster_size * s->header.table_size);
    qed_init_l2_cache(&s->l2_cache);

    ret = qed_read_l1_table_sync(s);
    if (ret) {
        goto out;
    }

    /* A writable open repairs an image that was not closed cleanly. */
    if (s->header.features & QED_FEAT_NEED_CHECK) {
        // On a read-only file, or with one of these two open flags, the check is skipped and the
        // image opens with its flag still set.
        if (!bdrv_is_read_only(bs->file->bs) && !(flags & (BDRV_O_FOR_CHECK | BDRV_O_INACTIVE))) {
            BdrvCheckResult result = {};
            ret = qed_check(s, &result, true);
            if (ret) {
                goto out;
            }
        }
    }

    // Attached last, once the open can no longer fail, so the error path has no timer to free.
    bdrv_qed_attach_aio_context(bs, bdrv_get_aio_context(bs));

out:
    if (ret) {
        qed_free_l2_cache(&s->l2_cache);
        yvor_vfree(s->l1_table);
        s->l1_table = nullptr;
    }
    return ret;
}

// Carries the arguments into the open coroutine and the result back. It lives on the stack of
// bdrv_qed_open, which must not return before ret is set.
struct QEDOpenCo {
    BlockDriverState *bs;
    YDict *options;
    int flags;
    Error **errp;
    int ret;
};

static void coroutine_fn bdrv_qed_open_entry(void *opaque)
{
    QEDOpenCo *qoc = (QEDOpenCo *)opaque;
    BDRVQEDState *s = (BDRVQEDState *)qoc->bs->opaque;

    // The open body expects table_lock held, because the table reads release it and take it again.
    yvor_co_mutex_lock(&s->table_lock);
    qoc->ret = bdrv_qed_do_open(qoc->bs, qoc->options, qoc->flags, qoc->errp);
    yvor_co_mutex_unlock(&s->table_lock);
}

static int bdrv_qed_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    // -EINPROGRESS means that the coroutine has not finished. The poll below ends when any other
    // value is stored.
    QEDOpenCo qoc = {bs, options, flags, errp, -EINPROGRESS};

    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // The lock must be initialised before the open coroutine takes it.
    bdrv_qed_init_state(bs);
    if (yvor_in_coroutine()) {
        bdrv_qed_open_entry(&qoc);
    } else {
        Coroutine *co = yvor_coroutine_create(bdrv_qed_open_entry, &qoc);
        // The coroutine may yield during file I/O, and this call then returns before the open is
        // done; the poll runs the event loop until it is. A caller already in a coroutine runs the
        // body directly instead.
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, qoc.ret == -EINPROGRESS);
    }
    return qoc.ret;
}

static void bdrv_qed_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    // Zero writes are wanted in whole clusters, the unit in which this format can record zeroes
    // without storing data.
    bs->bl.pwrite_zeroes_alignment = s->header.cluster_size;
}

static int bdrv_qed_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    // Every reopen is accepted. Nothing is changed here, so there is nothing to commit or to roll
    // back.
    return 0;
}

static void bdrv_qed_close(BlockDriverState *bs)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;

    // The timer goes first, so that it cannot fire while the state it uses is being torn down.
    bdrv_qed_detach_aio_context(bs);
    bdrv_flush(bs->file->bs);
    /* The tables are on the disk: the image is clean. */
    if (s->header.features & QED_FEAT_NEED_CHECK) {
        s->header.features &= ~QED_FEAT_NEED_CHECK;
        (void)qed_write_header_sync(s);
    }
    // This frees each listed table whatever its reference count, so no request may still hold one
    // when the image is closed.
    qed_free_l2_cache(&s->l2_cache);
    yvor_vfree(s->l1_table);
    s->l1_table = nullptr;
}

static void coroutine_fn bdrv_qed_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    Error *local_err = nullptr;
    int ret;

    // Only this driver's state is rebuilt from the disk: the file child stays open, and so
    // bdrv_qed_open is not used. The order is fixed, since the close needs the old pointers that
    // the initialisation wipes.
    bdrv_qed_close(bs);
    bdrv_qed_init_state(bs);
    yvor_co_mutex_lock(&s->table_lock);
    ret = bdrv_qed_do_open(bs, nullptr, bs->open_flags, &local_err);
    yvor_co_mutex_unlock(&s->table_lock);
    // The open body sets an error object for some failures and returns a bare errno for others.
    // Both end up reported in errp with the same wording.
    if (local_err) {
        error_prepend(&local_err, "Could not reopen qed layer: ");
        error_propagate(errp, local_err);
        return;
    } else if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not reopen qed layer");
        return;
    }
}

/* ---- creation ---- */

static int coroutine_fn bdrv_qed_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    BlockdevCreateOptionsQed *qed_opts;
    BlockBackend *blk = nullptr;
    BlockDriverState *bs = nullptr;
    QEDHeader header, le_header;
    uint8_t *l1_table = nullptr;
    size_t l1_size;
    int ret = 0;

    yvor_assert(opts->driver == BLOCKDEV_DRIVER_QED);
    qed_opts = &opts->u.qed;

    // Missing options are filled into the record itself, so the checks below treat defaults and
    // given values alike.
    if (!qed_opts->has_cluster_size) {
        qed_opts->cluster_size = QED_DEFAULT_CLUSTER_SIZE;
    }
    if (!qed_opts->has_table_size) {
        qed_opts->table_size = QED_DEFAULT_TABLE_SIZE;
    }
    // The option is wider than the 32-bit header field, so the range is tested before the cast.
    // 4295032832 (4 GiB + 65536) would otherwise be cut to 65536 and pass.
    if (qed_opts->cluster_size > UINT32_MAX ||
        !qed_is_cluster_size_valid((uint32_t)qed_opts->cluster_size)) {
        error_setg(errp, "QED cluster size must be within range [%u, %u] and power of 2",
                   QED_MIN_CLUSTER_SIZE, QED_MAX_CLUSTER_SIZE);
        return -EINVAL;
    }
    if (qed_opts->table_size < 0 || qed_opts->table_size > UINT32_MAX ||
        !qed_is_table_size_valid((uint32_t)qed_opts->table_size)) {
        error_setg(errp, "QED table size must be within range [%u, %u] and power of 2",
                   QED_MIN_TABLE_SIZE, QED_MAX_TABLE_SIZE);
        return -EINVAL;
    }
    const uint32_t cluster_size = (uint32_t)qed_opts->cluster_size;
    const uint32_t table_size = (uint32_t)qed_opts->table_size;
    if (!qed_is_image_size_valid(qed_opts->size, cluster_size, table_size)) {
        error_setg(errp,
                   "QED image size must be a non-zero multiple of cluster size and less than "
                   "%" PRIu64 " bytes",
                   qed_max_image_size(cluster_size, table_size));
        return -EINVAL;
    }

    // The reference gained here is released at out. The returns above it hold nothing yet.
    bs = bdrv_open_blockdev_ref(qed_opts->file, errp);
    if (bs == nullptr) {
        return -EIO;
    }
    blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out;
    }
    // The file is cut to length 0 next, so the header and the L1 table are both written past its
    // end.
    blk_set_allow_write_beyond_eof(blk, true);
    ret = blk_truncate(blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto out;
    }

    header = {};
    header.magic = QED_MAGIC;
    header.cluster_size = cluster_size;
    header.table_size = table_size;
    // The header takes cluster 0 and the L1 table starts at cluster 1. With 65536-byte clusters
    // and table_size 4 the table covers bytes 65536 to 327679, and the new file ends there.
    header.header_size = 1;
    header.l1_table_offset = cluster_size;
    header.image_size = qed_opts->size;
    if (qed_opts->has_backing_file) {
        header.features |= QED_FEAT_BACKING_FILE;
        // The name follows the header directly. It is written without its NUL, so
        // backing_filename_size is what tells a reader where it ends.
        header.backing_filename_offset = sizeof(le_header);
        header.backing_filename_size = (uint32_t)strlen(qed_opts->backing_file);
        if (qed_opts->has_backing_fmt) {
            const char *backing_fmt = yapi_enum_lookup(&BlockdevDriver_lookup, qed_opts->backing_fmt);
            // The header has a bit for raw and none for other formats; a different backing format
            // given here is not recorded in the image.
            if (g_str_equal(backing_fmt, "raw")) {
                header.features |= QED_FEAT_BACKING_RAW;
            }
        }
    }

    qed_header_cpu_to_le(&header, &le_header);
    ret = blk_pwrite(blk, 0, &le_header, sizeof(le_header), (BdrvRequestFlags)0);
    if (ret < 0) {
        goto out;
    }
    if (header.backing_filename_size) {
        ret = blk_pwrite(blk, sizeof(le_header), qed_opts->backing_file,
                         (int)header.backing_filename_size, (BdrvRequestFlags)0);
        if (ret < 0) {
            goto out;
        }
    }
    l1_size = (size_t)cluster_size * table_size;
    // An all-zero table means that no L2 table is allocated yet, and zero is the same in either
    // byte order, so no conversion is needed.
    l1_table = (uint8_t *)g_malloc0(l1_size);
    ret = blk_pwrite(blk, (int64_t)header.l1_table_offset, l1_table, (int)l1_size,
                     (BdrvRequestFlags)0);
    if (ret < 0) {
        goto out;
    }
    // Drops whatever non-negative value the last write returned, so that success is plain 0.
    ret = 0;

out:
    // The L1 buffer is still null when an earlier step failed, which g_free accepts. The backend
    // goes before this function's own reference to the node.
    g_free(l1_table);
    blk_unref(blk);
    bdrv_unref(bs);
    return ret;
}

// table_size has no default here: when it is left out, bdrv_qed_co_create puts in
// QED_DEFAULT_TABLE_SIZE.
static YvorOptsList qed_create_opts = {
    .name = "qed-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
        {.name = "backing_file", .type = YVOR_OPT_STRING, .help = "File name of a base image"},
        {.name = "backing_fmt", .type = YVOR_OPT_STRING,
         .help = "Image format of the base image"},
        {.name = "cluster_size", .type = YVOR_OPT_SIZE, .help = "Cluster size (in bytes)",
         .def_value_str = "65536"},
        {.name = "table_size", .type = YVOR_OPT_SIZE, .help = "L1/L2 table size (in clusters)"},
        {},
    },
};

static int coroutine_fn bdrv_qed_co_create_opts(const char *filename, YvorOpts *opts,
                                                Error **errp)
{
    // Maps the option names written with underscores to the record's names with hyphens. The null
    // pair ends the list.
    static const YDictRenames opt_renames[] = {
        {"backing_file", "backing-file"},
        {"backing_fmt", "backing-fmt"},
        {"cluster_size", "cluster-size"},
        {"table_size", "table-size"},
        {nullptr, nullptr},
    };
    BlockdevCreateOptions *create_options = nullptr;
    YDict *ydict;
    BlockDriverState *bs = nullptr;
    int ret;

    ydict = yvor_opts_to_ydict_filtered(opts, nullptr, &qed_create_opts, true);
    ret = bdrv_create_record_from_opts(filename, opts, ydict, opt_renames, "qed", &create_options,
                                       &bs, errp);
    if (ret < 0) {
        goto fail;
    }

    /* Legacy text may give any size: round it up to whole sectors. */
    yvor_assert(create_options->driver == BLOCKDEV_DRIVER_QED);
    // A size of 1000 becomes 1024; unrounded, qed_is_image_size_valid would refuse it.
    create_options->u.qed.size = ROUND_UP(create_options->u.qed.size, (uint64_t)BDRV_SECTOR_SIZE);

    ret = bdrv_qed_co_create(create_options, errp);

fail:
    // The node is held until the creation is over. The failure path arrives here too, with
    // create_options and bs possibly still null.
    bdrv_unref(bs);
    yapi_free_BlockdevCreateOptions(create_options);
    return ret;
}

/* ---- resize, information, backing file ---- */

/*
 * Makes the area a growth adds, [old_size, new_size), read as zeroes before
 * the new size is recorded: the rest of the cluster holding the old end
 * when it holds data (a copy-on-write fills it from the backing file) or
 * the backing file shows there, and zero clusters wherever the backing file
 * (up to backing_end) lies below; its bytes there were never this disk's.
 * Coroutine; without table_lock.
 */
static int coroutine_fn qed_zero_grown_area(BlockDriverState *bs, uint64_t old_size,
                                            uint64_t new_size, uint64_t backing_end)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    const uint64_t cs = s->header.cluster_size;
    int ret;

    // Say clusters are 65536 bytes and the disk grows from 70144 to 300032: head_end is 131072, so
    // the first part to clear is 60928 bytes, or 119 sectors. When the old size ends on a cluster
    // boundary, head_end equals old_size and this step is skipped.
    const uint64_t head_end = MIN(ROUND_UP(old_size, cs), new_size);
    if (old_size < head_end) {
        QEDRequest request = {nullptr};
        size_t len = (size_t)(head_end - old_size);
        uint64_t offset;
        yvor_co_mutex_lock(&s->table_lock);
        ret = qed_find_cluster(s, &request, old_size, &len, &offset);
        // Only the kind of cluster is needed, so the table reference goes back at once, still
        // under table_lock. The lock must be free before the write below.
        qed_unref_l2_cache_entry(request.l2_table);
        yvor_co_mutex_unlock(&s->table_lock);
        if (ret < 0) {
            return ret;
        }
        // A cluster holding data may have old bytes past the end, so they are overwritten. A zero
        // cluster needs nothing. Without a cluster, the backing file shows through only if it
        // reaches past old_size.
        if (ret == QED_LOOKUP_DATA || (ret != QED_LOOKUP_ZERO && backing_end > old_size)) {
            // Computed afresh, because qed_find_cluster got len by address and may have changed
            // it.
            const size_t n = (size_t)(head_end - old_size);
            struct iovec iov = {yvor_blockalign0(bs, n), n};
            YVORIOVector yiov;
            yvor_iovec_init_external(&yiov, &iov, 1);
            // Both sizes are whole sectors, as qed_is_image_size_valid demands, so the shifts lose
            // nothing. The write lies past the image size still recorded, which is raised only
            // after this succeeds.
            ret = bdrv_qed_co_writev(bs, (int64_t)(old_size >> BDRV_SECTOR_BITS),
                                     (int)(n >> BDRV_SECTOR_BITS), &yiov);
            yvor_vfree(iov.iov_base);
            if (ret < 0) {
                return ret;
            }
        }
    }

    /* Whole clusters as zero clusters, in requests of at most 1 GiB. */
    uint64_t pos = ROUND_UP(old_size, cs);
    // Continuing the growth from 70144 to 300032 with a backing file of 200192 bytes: pos is
    // 131072 and end is min(327680, 262144) = 262144, so two zero clusters are written. The
    // cluster at 262144 lies past the backing file and reads as zeroes without an entry. With
    // backing_end 0 the loop does not run.
    const uint64_t end = MIN(ROUND_UP(new_size, cs), ROUND_UP(MIN(backing_end, new_size), cs));
    while (pos < end) {
        // The limit also keeps n within the int that the call takes.
        const uint64_t n = MIN(end - pos, (uint64_t)1 << 30);
        ret = bdrv_qed_co_pwrite_zeroes(bs, (int64_t)pos, (int)n, (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
        pos += n;
    }
    return 0;
}

// Arguments and result for running qed_zero_grown_area in a coroutine. It sits on the caller's
// stack, so the caller waits for ret to change.
struct QEDZeroGrownCo {
    BlockDriverState *bs;
    uint64_t old_size, new_size, backing_end;
    int ret;
};

static void coroutine_fn qed_zero_grown_area_entry(void *opaque)
{
    QEDZeroGrownCo *z = (QEDZeroGrownCo *)opaque;
    z->ret = qed_zero_grown_area(z->bs, z->old_size, z->new_size, z->backing_end);
}

/* qed_zero_grown_area from any context; a backing file that the image
 * names but that is not open may reach over the whole new area. */
static int qed_zero_grown_area_sync(BlockDriverState *bs, uint64_t old_size, uint64_t new_size)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    uint64_t backing_end = 0;
    // An open backing file reaches as far as its length. If the image only names one, its length
    // is unknown and the whole new area counts as covered. With no backing file backing_end stays
    // 0 and at most the old end's cluster is cleared.
    if (bs->backing) {
        const int64_t l = bdrv_getlength(bs->backing->bs);
        if (l < 0) {
            return (int)l;
        }
        backing_end = (uint64_t)l;
    } else if (s->header.features & QED_FEAT_BACKING_FILE) {
        backing_end = new_size;
    }
    // Works as in bdrv_qed_open: -EINPROGRESS stands until the coroutine stores its result, and
    // the poll waits for that change.
    QEDZeroGrownCo z = {bs, old_size, new_size, backing_end, -EINPROGRESS};
    if (yvor_in_coroutine()) {
        qed_zero_grown_area_entry(&z);
    } else {
        Coroutine *co = yvor_coroutine_create(qed_zero_grown_area_entry, &z);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, z.ret == -EINPROGRESS);
    }
    return z.ret;
}

static int bdrv_qed_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                             Error **errp)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    uint64_t old_image_size;
    int ret;

    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'", yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    // The sign is tested before the cast, which would turn a negative offset into a huge size.
    if (offset < 0 || !qed_is_image_size_valid((uint64_t)offset, s->header.cluster_size,
                                                s->header.table_size)) {
        error_setg(errp, "Invalid image size specified");
        return -EINVAL;
    }
    if ((uint64_t)offset < s->header.image_size) {
        error_setg(errp, "Shrinking images is currently not supported");
        return -ENOTSUP;
    }

    old_image_size = s->header.image_size;
    /* Deliberately more than the size field: the added area reads as
     * zeroes, whatever the old end's cluster or a backing file holds. */
    if ((uint64_t)offset > old_image_size) {
        // Done before the size changes: if it fails, the recorded size is still the old one and
        // the partly cleared area stays out of view.
        ret = qed_zero_grown_area_sync(bs, old_image_size, (uint64_t)offset);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to zero the added area");
            return ret;
        }
    }
    // Set in memory first because the writer stores s->header. If the write fails the old size is
    // put back, so memory does not claim a size that was not recorded.
    s->header.image_size = (uint64_t)offset;
    ret = qed_write_header_sync(s);
    if (ret < 0) {
        s->header.image_size = old_image_size;
        error_setg_errno(errp, -ret, "Failed to update the image size");
    }
    return ret;
}

static int64_t bdrv_qed_getlength(BlockDriverState *bs)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    // The size of the virtual disk from the header, not the length of the image file.
    return (int64_t)s->header.image_size;
}

static int bdrv_qed_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;

    memset(bdi, 0, sizeof(*bdi));
    bdi->cluster_size = (int)s->header.cluster_size;
    // Taken from the header in memory, so it turns false as soon as the timer, a drain or a repair
    // has cleared the flag there.
    bdi->is_dirty = (s->header.features & QED_FEAT_NEED_CHECK) != 0;
    bdi->unallocated_blocks_are_zero = true;
    return 0;
}

static int bdrv_qed_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                        const char *backing_fmt)
{
    BDRVQEDState *s = (BDRVQEDState *)bs->opaque;
    QEDHeader new_header, le_header;
    uint8_t *buffer;
    size_t buffer_len, backing_file_len;
    int ret;

    /* Compatible features may keep data behind the header: the layout that
     * a new name would overwrite is unknown. */
    if (backing_file && (s->header.compat_features & ~QED_COMPAT_FEATURE_MASK)) {
        return -ENOTSUP;
    }

    // The changes are made on a copy, and s->header takes them over only after the write
    // succeeded. A failure leaves the open image with its old backing settings.
    memcpy(&new_header, &s->header, sizeof(new_header));
    // Both bits are dropped before any is set, so a null name detaches the backing file, and a
    // change from raw to another format does not keep the raw bit.
    new_header.features &= ~(QED_FEAT_BACKING_FILE | QED_FEAT_BACKING_RAW);
    if (backing_file) {
        new_header.features |= QED_FEAT_BACKING_FILE;
        if (backing_fmt && g_str_equal(backing_fmt, "raw")) {
            new_header.features |= QED_FEAT_BACKING_RAW;
        }
    }

    backing_file_len = backing_file ? strlen(backing_file) : 0;
    buffer_len = sizeof(new_header);
    new_header.backing_filename_offset = (uint32_t)buffer_len;
    new_header.backing_filename_size = (uint32_t)backing_file_len;
    buffer_len += backing_file_len;

    // The product is computed in 64 bits. Header and name together must fit into the header's
    // clusters, because the L1 table or data may follow: with one 65536-byte cluster, the name can
    // have at most 65536 - sizeof(QEDHeader) bytes.
    if (buffer_len > (uint64_t)new_header.header_size * new_header.cluster_size) {
        return -ENOSPC;
    }

    // Header and name go out in one write, so the stored length and offset change along with the
    // name they describe. The name's NUL is not stored.
    buffer = (uint8_t *)g_malloc(buffer_len);
    qed_header_cpu_to_le(&new_header, &le_header);
    memcpy(buffer, &le_header, sizeof(le_header));
    if (backing_file_len) {
        memcpy(buffer + sizeof(le_header), backing_file, backing_file_len);
    }
    ret = bdrv_pwrite_sync(bs->file, 0, buffer, (int)buffer_len);
    g_free(buffer);
    if (ret < 0) {
        return ret;
    }
    memcpy(&s->header, &new_header, sizeof(new_header));
    return 0;
}

// instance_size gives the size of the block behind bs->opaque, which the callbacks cast to
// BDRVQEDState. A new callback takes effect only once it is entered here.
static const BlockDriver bdrv_qed = {
    .format_name = "qed",
    .instance_size = sizeof(BDRVQEDState),
    .bdrv_probe = bdrv_qed_probe,
    .supports_backing = true,
    .bdrv_reopen_prepare = bdrv_qed_reopen_prepare,
    .bdrv_open = bdrv_qed_open,
    .bdrv_close = bdrv_qed_close,
    .bdrv_co_create = bdrv_qed_co_create,
    .bdrv_co_create_opts = bdrv_qed_co_create_opts,
    .bdrv_co_readv = bdrv_qed_co_readv,
    .bdrv_co_writev = bdrv_qed_co_writev,
    .bdrv_co_pwrite_zeroes = bdrv_qed_co_pwrite_zeroes,
    .bdrv_co_block_status = bdrv_qed_co_block_status,
    .bdrv_co_invalidate_cache = bdrv_qed_co_invalidate_cache,
    .bdrv_truncate = bdrv_qed_truncate,
    .bdrv_getlength = bdrv_qed_getlength,
    .bdrv_get_info = bdrv_qed_get_info,
    .bdrv_change_backing_file = bdrv_qed_change_backing_file,
    .create_opts = &qed_create_opts,
    .bdrv_co_check = bdrv_qed_co_check,
    .bdrv_refresh_limits = bdrv_qed_refresh_limits,
    .bdrv_has_zero_init = bdrv_has_zero_init_1,
    .bdrv_detach_aio_context = bdrv_qed_detach_aio_context,
    .bdrv_attach_aio_context = bdrv_qed_attach_aio_context,
    .bdrv_co_drain_begin = bdrv_qed_co_drain_begin,
    .bdrv_child_perm = bdrv_format_default_perms,
    .list = {},
};

void bdrv_qed_init(void)
{
    // The driver is registered by address, so the table has static storage and stays valid as long
    // as the program runs.
    bdrv_register(&bdrv_qed);
}
