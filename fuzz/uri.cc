/*
 * URI references: parsing (plain and raw), printing and parsing the print
 * again, query splitting, unescaping, and resolution against a base. The
 * input's first line is the base, the rest the reference.
 */
#include "fuzz/fuzz.h"

#include "yvor/uri.h"

namespace {

void parse_and_print(const char *text, int raw)
{
    URI *uri = uri_parse_raw(text, raw);
    if (!uri) {
        return;
    }
    char *printed = uri_to_string(uri);
    if (!printed) {
        yvor_fuzz_fail("a parsed URI did not print");
    }
    URI *again = uri_parse_raw(printed, raw);
    uri_free(again);
    g_free(printed);
    if (uri->query) {
        QueryParams *qp = query_params_parse(uri->query);
        query_params_free(qp);
    }
    uri_free(uri);
}

void uri_run(const uint8_t *data, size_t size)
{
    const std::string text = yvor_fuzz_text(data, size);
    parse_and_print(text.c_str(), 0);
    parse_and_print(text.c_str(), 1);

    QueryParams *qp = query_params_parse(text.c_str());
    query_params_free(qp);
    g_free(uri_string_unescape(text.c_str(), -1, nullptr));
    g_free(uri_string_unescape(text.c_str(), (long)(text.size() / 2), nullptr));
    g_free(uri_string_escape(text.c_str(), "/:@"));

    const size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        const std::string base = text.substr(0, nl), ref = text.substr(nl + 1);
        g_free(uri_resolve(ref.c_str(), base.c_str()));
        g_free(uri_resolve_relative(ref.c_str(), base.c_str()));
    }
}

const YvorFuzzTarget uri_target = {
    .name = "uri",
    .init = nullptr,
    .run = uri_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(uri_target);
