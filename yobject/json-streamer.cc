/*
 * The JSON streamer: one message per complete top-level value.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/json-streamer.h"

// Cuts a stream of lexer tokens into messages. Fed text goes to the lexer, which calls back
// json_message_process_token; that queues a copy of the token, tracks open braces and brackets,
// and calls emit once they balance or the message has to be given up. The callback receives the
// queue and has to free it, or gets null for a message given up. Initialise before feeding, and
// destroy to release an unfinished message.
void json_message_free_token(JSONToken *token)
{
    g_free(token);
}

void json_message_free_tokens(GQueue *tokens)
{
    if (!tokens) {
        return;
    }
    // g_queue_free releases only the queue itself, so the tokens go first.
    while (!g_queue_is_empty(tokens)) {
        json_message_free_token(static_cast<JSONToken *>(g_queue_pop_head(tokens)));
    }
    g_queue_free(tokens);
}

static void json_message_process_token(JSONLexer *lexer, GString *input, int type, int x,
                                       int y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);
    GQueue *tokens;

    switch (type) {
    case JSON_LCURLY:
        parser->brace_count++;
        break;
    case JSON_RCURLY:
        parser->brace_count--;
        break;
    case JSON_LSQUARE:
        parser->bracket_count++;
        break;
    case JSON_RSQUARE:
        parser->bracket_count--;
        break;
    default:
        break;
    }

    // Struct and text share one block, so a single g_free releases both; the extra byte holds the
    // NUL.
    JSONToken *token = static_cast<JSONToken *>(g_malloc(sizeof(JSONToken) + input->len + 1));
    token->type = type;
    token->x = x;
    token->y = y;
    memcpy(token->str, input->str, input->len);
    token->str[input->len] = '\0';
    g_queue_push_tail(parser->tokens, token);
    parser->token_size += input->len;

    // Completeness is tested before the limits, so a token that closes a message is emitted even
    // when it passes one. A bare 5 leaves both counts at 0 and is a message by itself; a stray }
    // makes a count negative and is emitted at once for the parser to reject.
    if (type == JSON_ERROR) {
        goto out_emit_bad;
    } else if (parser->brace_count < 0 || parser->bracket_count < 0 ||
               (parser->brace_count == 0 && parser->bracket_count == 0)) {
        tokens = parser->tokens;
        goto out_emit;
    } else if (parser->token_size > JSON_MAX_MESSAGE_SIZE ||
               g_queue_get_length(parser->tokens) > JSON_MAX_MESSAGE_TOKENS ||
               parser->bracket_count + parser->brace_count > JSON_MAX_NESTING) {
        /* Too large or nested too deeply: the parser's recursion is bounded
         * by these limits. */
        goto out_emit_bad;
    }
    return;

out_emit_bad:
    json_message_free_tokens(parser->tokens);
    tokens = nullptr;
out_emit:
    parser->brace_count = 0;
    parser->bracket_count = 0;
    // A fresh queue is in place before emit runs, because the old one now belongs to the callback
    // or is already freed.
    parser->tokens = g_queue_new();
    parser->emit(parser, tokens);
    parser->token_size = 0;
}

void json_message_parser_init(JSONMessageParser *parser, JSONMessageEmitter func)
{
    parser->emit = func;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->tokens = g_queue_new();
    parser->token_size = 0;
    json_lexer_init(&parser->lexer, json_message_process_token);
}

int json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size)
{
    return json_lexer_feed(&parser->lexer, buffer, size);
}

int json_message_parser_flush(JSONMessageParser *parser)
{
    return json_lexer_flush(&parser->lexer);
}

bool json_message_parser_pending(const JSONMessageParser *parser)
{
    return !g_queue_is_empty(parser->tokens);
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_message_free_tokens(parser->tokens);
    parser->tokens = nullptr;
}
