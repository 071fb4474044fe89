/* Shared set-up of the object-model tests. */
#ifndef TESTS_YOM_FIXTURE_H
#define TESTS_YOM_FIXTURE_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "yom/object.h"
#include "yvor/module.h"

/* Runs the object-type start-up list once per test program. */
inline void yom_types_init()
{
    static std::once_flag once;
    std::call_once(once, [] { module_call_init(MODULE_INIT_YOM); });
}

/* The error's text, freeing the error; "" when none was set. */
inline std::string take_error(Error *&err)
{
    std::string msg = err ? error_get_pretty(err) : "";
    if (err) {
        error_free(err);
        err = nullptr;
    }
    return msg;
}

#endif /* TESTS_YOM_FIXTURE_H */
