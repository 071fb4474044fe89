/*
 * The JSON lexer: a transition table over (state, byte) that cuts the input
 * into tokens and hands each to its emitter. It also accepts single-quoted
 * strings and "%d"-style interpolation directives.
 *
 * Thread: a lexer belongs to one caller at a time.
 */
#ifndef YAPI_YMP_JSON_LEXER_H
#define YAPI_YMP_JSON_LEXER_H

#include "yvor/osdep.h"

typedef enum JSONTokenType {
    JSON_MIN = 100,
    JSON_LCURLY = 100,
    JSON_RCURLY = 101,
    JSON_LSQUARE = 102,
    JSON_RSQUARE = 103,
    JSON_COLON = 104,
    JSON_COMMA = 105,
    JSON_INTEGER = 106,
    JSON_FLOAT = 107,
    JSON_KEYWORD = 108,
    JSON_STRING = 109,
    JSON_ESCAPE = 110, /* an interpolation directive */
    JSON_SKIP = 111,   /* white space, never passed on */
    JSON_ERROR = 112,
} JSONTokenType;

/* The largest token text; a longer one is emitted with the lexer state as
 * its kind, which no parser rule accepts. */
#define JSON_MAX_TOKEN_SIZE (64u << 20)

typedef struct JSONLexer JSONLexer;
/* Receives each finished token; token is the lexer's buffer, valid for the
 * call only. */
typedef void (*JSONLexerEmitter)(JSONLexer *lexer, GString *token, int type, int x,
                                 int y);

struct JSONLexer {
    JSONLexerEmitter emit;
    int state;
    GString *token;
    int x; /* column: characters since the last line feed */
    int y; /* line: line feeds seen */
};

void json_lexer_init(JSONLexer *lexer, JSONLexerEmitter func);
/* Steps through every byte, NUL bytes included. Returns 0. */
int json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size);
/* Finishes a pending number, keyword or white space; an open string or
 * directive becomes JSON_ERROR. Returns 0. */
int json_lexer_flush(JSONLexer *lexer);
void json_lexer_destroy(JSONLexer *lexer);

#endif /* YAPI_YMP_JSON_LEXER_H */
