/*
 * Request types of the file protocol's workers and the native overlapped
 * I/O engine (block/win32-aio.cc).
 *
 * The engine issues a node's reads and writes as overlapped ReadFile /
 * WriteFile calls on a file tied to a completion port; completions are
 * collected on the node's context's thread when the engine's event fires.
 * The port runs the transfers on io_uring where the kernel allows it (then
 * a transfer that the kernel finishes at once never leaves this thread),
 * else on the platform layer's helper threads (win32/iocp.h). A read of a
 * file opened without FILE_FLAG_NO_BUFFERING that the host's cache holds
 * whole is done at once without the port (RawCachedReader); it completes
 * inside the submission when cb is the request engine's
 * bdrv_co_io_em_complete (the submission then returns &bdrv_co_io_em_done),
 * else from a bottom half of the context like any other. The worker-pool
 * engine (block/file-win32.cc) does the same with small reads for the
 * request engine's completion.
 * Thread: everything runs on the thread of the node's context.
 */
#ifndef BLOCK_RAW_AIO_H
#define BLOCK_RAW_AIO_H

#include "yvor/osdep.h"

#include "block/aio.h"
#include "yvor/iov.h"
#include "win32/wintypes.h"

#define AIO_TYPE_READ 0x0001
#define AIO_TYPE_WRITE 0x0002
#define AIO_TYPE_FLUSH 0x0008
#define AIO_TYPE_MASK 0x003f

typedef struct YVORWin32AIOState YVORWin32AIOState;

/*
 * Reads that the host's cache serves whole, done at once on the calling
 * thread with a read that must not wait (win32_file_read_cached_held), for
 * both engines of a node: the file last read so stays held for the next
 * such read. A read that would wait, is short (the end of the file inside
 * it) or fails is not done: the caller then reads the usual way, which
 * gives what there is to give. A host that never reads the file that way is
 * asked once. Zero-filled is the state of a node that has read nothing yet.
 * Thread: the node's context's.
 */
typedef struct RawCachedReader {
    HANDLE file;              /* the handle `held` is of */
    struct Win32Handle *held; /* or null */
    bool unsupported;         /* the host never reads this file that way */
} RawCachedReader;

/* Reads the whole vector at offset of hfile (a file opened without
 * FILE_FLAG_NO_BUFFERING) from the cache: true when done. */
bool raw_cached_read(RawCachedReader *r, HANDLE hfile, YVORIOVector *yiov, uint64_t offset);
/* Lets go of the file held (when the node's handle changes, and at close). */
void raw_cached_reader_release(RawCachedReader *r);

/* A new engine (its event and a completion port of its own), or null. */
YVORWin32AIOState *win32_aio_init(void);
/* Frees a detached engine; an engine still attached to a context is a
 * programming error. */
void win32_aio_cleanup(YVORWin32AIOState *aio);
/* Ties a file opened with FILE_FLAG_OVERLAPPED to the engine: 0 or -EINVAL. */
int win32_aio_attach(YVORWin32AIOState *aio, HANDLE hfile);
/*
 * Starts a read (AIO_TYPE_READ) or write (AIO_TYPE_WRITE) of nb_sectors
 * sectors at sector_num; cb(opaque, ret) runs in the engine's context when
 * it ends: 0, -EIO for a failed transfer, -ENOSPC when the disk is full,
 * -EINVAL for a short write. A read that reaches the end of the file
 * succeeds with the missing bytes zero-filled. Null when it could not be
 * started (cb is then never called).
 */
BlockAIOCB *win32_aio_submit(BlockDriverState *bs, YVORWin32AIOState *aio, HANDLE hfile,
                             int64_t sector_num, YVORIOVector *yiov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque, int type);
/* Registers / removes the engine's completion handler in a context. */
void win32_aio_detach_aio_context(YVORWin32AIOState *aio, AioContext *old_context);
void win32_aio_attach_aio_context(YVORWin32AIOState *aio, AioContext *new_context);

#endif /* BLOCK_RAW_AIO_H */
