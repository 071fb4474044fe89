/*
 * Helpers shared by the fuzz targets, in both builds (libFuzzer programs and
 * the regression test program).
 */
#include "fuzz/fuzz.h"

#include <cstdarg>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "block/block.h"
#include "block/yobject-util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

#ifdef YVOR_FUZZ_LIBFUZZER
// Holds what a fuzz process sets up once and shares between targets: the table registry, one
// temporary directory and the started library, each made on first use. Around these sit helpers to
// write and read input files, make text of raw bytes, mutate bytes and report a failure. The
// directory maker and the file writer end the process through yvor_fuzz_fail, so targets have no
// result to check.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);
#endif

std::vector<const YvorFuzzTarget *> &yvor_fuzz_targets()
{
    // Tables register from static constructors in other source files, whose order is unspecified;
    // a function-local static is built by the first caller, whichever that is.
    static std::vector<const YvorFuzzTarget *> targets;
    return targets;
}

size_t yvor_fuzz_mutate_bytes(uint8_t *data, size_t size, size_t max_size)
{
#ifdef YVOR_FUZZ_LIBFUZZER
    return LLVMFuzzerMutate(data, size, max_size);
#else
    /* Outside libFuzzer only the tests call mutators: flip a few bytes. */
    (void)max_size;
    // An empty input skips the loop, which also keeps the modulo below from dividing by zero.
    for (size_t i = 0; size && i < 4; i++) {
        data[(size_t)g_random_int() % size] ^= (uint8_t)(1u << (g_random_int() % 8));
    }
    return size;
#endif
}

void yvor_fuzz_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "fuzz target: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    abort();
}

void yvor_fuzz_flatten_crumple(YDict *dict)
{
    // ydict_flatten rewrites its argument, so it gets the copy.
    YDict *flat = ydict_clone_shallow(dict);
    ydict_flatten(flat);
    Error *err = nullptr;
    YObject *crumpled = ydict_crumple(flat, &err);
    error_free(err);
    yobject_decref(crumpled);
    yobject_decref(flat);
}

std::string yvor_fuzz_text(const uint8_t *data, size_t size)
{
    // For example, the four bytes 'a', 'b', 0, 'c' give "ab".
    const void *nul = memchr(data, 0, size);
    return std::string((const char *)data, nul ? (size_t)((const uint8_t *)nul - data) : size);
}

static std::string tmpdir_path;

static void remove_tmpdir()
{
    if (!tmpdir_path.empty()) {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", tmpdir_path.c_str());
        if (system(cmd) != 0) {
            fprintf(stderr, "could not remove %s\n", tmpdir_path.c_str());
        }
    }
}

const char *yvor_fuzz_tmpdir()
{
    static std::once_flag once;
    std::call_once(once, [] {
        /* Memory-backed when the host has it: targets write a file per input. */
        const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
        g_autofree char *tmpl = g_build_filename(base, "yvor-fuzz-XXXXXX", nullptr);
        if (!g_mkdtemp(tmpl)) {
            yvor_fuzz_fail("cannot make a directory in %s", base);
        }
        tmpdir_path = tmpl;
        // Registered once the path is stored, so the handler exists only when there is a directory
        // to remove.
        atexit(remove_tmpdir);
    });
    return tmpdir_path.c_str();
}

void yvor_fuzz_write_file(const char *path, const void *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        yvor_fuzz_fail("cannot create %s: %s", path, strerror(errno));
    }
    const uint8_t *p = (const uint8_t *)data;
    // write may take fewer bytes than asked, so the loop advances by what was taken and retries
    // when a signal interrupts it.
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            yvor_fuzz_fail("cannot write %s: %s", path, strerror(errno));
        }
        p += n;
        size -= (size_t)n;
    }
    close(fd);
}

std::vector<uint8_t> yvor_fuzz_read_file(const char *path)
{
    gchar *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path, &contents, &len, nullptr)) {
        // The caller cannot tell an unreadable file from an empty one.
        return {};
    }
    std::vector<uint8_t> v(contents, contents + len);
    g_free(contents);
    return v;
}

void yvor_fuzz_init_library()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A process that already has a main loop keeps it.
        if (!yvor_get_aio_context()) {
            yvor_assert(yvor_init_main_loop(&error_abort) == 0);
        }
        bdrv_init();
        module_call_init(MODULE_INIT_YOM);
    });
}
