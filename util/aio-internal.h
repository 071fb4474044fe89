/*
 * What util/async.cc and util/aio-win32.cc share beyond block/aio.h.
 */
#ifndef UTIL_AIO_INTERNAL_H
#define UTIL_AIO_INTERNAL_H

#include "block/aio.h"

/* Frees the handlers left marked deleted; the context is being finalised
 * (no walker is inside). */
void aio_free_deleted_handlers(AioContext *ctx);

#endif /* UTIL_AIO_INTERNAL_H */
