/*
 * What util/async.cc and util/aio-win32.cc share beyond block/aio.h.
 */
#ifndef UTIL_AIO_INTERNAL_H
#define UTIL_AIO_INTERNAL_H

#include "block/aio.h"

/* Frees the handlers left marked deleted; the context is being finalised
 * (no walker is inside). */
void aio_free_deleted_handlers(AioContext *ctx);

/* True when a bottom half that is not idle is scheduled, or a pool of the
 * context has a finished request in a mailbox. Reads memory only
 * (no lock, no system call). Thread: the context's home thread. */
bool aio_bh_work_pending(AioContext *ctx);

#endif /* UTIL_AIO_INTERNAL_H */
