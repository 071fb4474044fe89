/* The in-memory test drivers now live with the other shared fixtures. */
#include "common/memdrv.h"
