/* The block tests' in-memory drivers, linked into this program as well. */
#include "block/memdrv.cc"
