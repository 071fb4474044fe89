/*
 * A run state that never changes: change handlers are not kept, and stop requests abort.
 */
#include "yvor/osdep.h"

#include "yvor/stubs/runstate.h"

namespace {
/* RUN_STATE_PRELAUNCH of the schema's RunState. */
constexpr int run_state_prelaunch = 6;
} // namespace

bool runstate_check(int state)
{
    return state == run_state_prelaunch;
}

VMChangeStateEntry *yvor_add_vm_change_state_handler(VMChangeStateHandler *, void *)
{
    // No entry is allocated; the matching delete ignores its argument, so null is fine there.
    return nullptr;
}

void yvor_del_vm_change_state_handler(VMChangeStateEntry *)
{
}

void yvor_system_vmstop_request_prepare(void)
{
    abort();
}

void yvor_system_vmstop_request(int)
{
    abort();
}
