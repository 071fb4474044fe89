/*
 * The library's self-test: creates the scratch image "temp.img" in the
 * current directory, stores a table of ten server records in it, reads the
 * table back and prints it. The image is closed at the end, so that a later
 * process can read it. It stops at the first step that fails, with exit
 * status 1 (the failing call has printed why); 0 when every step ran.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yvor-img-table.h"
#include "yvor-img.h"

namespace {

constexpr int kRecords = 10;
constexpr int kTableSectors = 6; /* ceil(10 * 280 / 512) */

/* The ten records in six whole sectors; the last 272 bytes stay zero. */
union ServerTable {
    KVMSVR_BASEINFO records[kRecords];
    char sectors[kTableSectors][YVOR_IMG_SECTOR_SIZE];
};
static_assert(sizeof(ServerTable) == kTableSectors * YVOR_IMG_SECTOR_SIZE);

ServerTable m_KvmSvrList;

} // namespace

int main()
{
    char filename[16];

    if (!Init()) {
        printf("Init failed \n");
        return EXIT_FAILURE;
    }
    snprintf(filename, sizeof(filename), "%s", "temp.img");
    if (!CreateDisk(filename, 10)) {
        return EXIT_FAILURE;
    }
    HANDLE handle = OpenDisk(filename);
    if (!handle) {
        printf("OpenDisk failed \n");
        return EXIT_FAILURE;
    }

    for (int i = 0; i < kRecords; i++) {
        KVMSVR_BASEINFO record;
        memset(&record, 0, sizeof(record));
        record.usCtlPort = (uint16_t)(2000 + i);
        snprintf(record.szSvrDes, sizeof(record.szSvrDes), "%s", "helloworld");
        memcpy(&m_KvmSvrList.records[i], &record, sizeof(record));
    }
    if (WriteKvmSvrTable(handle, 0, kTableSectors, m_KvmSvrList.sectors[0]) < 0) {
        CloseDisk(handle);
        return EXIT_FAILURE;
    }
    for (int i = 0; i < kRecords; i++) {
        printf("%d = %d \n", i, m_KvmSvrList.records[i].usCtlPort);
    }

    memset(&m_KvmSvrList, 0, sizeof(m_KvmSvrList));
    if (ReadKvmSvrTable(handle, 0, kTableSectors, m_KvmSvrList.sectors[0]) < 0) {
        CloseDisk(handle);
        return EXIT_FAILURE;
    }
    for (int i = 0; i < kRecords; i++) {
        const KVMSVR_BASEINFO *record = &m_KvmSvrList.records[i];
        /* Bounded: a description read from the image need not end in NUL. */
        printf("%.*s \n", (int)sizeof(record->szSvrDes), record->szSvrDes);
        printf("%d = %d \n", i, record->usCtlPort);
    }

    CloseDisk(handle);
    fflush(stdout);
    return EXIT_SUCCESS;
}
