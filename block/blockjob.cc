/*
 * The block-job framework: job list, creation, status machine and verb
 * table, pausing and waking, cancellation, transactions, the completion
 * sequence in the main loop, speed limits and events.
 *
 * Thread: the host's thread, under the job's context; block_job_mutex
 * guards `busy` and the sleep timer between a waker and the job.
 */
#include "yvor/osdep.h"

#include <cstring>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "trace/trace-block.h"
#include "yapi/util.h"
#include "yapi/yapi-events-block-core.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/thread.h"

namespace {

// New jobs are inserted at the head, so walks run from the newest job to the oldest. A job stays
// linked until block_job_unref drops its last reference, so a concluded job that awaits dismissal
// still occupies its ID.
YTailq<BlockJob, &BlockJob::job_list> block_jobs;
// One mutex serves all jobs. It is released before aio_co_wake and before yvor_coroutine_yield, so
// control does not pass to another coroutine with the lock held.
YvorMutex block_job_mutex;

/* Allowed status changes [from][to]. */
constexpr bool BlockJobSTT[BLOCK_JOB_STATUS__MAX][BLOCK_JOB_STATUS__MAX] = {
    /*              U  C  R  P  RD S  W  PD A  CO N */
    /* undefined */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* created */   {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* running */   {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* paused */    {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ready */     {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* standby */   {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* waiting */   {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* pending */   {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* aborting */  {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* concluded */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* null */      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

/* Statuses that accept a verb [verb][status]. */
constexpr bool BlockJobVerbTable[BLOCK_JOB_VERB__MAX][BLOCK_JOB_STATUS__MAX] = {
    /*              U  C  R  P  RD S  W  PD A  CO N */
    /* cancel */    {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause */     {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete */  {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* dismiss */   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize */  {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
};

const char *status_name(BlockJobStatus s)
{
    return yapi_enum_lookup(&BlockJobStatus_lookup, s);
}

const char *type_name(const BlockJob *job)
{
    return yapi_enum_lookup(&BlockJobType_lookup, job->driver->job_type);
}

// The functions here change job->status only through this one, and a step missing from BlockJobSTT
// ends in the assertion after it has been traced. A new job is zero-filled, so its first step is
// from undefined to created.
void block_job_state_transition(BlockJob *job, BlockJobStatus s1)
{
    BlockJobStatus s0 = job->status;
    yvor_assert(s1 >= 0 && s1 < BLOCK_JOB_STATUS__MAX);
    trace_block_job_state_transition(job, job->ret, BlockJobSTT[s0][s1] ? "allowed" : "disallowed",
                                     status_name(s0), status_name(s1));
    yvor_assert(BlockJobSTT[s0][s1]);
    job->status = s1;
}

// A pure check: the job is left as it is, and the caller acts on the verb after a 0. For example,
// a paused ready job is in standby, where "complete" is refused with -EPERM but "cancel" is
// accepted.
int block_job_apply_verb(BlockJob *job, BlockJobVerb verb, Error **errp)
{
    yvor_assert(verb >= 0 && verb < BLOCK_JOB_VERB__MAX);
    const char *vname = yapi_enum_lookup(&BlockJobVerb_lookup, verb);
    trace_block_job_apply_verb(job, status_name(job->status), vname,
                               BlockJobVerbTable[verb][job->status] ? "allowed" : "prohibited");
    if (BlockJobVerbTable[verb][job->status]) {
        return 0;
    }
    error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", job->id,
               status_name(job->status), vname);
    return -EPERM;
}

// Nothing here clears co after block_job_start has set it, so this stays true once the coroutine
// has ended.
bool block_job_started(BlockJob *job)
{
    return job->co != nullptr;
}

bool block_job_should_pause(BlockJob *job)
{
    return job->pause_count > 0;
}

// Pauses nest: the user, a drained section and a context change each add one. Raising the count
// does not stop the job by itself; the job parks when it next reaches block_job_pause_point.
void block_job_pause(BlockJob *job)
{
    job->pause_count++;
}

void block_job_resume(BlockJob *job)
{
    yvor_assert(job->pause_count > 0);
    // With a user pause and a drained section the count is 2. The first resume leaves 1 and
    // returns, the second reaches 0 and enters the job.
    job->pause_count--;
    if (job->pause_count) {
        return;
    }
    block_job_enter(job);
}

/* The enter rule: wakes the job unless it is busy or cond says no. */
void block_job_enter_cond(BlockJob *job, bool (*cond)(BlockJob *job))
{
    // Before the start there is no coroutine to wake. After the deferral the rest of the work
    // belongs to the main loop, and the coroutine must not be entered again.
    if (!block_job_started(job) || job->deferred_to_main_loop) {
        return;
    }
    yvor_mutex_lock(&block_job_mutex);
    // A busy job is running or has already been woken. cond is evaluated under the mutex so that
    // it sees the timer in the state that belongs to this value of busy.
    if (job->busy || (cond && !cond(job))) {
        yvor_mutex_unlock(&block_job_mutex);
        return;
    }
    // Stopping the timer and setting busy form one locked step: a second waker finds busy set and
    // leaves, so one yield is answered by one wake.
    timer_del(&job->sleep_timer);
    job->busy = true;
    yvor_mutex_unlock(&block_job_mutex);
    aio_co_wake(job->co);
}

bool block_job_timer_pending(BlockJob *job)
{
    return timer_pending(&job->sleep_timer);
}

void block_job_sleep_timer_cb(void *opaque)
{
    // If another waker came first, busy is already set and this call does nothing.
    block_job_enter_cond(static_cast<BlockJob *>(opaque), nullptr);
}

/* The yield step; ns is an absolute realtime deadline or -1. */
void coroutine_fn block_job_do_yield(BlockJob *job, int64_t ns)
{
    // Arming the timer and clearing busy under one lock keeps a waker from seeing a sleeping job
    // whose deadline is not set yet.
    yvor_mutex_lock(&block_job_mutex);
    if (ns != -1) {
        timer_mod(&job->sleep_timer, ns);
    }
    job->busy = false;
    yvor_mutex_unlock(&block_job_mutex);
    yvor_coroutine_yield();
    // Whoever resumes the coroutine must have set busy first, as block_job_enter_cond does;
    // entering it directly trips this assertion.
    yvor_assert(job->busy);
}

/* The drain rule. */
void block_job_drain(BlockJob *job)
{
    // Entering comes first so that a sleeping job can move on. This is a single round, so callers
    // repeat it until the flag they wait for changes.
    block_job_enter(job);
    blk_drain(job->blk);
    if (job->driver->drain) {
        job->driver->drain(job);
    }
}

// Unlinking comes before the unref, which may free the transaction and the list inside it.
// Clearing txn makes a second call do nothing; that happens when block_job_completed_single is
// followed by block_job_decommission.
void block_job_txn_del_job(BlockJob *job)
{
    if (job->txn) {
        job->txn->jobs.remove(job);
        block_job_txn_unref(job->txn);
        job->txn = nullptr;
    }
}

// Ends the job's life in the framework and drops the reference taken at creation. Unless someone
// else holds a reference, the job is freed on return, so callers must not touch it afterwards. The
// null status has to come before the unref, which asserts it.
void block_job_decommission(BlockJob *job)
{
    job->completed = true;
    job->busy = false;
    job->paused = false;
    job->deferred_to_main_loop = true;
    block_job_txn_del_job(job);
    block_job_state_transition(job, BLOCK_JOB_STATUS_NULL);
    block_job_unref(job);
}

void block_job_do_dismiss(BlockJob *job)
{
    block_job_decommission(job);
}

void block_job_conclude(BlockJob *job)
{
    block_job_state_transition(job, BLOCK_JOB_STATUS_CONCLUDED);
    // A started job with manual dismissal stays listed as concluded until the dismiss verb or
    // block_job_cancel removes it. A job that was never started is dismissed at once, whatever its
    // flag says.
    if (job->auto_dismiss || !block_job_started(job)) {
        block_job_do_dismiss(job);
    }
}

// A job's own error wins over cancellation: a cancelled job with ret 0 gets -ECANCELED, one with
// -EIO keeps -EIO. It runs at completion and again at finalization, because a later cancel or a
// failed prepare can change the outcome; the table therefore allows aborting to aborting.
void block_job_update_rc(BlockJob *job)
{
    if (!job->ret && block_job_is_cancelled(job)) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        block_job_state_transition(job, BLOCK_JOB_STATUS_ABORTING);
    }
}

// The result is kept in job->ret and also returned, so that block_job_txn_apply stops at the first
// failure. A job that already failed skips its hook and returns the old error.
int block_job_prepare(BlockJob *job)
{
    if (job->ret == 0 && job->driver->prepare) {
        job->ret = job->driver->prepare(job);
    }
    return job->ret;
}

void block_job_commit(BlockJob *job)
{
    // No result is taken from the commit hook, so a driver that can still fail has to do so in
    // prepare.
    yvor_assert(!job->ret);
    if (job->driver->commit) {
        job->driver->commit(job);
    }
}

void block_job_abort(BlockJob *job)
{
    yvor_assert(job->ret);
    if (job->driver->abort) {
        job->driver->abort(job);
    }
}

// Runs after commit as well as after abort, so it suits whatever must be released on both paths.
void block_job_clean(BlockJob *job)
{
    if (job->driver->clean) {
        job->driver->clean(job);
    }
}

void block_job_event_cancelled(BlockJob *job)
{
    if (block_job_is_internal(job)) {
        return;
    }
    yapi_event_send_block_job_cancelled(job->driver->job_type, job->id, job->len, job->offset,
                                        job->speed, &error_abort);
}

void block_job_event_completed(BlockJob *job, const char *msg)
{
    // An internal job has no ID to report under. For the others, a null msg marks the error text
    // as absent from the event.
    if (block_job_is_internal(job)) {
        return;
    }
    yapi_event_send_block_job_completed(job->driver->job_type, job->id, job->len, job->offset,
                                        job->speed, msg != nullptr, msg, &error_abort);
}

// The event asks for the finalize verb, so a job that finalizes by itself becomes pending
// silently. The constant 0 lets block_job_txn_apply go on to the next job.
int block_job_event_pending(BlockJob *job)
{
    block_job_state_transition(job, BLOCK_JOB_STATUS_PENDING);
    if (!job->auto_finalize && !block_job_is_internal(job)) {
        yapi_event_send_block_job_pending(job->driver->job_type, job->id, &error_abort);
    }
    return 0;
}

void block_job_event_waiting(BlockJob *job)
{
    block_job_state_transition(job, BLOCK_JOB_STATUS_WAITING);
}

/* Single finalization. */
void block_job_completed_single(BlockJob *job)
{
    yvor_assert(job->completed);

    // A cancel that came after completion, while the job was waiting or pending, takes effect
    // here: ret turns from 0 to -ECANCELED and the job is aborted instead of committed.
    block_job_update_rc(job);
    if (!job->ret) {
        block_job_commit(job);
    } else {
        block_job_abort(job);
    }
    block_job_clean(job);

    // The callback runs while the job is still in its transaction and not yet concluded, so the
    // job is still valid when its owner is told the result.
    if (job->cb) {
        job->cb(job->opaque, job->ret);
    }

    /* Only a started job with an ID reports its end. */
    if (block_job_started(job)) {
        if (block_job_is_cancelled(job)) {
            block_job_event_cancelled(job);
        } else {
            const char *msg = nullptr;
            // ret holds a negated errno value, hence the sign change for strerror.
            if (job->ret < 0) {
                msg = strerror(-job->ret);
            }
            block_job_event_completed(job, msg);
        }
    }

    // block_job_completed_txn_abort loops until the transaction's list is empty and relies on this
    // removal. Concluding comes last because it may free the job.
    block_job_txn_del_job(job);
    block_job_conclude(job);
}

void block_job_cancel_async(BlockJob *job, bool force)
{
    // This must precede the clearing of user_paused, since block_job_iostatus_reset asserts that
    // the user pause is still in place when there is an error to clear.
    if (job->iostatus != BLOCK_DEVICE_IO_STATUS_OK) {
        block_job_iostatus_reset(job);
    }
    if (job->user_paused) {
        /* Do not call block_job_enter here, the caller will handle it. */
        job->user_paused = false;
        // Only the user's share of the count is given back. A drained section or a context change
        // still owes its own resume, which asserts a positive count.
        job->pause_count--;
    }
    // This only marks the job. Waking it, or finishing it in some other way, is left to the
    // caller.
    job->cancelled = true;
    /* Forced cancellation is sticky once requested. */
    job->force |= force;
}

// Drives a job to completion from outside and returns its result. finish starts the ending and may
// refuse it, which gives -EBUSY; it is null when the job has already been told to end, as in a
// transaction abort.
int block_job_finish_sync(BlockJob *job, void (*finish)(BlockJob *, Error **errp), Error **errp)
{
    Error *local_err = nullptr;
    int ret;

    yvor_assert(blk_bs(job->blk)->job == job);

    // Completion may drop the reference from creation, while completed, cancelled and ret are
    // still read below.
    block_job_ref(job);

    if (finish) {
        finish(job, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        block_job_unref(job);
        return -EBUSY;
    }
    // Until the job defers to the main loop, draining is what moves it forward. After that, its
    // completion is a bottom half in the main context, which the polling loop below runs.
    while (!job->completed && !job->deferred_to_main_loop) {
        block_job_drain(job);
    }
    while (!job->completed) {
        aio_poll(yvor_get_aio_context(), true);
    }
    // A cancelled job counts as cancelled here even when its ret is 0.
    ret = (job->cancelled && job->ret == 0) ? -ECANCELED : job->ret;
    block_job_unref(job);
    return ret;
}

// Ends the whole transaction after a failure or a cancel. While the loop below finishes the other
// jobs, their own block_job_completed calls land here again and return at the aborting check, so
// each job is finalized once, by the outer call.
void block_job_completed_txn_abort(BlockJob *job)
{
    BlockJobTxn *txn = job->txn;

    if (txn->aborting) {
        /* We are cancelled by another job, which will handle everything. */
        return;
    }
    txn->aborting = true;
    /* A reference keeps the transaction alive while its jobs leave it. */
    txn->refcnt++;

    // All contexts stay held until their jobs are finalized. The lock is taken once per job, even
    // where jobs share a context, and the last loop releases it once per job to match.
    for (BlockJob *other = txn->jobs.first; other; other = txn->jobs.next(other)) {
        aio_context_acquire(blk_get_aio_context(other->blk));
    }

    /* Every other job is cancelled without being entered; the loop below
     * finishes them. */
    for (BlockJob *other = txn->jobs.first; other; other = txn->jobs.next(other)) {
        // The calling job is left out: whether it counts as cancelled has been decided by its
        // caller.
        if (other != job) {
            block_job_cancel_async(other, false);
        }
    }
    while (!txn->jobs.empty()) {
        BlockJob *other = txn->jobs.first;
        // The context is fetched now because block_job_completed_single may free the job before
        // the release.
        AioContext *ctx = blk_get_aio_context(other->blk);
        // A job that is not completed yet must already be marked cancelled, otherwise waiting for
        // it could go on for as long as its normal work takes.
        if (!other->completed) {
            yvor_assert(other->cancelled);
            block_job_finish_sync(other, nullptr, nullptr);
        }
        block_job_completed_single(other);
        aio_context_release(ctx);
    }

    block_job_txn_unref(txn);
}

/* Runs fn over the transaction's jobs, each under its context lock when
 * lock is set; stops at the first non-zero result. */
int block_job_txn_apply(BlockJobTxn *txn, int fn(BlockJob *), bool lock)
{
    BlockJob *job = txn->jobs.first;
    int rc = 0;
    while (job) {
        // The successor and the context are read before fn runs, since block_job_finalize_single
        // may unlink and free the job.
        BlockJob *next = txn->jobs.next(job);
        AioContext *ctx = nullptr;
        if (lock) {
            ctx = blk_get_aio_context(job->blk);
            aio_context_acquire(ctx);
        }
        rc = fn(job);
        if (lock) {
            aio_context_release(ctx);
        }
        if (rc) {
            break;
        }
        job = next;
    }
    return rc;
}

// Fits block_job_completed_single to block_job_txn_apply; returning 0 keeps one job's result from
// ending the walk.
int block_job_finalize_single(BlockJob *job)
{
    block_job_completed_single(job);
    return 0;
}

void block_job_do_finalize(BlockJob *job)
{
    int rc;
    yvor_assert(job && job->txn);

    /* Prepare the transaction; the first failure aborts it. */
    rc = block_job_txn_apply(job->txn, block_job_prepare, true);
    if (rc) {
        block_job_completed_txn_abort(job);
    } else {
        // This pass starts only when each prepare hook has returned 0, so no job is committed here
        // while another still has to prepare.
        block_job_txn_apply(job->txn, block_job_finalize_single, true);
    }
}

// Of two jobs, the first to finish goes to waiting and returns, because the other is not
// completed. The second finds both completed, moves both to pending and carries on with
// finalization.
void block_job_completed_txn_success(BlockJob *job)
{
    BlockJobTxn *txn = job->txn;

    block_job_event_waiting(job);

    /* Successful completion: see if other jobs of the transaction are
     * still running. */
    for (BlockJob *other = txn->jobs.first; other; other = txn->jobs.next(other)) {
        if (!other->completed) {
            return;
        }
        // A job that had failed would have aborted the transaction and never left it waiting.
        yvor_assert(other->ret == 0);
    }

    block_job_txn_apply(txn, block_job_event_pending, false);

    /* Wait for the finalize verb when any job wants it. */
    for (BlockJob *other = txn->jobs.first; other; other = txn->jobs.next(other)) {
        // One job with manual finalization holds the whole transaction at pending.
        // block_job_finalize on a job of the transaction then continues it.
        if (!other->auto_finalize) {
            return;
        }
    }
    block_job_do_finalize(job);
}

void block_job_co_entry(void *opaque)
{
    BlockJob *job = static_cast<BlockJob *>(opaque);

    yvor_assert(job && job->driver && job->driver->start);
    // A pause requested before the start is honoured here. The count is 1 from creation, a user
    // pause makes it 2 and block_job_start leaves 1, so the job parks before the driver does any
    // work.
    block_job_pause_point(job);
    job->driver->start(job);
}

void block_job_attached_aio_context(AioContext *new_context, void *opaque)
{
    BlockJob *job = static_cast<BlockJob *>(opaque);

    // The driver moves its own state first; the resume, which undoes the pause made on detaching,
    // may let the job run at once.
    if (job->driver->attached_aio_context) {
        job->driver->attached_aio_context(job, new_context);
    }
    block_job_resume(job);
}

void block_job_detach_aio_context(void *opaque)
{
    BlockJob *job = static_cast<BlockJob *>(opaque);

    /* The reference keeps the job alive while we drain it. */
    block_job_ref(job);
    block_job_pause(job);
    // The coroutine has to be parked before its context changes. completed is tested too, because
    // a finished job reaches no further pause point.
    while (!job->paused && !job->completed) {
        block_job_drain(job);
    }
    block_job_unref(job);
}

char *child_job_get_parent_desc(BdrvChild *c)
{
    // opaque is the job that block_job_add_bdrv handed over when attaching the node. The string is
    // newly allocated and belongs to the caller.
    BlockJob *job = static_cast<BlockJob *>(c->opaque);
    return g_strdup_printf("%s job '%s'", type_name(job), job->id);
}

void child_job_drained_begin(BdrvChild *c)
{
    // Only asks for the pause, without waiting for the job to park. Each call must be matched by
    // child_job_drained_end.
    block_job_pause(static_cast<BlockJob *>(c->opaque));
}

void child_job_drained_end(BdrvChild *c)
{
    block_job_resume(static_cast<BlockJob *>(c->opaque));
}

// Carries the deferred call from the job to the main loop; the bottom half frees it after use.
struct BlockJobDeferToMainLoopData {
    BlockJob *job;
    AioContext *aio_context;
    BlockJobDeferToMainLoopFn *fn;
    void *opaque;
};

void block_job_defer_to_main_loop_bh(void *opaque)
{
    BlockJobDeferToMainLoopData *data = static_cast<BlockJobDeferToMainLoopData *>(opaque);
    AioContext *aio_context;

    /* Prevent race with block_job_defer_to_main_loop(). */
    aio_context_acquire(data->aio_context);

    /* Fetch BDS AioContext again, in case it has changed. */
    aio_context = blk_get_aio_context(data->job->blk);
    // The contexts differ when the node moved between scheduling and running. fn then runs with
    // both locks held.
    if (aio_context != data->aio_context) {
        aio_context_acquire(aio_context);
    }

    data->fn(data->job, data->opaque);

    // The saved context is used because fn may complete the job and free it.
    if (aio_context != data->aio_context) {
        aio_context_release(aio_context);
    }
    aio_context_release(data->aio_context);
    g_free(data);
}

} // namespace

// Through the drained callbacks, draining a node that a job is attached to pauses that job for the
// length of the drained section.
const BdrvChildRole child_job = {
    .stay_at_node = true,
    .get_parent_desc = child_job_get_parent_desc,
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
};

// Must run before a job is first entered or yields, as both take the mutex.
void block_job_init(void)
{
    yvor_mutex_init(&block_job_mutex);
}

/* ---- rate limit ---- */

void ratelimit_set_speed(RateLimit *limit, uint64_t speed, uint64_t slice_ns)
{
    limit->slice_ns = slice_ns;
    // The quota is the amount allowed per slice: a speed of 1000000 with a slice of 100000000 ns
    // gives 100000. A speed of 5 gives 0.5, cut to 0 and raised to 1, since the delay is computed
    // by dividing by the quota. Speed 0 also ends at 1, which is a very slow rate and not "no
    // limit".
    limit->slice_quota = static_cast<uint64_t>(static_cast<double>(speed) *
                                               static_cast<double>(slice_ns) / 1000000000.0);
    if (limit->slice_quota < 1) {
        limit->slice_quota = 1;
    }
}

// Returns how many nanoseconds to wait, or 0 to go on. n is charged even when a delay is returned,
// so each piece of work should be passed in once.
int64_t ratelimit_calculate_delay(RateLimit *limit, uint64_t n)
{
    int64_t now = yvor_clock_get_ns(YVOR_CLOCK_REALTIME);
    double delay_slices;

    yvor_assert(limit->slice_quota && limit->slice_ns);

    if (limit->slice_end_time < now) {
        /* Previous, possibly extended, time slice finished; reset the
         * accounting. */
        limit->slice_start_time = now;
        limit->slice_end_time = now + static_cast<int64_t>(limit->slice_ns);
        limit->dispatched = 0;
    }

    limit->dispatched += n;
    if (limit->dispatched < limit->slice_quota) {
        return 0;
    }
    /* Quota exceeded: stretch the slice so that the work charged so far
     * fits the speed. */
    delay_slices = static_cast<double>(limit->dispatched) / static_cast<double>(limit->slice_quota);
    // With a quota of 100, a slice of 100 ms and 250 charged at the start of a slice, delay_slices
    // is 2.5, the slice ends 250 ms after its start and the caller waits 250 ms. Reaching exactly
    // 100 already costs one full slice.
    limit->slice_end_time = limit->slice_start_time +
                            static_cast<int64_t>(delay_slices * static_cast<double>(limit->slice_ns));
    return limit->slice_end_time - now;
}

/* ---- creation and life ---- */

BlockJob *block_job_get(const char *id)
{
    for (BlockJob *job = block_jobs.first; job; job = block_jobs.next(job)) {
        // Internal jobs have a null id and cannot be found this way; the test also keeps null out
        // of strcmp.
        if (job->id && !strcmp(id, job->id)) {
            return job;
        }
    }
    return nullptr;
}

// Null starts the walk and null ends it. Internal jobs are included.
BlockJob *block_job_next(BlockJob *job)
{
    if (!job) {
        return block_jobs.first;
    }
    return block_jobs.next(job);
}

bool block_job_is_internal(BlockJob *job)
{
    return job->id == nullptr;
}

BlockJobTxn *block_job_txn_new(void)
{
    BlockJobTxn *txn = g_new0(BlockJobTxn, 1);
    // The first reference belongs to the creator. Each added job takes its own, so the creator can
    // drop this one once the jobs are in.
    txn->refcnt = 1;
    return txn;
}

void block_job_txn_unref(BlockJobTxn *txn)
{
    if (txn && --txn->refcnt == 0) {
        g_free(txn);
    }
}

void block_job_txn_add_job(BlockJobTxn *txn, BlockJob *job)
{
    if (!txn) {
        return;
    }
    yvor_assert(!job->txn);
    job->txn = txn;
    txn->jobs.insert_head(job);
    txn->refcnt++;
}

// On success the node is attached with the job as opaque and its operations are blocked with
// job->blocker, which must therefore be set before the first call. The link is remembered in
// job->nodes for block_job_remove_all_bdrv.
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp)
{
    BdrvChild *c;

    /* The link takes over this reference. */
    bdrv_ref(bs);
    c = bdrv_root_attach_child(bs, name, &child_job, perm, shared_perm, job, errp);
    if (c == nullptr) {
        bdrv_unref(bs);
        return -EPERM;
    }
    job->nodes = g_slist_prepend(job->nodes, c);
    bdrv_op_block_all(bs, job->blocker);
    return 0;
}

void block_job_remove_all_bdrv(BlockJob *job)
{
    for (GSList *l = job->nodes; l; l = l->next) {
        BdrvChild *c = static_cast<BdrvChild *>(l->data);
        // bs is read and unblocked before the unref, which gives up the link and may drop the last
        // reference to the node.
        BlockDriverState *bs = c->bs;
        bdrv_op_unblock_all(bs, job->blocker);
        bdrv_root_unref_child(c);
    }
    g_slist_free(job->nodes);
    job->nodes = nullptr;
}

void *block_job_create(const char *job_id, const BlockJobDriver *driver, BlockJobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp)
{
    BlockBackend *blk;
    BlockJob *job;
    int ret;

    if (bs->job) {
        error_setg(errp, "Device '%s' is in use", bdrv_get_device_name(bs));
        return nullptr;
    }

    // A normal job without an ID takes the device name, which is empty for a node without a
    // device. An internal job must stay without an ID, because the null id is what marks it as
    // internal.
    if (job_id == nullptr && !(flags & BLOCK_JOB_INTERNAL)) {
        job_id = bdrv_get_device_name(bs);
        if (!*job_id) {
            error_setg(errp, "An explicit job ID is required for this node");
            return nullptr;
        }
    }

    if (job_id) {
        if (flags & BLOCK_JOB_INTERNAL) {
            error_setg(errp, "Cannot specify job ID for internal block job");
            return nullptr;
        }
        if (!id_wellformed(job_id)) {
            error_setg(errp, "Invalid job ID '%s'", job_id);
            return nullptr;
        }
        if (block_job_get(job_id)) {
            error_setg(errp, "Job ID '%s' already in use", job_id);
            return nullptr;
        }
    }

    blk = blk_new(perm, shared_perm);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        blk_unref(blk);
        return nullptr;
    }

    // The driver's structure begins with a BlockJob and is allocated as a whole, so it must be at
    // least that large. Fields not set below start as zero.
    yvor_assert(driver->instance_size >= sizeof(BlockJob));
    job = static_cast<BlockJob *>(g_malloc0(driver->instance_size));
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->blk = blk;
    job->cb = cb;
    job->opaque = opaque;
    // The job is born paused with a count of 1, which block_job_start takes back.
    job->busy = false;
    job->paused = true;
    job->pause_count = 1;
    job->refcnt = 1;
    job->auto_finalize = !(flags & BLOCK_JOB_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & BLOCK_JOB_MANUAL_DISMISS);
    block_job_state_transition(job, BLOCK_JOB_STATUS_CREATED);
    aio_timer_init(yvor_get_aio_context(), &job->sleep_timer, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS,
                   block_job_sleep_timer_cb, job);

    error_setg(&job->blocker, "block device is in use by block job: %s", type_name(job));
    // This link asks for no permission and shares all of them, as the job's real permissions are
    // held by blk. A failure is not expected here and ends the program.
    block_job_add_bdrv(job, "main node", bs, 0, BLK_PERM_ALL, &error_abort);
    bs->job = job;

    bdrv_op_unblock(bs, BLOCK_OP_TYPE_DATAPLANE, job->blocker);

    block_jobs.insert_head(job);

    blk_add_aio_context_notifier(blk, block_job_attached_aio_context, block_job_detach_aio_context,
                                 job);

    // Speed 0 is skipped so that a driver without a set_speed hook can still be used when no limit
    // is asked for.
    if (speed != 0) {
        Error *local_err = nullptr;

        block_job_set_speed(job, speed, &local_err);
        if (local_err) {
            // Drops the only reference, which also undoes the attachment, the notifier and the
            // list entry. The job has not joined a transaction yet.
            block_job_early_fail(job);
            error_propagate(errp, local_err);
            return nullptr;
        }
    }

    /* A job outside any transaction gets a private one. */
    if (!txn) {
        // Dropping the creator's reference leaves the job's own, so the transaction goes away when
        // the job leaves it. Completion can thus rely on job->txn being set.
        txn = block_job_txn_new();
        block_job_txn_add_job(txn, job);
        block_job_txn_unref(txn);
    } else {
        block_job_txn_add_job(txn, job);
    }

    return job;
}

void block_job_start(BlockJob *job)
{
    yvor_assert(job && !block_job_started(job) && job->paused && job->driver &&
                job->driver->start);
    // co, busy and the status are set before entering, because the coroutine may run at once and
    // its pause point asserts that the job has started.
    job->co = yvor_coroutine_create(block_job_co_entry, job);
    job->pause_count--;
    job->busy = true;
    job->paused = false;
    block_job_state_transition(job, BLOCK_JOB_STATUS_RUNNING);
    bdrv_coroutine_enter(blk_bs(job->blk), job->co);
}

// For a job that was created but not started. It goes straight from created to null, without
// driver hooks, callback or events.
void block_job_early_fail(BlockJob *job)
{
    yvor_assert(job->status == BLOCK_JOB_STATUS_CREATED);
    block_job_decommission(job);
}

void block_job_ref(BlockJob *job)
{
    ++job->refcnt;
}

void block_job_unref(BlockJob *job)
{
    if (--job->refcnt == 0) {
        // The last reference may go only after block_job_decommission has set the null status and
        // left the transaction.
        yvor_assert(job->status == BLOCK_JOB_STATUS_NULL);
        yvor_assert(!job->txn);
        BlockDriverState *bs = blk_bs(job->blk);
        block_jobs.remove(job);
        // Frees the node for a new job; block_job_create refuses a node whose job is set.
        bs->job = nullptr;
        // The blocker is needed to unblock the nodes, so it is freed only after this. Likewise the
        // notifier is removed while blk still exists.
        block_job_remove_all_bdrv(job);
        blk_remove_aio_context_notifier(job->blk, block_job_attached_aio_context,
                                        block_job_detach_aio_context, job);
        blk_unref(job->blk);
        error_free(job->blocker);
        g_free(job->id);
        yvor_assert(!timer_pending(&job->sleep_timer));
        timer_deinit(&job->sleep_timer);
        g_free(job);
    }
}

/* ---- inside the job ---- */

bool block_job_is_cancelled(BlockJob *job)
{
    return job->cancelled;
}

void coroutine_fn block_job_pause_point(BlockJob *job)
{
    yvor_assert(job && block_job_started(job));

    if (!block_job_should_pause(job)) {
        return;
    }
    if (block_job_is_cancelled(job)) {
        return;
    }

    if (job->driver->pause) {
        job->driver->pause(job);
    }

    // Checked again because the driver's pause hook may have let time pass in which the job was
    // resumed or cancelled.
    if (block_job_should_pause(job) && !block_job_is_cancelled(job)) {
        BlockJobStatus status = job->status;
        block_job_state_transition(job, status == BLOCK_JOB_STATUS_READY ? BLOCK_JOB_STATUS_STANDBY
                                                                         : BLOCK_JOB_STATUS_PAUSED);
        job->paused = true;
        // There is no deadline, so the job stays parked until block_job_enter wakes it. The saved
        // status is then restored: paused goes back to running, standby to ready.
        block_job_do_yield(job, -1);
        job->paused = false;
        block_job_state_transition(job, status);
    }

    // Pairs with the pause hook and runs even when the second check skipped the wait.
    if (job->driver->resume) {
        job->driver->resume(job);
    }
}

void coroutine_fn block_job_sleep_ns(BlockJob *job, int64_t ns)
{
    yvor_assert(job->busy);

    /* Check cancellation *before* setting busy = false, too! */
    if (block_job_is_cancelled(job)) {
        return;
    }
    // A pending pause replaces the sleep, and the pause point below does the waiting. The sleep
    // may also end early, for example after a speed change, so callers must not count on the full
    // time.
    if (!block_job_should_pause(job)) {
        block_job_do_yield(job, yvor_clock_get_ns(YVOR_CLOCK_REALTIME) + ns);
    }
    block_job_pause_point(job);
}

void coroutine_fn block_job_yield(BlockJob *job)
{
    yvor_assert(job->busy);

    if (block_job_is_cancelled(job)) {
        return;
    }
    // No timer is armed, so something else has to enter the job.
    if (!block_job_should_pause(job)) {
        block_job_do_yield(job, -1);
    }
    block_job_pause_point(job);
}

void block_job_event_ready(BlockJob *job)
{
    block_job_state_transition(job, BLOCK_JOB_STATUS_READY);
    job->ready = true;

    if (block_job_is_internal(job)) {
        return;
    }
    yapi_event_send_block_job_ready(job->driver->job_type, job->id, job->len, job->offset,
                                    job->speed, &error_abort);
}

BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, int is_read,
                                        int error)
{
    BlockErrorAction action;

    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    case BLOCKDEV_ON_ERROR_AUTO:
        // AUTO acts like ENOSPC: a full device stops the job so that space can be added, other
        // errors are reported. error is a positive errno value here.
        action = (error == ENOSPC) ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_STOP:
        action = BLOCK_ERROR_ACTION_STOP;
        break;
    case BLOCKDEV_ON_ERROR_REPORT:
        action = BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_IGNORE:
        action = BLOCK_ERROR_ACTION_IGNORE;
        break;
    default:
        abort();
    }
    if (action == BLOCK_ERROR_ACTION_STOP && block_job_is_cancelled(job)) {
        /* A job being cancelled no longer pauses, so nobody could resume
         * it: a stop would leave it spinning. The error ends it. */
        action = BLOCK_ERROR_ACTION_REPORT;
    }
    if (!block_job_is_internal(job)) {
        yapi_event_send_block_job_error(job->id,
                                        is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE,
                                        action, &error_abort);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        block_job_pause(job);
        /* Make the pause user visible, which will be resumed from the
         * management layer. */
        job->user_paused = true;
        // The first error is kept until block_job_iostatus_reset clears it.
        if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            job->iostatus =
                error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
        }
    }
    return action;
}

void block_job_completed(BlockJob *job, int ret)
{
    yvor_assert(job && job->txn && !job->completed);
    yvor_assert(blk_bs(job->blk)->job == job);
    // Set before the transaction is examined, as block_job_completed_txn_success counts this job
    // among those that must be completed. The job may be freed by the time either branch returns.
    job->completed = true;
    job->ret = ret;
    block_job_update_rc(job);
    trace_block_job_completed(job, ret, job->ret);
    if (job->ret) {
        block_job_completed_txn_abort(job);
    } else {
        block_job_completed_txn_success(job);
    }
}

void block_job_defer_to_main_loop(BlockJob *job, BlockJobDeferToMainLoopFn *fn, void *opaque)
{
    BlockJobDeferToMainLoopData *data = g_new(BlockJobDeferToMainLoopData, 1);
    data->job = job;
    data->aio_context = blk_get_aio_context(job->blk);
    data->fn = fn;
    data->opaque = opaque;
    // From here on block_job_enter leaves the job alone, and block_job_finish_sync switches from
    // draining to polling the main context.
    job->deferred_to_main_loop = true;

    aio_bh_schedule_oneshot(yvor_get_aio_context(), block_job_defer_to_main_loop_bh, data);
}

/* ---- verbs ---- */

void block_job_enter(BlockJob *job)
{
    block_job_enter_cond(job, nullptr);
}

int block_job_user_pause(BlockJob *job, Error **errp)
{
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_PAUSE, errp)) {
        return -EPERM;
    }
    // The flag limits the user to one share of pause_count, however many other pauses are in
    // force.
    if (job->user_paused) {
        error_setg(errp, "Job is already paused");
        return -EPERM;
    }
    job->user_paused = true;
    block_job_pause(job);
    return 0;
}

bool block_job_user_paused(BlockJob *job)
{
    return job->user_paused;
}

void block_job_user_resume(BlockJob *job, Error **errp)
{
    yvor_assert(job);
    if (!job->user_paused || job->pause_count <= 0) {
        error_setg(errp, "Can't resume a job that was not paused");
        return;
    }
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_RESUME, errp)) {
        return;
    }
    // The reset needs user_paused still set. If a drained section also holds a pause, the count
    // goes from 2 to 1 and the job stays parked until that section ends.
    block_job_iostatus_reset(job);
    job->user_paused = false;
    block_job_resume(job);
}

void block_job_cancel(BlockJob *job, bool force)
{
    // Cancelling a concluded job just dismisses it; its result no longer changes.
    if (job->status == BLOCK_JOB_STATUS_CONCLUDED) {
        block_job_do_dismiss(job);
        return;
    }
    block_job_cancel_async(job, force);
    // A job without a coroutine is completed on the spot. One that has deferred to the main loop
    // can no longer be entered, so its transaction is aborted directly. Any other is woken to
    // notice the flag itself.
    if (!block_job_started(job)) {
        block_job_completed(job, -ECANCELED);
    } else if (job->deferred_to_main_loop) {
        block_job_completed_txn_abort(job);
    } else {
        block_job_enter(job);
    }
}

void block_job_user_cancel(BlockJob *job, bool force, Error **errp)
{
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_CANCEL, errp)) {
        return;
    }
    block_job_cancel(job, force);
}

void block_job_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    Error *local_err = nullptr;
    int64_t old_speed = job->speed;

    if (!job->driver->set_speed) {
        error_setg(errp, "this feature or command is not currently supported");
        return;
    }
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_SET_SPEED, errp)) {
        return;
    }
    job->driver->set_speed(job, speed, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    job->speed = speed;
    // Only a raised or lifted limit is worth a wake. From 10 to 5 the job sleeps on; from 10 to
    // 20, or to 0 for no limit, it is woken if its timer is pending.
    if (speed && speed <= old_speed) {
        return;
    }

    /* Kick only a job that sleeps off the old limit. */
    block_job_enter_cond(job, block_job_timer_pending);
}

int block_job_complete(BlockJob *job, Error **errp)
{
    /* Should not be reachable via external interface for internal jobs */
    yvor_assert(job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_COMPLETE, errp)) {
        return -EPERM;
    }
    // The status can still be ready while a pause is requested but not yet reached, so the verb
    // table alone does not catch that case.
    if (job->pause_count || job->cancelled || !job->driver->complete) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return -EPERM;
    }
    // A failure of the hook shows in errp and not in the return value, which is 0 either way.
    job->driver->complete(job, errp);
    return 0;
}

int block_job_finalize(BlockJob *job, Error **errp)
{
    yvor_assert(job && job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_FINALIZE, errp)) {
        return -EPERM;
    }
    // Acts on all jobs of the transaction, not just on the one named.
    block_job_do_finalize(job);
    return 0;
}

void block_job_dismiss(BlockJob **jobptr, Error **errp)
{
    BlockJob *job = *jobptr;
    /* similarly to _complete, this is interface-only. */
    yvor_assert(job->id);
    if (block_job_apply_verb(job, BLOCK_JOB_VERB_DISMISS, errp)) {
        return;
    }
    // On success the job may be gone, so the caller's pointer is cleared as well; on refusal it
    // stays valid.
    block_job_do_dismiss(job);
    *jobptr = nullptr;
}

static void block_job_cancel_err(BlockJob *job, Error **errp)
{
    (void)errp;
    block_job_cancel(job, false);
}

int block_job_cancel_sync(BlockJob *job)
{
    // Gives -ECANCELED for a job that had no error of its own, otherwise that error.
    return block_job_finish_sync(job, block_job_cancel_err, nullptr);
}

static void block_job_complete_step(BlockJob *job, Error **errp)
{
    block_job_complete(job, errp);
}

int block_job_complete_sync(BlockJob *job, Error **errp)
{
    return block_job_finish_sync(job, block_job_complete_step, errp);
}

void block_job_cancel_sync_all(void)
{
    BlockJob *job;
    // The head is read anew each round, since cancelling one job can remove others of its
    // transaction. A job with manual dismissal takes two rounds: the first leaves it concluded,
    // the second dismisses it.
    while ((job = block_jobs.first)) {
        AioContext *aio_context = blk_get_aio_context(job->blk);
        aio_context_acquire(aio_context);
        block_job_cancel_sync(job);
        aio_context_release(aio_context);
    }
}

void block_job_pause_all(void)
{
    for (BlockJob *job = block_jobs.first; job; job = block_jobs.next(job)) {
        AioContext *aio_context = blk_get_aio_context(job->blk);
        aio_context_acquire(aio_context);
        // The reference keeps the job listed until block_job_resume_all, even if it ends in
        // between. The two calls must therefore be paired.
        block_job_ref(job);
        block_job_pause(job);
        aio_context_release(aio_context);
    }
}

void block_job_resume_all(void)
{
    BlockJob *job = block_jobs.first;
    while (job) {
        /* The reference of pause-all may be the last one. */
        BlockJob *next = block_jobs.next(job);
        AioContext *aio_context = blk_get_aio_context(job->blk);
        aio_context_acquire(aio_context);
        block_job_resume(job);
        block_job_unref(job);
        aio_context_release(aio_context);
        job = next;
    }
}

BlockJobInfo *block_job_query(BlockJob *job, Error **errp)
{
    if (block_job_is_internal(job)) {
        error_setg(errp, "Cannot query YVOR internal jobs");
        return nullptr;
    }
    BlockJobInfo *info = g_new0(BlockJobInfo, 1);
    // Both strings are copies, so the result stays valid after the job is gone; the caller owns
    // it.
    info->type = g_strdup(type_name(job));
    info->device = g_strdup(job->id);
    info->len = job->len;
    info->busy = job->busy;
    // Reports that a pause is requested, which can be true while the job is still on its way to a
    // pause point.
    info->paused = job->pause_count > 0;
    info->offset = job->offset;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job->ready;
    info->status = job->status;
    info->auto_finalize = job->auto_finalize;
    info->auto_dismiss = job->auto_dismiss;
    return info;
}

void block_job_iostatus_reset(BlockJob *job)
{
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    // block_job_error_action records an error together with a user pause, so an error status
    // without that pause means the two were changed in the wrong order.
    yvor_assert(job->user_paused && job->pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}
