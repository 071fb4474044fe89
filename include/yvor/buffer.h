/*
 * Growable byte buffers whose storage follows their use, and hex dumps.
 *
 * A Buffer holds `offset` bytes of data at the start of `capacity` bytes of
 * storage. The storage is always a power of two of at least 4096 bytes once
 * allocated; it grows on buffer_reserve() and shrinks back to the power of
 * two that fits the data after every buffer_advance() and buffer_reset().
 * A zero-filled Buffer is a valid empty buffer.
 *
 * Thread: a buffer is used by one thread at a time; nothing here locks.
 */
#ifndef YVOR_BUFFER_H
#define YVOR_BUFFER_H

#include "yvor/osdep.h"

typedef struct Buffer {
    char *name;        /* owned; shown in trace output, "unnamed" when null */
    size_t capacity;   /* bytes allocated */
    size_t offset;     /* bytes in use, from the start of the storage */
    uint64_t avg_size; /* running average of the required size, times 128 */
    uint8_t *buffer;   /* owned storage */
} Buffer;

/* Sets the name from a printf-style template (the old name is freed). */
void buffer_init(Buffer *buffer, const char *name, ...) G_GNUC_PRINTF(2, 3);
/* Ensures room for len more bytes. */
void buffer_reserve(Buffer *buffer, size_t len);
/* Copies len bytes to the end; room must have been reserved. */
void buffer_append(Buffer *buffer, const void *data, size_t len);
/* Drops len (at most offset) bytes from the front, moving the rest down. */
void buffer_advance(Buffer *buffer, size_t len);
/* Empties the buffer. */
void buffer_reset(Buffer *buffer);
/* Re-fits the storage to the data (run by advance and reset). */
void buffer_shrink(Buffer *buffer);
/* Frees storage and name; avg_size is kept. */
void buffer_free(Buffer *buffer);
/* True when no data is held. */
bool buffer_empty(Buffer *buffer);
/* The first free byte after the data. */
uint8_t *buffer_end(Buffer *buffer);
/*
 * `to` must be empty: it frees its storage and takes `from`'s storage, data
 * and capacity; `from` is left with no storage. Names and averages stay.
 */
void buffer_move_empty(Buffer *to, Buffer *from);
/* As buffer_move_empty when `to` is empty, else appends `from`'s data to
 * `to` and frees `from`'s storage. */
void buffer_move(Buffer *to, Buffer *from);

/*
 * Writes size bytes at buf to fp, 16 a line:
 *   "<prefix>: 0010: 41 42 43 44  45 ...    ABCDE..."
 * the offset in four or more hex digits, a blank before each group of four
 * columns, three blanks per column past the end, then the bytes as
 * characters with those outside 32..126 shown as '.'. Nothing for size 0.
 */
void yvor_hexdump(const void *buf, FILE *fp, const char *prefix, size_t size);

#endif /* YVOR_BUFFER_H */
