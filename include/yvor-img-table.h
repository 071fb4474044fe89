/*
 * The server-record table of the disk interface: fixed-size records stored
 * back to back, without header, in consecutive 512-byte sectors of an open
 * image. Used by the self-test; not part of the host interface.
 */
#ifndef YVOR_IMG_TABLE_H
#define YVOR_IMG_TABLE_H

#include <stdint.h>

#include "yvor-img.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One server record, stored as it lies in memory (280 bytes, little-endian,
 * padding included); the library never looks inside. A table of n records
 * takes ceil(280 * n / 512) sectors, so records straddle sector boundaries.
 */
typedef struct tagKVMSVR_BASEINFO {
    uint32_t ulSvrIp;       /*   0: server address (opaque) */
    uint16_t usCtlPort;     /*   4: control port */
    uint16_t usEvtPort;     /*   6: event port */
    uint32_t ulMaxMemory;   /*   8: largest memory */
    uint16_t usMaxCpu;      /*  12: largest processor count; 2 bytes padding follow */
    uint32_t ulMaxDiskSize; /*  16: largest disk size */
    char szSvrDes[256];     /*  20: description, NUL-terminated */
    uint16_t usMachineSize; /* 276: machine size; 2 bytes padding follow */
} KVMSVR_BASEINFO;

/* Writes ulSecCount sectors from pTable, one WriteDisk per sector, from
 * sector ulOffset on (nothing when ulOffset + ulSecCount wraps); stops at
 * the first failure, leaving the sectors before it written. 0, or the
 * failed sector's negative error number. */
YVOR_IMG_API int WriteKvmSvrTable(HANDLE hFile, uint32_t ulOffset, uint32_t ulSecCount, char *pTable);
/* The same with ReadDisk into pTable. */
YVOR_IMG_API int ReadKvmSvrTable(HANDLE hFile, uint32_t ulOffset, uint32_t ulSecCount, char *pTable);

#ifdef __cplusplus
}
#endif

#endif /* YVOR_IMG_TABLE_H */
