/*
 * libFuzzer entry points over the one target table linked into the program.
 *
 * With YVOR_FUZZ_WRITE_SEEDS=DIR in the environment the program writes the
 * target's own seed inputs into DIR and exits instead of fuzzing.
 */
#include "fuzz/fuzz.h"

static const YvorFuzzTarget *target;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (yvor_fuzz_targets().size() != 1) {
        yvor_fuzz_fail("%zu targets linked, expected one", yvor_fuzz_targets().size());
    }
    target = yvor_fuzz_targets()[0];
    if (target->init) {
        target->init();
    }
    const char *seeds = getenv("YVOR_FUZZ_WRITE_SEEDS");
    if (seeds) {
        if (!target->write_seeds) {
            yvor_fuzz_fail("target %s makes no seeds", target->name);
        }
        g_mkdir_with_parents(seeds, 0755);
        target->write_seeds(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    target->run(data, size);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed)
{
    if (target->mutate) {
        return target->mutate(data, size, max_size, seed);
    }
    return yvor_fuzz_mutate_bytes(data, size, max_size);
}
