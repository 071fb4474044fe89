/*
 * Keeps module init routines in one queue per type and runs a type's routines in the order they
 * were registered. Registration appends through the queue's tail link, and the calls walk from the
 * front. Every function here that touches a queue goes through init_lists first, so callers need
 * no setup call before they register.
 */
#include "yvor/osdep.h"

#include "yvor/module.h"

namespace {

struct ModuleEntry {
    ModuleInitRoutine *init;
    ModuleEntry *next;
    module_init_type type;
};

/* A tail queue of entries: first, and the link to fill at the tail. */
struct ModuleTypeList {
    ModuleEntry *first;
    ModuleEntry **last;
};

// Zeroed static storage is not yet a usable queue: last must point at first before append writes
// through it, which is the work of init_lists.
ModuleTypeList init_type_list[MODULE_INIT_MAX];
ModuleTypeList dso_init_list;
bool lists_initialised;

void init_lists(void)
{
    if (lists_initialised) {
        return;
    }
    for (ModuleTypeList &l : init_type_list) {
        l.first = nullptr;
        l.last = &l.first;
    }
    dso_init_list.first = nullptr;
    dso_init_list.last = &dso_init_list.first;
    lists_initialised = true;
}

ModuleTypeList *find_type(module_init_type type)
{
    init_lists();
    yvor_assert(type >= 0 && type < MODULE_INIT_MAX);
    return &init_type_list[type];
}

void append(ModuleTypeList *l, ModuleInitRoutine *fn, module_init_type type)
{
    /* Entries are never freed: the lists live as long as the process. */
    ModuleEntry *e = g_new0(ModuleEntry, 1);
    e->init = fn;
    e->type = type;
    *l->last = e;
    l->last = &e->next;
}

} // namespace

void register_module_init(ModuleInitRoutine *fn, module_init_type type)
{
    append(find_type(type), fn, type);
}

void register_dso_module_init(ModuleInitRoutine *fn, module_init_type type)
{
    init_lists();
    append(&dso_init_list, fn, type);
}

void module_call_init(module_init_type type)
{
    yvor_module_startup();
    ModuleTypeList *l = find_type(type);
    // The next link is read after the routine returns, so a routine that registers another of the
    // same type gets it run in this pass.
    for (ModuleEntry *e = l->first; e; e = e->next) {
        e->init();
    }
}

void module_load_one(const char *, const char *)
{
    init_lists();
}

ModuleInitRoutine **module_init_routines(module_init_type type, size_t *count)
{
    yvor_module_startup();
    ModuleTypeList *l = find_type(type);
    size_t n = 0;
    for (ModuleEntry *e = l->first; e; e = e->next) {
        n++;
    }
    // The extra zeroed slot ends the array with a null that *count leaves out. The caller owns the
    // array.
    ModuleInitRoutine **fns = g_new0(ModuleInitRoutine *, n + 1);
    n = 0;
    for (ModuleEntry *e = l->first; e; e = e->next) {
        fns[n++] = e->init;
    }
    *count = n;
    return fns;
}
