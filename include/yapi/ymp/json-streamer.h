/*
 * The JSON streamer: collects the lexer's tokens until a top-level value is
 * complete and hands the token queue on. It rejects (passes null for) a
 * message that holds a lexical error, more than JSON_MAX_MESSAGE_SIZE bytes
 * of token text, more than JSON_MAX_MESSAGE_TOKENS tokens, or more than
 * JSON_MAX_NESTING open braces and brackets, so the parser's recursion and
 * memory are bounded by these limits.
 *
 * Thread: a streamer belongs to one caller at a time.
 */
#ifndef YAPI_YMP_JSON_STREAMER_H
#define YAPI_YMP_JSON_STREAMER_H

#include "yapi/ymp/json-lexer.h"

#define JSON_MAX_MESSAGE_SIZE (64ull << 20)
#define JSON_MAX_MESSAGE_TOKENS 0x200000u
#define JSON_MAX_NESTING 1024

typedef struct JSONToken {
    int type;
    int x;
    int y;
    char str[]; /* NUL-terminated text, same allocation */
} JSONToken;

typedef struct JSONMessageParser JSONMessageParser;
/* Receives a complete message (a GQueue of JSONToken, owned by the callee
 * and freed with json_message_free_tokens) or null for a rejected one. */
typedef void (*JSONMessageEmitter)(JSONMessageParser *parser, GQueue *tokens);

struct JSONMessageParser {
    JSONMessageEmitter emit;
    JSONLexer lexer;
    int brace_count;
    int bracket_count;
    GQueue *tokens;
    uint64_t token_size;
};

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmitter func);
int json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size);
int json_message_parser_flush(JSONMessageParser *parser);
/* Frees the tokens of an unfinished message too. */
void json_message_parser_destroy(JSONMessageParser *parser);

/* True while a message is open (tokens collected but not yet handed on). */
bool json_message_parser_pending(const JSONMessageParser *parser);

void json_message_free_token(JSONToken *token);
/* Frees the tokens and the queue; null does nothing. */
void json_message_free_tokens(GQueue *tokens);

#endif /* YAPI_YMP_JSON_STREAMER_H */
