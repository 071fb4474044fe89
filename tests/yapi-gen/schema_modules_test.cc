/*
 * The real schema modules where their behaviour matters to callers: socket
 * addresses, encryption options, node and creation options, image
 * information and an event sender.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "yapi-gen/helpers.h"
#include "yapi/clone-visitor.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/ymp-event.h"
#include "yapi/ymp/ydict.h"

namespace {

using namespace yapi_test;

// The generated free functions carry the type in their names, so a template cannot call them
// directly. These overloads let check_inputs free whatever type it was given. A new type used
// there needs its own overload, placed above the template so that the unqualified call finds it.
void yapi_free_generic(SocketAddress *v) { yapi_free_SocketAddress(v); }
void yapi_free_generic(InetSocketAddress *v) { yapi_free_InetSocketAddress(v); }
void yapi_free_generic(StrOrNull *v) { yapi_free_StrOrNull(v); }
void yapi_free_generic(BlockdevOptions *v) { yapi_free_BlockdevOptions(v); }
void yapi_free_generic(BlockdevCreateOptions *v) { yapi_free_BlockdevCreateOptions(v); }
void yapi_free_generic(YCryptoBlockCreateOptions *v) { yapi_free_YCryptoBlockCreateOptions(v); }

/* One input case: the JSON text (strict) or dictionary of texts (keyval) and
 * the error expected (null: accepted). */
struct InputCase {
    const char *json;
    // Compared with the whole message, so the wording has to match exactly.
    const char *error;
    // Rows that leave this out are read as strict JSON, where numbers and booleans must have their
    // own JSON type.
    bool keyval = false;
};

// Reads each case with visit and checks either the exact error or that a value came back. An
// accepted value is then cloned, and original and clone are written out and compared. A failed
// case does not stop the loop, and the JSON text in each message tells which row it was.
template <typename T> void check_inputs(VisitFn<T> visit, std::initializer_list<InputCase> cases)
{
    for (const InputCase &c : cases) {
        // Fresh for each case, so the message of an earlier row cannot satisfy a later one.
        std::string error;
        T *value = read(c.json, visit, &error, c.keyval);
        if (c.error) {
            EXPECT_EQ(value, nullptr) << c.json;
            EXPECT_EQ(error, c.error) << c.json;
        } else {
            EXPECT_NE(value, nullptr) << c.json << ": " << error;
        }
        /* Freeing what was read, and the round trip through the output
         * visitor and a clone, must leave nothing behind. */
        if (value) {
            T *copy = yapi_clone(value, visit);
            // The two records hold different pointers and cannot be compared directly, so their
            // output trees are compared instead.
            YObject *a = write(value, visit);
            YObject *b = write(copy, visit);
            EXPECT_TRUE(yobject_is_equal(a, b)) << c.json;
            yobject_decref(a);
            yobject_decref(b);
            // Value and copy are freed separately; this works only if the clone shares no memory
            // with its source.
            yapi_free_generic(value);
            yapi_free_generic(copy);
        }
    }
}

// A row with a null error must be accepted, any other must fail with just that message. The values
// themselves are checked in the next test, as here a wrong value that survives the round trip
// would go unnoticed.
TEST(SchemaModules, InputCasesOfEveryModule)
{
    // The type member selects which other members are allowed. An unknown type is reported by its
    // value, 'tcp', not by the member's name.
    check_inputs(visit_type_SocketAddress,
                 {
                     {"{'type': 'unix', 'path': '/run/sock'}", nullptr},
                     {"{'type': 'inet', 'host': 'h', 'port': '1', 'ipv6': true}", nullptr},
                     {"{'type': 'tcp', 'host': 'h', 'port': '1'}", "Invalid parameter 'tcp'"},
                 });
    // 65535 is the largest uint16_t. 70000 has to be refused and not cut down to 70000 - 65536 =
    // 4464.
    check_inputs(visit_type_InetSocketAddress,
                 {
                     {"{'host': 'h', 'port': '1', 'to': 65535}", nullptr},
                     {"{'host': 'h', 'port': '1', 'to': 70000}", "Parameter 'to' expects uint16_t"},
                 });
    // An alternate chooses its branch by the JSON type of the input, and a number fits neither
    // branch here. The 'null' in the message stands where a member's name would be, as
    // 'overlap-check' does in a later table.
    check_inputs(visit_type_StrOrNull,
                 {
                     {"null", nullptr},
                     {"'text'", nullptr},
                     {"7", "Invalid parameter type for 'null', expected: StrOrNull"},
                 });
    // Enumeration names are matched with case, so aes-256 passes and AES-256 does not. The members
    // allowed follow from format: iter-time goes with luks, key-secret is shown with qcow.
    check_inputs(visit_type_YCryptoBlockCreateOptions,
                 {
                     {"{'format': 'luks', 'cipher-alg': 'aes-256', 'iter-time': 10}", nullptr},
                     {"{'format': 'luks', 'cipher-alg': 'AES-256'}", "Invalid parameter 'AES-256'"},
                     {"{'format': 'qcow', 'key-secret': 's0'}", nullptr},
                 });
    // Many of these members are alternates. A file is a node name or a nested description, so 5 is
    // refused; backing may also be null, but not 1; overlap-check is a mode name or an object, but
    // not a list. The unsigned latency-ns must refuse -1 and not wrap it round.
    check_inputs(visit_type_BlockdevOptions,
                 {
                     {"{'driver': 'qcow2', 'file': 'node0', 'backing': null}", nullptr},
                     {"{'driver': 'qcow2', 'file': {'driver': 'file', 'filename': 'a.img'},"
                      " 'overlap-check': {'template': 'all', 'main-header': false}}",
                      nullptr},
                     {"{'driver': 'qcow2', 'file': 'n', 'overlap-check': ['all']}",
                      "Invalid parameter type for 'overlap-check', expected: Qcow2OverlapChecks"},
                     {"{'driver': 'raw', 'file': 5}",
                      "Invalid parameter type for 'file', expected: BlockdevRef"},
                     {"{'driver': 'qcow', 'file': 'n', 'backing': 1}",
                      "Invalid parameter type for 'backing', expected: BlockdevRefOrNull"},
                     {"{'driver': 'host_device', 'filename': '/dev/sda', 'aio': 'native'}",
                      nullptr},
                     {"{'driver': 'null-co', 'latency-ns': 5}", nullptr},
                     {"{'driver': 'null-co', 'latency-ns': -1}", "Parameter 'latency-ns' expects uint64"},
                     {"{'driver': 'blkdebug', 'image': 'n', 'set-state':"
                      " [{'event': 'cor_write', 'new_state': 2}]}",
                      nullptr},
                     {"{'driver': 'vdi2', 'file': 'n'}", "Invalid parameter 'vdi2'"},
                     {"{'driver': 'ssh', 'server': {'host': 'h', 'port': '22'}, 'path': '/p',"
                      " 'host-key-check': {'mode': 'hash', 'type': 'sha1', 'hash': 'ab'}}",
                      nullptr},
                 });
    // In the rows marked true every scalar is text, so '1048576' has to be parsed as a number and
    // 'on' as a boolean. The last row is strict and therefore gives size and the strip counts as
    // plain numbers.
    check_inputs(visit_type_BlockdevCreateOptions,
                 {
                     {"{'driver': 'qcow2', 'file': 'node0', 'size': '1048576'}", nullptr, true},
                     {"{'driver': 'qcow2', 'file': 'n', 'size': '1', 'version': '1.1'}",
                      "Invalid parameter '1.1'", true},
                     {"{'driver': 'raw'}", nullptr, true},
                     {"{'driver': 'vpc', 'file': 'n', 'size': '1', 'force-size': 'on'}",
                      nullptr, true},
                     {"{'driver': 'sheepdog', 'location': {'server': {'type': 'inet',"
                      " 'host': 'h', 'port': '7000'}, 'vdi': 'v'}, 'size': 1,"
                      " 'redundancy': {'type': 'erasure-coded', 'data-strips': 4,"
                      " 'parity-strips': 2}}",
                      nullptr},
                 });
}

// Complements the table above by looking into the records: the tag, the union branch it selects,
// the has_ flags and the values.
TEST(SchemaModules, FieldsOfTheValuesRead)
{
    SocketAddress *sa = read_ok("{'type': 'unix', 'path': '/run/sock'}", visit_type_SocketAddress);
    EXPECT_EQ(sa->type, SOCKET_ADDRESS_TYPE_UNIX);
    // Only the union branch that matches type may be read, so the tag is checked first.
    EXPECT_STREQ(sa->u.y_unix.path, "/run/sock");
    yapi_free_SocketAddress(sa);

    YCryptoBlockCreateOptions *c =
        read_ok("{'format': 'luks', 'cipher-alg': 'aes-256'}", visit_type_YCryptoBlockCreateOptions);
    EXPECT_EQ(c->format, Y_CRYPTO_BLOCK_FORMAT_LUKS);
    // An optional member that was given sets its flag; key-secret was left out, and its flag stays
    // false.
    EXPECT_TRUE(c->u.luks.has_cipher_alg);
    EXPECT_EQ(c->u.luks.cipher_alg, YCRYPTO_CIPHER_ALG_AES_256);
    EXPECT_FALSE(c->u.luks.has_key_secret);
    yapi_free_YCryptoBlockCreateOptions(c);

    BlockdevOptions *o = read_ok("{'driver': 'qcow2', 'file': 'node0', 'backing': null,"
                                 " 'overlap-check': 'cached'}",
                                 visit_type_BlockdevOptions);
    EXPECT_EQ(o->driver, BLOCKDEV_DRIVER_QCOW2);
    EXPECT_FALSE(o->has_node_name);
    // For an alternate, type records the kind of JSON value that was read and so which member of u
    // is valid. A string here means a node reference.
    EXPECT_EQ(o->u.qcow2.file->type, YTYPE_YSTRING);
    EXPECT_STREQ(o->u.qcow2.file->u.reference, "node0");
    // An explicit null counts as present: has_backing is true and the alternate holds YTYPE_YNULL,
    // which differs from leaving backing out. ASSERT is used because the next line follows the
    // pointer.
    ASSERT_TRUE(o->u.qcow2.has_backing);
    EXPECT_EQ(o->u.qcow2.backing->type, YTYPE_YNULL);
    ASSERT_TRUE(o->u.qcow2.has_overlap_check);
    // The string form of overlap-check is converted to an enumeration value and not kept as text.
    EXPECT_EQ(o->u.qcow2.overlap_check->type, YTYPE_YSTRING);
    EXPECT_EQ(o->u.qcow2.overlap_check->u.mode, QCOW2_OVERLAP_CHECK_MODE_CACHED);
    EXPECT_FALSE(o->u.qcow2.has_encrypt);
    yapi_free_BlockdevOptions(o);

    std::string error;
    // The table above accepts this input with 'new_state'. The one changed character makes the
    // whole read fail, and the null result leaves nothing to free.
    EXPECT_EQ(read("{'driver': 'blkdebug', 'image': 'n', 'set-state':"
                   " [{'event': 'cor_write', 'new-state': 2}]}",
                   visit_type_BlockdevOptions, &error),
              nullptr); /* "new_state" is spelled with "_" only */

    // The last argument selects keyval input, so size arrives as text and must come out as the
    // number 1048576.
    BlockdevCreateOptions *cr = read_ok("{'driver': 'qcow2', 'file': 'node0', 'size': '1048576'}",
                                        visit_type_BlockdevCreateOptions, true);
    EXPECT_EQ(cr->driver, BLOCKDEV_DRIVER_QCOW2);
    BlockdevCreateOptionsQcow2 *q = &cr->u.qcow2;
    EXPECT_STREQ(q->file->u.reference, "node0");
    EXPECT_EQ(q->size, 1048576u);
    // None of these were in the input, so not one flag may be set, whatever the fields beside them
    // contain.
    EXPECT_FALSE(q->has_version || q->has_backing_file || q->has_backing_fmt || q->has_encrypt ||
                 q->has_cluster_size || q->has_preallocation || q->has_lazy_refcounts ||
                 q->has_refcount_bits);
    yapi_free_BlockdevCreateOptions(cr);

    ThrottleLimits *t = read_ok("{'iops-total': 5}", visit_type_ThrottleLimits);
    EXPECT_TRUE(t->has_iops_total);
    EXPECT_EQ(t->iops_total, 5);
    EXPECT_FALSE(t->has_iops_total_max || t->has_bps_total || t->has_iops_size);
    yapi_free_ThrottleLimits(t);
}

/* A backing chain of three images, each with snapshots, the top one with
 * qcow2 information including LUKS encryption details. */
const char kChain[] =
    "{'filename': 'top.qcow2', 'format': 'qcow2', 'virtual-size': 1048576,"
    " 'snapshots': [{'id': '1', 'name': 's1', 'vm-state-size': 0, 'date-sec': 1,"
    "   'date-nsec': 2, 'vm-clock-sec': 3, 'vm-clock-nsec': 4}],"
    " 'format-specific': {'type': 'qcow2', 'data': {'compat': '1.1', 'refcount-bits': 16,"
    "   'encrypt': {'format': 'luks', 'cipher-alg': 'aes-256', 'cipher-mode': 'xts',"
    "     'ivgen-alg': 'plain64', 'hash-alg': 'sha256', 'payload-offset': 2097152,"
    "     'master-key-iters': 1000, 'uuid': 'u',"
    "     'slots': [{'active': true, 'iters': 5, 'key-offset': 4096},"
    "               {'active': false, 'key-offset': 8192}]}}},"
    " 'backing-filename': 'mid.qcow2',"
    " 'backing-image': {'filename': 'mid.qcow2', 'format': 'qcow2', 'virtual-size': 1048576,"
    "   'backing-image': {'filename': 'base.raw', 'format': 'raw', 'virtual-size': 512,"
    "     'snapshots': []}}}";

// Takes a deeply nested record through reading, writing, cloning and freeing. The original is
// freed before the clone is written, so a clone that still pointed into it would use released
// memory.
TEST(SchemaModules, ImageInfoChainRoundTripsAndFrees)
{
    ImageInfo *info = read_ok(kChain, visit_type_ImageInfo);
    // Each of these assertions guards a pointer that the lines below follow.
    ASSERT_TRUE(info->has_backing_image);
    ASSERT_TRUE(info->backing_image->has_backing_image);
    EXPECT_STREQ(info->backing_image->backing_image->filename, "base.raw");
    ASSERT_TRUE(info->has_format_specific);
    EXPECT_EQ(info->format_specific->type, IMAGE_INFO_SPECIFIC_KIND_QCOW2);
    ImageInfoSpecificQCow2 *q = info->format_specific->u.qcow2.data;
    EXPECT_STREQ(q->compat, "1.1");
    EXPECT_EQ(q->encrypt->format, BLOCKDEV_QCOW2_ENCRYPTION_FORMAT_LUKS);
    // The second slot is the one with key-offset 8192; it is reached through next, which shows
    // that list order is kept.
    EXPECT_EQ(q->encrypt->u.luks.slots->next->value->key_offset, 8192);

    // The other calls of writes pass JSON with double quotes, so the quotes are swapped here.
    // Replacing each one is sound only while no string inside kChain contains a quote of either
    // kind.
    std::string json = kChain;
    for (char &ch : json) {
        if (ch == '\'') {
            ch = '"';
        }
    }
    EXPECT_TRUE(writes(info, visit_type_ImageInfo, json.c_str()));
    ImageInfo *copy = yapi_clone(info, visit_type_ImageInfo);
    yapi_free_ImageInfo(info);
    EXPECT_TRUE(writes(copy, visit_type_ImageInfo, json.c_str()));

    /* The format-specific part alone, as the information dump prints it. */
    YObject *spec = write(copy->format_specific, visit_type_ImageInfoSpecific);
    // d is the same object as spec under its own type and not a second reference, so only spec is
    // released below.
    YDict *d = yobject_to<YDict>(spec);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(ydict_get_str(d, "type"), "qcow2");
    EXPECT_STREQ(ydict_get_str(ydict_get_ydict(d, "data"), "compat"), "1.1");
    yobject_decref(spec);
    yapi_free_ImageInfo(copy);
}

// The records live on the stack and are zeroed, which makes every has_ flag false. Nothing in them
// is on the heap, so only the output tree has to be released.
TEST(SchemaModules, OutputOmitsAbsentMembers)
{
    BlockDeviceStats stats = {};
    BlockStats bs = {};
    // stats is expected in the output although its contents are all zero, so it has to point to a
    // record.
    bs.stats = &stats;
    YObject *out = write(&bs, visit_type_BlockStats);
    YDict *d = yobject_to<YDict>(out);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(ydict_haskey(d, "parent"));
    EXPECT_FALSE(ydict_haskey(d, "backing"));
    EXPECT_TRUE(ydict_haskey(d, "stats"));
    yobject_decref(out);

    // For this format the tag is the entire output; no branch members follow it.
    YCryptoBlockInfo qcow = {};
    qcow.format = Y_CRYPTO_BLOCK_FORMAT_QCOW;
    EXPECT_TRUE(writes(&qcow, visit_type_YCryptoBlockInfo, "{\"format\": \"qcow\"}"));
}

// Shared between keep_event and the test below: the number of events seen and the latest one, on
// which a reference is held. Both have to be reset after use, since the test starts by expecting a
// count of zero.
int corrupted_calls;
YDict *corrupted_event;

// Stands in as the emit function. It takes its own reference so that the dictionary outlives the
// call, and drops the one kept before. On the first call that is null, which yobject_decref has to
// accept.
void keep_event(int event, YDict *dict, Error **)
{
    EXPECT_EQ(event, YAPI_EVENT_BLOCK_IMAGE_CORRUPTED);
    corrupted_calls++;
    yobject_decref(corrupted_event);
    corrupted_event = yobject_ref(dict);
}

TEST(SchemaModules, ImageCorruptedEvent)
{
    Error *err = nullptr;
    // With no emit function set, sending must simply return without an error.
    ymp_event_set_func_emit(nullptr);
    yapi_event_send_block_image_corrupted("d", false, nullptr, "m", false, 0, false, 0, true, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(corrupted_calls, 0);

    ymp_event_set_func_emit(keep_event);
    // Each optional argument follows its own flag. The pair true, "n" becomes node-name and true,
    // 512 becomes size, while false, 0 is left out of the data altogether.
    yapi_event_send_block_image_corrupted("d", true, "n", "m", false, 0, true, 512, false, &err);
    // Taken out again at once, so that no later event reaches keep_event.
    ymp_event_set_func_emit(nullptr);
    EXPECT_EQ(err, nullptr);
    // If no event had arrived, corrupted_event would still be null and the lines below could not
    // use it.
    ASSERT_EQ(corrupted_calls, 1);
    EXPECT_STREQ(ydict_get_str(corrupted_event, "event"), "BLOCK_IMAGE_CORRUPTED");
    // Only the event name and data are compared, so other entries of the dictionary do not matter.
    // 'fatal' is listed although it is false, because a mandatory member is written whatever its
    // value.
    YObject *want = yobject_from_json(
        "{'device': 'd', 'node-name': 'n', 'msg': 'm', 'size': 512, 'fatal': false}",
        &error_abort);
    EXPECT_TRUE(yobject_is_equal(ydict_get(corrupted_event, "data"), want));
    yobject_decref(want);
    // Gives back the reference taken in keep_event. Clearing the pointer keeps a later call from
    // releasing it twice.
    yobject_decref(corrupted_event);
    corrupted_event = nullptr;
    corrupted_calls = 0;
}

} // namespace
