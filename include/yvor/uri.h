/*
 * URI references (RFC 3986): parsing into a record, printing, percent
 * escaping, resolution of a reference against a base, and the splitting of
 * a query into name/value parameters.
 *
 * Every text of a URI record belongs to the record (glib allocation).
 * Clearing a record frees its eight text fields; `port` and `cleanup` keep
 * their values, so raw mode set before a parse survives it.
 *
 * Thread: no shared state; records and parameter sets belong to the caller.
 */
#ifndef YVOR_URI_H
#define YVOR_URI_H

#include "yvor/osdep.h"

/* Bits of URI.cleanup. */
enum {
    /* Query and fragment may also hold { } | \ ^ [ ] ` */
    URI_CLEANUP_EXTRA_CHARS = 1,
    /* user, server, path and fragment are kept as written, escapes included. */
    URI_CLEANUP_RAW = 2,
};

typedef struct URI {
    char *scheme;
    char *opaque;     /* never set by the parser */
    char *authority;  /* never set by the parser */
    char *server;     /* host, unescaped; null when empty */
    char *user;       /* user information before '@', unescaped */
    int port;         /* 0 when none */
    char *path;       /* unescaped; null when empty */
    char *fragment;   /* unescaped */
    int cleanup;
    char *query;      /* as written, never unescaped */
} URI;

typedef struct QueryParam {
    char *name;
    char *value;      /* null when the parameter had no '=' */
    int ignore;       /* 0 as parsed; for the caller's use */
} QueryParam;

typedef struct QueryParams {
    int n;            /* parameters in use */
    int alloc;        /* capacity of p */
    QueryParam *p;
} QueryParams;

URI *uri_new(void);
/* Clears and frees; null allowed. */
void uri_free(URI *uri);
void uri_clean(URI *uri);

/* A new record, or null when str is null or does not parse. */
URI *uri_parse(const char *str);
URI *uri_parse_raw(const char *str, int raw);
/*
 * Parses into an existing record: 0 on success, 1 on a syntax error (the
 * record is left cleared), -1 for a null text. A URI whose unescaped user,
 * server, path or fragment would hold a NUL byte ("%00") does not parse.
 */
int uri_parse_into(URI *uri, const char *str);

/* New text of the record; null for a null record. */
char *uri_to_string(const URI *uri);

/*
 * Decodes the percent-escapes of the first len bytes of str (all of it when
 * len <= 0) into target (len + 1 bytes) or, when target is null, into a new
 * text. "%00" is copied as it stands, so the result never ends early.
 */
char *uri_string_unescape(const char *str, long len, char *target);
/* New text with unsafe bytes escaped as %XX; bytes in list are kept. */
char *uri_string_escape(const char *str, const char *list);

/* New text of the reference uri resolved against base, or null. */
char *uri_resolve(const char *uri, const char *base);
/* New text of a reference that leads from base to uri, or null. */
char *uri_resolve_relative(const char *uri, const char *base);

QueryParams *query_params_new(int init_alloc);
/* Never null: an empty set for a null or empty query. */
QueryParams *query_params_parse(const char *query);
void query_params_free(QueryParams *ps);

#endif /* YVOR_URI_H */
