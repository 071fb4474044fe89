/*
 * The I/O command set: a small line-oriented test language over one backend
 * handle. A host hands yvorio_command a line ("write -P 0x5a 0 64k"); the
 * command reads, writes, discards, flushes, inspects or reopens the image
 * behind the backend and prints its results on standard output (the
 * interpreter's own failures go to standard error). Nothing inside the
 * library calls it.
 *
 * Thread: the caller's thread; a command acquires the backend's event-loop
 * context for its duration and polls it while it waits. Not reentrant: the
 * commands parse their options with the C runtime's getopt.
 */
#ifndef YVOR_IO_CMDS_H
#define YVOR_IO_CMDS_H

#include "yvor/osdep.h"

#include <sys/time.h>

#include "block/block-backend.h"

#define CMD_FLAG_GLOBAL ((int)0x80000000) /* runs always, no backend check */
#define CMD_NOFILE_OK 0x01                /* runs without a backend */

/* A command; argv[0] is its name as typed. Every command returns 0. */
typedef int (*cfunc_t)(BlockBackend *blk, int argc, char **argv);
/* Prints a command's long help. */
typedef void (*helpfunc_t)(void);

/* One command (the table keeps copies; the texts are static). */
typedef struct cmdinfo {
    const char *name;
    const char *altname;  /* one letter or "?", or null */
    cfunc_t cfunc;
    int argmin;           /* least arguments after the name */
    int argmax;           /* most arguments, -1 for no limit */
    int canpush;          /* always 0 */
    int flags;            /* CMD_NOFILE_OK, CMD_FLAG_GLOBAL */
    const char *args;     /* synopsis of the arguments, or null */
    const char *oneline;
    helpfunc_t help;      /* or null */
    uint64_t perm;        /* BLK_PERM_* the command needs */
} cmdinfo_t;

/* When set, every data buffer is 16 bytes larger and used from byte 16 on,
 * so that its address is not aligned. Set it only while no aio_read or
 * aio_write is in flight. */
extern bool yvorio_misalign;

/* Fills the command table; run once by the load-time start-up. */
void init_yvorio_commands(void);

/* Appends a copy of ci and keeps the table sorted by name. A command that
 * needs permissions must need a backend (a programming error otherwise). */
void yvorio_add_command(const cmdinfo_t *ci);

/* Runs one command line against blk (null: no backend); true only when the
 * command function returned non-zero (none of this set does), false on
 * every failure. */
bool yvorio_command(BlockBackend *blk, const char *cmd);

/* Prints "name synopsis -- one-line text"; returns 0. */
int yvorio_command_usage(const cmdinfo_t *ci);

/* Calls fn for every command, in table order, whose name begins with
 * input (alternative names are not offered). */
void yvorio_complete_command(const char *input, void (*fn)(const char *cmd, void *opaque),
                             void *opaque);

/* The first command, in table order, named or alternatively named cmd;
 * null when there is none. */
const cmdinfo_t *find_command(const char *cmd);

/* A size in 1024-based units ("512 bytes", "1 KiB", "1.500 KiB") into str
 * (size 64 suffices). */
void cvtstr(double value, char *str, size_t size);

/* A time difference as "0.0123 sec", or as "h:mm:ss.hh" when it is a
 * second or more or when parsable is set. */
void timestr(const struct timeval *tv, char *ts, size_t size, bool parsable);

#endif /* YVOR_IO_CMDS_H */
