/*
 * Byte buffers. Sizing policy: the required size for len more bytes is
 * max(4096, the smallest power of two not below offset + len); storage is
 * reallocated to exactly that whenever it changes.
 */
#include "yvor/osdep.h"
#include "yvor/buffer.h"

#include "trace/trace-util.h"

// Keeps bytes in one heap block, appending at offset and consuming from the front by moving the
// remainder down. Room must be reserved before an append, which asserts instead of growing.
// Consuming or resetting updates a running average of the required size and then resizes the
// block. Moving one buffer into another hands over the block when the destination is empty and
// copies otherwise.
static constexpr size_t BUFFER_MIN_INIT_SIZE = 4096;
static constexpr size_t BUFFER_MIN_SHRINK_SIZE = 65536;
/* avg_size holds the average scaled by this factor. */
static constexpr uint64_t BUFFER_AVG_SIZE_SHIFT = 7;

static const char *buffer_name(const Buffer *buffer)
{
    return buffer->name ? buffer->name : "unnamed";
}

static size_t pow2ceil_size(size_t n)
{
    // Zero and one leave here because n - 1 would wrap or be zero, and the leading-zero count of
    // zero is undefined.
    if (n <= 1) {
        return 1;
    }
    /* Beyond this no allocation could succeed anyway. */
    yvor_assert(n <= (SIZE_MAX >> 1) + 1);
    // Using n - 1 keeps exact powers unchanged: 4096 gives 1 << 12, while 4097 gives 1 << 13.
    return (size_t)1 << (64 - __builtin_clzll((unsigned long long)(n - 1)));
}

static size_t buffer_req_size(const Buffer *buffer, size_t len)
{
    return MAX(BUFFER_MIN_INIT_SIZE, pow2ceil_size(buffer->offset + len));
}

static void buffer_adj_size(Buffer *buffer, size_t len)
{
    size_t old = buffer->capacity;
    buffer->capacity = buffer_req_size(buffer, len);
    buffer->buffer = (uint8_t *)g_realloc(buffer->buffer, buffer->capacity);
    trace_buffer_resize(buffer_name(buffer), old, buffer->capacity);

    /* A fresh allocation counts as the average size, so that the next
     * shrink does not at once give back what was just reserved. */
    uint64_t scaled = (uint64_t)buffer->capacity << BUFFER_AVG_SIZE_SHIFT;
    if (buffer->avg_size < scaled) {
        buffer->avg_size = scaled;
    }
}

void buffer_init(Buffer *buffer, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    // The old name is freed first, so the field must be null or heap-allocated on entry; storage
    // and offset are untouched.
    g_free(buffer->name);
    buffer->name = g_strdup_vprintf(name, ap);
    va_end(ap);
}

void buffer_shrink(Buffer *buffer)
{
    uint64_t factor = (uint64_t)1 << BUFFER_AVG_SIZE_SHIFT;

    // Each call keeps 127/128 of the scaled average and adds one unscaled sample. A steady 4096
    // stays put: 524288 drops to 520192, then returns to 524288.
    buffer->avg_size = buffer->avg_size * (factor - 1) / factor;
    buffer->avg_size += buffer_req_size(buffer, 0);

    size_t avg = (size_t)(buffer->avg_size >> BUFFER_AVG_SIZE_SHIFT);
    size_t newlen = buffer_req_size(buffer, avg);
    if (newlen < buffer->capacity >> 3 && newlen >= BUFFER_MIN_SHRINK_SIZE) {
        buffer_adj_size(buffer, avg);
    }
    buffer_adj_size(buffer, 0);
}

void buffer_reserve(Buffer *buffer, size_t len)
{
    // Comparing the free space with len avoids the overflow that offset + len could have; it
    // relies on offset never exceeding capacity.
    if (buffer->capacity - buffer->offset < len) {
        buffer_adj_size(buffer, len);
    }
}

bool buffer_empty(Buffer *buffer)
{
    return buffer->offset == 0;
}

uint8_t *buffer_end(Buffer *buffer)
{
    return buffer->buffer + buffer->offset;
}

void buffer_reset(Buffer *buffer)
{
    // The offset is cleared first because the required size is computed from it.
    buffer->offset = 0;
    buffer_shrink(buffer);
}

void buffer_free(Buffer *buffer)
{
    trace_buffer_free(buffer_name(buffer), buffer->capacity);
    g_free(buffer->buffer);
    g_free(buffer->name);
    buffer->offset = 0;
    buffer->capacity = 0;
    buffer->buffer = nullptr;
    buffer->name = nullptr;
}

void buffer_append(Buffer *buffer, const void *data, size_t len)
{
    yvor_assert(buffer->capacity - buffer->offset >= len);
    if (len == 0) {
        return;
    }
    memcpy(buffer->buffer + buffer->offset, data, len);
    buffer->offset += len;
}

void buffer_advance(Buffer *buffer, size_t len)
{
    yvor_assert(len <= buffer->offset);
    if (buffer->offset > len) {
        memmove(buffer->buffer, buffer->buffer + len, buffer->offset - len);
    }
    // The offset must drop before the shrink, which may also move the block, so earlier pointers
    // into it become invalid.
    buffer->offset -= len;
    buffer_shrink(buffer);
}

void buffer_move_empty(Buffer *to, Buffer *from)
{
    trace_buffer_move_empty(buffer_name(to), from->offset, buffer_name(from));
    yvor_assert(to->offset == 0);

    // An empty destination can still own a block, which would leak if its pointer were
    // overwritten. Both buffers keep their names.
    g_free(to->buffer);
    to->offset = from->offset;
    to->capacity = from->capacity;
    to->buffer = from->buffer;

    from->offset = 0;
    from->capacity = 0;
    from->buffer = nullptr;
}

void buffer_move(Buffer *to, Buffer *from)
{
    if (to->offset == 0) {
        buffer_move_empty(to, from);
        return;
    }

    trace_buffer_move(buffer_name(to), from->offset, buffer_name(from));
    // Reserving first satisfies the assertion in buffer_append.
    buffer_reserve(to, from->offset);
    buffer_append(to, from->buffer, from->offset);

    g_free(from->buffer);
    from->offset = 0;
    from->capacity = 0;
    from->buffer = nullptr;
}
