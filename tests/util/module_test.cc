/*
 * Checks the lists of start-up routines that are kept per type: which routines are queued, in what
 * order, and what running a list does. The block, object type and trace tests only read their
 * lists; the block test works out the resulting driver order from a table without calling a
 * routine. The option test queues routines of its own and nothing here takes them off again, so it
 * needs that list to be empty when it starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "yvor/osdep.h"

#include "yvor/module.h"

namespace {

std::vector<ModuleInitRoutine *> queued(module_init_type type)
{
    size_t n;
    // The call returns an allocated array and sets n to its length. The array is copied into the
    // vector and freed at once, so callers own nothing but the vector.
    ModuleInitRoutine **fns = module_init_routines(type, &n);
    std::vector<ModuleInitRoutine *> v(fns, fns + n);
    g_free(fns);
    return v;
}

// Links a routine to the driver tables it registers. The link is written by hand and no routine is
// run to confirm it, so a change to what a routine registers has to be repeated in the table
// below.
struct BlockRoutine {
    ModuleInitRoutine *fn;
    std::vector<std::string> tables; /* in the order the routine registers them */
};

} // namespace

/*
 * Running the block list inserts each table at the head of the driver list;
 * the resulting list must be the one the library documents, head first.
 */
TEST(StartupLists, BlockListGivesTheDocumentedDriverOrder)
{
    // Rows are looked up by function, so their own order does not matter. The order of names
    // within a row does, because it decides the order of the drivers.
    const std::vector<BlockRoutine> routines = {
        {bdrv_ssh_init, {"ssh"}},
        {curl_block_init, {"http", "https", "ftp", "ftps"}},
        {block_crypto_init, {"crypto_luks"}},
        {bdrv_throttle_init, {"throttle"}},
        {bdrv_replication_init, {"replication"}},
        {bdrv_sheepdog_init, {"sheepdog", "sheepdog_tcp", "sheepdog_unix"}},
        {bdrv_nbd_init, {"nbd", "nbd_tcp", "nbd_unix"}},
        {bdrv_null_init, {"null_co", "null_aio"}},
        {bdrv_file_init, {"file", "host_device"}},
        {bdrv_blkreplay_init, {"blkreplay"}},
        {bdrv_blkverify_init, {"blkverify"}},
        {bdrv_blkdebug_init, {"blkdebug"}},
        {bdrv_parallels_init, {"parallels"}},
        {bdrv_quorum_init, {"quorum"}},
        {bdrv_vhdx_init, {"vhdx"}},
        {bdrv_qed_init, {"qed"}},
        {bdrv_qcow2_init, {"qcow2"}},
        {bdrv_dmg_init, {"dmg"}},
        {bdrv_vvfat_init, {"vvfat"}},
        {bdrv_vpc_init, {"vpc"}},
        {bdrv_bochs_init, {"bochs"}},
        {bdrv_cloop_init, {"cloop"}},
        {bdrv_vmdk_init, {"vmdk"}},
        {bdrv_vdi_init, {"vdi"}},
        {bdrv_qcow_init, {"qcow"}},
        {bdrv_raw_init, {"raw"}},
    };

    std::vector<ModuleInitRoutine *> list = queued(MODULE_INIT_BLOCK);
    std::vector<std::string> drivers; /* head first */
    for (ModuleInitRoutine *fn : list) {
        auto it = std::find_if(routines.begin(), routines.end(),
                               [fn](const BlockRoutine &r) { return r.fn == fn; });
        // Stops before the end iterator is used. A newly queued block routine therefore needs a
        // row in the table.
        ASSERT_NE(it, routines.end());
        for (const std::string &t : it->tables) {
            // Inserting at the front copies what head insertion does, so the result is the reverse
            // of the registration order: nbd, nbd_tcp, nbd_unix reads nbd_unix, nbd_tcp, nbd from
            // the head.
            drivers.insert(drivers.begin(), "bdrv_" + t);
        }
    }
    // Each queued routine has a row by now, so a larger table means that a row is no longer
    // queued. A routine queued twice could hide that here, but it would repeat its drivers in the
    // comparison below.
    ASSERT_EQ(list.size(), routines.size());
    const std::vector<std::string> documented = {
        "bdrv_raw", "bdrv_qcow", "bdrv_vdi", "bdrv_vmdk", "bdrv_cloop", "bdrv_bochs",
        "bdrv_vpc", "bdrv_vvfat", "bdrv_dmg", "bdrv_qcow2", "bdrv_qed", "bdrv_vhdx",
        "bdrv_quorum", "bdrv_parallels", "bdrv_blkdebug", "bdrv_blkverify",
        "bdrv_blkreplay", "bdrv_host_device", "bdrv_file", "bdrv_null_aio",
        "bdrv_null_co", "bdrv_nbd_unix", "bdrv_nbd_tcp", "bdrv_nbd",
        "bdrv_sheepdog_unix", "bdrv_sheepdog_tcp", "bdrv_sheepdog", "bdrv_replication",
        "bdrv_throttle", "bdrv_crypto_luks", "bdrv_ftps", "bdrv_ftp", "bdrv_https",
        "bdrv_http", "bdrv_ssh"};
    EXPECT_EQ(drivers, documented);
}

TEST(StartupLists, ObjectTypeAndTraceListsInStartupOrder)
{
    const std::vector<ModuleInitRoutine *> yom = {
        object_interfaces_register_types, container_register_types,
        object_register_types, yio_net_listener_register_types,
        yio_dns_resolver_register_types, yio_channel_websock_register_types,
        yio_channel_tls_register_types, yio_channel_socket_register_types,
        yio_channel_file_register_types, yio_channel_command_register_types,
        yio_channel_buffer_register_types, yio_channel_register_types,
        ycrypto_secret_register_types, ycrypto_tls_creds_x509_register_types,
        ycrypto_tls_creds_anon_register_types, ycrypto_tls_creds_register_types,
        throttle_groups_init};
    // Vectors compare element by element, so the same routines in another order fail as well.
    EXPECT_EQ(queued(MODULE_INIT_YOM), yom);

    const std::vector<ModuleInitRoutine *> trace = {
        trace_nbd_register_events, trace_yapi_register_events,
        trace_yom_register_events, trace_block_register_events,
        trace_io_register_events, trace_crypto_register_events,
        trace_util_register_events, trace_root_register_events};
    EXPECT_EQ(queued(MODULE_INIT_TRACE), trace);
}

namespace {
// The routines take no argument and return nothing, so they report through this shared variable.
// It has to be cleared before each run that is checked.
std::vector<char> calls;
void routine_a(void) { calls.push_back('a'); }
void routine_b(void) { calls.push_back('b'); }
} // namespace

TEST(StartupLists, OptionListRunsWhatIsQueuedInOrderEachTime)
{
    /* Nothing of the library queues option groups. */
    EXPECT_TRUE(queued(MODULE_INIT_OPTS).empty());
    // Running a type that has nothing queued must simply return.
    module_call_init(MODULE_INIT_OPTS);

    calls.clear();
    register_module_init(routine_a, MODULE_INIT_OPTS);
    register_module_init(routine_b, MODULE_INIT_OPTS);
    module_call_init(MODULE_INIT_OPTS);
    // The second call shows that a run does not empty the list: two passes over a and b give four
    // calls.
    module_call_init(MODULE_INIT_OPTS);
    EXPECT_EQ(calls, (std::vector<char>{'a', 'b', 'a', 'b'}));

    /* The list of separately loaded modules is never run. */
    register_dso_module_init(routine_a, MODULE_INIT_OPTS);
    calls.clear();
    module_call_init(MODULE_INIT_OPTS);
    // Both routines queued earlier are still there and run once each. Had the separate list been
    // run too, a second 'a' would appear.
    EXPECT_EQ(calls, (std::vector<char>{'a', 'b'}));
}
