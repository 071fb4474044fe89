#include "yvor/osdep.h"

#include "yvor/stubs/replay.h"

int replay_mode;

bool replay_checkpoint(int)
{
    return true;
}

bool replay_events_enabled(void)
{
    return false;
}

void replay_block_event(YVORBH *, uint64_t)
{
}

void replay_mutex_lock(void)
{
}

void replay_mutex_unlock(void)
{
}

void replay_finish(void)
{
}

void replay_register_char_driver(Chardev *)
{
}

uint64_t blkreplay_next_id(void)
{
    return 0;
}
