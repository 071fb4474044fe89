/*
 * Fuzz targets: one per parser of outside input.
 *
 * A target is a table that its source file registers with YVOR_FUZZ_TARGET.
 * The same sources are built two ways:
 *   - with clang's libFuzzer (cmake -DYVOR_FUZZ=ON), one program per target,
 *     whose entry points (fuzz/libfuzzer-main.cc) call the only table linked
 *     into it;
 *   - into the ordinary test program test_fuzz, which runs every table over
 *     its seed corpus (fuzz/corpus/<name>/) and its regression cases
 *     (fuzz/regressions/<name>/), so that every fault once found stays found.
 *
 * The rule for every target: whatever the bytes, the library answers with an
 * error or a result. A crash, a sanitizer report, a hang, an allocation out
 * of proportion to the input, or a change to a file opened read-only is a
 * finding. A target that detects a broken promise itself calls
 * yvor_fuzz_fail, which stops the process.
 *
 * Thread: everything runs on the thread that calls the entry points.
 */
#ifndef FUZZ_FUZZ_H
#define FUZZ_FUZZ_H

#include "yvor/osdep.h"

#include <string>
#include <vector>

typedef struct YvorFuzzTarget {
    const char *name;
    /* Once before the first input; may be null. */
    void (*init)(void);
    /* One input; must leave no state behind that changes the next run. */
    void (*run)(const uint8_t *data, size_t size);
    /* Optional structure-aware mutation: changes data[0..size) in place
     * within max_size bytes and returns the new size. May call
     * yvor_fuzz_mutate_bytes for plain byte mutation. */
    size_t (*mutate)(uint8_t *data, size_t size, size_t max_size, unsigned int seed);
    /* Optional: writes the target's own seed inputs into dir (which exists). */
    void (*write_seeds)(const char *dir);
} YvorFuzzTarget;

/* Every table registered in this program, in link order. */
std::vector<const YvorFuzzTarget *> &yvor_fuzz_targets();

struct YvorFuzzRegistration {
    explicit YvorFuzzRegistration(const YvorFuzzTarget *t) { yvor_fuzz_targets().push_back(t); }
};

#define YVOR_FUZZ_TARGET(table) static YvorFuzzRegistration table##_registration(&(table))

/* Plain byte mutation: libFuzzer's own under libFuzzer, a few random byte
 * changes elsewhere. */
size_t yvor_fuzz_mutate_bytes(uint8_t *data, size_t size, size_t max_size);

/* A broken promise of the library: prints what and aborts. */
[[noreturn]] void yvor_fuzz_fail(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/* The input as a NUL-terminated text (bytes after an embedded NUL are
 * dropped, as a C caller would see them). */
std::string yvor_fuzz_text(const uint8_t *data, size_t size);

/* A private directory of this process for the files a target writes,
 * removed at exit. */
const char *yvor_fuzz_tmpdir();

/* Writes bytes into the file path; aborts on failure. */
void yvor_fuzz_write_file(const char *path, const void *data, size_t size);
/* The bytes of the file path (empty when it cannot be read). */
std::vector<uint8_t> yvor_fuzz_read_file(const char *path);

/* Flattens a shallow copy of dict into dotted keys and crumples it back
 * (dict itself is not changed). */
struct YDict;
void yvor_fuzz_flatten_crumple(YDict *dict);

/* The event loop, the drivers and the object types, started once. */
void yvor_fuzz_init_library();

#endif /* FUZZ_FUZZ_H */
