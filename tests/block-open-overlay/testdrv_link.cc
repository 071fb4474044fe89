/* The open tests' drivers, linked into this program as well. */
#include "block-open/testdrv.cc"
