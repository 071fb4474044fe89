/*
 * The platform layer: what the library calls of the Windows kernel, its C
 * runtime and its shell, implemented over POSIX/Linux. Every user includes
 * this header (after "yvor/osdep.h"); each area has its own contract header.
 */
#ifndef WIN32_WINDOWS_H
#define WIN32_WINDOWS_H

#include "win32/wintypes.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/sysinfo.h"
#include "win32/crt.h"
#include "win32/shell.h"
#include "win32/file.h"
#include "win32/iocp.h"

#if __has_include("win32/fiber.h")
#include "win32/fiber.h"
#endif

#endif /* WIN32_WINDOWS_H */
