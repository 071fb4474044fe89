/*
 * Shared helpers of the raw and null driver tests: the registry set up
 * once, and nodes of a driver opened through its own open operation.
 */
#ifndef TESTS_RAW_NULL_FIXTURE_H
#define TESTS_RAW_NULL_FIXTURE_H

#include "yvor/osdep.h"

#include <string>

#include "common/memdrv.h"
#include "common/support.h"
#include "yapi/ymp/ydict.h"

/* Registers every driver once (and the main context). */
void rn_init(void);

/* A node of drv opened with drv's bdrv_open or bdrv_file_open over the
 * options (consumed as the open consumes them; the caller keeps its
 * reference to the dictionary). Null on failure with *pret and errp set. */
BlockDriverState *rn_open(const BlockDriver *drv, YDict *options, int flags, bool probed,
                          int *pret, Error **errp);

/* A new unique node name with the given prefix. */
std::string rn_name(const char *prefix);

using testsupport::take_error;

#endif /* TESTS_RAW_NULL_FIXTURE_H */
