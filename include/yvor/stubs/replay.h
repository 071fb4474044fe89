/*
 * Record and replay: never in use. Checkpoints always pass, replay events
 * are off, and blkreplay's request ids are all 0.
 */
#ifndef YVOR_STUBS_REPLAY_H
#define YVOR_STUBS_REPLAY_H

#include "yvor/osdep.h"

typedef struct YVORBH YVORBH;
typedef struct Chardev Chardev;

/* The replay mode: 0, no record or replay. */
extern int replay_mode;

/* True. */
bool replay_checkpoint(int checkpoint);
/* False. */
bool replay_events_enabled(void);
/* Do nothing; replay_block_event does not run bh. */
void replay_block_event(YVORBH *bh, uint64_t id);
void replay_mutex_lock(void);
void replay_mutex_unlock(void);
void replay_finish(void);
void replay_register_char_driver(Chardev *chr);
/* 0. */
uint64_t blkreplay_next_id(void);

#endif /* YVOR_STUBS_REPLAY_H */
