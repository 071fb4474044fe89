#include "yvor/osdep.h"

#include "common/support.h"

#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace testsupport {

AioContext *main_context()
{
    if (!yvor_get_aio_context()) {
        yvor_assert(yvor_init_main_loop(&error_abort) == 0);
    }
    return yvor_get_aio_context();
}

/* Each start-up list runs once: a second run would register every entry
 * again (a driver twice in the registry, an object type twice). */
void init_block_drivers()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_BLOCK);
        return true;
    }();
    (void)done;
}

void init_object_types()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_YOM);
        return true;
    }();
    (void)done;
}

std::string take_error(Error *&err)
{
    if (!err) {
        return "";
    }
    std::string msg = error_get_pretty(err);
    error_free(err);
    err = nullptr;
    return msg;
}

} // namespace testsupport
