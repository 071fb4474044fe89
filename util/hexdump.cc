/* Hexadecimal dumps of memory, 16 bytes a line. */
#include "yvor/osdep.h"
#include "yvor/buffer.h"

// Each row prints the prefix, the offset from buf, up to 16 bytes in groups of four, then the same
// bytes as characters, with a dot for anything outside space to tilde.
void yvor_hexdump(const void *buf, FILE *fp, const char *prefix, size_t size)
{
    const unsigned char *p = (const unsigned char *)buf;

    for (size_t b = 0; b < size; b += 16) {
        size_t len = MIN(size - b, (size_t)16);

        fprintf(fp, "%s: %04zx:", prefix, b);
        for (size_t i = 0; i < 16; i++) {
            if ((i % 4) == 0) {
                fputc(' ', fp);
            }
            if (i < len) {
                fprintf(fp, " %02x", p[b + i]);
            } else {
                // A short last row is padded so its character column still lines up.
                fputs("   ", fp);
            }
        }
        fputc(' ', fp);
        for (size_t i = 0; i < len; i++) {
            unsigned char c = p[b + i];
            fputc(c < ' ' || c > '~' ? '.' : c, fp);
        }
        fputc('\n', fp);
    }
}
