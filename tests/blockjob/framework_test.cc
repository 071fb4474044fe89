/*
 * The job framework with a scripted job kind on in-memory nodes: the status
 * and verb tables, creation rules, pausing, cancelling, transactions, the
 * completion sequence, speed limits and events.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/blockjob.h"
#include "common/memdrv.h"
#include "common/support.h"
#include "yapi/util.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"

using testsupport::take_error;

namespace {

/* The scripted job: loops sleeping until told to finish, then ends with
 * `result`. */
struct TestJob {
    // This must stay the first member: the callbacks get a BlockJob pointer and cast it to
    // TestJob. The framework allocates instance_size bytes, which leaves room for the fields
    // below.
    BlockJob common;
    // Filled in by test_set_speed; the speed test reads the resulting quota from it.
    RateLimit limit;
    bool finish;       /* leave the loop */
    bool signal_ready; /* signal ready before looping */
    // Handed to block_job_completed when the job ends. Set it before finish, since the job may end
    // as soon as the loop runs again.
    int result;
    // Counts turns of the loop, and is how run_some knows that the job is really advancing.
    int iterations;
    // Zero lets the job commit; a negative errno makes it abort. Tests set just the fields they
    // need and rely on the others starting as zero.
    int prepare_ret;
};

// Each entry is the job's name with its result, such as "ok:0". The list outlives the jobs, so
// tests wait on it and not on a job that may be gone.
std::vector<std::string> calls; /* job names in callback order */
std::vector<std::pair<int, std::string>> events;

// Runs in the main loop once the coroutine has handed over. Completing can free a job that
// dismisses itself, so nothing here may touch it afterwards.
void test_exit(BlockJob *job, void *)
{
    TestJob *s = reinterpret_cast<TestJob *>(job);
    block_job_completed(job, s->result);
}

void coroutine_fn test_run(void *opaque)
{
    TestJob *s = static_cast<TestJob *>(opaque);
    // Looked at once, before the loop, so a test has to set signal_ready before it starts the job.
    if (s->signal_ready) {
        block_job_event_ready(&s->common);
    }
    while (!s->finish && !block_job_is_cancelled(&s->common)) {
        s->iterations++;
        // Even a sleep of 0 ns gives control back to the main loop. Without it the test could not
        // run to set finish, and a pause or cancel would have no point at which to take effect.
        block_job_sleep_ns(&s->common, 0);
    }
    // A cancelled job takes this way out as well, with result still 0; it is the framework that
    // turns this into -ECANCELED.
    block_job_defer_to_main_loop(&s->common, test_exit, nullptr);
}

void test_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    TestJob *s = reinterpret_cast<TestJob *>(job);
    // This is the check that refuses a negative speed, both in block_job_set_speed and at
    // creation, where it makes the whole creation fail.
    if (speed < 0) {
        error_setg(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    ratelimit_set_speed(&s->limit, speed, JOB_RATE_SLICE_NS);
}

void test_complete(BlockJob *job, Error **)
{
    reinterpret_cast<TestJob *>(job)->finish = true;
    // The job may be asleep when it is told to finish, so it is woken to see the flag.
    block_job_enter(job);
}

/* The steps of the completion sequence, in order ("commit:a"); the job
 * may be gone when a test reads them. */
std::vector<std::string> steps;

void note(const char *step, BlockJob *job)
{
    steps.push_back(std::string(step) + ":" + job->id);
}

// Runs before commit. A nonzero result sends the job down the abort path, and clean follows in
// both cases.
int test_prepare(BlockJob *job)
{
    note("prepare", job);
    return reinterpret_cast<TestJob *>(job)->prepare_ret;
}
void test_commit(BlockJob *job) { note("commit", job); }
void test_abort(BlockJob *job) { note("abort", job); }
void test_clean(BlockJob *job) { note("clean", job); }

// The job type shows up in what the tests compare: "backup" appears in the busy message of the
// node and in the query result.
const BlockJobDriver test_driver = {
    .instance_size = sizeof(TestJob),
    .job_type = BLOCK_JOB_TYPE_BACKUP,
    .set_speed = test_set_speed,
    .start = test_run,
    .complete = test_complete,
    .prepare = test_prepare,
    .commit = test_commit,
    .abort = test_abort,
    .clean = test_clean,
};

// Has neither a speed callback nor any of the completion steps. The speed test uses it to see a
// speed limit refused as not supported.
const BlockJobDriver bare_driver = {
    .instance_size = sizeof(TestJob),
    .job_type = BLOCK_JOB_TYPE_COMMIT,
    .start = test_run,
};

// The opaque pointer is the job's name and is read when the job ends, so it must live longer than
// the job. The tests pass string literals.
void record_cb(void *opaque, int ret)
{
    calls.push_back(std::string(static_cast<const char *>(opaque)) + ":" + std::to_string(ret));
}

// Only the kind of event is kept; the data that comes with it is dropped and the string stays
// empty.
void keep_event(int event, YDict *, Error **)
{
    events.push_back({event, ""});
}

class Jobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        memdrv_main_ctx();
        // The three lists are globals shared by the tests of this program, so what an earlier test
        // left must go first.
        calls.clear();
        steps.clear();
        events.clear();
        for (int i = 0; i < 2; i++) {
            bs[i] = mem_node_new(&memdrv_bytes, 1 << 20);
        }
        ymp_event_set_func_emit(keep_event);
    }
    void TearDown() override
    {
        // The order matters. The event hook goes first, so that cancelling leftovers is not
        // recorded. Then the jobs are ended, because a job still holds its node, and only after
        // that are the nodes checked and released.
        ymp_event_set_func_emit(nullptr);
        block_job_cancel_sync_all();
        EXPECT_EQ(block_job_next(nullptr), nullptr);
        for (BlockDriverState *b : bs) {
            EXPECT_EQ(b->job, nullptr);
            EXPECT_TRUE(bdrv_op_blocker_is_empty(b));
            bdrv_unref(b);
        }
    }
    // Speed 0 sets no limit, and the job asks for no permissions and shares them all, so it does
    // not conflict with other users of the node. A failure is reported but not fatal, and the
    // caller then gets null.
    TestJob *create(const char *id, int i = 0, int flags = 0, BlockJobTxn *txn = nullptr,
                    const BlockJobDriver *drv = &test_driver)
    {
        Error *err = nullptr;
        void *job = block_job_create(id, drv, txn, bs[i], 0, BLK_PERM_ALL, 0, flags, record_cb,
                                     const_cast<char *>(id ? id : "internal"), &err);
        EXPECT_EQ(take_error(err), "");
        return static_cast<TestJob *>(job);
    }
    // Counts from the present value, so it can be called again on the same job. It needs a job
    // that is started and neither paused nor finished, otherwise iterations stands still and the
    // loop does not end.
    static void run_some(TestJob *s, int n = 3)
    {
        int target = s->iterations + n;
        while (s->iterations < target) {
            aio_poll(memdrv_main_ctx(), true);
        }
    }
    BlockDriverState *bs[2];
};


TEST_F(Jobs, CreationRules)
{
    Error *err = nullptr;
    // The backend gives bs[1] the device name "drive1". bs[0] stays without a name, which is why a
    // missing ID is an error there.
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs[1], &error_abort), 0);
    ASSERT_TRUE(monitor_add_blk(blk, "drive1", &error_abort));

    struct Case {
        const char *id;
        int node;
        int flags;
        const char *message;
    } cases[] = {
        {"j1", 0, BLOCK_JOB_INTERNAL, "Cannot specify job ID for internal block job"},
        {nullptr, 0, 0, "An explicit job ID is required for this node"},
        {"1abc", 0, 0, "Invalid job ID '1abc'"},
        {"a b", 0, 0, "Invalid job ID 'a b'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(block_job_create(c.id, &test_driver, nullptr, bs[c.node], 0, BLK_PERM_ALL, 0,
                                   c.flags, nullptr, nullptr, &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.message) << (c.id ? c.id : "(null)");
    }

    /* The device name stands in for a missing ID. */
    TestJob *named = create(nullptr, 1);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named->common.id, "drive1");
    EXPECT_EQ(block_job_get("drive1"), &named->common);
    // The ID "x" is valid and free, so the refusal can come from nothing but the job already on
    // this node. The next call turns it round: a free node, but an ID in use.
    EXPECT_EQ(block_job_create("x", &test_driver, nullptr, bs[1], 0, BLK_PERM_ALL, 0, 0, nullptr,
                               nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Device 'drive1' is in use");
    EXPECT_EQ(block_job_create("drive1", &test_driver, nullptr, bs[0], 0, BLK_PERM_ALL, 0, 0,
                               nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Job ID 'drive1' already in use");

    /* The node is blocked for everything but dataplane use. */
    EXPECT_TRUE(bdrv_op_is_blocked(bs[1], BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'drive1' is busy: block device is in use by block job: backup");
    EXPECT_FALSE(bdrv_op_is_blocked(bs[1], BLOCK_OP_TYPE_DATAPLANE, nullptr));

    /* A negative speed at creation disposes of the job. */
    EXPECT_EQ(block_job_create("s", &test_driver, nullptr, bs[0], 0, BLK_PERM_ALL, -1, 0, nullptr,
                               nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter 'speed'");
    // The failed creation must give the node back, as the internal job below is created on it.
    EXPECT_EQ(bs[0]->job, nullptr);

    TestJob *internal = create(nullptr, 0, BLOCK_JOB_INTERNAL);
    ASSERT_NE(internal, nullptr);
    EXPECT_TRUE(block_job_is_internal(&internal->common));
    EXPECT_EQ(block_job_query(&internal->common, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot query YVOR internal jobs");

    // Neither job was started, so they are disposed of by the call for jobs that never ran, and
    // not by cancelling.
    block_job_early_fail(&internal->common);
    block_job_early_fail(&named->common);
    EXPECT_EQ(bs[1]->job, nullptr);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

/* Puts a job into each status that a user can meet and applies every verb
 * to it; the verb table decides acceptance. */
TEST_F(Jobs, VerbTable)
{
    // Rows are verbs and columns are statuses. The test reads the eight columns whose status is
    // listed in reachable; U, A and N are not exercised.
    const bool accepted[BLOCK_JOB_VERB__MAX][BLOCK_JOB_STATUS__MAX] = {
        /*              U  C  R  P  RD S  W  PD A  CO N */
        /* cancel */    {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
        /* pause */     {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        /* resume */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        /* complete */  {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        /* dismiss */   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        /* finalize */  {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    };
    const BlockJobStatus reachable[] = {
        BLOCK_JOB_STATUS_CREATED, BLOCK_JOB_STATUS_RUNNING, BLOCK_JOB_STATUS_PAUSED,
        BLOCK_JOB_STATUS_READY,   BLOCK_JOB_STATUS_STANDBY, BLOCK_JOB_STATUS_WAITING,
        BLOCK_JOB_STATUS_PENDING, BLOCK_JOB_STATUS_CONCLUDED,
    };

    for (BlockJobStatus st : reachable) {
        // A verb can change or end the job, so each of the 8 x 7 = 56 pairs gets a job of its own,
        // brought into the wanted status from the start.
        for (int verb = 0; verb < BLOCK_JOB_VERB__MAX; verb++) {
            SCOPED_TRACE(std::string(yapi_enum_lookup(&BlockJobStatus_lookup, st)) + " x " +
                         yapi_enum_lookup(&BlockJobVerb_lookup, verb));
            TestJob *other = nullptr;
            BlockJobTxn *txn = nullptr;
            // Manual dismissal keeps an ended job in the list, so that a verb can still be applied
            // to it and its status read.
            int flags = BLOCK_JOB_MANUAL_DISMISS;
            // Manual finalization holds the finished job at pending. The concluded case passes
            // through there too and is moved on by an explicit finalize below.
            if (st == BLOCK_JOB_STATUS_PENDING || st == BLOCK_JOB_STATUS_CONCLUDED) {
                flags |= BLOCK_JOB_MANUAL_FINALIZE;
            }
            if (st == BLOCK_JOB_STATUS_WAITING) {
                /* Waiting: done, while a partner in the transaction runs. */
                txn = block_job_txn_new();
            }
            TestJob *s = create("job", 0, flags, txn);
            ASSERT_NE(s, nullptr);
            BlockJob *job = &s->common;
            if (txn) {
                other = create("other", 1, BLOCK_JOB_MANUAL_DISMISS, txn);
                // Both jobs have joined by now and keep the transaction alive; this drops the
                // reference held by the test.
                block_job_txn_unref(txn);
                block_job_start(&other->common);
            }
            s->signal_ready = st == BLOCK_JOB_STATUS_READY || st == BLOCK_JOB_STATUS_STANDBY;
            if (st != BLOCK_JOB_STATUS_CREATED) {
                block_job_start(job);
                // Three turns of the loop prove that the job is past the point where it signals
                // ready.
                run_some(s);
            }
            if (st == BLOCK_JOB_STATUS_PAUSED || st == BLOCK_JOB_STATUS_STANDBY) {
                ASSERT_EQ(block_job_user_pause(job, &error_abort), 0);
                // A pause is at first only a request. The job stops at its next sleep, and the
                // loop has to be polled for it to get there.
                while (!job->paused) {
                    aio_poll(memdrv_main_ctx(), true);
                }
            }
            if (st == BLOCK_JOB_STATUS_WAITING || st == BLOCK_JOB_STATUS_PENDING ||
                st == BLOCK_JOB_STATUS_CONCLUDED) {
                s->finish = true;
                // The flag is set as soon as the job's own work is over, before a transaction or a
                // manual finalize lets it go on, so this wait also ends for waiting and pending
                // jobs.
                while (!job->completed) {
                    aio_poll(memdrv_main_ctx(), true);
                }
            }
            if (st == BLOCK_JOB_STATUS_CONCLUDED) {
                ASSERT_EQ(block_job_finalize(job, &error_abort), 0);
            }
            ASSERT_EQ(job->status, st);

            Error *err = nullptr;
            switch (verb) {
            case BLOCK_JOB_VERB_CANCEL:
                block_job_user_cancel(job, false, &err);
                break;
            case BLOCK_JOB_VERB_PAUSE:
                if (job->user_paused) {
                    /* Accepted by the table, refused as a second pause. */
                    block_job_user_pause(job, &err);
                    EXPECT_EQ(take_error(err), "Job is already paused");
                    // Takes back the pause that brought the job here, so that the call below is a
                    // first pause again and is judged by the table alone.
                    block_job_user_resume(job, &error_abort);
                }
                block_job_user_pause(job, &err);
                break;
            case BLOCK_JOB_VERB_RESUME:
                /* Resume first asks for a user pause. */
                if (!job->user_paused) {
                    // The flag and the count are raised together by hand. Otherwise a refusal
                    // could come from the missing user pause and would say nothing about the
                    // table.
                    job->user_paused = true;
                    job->pause_count++;
                }
                block_job_user_resume(job, &err);
                if (err) {
                    // A refused resume leaves the made-up pause in place, so it is taken back
                    // here. An accepted one has already undone both.
                    job->user_paused = false;
                    job->pause_count--;
                }
                break;
            case BLOCK_JOB_VERB_SET_SPEED:
                block_job_set_speed(job, 1 << 20, &err);
                break;
            case BLOCK_JOB_VERB_COMPLETE:
                block_job_complete(job, &err);
                break;
            case BLOCK_JOB_VERB_DISMISS: {
                BlockJob *p = job;
                block_job_dismiss(&p, &err);
                if (!err) {
                    EXPECT_EQ(p, nullptr);
                    // Dismissing frees the job and clears the pointer passed in, but not this
                    // copy, which the checks below must not follow.
                    job = nullptr;
                }
                break;
            }
            case BLOCK_JOB_VERB_FINALIZE:
                block_job_finalize(job, &err);
                break;
            }
            std::string msg = take_error(err);
            if (accepted[verb][st]) {
                EXPECT_EQ(msg, "");
            } else {
                EXPECT_EQ(msg, std::string("Job 'job' in state '") +
                                   yapi_enum_lookup(&BlockJobStatus_lookup, st) +
                                   "' cannot accept command verb '" +
                                   yapi_enum_lookup(&BlockJobVerb_lookup, verb) + "'");
                if (job) {
                    // A refused verb must leave the job exactly in the status it had.
                    EXPECT_EQ(job->status, st);
                }
            }
            /* Tear down whatever is left. */
            block_job_cancel_sync_all();
            (void)other;
            // The next round uses the names "job" and "other" again, and a job left behind would
            // make its creation fail.
            ASSERT_EQ(block_job_next(nullptr), nullptr);
        }
    }
}

TEST_F(Jobs, SuccessRunsCommitCleanCallbackAndEvent)
{
    TestJob *s = create("ok");
    block_job_start(&s->common);
    run_some(s);
    EXPECT_EQ(s->common.status, BLOCK_JOB_STATUS_RUNNING);
    s->finish = true;
    block_job_enter(&s->common);
    // With flags 0 the job finalizes and dismisses itself, so s may be gone after any poll. The
    // wait looks at the callback list instead.
    while (calls.empty()) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(calls, std::vector<std::string>{"ok:0"});
    EXPECT_EQ(steps, (std::vector<std::string>{"prepare:ok", "commit:ok", "clean:ok"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, YAPI_EVENT_BLOCK_JOB_COMPLETED);
    /* Auto-dismissed: the job is gone. */
    EXPECT_EQ(block_job_get("ok"), nullptr);
}

TEST_F(Jobs, ManualFinalizeAndDismiss)
{
    TestJob *s = create("m", 0, BLOCK_JOB_MANUAL_FINALIZE | BLOCK_JOB_MANUAL_DISMISS);
    block_job_start(&s->common);
    s->finish = true;
    // Reading s here is allowed because the manual flags keep the job until it is dismissed.
    while (!s->common.completed) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(s->common.status, BLOCK_JOB_STATUS_PENDING);
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, YAPI_EVENT_BLOCK_JOB_PENDING);
    // Finalizing runs the remaining steps before it returns: the callback is already recorded with
    // no polling in between.
    ASSERT_EQ(block_job_finalize(&s->common, &error_abort), 0);
    EXPECT_EQ(s->common.status, BLOCK_JOB_STATUS_CONCLUDED);
    EXPECT_EQ(calls, std::vector<std::string>{"m:0"});
    BlockJob *p = &s->common;
    block_job_dismiss(&p, &error_abort);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(block_job_get("m"), nullptr);
}

TEST_F(Jobs, FailedPrepareAbortsTheJob)
{
    TestJob *s = create("p");
    // The job's own work succeeds with result 0, so the -EIO seen by the callback can come from
    // prepare alone.
    s->prepare_ret = -EIO;
    block_job_start(&s->common);
    s->finish = true;
    while (calls.empty()) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(calls, std::vector<std::string>{"p:" + std::to_string(-EIO)});
    EXPECT_EQ(steps, (std::vector<std::string>{"prepare:p", "abort:p", "clean:p"}));
}

TEST_F(Jobs, CancelBeforeStartEndsWithoutEvents)
{
    TestJob *s = create("c");
    // No coroutine exists yet that would have to stop, so the job ends within this call. Its
    // callback still gets -ECANCELED, but no event is sent.
    block_job_cancel(&s->common, false);
    EXPECT_EQ(calls, std::vector<std::string>{"c:" + std::to_string(-ECANCELED)});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(block_job_get("c"), nullptr);
}

TEST_F(Jobs, CancelSyncOfARunningJob)
{
    TestJob *s = create("r");
    block_job_start(&s->common);
    run_some(s);
    // Polls the loop itself until the job has ended and returns its result. The job dismisses
    // itself, so s must not be used after this.
    EXPECT_EQ(block_job_cancel_sync(&s->common), -ECANCELED);
    EXPECT_EQ(calls, std::vector<std::string>{"r:" + std::to_string(-ECANCELED)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, YAPI_EVENT_BLOCK_JOB_CANCELLED);
}

TEST_F(Jobs, FailureInATransactionCancelsThePartner)
{
    BlockJobTxn *txn = block_job_txn_new();
    TestJob *a = create("a", 0, 0, txn);
    TestJob *b = create("b", 1, 0, txn);
    block_job_txn_unref(txn);
    block_job_start(&a->common);
    block_job_start(&b->common);
    run_some(a);
    a->result = -EIO;
    a->finish = true;
    // Nobody sets finish for b, so it can end only by being cancelled along with a. Neither job is
    // prepared, as the transaction has already failed.
    while (calls.size() < 2) {
        aio_poll(memdrv_main_ctx(), true);
    }
    // The order in which the two jobs are wound up is not part of the test, so the lists are
    // sorted before they are compared.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"a:" + std::to_string(-EIO),
                                               "b:" + std::to_string(-ECANCELED)}));
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"abort:a", "abort:b", "clean:a", "clean:b"}));
    EXPECT_EQ(block_job_next(nullptr), nullptr);
}

TEST_F(Jobs, SuccessOfATransactionWaitsForAll)
{
    BlockJobTxn *txn = block_job_txn_new();
    TestJob *a = create("a", 0, 0, txn);
    TestJob *b = create("b", 1, 0, txn);
    block_job_txn_unref(txn);
    block_job_start(&a->common);
    block_job_start(&b->common);
    a->finish = true;
    // Job a has ended but cannot be finalized while b runs, so it is still there to be read. No
    // callback may run until b is done as well.
    while (!a->common.completed) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(a->common.status, BLOCK_JOB_STATUS_WAITING);
    EXPECT_TRUE(calls.empty());
    b->finish = true;
    while (calls.size() < 2) {
        aio_poll(memdrv_main_ctx(), true);
    }
    // Sorting gives up the order of the steps; what is checked is that both jobs went through each
    // of the three.
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"clean:a", "clean:b", "commit:a", "commit:b",
                                               "prepare:a", "prepare:b"}));
}

TEST_F(Jobs, DrainPausesAndResumeNeedsAUserPause)
{
    Error *err = nullptr;
    TestJob *s = create("d");
    block_job_start(&s->common);
    run_some(s);
    bdrv_drained_begin(bs[0]);
    while (!s->common.paused) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(s->common.status, BLOCK_JOB_STATUS_PAUSED);
    int before = s->iterations;
    // The pause belongs to the drain and not to a user, so a user may not lift it; otherwise I/O
    // could start again in the drained section.
    block_job_user_resume(&s->common, &err);
    EXPECT_EQ(take_error(err), "Can't resume a job that was not paused");
    BlockJobInfo *info = block_job_query(&s->common, &error_abort);
    EXPECT_TRUE(info->paused);
    EXPECT_STREQ(info->type, "backup");
    yapi_free_BlockJobInfo(info);
    // Ending the drain removes its pause and lets the job run again. The job is left running, and
    // TearDown cancels it.
    bdrv_drained_end(bs[0]);
    run_some(s);
    EXPECT_GT(s->iterations, before);
    EXPECT_EQ(s->common.status, BLOCK_JOB_STATUS_RUNNING);
}

TEST_F(Jobs, ErrorActions)
{
    TestJob *s = create("e");
    // The job is never started; the policy is asked directly. The ENOSPC policy stops on ENOSPC
    // but reports EIO. The stopping case stands last, as it leaves the job paused by the user.
    struct Case {
        BlockdevOnError policy;
        int error;
        BlockErrorAction action;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_AUTO, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BLOCK_ERROR_ACTION_STOP},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(block_job_error_action(&s->common, c.policy, 1, c.error), c.action);
    }
    /* A stop is a user pause with the I/O status of the error. */
    EXPECT_TRUE(s->common.user_paused);
    EXPECT_EQ(s->common.iostatus, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    // Each of the five errors sends an event, the ignored one included.
    EXPECT_EQ(events.size(), 5u);
    block_job_iostatus_reset(&s->common);
    EXPECT_EQ(s->common.iostatus, BLOCK_DEVICE_IO_STATUS_OK);
    block_job_user_resume(&s->common, &error_abort);
    EXPECT_FALSE(s->common.user_paused);
    block_job_early_fail(&s->common);
}

/* A job that is being cancelled does not stop on an error: its pause
 * points no longer pause, so it could only spin. The error ends it. */
TEST_F(Jobs, ACancelledJobReportsAnErrorItWouldStopOn)
{
    TestJob *s = create("c");
    s->common.cancelled = true; /* as a cancel of the running job leaves it */
    // Both policies are given an error that they would normally stop on, so the report can come
    // only from the cancelled flag.
    EXPECT_EQ(block_job_error_action(&s->common, BLOCKDEV_ON_ERROR_STOP, 0, EIO),
              BLOCK_ERROR_ACTION_REPORT);
    EXPECT_EQ(block_job_error_action(&s->common, BLOCKDEV_ON_ERROR_ENOSPC, 0, ENOSPC),
              BLOCK_ERROR_ACTION_REPORT);
    EXPECT_FALSE(s->common.user_paused);
    EXPECT_EQ(s->common.pause_count, 1); /* the creation's, nothing more */
    EXPECT_EQ(s->common.iostatus, BLOCK_DEVICE_IO_STATUS_OK);
    block_job_early_fail(&s->common);
}

TEST_F(Jobs, SpeedLimits)
{
    Error *err = nullptr;
    TestJob *s = create("sp", 0, 0, nullptr, &bare_driver);
    block_job_set_speed(&s->common, 100, &err);
    EXPECT_EQ(take_error(err), "this feature or command is not currently supported");
    block_job_early_fail(&s->common);

    s = create("sp");
    block_job_set_speed(&s->common, -1, &err);
    EXPECT_EQ(take_error(err), "Invalid parameter 'speed'");
    // The refused value must not be stored; the speed is still the 0 given at creation.
    EXPECT_EQ(s->common.speed, 0);
    block_job_set_speed(&s->common, 1, &error_abort);
    // The quota is a tenth of the speed, as 1000000 gives 100000. For speed 1 that would round
    // down to 0, so it is held at 1 to let the job advance at all.
    EXPECT_EQ(s->limit.slice_quota, 1u);
    block_job_set_speed(&s->common, 1000000, &error_abort);
    EXPECT_EQ(s->limit.slice_quota, 100000u);
    EXPECT_EQ(s->common.speed, 1000000);
    block_job_early_fail(&s->common);

    /* Within the quota no delay; beyond it the slice stretches. */
    RateLimit rl = {};
    // 1000 a second makes 100 per slice of 100 ms. The first 50 fit. With 250 more the total is
    // 300, or three slices, so the wait is at most 300 ms.
    ratelimit_set_speed(&rl, 1000, JOB_RATE_SLICE_NS);
    EXPECT_EQ(ratelimit_calculate_delay(&rl, 50), 0);
    int64_t d = ratelimit_calculate_delay(&rl, 250);
    EXPECT_GT(d, 0);
    EXPECT_LE(d, 300000000);
}

/* A job sleeping off a long delay wakes at once when its speed is raised
 * and stays asleep when it is lowered. */
struct SleepJob {
    // Must come first, for the same casts as in TestJob.
    BlockJob common;
    int wakeups;
    bool done;
};

void coroutine_fn sleep_run(void *opaque)
{
    SleepJob *s = static_cast<SleepJob *>(opaque);
    while (!block_job_is_cancelled(&s->common)) {
        // An hour is far longer than the test runs, so a wakeup seen by the test must have come
        // from outside and not from the timer.
        block_job_sleep_ns(&s->common, 3600LL * 1000000000LL);
        s->wakeups++;
    }
    s->done = true;
    block_job_defer_to_main_loop(
        &s->common, [](BlockJob *job, void *) { block_job_completed(job, 0); }, nullptr);
}

// Does nothing, but it has to exist: a driver without this callback has speed changes refused. The
// waking is left to block_job_set_speed.
void sleep_set_speed(BlockJob *, int64_t, Error **) {}

const BlockJobDriver sleep_driver = {
    .instance_size = sizeof(SleepJob),
    .job_type = BLOCK_JOB_TYPE_MIRROR,
    .set_speed = sleep_set_speed,
    .start = sleep_run,
};

TEST_F(Jobs, RaisingTheSpeedWakesASleeper)
{
    SleepJob *s = static_cast<SleepJob *>(block_job_create(
        "z", &sleep_driver, nullptr, bs[0], 0, BLK_PERM_ALL, 1000, 0, nullptr, nullptr, &error_abort));
    block_job_start(&s->common);
    // busy drops when the coroutine yields, so after this loop the job is in its long sleep.
    while (s->common.busy) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(s->wakeups, 0);
    block_job_set_speed(&s->common, 10, &error_abort); /* lower: stays asleep */
    // Polls without blocking, since no event is expected and a blocking poll could wait for the
    // timer.
    aio_poll(memdrv_main_ctx(), false);
    EXPECT_EQ(s->wakeups, 0);
    // The rise is measured against the 10 set just before, not the 1000 given at creation.
    block_job_set_speed(&s->common, 100000, &error_abort);
    while (s->wakeups == 0) {
        aio_poll(memdrv_main_ctx(), true);
    }
    EXPECT_EQ(s->wakeups, 1);
    // By now the job is asleep for another hour, so cancelling must wake it as well, or this call
    // would sit out the timer.
    EXPECT_EQ(block_job_cancel_sync(&s->common), -ECANCELED);
}

} // namespace
