/*
 * Option-list text ("a=1,b=x,,y,noflag,id=n"): parsed into a list with typed
 * options, into one that takes any name, into a merging list with an implied
 * option, and into the qcow2 creation options merged with those of the file
 * protocol, then read back through the typed getters and turned into a
 * dictionary and back. The typed value parsers get the text directly.
 */
#include "fuzz/fuzz.h"

#include "block/block.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/option.h"

namespace {

YvorOptsList typed_opts = {
    .name = "fuzz-typed",
    .desc = {
        {.name = "s", .type = YVOR_OPT_STRING},
        {.name = "str", .type = YVOR_OPT_STRING, .def_value_str = "dflt"},
        {.name = "b", .type = YVOR_OPT_BOOL},
        {.name = "bool", .type = YVOR_OPT_BOOL, .def_value_str = "on"},
        {.name = "n", .type = YVOR_OPT_NUMBER},
        {.name = "number", .type = YVOR_OPT_NUMBER, .def_value_str = "42"},
        {.name = "z", .type = YVOR_OPT_SIZE},
        {.name = "size", .type = YVOR_OPT_SIZE, .def_value_str = "1M"},
        {},
    },
};

YvorOptsList any_opts = {
    .name = "fuzz-any",
    .desc = {
        {},
    },
};

YvorOptsList merged_opts = {
    .name = "fuzz-merge",
    .implied_opt_name = "s",
    .merge_lists = true,
    .desc = {
        {.name = "s", .type = YVOR_OPT_STRING},
        {.name = "b", .type = YVOR_OPT_BOOL},
        {.name = "z", .type = YVOR_OPT_SIZE},
        {},
    },
};

YvorOptsList *create_opts;

void opts_init()
{
    yvor_fuzz_init_library();
    const BlockDriver *qcow2 = bdrv_find_format("qcow2");
    const BlockDriver *file = bdrv_find_protocol("x", true, nullptr);
    yvor_assert(qcow2 && file);
    create_opts = yvor_opts_append(nullptr, qcow2->create_opts);
    create_opts = yvor_opts_append(create_opts, file->create_opts);
}

/* Every typed getter over the set's list, with and without defaults. */
void read_typed(YvorOpts *opts)
{
    for (const YvorOptDesc *d = opts->list->desc; d->name; d++) {
        (void)yvor_opt_get(opts, d->name);
        switch (d->type) {
        case YVOR_OPT_BOOL:
            (void)yvor_opt_get_bool(opts, d->name, false);
            break;
        case YVOR_OPT_NUMBER:
            (void)yvor_opt_get_number(opts, d->name, 7);
            break;
        case YVOR_OPT_SIZE:
            (void)yvor_opt_get_size(opts, d->name, 7);
            break;
        case YVOR_OPT_STRING:
            break;
        }
    }
}

void parse_into(YvorOptsList *list, const char *text, bool abbrev, bool typed)
{
    Error *err = nullptr;
    YvorOpts *opts = yvor_opts_parse(list, text, abbrev, &err);
    if (!opts != !!err) {
        yvor_fuzz_fail("yvor_opts_parse gave %s and %s", opts ? "a set" : "no set",
                       err ? "an error" : "no error");
    }
    error_free(err);
    if (!opts) {
        return;
    }
    if (typed) {
        read_typed(opts);
    }
    (void)yvor_opt_has_help_opt(opts);
    YDict *dict = yvor_opts_to_ydict(opts, nullptr);
    yvor_opts_del(opts);

    /* The dictionary goes back into the same list, as the open code does. */
    err = nullptr;
    opts = yvor_opts_from_ydict(list, dict, &err);
    error_free(err);
    if (opts && typed) {
        read_typed(opts);
    }
    yvor_opts_del(opts);
    yobject_decref(dict);
}

void opts_run(const uint8_t *data, size_t size)
{
    const std::string text = yvor_fuzz_text(data, size);
    const bool abbrev = size && (data[0] & 1);
    /* A leading bare value needs a list that names what it stands for. */
    parse_into(&typed_opts, text.c_str(), false, true);
    parse_into(&any_opts, text.c_str(), false, false);
    parse_into(&merged_opts, text.c_str(), abbrev, true);
    parse_into(create_opts, text.c_str(), false, true);
    /* A merging list keeps nothing between inputs. */
    yvor_opts_reset(&merged_opts);

    (void)is_valid_option_list(text.c_str());
    (void)has_help_option(text.c_str());

    Error *err = nullptr;
    bool b;
    uint64_t u;
    parse_option_bool("fuzz", text.c_str(), &b, &err);
    error_free(err);
    err = nullptr;
    parse_option_number("fuzz", text.c_str(), &u, &err);
    error_free(err);
    err = nullptr;
    parse_option_size("fuzz", text.c_str(), &u, &err);
    error_free(err);
}

const YvorFuzzTarget opts_target = {
    .name = "opts",
    .init = opts_init,
    .run = opts_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(opts_target);
