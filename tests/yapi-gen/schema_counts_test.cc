/*
 * The schema modules as generated: how many types of each kind every module
 * has, the values of key enumerations, the event numbering, and the member
 * order of a few records as their visit functions walk them.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yapi/visitor-impl.h"
#include "yapi/yapi-builtin-introspect.h"
#include "yapi/yapi-introspect-block-core.h"
#include "yapi/yapi-introspect-block.h"
#include "yapi/yapi-introspect-common.h"
#include "yapi/yapi-introspect-crypto.h"
#include "yapi/yapi-introspect-misc.h"
#include "yapi/yapi-introspect-sockets.h"

// These values are checked at compile time, so a schema change that moves a constant stops the
// build of this test. Each __MAX is one past the last value: the 37 drivers are numbered 0 to 36.
static_assert(BLOCKDEV_DRIVER__MAX == 37);
static_assert(BLOCKDEV_DRIVER_NULL_AIO == 17 && BLOCKDEV_DRIVER_NULL_CO == 18);
static_assert(BLKDBG__MAX == 46 && BLKDBG_COR_WRITE == 45);
static_assert(YCRYPTO_HASH_ALG__MAX == 7 && YCRYPTO_CIPHER_ALG__MAX == 12);
static_assert(YCRYPTO_CIPHER_ALG_3DES == 4 && YCRYPTO_CIPHER_ALG_CAST5_128 == 5);
static_assert(Y_CRYPTO_BLOCK_FORMAT_LUKS == 1 && YCRYPTO_HASH_ALG_SHA256 == 3);
static_assert(QCOW2_OVERLAP_CHECK_MODE_CACHED == 2 && PREALLOC_MODE_FALLOC == 2);
static_assert(BLOCKDEV_QCOW2_VERSION_V3 == 1 && YAPI_ISCSI_HEADER_DIGEST_NONE_CRC32C == 3);
static_assert(FLOPPY_DRIVE_TYPE_144 == 0 && FLOPPY_DRIVE_TYPE_120 == 2);
static_assert(OFF_AUTOPCIBAR_BAR5 == 7 && OFF_AUTOPCIBAR__MAX == 8);
static_assert(BLOCK_JOB_STATUS__MAX == 11 && BLOCK_JOB_VERB_SET_SPEED == 3);
// The event numbers run over the whole schema and not per module: the last one is 38, and the
// count is therefore 39.
static_assert(YAPI_EVENT__MAX == 39 && YAPI_EVENT_COMMAND_DROPPED == 38);
static_assert(YAPI_EVENT_BLOCK_IMAGE_CORRUPTED == 10 && YAPI_EVENT_QUORUM_REPORT_BAD == 20);
/* The schema's error classes are those of the error objects. */
static_assert(YAPI_ERROR_CLASS_GENERICERROR == int(ERROR_CLASS_GENERIC_ERROR));
// The two enumerations are separate types, so the values are compared as plain integers.
static_assert(YAPI_ERROR_CLASS_KVMMISSINGCAP == int(ERROR_CLASS_KVM_MISSING_CAP));
static_assert(YAPI_ERROR_CLASS__MAX == 5);
static_assert(COMMAND_LINE_PARAMETER_TYPE_SIZE == 3 && COMMAND_LINE_PARAMETER_TYPE__MAX == 4);
static_assert(S390_CPU_STATE_CHECK_STOP == 2 && X86_CPU_REGISTER32_EDI == 7);
static_assert(CPU_INFO_ARCH_OTHER == 7 && MEMORY_DEVICE_INFO_KIND_NVDIMM == 1);
/* Records stay C layout aggregates that visitors zero-allocate and copy. */
static_assert(std::is_trivially_copyable_v<BlockdevOptions> && std::is_aggregate_v<ImageInfo>);
// A fixed underlying type keeps the size of an enumeration member the same, whatever its values
// are.
static_assert(std::is_same_v<std::underlying_type_t<BlockdevDriver>, int32_t>);

namespace {

// The order of the fields matters: both the MODULE_COUNTS macro and the rows of expected numbers
// fill them by position. Swapping two fields would compile and silently change what the numbers
// are compared with.
struct Counts {
    size_t records, implicit_records, unions, alternates, lists, enumerations, senders;
    bool operator==(const Counts &) const = default;
};

// A template, because the tables may differ in row type from kind to kind; a row needs only a name
// and a size. With n at 0 the table is not touched, which suits modules that lack a kind.
template <typename T> void check_rows(const char *module, const T *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        EXPECT_NE(rows[i].name, nullptr) << module;
        EXPECT_GT(rows[i].size, 0u) << module << " " << rows[i].name;
    }
}

// Checks the tables of one module and yields its counts. It is a macro because a namespace cannot
// be passed as an argument, and each module uses the same table names in its own namespace. The
// lambda is called on the spot and keeps the using directive local, so several modules can be
// counted in one function. Only EXPECT checks fit inside: an ASSERT would return without a value
// from a lambda that returns Counts.
#define MODULE_COUNTS(ns)                                                          \
    ([] {                                                                          \
        using namespace ns;                                                        \
        check_rows(#ns, records, n_records);                                       \
        check_rows(#ns, implicit_records, n_implicit_records);                     \
        check_rows(#ns, unions, n_unions);                                         \
        check_rows(#ns, alternates, n_alternates);                                 \
        check_rows(#ns, lists, n_lists);                                           \
        for (size_t i = 0; i < n_enumerations; i++) {                              \
            const YapiIntrospectEnum &e = enumerations[i];                         \
            EXPECT_EQ(e.lookup->size, e.max) << e.name;                            \
            for (int j = 0; j < e.max; j++) {                                      \
                EXPECT_NE(e.lookup->array[j], nullptr) << e.name << " " << j;      \
            }                                                                      \
        }                                                                          \
        return Counts{n_records,    n_implicit_records, n_unions, n_alternates,    \
                      n_lists,      n_enumerations,     n_senders};                \
    }())

TEST(SchemaCounts, EveryModuleHasTheTypesOfItsTable)
{
    // The tables are already checked while this array is built, since each MODULE_COUNTS runs as
    // its row is initialised. The expected numbers follow the fields of Counts: "block-core" has
    // 80 records, 41 implicit records, 8 unions, 3 alternates, 13 lists, 31 enumerations and 8
    // senders.
    struct Row {
        const char *module;
        Counts got, want;
    } rows[] = {
        {"block-core", MODULE_COUNTS(yapi_introspect_block_core), {80, 41, 8, 3, 13, 31, 8}},
        {"block", MODULE_COUNTS(yapi_introspect_block), {1, 8, 0, 0, 0, 4, 3}},
        {"crypto", MODULE_COUNTS(yapi_introspect_crypto), {8, 0, 3, 0, 1, 7, 0}},
        {"misc", MODULE_COUNTS(yapi_introspect_misc), {58, 42, 4, 0, 24, 17, 0}},
        {"sockets", MODULE_COUNTS(yapi_introspect_sockets), {4, 5, 2, 0, 0, 3, 0}},
        {"common", MODULE_COUNTS(yapi_introspect_common), {1, 0, 0, 1, 0, 5, 0}},
        {"built-in", MODULE_COUNTS(yapi_introspect_builtin), {0, 0, 0, 0, 15, 1, 0}},
    };
    // The fields are compared one at a time, so a failure names the module and the kind that
    // differs.
    for (const Row &r : rows) {
        EXPECT_EQ(r.got.records, r.want.records) << r.module;
        EXPECT_EQ(r.got.implicit_records, r.want.implicit_records) << r.module;
        EXPECT_EQ(r.got.unions, r.want.unions) << r.module;
        EXPECT_EQ(r.got.alternates, r.want.alternates) << r.module;
        EXPECT_EQ(r.got.lists, r.want.lists) << r.module;
        EXPECT_EQ(r.got.enumerations, r.want.enumerations) << r.module;
        EXPECT_EQ(r.got.senders, r.want.senders) << r.module;
    }
}

// Joins the senders of two modules, 8 from block-core and then 3 from block, and expects the
// unbroken run of numbers 10 to 20. The order of the loops matters because the lists are compared
// element by element.
TEST(SchemaCounts, EventSendersCarryTheGlobalNumbers)
{
    std::vector<std::pair<std::string, int>> got;
    for (size_t i = 0; i < yapi_introspect_block_core::n_senders; i++) {
        got.emplace_back(yapi_introspect_block_core::senders[i].name,
                         yapi_introspect_block_core::senders[i].number);
    }
    for (size_t i = 0; i < yapi_introspect_block::n_senders; i++) {
        got.emplace_back(yapi_introspect_block::senders[i].name,
                         yapi_introspect_block::senders[i].number);
    }
    std::vector<std::pair<std::string, int>> want = {
        {"BLOCK_IMAGE_CORRUPTED", 10}, {"BLOCK_IO_ERROR", 11},   {"BLOCK_JOB_COMPLETED", 12},
        {"BLOCK_JOB_CANCELLED", 13},   {"BLOCK_JOB_ERROR", 14},  {"BLOCK_JOB_READY", 15},
        {"BLOCK_JOB_PENDING", 16},     {"BLOCK_WRITE_THRESHOLD", 17},
        {"DEVICE_TRAY_MOVED", 18},     {"QUORUM_FAILURE", 19},   {"QUORUM_REPORT_BAD", 20},
    };
    EXPECT_EQ(got, want);
    // The number a sender carries must also lead back to its name in the global event table, which
    // ties the two tables together.
    for (const auto &[name, number] : want) {
        EXPECT_EQ(YAPIEvent_lookup.array[number], name);
    }
}

// Copies the table into strings so that whole lists compare by text and not by pointer. Each entry
// has to be non-null for the copy.
std::vector<std::string> names(const YEnumLookup &lookup)
{
    return std::vector<std::string>(lookup.array, lookup.array + lookup.size);
}

// A name's position in the list is its value: "null-aio" stands after 17 others and so has the
// value 17, as asserted at the top. Adding or moving a name shifts all that follow it.
TEST(SchemaCounts, EnumerationNamesInValueOrder)
{
    EXPECT_EQ(names(BlockdevDriver_lookup),
              (std::vector<std::string>{
                  "blkdebug", "blkverify", "bochs", "cloop", "dmg", "file", "ftp", "ftps",
                  "gluster", "host_cdrom", "host_device", "http", "https", "iscsi", "luks", "nbd",
                  "nfs", "null-aio", "null-co", "nvme", "parallels", "qcow", "qcow2", "qed",
                  "quorum", "raw", "rbd", "replication", "sheepdog", "ssh", "throttle", "vdi",
                  "vhdx", "vmdk", "vpc", "vvfat", "vxhs"}));
    EXPECT_EQ(names(YType_lookup), (std::vector<std::string>{"none", "ynull", "ynum", "ystring",
                                                             "ydict", "ylist", "ybool"}));
    EXPECT_EQ(names(BlockJobStatus_lookup),
              (std::vector<std::string>{"undefined", "created", "running", "paused", "ready",
                                        "standby", "waiting", "pending", "aborting", "concluded",
                                        "null"}));
    EXPECT_EQ(names(ImageInfoSpecificKind_lookup),
              (std::vector<std::string>{"qcow2", "vmdk", "luks"}));
    // For some enumerations a single entry is looked up by its constant instead of listing every
    // name.
    EXPECT_EQ(std::string(BlkdebugEvent_lookup.array[BLKDBG_PWRITEV_RMW_AFTER_TAIL]),
              "pwritev_rmw_after_tail");
    EXPECT_EQ(std::string(YapiErrorClass_lookup.array[YAPI_ERROR_CLASS_KVMMISSINGCAP]),
              "KVMMissingCap");
    EXPECT_EQ(names(CommandLineParameterType_lookup),
              (std::vector<std::string>{"string", "boolean", "number", "size"}));
    EXPECT_EQ(names(CpuS390State_lookup),
              (std::vector<std::string>{"uninitialized", "stopped", "check-stop", "operating",
                                        "load"}));
}

/*
 * A visitor that only records the member names it meets, in order: the
 * optional members through the presence question (answered "absent"), the
 * mandatory ones through their scalar or record visit.
 */
struct RecordingVisitor {
    // This must stay the first member: the callbacks receive a Visitor pointer and cast it back to
    // the whole structure.
    Visitor visitor;
    // Borrowed from the caller, and must outlive the visitor.
    std::vector<std::string> *names;
};

// The outermost value is visited with a null name, so it leaves no entry in the list.
void record(Visitor *v, const char *name)
{
    if (name) {
        reinterpret_cast<RecordingVisitor *>(v)->names->push_back(name);
    }
}

// Builds the visitor by filling in its callbacks; those not set here stay null from the zeroed
// allocation. The lambdas capture nothing, as they have to convert to plain function pointers, and
// so they reach the list through the visitor they are given.
Visitor *recording_visitor_new(std::vector<std::string> *names)
{
    RecordingVisitor *r = g_new0(RecordingVisitor, 1);
    r->names = names;
    Visitor *v = &r->visitor;
    // As an output visitor it walks a value that already exists. The value's own tag then selects
    // the branch of a union.
    v->type = VISITOR_OUTPUT;
    v->start_struct = [](Visitor *v, const char *name, void **, size_t, Error **) {
        record(v, name);
    };
    v->end_struct = [](Visitor *, void **) {};
    v->start_list = [](Visitor *v, const char *name, GenericList **, size_t, Error **) {
        record(v, name);
    };
    // Steps along the caller's list without allocating; a null next pointer ends the walk.
    v->next_list = [](Visitor *, GenericList *tail, size_t) { return tail->next; };
    v->end_list = [](Visitor *, void **) {};
    v->type_int64 = [](Visitor *v, const char *name, int64_t *, Error **) { record(v, name); };
    v->type_uint64 = [](Visitor *v, const char *name, uint64_t *, Error **) { record(v, name); };
    v->type_bool = [](Visitor *v, const char *name, bool *, Error **) { record(v, name); };
    v->type_str = [](Visitor *v, const char *name, char **, Error **) { record(v, name); };
    v->type_number = [](Visitor *v, const char *name, double *, Error **) { record(v, name); };
    v->type_any = [](Visitor *v, const char *name, YObject **, Error **) { record(v, name); };
    v->type_null = [](Visitor *v, const char *name, YNull **, Error **) { record(v, name); };
    // The name is recorded before the answer, since "absent" makes the generated code skip the
    // member's own visit. Optional pointers in a zeroed record are therefore not followed, and
    // each optional name appears once.
    v->optional = [](Visitor *v, const char *name, bool *present) {
        record(v, name);
        *present = false;
    };
    v->complete = [](Visitor *, void *) {};
    // The visitor lies at the start of its structure, so this pointer is the one that was
    // allocated.
    v->free = [](Visitor *v) { g_free(v); };
    return v;
}

// Returns the member names of one value in the order visited. The parameter is a local copy of the
// pointer, which gives the visit function the double pointer it expects. An error during the walk
// aborts.
template <typename T>
std::vector<std::string> walk(T *value, void (*visit)(Visitor *, const char *, T **, Error **))
{
    std::vector<std::string> got;
    Visitor *v = recording_visitor_new(&got);
    visit(v, nullptr, &value, &error_abort);
    visit_free(v);
    return got;
}

TEST(SchemaCounts, MemberOrderAsVisited)
{
    // A zeroed record is enough: mandatory texts are null, but the callbacks note the name and do
    // not look at the value.
    ImageInfo info = {};
    EXPECT_EQ(walk(&info, visit_type_ImageInfo),
              (std::vector<std::string>{
                  "filename", "format", "dirty-flag", "actual-size", "virtual-size",
                  "cluster-size", "encrypted", "compressed", "backing-filename",
                  "full-backing-filename", "backing-filename-format", "snapshots",
                  "backing-image", "format-specific"}));

    // "file" is a mandatory member of the branches used below, so its pointer has to be set. With
    // the string tag it is visited as a single text and adds one name, with no nested members
    // after it.
    BlockdevRef file = {};
    file.type = YTYPE_YSTRING;
    BlockdevOptions opts = {};
    // The driver has to be set before the walk because it selects the branch. Left at 0 it would
    // mean "blkdebug", the first name in the table.
    opts.driver = BLOCKDEV_DRIVER_QCOW2;
    opts.u.qcow2.file = &file;
    EXPECT_EQ(walk(&opts, visit_type_BlockdevOptions),
              (std::vector<std::string>{
                  "driver", "node-name", "discard", "cache", "read-only", "force-share",
                  "detect-zeroes", "file", "backing", "lazy-refcounts", "pass-discard-request",
                  "pass-discard-snapshot", "pass-discard-other", "overlap-check", "cache-size",
                  "l2-cache-size", "l2-cache-entry-size", "refcount-cache-size",
                  "cache-clean-interval", "encrypt"}));

    BlockdevCreateOptions create = {};
    create.driver = BLOCKDEV_DRIVER_LUKS;
    // The walk leaves the reference unchanged, so the same one serves again.
    create.u.luks.file = &file;
    EXPECT_EQ(walk(&create, visit_type_BlockdevCreateOptions),
              (std::vector<std::string>{"driver", "key-secret", "cipher-alg", "cipher-mode",
                                        "ivgen-alg", "ivgen-hash-alg", "hash-alg", "iter-time",
                                        "file", "size"}));
    create.driver = BLOCKDEV_DRIVER_RAW; /* an empty branch: the discriminator alone */
    EXPECT_EQ(walk(&create, visit_type_BlockdevCreateOptions),
              (std::vector<std::string>{"driver"}));

    // No pointer has to be prepared here. The 19 names are three groups of three for iops, three
    // of three for bps, and "iops-size" last.
    ThrottleLimits limits = {};
    EXPECT_EQ(walk(&limits, visit_type_ThrottleLimits),
              (std::vector<std::string>{
                  "iops-total", "iops-total-max", "iops-total-max-length", "iops-read",
                  "iops-read-max", "iops-read-max-length", "iops-write", "iops-write-max",
                  "iops-write-max-length", "bps-total", "bps-total-max", "bps-total-max-length",
                  "bps-read", "bps-read-max", "bps-read-max-length", "bps-write",
                  "bps-write-max", "bps-write-max-length", "iops-size"}));

    BlkdebugSetStateOptions set_state = {};
    EXPECT_EQ(walk(&set_state, visit_type_BlkdebugSetStateOptions),
              (std::vector<std::string>{"event", "state", "new_state"}));

    /* Optional members are only asked for while absent ("help", "default"). */
    CommandLineParameterInfo param = {};
    EXPECT_EQ(walk(&param, visit_type_CommandLineParameterInfo),
              (std::vector<std::string>{"name", "type", "help", "default"}));

    // Both nested records are mandatory and must exist before the walk. Their members are recorded
    // right after their own name, so "class_info" is followed by "desc" and "class", and "id" by
    // "device" and "vendor", before the outer record goes on with "irq".
    PciDeviceClass class_info = {};
    PciDeviceId id = {};
    PciDeviceInfo device = {};
    device.class_info = &class_info;
    device.id = &id;
    EXPECT_EQ(walk(&device, visit_type_PciDeviceInfo),
              (std::vector<std::string>{"bus", "slot", "function", "class_info", "desc", "class",
                                        "id", "device", "vendor", "irq", "ydev_id", "pci_bridge",
                                        "regions"}));

    CpuInfo cpu = {};
    // The common members come first, then the tag, then the members of the branch it selects: here
    // "pc" and "npc" after "arch".
    cpu.arch = CPU_INFO_ARCH_SPARC;
    EXPECT_EQ(walk(&cpu, visit_type_CpuInfo),
              (std::vector<std::string>{"CPU", "current", "halted", "yom_path", "thread_id",
                                        "props", "arch", "pc", "npc"}));

    /* "x86" is an empty branch of CpuInfoFast: the base members alone. */
    CpuInfoFast fast = {};
    fast.arch = CPU_INFO_ARCH_X86;
    EXPECT_EQ(walk(&fast, visit_type_CpuInfoFast),
              (std::vector<std::string>{"cpu-index", "yom-path", "thread-id", "props", "arch"}));
    // Changing the tag alone is enough to add "cpu-state" at the end; the base members keep their
    // order.
    fast.arch = CPU_INFO_ARCH_S390;
    EXPECT_EQ(walk(&fast, visit_type_CpuInfoFast),
              (std::vector<std::string>{"cpu-index", "yom-path", "thread-id", "props", "arch",
                                        "cpu-state"}));

    NumaOptions numa = {};
    // The tag selects the branch whose four members follow "type" directly, with no "data" level
    // between them.
    numa.type = NUMA_OPTIONS_TYPE_CPU;
    EXPECT_EQ(walk(&numa, visit_type_NumaOptions),
              (std::vector<std::string>{"type", "node-id", "socket-id", "core-id", "thread-id"}));
}

} // namespace
