/*
 * SCSI helpers: lengths and addresses of command descriptor blocks by
 * opcode group, sense data in fixed and descriptor format, the mapping of
 * sense to error numbers, named sense values and opcode names.
 *
 * Thread: any; every function is pure.
 */
#ifndef SCSI_UTILS_H
#define SCSI_UTILS_H

#include "yvor/osdep.h"

#include <cstddef>
#include <cstdint>

/* A sense value; as one integer it is key | asc << 8 | ascq << 16. */
struct SCSISense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};

#define SENSE_CODE(x) sense_code_##x

enum SCSIXferMode {
    SCSI_XFER_NONE,     /* no data transfer */
    SCSI_XFER_FROM_DEV, /* device to host */
    SCSI_XFER_TO_DEV,   /* host to device */
};

struct SCSICommand {
    uint8_t buf[16];
    int len;
    size_t xfer;
    uint64_t lba;
    SCSIXferMode mode;
};

/* Sense buffer lengths as built. */
#define SCSI_SENSE_LEN_FIXED      18
#define SCSI_SENSE_LEN_DESCRIPTOR 8

extern const SCSISense sense_code_NO_SENSE;
extern const SCSISense sense_code_LUN_NOT_READY;
extern const SCSISense sense_code_NO_MEDIUM;
extern const SCSISense sense_code_NOT_READY_REMOVAL_PREVENTED;
extern const SCSISense sense_code_TARGET_FAILURE;
extern const SCSISense sense_code_INVALID_OPCODE;
extern const SCSISense sense_code_LBA_OUT_OF_RANGE;
extern const SCSISense sense_code_INVALID_FIELD;
extern const SCSISense sense_code_INVALID_PARAM;
extern const SCSISense sense_code_INVALID_PARAM_LEN;
extern const SCSISense sense_code_LUN_NOT_SUPPORTED;
extern const SCSISense sense_code_SAVING_PARAMS_NOT_SUPPORTED;
extern const SCSISense sense_code_INCOMPATIBLE_FORMAT;
extern const SCSISense sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED;
extern const SCSISense sense_code_INVALID_TAG;
extern const SCSISense sense_code_IO_ERROR;
extern const SCSISense sense_code_I_T_NEXUS_LOSS;
extern const SCSISense sense_code_LUN_FAILURE;
extern const SCSISense sense_code_OVERLAPPED_COMMANDS;
extern const SCSISense sense_code_LUN_COMM_FAILURE;
extern const SCSISense sense_code_READ_ERROR;
extern const SCSISense sense_code_NOT_READY;
extern const SCSISense sense_code_CAPACITY_CHANGED;
extern const SCSISense sense_code_RESET;
extern const SCSISense sense_code_SCSI_BUS_RESET;
extern const SCSISense sense_code_UNIT_ATTENTION_NO_MEDIUM;
extern const SCSISense sense_code_MEDIUM_CHANGED;
extern const SCSISense sense_code_REPORTED_LUNS_CHANGED;
extern const SCSISense sense_code_DEVICE_INTERNAL_RESET;
extern const SCSISense sense_code_WRITE_PROTECTED;
extern const SCSISense sense_code_SPACE_ALLOC_FAILED;

/* Transfer length of a CDB (-1 when the opcode group is unknown). */
int64_t scsi_cdb_xfer(const uint8_t *buf);
/* The same, except that a 6-byte CDB with length byte 0 means 256. */
int64_t scsi_data_cdb_xfer(const uint8_t *buf);
/* Logical block address of a command (-1 when unknown). */
int64_t scsi_cmd_lba(const SCSICommand *cmd);
/* CDB length in bytes (-1 when unknown). */
int scsi_cdb_length(const uint8_t *buf);

/* Parses sense data (in_len > 0); too short a buffer gives IO_ERROR. */
SCSISense scsi_parse_sense_buf(const uint8_t *in_buf, int in_len);
/* Builds sense in the fixed (18 bytes) or descriptor (8 bytes) format and
 * copies at most `size` bytes to out_buf; returns the count copied. */
int scsi_build_sense_buf(uint8_t *out_buf, size_t size, SCSISense sense, bool fixed);
/* Fixed format into a buffer of at least 18 bytes. */
int scsi_build_sense(uint8_t *buf, SCSISense sense);
/* Sense data in the wanted format, at most len bytes; returns the count. */
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed);

/* Positive error number for a sense value (0: no error). */
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t *in_buf, size_t in_len);

/* Display name of an opcode ("*UNKNOWN*" when it has none). */
const char *scsi_command_name(uint8_t cmd);

#endif /* SCSI_UTILS_H */
