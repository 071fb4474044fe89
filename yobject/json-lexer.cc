/*
 * The JSON lexer.
 *
 * One table entry per (state, byte) holds either the next state or, from
 * JSON_MIN up, the kind of the token that the byte finishes. An entry equal
 * to its row's entry for byte 0 is a lookahead: the byte does not belong to
 * the finished token and is looked at again from IN_START. Unlisted entries
 * are IN_ERROR. The table is built at compile time from the rules below.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/json-lexer.h"

#include <array>

// Cuts a stream of bytes into JSON tokens and hands each one to an emitter callback. A builder
// fills the transition table at compile time, and the feeding code follows it one byte at a time.
// State, partial token text and position live in the JSONLexer, so a token may span several feed
// calls. The order is init, any number of feeds, a flush to end the last token, then destroy.
enum json_lexer_state {
    IN_ERROR = 0,
    IN_DQ_UCODE3,
    IN_DQ_UCODE2,
    IN_DQ_UCODE1,
    IN_DQ_UCODE0,
    IN_DQ_STRING_ESCAPE,
    IN_DQ_STRING,
    IN_SQ_UCODE3,
    IN_SQ_UCODE2,
    IN_SQ_UCODE1,
    IN_SQ_UCODE0,
    IN_SQ_STRING_ESCAPE,
    IN_SQ_STRING,
    IN_ZERO,
    IN_DIGITS,
    IN_DIGIT,
    IN_EXP_E,
    IN_MANTISSA,
    IN_MANTISSA_DIGITS,
    IN_NONZERO_NUMBER,
    IN_NEG_NONZERO_NUMBER,
    IN_KEYWORD,
    IN_ESCAPE,
    IN_ESCAPE_L,
    IN_ESCAPE_LL,
    IN_ESCAPE_I,
    IN_ESCAPE_I6,
    IN_ESCAPE_I64,
    IN_WHITESPACE,
    IN_START,
    IN_STATE_COUNT,
};

// States and token kinds share one table entry, so their ranges must not overlap.
static_assert(IN_START == 29 && (int)IN_STATE_COUNT < (int)JSON_MIN,
              "token kinds lie above every lexer state");

using LexerTable = std::array<std::array<uint8_t, 256>, IN_STATE_COUNT>;

namespace {

struct TableBuilder {
    // Zero initialisation makes IN_ERROR, which is 0, the default of each entry that no rule sets.
    LexerTable t{};

    // A later call overwrites an earlier one, so in the rules below the broad ranges come first
    // and the exceptions after them.
    constexpr void set(int state, int from, int to, int next)
    {
        for (int c = from; c <= to; c++) {
            t[state][c] = (uint8_t)next;
        }
    }
    constexpr void set(int state, int c, int next) { set(state, c, c, next); }
    constexpr void set_str(int state, const char *chars, int next)
    {
        for (; *chars; chars++) {
            set(state, (unsigned char)*chars, next);
        }
    }
    constexpr void digits(int state, int next) { set(state, '0', '9', next); }
    constexpr void hex(int state, int next)
    {
        digits(state, next);
        set(state, 'a', 'f', next);
        set(state, 'A', 'F', next);
    }
    /* A row that ends its token on every ASCII byte not listed later. */
    constexpr void lookahead(int state, int token) { set(state, 0x00, 0x7F, token); }

    // Fills the states of one quoting style. The body takes the bytes 0x01 to 0xBF and 0xC2 to
    // 0xF4, so 0x00, 0xC0, 0xC1 and anything from 0xF5 up is an error. The quote and the backslash
    // are set afterwards because they lie inside the first range.
    constexpr void string_rows(int str, int esc, int u0, int u1, int u2, int u3,
                               int quote)
    {
        set(str, 0x01, 0xBF, str);
        set(str, 0xC2, 0xF4, str);
        set(str, quote, JSON_STRING);
        set(str, '\\', esc);
        set_str(esc, "\"'/\\bfnrt", str);
        set(esc, 'u', u0);
        hex(u0, u1);
        hex(u1, u2);
        hex(u2, u3);
        hex(u3, str);
    }

    constexpr LexerTable build()
    {
        string_rows(IN_DQ_STRING, IN_DQ_STRING_ESCAPE, IN_DQ_UCODE0, IN_DQ_UCODE1,
                    IN_DQ_UCODE2, IN_DQ_UCODE3, '"');
        string_rows(IN_SQ_STRING, IN_SQ_STRING_ESCAPE, IN_SQ_UCODE0, IN_SQ_UCODE1,
                    IN_SQ_UCODE2, IN_SQ_UCODE3, '\'');

        lookahead(IN_ZERO, JSON_INTEGER);
        // A number may not continue with a digit after a leading zero, so "01" is an error rather
        // than two tokens.
        digits(IN_ZERO, IN_ERROR);
        set(IN_ZERO, '.', IN_MANTISSA);

        lookahead(IN_DIGITS, JSON_FLOAT);
        digits(IN_DIGITS, IN_DIGITS);
        // After an exponent sign at least one digit is required; "1e+" followed by anything else
        // is an error.
        digits(IN_DIGIT, IN_DIGITS);
        set_str(IN_EXP_E, "+-", IN_DIGIT);
        digits(IN_EXP_E, IN_DIGITS);

        // A digit must follow the dot. "1.5e3" runs through IN_NONZERO_NUMBER, IN_MANTISSA,
        // IN_MANTISSA_DIGITS, IN_EXP_E and IN_DIGITS, and the next ASCII byte that is not a digit
        // ends it as JSON_FLOAT.
        digits(IN_MANTISSA, IN_MANTISSA_DIGITS);
        lookahead(IN_MANTISSA_DIGITS, JSON_FLOAT);
        digits(IN_MANTISSA_DIGITS, IN_MANTISSA_DIGITS);
        set_str(IN_MANTISSA_DIGITS, "eE", IN_EXP_E);

        lookahead(IN_NONZERO_NUMBER, JSON_INTEGER);
        digits(IN_NONZERO_NUMBER, IN_NONZERO_NUMBER);
        set(IN_NONZERO_NUMBER, '.', IN_MANTISSA);
        set_str(IN_NONZERO_NUMBER, "eE", IN_EXP_E);

        set(IN_NEG_NONZERO_NUMBER, '0', IN_ZERO);
        set(IN_NEG_NONZERO_NUMBER, '1', '9', IN_NONZERO_NUMBER);

        // Any run of lower-case letters is a single keyword token; its spelling is not checked
        // here.
        lookahead(IN_KEYWORD, JSON_KEYWORD);
        set(IN_KEYWORD, 'a', 'z', IN_KEYWORD);

        // These sequences are complete at their last letter and need no lookahead. "%lld" passes
        // IN_ESCAPE_L and IN_ESCAPE_LL before its d finishes the token.
        set_str(IN_ESCAPE, "dipsuf", JSON_ESCAPE);
        set(IN_ESCAPE, 'l', IN_ESCAPE_L);
        set(IN_ESCAPE, 'I', IN_ESCAPE_I);
        set_str(IN_ESCAPE_L, "du", JSON_ESCAPE);
        set(IN_ESCAPE_L, 'l', IN_ESCAPE_LL);
        set_str(IN_ESCAPE_LL, "du", JSON_ESCAPE);
        set(IN_ESCAPE_I, '6', IN_ESCAPE_I6);
        set(IN_ESCAPE_I6, '4', IN_ESCAPE_I64);
        set_str(IN_ESCAPE_I64, "du", JSON_ESCAPE);

        lookahead(IN_WHITESPACE, JSON_SKIP);
        set_str(IN_WHITESPACE, " \t\r\n", IN_WHITESPACE);

        set_str(IN_START, " \t\r\n", IN_WHITESPACE);
        set(IN_START, '"', IN_DQ_STRING);
        set(IN_START, '\'', IN_SQ_STRING);
        set(IN_START, '%', IN_ESCAPE);
        set(IN_START, '-', IN_NEG_NONZERO_NUMBER);
        set(IN_START, '0', IN_ZERO);
        set(IN_START, '1', '9', IN_NONZERO_NUMBER);
        set(IN_START, 'a', 'z', IN_KEYWORD);
        set(IN_START, '{', JSON_LCURLY);
        set(IN_START, '}', JSON_RCURLY);
        set(IN_START, '[', JSON_LSQUARE);
        set(IN_START, ']', JSON_RSQUARE);
        set(IN_START, ',', JSON_COMMA);
        set(IN_START, ':', JSON_COLON);
        return t;
    }
};

} // namespace

static constexpr LexerTable json_lexer = TableBuilder{}.build();

// Allocates the token buffer, so each init needs a matching destroy.
void json_lexer_init(JSONLexer *lexer, JSONLexerEmitter func)
{
    lexer->emit = func;
    lexer->state = IN_START;
    lexer->token = g_string_sized_new(3);
    lexer->x = lexer->y = 0;
}

static void json_lexer_feed_char(JSONLexer *lexer, char ch, bool flush)
{
    uint8_t byte = (uint8_t)ch;
    bool char_consumed;

    // The position moves once per byte, before the table is consulted. A token ended by lookahead
    // is therefore reported at the position of the byte after it.
    if (ch == '\n') {
        lexer->x = 0;
        lexer->y++;
    } else {
        lexer->x++;
    }

    // Runs at most twice per byte. For "12," the comma first ends the integer without being
    // consumed, then is taken from IN_START as its own token.
    do {
        yvor_assert(lexer->state >= 0 && lexer->state < IN_STATE_COUNT);
        int new_state = json_lexer[lexer->state][byte];
        // Where a row's entry for byte 0 is IN_ERROR, a bad byte also counts as not consumed and
        // is left out of the reported text.
        char_consumed = new_state != json_lexer[lexer->state][0];
        if (char_consumed) {
            g_string_append_c(lexer->token, ch);
        }

        switch (new_state) {
        case JSON_LCURLY:
        case JSON_RCURLY:
        case JSON_LSQUARE:
        case JSON_RSQUARE:
        case JSON_COLON:
        case JSON_COMMA:
        case JSON_INTEGER:
        case JSON_FLOAT:
        case JSON_KEYWORD:
        case JSON_STRING:
        case JSON_ESCAPE:
            lexer->emit(lexer, lexer->token, new_state, lexer->x, lexer->y);
            [[fallthrough]];
        case JSON_SKIP:
            // Whitespace enters here without being emitted. The text is cleared only after the
            // emitter has returned.
            g_string_truncate(lexer->token, 0);
            new_state = IN_START;
            break;
        case IN_ERROR:
            /* The byte is not looked at again. */
            lexer->emit(lexer, lexer->token, JSON_ERROR, lexer->x, lexer->y);
            g_string_truncate(lexer->token, 0);
            lexer->state = IN_START;
            return;
        default:
            break;
        }
        lexer->state = new_state;
    } while (!char_consumed && !flush);

    /* An oversized token goes out with the state as its kind, which the
     * streamer keeps and no parser rule accepts. */
    if (lexer->token->len > JSON_MAX_TOKEN_SIZE) {
        // The length is tested after each byte, so the buffer passes the limit by one byte at
        // most. The rest of the long token is then lexed as fresh input.
        lexer->emit(lexer, lexer->token, lexer->state, lexer->x, lexer->y);
        g_string_truncate(lexer->token, 0);
        lexer->state = IN_START;
    }
}

// The result is 0 even for bad input; errors reach the caller as JSON_ERROR tokens through the
// emitter.
int json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        json_lexer_feed_char(lexer, buffer[i], false);
    }
    return 0;
}

int json_lexer_flush(JSONLexer *lexer)
{
    if (lexer->state != IN_START) {
        // The zero byte acts as an end mark: a pending "12" comes out as JSON_INTEGER, an unclosed
        // string as JSON_ERROR. The flush flag stops the loop after one pass, since looking at the
        // zero byte again from IN_START would report an error. The state is IN_START afterwards in
        // either case.
        json_lexer_feed_char(lexer, 0, true);
    }
    return 0;
}

// The lexer has to go through init again before it can be fed, as its buffer is gone.
void json_lexer_destroy(JSONLexer *lexer)
{
    g_string_free(lexer->token, TRUE);
    lexer->token = nullptr;
}
