/*
 * Strict base64 decoding: glib's decoder skips characters it does not know,
 * so the text is checked before it is handed over.
 */
#include "yvor/osdep.h"
#include "yvor/cutils.h"

static const char base64_valid_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n";

uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp)
{
    *out_len = 0;
    if (in_len == SIZE_MAX) {
        in_len = strlen(input);
    } else if (input[in_len] != '\0') {
        error_setg(errp, "Base64 data is not NUL terminated");
        return nullptr;
    } else if (memchr(input, '\0', in_len)) {
        error_setg(errp, "Base64 data contains embedded NUL characters");
        return nullptr;
    }
    if (strspn(input, base64_valid_chars) != in_len) {
        error_setg(errp, "Base64 data contains invalid characters");
        return nullptr;
    }
    gsize len = 0;
    uint8_t *out = g_base64_decode(input, &len);
    *out_len = len;
    return out;
}
