/*
 * SCSI helpers: CDB fields by opcode group, sense data build, parse and
 * conversion, sense to error number, opcode names.
 */
#include "yvor/osdep.h"

#include "scsi/utils.h"

#include <cerrno>
#include <cstring>

// Decodes the command bytes a SCSI initiator sends and handles the sense data a target returns.
// The CDB readers all switch on the top three bits of the opcode, which select the layout, and
// give -1 for groups they don't know. On the sense side, a key/asc/ascq triple is the common form:
// building writes it out in fixed or descriptor format, parsing recovers it, and conversion
// between formats goes through it. The errno path parses first and then maps the triple. The
// functions keep no state between calls, so they can be called in any order.
const SCSISense sense_code_NO_SENSE = {0x00, 0x00, 0x00};
// The three bytes run key, asc, ascq. The last two together pick the errno for keys 2, 5 and 7, so
// this one is looked up as 0x0403, has no case of its own and ends up as EIO.
const SCSISense sense_code_LUN_NOT_READY = {0x02, 0x04, 0x03};
const SCSISense sense_code_NO_MEDIUM = {0x02, 0x3a, 0x00};
const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED = {0x02, 0x53, 0x02};
const SCSISense sense_code_TARGET_FAILURE = {0x04, 0x44, 0x00};
const SCSISense sense_code_INVALID_OPCODE = {0x05, 0x20, 0x00};
const SCSISense sense_code_LBA_OUT_OF_RANGE = {0x05, 0x21, 0x00};
const SCSISense sense_code_INVALID_FIELD = {0x05, 0x24, 0x00};
const SCSISense sense_code_INVALID_PARAM = {0x05, 0x26, 0x00};
const SCSISense sense_code_INVALID_PARAM_LEN = {0x05, 0x1a, 0x00};
const SCSISense sense_code_LUN_NOT_SUPPORTED = {0x05, 0x25, 0x00};
const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED = {0x05, 0x39, 0x00};
const SCSISense sense_code_INCOMPATIBLE_FORMAT = {0x05, 0x30, 0x00};
const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED = {0x05, 0x53, 0x02};
const SCSISense sense_code_INVALID_TAG = {0x05, 0x4b, 0x01};
// Also the parser's fallback for sense data too short to decode. Its key 0x0b maps to ECANCELED.
const SCSISense sense_code_IO_ERROR = {0x0b, 0x00, 0x06};
const SCSISense sense_code_I_T_NEXUS_LOSS = {0x0b, 0x29, 0x07};
const SCSISense sense_code_LUN_FAILURE = {0x0b, 0x3e, 0x01};
const SCSISense sense_code_OVERLAPPED_COMMANDS = {0x0b, 0x4e, 0x00};
const SCSISense sense_code_LUN_COMM_FAILURE = {0x0b, 0x08, 0x00};
const SCSISense sense_code_READ_ERROR = {0x03, 0x11, 0x00};
const SCSISense sense_code_NOT_READY = {0x02, 0x04, 0x00};
const SCSISense sense_code_CAPACITY_CHANGED = {0x06, 0x2a, 0x09};
const SCSISense sense_code_RESET = {0x06, 0x29, 0x00};
const SCSISense sense_code_SCSI_BUS_RESET = {0x06, 0x29, 0x02};
const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM = {0x06, 0x3a, 0x00};
const SCSISense sense_code_MEDIUM_CHANGED = {0x06, 0x28, 0x00};
const SCSISense sense_code_REPORTED_LUNS_CHANGED = {0x06, 0x3f, 0x0e};
const SCSISense sense_code_DEVICE_INTERNAL_RESET = {0x06, 0x29, 0x04};
const SCSISense sense_code_WRITE_PROTECTED = {0x07, 0x27, 0x00};
const SCSISense sense_code_SPACE_ALLOC_FAILED = {0x07, 0x27, 0x07};

// CDB fields are big-endian and may be unaligned, so these loaders assemble them byte by byte on
// any host.
static uint32_t ld16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}
static uint32_t ld32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would not fit in a signed int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint64_t ld64(const uint8_t *p)
{
    return (uint64_t)ld32(p) << 32 | ld32(p + 4);
}

// Returns the raw length field in whatever unit the command uses, blocks or bytes. The 64-bit
// result leaves room for a full 32-bit count beside the -1 of groups 3, 6 and 7. The caller must
// supply the whole CDB, as up to byte 13 is read.
int64_t scsi_cdb_xfer(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return buf[4];
    case 1:
    case 2:
        return ld16(&buf[7]);
    case 4:
        return ld32(&buf[10]);
    case 5:
        return ld32(&buf[6]);
    default:
        return -1;
    }
}

// For block reads and writes, where a zero length in a 6-byte CDB means 256 blocks. Longer CDBs
// keep zero as zero, so a READ_10 with no length still transfers nothing.
int64_t scsi_data_cdb_xfer(const uint8_t *buf)
{
    if ((buf[0] >> 5) == 0 && buf[4] == 0) {
        return 256;
    }
    return scsi_cdb_xfer(buf);
}

int64_t scsi_cmd_lba(const SCSICommand *cmd)
{
    const uint8_t *buf = cmd->buf;
    switch (buf[0] >> 5) {
    case 0:
        // The 21-bit address shares its first four bytes with the opcode and the top three bits of
        // byte 1, which the mask removes. For example, 08 01 02 03 gives 0x010203.
        return (int64_t)(ld32(&buf[0]) & 0x1fffff);
    case 1:
    case 2:
    case 5:
        return (int64_t)ld32(&buf[2]);
    case 4:
        return (int64_t)ld64(&buf[2]);
    default:
        return -1;
    }
}

// The length follows from the opcode alone, so one readable byte is enough. For example, 0x28 >> 5
// is 1, giving 10 bytes, and 0x88 >> 5 is 4, giving 16.
int scsi_cdb_length(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return -1;
    }
}

SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len)
{
    SCSISense sense;
    /* A caller's empty buffer is too short like any other, not a crash. */
    if (in_len <= 0) {
        return sense_code_IO_ERROR;
    }
    // Bit 1 of the response code separates the formats: 0x70 and 0x71 are fixed, 0x72 and 0x73 are
    // descriptor.
    bool fixed_in = (in_buf[0] & 2) == 0;
    if (fixed_in) {
        // Byte 13 is the last one read below, so 14 bytes is the minimum. The descriptor branch
        // needs only 4.
        if (in_len < 14) {
            return sense_code_IO_ERROR;
        }
        /* The key is the low four bits of byte 2; the bits above it are
         * flags (filemark, end of medium, incorrect length). */
        sense.key = in_buf[2] & 0x0f;
        sense.asc = in_buf[12];
        sense.ascq = in_buf[13];
    } else {
        if (in_len < 4) {
            return sense_code_IO_ERROR;
        }
        /* The upper bits of byte 1 are reserved. */
        sense.key = in_buf[1] & 0x0f;
        sense.asc = in_buf[2];
        sense.ascq = in_buf[3];
    }
    return sense;
}

// Returns the number of bytes written, which is less than the full length when size is smaller.
// The sense is assembled in a local buffer first, so a short output receives a clean prefix and is
// never overrun.
int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed)
{
    // Zeroed so that fields not set below go out as zero. It is sized for the fixed format, so the
    // descriptor length must not exceed that.
    uint8_t buf[SCSI_SENSE_LEN_FIXED] = {};
    size_t len;
    if (fixed) {
        buf[0] = 0x70;
        buf[2] = sense.key;
        // Additional length, counting the bytes that follow byte 7: 8 + 10 makes 18 in total.
        buf[7] = 10;
        buf[12] = sense.asc;
        buf[13] = sense.ascq;
        len = SCSI_SENSE_LEN_FIXED;
    } else {
        buf[0] = 0x72;
        buf[1] = sense.key;
        buf[2] = sense.asc;
        buf[3] = sense.ascq;
        len = SCSI_SENSE_LEN_DESCRIPTOR;
    }
    len = MIN(len, size);
    memcpy(out_buf, buf, len);
    return (int)len;
}

// The output must have room for SCSI_SENSE_LEN_FIXED bytes, since no size is passed in.
int scsi_build_sense(uint8_t *buf, SCSISense sense)
{
    return scsi_build_sense_buf(buf, SCSI_SENSE_LEN_FIXED, sense, true);
}

int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed)
{
    // Must precede the casts to size_t below, where a negative length would turn into a huge one.
    if (len <= 0) {
        return 0;
    }
    if (in_len <= 0) {
        return scsi_build_sense_buf(buf, (size_t)len, sense_code_NO_SENSE, fixed);
    }
    bool fixed_in = (in_buf[0] & 2) == 0;
    // Matching formats are copied verbatim, which keeps information fields and descriptors that
    // the triple can't carry. Only a real change of format reduces the sense to key, asc and ascq.
    // The two buffers must not overlap.
    if (fixed == fixed_in) {
        int n = MIN(len, in_len);
        memcpy(buf, in_buf, (size_t)n);
        return n;
    }
    return scsi_build_sense_buf(buf, (size_t)len, scsi_parse_sense_buf(in_buf, in_len), fixed);
}

// The key decides first. Keys 0, 1 and 6 count as success whatever the additional codes say, and
// only 2, 5 and 7 go on to the second switch. Others, such as medium error 3, become EIO.
int scsi_sense_to_errno(int key, int asc, int ascq)
{
    switch (key) {
    case 0x00: /* NO SENSE */
    case 0x01: /* RECOVERED ERROR */
    case 0x06: /* UNIT ATTENTION */
        return 0;
    case 0x0b: /* COMMAND ABORTED */
        return ECANCELED;
    case 0x02: /* NOT READY */
    case 0x05: /* ILLEGAL REQUEST */
    case 0x07: /* DATA PROTECTION */
        break;
    default:
        return EIO;
    }
    // Joins both codes into one value, so asc 0x27 with ascq 0x07 is 0x2707 and gives ENOSPC,
    // while ascq 0x00 gives EACCES.
    switch ((asc << 8) | ascq) {
    case 0x0401:
        return EAGAIN;
    case 0x0402:
        return ENOTCONN;
    case 0x1a00:
    case 0x2000:
    case 0x2400:
    case 0x2600:
        return EINVAL;
    case 0x2100:
    case 0x2707:
        return ENOSPC;
    case 0x2500:
        return ENOTSUP;
    case 0x2700:
        return EACCES;
    case 0x3a00:
    case 0x3a01:
    case 0x3a02:
        return ENOMEDIUM;
    default:
        return EIO;
    }
}

int scsi_sense_buf_to_errno(const uint8_t *in_buf, size_t in_len)
{
    // Without this check an empty buffer would parse as the I/O error sense and come back as
    // ECANCELED instead of EIO.
    if (in_len < 1) {
        return EIO;
    }
    // The parser takes an int, so the length is clamped before the cast to keep a very large size
    // from turning negative.
    SCSISense sense = scsi_parse_sense_buf(in_buf, (int)MIN(in_len, (size_t)INT32_MAX));
    return scsi_sense_to_errno(sense.key, sense.asc, sense.ascq);
}

namespace {
struct OpcodeName {
    uint8_t opcode;
    const char *name;
};
// A slash joins names where one opcode means different commands on different device types.
constexpr OpcodeName command_names[] = {
    {0x00, "TEST_UNIT_READY"},
    {0x01, "REWIND"},
    {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"},
    {0x05, "READ_BLOCK_LIMITS"},
    {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"},
    {0x08, "READ_6"},
    {0x0a, "WRITE_6"},
    {0x0b, "SET_CAPACITY"},
    {0x0f, "READ_REVERSE"},
    {0x10, "WRITE_FILEMARKS"},
    {0x11, "SPACE"},
    {0x12, "INQUIRY"},
    {0x14, "RECOVER_BUFFERED_DATA"},
    {0x15, "MODE_SELECT"},
    {0x16, "RESERVE"},
    {0x17, "RELEASE"},
    {0x18, "COPY"},
    {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"},
    {0x1b, "START_STOP/LOAD_UNLOAD"},
    {0x1c, "RECEIVE_DIAGNOSTIC"},
    {0x1d, "SEND_DIAGNOSTIC"},
    {0x1e, "ALLOW_MEDIUM_REMOVAL"},
    {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"},
    {0x2a, "WRITE_10"},
    {0x2b, "SEEK_10/POSITION_TO_ELEMENT"},
    {0x2e, "WRITE_VERIFY_10"},
    {0x2f, "VERIFY_10"},
    {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"},
    {0x32, "SEARCH_LOW"},
    {0x33, "SET_LIMITS"},
    {0x34, "PRE_FETCH/READ_POSITION"},
    {0x35, "SYNCHRONIZE_CACHE"},
    {0x36, "LOCK_UNLOCK_CACHE"},
    {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
    {0x38, "MEDIUM_SCAN"},
    {0x39, "COMPARE"},
    {0x3a, "COPY_VERIFY"},
    {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"},
    {0x3d, "UPDATE_BLOCK"},
    {0x3e, "READ_LONG_10"},
    {0x3f, "WRITE_LONG_10"},
    {0x40, "CHANGE_DEFINITION"},
    {0x41, "WRITE_SAME_10"},
    {0x42, "UNMAP"},
    {0x43, "READ_TOC"},
    {0x44, "REPORT_DENSITY_SUPPORT"},
    {0x46, "GET_CONFIGURATION"},
    {0x48, "SANITIZE"},
    {0x4a, "GET_EVENT_STATUS_NOTIFICATION"},
    {0x4c, "LOG_SELECT"},
    {0x4d, "LOG_SENSE"},
    {0x51, "READ_DISC_INFORMATION"},
    {0x53, "RESERVE_TRACK"},
    {0x55, "MODE_SELECT_10"},
    {0x56, "RESERVE_10"},
    {0x57, "RELEASE_10"},
    {0x5a, "MODE_SENSE_10"},
    {0x5d, "SEND_CUE_SHEET"},
    {0x5e, "PERSISTENT_RESERVE_IN"},
    {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x80, "WRITE_FILEMARKS_16"},
    {0x82, "ALLOW_OVERWRITE"},
    {0x83, "EXTENDED_COPY"},
    {0x85, "ATA_PASSTHROUGH_16"},
    {0x86, "ACCESS_CONTROL_IN"},
    {0x87, "ACCESS_CONTROL_OUT"},
    {0x88, "READ_16"},
    {0x89, "COMPARE_AND_WRITE"},
    {0x8a, "WRITE_16"},
    {0x8e, "WRITE_VERIFY_16"},
    {0x8f, "VERIFY_16"},
    {0x90, "PRE_FETCH_16"},
    {0x91, "SPACE_16/SYNCHRONIZE_CACHE_16"},
    {0x92, "LOCATE_16"},
    {0x93, "ERASE_16/WRITE_SAME_16"},
    {0x9e, "SERVICE_ACTION_IN_16"},
    {0x9f, "WRITE_LONG_16"},
    {0xa0, "REPORT_LUNS"},
    {0xa1, "BLANK/ATA_PASSTHROUGH_12"},
    {0xa3, "MAINTENANCE_IN"},
    {0xa4, "MAINTENANCE_OUT"},
    {0xa5, "MOVE_MEDIUM"},
    {0xa6, "EXCHANGE MEDIUM"},
    {0xa7, "SET_READ_AHEAD"},
    {0xa8, "READ_12"},
    {0xaa, "WRITE_12"},
    {0xab, "SERVICE_ACTION_IN_12"},
    {0xac, "ERASE_12/GET_PERFORMANCE"},
    {0xad, "READ_DVD_STRUCTURE"},
    {0xae, "WRITE_VERIFY_12"},
    {0xaf, "VERIFY_12"},
    {0xb0, "SEARCH_HIGH_12"},
    {0xb1, "SEARCH_EQUAL_12"},
    {0xb2, "SEARCH_LOW_12"},
    {0xb6, "SEND_VOLUME_TAG/SET_STREAMING"},
    {0xb7, "READ_DEFECT_DATA_12"},
    {0xb8, "READ_ELEMENT_STATUS"},
    {0xbb, "SET_CD_SPEED"},
    {0xbd, "MECHANISM_STATUS"},
    {0xbe, "READ_CD"},
    {0xbf, "SEND_DVD_STRUCTURE"},
};
// Adding or removing an entry requires updating this count.
static_assert(sizeof(command_names) / sizeof(command_names[0]) == 106, "named opcodes");
} // namespace

// A linear scan, so table order doesn't matter for unique opcodes. The result is never null and
// points to a string literal, so callers must not free it.
const char *scsi_command_name(uint8_t cmd)
{
    for (const OpcodeName &n : command_names) {
        if (n.opcode == cmd) {
            return n.name;
        }
    }
    return "*UNKNOWN*";
}
