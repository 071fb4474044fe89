/*
 * Drivers for the open, reopen and creation tests, registered like real
 * ones so that the whole open road runs:
 *
 *   "tmem"  protocol over named in-memory images (names "tmem:<image>";
 *           the prefix is optional in a "filename" option); creation,
 *           reopen with an injectable failure
 *   "tfmt"  format with a header sector (magic "TFMT", size, backing name
 *           and format), a sector allocation map and data from 4096 on;
 *           unallocated sectors read from the backing node; probes 100
 *   "traw"  pass-through format whose probe scores 1 (the fallback)
 *
 * Counters let tests see that every open image was closed again and that
 * every prepared reopen was committed or aborted.
 */
#ifndef TESTS_BLOCK_OPEN_TESTDRV_H
#define TESTS_BLOCK_OPEN_TESTDRV_H

#include "yvor/osdep.h"

#include <string>
#include <vector>

#include "block/block_int.h"

#define TFMT_MAP_OFFSET 1024
#define TFMT_DATA_OFFSET 4096
#define TFMT_MAX_SECTORS 3072

struct TmemImage {
    std::vector<uint8_t> data;
    int opens;           /* nodes open on it now */
    int fail_reopen;     /* non-zero: reopen preparation fails with this */
    bool last_read_only; /* what the last open or committed reopen asked for */
};

extern const BlockDriver tmem_driver;
extern const BlockDriver tfmt_driver;
extern const BlockDriver traw_driver;

/* Registers the drivers and sets up the main loop (once per process). */
void testdrv_init(void);

/* The image of this name (created empty when absent) / whether it exists. */
TmemImage *tmem_image(const std::string &name);
bool tmem_exists(const std::string &name);
void tmem_remove(const std::string &name);
/* Open nodes over every image. */
int tmem_open_count(void);

/* Writes a tfmt image of `size` bytes with an optional backing name and
 * format into image `name`. */
void tfmt_make(const std::string &name, int64_t size, const char *backing = nullptr,
               const char *backing_fmt = nullptr);
/* Stores bytes at a guest offset of a tfmt image and marks them allocated. */
void tfmt_poke(const std::string &name, int64_t offset, const void *buf, size_t len);

/* Nodes that exist now, of every driver. */
int count_nodes(void);

/* Reopen preparations not yet committed or aborted, over all drivers. */
extern int reopen_pending;

#endif /* TESTS_BLOCK_OPEN_TESTDRV_H */
