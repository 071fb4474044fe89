#include "yvor/osdep.h"

#include "trace/control.h"

/* There are no processors: no per-processor state may be set or set up. */
void trace_event_set_vcpu_state_dynamic(TraceVcpu *, TraceEvent *, bool)
{
    abort();
}

void trace_init_vcpu(TraceVcpu *)
{
    abort();
}
