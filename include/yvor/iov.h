/*
 * I/O vectors: scatter/gather descriptions of memory.
 *
 * The element type is the host's struct iovec, so that vectors can go to
 * preadv/pwritev and readv/writev unchanged. The helpers on bare arrays copy,
 * fill, slice and trim by byte offset and move data over a socket;
 * YVORIOVector is a counted, growable array with a running byte total that
 * carries the data of every block request.
 *
 * Nothing here owns the bytes that elements point to. An owned vector's
 * element array comes from glib and is freed by yvor_iovec_destroy; an
 * external one (nalloc -1) belongs to the caller and is never grown or freed.
 * Allocation failure ends the process (glib's rule).
 *
 * Programming errors stop the process: an offset beyond the end of a vector
 * in the walks, growing, resetting or destroying an external vector,
 * comparing vectors of different shapes, discarding more than a vector holds.
 *
 * Thread: no locking; a vector belongs to one request at a time.
 */
#ifndef YVOR_IOV_H
#define YVOR_IOV_H

#include "yvor/osdep.h"

#include <sys/types.h>
#include <sys/uio.h>

#include "yvor/typedefs.h"

/* ---- bare element arrays ---- */

/* Sum of the element lengths. */
size_t iov_size(const struct iovec *iov, unsigned int iov_cnt);

/*
 * Copies `bytes` bytes from `buf` into the vector, starting `offset` bytes
 * into it; returns the bytes copied, fewer when the vector ends first.
 * Both 0: 0 at once, without looking at the array.
 */
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt,
                         size_t offset, const void *buf, size_t bytes);
/* The other way: vector bytes offset .. offset + bytes into `buf`. */
size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt,
                       size_t offset, void *buf, size_t bytes);
/* Fills `bytes` bytes from `offset` with `fillc`; returns the bytes filled. */
size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt,
                  size_t offset, int fillc, size_t bytes);

static inline size_t iov_from_buf(const struct iovec *iov, unsigned int iov_cnt,
                                  size_t offset, const void *buf, size_t bytes)
{
    return iov_from_buf_full(iov, iov_cnt, offset, buf, bytes);
}

static inline size_t iov_to_buf(const struct iovec *iov, const unsigned int iov_cnt,
                                size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf_full(iov, iov_cnt, offset, buf, bytes);
}

/*
 * Writes into `dst_iov` (at most `dst_iov_cnt`) elements describing bytes
 * offset .. offset + bytes of `iov`, pointing into the same memory; nothing
 * is copied. Returns the number of elements written.
 */
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt,
                  const struct iovec *iov, unsigned int iov_cnt,
                  size_t offset, size_t bytes);

/*
 * Sends (do_send) or receives bytes offset .. offset + bytes of the vector on
 * socket `sockfd`, retrying EINTR and looping over short transfers. Returns
 * the bytes moved (fewer when a receiving peer closes, or when the socket
 * would block after some progress), or -1 with errno set (EAGAIN for a
 * non-blocking socket with nothing ready). The caller's array is not
 * changed. Sends never raise SIGPIPE.
 */
ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt,
                      size_t offset, size_t bytes, bool do_send);
#define iov_recv(sockfd, iov, iov_cnt, offset, bytes) \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, false)
#define iov_send(sockfd, iov, iov_cnt, offset, bytes) \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, true)

/*
 * Writes the first min(limit, size) bytes to `fp`, 16 to a line:
 * "<prefix>: <offset>:" then the bytes in hexadecimal and as characters.
 */
void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt,
                 FILE *fp, const char *prefix, size_t limit);

/*
 * Drop `bytes` bytes from the front (array pointer and count updated) or the
 * back (count updated, the last kept element trimmed) of an array in place.
 * An element whose length equals what is left to drop goes too, so a
 * leading/trailing empty element goes even for 0 bytes. Return the bytes
 * dropped, fewer than `bytes` when the array held fewer.
 */
size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes);

/* ---- counted vectors ---- */

struct YVORIOVector {
    struct iovec *iov;
    int niov;   /* elements in use */
    int nalloc; /* elements allocated; -1: external array */
    size_t size; /* sum of iov_len over the elements in use */
};

/* Working record of yvor_iovec_clone. */
typedef struct IOVectorSortElem {
    int src_index;
    struct iovec *src_iov;
    void *dest_base;
} IOVectorSortElem;

/* An owned, empty vector with room for `alloc_hint` elements. */
void yvor_iovec_init(YVORIOVector *yiov, int alloc_hint);
/* A vector over the caller's `niov` elements (size 0 when niov < 1). */
void yvor_iovec_init_external(YVORIOVector *yiov, struct iovec *iov, int niov);
/* Appends one element; the array grows 0 -> 1 -> 3 -> 7 ... (2n + 1). */
void yvor_iovec_add(YVORIOVector *yiov, void *base, size_t len);
/* Appends elements describing bytes soffset .. soffset + sbytes of the array;
 * returns the bytes appended. */
size_t yvor_iovec_concat_iov(YVORIOVector *dst, struct iovec *src_iov,
                             unsigned int src_cnt, size_t soffset, size_t sbytes);
/* The same with another vector's elements in use. */
void yvor_iovec_concat(YVORIOVector *dst, YVORIOVector *src, size_t soffset,
                       size_t sbytes);
/* niov and size to 0, the array kept. */
void yvor_iovec_reset(YVORIOVector *yiov);
/* Reset, free the array; nalloc 0 and iov null afterwards. */
void yvor_iovec_destroy(YVORIOVector *yiov);

size_t yvor_iovec_to_buf(YVORIOVector *yiov, size_t offset, void *buf, size_t bytes);
size_t yvor_iovec_from_buf(YVORIOVector *yiov, size_t offset, const void *buf,
                           size_t bytes);
size_t yvor_iovec_memset(YVORIOVector *yiov, size_t offset, int fillc, size_t bytes);

/* True when every byte described is zero (an empty vector is). */
bool yvor_iovec_is_zero(YVORIOVector *yiov);
/* Offset of the first differing byte of two vectors of the same shape, or
 * -1 when equal. */
ssize_t yvor_iovec_compare(YVORIOVector *a, YVORIOVector *b);
/*
 * Appends to the owned vector `dest` one element per element of `src`, of
 * the same length, pointing into the flat buffer `buf`; source elements
 * that overlap in memory overlap in `buf` too. `buf` must hold the union of
 * the source ranges. Nothing is copied.
 */
void yvor_iovec_clone(YVORIOVector *dest, const YVORIOVector *src, void *buf);
/* Drops `bytes` (at most size) bytes from the end of the vector. */
void yvor_iovec_discard_back(YVORIOVector *yiov, size_t bytes);

/*
 * Bytes offset .. offset + bytes of a caller's vector as a vector of their
 * own, for the scope of this record: the caller's vector itself when the
 * piece is all of it, elements on the stack while the piece has at most 16,
 * an owned array beyond that.
 */
struct YvorSubVector {
    struct iovec inline_iov[16];
    YVORIOVector yiov;
    YVORIOVector *external = nullptr;
    bool heap = false;

    YvorSubVector(YVORIOVector *src, size_t offset, size_t bytes)
    {
        if (offset == 0 && bytes == src->size) {
            external = src;
            return;
        }
        const unsigned n = iov_copy(inline_iov, sizeof(inline_iov) / sizeof(inline_iov[0]),
                                    src->iov, (unsigned)src->niov, offset, bytes);
        if (iov_size(inline_iov, n) == bytes) {
            yvor_iovec_init_external(&yiov, inline_iov, (int)n);
        } else {
            yvor_iovec_init(&yiov, src->niov);
            yvor_iovec_concat(&yiov, src, offset, bytes);
            heap = true;
        }
    }
    ~YvorSubVector()
    {
        if (heap) {
            yvor_iovec_destroy(&yiov);
        }
    }
    YVORIOVector *get() { return external ? external : &yiov; }
    YvorSubVector(const YvorSubVector &) = delete;
    YvorSubVector &operator=(const YvorSubVector &) = delete;
};

#endif /* YVOR_IOV_H */
