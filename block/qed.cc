#include "yvor/osdep.h"
#include "yvor/module.h"
void bdrv_qed_init(void) {}
