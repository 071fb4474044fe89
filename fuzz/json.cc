/*
 * The JSON reader: one text through the parser, and what it returns through
 * both writers, a second read of the compact form, and the dictionary
 * flattening and crumpling that option handling applies to parsed values.
 * Also the same bytes through the streamer in pieces, as a channel feeds it.
 */
#include "fuzz/fuzz.h"

#include "block/yobject-util.h"
#include "yapi/ymp/json-parser.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yvor/error.h"

namespace {

void drop_message(JSONMessageParser *, GQueue *tokens)
{
    /* The parser consumes the queue; a rejected message comes as null. */
    YObject *obj = json_parser_parse(tokens, nullptr);
    yobject_decref(obj);
}

void json_run(const uint8_t *data, size_t size)
{
    const std::string text = yvor_fuzz_text(data, size);
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    error_free(err);
    if (obj) {
        YString *compact = yobject_to_json(obj);
        YString *pretty = yobject_to_json_pretty(obj);
        err = nullptr;
        YObject *again = yobject_from_json(ystring_get_str(compact), &err);
        error_free(err);
        yobject_decref(again);
        yobject_decref(compact);
        yobject_decref(pretty);

        YDict *dict = yobject_to<YDict>(obj);
        if (dict) {
            yvor_fuzz_flatten_crumple(dict);
        }
        yobject_decref(obj);
    }

    /* The streamer, fed in pieces of up to 7 bytes, embedded NULs included. */
    JSONMessageParser parser;
    json_message_parser_init(&parser, drop_message);
    for (size_t off = 0; off < size; off += 7) {
        json_message_parser_feed(&parser, (const char *)data + off, MIN(size - off, (size_t)7));
    }
    json_message_parser_flush(&parser);
    json_message_parser_destroy(&parser);
}

const YvorFuzzTarget json_target = {
    .name = "json",
    .init = nullptr,
    .run = json_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(json_target);
