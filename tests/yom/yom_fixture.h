/* Shared set-up of the object-model tests. */
#ifndef TESTS_YOM_FIXTURE_H
#define TESTS_YOM_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "common/support.h"
#include "yom/object.h"

using testsupport::take_error;

#endif /* TESTS_YOM_FIXTURE_H */
