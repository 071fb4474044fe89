/*
 * XTS mode over a 16-byte block cipher.
 *
 * Tweak T = E_tweak(IV). Block j is C = E_data(P ^ T) ^ T, after which T is
 * multiplied by x in GF(2^128) (little-endian, feedback 0x87). A partial
 * last block borrows the tail of the previous ciphertext block (ciphertext
 * stealing). At the end the IV becomes D_tweak(T), so the next call starts
 * with the tweak that follows.
 */
#include "yvor/osdep.h"

#include "crypto/xts.h"

namespace {

/* T = T * x: shift the 128-bit little-endian value left by one bit. */
void xts_mult_x(uint8_t *t)
{
    uint8_t carry = 0;
    for (int i = 0; i < XTS_BLOCK_SIZE; i++) {
        uint8_t out = t[i] >> 7;
        t[i] = (uint8_t)((t[i] << 1) | carry);
        carry = out;
    }
    if (carry) {
        t[0] ^= 0x87;
    }
}

/* dst = func(src ^ t) ^ t, then t advances. src may equal dst. */
void xts_tweak_encdec(const void *ctx, xts_cipher_func func, const uint8_t *src,
                      uint8_t *dst, uint8_t *t)
{
    for (int i = 0; i < XTS_BLOCK_SIZE; i++) {
        dst[i] = src[i] ^ t[i];
    }
    func(ctx, XTS_BLOCK_SIZE, dst, dst);
    for (int i = 0; i < XTS_BLOCK_SIZE; i++) {
        dst[i] ^= t[i];
    }
    xts_mult_x(t);
}

} // namespace

void xts_encrypt(const void *datactx, const void *tweakctx, xts_cipher_func encfunc,
                 xts_cipher_func decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src)
{
    uint8_t t[XTS_BLOCK_SIZE], cc[XTS_BLOCK_SIZE], pp[XTS_BLOCK_SIZE];
    size_t lim = length / XTS_BLOCK_SIZE;
    size_t mo = length % XTS_BLOCK_SIZE;

    yvor_assert(lim >= 1);
    encfunc(tweakctx, XTS_BLOCK_SIZE, t, iv);

    if (mo > 0) {
        lim--;
    }
    for (size_t i = 0; i < lim; i++) {
        xts_tweak_encdec(datactx, encfunc, src, dst, t);
        src += XTS_BLOCK_SIZE;
        dst += XTS_BLOCK_SIZE;
    }

    if (mo > 0) {
        xts_tweak_encdec(datactx, encfunc, src, cc, t);
        for (size_t i = 0; i < mo; i++) {
            pp[i] = src[XTS_BLOCK_SIZE + i];
            dst[XTS_BLOCK_SIZE + i] = cc[i];
        }
        for (size_t i = mo; i < XTS_BLOCK_SIZE; i++) {
            pp[i] = cc[i];
        }
        xts_tweak_encdec(datactx, encfunc, pp, dst, t);
    }

    decfunc(tweakctx, XTS_BLOCK_SIZE, iv, t);
    explicit_bzero(t, sizeof(t));
    explicit_bzero(cc, sizeof(cc));
    explicit_bzero(pp, sizeof(pp));
}

void xts_decrypt(const void *datactx, const void *tweakctx, xts_cipher_func encfunc,
                 xts_cipher_func decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src)
{
    uint8_t t[XTS_BLOCK_SIZE], cc[XTS_BLOCK_SIZE], pp[XTS_BLOCK_SIZE];
    size_t lim = length / XTS_BLOCK_SIZE;
    size_t mo = length % XTS_BLOCK_SIZE;

    yvor_assert(lim >= 1);
    encfunc(tweakctx, XTS_BLOCK_SIZE, t, iv);

    if (mo > 0) {
        lim--;
    }
    for (size_t i = 0; i < lim; i++) {
        xts_tweak_encdec(datactx, decfunc, src, dst, t);
        src += XTS_BLOCK_SIZE;
        dst += XTS_BLOCK_SIZE;
    }

    if (mo > 0) {
        /* The last full ciphertext block was made with the tweak after T. */
        memcpy(cc, t, XTS_BLOCK_SIZE);
        xts_mult_x(cc);
        xts_tweak_encdec(datactx, decfunc, src, pp, cc);
        for (size_t i = 0; i < mo; i++) {
            cc[i] = src[XTS_BLOCK_SIZE + i];
            dst[XTS_BLOCK_SIZE + i] = pp[i];
        }
        for (size_t i = mo; i < XTS_BLOCK_SIZE; i++) {
            cc[i] = pp[i];
        }
        xts_tweak_encdec(datactx, decfunc, cc, dst, t);
    }

    decfunc(tweakctx, XTS_BLOCK_SIZE, iv, t);
    explicit_bzero(t, sizeof(t));
    explicit_bzero(cc, sizeof(cc));
    explicit_bzero(pp, sizeof(pp));
}
