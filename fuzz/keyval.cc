/*
 * The key-value option parser ("a.b=1,l.0=x"), with and without an implied
 * first key, and the dictionary it gives through the crumpling and
 * flattening helpers.
 */
#include "fuzz/fuzz.h"

#include "block/yobject-util.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/keyval.h"

namespace {

void keyval_run(const uint8_t *data, size_t size)
{
    const std::string text = yvor_fuzz_text(data, size);
    for (const char *implied : {(const char *)nullptr, "driver"}) {
        Error *err = nullptr;
        YDict *dict = keyval_parse(text.c_str(), implied, &err);
        if (!dict != !!err) {
            yvor_fuzz_fail("keyval_parse gave %s and %s", dict ? "a result" : "no result",
                           err ? "an error" : "no error");
        }
        error_free(err);
        if (dict) {
            yvor_fuzz_flatten_crumple(dict);
            yobject_decref(dict);
        }
    }
}

const YvorFuzzTarget keyval_target = {
    .name = "keyval",
    .init = nullptr,
    .run = keyval_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(keyval_target);
