/*
 * The raw format driver: a node that presents its "file" child unchanged,
 * or a window of it (a byte offset and an optional fixed size).
 *
 * Runtime options (list "raw"): "offset" (default 0) and "size" (a fixed
 * window length, a multiple of 512). Without "size" the window runs to the
 * end of the file and follows it when the file grows. Every request is
 * shifted by the offset; with a fixed size, writes, zero writes and
 * discards that pass the window's end fail with -ENOSPC, and reads see
 * zeroes there.
 *
 * A node whose format was guessed by probing protects its first 512 bytes:
 * a write that would make the image probe as another format fails with
 * -EPERM.
 *
 * Thread: requests run in coroutines on the node's context; open, reopen
 * and the queries on the host's thread.
 */
#ifndef BLOCK_RAW_FORMAT_H
#define BLOCK_RAW_FORMAT_H

#include "yvor/osdep.h"

#include "block/block_int.h"

/* The node's driver state. */
typedef struct BDRVRawState {
    uint64_t offset; /* byte offset of the window in the file child */
    uint64_t size;   /* byte length of the window */
    bool has_size;   /* size was given: a fixed-size window */
} BDRVRawState;

/* The driver table, format name "raw" (registered by bdrv_raw_init). */
extern const BlockDriver bdrv_raw;

#endif /* BLOCK_RAW_FORMAT_H */
