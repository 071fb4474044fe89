/*
 * The JSON parser: one value from a complete token queue, by recursive
 * descent, optionally taking interpolation values from an argument list.
 */
#ifndef YAPI_YMP_JSON_PARSER_H
#define YAPI_YMP_JSON_PARSER_H

#include "yapi/ymp/json-streamer.h"
#include "yapi/ymp/yobject.h"
#include "yvor/error.h"

/* Parses one value; tokens behind it are discarded. The queue is consumed.
 * A null queue gives null without an error. ap may be null (directives then
 * give null without a message). Errors read "JSON parse error, ...". */
YObject *json_parser_parse_err(GQueue *tokens, va_list *ap, Error **errp);
YObject *json_parser_parse(GQueue *tokens, va_list *ap);

#endif /* YAPI_YMP_JSON_PARSER_H */
