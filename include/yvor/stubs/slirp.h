/* The user-mode network back end: absent; its poll hooks do nothing. */
#ifndef YVOR_STUBS_SLIRP_H
#define YVOR_STUBS_SLIRP_H

#include "yvor/osdep.h"

void slirp_pollfds_fill(GArray *pollfds, uint32_t *timeout);
void slirp_pollfds_poll(GArray *pollfds, int select_error);

#endif /* YVOR_STUBS_SLIRP_H */
