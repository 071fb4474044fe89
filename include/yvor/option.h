/*
 * Option lists: declared options given as text of comma-separated
 * name=value pairs.
 *
 * A YvorOptsList declares the options of a driver or configuration group: a
 * table of YvorOptDesc entries (ending with a null name) with type, help and
 * default text. A list whose table is empty accepts options of any name. An
 * option set (YvorOpts) is made in a list and holds occurrences (YvorOpt) in
 * the order they were set; a name may occur several times, and readers take
 * the last occurrence.
 *
 * Option text: "a=1,b=x,,y" sets a to "1" and b to "x,y" (a doubled comma
 * stands for one comma); a bare "flag" sets flag to "on" and "noflag" sets
 * flag to "off"; "id=name" names the set. A name keeps at most
 * YVOR_OPT_NAME_MAX - 1 bytes and a value (or id) YVOR_OPT_VALUE_MAX - 1;
 * longer ones are refused with an error.
 *
 * Declaring a list (the queue of sets starts empty when zero-filled):
 *
 *     static YvorOptsList raw_create_opts = {
 *         .name = "raw-create-opts",
 *         .desc = {
 *             {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
 *             {}, // end of table
 *         },
 *     };
 *
 * Thread: lists and sets are plain data of the host's thread; statically
 * declared lists are shared by every caller without a lock.
 */
#ifndef YVOR_OPTION_H
#define YVOR_OPTION_H

#include "yvor/osdep.h"

#include "yvor/error.h"
#include "yvor/queue.h"

typedef struct YDict YDict;

/* Buffer sizes of option text parsing: the limits plus the terminator. */
#define YVOR_OPT_NAME_MAX 128
#define YVOR_OPT_VALUE_MAX 1024

/* Room for the option table of one list, terminator included. The largest
 * static list holds about two dozen options and a merged list the options
 * of a format plus those of its protocol. */
#define YVOR_OPTS_DESC_MAX 64

typedef enum YvorOptType {
    YVOR_OPT_STRING = 0, /* no parsing */
    YVOR_OPT_BOOL = 1,   /* "on" or "off" */
    YVOR_OPT_NUMBER = 2, /* unsigned 64-bit */
    YVOR_OPT_SIZE = 3,   /* unsigned 64-bit byte count with suffixes */
} YvorOptType;

typedef struct YvorOptDesc {
    const char *name;
    YvorOptType type = YVOR_OPT_STRING;
    const char *help = nullptr;
    const char *def_value_str = nullptr; /* default value as text, or null */
} YvorOptDesc;

struct YvorOptsList;

typedef struct YvorOpt {
    char *name;                /* owned */
    char *str;                 /* owned value text */
    const YvorOptDesc *desc;   /* null in a list that accepts any name */
    union {
        bool boolean;
        uint64_t uint;
    } value;                   /* parsed from str by desc's type */
    struct YvorOpts *opts;     /* owning set */
    YTailqLink<YvorOpt> link;  /* in the set's occurrences */
} YvorOpt;

typedef YTailq<YvorOpt, &YvorOpt::link> YvorOptHead;

typedef struct YvorOpts {
    char *id;            /* owned, or null */
    struct YvorOptsList *list;
    Location loc;        /* where the set was made */
    YvorOptHead head;    /* occurrences, first to last */
    YTailqLink<YvorOpts> link; /* in the list's sets */
} YvorOpts;

typedef YTailq<YvorOpts, &YvorOpts::link> YvorOptsHead;

typedef struct YvorOptsList {
    const char *name;                     /* null for a merged list */
    const char *implied_opt_name = nullptr; /* what a leading bare value stands for */
    bool merge_lists = false;             /* one set per id for all text given */
    YvorOptsHead head = {};               /* the list's sets */
    /* Ends with a null name. A fixed bound, not a flexible array member:
     * C++ compilers other than GCC refuse to initialise one statically. */
    YvorOptDesc desc[YVOR_OPTS_DESC_MAX];
} YvorOptsList;

typedef struct YvorOptsIter {
    YvorOpts *opts;
    YvorOpt *opt;     /* next occurrence to look at */
    const char *name; /* filter, or null for all */
} YvorOptsIter;

typedef int (*yvor_opt_loopfunc)(void *opaque, const char *name, const char *value,
                                 Error **errp);
typedef int (*yvor_opts_loopfunc)(void *opaque, YvorOpts *opts, Error **errp);

/* Typed value parsing, with the option name in the messages. */
void parse_option_bool(const char *name, const char *value, bool *ret, Error **errp);
void parse_option_number(const char *name, const char *value, uint64_t *ret,
                         Error **errp);
void parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp);

/* Sets. */
/*
 * The set with that id (made when missing). An id must be well formed.
 * An existing id fails with "Duplicate ID" when fail_if_exists is set and
 * the list does not merge; a merging list reuses its id-less set.
 */
YvorOpts *yvor_opts_create(YvorOptsList *list, const char *id, int fail_if_exists,
                           Error **errp);
/* The first set with this id (or without id, for a null id), or null. */
YvorOpts *yvor_opts_find(YvorOptsList *list, const char *id);
const char *yvor_opts_id(YvorOpts *opts);
/* Takes over id (g_malloc'ed). */
void yvor_opts_set_id(YvorOpts *opts, char *id);
void yvor_opts_loc_restore(YvorOpts *opts);
/* Unlinks and frees a set with its options; null allowed. */
void yvor_opts_del(YvorOpts *opts);
void yvor_opts_reset(YvorOptsList *list);
/* Makes (or takes) the set and sets one option. */
void yvor_opts_set(YvorOptsList *list, const char *id, const char *name,
                   const char *value, Error **errp);

/* Option text. */
/* A new set from text; null with errp set on failure (nothing left behind). */
YvorOpts *yvor_opts_parse(YvorOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp);
/* As yvor_opts_parse, reporting a failure with error_report_err. */
YvorOpts *yvor_opts_parse_noisily(YvorOptsList *list, const char *params,
                                  bool permit_abbrev);
/* Defaults for the id-less set of a merging list; other settings win. */
void yvor_opts_set_defaults(YvorOptsList *list, const char *params, int permit_abbrev);
/* Appends the options of params to opts; what was stored before a failure stays. */
void yvor_opts_do_parse(YvorOpts *opts, const char *params, const char *firstname,
                        Error **errp);

/* Setting and reading options. */
void yvor_opt_set(YvorOpts *opts, const char *name, const char *value, Error **errp);
void yvor_opt_set_bool(YvorOpts *opts, const char *name, bool val, Error **errp);
void yvor_opt_set_number(YvorOpts *opts, const char *name, int64_t val, Error **errp);
/* Only in lists that accept any name: deletes the last occurrence; 0 or -1. */
int yvor_opt_unset(YvorOpts *opts, const char *name);
YvorOpt *yvor_opt_find(YvorOpts *opts, const char *name);
/* The last occurrence's text, else the default text, else null. */
const char *yvor_opt_get(YvorOpts *opts, const char *name);
/* As yvor_opt_get, handing the text to the caller (who frees it) and
 * deleting every occurrence. */
char *yvor_opt_get_del(YvorOpts *opts, const char *name);
/*
 * Typed reads of the last occurrence, which must be described with the
 * matching type; else the described default; else defval. The _del forms
 * then delete every occurrence of the name.
 */
bool yvor_opt_get_bool(YvorOpts *opts, const char *name, bool defval);
uint64_t yvor_opt_get_number(YvorOpts *opts, const char *name, uint64_t defval);
uint64_t yvor_opt_get_size(YvorOpts *opts, const char *name, uint64_t defval);
bool yvor_opt_get_bool_del(YvorOpts *opts, const char *name, bool defval);
uint64_t yvor_opt_get_number_del(YvorOpts *opts, const char *name, uint64_t defval);
uint64_t yvor_opt_get_size_del(YvorOpts *opts, const char *name, uint64_t defval);
bool yvor_opt_has_help_opt(YvorOpts *opts);

/* The texts of all occurrences (null name) or of one name, first to last. */
void yvor_opt_iter_init(YvorOptsIter *iter, YvorOpts *opts, const char *name);
const char *yvor_opt_iter_next(YvorOptsIter *iter);
/* Calls func for each occurrence; a non-zero return stops and is returned.
 * A callback that sets an error must return non-zero. */
int yvor_opt_foreach(YvorOpts *opts, yvor_opt_loopfunc func, void *opaque, Error **errp);
/* The same over the sets of a list, each set's location made current. */
int yvor_opts_foreach(YvorOptsList *list, yvor_opts_loopfunc func, void *opaque,
                      Error **errp);

/* Validation and help. */
/* For a set made in a list that accepts any name: types it against desc. */
void yvor_opts_validate(YvorOpts *opts, const YvorOptDesc *desc, Error **errp);
/* True when one of the comma-separated values is "?" or "help". */
bool has_help_option(const char *param);
/* False for an empty element, a leading doubled comma or a trailing comma. */
bool is_valid_option_list(const char *param);
/* On standard output. */
void yvor_opts_print_help(YvorOptsList *list);
void yvor_opts_print(YvorOpts *opts, const char *separator);

/* Dictionaries. */
/* A new set from a dictionary's string, number and boolean entries. */
YvorOpts *yvor_opts_from_ydict(YvorOptsList *list, const YDict *ydict, Error **errp);
/* Moves the entries that opts' list describes from ydict into opts. */
void yvor_opts_absorb_ydict(YvorOpts *opts, YDict *ydict, Error **errp);
/* The set's options (those list describes, when list is given) as strings
 * in ydict (or a new dictionary); del moves them out of the set. */
YDict *yvor_opts_to_ydict_filtered(YvorOpts *opts, YDict *ydict, YvorOptsList *list,
                                   bool del);
YDict *yvor_opts_to_ydict(YvorOpts *opts, YDict *ydict);

/* Merged lists (image creation). */
/*
 * Appends list's descriptions whose names dst lacks to dst (a new list when
 * dst is null) and returns the possibly moved dst. dst must have no sets.
 */
YvorOptsList *yvor_opts_append(YvorOptsList *dst, YvorOptsList *list);
/* Frees a merged list; the description texts belong to the source lists. */
void yvor_opts_free(YvorOptsList *list);

#endif /* YVOR_OPTION_H */
