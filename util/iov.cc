/*
 * I/O vectors: helpers on bare iovec arrays and the counted YVORIOVector.
 */
#include "yvor/osdep.h"

#include <algorithm>

#include "yvor/bufferiszero.h"
#include "yvor/iov.h"
#include "yvor/oslib-socket.h"

/* ---- bare element arrays ---- */

/*
 * Walks `bytes` bytes of the elements from byte `offset` on, calling
 * op(base, done, len) for each non-empty piece: base is where the piece
 * starts in its element, done how many bytes came before it. The bytes done.
 */
template <typename Op>
static size_t iov_walk(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                       size_t bytes, Op op)
{
    size_t done = 0;

    if (bytes == 0 && offset == 0) {
        return 0;
    }
    // A pending offset keeps the loop going even when bytes is 0. With elements of 4 and 8 bytes,
    // offset 6 and bytes 5, the first element lowers offset to 2 and the second yields one piece
    // of 5 bytes starting at its byte 2.
    for (unsigned i = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            if (len) {
                op((char *)iov[i].iov_base + offset, done, len);
            }
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    // An offset equal to the total length passes and yields 0 bytes; one beyond it trips the
    // assertion.
    yvor_assert(offset == 0);
    return done;
}

// Scatters buf over the elements. The result is smaller than bytes when the vector ends first.
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt,
                         size_t offset, const void *buf, size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes, [buf](char *base, size_t done, size_t len) {
        memcpy(base, (const char *)buf + done, len);
    });
}

// The reverse direction: gathers the elements into buf, with the same short result at the end of
// the vector.
size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt,
                       size_t offset, void *buf, size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes, [buf](char *base, size_t done, size_t len) {
        memcpy((char *)buf + done, base, len);
    });
}

size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt,
                  size_t offset, int fillc, size_t bytes)
{
    return iov_walk(iov, iov_cnt, offset, bytes, [fillc](char *base, size_t, size_t len) {
        memset(base, fillc, len);
    });
}

size_t iov_size(const struct iovec *iov, unsigned int iov_cnt)
{
    size_t len = 0;

    for (unsigned i = 0; i < iov_cnt; i++) {
        len += iov[i].iov_len;
    }
    return len;
}

// Describes a byte range of iov in dst_iov without copying data: the new elements point into the
// same memory. The range is cut short when either array runs out, so the count returned does not
// tell whether all of bytes was covered. Empty source elements are skipped, because offset 0 is
// not below a length of 0.
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt,
                  const struct iovec *iov, unsigned int iov_cnt,
                  size_t offset, size_t bytes)
{
    unsigned j = 0;

    for (unsigned i = 0; i < iov_cnt && j < dst_iov_cnt && (offset || bytes); i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        size_t len = MIN(bytes, iov[i].iov_len - offset);
        dst_iov[j].iov_base = (char *)iov[i].iov_base + offset;
        dst_iov[j].iov_len = len;
        j++;
        bytes -= len;
        offset = 0;
    }
    yvor_assert(offset == 0);
    return j;
}

/*
 * One pass over `iov`: one send or receive per element, in order, moving to
 * the next element only when the whole element went. EINTR retries the same
 * element. Returns the bytes moved, or -1 when a failure came before any.
 */
static ssize_t do_send_recv(int sockfd, struct iovec *iov, unsigned iov_cnt, bool do_send)
{
    ssize_t total = 0;
    unsigned i = 0;

    while (i < iov_cnt) {
        ssize_t r = do_send ? yvor_send_wrap(sockfd, iov[i].iov_base, iov[i].iov_len, 0)
                            : yvor_recv_wrap(sockfd, iov[i].iov_base, iov[i].iov_len, 0);
        if (r > 0) {
            total += r;
            // After a short transfer the next element must not be tried, or the stream would skip
            // the rest of this one.
            if ((size_t)r < iov[i].iov_len) {
                break;
            }
            i++;
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            // An error after some progress is reported as a plain count, so that iov_send_recv can
            // account for those bytes; its next pass tries the remainder again.
            return total > 0 ? total : -1;
        }
    }
    return total;
}

// Repeats do_send_recv until all of bytes has moved, an error occurs or a receive finds the end of
// the stream. EAGAIN after some progress returns the count so far; another error returns -1 even
// if bytes were moved before it.
ssize_t iov_send_recv(int sockfd, const struct iovec *_iov, unsigned iov_cnt,
                      size_t offset, size_t bytes, bool do_send)
{
    ssize_t total = 0;

    if (bytes == 0) {
        return 0;
    }

    /* Work on a copy of the range so the caller's array stays as it was. */
    struct iovec *local_iov = g_new0(struct iovec, iov_cnt);
    unsigned niov = iov_copy(local_iov, iov_cnt, _iov, iov_cnt, offset, bytes);
    struct iovec *iov = local_iov;
    // The copy already starts at the requested offset. From here on, offset counts the bytes moved
    // within the leading elements of the copy.
    offset = 0;

    while (bytes > 0) {
        /* Drop the leading elements already moved in full. */
        while (niov > 0 && offset >= iov[0].iov_len) {
            offset -= iov[0].iov_len;
            iov++;
            niov--;
        }
        yvor_assert(niov > 0); /* the offset lies inside the copied range */

        void *first_base = iov[0].iov_base;
        size_t first_len = iov[0].iov_len;
        // The first element is narrowed to its unsent or unfilled part for this pass only; its
        // full extent is put back below, because offset is measured from the original start.
        iov[0].iov_base = (char *)iov[0].iov_base + offset;
        iov[0].iov_len -= offset;

        /* The fewest elements that hold the remaining bytes. */
        unsigned cnt = 0;
        size_t have = 0;
        while (cnt < niov && have < bytes) {
            have += iov[cnt].iov_len;
            cnt++;
        }
        size_t tail_len = iov[cnt - 1].iov_len;
        if (have > bytes) {
            size_t excess = have - bytes;
            yvor_assert(tail_len > excess);
            iov[cnt - 1].iov_len -= excess;
        }

        ssize_t ret = do_send_recv(sockfd, iov, cnt, do_send);
        // Restoring and freeing come before the error is returned, so errno is kept aside.
        int saved_errno = errno;

        // The last element must be restored before the first. When cnt is 1 they are the same
        // element and tail_len holds the narrowed length, so the opposite order would leave a full
        // base with a shortened length.
        iov[cnt - 1].iov_len = tail_len;
        iov[0].iov_base = first_base;
        iov[0].iov_len = first_len;

        if (ret < 0) {
            // do_send_recv retries EINTR itself, so it cannot surface here.
            yvor_assert(saved_errno != EINTR);
            g_free(local_iov);
            errno = saved_errno;
            if (saved_errno == EAGAIN && total > 0) {
                return total;
            }
            return -1;
        }
        if (ret == 0 && !do_send) {
            /* The peer closed its end. */
            break;
        }
        // With elements of 4 and 8 bytes and 6 bytes moved, offset becomes 6; the next pass drops
        // the first element and resumes at byte 2 of the second.
        offset += (size_t)ret;
        total += ret;
        bytes -= (size_t)ret;
    }

    g_free(local_iov);
    return total;
}

/* 16 bytes a line: "<prefix>: <offset>:", hexadecimal in groups of four,
 * then the printable characters. Nothing for 0 bytes. */
static void iov_hexdump_buf(const unsigned char *buf, FILE *fp, const char *prefix,
                            size_t size)
{
    for (size_t b = 0; b < size; b += 16) {
        size_t len = MIN(size - b, (size_t)16);

        fprintf(fp, "%s: %04zx:", prefix, b);
        for (size_t i = 0; i < 16; i++) {
            if ((i % 4) == 0) {
                fprintf(fp, " ");
            }
            if (i < len) {
                fprintf(fp, " %02x", buf[b + i]);
            } else {
                fprintf(fp, "   ");
            }
        }
        fprintf(fp, " ");
        for (size_t i = 0; i < len; i++) {
            unsigned char c = buf[b + i];
            fputc(c < 32 || c > 126 ? '.' : c, fp);
        }
        fprintf(fp, "\n");
    }
}

void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt,
                 FILE *fp, const char *prefix, size_t limit)
{
    size_t size = MIN(iov_size(iov, iov_cnt), limit);
    // The data is gathered into one buffer first, so that rows run across element boundaries and
    // offsets count from the start of the vector.
    unsigned char *buf = (unsigned char *)g_malloc(size);

    iov_to_buf(iov, iov_cnt, 0, buf, size);
    iov_hexdump_buf(buf, fp, prefix, size);
    g_free(buf);
}

// Moves the caller's array pointer and count past the dropped elements and trims the first one
// left in place. Nothing is freed, so an owner of the array must keep its original pointer. The
// result is below bytes when the vector is shorter.
size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes)
{
    size_t total = 0;
    struct iovec *cur = *iov;
    unsigned cnt = *iov_cnt;

    while (cnt > 0) {
        // The comparison is strict, so an element used up exactly is dropped rather than left with
        // length 0.
        if (bytes < cur->iov_len) {
            cur->iov_base = (char *)cur->iov_base + bytes;
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        cur++;
        cnt--;
    }
    *iov = cur;
    *iov_cnt = cnt;
    return total;
}

// Same as iov_discard_front but from the end: only the count and the last remaining element
// change, and the array pointer stays valid.
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes)
{
    size_t total = 0;
    unsigned cnt = *iov_cnt;

    while (cnt > 0) {
        struct iovec *cur = &iov[cnt - 1];
        if (bytes < cur->iov_len) {
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        cnt--;
    }
    *iov_cnt = cnt;
    return total;
}

/* ---- counted vectors ---- */

void yvor_iovec_init(YVORIOVector *yiov, int alloc_hint)
{
    yvor_assert(alloc_hint >= 0);
    yiov->iov = g_new(struct iovec, alloc_hint);
    yiov->niov = 0;
    yiov->nalloc = alloc_hint;
    yiov->size = 0;
}

// Borrows the caller's array. An nalloc of -1 marks this, and the calls that would grow, reset or
// free the array assert against it.
void yvor_iovec_init_external(YVORIOVector *yiov, struct iovec *iov, int niov)
{
    yiov->iov = iov;
    yiov->niov = niov;
    yiov->nalloc = -1;
    yiov->size = niov > 0 ? iov_size(iov, (unsigned)niov) : 0;
}

// Stores only the pointer, so the memory at base must outlive its use through the vector.
void yvor_iovec_add(YVORIOVector *yiov, void *base, size_t len)
{
    yvor_assert(yiov->nalloc != -1);

    if (yiov->niov == yiov->nalloc) {
        yvor_assert(yiov->nalloc < INT_MAX / 2);
        // The added 1 lets a vector with no capacity grow: 0, 1, 3, 7. The bound asserted above
        // keeps the doubling within int.
        yiov->nalloc = 2 * yiov->nalloc + 1;
        yiov->iov = g_renew(struct iovec, yiov->iov, yiov->nalloc);
    }
    yiov->iov[yiov->niov].iov_base = base;
    yiov->iov[yiov->niov].iov_len = len;
    yiov->size += len;
    yiov->niov++;
}

// Appends pieces that share the source's memory. src_iov must not be dst's own array, since
// growing dst may move it. Returns fewer than sbytes when the source ends early.
size_t yvor_iovec_concat_iov(YVORIOVector *dst, struct iovec *src_iov,
                             unsigned int src_cnt, size_t soffset, size_t sbytes)
{
    size_t done = 0;

    yvor_assert(dst->nalloc != -1);
    if (sbytes == 0) {
        return 0;
    }
    for (unsigned i = 0; done < sbytes && i < src_cnt; i++) {
        if (soffset < src_iov[i].iov_len) {
            size_t len = MIN(src_iov[i].iov_len - soffset, sbytes - done);
            yvor_iovec_add(dst, (char *)src_iov[i].iov_base + soffset, len);
            done += len;
            soffset = 0;
        } else {
            soffset -= src_iov[i].iov_len;
        }
    }
    yvor_assert(soffset == 0);
    return done;
}

void yvor_iovec_concat(YVORIOVector *dst, YVORIOVector *src, size_t soffset,
                       size_t sbytes)
{
    yvor_iovec_concat_iov(dst, src->iov, (unsigned)src->niov, soffset, sbytes);
}

// Keeps the allocated array, so the vector can be refilled without allocating again.
void yvor_iovec_reset(YVORIOVector *yiov)
{
    yvor_assert(yiov->nalloc != -1);
    yiov->niov = 0;
    yiov->size = 0;
}

void yvor_iovec_destroy(YVORIOVector *yiov)
{
    // Also asserts that the array is not borrowed, before it gets freed.
    yvor_iovec_reset(yiov);
    g_free(yiov->iov);
    yiov->nalloc = 0;
    yiov->iov = nullptr;
}

size_t yvor_iovec_to_buf(YVORIOVector *yiov, size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf(yiov->iov, (unsigned)yiov->niov, offset, buf, bytes);
}

size_t yvor_iovec_from_buf(YVORIOVector *yiov, size_t offset, const void *buf,
                           size_t bytes)
{
    return iov_from_buf(yiov->iov, (unsigned)yiov->niov, offset, buf, bytes);
}

size_t yvor_iovec_memset(YVORIOVector *yiov, size_t offset, int fillc, size_t bytes)
{
    return iov_memset(yiov->iov, (unsigned)yiov->niov, offset, fillc, bytes);
}

bool yvor_iovec_is_zero(YVORIOVector *yiov)
{
    for (int i = 0; i < yiov->niov; i++) {
        const unsigned char *p = (const unsigned char *)yiov->iov[i].iov_base;
        size_t len = yiov->iov[i].iov_len;
        // The part that is a multiple of 16 goes to buffer_is_zero and the rest is checked byte by
        // byte: a length of 35 splits into 32 and 3.
        size_t head = len & ~(size_t)15;

        if (head && !buffer_is_zero(p, head)) {
            return false;
        }
        for (size_t j = head; j < len; j++) {
            if (p[j]) {
                return false;
            }
        }
    }
    return true;
}

// Returns the offset of the first differing byte, counted over the whole vector, or -1 when the
// contents are equal. Both vectors must have the same element count and lengths. With elements of
// 4 and 8 bytes, a difference at byte 2 of the second gives 6.
ssize_t yvor_iovec_compare(YVORIOVector *a, YVORIOVector *b)
{
    ssize_t offset = 0;

    yvor_assert(a->niov == b->niov);
    for (int i = 0; i < a->niov; i++) {
        const unsigned char *p = (const unsigned char *)a->iov[i].iov_base;
        const unsigned char *q = (const unsigned char *)b->iov[i].iov_base;

        yvor_assert(a->iov[i].iov_len == b->iov[i].iov_len);
        for (size_t j = 0; j < a->iov[i].iov_len; j++) {
            if (p[j] != q[j]) {
                return offset;
            }
            offset++;
        }
    }
    return -1;
}

// Appends to dest elements with the lengths and order of src but placed in buf, so that source
// elements that overlap also overlap there. Only addresses are laid out; the data is not copied. A
// buf of src->size bytes is large enough, since overlaps only reduce the space used.
void yvor_iovec_clone(YVORIOVector *dest, const YVORIOVector *src, void *buf)
{
    int n = src->niov;
    if (n <= 0) {
        return;
    }
    IOVectorSortElem *sortelems = g_new(IOVectorSortElem, n);

    for (int i = 0; i < n; i++) {
        // The index allows the source order to be recovered after sorting by address.
        sortelems[i].src_index = i;
        sortelems[i].src_iov = &src->iov[i];
        sortelems[i].dest_base = nullptr;
    }
    /* Stable, so elements with equal bases keep their source order. */
    std::stable_sort(sortelems, sortelems + n,
                     [](const IOVectorSortElem &x, const IOVectorSortElem &y) {
                         return (uintptr_t)x.src_iov->iov_base <
                                (uintptr_t)y.src_iov->iov_base;
                     });

    char *cursor = (char *)buf;
    uintptr_t last_end = 0;
    for (int i = 0; i < n; i++) {
        uintptr_t base = (uintptr_t)sortelems[i].src_iov->iov_base;
        size_t len = sortelems[i].src_iov->iov_len;
        size_t rewind = 0;

        if (i > 0 && last_end > base) {
            // In address order, cursor corresponds to last_end, so stepping back by the overlap
            // finds the shared bytes. For bases 100 and 105, both 10 long, the second rewinds 5,
            // lands at buf + 5 and moves cursor on to buf + 15.
            rewind = last_end - base;
        }
        sortelems[i].dest_base = cursor - rewind;
        // An element lying wholly inside earlier ones adds no space; the MIN keeps the subtraction
        // from going below zero.
        cursor += len - MIN(rewind, len);
        // The furthest end so far is kept, because a contained element may end before an earlier
        // one.
        last_end = MAX(last_end, base + len);
    }

    std::sort(sortelems, sortelems + n,
              [](const IOVectorSortElem &x, const IOVectorSortElem &y) {
                  return x.src_index < y.src_index;
              });
    for (int i = 0; i < n; i++) {
        yvor_iovec_add(dest, sortelems[i].dest_base, src->iov[i].iov_len);
    }
    g_free(sortelems);
}

void yvor_iovec_discard_back(YVORIOVector *yiov, size_t bytes)
{
    // Ensures the full amount can be removed, so that size and the elements stay in step. The last
    // element is trimmed in place, which for a borrowed array changes the caller's own.
    yvor_assert(yiov->size >= bytes);

    unsigned niov = (unsigned)yiov->niov;
    iov_discard_back(yiov->iov, &niov, bytes);
    yiov->niov = (int)niov;
    yiov->size -= bytes;
}
