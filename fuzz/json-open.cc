/*
 * The "json:" pseudo-filename of the open: the text after the prefix is
 * parsed, flattened and handed to the node graph as options. The open is
 * read-only (options given directly win over those of the name) and runs
 * in an empty private directory, so that relative names find nothing.
 */
#include "fuzz/fuzz.h"

#include <unistd.h>

#include "block/block.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"

namespace {

void json_open_init()
{
    yvor_fuzz_init_library();
    const std::string dir = std::string(yvor_fuzz_tmpdir()) + "/json-open";
    g_mkdir_with_parents(dir.c_str(), 0700);
    if (chdir(dir.c_str()) != 0) {
        yvor_fuzz_fail("cannot enter %s", dir.c_str());
    }
    /* A temporary overlay ("snapshot": true) goes here too. */
    setenv("TMPDIR", dir.c_str(), 1);
}

void json_open_run(const uint8_t *data, size_t size)
{
    const std::string name = "json:" + yvor_fuzz_text(data, size);
    YDict *options = ydict_new();
    ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(name.c_str(), nullptr, options, 0, &err);
    if (!bs != !!err) {
        yvor_fuzz_fail("bdrv_open gave %s and %s", bs ? "a node" : "no node",
                       err ? "an error" : "no error");
    }
    error_free(err);
    if (bs) {
        bdrv_unref(bs);
    }
}

const YvorFuzzTarget json_open_target = {
    .name = "json-open",
    .init = json_open_init,
    .run = json_open_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(json_open_target);
