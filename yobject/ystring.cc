/*
 * Strings.
 */
#include "yvor/osdep.h"
#include "yapi/ymp/ystring.h"

// Keeps a growable byte buffer with its length and capacity. Construction copies a range of the
// source; the append functions funnel into one routine that grows the buffer, copies the bytes and
// terminates the text again. The buffer is one byte larger than the capacity, so the terminator
// fits at full length.
YString *ystring_new(void)
{
    return ystring_from_str("");
}

YString *ystring_from_substr(const char *str, size_t start, size_t end)
{
    // end is inclusive. For an empty text it is (size_t)-1, so end + 1 wraps to 0 and the length
    // below comes out as 0.
    yvor_assert(end + 1 >= start);
    YString *s = g_new0(YString, 1);
    yobject_init(YOBJECT(s), YTYPE_YSTRING);
    s->length = end - start + 1;
    s->capacity = s->length;
    s->string = (char *)g_malloc(s->capacity + 1);
    memcpy(s->string, str + start, s->length);
    s->string[s->length] = '\0';
    return s;
}

YString *ystring_from_str(const char *str)
{
    /* An empty text is the substring from 0 to -1. */
    return ystring_from_substr(str, 0, strlen(str) - 1);
}

static void capacity_increase(YString *s, size_t len)
{
    // With length and capacity 2, adding 3 bytes gives a capacity of (2 + 3) * 2 = 10 and a block
    // of 11.
    if (s->capacity < s->length + len) {
        s->capacity += len;
        s->capacity *= 2;
        s->string = (char *)g_realloc(s->string, s->capacity + 1);
    }
}

static void ystring_append_bytes(YString *s, const char *str, size_t len)
{
    capacity_increase(s, len);
    memcpy(s->string + s->length, str, len);
    s->length += len;
    s->string[s->length] = '\0';
}

void ystring_append(YString *s, const char *str)
{
    ystring_append_bytes(s, str, strlen(str));
}

void ystring_append_chr(YString *s, int c)
{
    char ch = (char)c;
    ystring_append_bytes(s, &ch, 1);
}

void ystring_append_int(YString *s, int64_t value)
{
    char num[32];
    snprintf(num, sizeof(num), "%lld", (long long)value);
    ystring_append(s, num);
}

// The pointer is the string's own buffer, which a later append may move.
const char *ystring_get_str(const YString *s)
{
    return s->string;
}

size_t ystring_get_length(const YString *s)
{
    return s->length;
}

const char *ystring_get_try_str(const YString *s)
{
    return s ? ystring_get_str(s) : nullptr;
}

bool ystring_is_equal(const YObject *x, const YObject *y)
{
    return !strcmp(yobject_to<YString>(x)->string, yobject_to<YString>(y)->string);
}

void ystring_destroy_obj(YObject *obj)
{
    yvor_assert(obj);
    YString *s = yobject_to<YString>(obj);
    g_free(s->string);
    g_free(s);
}
