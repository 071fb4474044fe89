/*
 * The interface that host programs use to keep data in virtual-disk images
 * (qcow2 image files). Link with -lyvor-img.
 *
 * Calls must not overlap: make them one at a time (from any thread). Call
 * Init once, before any other call; call CloseDisk once for every handle
 * that OpenDisk returned. Progress and failure lines are printed on the
 * standard output (lookup and open failures and the reasons of failures on
 * the standard error).
 *
 * A process forked after Init cannot use the calls: there they print why
 * and fail (the event loop, the worker threads and the open images stay
 * the parent's). A child that execs a program may use the library afresh.
 */
#ifndef YVOR_IMG_H
#define YVOR_IMG_H

#include <stdint.h>

#if defined(__GNUC__)
#define YVOR_IMG_API __attribute__((visibility("default")))
#else
#define YVOR_IMG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open image, from OpenDisk to CloseDisk. */
typedef void *HANDLE;
/* 1 for true, 0 for false. */
typedef int BOOL;

#define YVOR_IMG_SECTOR_SIZE 512
/* The most sectors that one ReadDisk or WriteDisk moves. */
#define YVOR_IMG_MAX_SECTORS 0x3fffff

/* Starts the event loop and registers the drivers; returns 1. Ends the
 * process with status 1 when the event loop cannot be made. A further call
 * does nothing and returns 1 (0 in a process forked after Init). */
YVOR_IMG_API BOOL Init(void);

/* Creates a qcow2 image of diskSize MiB, replacing any file of that name.
 * 1 on success, 0 on failure, with the reason on the standard error. Nothing
 * is deleted for a null name, a size that is negative or more than a qcow2
 * image can hold (2^31 MiB), or a name that is not a regular file (a folder,
 * a pipe, a device); a creation that fails later leaves no image behind. */
YVOR_IMG_API BOOL CreateDisk(const char *filename, int64_t diskSize);

/* Opens a qcow2 image read-write; null on failure (also for a null name).
 * A file that is open already (in this or another process) cannot be
 * opened again. */
YVOR_IMG_API HANDLE OpenDisk(const char *filename);

/* Reads or writes nb_sectors sectors of 512 bytes at sector sector_num.
 * 0 on success, a negative errno value on failure; -EINVAL (nothing moved)
 * for a negative or too large sector number or count. A read that the file
 * cannot serve (a failed read, data lost to an image file cut short) is
 * -EIO, never zeroes; a write to a full disk is -ENOSPC. */
YVOR_IMG_API int ReadDisk(HANDLE handle, int64_t sector_num, uint8_t *buf, int nb_sectors);
YVOR_IMG_API int WriteDisk(HANDLE handle, int64_t sector_num, uint8_t *buf, int nb_sectors);

/* Closes the image: its metadata reaches the file, and the handle is gone. */
YVOR_IMG_API void CloseDisk(HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* YVOR_IMG_H */
