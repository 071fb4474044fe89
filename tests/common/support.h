/*
 * What most test programs start with: the main loop, the block drivers and
 * the object types, each started once per process whichever fixture asks
 * first, and the text of an error that a test takes over. A program that
 * calls the exported Init, which runs the same start-up lists, uses neither
 * list start-up here.
 *
 * Thread: the test's main thread.
 */
#ifndef TESTS_COMMON_SUPPORT_H
#define TESTS_COMMON_SUPPORT_H

#include "yvor/osdep.h"

#include <string>

#include "block/aio.h"
#include "yvor/error.h"

namespace testsupport {

/* The main loop's context, the loop started on the first call. */
AioContext *main_context();

/* Registers the block drivers (the block start-up list), once. */
void init_block_drivers();

/* Registers the object types (the object-model start-up list), once. */
void init_object_types();

/* The error's text ("" when none was set); frees it and clears err. */
std::string take_error(Error *&err);

} // namespace testsupport

#endif /* TESTS_COMMON_SUPPORT_H */
