/*
 * Configuration groups and the configuration file reader and writer.
 *
 * Reading: every line is matched, in this order, against
 *   1. [group "id"]    a section with an id (the closing '"]' optional)
 *   2. [group]         a section without id (the closing ']' optional)
 *   3. name = "value"  an option
 *   4. name ...        any other line holding a word: name gets ""
 * with scanf matching, after the line end ("\n" or "\r\n") is taken off.
 * A line of only white space is a parse error.
 */
#include "yvor/osdep.h"
#include "yvor/config-file.h"

#include "block/yobject-util.h"
#include "yapi/yapi-types-misc.h"
#include "yapi/ymp/ydict.h"

YvorOptsList *vm_config_groups[VM_CONFIG_GROUPS_MAX];
YvorOptsList *drive_config_groups[DRIVE_CONFIG_GROUPS_MAX];

/* Describes the group "machine" to option queries; never holds sets. */
YvorOptsList machine_opts = {
    .name = nullptr,
    .implied_opt_name = nullptr,
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "type", .type = YVOR_OPT_STRING, .help = "emulated machine"},
        {.name = "accel", .type = YVOR_OPT_STRING, .help = "accelerator list"},
        {.name = "kernel_irqchip", .type = YVOR_OPT_BOOL, .help = "use KVM in-kernel irqchip"},
        {.name = "kvm_shadow_mem", .type = YVOR_OPT_SIZE, .help = "KVM shadow MMU size"},
        {.name = "kernel", .type = YVOR_OPT_STRING, .help = "Linux kernel image file"},
        {.name = "initrd", .type = YVOR_OPT_STRING, .help = "Linux initial ramdisk file"},
        {.name = "append", .type = YVOR_OPT_STRING, .help = "Linux kernel command line"},
        {.name = "dtb", .type = YVOR_OPT_STRING, .help = "Linux kernel device tree file"},
        {.name = "dumpdtb", .type = YVOR_OPT_STRING,
         .help = "Dump current dtb to a file and quit"},
        {.name = "phandle_start", .type = YVOR_OPT_NUMBER,
         .help = "The first phandle ID we may generate dynamically"},
        {.name = "dt_compatible", .type = YVOR_OPT_STRING,
         .help = "Overrides the \"compatible\" property of the dt root node"},
        {.name = "dump-guest-core", .type = YVOR_OPT_BOOL,
         .help = "Include guest memory in  a core dump"},
        {.name = "mem-merge", .type = YVOR_OPT_BOOL,
         .help = "enable/disable memory merge support"},
        {.name = "usb", .type = YVOR_OPT_BOOL, .help = "Set on/off to enable/disable usb"},
        {.name = "firmware", .type = YVOR_OPT_STRING, .help = "firmware image"},
        {.name = "iommu", .type = YVOR_OPT_BOOL,
         .help = "Set on/off to enable/disable Intel IOMMU (VT-d)"},
        {.name = "suppress-vmdesc", .type = YVOR_OPT_BOOL,
         .help = "Set on to disable self-describing migration"},
        {.name = "aes-key-wrap", .type = YVOR_OPT_BOOL,
         .help = "enable/disable AES key wrapping using the CPACF wrapping key"},
        {.name = "dea-key-wrap", .type = YVOR_OPT_BOOL,
         .help = "enable/disable DEA key wrapping using the CPACF wrapping key"},
        {.name = "loadparm", .type = YVOR_OPT_STRING,
         .help = "Up to 8 chars in set of [A-Za-z0-9. ](lower case chars converted"
                 " to upper case) to pass to machine loader, boot manager,"
                 " and guest kernel"},
        {.name = nullptr},
    },
};

static YvorOptsList *find_list(YvorOptsList **lists, const char *group, Error **errp)
{
    for (size_t i = 0; lists[i] != nullptr; i++) {
        if (lists[i]->name && strcmp(lists[i]->name, group) == 0) {
            return lists[i];
        }
    }
    error_setg(errp, "There is no option group '%s'", group);
    return nullptr;
}

static void add_to_table(YvorOptsList **table, size_t entries, const char *table_name,
                         YvorOptsList *list)
{
    /* The last entry always stays null: it ends the table. */
    for (size_t i = 0; i < entries - 1; i++) {
        if (table[i] == nullptr) {
            table[i] = list;
            return;
        }
    }
    fprintf(stderr, "ran out of space in %s", table_name);
    abort();
}

void yvor_add_opts(YvorOptsList *list)
{
    add_to_table(vm_config_groups, ARRAY_SIZE(vm_config_groups), "vm_config_groups", list);
}

void yvor_add_drive_opts(YvorOptsList *list)
{
    add_to_table(drive_config_groups, ARRAY_SIZE(drive_config_groups),
                 "drive_config_groups", list);
}

YvorOptsList *yvor_find_opts(const char *group)
{
    Error *local_err = nullptr;
    YvorOptsList *ret = find_list(vm_config_groups, group, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
    return ret;
}

YvorOptsList *yvor_find_opts_err(const char *group, Error **errp)
{
    return find_list(vm_config_groups, group, errp);
}

YvorOpts *yvor_find_opts_singleton(const char *group)
{
    YvorOptsList *list = yvor_find_opts(group);
    yvor_assert(list);
    YvorOpts *opts = yvor_opts_find(list, nullptr);
    if (!opts) {
        opts = yvor_opts_create(list, nullptr, 0, &error_abort);
    }
    return opts;
}

int yvor_set_option(const char *str)
{
    char group[64], id[64], arg[64];
    int offset = 0;

    int rc = sscanf(str, "%63[^.].%63[^.].%63[^=]%n", group, id, arg, &offset);
    if (rc < 3 || str[offset] != '=') {
        error_report("can't parse: \"%s\"", str);
        return -1;
    }

    YvorOptsList *list = yvor_find_opts(group);
    if (list == nullptr) {
        return -1;
    }

    YvorOpts *opts = yvor_opts_find(list, id);
    if (!opts) {
        error_report("there is no %s \"%s\" defined", list->name, id);
        return -1;
    }

    Error *local_err = nullptr;
    yvor_opt_set(opts, arg, str + offset + 1, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return -1;
    }
    return 0;
}

/* Reading. */

/* The longest line content accepted, besides its line end. */
static constexpr size_t CONFIG_LINE_MAX = 1023;

/*
 * Reads one line into buf (CONFIG_LINE_MAX + 2 bytes: the content, a '\r'
 * and the terminator) without its line end, "\n" or "\r\n". Returns 1 for
 * a line, 0 at the end of the file, -1 for a line longer than
 * CONFIG_LINE_MAX.
 *
 * "\r\n" is taken as a line end because files written where text mode
 * turns "\n" into "\r\n" are read as such a host would read them. A line
 * too long for the buffer is refused instead of being taken in pieces, each
 * of which would read as a line of its own and could set options the file
 * never named.
 */
static int config_read_line(char *buf, size_t size, FILE *fp)
{
    size_t len = 0;
    bool any = false;
    int c;

    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (len >= size - 1) {
            return -1;
        }
        buf[len++] = (char)c;
    }
    if (!any) {
        return 0;
    }
    buf[len] = '\0';
    if (c == '\n' && len > 0 && buf[len - 1] == '\r') {
        buf[--len] = '\0';
    }
    return len > CONFIG_LINE_MAX ? -1 : 1;
}

int yvor_config_parse(FILE *fp, YvorOptsList **lists, const char *fname)
{
    char line[CONFIG_LINE_MAX + 2];
    char group[64], id[64], arg[64], value[1024];
    Location loc;
    YvorOpts *opts = nullptr;
    Error *local_err = nullptr;
    int res = -EINVAL;
    int lno = 0;
    int count = 0;
    int got;

    loc_push_none(&loc);
    while ((got = config_read_line(line, sizeof(line), fp)) != 0) {
        loc_set_file(fname, ++lno);
        if (got < 0) {
            error_report("line too long (more than %zu characters)", CONFIG_LINE_MAX);
            goto out;
        }
        if (line[0] == '\0' || line[0] == '#') {
            /* empty line or comment */
            continue;
        }
        if (sscanf(line, "[%63s \"%63[^\"]\"]", group, id) == 2) {
            /* group with id */
            YvorOptsList *list = find_list(lists, group, &local_err);
            if (local_err) {
                error_report_err(local_err);
                goto out;
            }
            /* A duplicate id leaves no set open: its options then fail. */
            opts = yvor_opts_create(list, id, 1, nullptr);
            count++;
            continue;
        }
        if (sscanf(line, "[%63[^]]]", group) == 1) {
            /* group without id */
            YvorOptsList *list = find_list(lists, group, &local_err);
            if (local_err) {
                error_report_err(local_err);
                goto out;
            }
            opts = yvor_opts_find(list, nullptr);
            if (!opts) {
                opts = yvor_opts_create(list, nullptr, 0, &error_abort);
            }
            count++;
            continue;
        }
        value[0] = '\0';
        if (sscanf(line, " %63s = \"%1023[^\"]\"", arg, value) == 2 ||
            sscanf(line, " %63s = \"\"", arg) == 1) {
            /* arg = value */
            if (opts == nullptr) {
                error_report("no group defined");
                goto out;
            }
            yvor_opt_set(opts, arg, value, &local_err);
            if (local_err) {
                error_report_err(local_err);
                goto out;
            }
            continue;
        }
        error_report("parse error");
        goto out;
    }
    if (ferror(fp)) {
        error_report("error reading file");
        goto out;
    }
    res = count;
out:
    loc_pop(&loc);
    return res;
}

int yvor_read_config_file(const char *filename)
{
    FILE *f = fopen(filename, "r");
    if (f == nullptr) {
        return -errno;
    }
    int ret = yvor_config_parse(f, vm_config_groups, filename);
    fclose(f);
    return ret;
}

/* Writing. */

struct ConfigWriteData {
    YvorOptsList *list;
    FILE *fp;
};

static bool has_line_break(const char *s)
{
    return s && strpbrk(s, "\r\n") != nullptr;
}

static int config_write_opt(void *opaque, const char *name, const char *value,
                            Error **errp)
{
    (void)errp;
    ConfigWriteData *data = (ConfigWriteData *)opaque;

    /*
     * The format has no escapes: a line break would end the line and let
     * the rest of the value be read back as sections or options of its own.
     */
    if (has_line_break(name) || has_line_break(value)) {
        warn_report("option '%s' of [%s] not written: it holds a line break",
                    has_line_break(name) ? "(unprintable)" : name, data->list->name);
        return 0;
    }
    fprintf(data->fp, "  %s = \"%s\"\n", name, value ? value : "");
    return 0;
}

static int config_write_opts(void *opaque, YvorOpts *opts, Error **errp)
{
    ConfigWriteData *data = (ConfigWriteData *)opaque;
    const char *id = yvor_opts_id(opts);

    if (id && has_line_break(id)) {
        warn_report("set '(unprintable)' of [%s] not written: its id holds a line break",
                    data->list->name);
        return 0;
    }
    if (id) {
        fprintf(data->fp, "[%s \"%s\"]\n", data->list->name, id);
    } else {
        fprintf(data->fp, "[%s]\n", data->list->name);
    }
    yvor_opt_foreach(opts, config_write_opt, data, errp);
    fprintf(data->fp, "\n");
    return 0;
}

void yvor_config_write(FILE *fp)
{
    ConfigWriteData data = {.list = nullptr, .fp = fp};

    fprintf(fp, "# yvor config file\n\n");
    for (size_t i = 0; vm_config_groups[i] != nullptr; i++) {
        data.list = vm_config_groups[i];
        if (data.list->name == nullptr) {
            continue; /* a merged list has no group name to write */
        }
        yvor_opts_foreach(data.list, config_write_opts, &data, nullptr);
    }
}

/* Dictionaries. */

static void config_parse_ydict_section(YDict *options, YvorOptsList *opts_list,
                                       Error **errp)
{
    YDict *subydict = nullptr;
    YList *list = nullptr;
    Error *local_err = nullptr;
    YvorOpts *subopts;
    size_t orig_size, enum_size;
    bool had_idless_set;

    char *prefix = g_strdup_printf("%s.", opts_list->name);
    ydict_extract_subydict(options, &subydict, prefix);
    g_free(prefix);
    orig_size = ydict_size(subydict);
    if (!orig_size) {
        goto out;
    }

    had_idless_set = yvor_opts_find(opts_list, nullptr) != nullptr;
    subopts = yvor_opts_create(opts_list, nullptr, 0, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }

    yvor_opts_absorb_ydict(subopts, subydict, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out;
    }

    enum_size = ydict_size(subydict);
    if (enum_size < orig_size && enum_size) {
        error_setg(errp, "Unknown option '%s' for [%s]",
                   ydict_entry_key(ydict_first(subydict)), opts_list->name);
        goto out;
    }

    if (enum_size) {
        /*
         * Nothing was taken: the entries are numbered sections. The id-less
         * set is dropped only when this call made it, so that settings an
         * earlier reading put there are not lost.
         */
        if (!had_idless_set) {
            yvor_opts_del(subopts);
        }

        ydict_array_split(subydict, &list);
        if (ydict_size(subydict)) {
            error_setg(errp, "Unused option '%s' for [%s]",
                       ydict_entry_key(ydict_first(subydict)), opts_list->name);
            goto out;
        }

        unsigned i = 0;
        for (const YListEntry *e = ylist_first(list); e; e = ylist_next(e), i++) {
            YDict *section = yobject_to<YDict>(ylist_entry_obj(e));
            if (!section) {
                error_setg(errp, "[%s] section (index %u) does not consist of keys",
                           opts_list->name, i);
                goto out;
            }

            char *opt_name = g_strdup_printf("%s.%u", opts_list->name, i);
            subopts = yvor_opts_create(opts_list, opt_name, 1, &local_err);
            g_free(opt_name);
            if (local_err) {
                error_propagate(errp, local_err);
                goto out;
            }

            yvor_opts_absorb_ydict(subopts, section, &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                yvor_opts_del(subopts);
                goto out;
            }

            if (ydict_size(section)) {
                error_setg(errp, "[%s] section doesn't support the option '%s'",
                           opts_list->name, ydict_entry_key(ydict_first(section)));
                yvor_opts_del(subopts);
                goto out;
            }
        }
    }

out:
    yobject_decref(subydict);
    yobject_decref(list);
}

void yvor_config_parse_ydict(YDict *options, YvorOptsList **lists, Error **errp)
{
    for (size_t i = 0; lists[i]; i++) {
        Error *local_err = nullptr;
        config_parse_ydict_section(options, lists[i], &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
}

/* Option queries. */

static CommandLineParameterType parameter_type(YvorOptType type)
{
    switch (type) {
    case YVOR_OPT_STRING:
        return COMMAND_LINE_PARAMETER_TYPE_STRING;
    case YVOR_OPT_BOOL:
        return COMMAND_LINE_PARAMETER_TYPE_BOOLEAN;
    case YVOR_OPT_NUMBER:
        return COMMAND_LINE_PARAMETER_TYPE_NUMBER;
    case YVOR_OPT_SIZE:
        return COMMAND_LINE_PARAMETER_TYPE_SIZE;
    }
    abort();
}

/* One description per entry of desc, each put in front of the list. */
static CommandLineParameterInfoList *query_option_descs(const YvorOptDesc *desc)
{
    CommandLineParameterInfoList *param_list = nullptr;

    for (size_t i = 0; desc[i].name != nullptr; i++) {
        CommandLineParameterInfo *info = g_new0(CommandLineParameterInfo, 1);
        info->name = g_strdup(desc[i].name);
        info->type = parameter_type(desc[i].type);
        if (desc[i].help) {
            info->has_help = true;
            info->help = g_strdup(desc[i].help);
        }
        if (desc[i].def_value_str) {
            info->has_y_default = true;
            info->y_default = g_strdup(desc[i].def_value_str);
        }

        CommandLineParameterInfoList *entry = g_new0(CommandLineParameterInfoList, 1);
        entry->value = info;
        entry->next = param_list;
        param_list = entry;
    }
    return param_list;
}

/* Removes every entry whose name an earlier entry carries already. */
static void cleanup_infolist(CommandLineParameterInfoList *head)
{
    for (CommandLineParameterInfoList *pre = head; pre; pre = pre->next) {
        CommandLineParameterInfoList *cur = pre;
        while (cur->next) {
            CommandLineParameterInfoList *next = cur->next;
            if (strcmp(pre->value->name, next->value->name) == 0) {
                cur->next = next->next;
                next->next = nullptr;
                yapi_free_CommandLineParameterInfoList(next);
            } else {
                cur = next;
            }
        }
    }
}

/* Appends the list new_list to head (which may be null); the joined list. */
static CommandLineParameterInfoList *connect_infolist(CommandLineParameterInfoList *head,
                                                      CommandLineParameterInfoList *new_list)
{
    if (head == nullptr) {
        return new_list;
    }
    CommandLineParameterInfoList *cur = head;
    while (cur->next) {
        cur = cur->next;
    }
    cur->next = new_list;
    return head;
}

/* The descriptions of every list of the group "drive", each name once. */
static CommandLineParameterInfoList *get_drive_infolist(void)
{
    CommandLineParameterInfoList *head = nullptr;

    for (size_t i = 0; drive_config_groups[i] != nullptr; i++) {
        head = connect_infolist(head, query_option_descs(drive_config_groups[i]->desc));
    }
    cleanup_infolist(head);
    return head;
}

CommandLineOptionInfoList *ymp_query_command_line_options(bool has_option, const char *option,
                                                          Error **errp)
{
    CommandLineOptionInfoList *conf_list = nullptr;

    yvor_assert(!has_option || option != nullptr);
    for (size_t i = 0; vm_config_groups[i] != nullptr; i++) {
        const YvorOptsList *list = vm_config_groups[i];
        if (list->name == nullptr) {
            continue; /* a merged list without a group name answers no query */
        }
        if (has_option && strcmp(option, list->name) != 0) {
            continue;
        }

        CommandLineOptionInfo *info = g_new0(CommandLineOptionInfo, 1);
        info->option = g_strdup(list->name);
        if (strcmp(list->name, "drive") == 0) {
            info->parameters = get_drive_infolist();
        } else if (strcmp(list->name, "machine") == 0) {
            info->parameters = query_option_descs(machine_opts.desc);
        } else {
            info->parameters = query_option_descs(list->desc);
        }

        CommandLineOptionInfoList *entry = g_new0(CommandLineOptionInfoList, 1);
        entry->value = info;
        entry->next = conf_list;
        conf_list = entry;
    }

    if (conf_list == nullptr) {
        error_setg(errp, "invalid option name: %s", has_option ? option : "");
    }
    return conf_list;
}
