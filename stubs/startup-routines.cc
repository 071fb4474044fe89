/*
 * Start-up routines of modules that are not built yet (see
 * util/module-order.cc): each does nothing. A module that lands defines its
 * routine and deletes its line here.
 */
#include "yvor/osdep.h"

#include "yvor/module.h"

/* Object types. */
void yio_channel_websock_register_types(void) {}
void yio_channel_tls_register_types(void) {}
void ycrypto_tls_creds_x509_register_types(void) {}
void ycrypto_tls_creds_anon_register_types(void) {}
void ycrypto_tls_creds_register_types(void) {}

/* Block drivers. */
void curl_block_init(void) {}
void bdrv_nbd_init(void) {}
