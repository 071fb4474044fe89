/*
 * Record and replay as seen while inactive: checkpoints pass, block events go straight to their
 * bottom half, and the lock calls do nothing. Calls that would save or load clock or character
 * data abort.
 */
#include "yvor/osdep.h"

#include "yvor/stubs/replay.h"

#include "block/aio.h"

int replay_mode;

bool replay_checkpoint(int)
{
    return true;
}

bool replay_events_enabled(void)
{
    return false;
}

void replay_block_event(YVORBH *bh, uint64_t)
{
    /* No replay is ever active: the request completes at once. */
    yvor_bh_schedule(bh);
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
    // Every caller gets the same number; replay_block_event ignores its second argument, so
    // duplicates do not matter there.
    return 0;
}

int64_t replay_save_clock(unsigned int, int64_t)
{
    abort();
}

int64_t replay_read_clock(unsigned int)
{
    abort();
}

void replay_chr_be_write(Chardev *, uint8_t *, int)
{
    abort();
}

void replay_char_write_event_save(int, int)
{
    abort();
}

void replay_char_write_event_load(int *, int *)
{
    abort();
}

int replay_char_read_all_load(uint8_t *)
{
    abort();
}

void replay_char_read_all_save_error(int)
{
    abort();
}

void replay_char_read_all_save_buf(uint8_t *, int)
{
    abort();
}
