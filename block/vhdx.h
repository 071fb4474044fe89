/*
 * The "vhdx" format driver: on-disk records, driver state and the helpers
 * that its three sources (block/vhdx.cc: layout, open, I/O and creation;
 * block/vhdx-log.cc: the metadata log) share.
 *
 * Every record is little-endian on disk. The structures below have the
 * disk layout by natural alignment (checked by static_assert); they are
 * read and written as bytes and converted in place by the *_le_import /
 * *_le_export helpers.
 *
 * Thread: every entry point runs on the node's event-loop thread; the I/O
 * paths are coroutines serialised by BDRVVHDXState.lock.
 */
#ifndef BLOCK_VHDX_H
#define BLOCK_VHDX_H

#include "yvor/osdep.h"

#include "block/block_int.h"
#include "yvor/coroutine.h"
#include "yvor/error.h"

#define KiB_ (1024ull)
#define MiB_ (1024ull * 1024ull)

constexpr uint64_t VHDX_HEADER_BLOCK_SIZE = 64 * KiB_;
constexpr uint64_t VHDX_FILE_ID_OFFSET = 0;
constexpr uint64_t VHDX_HEADER1_OFFSET = 64 * KiB_;
constexpr uint64_t VHDX_HEADER2_OFFSET = 128 * KiB_;
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 192 * KiB_;
constexpr uint64_t VHDX_REGION_TABLE2_OFFSET = 256 * KiB_;
constexpr uint32_t VHDX_HEADER_SIZE = 4096;
constexpr uint32_t VHDX_REGION_TABLE_SIZE = 64 * KiB_;
constexpr uint32_t VHDX_METADATA_TABLE_MAX_SIZE = 64 * KiB_;
constexpr uint32_t VHDX_LOG_SECTOR_SIZE = 4096;
constexpr uint32_t VHDX_LOG_MIN_SIZE = 1 * MiB_;
constexpr uint32_t VHDX_BLOCK_SIZE_MIN = 1 * MiB_;
constexpr uint32_t VHDX_BLOCK_SIZE_MAX = 256 * MiB_;
constexpr uint64_t VHDX_MAX_IMAGE_SIZE = 64ull * 1024 * 1024 * MiB_; /* 64 TiB */
constexpr uint32_t VHDX_MAX_ENTRIES = 2047;

constexpr uint32_t VHDX_HEADER_SIGNATURE = 0x64616568u;       /* "head" */
constexpr uint32_t VHDX_REGION_SIGNATURE = 0x69676572u;       /* "regi" */
constexpr uint32_t VHDX_LOG_SIGNATURE = 0x65676f6cu;          /* "loge" */
constexpr uint32_t VHDX_LOG_DESC_SIGNATURE = 0x63736564u;     /* "desc" */
constexpr uint32_t VHDX_LOG_ZERO_SIGNATURE = 0x6f72657au;     /* "zero" */
constexpr uint32_t VHDX_LOG_DATA_SIGNATURE = 0x61746164u;     /* "data" */
constexpr uint64_t VHDX_METADATA_SIGNATURE = 0x617461646174656dull; /* "metadata" */

struct MSGUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MSGUID) == 16);

struct VHDXHeader {
    uint32_t signature;
    uint32_t checksum;
    uint64_t sequence_number;
    MSGUID file_write_guid;
    MSGUID data_write_guid;
    MSGUID log_guid;
    uint16_t log_version;
    uint16_t version;
    uint32_t log_length;
    uint64_t log_offset;
};
static_assert(sizeof(VHDXHeader) == 80);
static_assert(offsetof(VHDXHeader, log_guid) == 48);
static_assert(offsetof(VHDXHeader, log_offset) == 72);

struct VHDXRegionTableHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_count;
    uint32_t reserved;
};
static_assert(sizeof(VHDXRegionTableHeader) == 16);

constexpr uint32_t VHDX_REGION_ENTRY_REQUIRED = 0x01;

struct VHDXRegionTableEntry {
    MSGUID guid;
    uint64_t file_offset;
    uint32_t length;
    uint32_t data_bits;
};
static_assert(sizeof(VHDXRegionTableEntry) == 32);

struct VHDXMetadataTableHeader {
    uint64_t signature;
    uint16_t reserved;
    uint16_t entry_count;
    uint32_t reserved2[5];
};
static_assert(sizeof(VHDXMetadataTableHeader) == 32);

constexpr uint32_t VHDX_META_FLAGS_IS_USER = 0x01;
constexpr uint32_t VHDX_META_FLAGS_IS_VIRTUAL_DISK = 0x02;
constexpr uint32_t VHDX_META_FLAGS_IS_REQUIRED = 0x04;

struct VHDXMetadataTableEntry {
    MSGUID item_id;
    uint32_t offset;
    uint32_t length;
    uint32_t data_bits;
    uint32_t reserved2;
};
static_assert(sizeof(VHDXMetadataTableEntry) == 32);

constexpr uint32_t VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED = 0x01;
constexpr uint32_t VHDX_PARAMS_HAS_PARENT = 0x02;

struct VHDXFileParameters {
    uint32_t block_size;
    uint32_t data_bits;
};

/* Which metadata items were seen (VHDXMetadataEntries.present). */
constexpr uint32_t META_FILE_PARAMETER_PRESENT = 0x01;
constexpr uint32_t META_VIRTUAL_DISK_SIZE_PRESENT = 0x02;
constexpr uint32_t META_PAGE_83_PRESENT = 0x04;
constexpr uint32_t META_LOGICAL_SECTOR_SIZE_PRESENT = 0x08;
constexpr uint32_t META_PHYS_SECTOR_SIZE_PRESENT = 0x10;
constexpr uint32_t META_PARENT_LOCATOR_PRESENT = 0x20;
constexpr uint32_t META_ALL_PRESENT = 0x1F;

struct VHDXMetadataEntries {
    VHDXMetadataTableEntry file_parameters_entry;
    VHDXMetadataTableEntry virtual_disk_size_entry;
    VHDXMetadataTableEntry page83_data_entry;
    VHDXMetadataTableEntry logical_sector_size_entry;
    VHDXMetadataTableEntry phys_sector_size_entry;
    VHDXMetadataTableEntry parent_locator_entry;
    uint16_t present;
};

/* BAT entries: state in bits 0-2, file offset (1 MiB units) in 20-63. */
constexpr uint64_t VHDX_BAT_STATE_BIT_MASK = 0x07;
constexpr uint64_t VHDX_BAT_FILE_OFF_MASK = 0xFFFFFFFFFFF00000ull;
constexpr int VHDX_BAT_NOT_PRESENT = 0;
constexpr int VHDX_BAT_UNDEFINED = 1;
constexpr int VHDX_BAT_ZERO = 2;
constexpr int VHDX_BAT_UNMAPPED = 3;
constexpr int VHDX_BAT_UNMAPPED_OLD = 5;
constexpr int VHDX_BAT_FULLY_PRESENT = 6;
constexpr int VHDX_BAT_PARTIALLY_PRESENT = 7;

/* Log records. */
struct VHDXLogEntryHeader {
    uint32_t signature;
    uint32_t checksum;
    uint32_t entry_length;
    uint32_t tail;
    uint64_t sequence_number;
    uint32_t descriptor_count;
    uint32_t reserved;
    MSGUID log_guid;
    uint64_t flushed_file_offset;
    uint64_t last_file_offset;
};
static_assert(sizeof(VHDXLogEntryHeader) == 64);

/* A "desc" or a "zero" descriptor: at 4 trailing_bytes / reserved, at 8
 * leading_bytes / zero_length. */
struct VHDXLogDescriptor {
    uint32_t signature;
    uint32_t trailing_bytes;
    uint64_t leading_bytes;
    uint64_t file_offset;
    uint64_t sequence_number;
};
static_assert(sizeof(VHDXLogDescriptor) == 32);

struct VHDXLogDataSector {
    uint32_t data_signature;
    uint32_t sequence_high;
    uint8_t data[4084];
    uint32_t sequence_low;
};
static_assert(sizeof(VHDXLogDataSector) == 4096);

struct VHDXLogEntries {
    uint64_t offset;
    uint64_t length;
    uint32_t write;
    uint32_t read;
    VHDXLogEntryHeader *hdr;
    void *desc_buffer;
    uint64_t sequence;
    uint32_t tail;
};

struct VHDXSectorInfo {
    uint32_t bat_idx;
    uint32_t sectors_avail;
    uint32_t bytes_left;
    uint32_t bytes_avail;
    uint64_t file_offset;
    uint64_t block_offset;
};

struct VHDXRegionEntry {
    uint64_t start;
    uint64_t end;
    VHDXRegionEntry *next;
};

struct BDRVVHDXState {
    CoMutex lock;
    int curr_header;
    VHDXHeader *headers[2];
    VHDXRegionTableHeader rt;
    VHDXRegionTableEntry bat_rt;
    VHDXRegionTableEntry metadata_rt;
    VHDXMetadataTableHeader metadata_hdr;
    VHDXMetadataEntries metadata_entries;
    VHDXFileParameters params;
    uint32_t block_size;
    uint32_t block_size_bits;
    uint32_t sectors_per_block;
    uint32_t sectors_per_block_bits;
    uint64_t virtual_disk_size;
    uint32_t logical_sector_size;
    uint32_t physical_sector_size;
    uint64_t chunk_ratio;
    uint32_t chunk_ratio_bits;
    uint32_t logical_sector_size_bits;
    uint32_t bat_entries;
    uint64_t *bat;
    uint64_t bat_offset;
    bool first_visible_write;
    MSGUID session_guid;
    VHDXLogEntries log;
    Error *migration_blocker;
    bool log_replayed_on_open;
    VHDXRegionEntry *regions;
    /* A new block goes at or past this: the end of every region and of
     * every block the BAT places, either of which may reach past the
     * file's end (a hostile or damaged image). */
    uint64_t alloc_floor;
};

/* ---- layout helpers (block/vhdx.cc) ---- */

extern const MSGUID bat_guid, metadata_guid, file_param_guid, virtual_size_guid, page83_guid,
    logical_sector_guid, phys_sector_guid, parent_locator_guid;

void vhdx_guid_generate(MSGUID *guid);
bool vhdx_guid_is_zero(const MSGUID *guid);

/* The CRC-32C of buf with its 4 bytes at crc_offset zeroed, stored there
 * little-endian and returned; size must exceed crc_offset + 4. */
uint32_t vhdx_update_checksum(uint8_t *buf, size_t size, int crc_offset);
/* Continues a CRC-32C: crc is the running register (0xffffffff to start,
 * the complement of a previous result to continue); the 4 bytes at
 * crc_offset count as zero when crc_offset > 0. Returns the standard
 * checksum of everything so far. */
uint32_t vhdx_checksum_calc(uint32_t crc, const uint8_t *buf, size_t size, int crc_offset);
bool vhdx_checksum_is_valid(const uint8_t *buf, size_t size, int crc_offset);

void vhdx_header_le_import(VHDXHeader *h);
void vhdx_header_le_export(const VHDXHeader *orig, VHDXHeader *out);
void vhdx_region_header_le_import(VHDXRegionTableHeader *h);
void vhdx_region_header_le_export(VHDXRegionTableHeader *h);
void vhdx_region_entry_le_import(VHDXRegionTableEntry *e);
void vhdx_region_entry_le_export(VHDXRegionTableEntry *e);
void vhdx_metadata_header_le_import(VHDXMetadataTableHeader *h);
void vhdx_metadata_header_le_export(VHDXMetadataTableHeader *h);
void vhdx_metadata_entry_le_import(VHDXMetadataTableEntry *e);
void vhdx_metadata_entry_le_export(VHDXMetadataTableEntry *e);
void vhdx_log_entry_hdr_le_import(VHDXLogEntryHeader *h);
void vhdx_log_entry_hdr_le_export(VHDXLogEntryHeader *h);
void vhdx_log_desc_le_import(VHDXLogDescriptor *d);
void vhdx_log_desc_le_export(VHDXLogDescriptor *d);
void vhdx_log_data_le_import(VHDXLogDataSector *d);
void vhdx_log_data_le_export(VHDXLogDataSector *d);

int vhdx_write_header(BdrvChild *file, const VHDXHeader *hdr, uint64_t offset, bool read);
int vhdx_update_headers(BlockDriverState *bs, BDRVVHDXState *s, bool generate_data_write_guid,
                        const MSGUID *log_guid);
int vhdx_user_visible_write(BlockDriverState *bs, BDRVVHDXState *s);

/* ---- the log (block/vhdx-log.cc) ---- */

/* At open: 0 or a negative errno; *flushed set when a log was replayed. */
int vhdx_parse_log(BlockDriverState *bs, BDRVVHDXState *s, bool *flushed, Error **errp);
/* Journals length bytes of data for file offset, then replays them. */
int vhdx_log_write_and_flush(BlockDriverState *bs, BDRVVHDXState *s, const void *data,
                             uint32_t length, uint64_t offset);

#endif /* BLOCK_VHDX_H */
