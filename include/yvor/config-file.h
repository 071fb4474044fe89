/*
 * Configuration groups: tables of option lists looked up by group name, and
 * the ini-like configuration file that holds their option sets.
 *
 * File format (read by yvor_config_parse, written by yvor_config_write):
 *
 *     # a comment: '#' in the first column
 *     [group "id"]
 *       name = "value"
 *     [group]
 *       other = "value"
 *
 * A line holds at most 1023 characters besides its line end, which may be
 * "\n" or "\r\n"; a longer line is refused. Values cannot hold a double
 * quote or a line break: the writer leaves out (with a warning) an option
 * whose name or value holds a line break, so that no value can add lines.
 *
 * The library registers no list in the global tables; hosts add theirs with
 * yvor_add_opts(). Any caller may pass its own null-terminated table of
 * lists to the readers.
 *
 * Thread: the global tables are process-wide and unguarded; use them from
 * the host's thread.
 */
#ifndef YVOR_CONFIG_FILE_H
#define YVOR_CONFIG_FILE_H

#include "yvor/osdep.h"

#include "yvor/error.h"
#include "yvor/option.h"

typedef struct YDict YDict;
typedef struct CommandLineOptionInfoList CommandLineOptionInfoList;

/* 47 usable slots; the last entry always stays null. */
#define VM_CONFIG_GROUPS_MAX 48
/* 4 usable slots for the group "drive"; the last entry stays null. */
#define DRIVE_CONFIG_GROUPS_MAX 5

extern YvorOptsList *vm_config_groups[VM_CONFIG_GROUPS_MAX];
extern YvorOptsList *drive_config_groups[DRIVE_CONFIG_GROUPS_MAX];

/* The descriptions that answer an option query for the group "machine". */
extern YvorOptsList machine_opts;

/* Adds a list to the group tables; a full table aborts the process. */
void yvor_add_opts(YvorOptsList *list);
void yvor_add_drive_opts(YvorOptsList *list);

/* The list of vm_config_groups named group; null after reporting
 * "There is no option group '%s'" (the _err form hands the error over). */
YvorOptsList *yvor_find_opts(const char *group);
YvorOptsList *yvor_find_opts_err(const char *group, Error **errp);
/* The id-less set of a group that must exist (made when missing). */
YvorOpts *yvor_find_opts_singleton(const char *group);

/* Sets one option from "group.id.name=value"; 0, or -1 after reporting. */
int yvor_set_option(const char *str);

/*
 * Reads a configuration file against vm_config_groups: the negated errno
 * when it cannot be opened, else the result of yvor_config_parse().
 */
int yvor_read_config_file(const char *filename);
/*
 * Reads an open file against the null-terminated table lists; reports name
 * the file fname and the line. Returns the number of sections, or -EINVAL
 * after reporting the first problem; sets made before it stay.
 */
int yvor_config_parse(FILE *fp, YvorOptsList **lists, const char *fname);
/* Writes every set of every group of vm_config_groups. */
void yvor_config_write(FILE *fp);

/*
 * Moves the entries "<list>.<option>" of a flat dictionary into each list's
 * id-less set, or, for keys "<list>.N.<option>", into sets with the ids
 * "<list>.N". Stops at the first error.
 */
void yvor_config_parse_ydict(YDict *options, YvorOptsList **lists, Error **errp);

/*
 * Describes the groups of vm_config_groups (all, or the one named option
 * when has_option is set), last registered first; each group's parameters
 * come in reverse description order. The group "drive" lists the
 * descriptions of every drive_config_groups list, each name once; the group
 * "machine" those of machine_opts. Null with "invalid option name: %s" when
 * no group matched. The caller frees the result
 * (yapi_free_CommandLineOptionInfoList).
 */
CommandLineOptionInfoList *ymp_query_command_line_options(bool has_option, const char *option,
                                                          Error **errp);

#endif /* YVOR_CONFIG_FILE_H */
