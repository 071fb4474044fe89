/*
 * Start-up registration lists.
 *
 * Modules that provide block drivers, object types or trace-event groups do
 * not register them at load. Instead the load-time start-up (util/module-order.cc)
 * queues each module's registration routine on the list of its kind, in one
 * fixed order, and the initialisation code later runs a whole list head to
 * tail: Init runs MODULE_INIT_BLOCK and MODULE_INIT_YOM; MODULE_INIT_OPTS
 * receives nothing; MODULE_INIT_TRACE is filled but not run by the library.
 *
 * Thread: the lists have no lock. They are filled while the library loads
 * and run by the initialisation on the host's thread.
 */
#ifndef YVOR_MODULE_H
#define YVOR_MODULE_H

#include "yvor/osdep.h"

typedef enum module_init_type {
    MODULE_INIT_BLOCK = 0, /* block-driver registration */
    MODULE_INIT_OPTS = 1,  /* option groups */
    MODULE_INIT_YOM = 2,   /* object types of the object model */
    MODULE_INIT_TRACE = 3, /* trace-event groups */
    MODULE_INIT_MAX = 4,
} module_init_type;

typedef void ModuleInitRoutine(void);

/* Appends fn at the tail of the list of type. */
void register_module_init(ModuleInitRoutine *fn, module_init_type type);
/* Appends fn to the list of separately loaded modules (which nothing runs). */
void register_dso_module_init(ModuleInitRoutine *fn, module_init_type type);
/* Calls every routine of the list of type, head to tail; entries stay queued. */
void module_call_init(module_init_type type);
/* Does nothing: the library loads no modules at run time. */
void module_load_one(const char *prefix, const char *lib_name);

/*
 * The queued routines of type, head to tail, as a new array of *count
 * entries (caller frees with g_free). For tests of the start-up order.
 */
ModuleInitRoutine **module_init_routines(module_init_type type, size_t *count);

/*
 * Runs the load-time start-up once (later calls do nothing). The library's
 * load-time constructor calls it; the list operations call it too, so that a
 * static link that uses the lists always carries the start-up.
 */
void yvor_module_startup(void);

/*
 * The routines the start-up runs or queues, in start-up order. Each module
 * defines its own routine.
 */
/* Run at once. */
void init_get_clock(void);
void init_real_host_page_size(void);
void init_cpuid_cache(void);
void dmg_bz2_init(void);
void init_yvorio_commands(void);
void block_job_init(void);

/* MODULE_INIT_TRACE */
void trace_nbd_register_events(void);
void trace_yapi_register_events(void);
void trace_yom_register_events(void);
void trace_block_register_events(void);
void trace_io_register_events(void);
void trace_crypto_register_events(void);
void trace_util_register_events(void);
void trace_root_register_events(void);

/* MODULE_INIT_YOM */
void object_interfaces_register_types(void);
void container_register_types(void);
void object_register_types(void);
void yio_net_listener_register_types(void);
void yio_dns_resolver_register_types(void);
void yio_channel_websock_register_types(void);
void yio_channel_tls_register_types(void);
void yio_channel_socket_register_types(void);
void yio_channel_file_register_types(void);
void yio_channel_command_register_types(void);
void yio_channel_buffer_register_types(void);
void yio_channel_register_types(void);
void ycrypto_secret_register_types(void);
void ycrypto_tls_creds_x509_register_types(void);
void ycrypto_tls_creds_anon_register_types(void);
void ycrypto_tls_creds_register_types(void);
void throttle_groups_init(void);

/* MODULE_INIT_BLOCK */
void bdrv_ssh_init(void);
void curl_block_init(void);
void block_crypto_init(void);
void bdrv_throttle_init(void);
void bdrv_replication_init(void);
void bdrv_sheepdog_init(void);
void bdrv_nbd_init(void);
void bdrv_null_init(void);
void bdrv_file_init(void);
void bdrv_blkreplay_init(void);
void bdrv_blkverify_init(void);
void bdrv_blkdebug_init(void);
void bdrv_parallels_init(void);
void bdrv_quorum_init(void);
void bdrv_vhdx_init(void);
void bdrv_qed_init(void);
void bdrv_qcow2_init(void);
void bdrv_dmg_init(void);
void bdrv_vvfat_init(void);
void bdrv_vpc_init(void);
void bdrv_bochs_init(void);
void bdrv_cloop_init(void);
void bdrv_vmdk_init(void);
void bdrv_vdi_init(void);
void bdrv_qcow_init(void);
void bdrv_raw_init(void);

#endif /* YVOR_MODULE_H */
