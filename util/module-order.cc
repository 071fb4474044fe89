/*
 * The load-time start-up, in its one fixed order.
 *
 * Everything the library does when it is loaded is listed here, top to
 * bottom: the few routines that act at once, and the registration routines
 * that are queued on the start-up lists of module.h. Running
 * MODULE_INIT_BLOCK in this order leaves bdrv_raw at the head of the driver
 * list and bdrv_ssh at its tail, since each driver inserts itself at the head.
 *
 * One list instead of a constructor per module: a linker drops an object
 * file of a static archive that nothing references, together with its
 * constructors, and the order of constructors across object files is the
 * link order. Here the order is this table, and every routine in it is
 * referenced by name, so every module that provides one is linked.
 *
 * Adding a module: define its routine (declared in yvor/module.h) in the
 * module's own file, with no constructor of its own, and give it a line
 * here. A routine listed here but defined nowhere is an undefined symbol at
 * link time, never a silently missing driver. (Weak symbols are not used: a
 * weak reference does not pull an archive member into a static link, so a
 * driver would then vanish from the test programs without a word.)
 */
#include "yvor/osdep.h"

#include "yvor/module.h"

namespace {

enum StepKind {
    RUN_NOW,     /* call the routine during the load */
    QUEUE_TRACE, /* queue it on MODULE_INIT_TRACE */
    QUEUE_YOM,   /* queue it on MODULE_INIT_YOM */
    QUEUE_BLOCK, /* queue it on MODULE_INIT_BLOCK */
};

struct StartupStep {
    StepKind kind;
    ModuleInitRoutine *routine;
};

const StartupStep startup_steps[] = {
    /* The realtime clock's frequency; exits the process when unavailable. */
    { RUN_NOW, init_get_clock },

    { QUEUE_TRACE, trace_nbd_register_events },
    { QUEUE_TRACE, trace_yapi_register_events },
    { QUEUE_TRACE, trace_yom_register_events },
    { QUEUE_TRACE, trace_block_register_events },
    { QUEUE_TRACE, trace_io_register_events },
    { QUEUE_TRACE, trace_crypto_register_events },
    { QUEUE_TRACE, trace_util_register_events },
    { QUEUE_TRACE, trace_root_register_events },

    { RUN_NOW, init_real_host_page_size },
    { RUN_NOW, init_cpuid_cache },

    { QUEUE_YOM, object_interfaces_register_types },
    { QUEUE_YOM, container_register_types },
    { QUEUE_YOM, object_register_types },
    { QUEUE_YOM, yio_net_listener_register_types },
    { QUEUE_YOM, yio_dns_resolver_register_types },
    { QUEUE_YOM, yio_channel_websock_register_types },
    { QUEUE_YOM, yio_channel_tls_register_types },
    { QUEUE_YOM, yio_channel_socket_register_types },
    { QUEUE_YOM, yio_channel_file_register_types },
    { QUEUE_YOM, yio_channel_command_register_types },
    { QUEUE_YOM, yio_channel_buffer_register_types },
    { QUEUE_YOM, yio_channel_register_types },
    { QUEUE_YOM, ycrypto_secret_register_types },
    { QUEUE_YOM, ycrypto_tls_creds_x509_register_types },
    { QUEUE_YOM, ycrypto_tls_creds_anon_register_types },
    { QUEUE_YOM, ycrypto_tls_creds_register_types },

    { RUN_NOW, dmg_bz2_init },

    { QUEUE_BLOCK, bdrv_ssh_init },
    { QUEUE_BLOCK, curl_block_init },
    { QUEUE_BLOCK, block_crypto_init },
    { QUEUE_BLOCK, bdrv_throttle_init },
    { QUEUE_BLOCK, bdrv_replication_init },
    { QUEUE_BLOCK, bdrv_sheepdog_init },
    { QUEUE_BLOCK, bdrv_nbd_init },
    /* The throttle group object type, after the object types above. */
    { QUEUE_YOM, throttle_groups_init },
    { QUEUE_BLOCK, bdrv_null_init },
    { QUEUE_BLOCK, bdrv_file_init },
    { QUEUE_BLOCK, bdrv_blkreplay_init },
    { QUEUE_BLOCK, bdrv_blkverify_init },
    { QUEUE_BLOCK, bdrv_blkdebug_init },
    { QUEUE_BLOCK, bdrv_parallels_init },
    { QUEUE_BLOCK, bdrv_quorum_init },
    { QUEUE_BLOCK, bdrv_vhdx_init },
    { QUEUE_BLOCK, bdrv_qed_init },
    { QUEUE_BLOCK, bdrv_qcow2_init },
    { QUEUE_BLOCK, bdrv_dmg_init },
    { QUEUE_BLOCK, bdrv_vvfat_init },
    { QUEUE_BLOCK, bdrv_vpc_init },
    { QUEUE_BLOCK, bdrv_bochs_init },
    { QUEUE_BLOCK, bdrv_cloop_init },
    { QUEUE_BLOCK, bdrv_vmdk_init },
    { QUEUE_BLOCK, bdrv_vdi_init },
    { QUEUE_BLOCK, bdrv_qcow_init },
    { QUEUE_BLOCK, bdrv_raw_init },

    /* Fills the I/O command table, kept sorted by name. */
    { RUN_NOW, init_yvorio_commands },
    /* Creates the block-job mutex. */
    { RUN_NOW, block_job_init },
};

bool startup_done;

} // namespace

void yvor_module_startup(void)
{
    if (startup_done) {
        return;
    }
    startup_done = true;
    for (const StartupStep &step : startup_steps) {
        switch (step.kind) {
        case RUN_NOW:
            step.routine();
            break;
        case QUEUE_TRACE:
            register_module_init(step.routine, MODULE_INIT_TRACE);
            break;
        case QUEUE_YOM:
            register_module_init(step.routine, MODULE_INIT_YOM);
            break;
        case QUEUE_BLOCK:
            register_module_init(step.routine, MODULE_INIT_BLOCK);
            break;
        }
    }
}

/* The library's only load-time constructor. */
__attribute__((constructor)) static void yvor_module_startup_at_load(void)
{
    yvor_module_startup();
}
