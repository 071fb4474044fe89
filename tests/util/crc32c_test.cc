/*
 * Checks crc32c() against published results, then pins its calling convention: the caller supplies
 * the start state, and the returned value is inverted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "yvor/osdep.h"
#include "yvor/crc32c.h"

namespace {

/* The CRC-32C examples of RFC 3720, appendix B.4, and the usual check value. */
TEST(Crc32c, PublishedTestVectors)
{
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), inc(32), dec(32);
    for (int i = 0; i < 32; i++) {
        inc[i] = (uint8_t)i;
        dec[i] = (uint8_t)(31 - i);
    }
    /* An iSCSI Read (10) command PDU. */
    std::vector<uint8_t> pdu = {
        0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    std::vector<uint8_t> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Case {
        const char *what;
        // A reference, so the vectors above must outlive the table.
        const std::vector<uint8_t> &data;
        uint32_t crc; /* the RFC lists it as little-endian bytes */
    } cases[] = {
        {"32 zero bytes", zeros, 0x8a9136aa},
        {"32 bytes of 0xff", ones, 0x62a8ab43},
        {"32 incrementing bytes", inc, 0x46dd794e},
        {"32 decrementing bytes", dec, 0x113fdb5c},
        {"iSCSI read PDU", pdu, 0xd9963a56},
        {"123456789", check, 0xe3069283},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(crc32c(0xffffffff, c.data.data(), (unsigned)c.data.size()), c.crc)
            << c.what;
    }
}

TEST(Crc32c, NoInversionOnEntryAndChaining)
{
    // With no bytes to process, the result is just the complement of the seed: 0 gives 0xffffffff
    // and 0xffffffff gives 0. A null pointer is accepted with length 0.
    EXPECT_EQ(crc32c(0, nullptr, 0), 0xffffffffu);
    EXPECT_EQ(crc32c(0xffffffff, nullptr, 0), 0u);

    const uint8_t data[] = "123456789";
    // The return value is inverted, so ~first restores the running state for the next call.
    // Feeding "1234" and then "56789" this way must equal the one-call result for "123456789" in
    // the table above.
    uint32_t first = crc32c(0xffffffff, data, 4);
    EXPECT_EQ(crc32c(~first, data + 4, 5), 0xe3069283u);
}

} // namespace
