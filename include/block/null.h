/*
 * The null protocols: devices with no storage behind them.
 *
 * "null-co" (file name "null-co://") completes requests as coroutines,
 * "null-aio" (file name "null-aio://") through control blocks that
 * complete from a bottom half, or from a timer when there is a latency.
 * Writes and flushes are dropped; reads leave the caller's buffer as it was,
 * or fill it with zeroes when "read-zeroes" is on.
 *
 * Runtime options (list "null"): "size" (bytes, default 1 GiB; at most
 * INT64_MAX), "latency-ns" (delay of every completion, default 0; negative
 * is refused), "read-zeroes" (default off).
 *
 * Thread: requests complete in the node's context; open on the host's
 * thread.
 */
#ifndef BLOCK_NULL_H
#define BLOCK_NULL_H

#include "yvor/osdep.h"

#include "block/block_int.h"

/* The node's driver state. */
typedef struct BDRVNullState {
    int64_t length;     /* size of the device in bytes */
    int64_t latency_ns; /* delay of every completion, 0 for none */
    bool read_zeroes;   /* reads fill the buffer with zeroes */
} BDRVNullState;

/* The driver tables (registered by bdrv_null_init, null-co first). */
extern const BlockDriver bdrv_null_co;
extern const BlockDriver bdrv_null_aio;

#endif /* BLOCK_NULL_H */
