/*
 * SCSI helpers: CDB fields by opcode group, sense build/parse/convert,
 * sense to error number, opcode names.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "scsi/utils.h"

namespace {

using Buf = std::vector<uint8_t>;

TEST(ScsiCdb, LengthsTransfersAndAddresses)
{
    // The top three bits of the opcode select the group, and the group fixes length and field
    // positions: 0x08 is group 0, 0x28 group 1, 0x88 group 4, 0xa8 group 5. Groups 3 and 6 have no
    // known layout and give -1 for every field.
    struct {
        Buf cdb;
        int len;
        // `xfer` is the length field as it stands, `data_xfer` the blocks it means; they differ
        // for READ(6) with length 0. In the first row byte 1 is 0xff, but only its low five bits
        // belong to the address, giving 0x1f1234. The 64-bit type keeps 0x80000001 positive and
        // apart from -1.
        int64_t xfer, data_xfer, lba;
    } rows[] = {
        /* READ(6): 21-bit LBA, length byte 0 means 256 for data */
        {{0x08, 0xff, 0x12, 0x34, 0x00, 0}, 6, 0, 256, 0x1f1234},
        {{0x08, 0x01, 0x00, 0x02, 0x10, 0}, 6, 0x10, 0x10, 0x10002},
        /* READ(10) */
        {{0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x12, 0x34, 0}, 10, 0x1234, 0x1234, 0x01020304},
        /* UNMAP (group 2) */
        {{0x42, 0, 0, 0, 0, 9, 0, 0, 24, 0}, 10, 24, 24, 9},
        /* group 3 is unknown */
        {{0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, -1, -1, -1},
        /* READ(16): 64-bit LBA, 32-bit length at byte 10 */
        {{0x88, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x80, 0, 0, 1, 0, 0},
         16,
         0x80000001,
         0x80000001,
         0x1122334455667788},
        /* READ(12) */
        {{0xa8, 0, 0, 0, 0x10, 0, 0, 0, 0x02, 0, 0, 0}, 12, 0x200, 0x200, 0x1000},
        /* vendor-specific */
        {{0xc0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, -1, -1, -1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.cdb[0]);
        // Cleared for each row, so a short CDB does not see bytes left over from a longer one.
        SCSICommand cmd = {};
        memcpy(cmd.buf, r.cdb.data(), r.cdb.size());
        EXPECT_EQ(scsi_cdb_length(cmd.buf), r.len);
        EXPECT_EQ(scsi_cdb_xfer(cmd.buf), r.xfer);
        EXPECT_EQ(scsi_data_cdb_xfer(cmd.buf), r.data_xfer);
        EXPECT_EQ(scsi_cmd_lba(&cmd), r.lba);
    }
}

TEST(ScsiSense, BuildParseConvert)
{
    SCSISense s = sense_code_LBA_OUT_OF_RANGE;
    // Fixed format holds the key in byte 2 and the codes in bytes 12 and 13; its byte 7 counts the
    // 10 bytes after the first 8. Descriptor format holds all three in bytes 1 to 3.
    uint8_t fixed[18], desc[8];
    ASSERT_EQ(scsi_build_sense(fixed, s), 18);
    EXPECT_EQ(Buf(fixed, fixed + 18),
              (Buf{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0}));
    ASSERT_EQ(scsi_build_sense_buf(desc, sizeof(desc), s, false), 8);
    EXPECT_EQ(Buf(desc, desc + 8), (Buf{0x72, 0x05, 0x21, 0, 0, 0, 0, 0}));
    uint8_t small[5] = {};
    EXPECT_EQ(scsi_build_sense_buf(small, 5, s, true), 5); /* truncated copy */

    SCSISense p = scsi_parse_sense_buf(fixed, 18);
    // Packs key, asc and ascq into one number, so a single comparison covers all three.
    EXPECT_EQ((p.key << 16) | (p.asc << 8) | p.ascq, 0x052100);
    // Four bytes are enough here, because ascq is byte 3 and the last one needed.
    p = scsi_parse_sense_buf(desc, 4);
    EXPECT_EQ((p.key << 16) | (p.asc << 8) | p.ascq, 0x052100);
    /* Too short for its format: IO_ERROR. */
    for (int len : {13, 1}) {
        p = scsi_parse_sense_buf(fixed, len);
        EXPECT_EQ((p.key << 16) | (p.asc << 8) | p.ascq, 0x0b0006) << len;
    }
    p = scsi_parse_sense_buf(desc, 3);
    EXPECT_EQ(p.key, 0x0b);

    /* Fixed to descriptor into 4 bytes writes 4. */
    uint8_t out[32];
    // The filler makes an overrun visible: the fifth byte must still be 0xee after a conversion
    // limited to 4.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(scsi_convert_sense(fixed, 18, out, 4, false), 4);
    EXPECT_EQ(Buf(out, out + 5), (Buf{0x72, 0x05, 0x21, 0x00, 0xee}));
    /* Already in the wanted format: copied, at most len bytes. */
    EXPECT_EQ(scsi_convert_sense(fixed, 18, out, 32, true), 18);
    EXPECT_EQ(Buf(out, out + 18), Buf(fixed, fixed + 18));
    EXPECT_EQ(scsi_convert_sense(desc, 8, out, 6, false), 6);
    /* Descriptor to fixed. */
    EXPECT_EQ(scsi_convert_sense(desc, 8, out, 32, true), 18);
    // Converting the descriptor form back gives the same 18 bytes that were built directly, so
    // nothing is lost either way.
    EXPECT_EQ(Buf(out, out + 18), Buf(fixed, fixed + 18));
    /* Empty input: NO SENSE in the wanted format. */
    EXPECT_EQ(scsi_convert_sense(nullptr, 0, out, 32, false), 8);
    EXPECT_EQ(Buf(out, out + 4), (Buf{0x72, 0, 0, 0}));
}

TEST(ScsiSense, ErrorNumbers)
{
    // The whole triple decides, not the key alone: 02/04/01 means try again but 02/04/02 not
    // connected, and 05/3a/02 is a missing medium while 05/3a/03 falls back to EIO. Recovered
    // errors and the reset notice count as success.
    struct {
        SCSISense s;
        int err;
    } rows[] = {
        {sense_code_NO_SENSE, 0},
        {{0x01, 0x17, 0x01}, 0},
        {sense_code_RESET, 0},
        {sense_code_IO_ERROR, ECANCELED},
        {{0x02, 0x04, 0x01}, EAGAIN},
        {{0x02, 0x04, 0x02}, ENOTCONN},
        {sense_code_LUN_NOT_READY, EIO},
        {sense_code_INVALID_PARAM_LEN, EINVAL},
        {sense_code_INVALID_OPCODE, EINVAL},
        {sense_code_INVALID_FIELD, EINVAL},
        {sense_code_INVALID_PARAM, EINVAL},
        {sense_code_LBA_OUT_OF_RANGE, ENOSPC},
        {sense_code_SPACE_ALLOC_FAILED, ENOSPC},
        {sense_code_LUN_NOT_SUPPORTED, ENOTSUP},
        {sense_code_WRITE_PROTECTED, EACCES},
        {sense_code_NO_MEDIUM, ENOMEDIUM},
        {{0x05, 0x3a, 0x02}, ENOMEDIUM},
        {{0x05, 0x3a, 0x03}, EIO},
        {sense_code_READ_ERROR, EIO},
        {sense_code_TARGET_FAILURE, EIO},
        {{0x0c, 0, 0}, EIO},
        {{0x0f, 0, 0}, EIO},
    };
    for (auto &r : rows) {
        EXPECT_EQ(scsi_sense_to_errno(r.s.key, r.s.asc, r.s.ascq), r.err)
            << int(r.s.key) << "/" << int(r.s.asc) << "/" << int(r.s.ascq);
    }
    // An empty buffer is an error here, whereas scsi_convert_sense() turns it into NO SENSE.
    EXPECT_EQ(scsi_sense_buf_to_errno(nullptr, 0), EIO);
    uint8_t buf[18];
    scsi_build_sense(buf, sense_code_NO_MEDIUM);
    EXPECT_EQ(scsi_sense_buf_to_errno(buf, 18), ENOMEDIUM);
    /* Flag bits above the key (incorrect length on a recovered error) do
     * not change the key. */
    scsi_build_sense(buf, {0x01, 0x00, 0x00});
    // Byte 2 becomes 0x21. The key is only its low four bits, still 1 for a recovered error, so
    // the result stays 0.
    buf[2] |= 0x20;
    EXPECT_EQ(scsi_sense_buf_to_errno(buf, 18), 0);
}

TEST(ScsiNames, OpcodeNames)
{
    EXPECT_STREQ(scsi_command_name(0x00), "TEST_UNIT_READY");
    EXPECT_STREQ(scsi_command_name(0xa6), "EXCHANGE MEDIUM");
    EXPECT_STREQ(scsi_command_name(0x93), "ERASE_16/WRITE_SAME_16");
    EXPECT_STREQ(scsi_command_name(0xbf), "SEND_DVD_STRUCTURE");
    EXPECT_STREQ(scsi_command_name(0x02), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0xc0), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0xff), "*UNKNOWN*");
    int named = 0;
    // The counter is an int because a uint8_t would wrap to 0 and never reach 256.
    for (int op = 0; op < 256; op++) {
        named += strcmp(scsi_command_name(uint8_t(op)), "*UNKNOWN*") != 0;
    }
    // Pins how many opcodes have a name, so adding or removing one means changing this number.
    EXPECT_EQ(named, 106);
}

} // namespace
