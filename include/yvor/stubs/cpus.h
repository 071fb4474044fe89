/*
 * Processor services of a virtual-machine process: instruction counting is
 * off, the virtual clock is the time of day, and the global I/O-thread lock
 * is held by everyone and does nothing.
 */
#ifndef YVOR_STUBS_CPUS_H
#define YVOR_STUBS_CPUS_H

#include "yvor/osdep.h"

/* Instruction counting: 0, off. */
extern int use_icount;
/* The test driver is never attached. */
extern bool ytest_allowed;

/* The time of day in nanoseconds (64-bit, no 2038 wrap), or what the
 * source set for tests gives. */
int64_t cpu_get_clock(void);
/* For tests: the source of cpu_get_clock, and so of the virtual clocks
 * (null: the time of day). */
void cpu_test_set_clock_source(int64_t (*source)(void));
/* Aborts: instruction counting is off, so nothing may ask for it. */
[[noreturn]] int64_t cpu_get_icount(void);
/* Does nothing. */
void yvor_start_warp_timer(void);
/* False. */
bool ytest_driver(void);
/* True. */
bool yvor_mutex_iothread_locked(void);
/* Do nothing. */
void yvor_mutex_lock_iothread(void);
void yvor_mutex_unlock_iothread(void);

#endif /* YVOR_STUBS_CPUS_H */
