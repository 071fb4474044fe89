/* The block tests' in-memory drivers, built into this program too. */
#include "block/memdrv.cc"
