/*
 * Adds no descriptors to the poll array and serves none afterwards.
 */
#include "yvor/osdep.h"

#include "yvor/stubs/slirp.h"

void slirp_pollfds_fill(GArray *, uint32_t *)
{
}

void slirp_pollfds_poll(GArray *, int)
{
}
