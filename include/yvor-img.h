/*
 * The interface that host programs use to keep data in virtual-disk images.
 *
 * Calls must not overlap: make them one at a time (from any thread).
 */
#ifndef YVOR_IMG_H
#define YVOR_IMG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* YVOR_IMG_H */
