/*
 * 16-byte universally unique identifiers.
 *
 * The bytes are kept in the order of the text form (big-endian fields, as
 * RFC 4122 lays them out). yvor_uuid_bswap() turns the first three fields
 * into the little-endian layout some image formats store, and back.
 * Text form: 36 characters, 8-4-4-4-12 hexadecimal digits separated by '-'.
 */
#ifndef YVOR_UUID_H
#define YVOR_UUID_H

#include "yvor/osdep.h"

typedef union YvorUUID {
    unsigned char data[16];
    struct {
        uint32_t time_low;
        uint16_t time_mid;
        uint16_t time_high_and_version;
        uint8_t clock_seq_and_reserved;
        uint8_t clock_seq_low;
        uint8_t node[6];
    } fields;
} YvorUUID;

static_assert(sizeof(YvorUUID) == 16, "a UUID is 16 bytes");
static_assert(alignof(YvorUUID) == 4, "yvor_uuid_bswap needs 4-byte alignment");
static_assert(offsetof(YvorUUID, fields.time_mid) == 4);
static_assert(offsetof(YvorUUID, fields.time_high_and_version) == 6);
static_assert(offsetof(YvorUUID, fields.clock_seq_and_reserved) == 8);
static_assert(offsetof(YvorUUID, fields.node) == 10);

#define UUID_FMT                                                               \
    "%02hhx%02hhx%02hhx%02hhx-"                                                \
    "%02hhx%02hhx-%02hhx%02hhx-"                                               \
    "%02hhx%02hhx-"                                                            \
    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx"
#define UUID_FMT_LEN 36
#define UUID_NONE "00000000-0000-0000-0000-000000000000"

/* A random (version 4, RFC 4122 variant) UUID. */
void yvor_uuid_generate(YvorUUID *uuid);
/* True when all 16 bytes are zero. */
bool yvor_uuid_is_null(const YvorUUID *uu);
/* Byte comparison. */
bool yvor_uuid_is_equal(const YvorUUID *lhv, const YvorUUID *rhv);
/* Writes the 36 characters and a terminating zero into out. */
void yvor_uuid_unparse(const YvorUUID *uuid, char *out);
/* The text form in new memory (caller frees). */
char *yvor_uuid_unparse_strdup(const YvorUUID *uuid);
/* 0, or -1 (uuid untouched) when str is not a UUID; either case of digits. */
int yvor_uuid_parse(const char *str, YvorUUID *uuid);
/* Swaps the byte order of time_low, time_mid and time_high_and_version. */
void yvor_uuid_bswap(YvorUUID *uuid);

#endif /* YVOR_UUID_H */
