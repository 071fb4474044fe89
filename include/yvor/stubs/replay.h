/*
 * Record and replay: never in use. Checkpoints always pass, replay events
 * are off, blkreplay's request ids are all 0, and the services that only a
 * recording or replaying process calls stop the process. Block events
 * complete at once (their bottom half is scheduled).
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
/* No replay is active: schedules bh at once. */
void replay_block_event(YVORBH *bh, uint64_t id);
void replay_mutex_lock(void);
void replay_mutex_unlock(void);
void replay_finish(void);
void replay_register_char_driver(Chardev *chr);
/* 0. */
uint64_t blkreplay_next_id(void);

/* Recording and replaying clocks and character devices. They abort: no
 * record or replay mode is ever set, so nothing may call them. */
[[noreturn]] int64_t replay_save_clock(unsigned int kind, int64_t clock);
[[noreturn]] int64_t replay_read_clock(unsigned int kind);
[[noreturn]] void replay_chr_be_write(Chardev *s, uint8_t *buf, int len);
[[noreturn]] void replay_char_write_event_save(int res, int offset);
[[noreturn]] void replay_char_write_event_load(int *res, int *offset);
[[noreturn]] int replay_char_read_all_load(uint8_t *buf);
[[noreturn]] void replay_char_read_all_save_error(int res);
[[noreturn]] void replay_char_read_all_save_buf(uint8_t *buf, int offset);

#endif /* YVOR_STUBS_REPLAY_H */
