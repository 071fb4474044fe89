/*
 * Run states: the library behaves as a process that has not started running
 * (the pre-launch state) and records no run-state handlers.
 *
 * A run state is a value of the schema's RunState enumeration, passed as int.
 */
#ifndef YVOR_STUBS_RUNSTATE_H
#define YVOR_STUBS_RUNSTATE_H

#include "yvor/osdep.h"

typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef void VMChangeStateHandler(void *opaque, int running, int state);

/* True only for the pre-launch state (6). */
bool runstate_check(int state);
/* Records nothing and returns null. */
VMChangeStateEntry *yvor_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
/* Does nothing. */
void yvor_del_vm_change_state_handler(VMChangeStateEntry *e);
/* Abort the process: nothing in the library can stop a virtual machine. */
[[noreturn]] void yvor_system_vmstop_request_prepare(void);
[[noreturn]] void yvor_system_vmstop_request(int state);

#endif /* YVOR_STUBS_RUNSTATE_H */
