/*
 * CRC-32C (Castagnoli, the checksum of RFC 3720), reflected polynomial
 * 0x82F63B78, table-driven one byte at a time.
 *
 * crc32c() applies no inversion on entry and complements its result: the
 * standard checksum of a buffer is crc32c(0xffffffff, data, length). To
 * continue a checksum over a further buffer pass the complement of the
 * previous result.
 */
#ifndef YVOR_CRC32C_H
#define YVOR_CRC32C_H

#include "yvor/osdep.h"

extern const uint32_t crc32c_table[256];

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length);

#endif /* YVOR_CRC32C_H */
