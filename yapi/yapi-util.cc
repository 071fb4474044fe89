/*
 * Enumeration name tables and the syntax check of schema names.
 */
#include "yvor/osdep.h"
#include "yapi/util.h"

const char *yapi_enum_lookup(const YEnumLookup *lookup, int val)
{
    yvor_assert(val >= 0 && val < lookup->size);
    return lookup->array[val];
}

int yapi_enum_parse(const YEnumLookup *lookup, const char *buf, int def, Error **errp)
{
    if (!buf) {
        return def;
    }
    for (int i = 0; i < lookup->size; i++) {
        if (!strcmp(buf, lookup->array[i])) {
            return i;
        }
    }
    error_setg(errp, "invalid parameter value: %s", buf);
    return def;
}

/* Outside text reaches here (option keys): classify bytes as ASCII only. */
static bool name_alpha(char c)
{
    return g_ascii_isalpha(c);
}

static bool name_alnum(char c)
{
    return g_ascii_isalnum(c);
}

int parse_yapi_name(const char *str, bool complete)
{
    const char *p = str;

    if (*p == '_') {
        /* A downstream name: "__" domain "_" name. */
        p++;
        if (*p != '_') {
            return -1;
        }
        p++;
        while (name_alnum(*p) || *p == '-' || *p == '.') {
            p++;
        }
        if (*p != '_') {
            return -1;
        }
        p++;
    }

    if (!name_alpha(*p)) {
        return -1;
    }
    while (name_alnum(*p) || *p == '-' || *p == '_') {
        p++;
    }

    if (complete && *p) {
        return -1;
    }
    return (int)(p - str);
}
