/*
 * In-memory drivers for the block-layer tests, and the small vocabulary to
 * build nodes and links without the open road.
 *
 * Protocols (data in a plain buffer of the node):
 *   memdrv_bytes    byte-based coroutine operations, alignment 1
 *   memdrv_aligned  the same with a 4096-byte request alignment
 *   memdrv_sectors  sector-based coroutine operations (alignment 512)
 *   memdrv_async    callback-style operations that complete from a bottom
 *                   half (alignment 512)
 * Format:
 *   memdrv_format   a copy-on-write layer of 4096-byte clusters over an
 *                   optional backing node: unallocated clusters read from
 *                   the backing node (zeroes without one)
 *
 * Every driver counts its calls and records the ranges it was asked for,
 * so tests can check what reached the driver.
 */
#ifndef TESTS_COMMON_MEMDRV_H
#define TESTS_COMMON_MEMDRV_H

#include "yvor/osdep.h"

#include <vector>

#include "block/block_int.h"

#define MEMDRV_CLUSTER 4096

struct MemCall {
    char op; /* 'r', 'w', 'z' (zero write), 'd' (discard), 'f' (flush) */
    int64_t offset;
    int64_t bytes;
};

/* The per-node state (instance_size bytes, zero-filled by the fixture). */
struct MemState {
    uint8_t *data;
    int64_t size;
    uint8_t *allocated; /* format: one byte per cluster */
    /* Calls in order; owned by the fixture (g_array of MemCall). */
    GArray *calls;
    int flushes;
    /* Yield once (through a bottom half) inside every read and write. */
    bool yield_in_io;
    /* memdrv_async: hand back no control block. */
    bool async_null;
    /* Fail the next read / write with this error (0: no failure). */
    int fail_read;
    int fail_write;
    /* Serialisation checks: requests inside the driver now, and the most. */
    int active;
    int max_active;
};

extern const BlockDriver memdrv_bytes;
extern const BlockDriver memdrv_aligned;
extern const BlockDriver memdrv_sectors;
extern const BlockDriver memdrv_async;
extern const BlockDriver memdrv_format;

/* The main context, set up once per process. */
AioContext *memdrv_main_ctx(void);

/* A node of drv with `size` bytes of data (zero-filled), opened with flags,
 * limits refreshed; named when node_name is given. One reference. */
BlockDriverState *mem_node_new(const BlockDriver *drv, int64_t size, int flags = BDRV_O_READ_WRITE,
                               const char *node_name = nullptr);
/* A format node over optional backing, with its own size; the caller's
 * reference to backing passes to the backing link. */
BlockDriverState *mem_format_new(int64_t size, BlockDriverState *backing, int flags = BDRV_O_READ_WRITE,
                                 const char *node_name = nullptr);
MemState *mem_state(BlockDriverState *bs);
/* The calls that reached the driver since the last clear. */
std::vector<MemCall> mem_calls(BlockDriverState *bs);
void mem_clear_calls(BlockDriverState *bs);

/* The role of the tests' own links (no callbacks; named "test user"). */
extern const BdrvChildRole test_role;
/* A link from a test "user" with the given permissions (all shared by
 * default); the caller's reference to bs passes to the link on success. */
BdrvChild *test_attach(BlockDriverState *bs, uint64_t perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                       uint64_t shared = BLK_PERM_ALL, Error **errp = &error_abort);

/* Runs fn() in a coroutine and polls until it has ended. */
void run_in_coroutine(void (*fn)(void *), void *opaque);

#endif /* TESTS_COMMON_MEMDRV_H */
