/*
 * The plain and plain64 IV generators: the sector number itself.
 */
#include "yvor/osdep.h"

#include "crypto/ivgen.h"

namespace {

// Both drivers turn a sector number into an IV by writing it out in little-endian order, and since
// neither keeps anything per generator, init and cleanup have nothing to do.
int ivgen_plain_init(YCryptoIVGen *, const uint8_t *, size_t, Error **)
{
    return 0;
}

void ivgen_plain_cleanup(YCryptoIVGen *) {}

/* nbytes little-endian bytes of value, then zeros up to niv. */
void write_le(uint64_t value, size_t nbytes, uint8_t *iv, size_t niv)
{
    memset(iv, 0, niv);
    for (size_t i = 0; i < nbytes && i < niv; i++) {
        iv[i] = (uint8_t)(value >> (8 * i));
    }
}

int ivgen_plain_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv, size_t niv, Error **)
{
    // Only the low 32 bits are used, so IVs repeat every 2^32 sectors: sector 0x100000001 gives 01
    // 00 00 00 and then zeros, just as sector 1 does.
    write_le(sector & 0xffffffffu, 4, iv, niv);
    return 0;
}

int ivgen_plain64_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **)
{
    write_le(sector, 8, iv, niv);
    return 0;
}

} // namespace

const YCryptoIVGenDriver ycrypto_ivgen_plain = {
    .init = ivgen_plain_init,
    .calculate = ivgen_plain_calculate,
    .cleanup = ivgen_plain_cleanup,
};

const YCryptoIVGenDriver ycrypto_ivgen_plain64 = {
    .init = ivgen_plain_init,
    .calculate = ivgen_plain64_calculate,
    .cleanup = ivgen_plain_cleanup,
};
