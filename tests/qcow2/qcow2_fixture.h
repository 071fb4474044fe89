/* The qcow2 metadata fixture now lives with the other shared fixtures. */
#include "common/qcow2_fixture.h"
