/*
 * Tasks and their threaded runs.
 */
#include "io/task.h"

#include "yvor/error.h"
#include "yvor/thread.h"

// A task lives from yio_task_new until yio_task_complete, which releases what the struct holds and
// then frees it. Nobody may touch a task after completing it.
struct YIOTask {
    Object *source;
    YIOTaskFunc func;
    gpointer opaque;
    GDestroyNotify destroy;
    Error *err;
    gpointer result;
    GDestroyNotify destroyResult;
};

YIOTask *yio_task_new(Object *source, YIOTaskFunc func, gpointer opaque, GDestroyNotify destroy)
{
    YIOTask *task = g_new0(YIOTask, 1);
    task->source = source;
    object_ref(source);
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    return task;
}

namespace {

// The state of one threaded run. The worker thread uses it until the idle source is attached; from
// then on it belongs to yio_task_thread_result, which frees it. `context` is a held reference, or
// null for the default main context.
struct YIOTaskThreadData {
    YIOTask *task;
    YIOTaskWorker worker;
    gpointer opaque;
    GDestroyNotify destroy;
    GMainContext *context;
};

gboolean yio_task_thread_result(gpointer opaque)
{
    YIOTaskThreadData *data = (YIOTaskThreadData *)opaque;
    yio_task_complete(data->task);
    if (data->destroy) {
        data->destroy(data->opaque);
    }
    if (data->context) {
        g_main_context_unref(data->context);
    }
    g_free(data);
    return FALSE;
}

void *yio_task_thread_worker(void *opaque)
{
    YIOTaskThreadData *data = (YIOTaskThreadData *)opaque;
    data->worker(data->task, data->opaque);
    // Completion has to happen in the thread that runs the context, not in this one, so it is
    // posted as an idle source. Once attached, the source may run at once and free both data and
    // the task, so nothing below the attach reads them.
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, yio_task_thread_result, data, nullptr);
    g_source_attach(idle, data->context);
    g_source_unref(idle);
    return nullptr;
}

} // namespace

void yio_task_run_in_thread(YIOTask *task, YIOTaskWorker worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context)
{
    YIOTaskThreadData *data = g_new0(YIOTaskThreadData, 1);
    data->task = task;
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    if (context) {
        g_main_context_ref(context);
        data->context = context;
    }
    YvorThread thread;
    yvor_thread_create(&thread, "io-task-worker", yio_task_thread_worker, data,
                       THREAD_MODE_DETACHED);
}

void yio_task_complete(YIOTask *task)
{
    // The callback runs first, while opaque, the result and the error are still alive. An error it
    // does not take with yio_task_propagate_error is freed below.
    task->func(task, task->opaque);
    if (task->destroy) {
        task->destroy(task->opaque);
    }
    if (task->destroyResult) {
        task->destroyResult(task->result);
    }
    if (task->err) {
        error_free(task->err);
    }
    object_unref(task->source);
    g_free(task);
}

void yio_task_set_error(YIOTask *task, Error *err)
{
    error_propagate(&task->err, err);
}

bool yio_task_propagate_error(YIOTask *task, Error **errp)
{
    if (task->err) {
        // Ownership moves to errp. Clearing the field keeps yio_task_complete from freeing the
        // error a second time, and makes a second call return false.
        error_propagate(errp, task->err);
        task->err = nullptr;
        return true;
    }
    return false;
}

void yio_task_set_result_pointer(YIOTask *task, gpointer result, GDestroyNotify destroy)
{
    task->result = result;
    task->destroyResult = destroy;
}

gpointer yio_task_get_result_pointer(YIOTask *task)
{
    return task->result;
}

Object *yio_task_get_source(YIOTask *task)
{
    return task->source;
}
