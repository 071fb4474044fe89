/*
 * What the targets for image formats share: opening an image file through
 * the node graph, reading its guest disk within bounds, the read-only pass
 * that must leave the file as it was, creating seed images, and the field
 * helpers and hostile values of the structure-aware mutators.
 *
 * Thread: the fuzzing thread, like every target.
 */
#ifndef FUZZ_IMAGES_H
#define FUZZ_IMAGES_H

#include "fuzz/fuzz.h"

#include <random>

typedef struct BlockBackend BlockBackend;
struct YDict;

/* A backend over the image file at path, opened with options (which name
 * the "driver"; taken over), or null when the open fails (it must set an
 * error). Read-only unless writable; extra_flags join the open flags.
 * Backing files are never opened: a hostile name must not make a target
 * read host files. */
BlockBackend *yvor_fuzz_open_image(const char *path, YDict *options, bool writable,
                                   int extra_flags = 0);
/* The same with no option but the driver. */
BlockBackend *yvor_fuzz_open_format(const char *path, const char *driver, bool writable,
                                    int extra_flags = 0);

/*
 * The backing chain pass: the input is written as "image" into a folder of
 * the target's own, with a copy "twin" and a symbolic link "link" to it,
 * and opened read-only with driver and its backing chain, and the guest
 * disk read within the bounds. Backing files are confined to the folder:
 * the chain is first followed image by image without opening backing
 * files, and the pass runs only when every name in it is a plain name of a
 * file in the folder, every format an image format, and the chain ends or
 * comes back to a file. One that comes back must fail to open, and no
 * file may change.
 */
void yvor_fuzz_backing_chain_pass(const char *driver, const uint8_t *data, size_t size,
                                  int64_t max_bytes, int max_extents);

/* Reads the allocated extents of the guest disk (at most max_extents of
 * them and max_bytes in all, whatever the image claims) and its first and
 * last sector. */
void yvor_fuzz_read_guest(BlockBackend *blk, int64_t max_bytes, int max_extents);

/* The read-only pass: opens path with options (taken over) read-only,
 * reads the guest disk within the bounds and closes it; the run fails when
 * the file no longer holds data[0..size). */
void yvor_fuzz_read_only_pass(const char *path, YDict *options, const uint8_t *data,
                              size_t size, int64_t max_bytes, int max_extents);

/* Guest writes over whole clusters at the start, the middle and the end of
 * the disk and a sub-cluster write after the first cluster (copy on write
 * of the rest); buf becomes one cluster of the fill byte. Returns the
 * cluster size used (the image's, at most max_cluster, else 64 KiB), or 0
 * when nothing was written (a disk under a sector, no information). */
int64_t yvor_fuzz_write_clusters(BlockBackend *blk, int64_t max_cluster,
                                 std::vector<uint8_t> &buf);

/* The whole run of a target for a format that is only read: the input is
 * written to path and opened read-only with driver, the guest disk is read
 * in pieces from the start (at most max_bytes) and its first and last
 * sector once more, the file must come out unchanged, and it is removed. */
void yvor_fuzz_run_read_only_format(const char *path, const char *driver, const uint8_t *data,
                                    size_t size, int64_t max_bytes);

/* Creates an image of driver at path from "key=value,..." option text; a
 * failure ends the run. */
void yvor_fuzz_create_image(const char *driver, const char *path, const char *opts);

/* Unsigned fields of width bytes (at most 8), big- and little-endian. */
uint64_t yvor_fuzz_get_be(const uint8_t *p, int width);
void yvor_fuzz_put_be(uint8_t *p, int width, uint64_t v);
uint64_t yvor_fuzz_get_le(const uint8_t *p, int width);
void yvor_fuzz_put_le(uint8_t *p, int width, uint64_t v);

/* A value a hostile image would put where an offset, a size or a count
 * belongs: unit is the format's allocation unit (cluster, block or sector;
 * a power of two), size the length of the file. */
uint64_t yvor_fuzz_hostile_value(std::minstd_rand &rng, uint64_t old, uint64_t unit,
                                 size_t size);

#endif /* FUZZ_IMAGES_H */
