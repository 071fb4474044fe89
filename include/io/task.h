/*
 * The completion record of an asynchronous channel operation, and threaded
 * runs of blocking work that complete through a glib main context.
 *
 * Thread: the worker runs on its own thread; completion, callbacks and
 * notifiers run in the thread that iterates the completion context.
 */
#ifndef IO_TASK_H
#define IO_TASK_H

#include "yvor/osdep.h"

#include <glib.h>

#include "yom/object.h"

typedef struct YIOTask YIOTask;
typedef void (*YIOTaskFunc)(YIOTask *task, gpointer opaque);
typedef void (*YIOTaskWorker)(YIOTask *task, gpointer opaque);

/* A task for source (referenced while the task lives). */
YIOTask *yio_task_new(Object *source, YIOTaskFunc func, gpointer opaque, GDestroyNotify destroy);
/* Runs worker(task, opaque) on a detached thread, then completes the task
 * once, in context (null = glib's default), and frees opaque with destroy. */
void yio_task_run_in_thread(YIOTask *task, YIOTaskWorker worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context);
/* Runs the callback, the notifiers, and frees the task. */
void yio_task_complete(YIOTask *task);
/* Hands err to the task; the first error wins. */
void yio_task_set_error(YIOTask *task, Error *err);
/* True when the task failed, moving its error to errp. */
bool yio_task_propagate_error(YIOTask *task, Error **errp);
void yio_task_set_result_pointer(YIOTask *task, gpointer result, GDestroyNotify destroy);
gpointer yio_task_get_result_pointer(YIOTask *task);
/* No reference taken. */
Object *yio_task_get_source(YIOTask *task);

#endif /* IO_TASK_H */
