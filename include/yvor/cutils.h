/*
 * String, number and text utilities.
 *
 * Number conversions are strict where the C runtime is lenient: a result is
 * 0 on success or a negated errno value (-EINVAL, -ERANGE), and the text is
 * always read in the C locale, whatever locale the host has set. Unsigned
 * conversions refuse negative text (-ERANGE) instead of wrapping it.
 *
 * Thread: every function is stateless and safe for concurrent use, except
 * yvor_ether_ntoa (one shared buffer) and parse_debug_env (environment).
 */
#ifndef YVOR_CUTILS_H
#define YVOR_CUTILS_H

#include "yvor/osdep.h"

#include <clocale>
#include <ctime>

#include "yvor/error.h"

/* The C locale, made once; for the runtime's *_l conversions. */
locale_t yvor_c_locale(void);

/*
 * Inside a function body: switches the calling thread to the C locale for
 * printf-style formatting of numbers, and back when the scope ends.
 */
struct YvorCLocaleScope {
    locale_t saved;
    YvorCLocaleScope() : saved(uselocale(yvor_c_locale())) {}
    ~YvorCLocaleScope() { uselocale(saved); }
    YvorCLocaleScope(const YvorCLocaleScope &) = delete;
    YvorCLocaleScope &operator=(const YvorCLocaleScope &) = delete;
};

/*
 * Strict integer conversion.
 *
 * base goes to the runtime's conversion unchanged (0 detects "0x" as
 * hexadecimal and a leading zero as octal); leading white space and an
 * optional sign are accepted. With endptr, *endptr is set after the digits
 * and trailing text is allowed; without it, trailing text gives -EINVAL.
 * No digits give -EINVAL, a null nptr gives -EINVAL (with *endptr null and
 * *result untouched). Out of range gives -ERANGE with the nearest limit in
 * *result; for the unsigned forms negative text (other than zero) gives
 * -ERANGE with 0 in *result. "long" is the host's long.
 */
int yvor_strtoi(const char *nptr, const char **endptr, int base, int *result);
int yvor_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result);
int yvor_strtol(const char *nptr, const char **endptr, int base, long *result);
int yvor_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result);
int yvor_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result);
int yvor_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result);

/*
 * Unsigned 64-bit conversion. A null s gives *value 0, *endptr null and
 * -EINVAL; no digits give -EINVAL; text whose first non-blank character is
 * '-' gives *value 0 and -ERANGE; overflow gives all ones and -ERANGE.
 * Trailing text is allowed; *endptr points after the digits.
 */
int parse_uint(const char *s, uint64_t *value, const char **endptr, int base);
/* As parse_uint, but text after the number gives *value 0 and -EINVAL. */
int parse_uint_full(const char *s, uint64_t *value, int base);

/* A non-negative base-10 number that fills the whole text, else -1. */
int yvor_parse_fd(const char *param);

/*
 * Byte sizes: a (possibly fractional) number with an optional suffix
 * B, K, M, G, T, P or E (either case). yvor_strtosz reads a bare number as
 * bytes with a unit of 1024, yvor_strtosz_MiB as mebibytes,
 * yvor_strtosz_metric as bytes with a unit of 1000. A fraction of a byte
 * gives -EINVAL, a negative value or one of 2^64 or more gives -ERANGE.
 * With end, *end is set after what was read (also on failure); without it,
 * text left over gives -EINVAL. *result is written only on success.
 */
int yvor_strtosz(const char *nptr, const char **end, uint64_t *result);
int yvor_strtosz_MiB(const char *nptr, const char **end, uint64_t *result);
int yvor_strtosz_metric(const char *nptr, const char **end, uint64_t *result);
/* The multiplier of a suffix letter, or -1 for any other character. */
int64_t suffix_mul(char suffix, int64_t unit);
/* "%0.3g %sB" with binary prefixes ("1.5 KiB", "999 B"). Caller frees. */
char *size_to_str(uint64_t val);

/* Bounded text. */
/* Copies at most buf_size - 1 bytes and terminates; nothing if buf_size <= 0. */
void pstrcpy(char *buf, int buf_size, const char *str);
/* Appends as pstrcpy into the space after the current text; returns buf. */
char *pstrcat(char *buf, int buf_size, const char *s);
/* Fills buf_size bytes: str's first bytes, then pad; no terminator. */
void strpadcpy(char *buf, int buf_size, const char *str, char pad);
/* True when str begins with val; *ptr (if given) then points after it. */
bool strstart(const char *str, const char *val, const char **ptr);
/* As strstart, ignoring ASCII case. */
bool stristart(const char *str, const char *val, const char **ptr);
/* The length of s, at most max_len (0 for a non-positive max_len). */
int yvor_strnlen(const char *s, int max_len);
/* Splits *input at the first byte of delim (see strsep(3)). */
char *yvor_strsep(char **input, const char *delim);

/* Seconds since the epoch of a broken-down UTC time. */
time_t mktimegm(const struct tm *tm);
/* Flushes a file descriptor's data to the medium; 0 or -1 with errno. */
int yvor_fdatasync(int fd);

/* Small unsigned LEB128 numbers (n <= 0x3fff). */
int uleb128_encode_small(uint8_t *out, uint32_t n);
int uleb128_decode_small(const uint8_t *in, uint32_t *n);

/*
 * The environment variable name as a base-10 number in [0, max]; initial
 * when it is unset or has no digits, or (with a warning) out of range.
 */
int parse_debug_env(const char *name, int max, int initial);

typedef struct MACAddr {
    uint8_t a[6];
} MACAddr;

/* "xx:xx:xx:xx:xx:xx" in a static buffer that each call overwrites. */
const char *yvor_ether_ntoa(const MACAddr *mac);

/*
 * Decodes one code point of modified UTF-8 from at most n bytes of s; *end
 * is set after what was consumed. Returns the code point, or -1 for an
 * invalid, overlong, surrogate, noncharacter or truncated sequence and for
 * an empty or NUL-led input. The bytes C0 80 give 0.
 */
int mod_utf8_codepoint(const char *s, size_t n, const char **end);

/*
 * Strict base64 decoding. in_len of SIZE_MAX means input is NUL-terminated;
 * otherwise input[in_len] must be NUL and no NUL may occur before it. Only
 * the base64 alphabet, '=' and '\n' are allowed. Returns new memory (caller
 * frees with g_free) and its length in *out_len, or null with errp set.
 */
uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp);

#endif /* YVOR_CUTILS_H */
