/*
 * The XTS mode (IEEE 1619) over any block cipher with 16-byte blocks, with
 * ciphertext stealing for a partial last block.
 *
 * The IV is the 16-byte tweak input. After a call it holds the decryption
 * (with the tweak key) of the next tweak, so that a following call on the
 * same IV buffer continues the tweak sequence.
 */
#ifndef CRYPTO_XTS_H
#define CRYPTO_XTS_H

#include "yvor/osdep.h"

#define XTS_BLOCK_SIZE 16

/* Processes length bytes as consecutive blocks from src to dst. */
typedef void (*xts_cipher_func)(const void *ctx, size_t length, uint8_t *dst,
                                const uint8_t *src);

/* length must be at least XTS_BLOCK_SIZE; src may equal dst. */
void xts_encrypt(const void *datactx, const void *tweakctx, xts_cipher_func encfunc,
                 xts_cipher_func decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src);
void xts_decrypt(const void *datactx, const void *tweakctx, xts_cipher_func encfunc,
                 xts_cipher_func decfunc, uint8_t *iv, size_t length, uint8_t *dst,
                 const uint8_t *src);

#endif /* CRYPTO_XTS_H */
