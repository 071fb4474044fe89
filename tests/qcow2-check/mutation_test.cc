/*
 * One-field mutations of an image the library made: every L1, L2 and
 * refcount-table entry, every count of the first refcount block and the
 * snapshot's L1 fields are set in turn to hostile values (zero, 512-aligned,
 * another cluster, flag combinations, past the end of the file, far past
 * it). Each image then goes through check, repair, a second check, guest
 * reads and allocating writes: the repair leaves a clean image (or says
 * what it could not repair), never grows the file beyond what the repair
 * itself needs, never marks the image corrupt, and the guest data that the
 * changed field did not point at reads back as written.
 */
#include "check_fixture.h"

#include <map>
#include <set>

#include "../../block/qcow2.h"

namespace qcow2checktest {
namespace {

// Decides which list of values a field gets and which test runs it. Refcount and SnapshotL1Size
// have lists of their own in values(); the other kinds hold an offset and share the list for table
// entries.
enum class Kind { ActiveL1, SnapshotL1, L2, Reftable, Refcount, SnapshotL1Offset, SnapshotL1Size };

// One place in the file to overwrite, found once by collect() and then used for several cases. The
// original value is kept so that unchanged values can be skipped and the clusters it pointed at
// can be worked out.
struct Field {
    std::string name;
    Kind kind;
    uint64_t off;   /* in the file */
    int width;      /* bytes */
    uint64_t orig;  /* host order */
    /* Active guest clusters that the field maps (damaged when it changes). */
    std::set<uint64_t> guest;
};

/* Image variants: option text added to the standard image's. */
class Mutation : public Qcow2CheckTest, public testing::WithParamInterface<const char *> {
protected:
    // base is the intact file that every case copies before changing one field; guest is what a
    // reader of the active tree should see.
    Bytes base, guest;
    std::string base_path;
    std::vector<Field> fields;
    /* Host cluster -> active guest clusters stored in it. */
    std::map<uint64_t, std::set<uint64_t>> owners;
    // gtest makes a new fixture object for each test, so this counts the refusals of one test and
    // one image variant.
    int refused_at_open = 0;

    // The unmodified image has to pass a check first, otherwise faults found later could not be
    // put down to the changed field.
    void SetUp() override
    {
        Qcow2CheckTest::SetUp();
        base_path = make_standard_image("base", &guest, GetParam());
        base = read_file(base_path);
        ASSERT_FALSE(base.empty());
        BlockBackend *blk = open(base_path, true);
        ASSERT_NE(blk, nullptr);
        const CheckRun c = check(blk, 0);
        blk_unref(blk);
        ASSERT_EQ(c.ret, 0);
        ASSERT_EQ(c.res.corruptions + c.res.leaks + c.res.check_errors, 0) << c.out;
        // Read again after the open and close, so that the offsets and values collected match the
        // bytes the cases start from.
        base = read_file(base_path);
        collect();
    }

    // Walks the active tree and then the snapshot's, recording each L1 entry worth changing, the
    // entries of each L2 table once, and which guest clusters each host cluster stores. The
    // refcount table, the counts and the snapshot's own fields follow.
    void collect()
    {
        const Layout lay(base);
        const uint64_t cs = lay.cs;
        const int csize_shift = 62 - (ldbe32(&base[20]) - 8);
        const uint64_t csize_mask = (1ull << (ldbe32(&base[20]) - 8)) - 1;
        std::set<uint64_t> tables_seen;
        auto walk = [&](uint64_t l1, uint32_t l1_size, bool active) {
            for (uint32_t i = 0; i < l1_size; i++) {
                const uint64_t f = l1 + i * 8;
                const uint64_t l1e = ldbe64(&base[f]);
                Field fl{(active ? "active L1[" : "snapshot L1[") + std::to_string(i) + "]",
                         active ? Kind::ActiveL1 : Kind::SnapshotL1, f, 8, l1e, {}};
                // With 512 entries in an L2 table, L1 entry 1 maps guest clusters 512 to 1023, and
                // all of them count as damaged when it changes.
                const uint64_t first = (uint64_t)i * lay.l2_entries();
                if (active) {
                    for (uint64_t g = first; g < first + lay.l2_entries(); g++) {
                        fl.guest.insert(g);
                    }
                }
                const uint64_t l2 = l1e & L1E_OFFSET_MASK;
                // Empty L1 entries are tried only at indexes 0 to 2; later ones would repeat the
                // same cases.
                if (!l2 && i > 2) {
                    continue;
                }
                // Recorded before the test for a table already seen, so a snapshot L1 entry is
                // still changed when its L2 table is shared with the active tree.
                fields.push_back(fl);
                if (!l2 || tables_seen.count(l2)) {
                    continue;
                }
                tables_seen.insert(l2);
                bool zero_taken = false;
                for (uint64_t j = 0; j < lay.l2_entries(); j++) {
                    const uint64_t e = ldbe64(&base[l2 + j * 8]);
                    const uint64_t g = first + j;
                    // Only the active tree is read back through the guest, so clusters reached
                    // just from the snapshot need no owner.
                    if (active) {
                        switch (qcow2_get_cluster_type(e)) {
                        case QCOW2_CLUSTER_NORMAL:
                        case QCOW2_CLUSTER_ZERO_ALLOC:
                            owners[(e & L2E_OFFSET_MASK) / cs].insert(g);
                            break;
                        case QCOW2_CLUSTER_COMPRESSED: {
                            const uint64_t o = (e & ((1ull << csize_shift) - 1)) & ~511ull;
                            const uint64_t n = ((e >> csize_shift) & csize_mask) + 1;
                            // The data may run over into a second host cluster, and damage to
                            // either one spoils the guest cluster.
                            for (uint64_t c = o / cs; c <= (o + n * 512 - 1) / cs; c++) {
                                owners[c].insert(g);
                            }
                            break;
                        }
                        default:
                            break;
                        }
                    }
                    // One empty entry per table is enough. A table has 512 entries, mostly unused,
                    // and each would otherwise cost a full run for every value.
                    if (!e && zero_taken) {
                        continue;
                    }
                    zero_taken |= !e;
                    Field f2{"L2 " + std::to_string(l2 / cs) + "[" + std::to_string(j) + "]",
                             Kind::L2, l2 + j * 8, 8, e, {}};
                    /* Shared tables damage the active cluster too. */
                    f2.guest.insert(g);
                    fields.push_back(f2);
                }
            }
        };
        // The active tree must come first. A table shared with the snapshot is walked once, and in
        // the other order its clusters would be missing from owners and their damage would look
        // like a fault.
        walk(lay.l1_offset, lay.l1_size, true);
        walk(lay.snap_l1_offset, lay.snap_l1_size, false);
        for (uint32_t i = 0; i < 2; i++) {
            const uint64_t f = lay.reftable_offset + i * 8;
            fields.push_back({"reftable[" + std::to_string(i) + "]", Kind::Reftable, f, 8,
                              ldbe64(&base[f]), {}});
        }
        // Every cluster of the file must have its count in the first refcount block, since
        // refcount_field() returns 0 otherwise and offset 0 is the file header. With 64-bit counts
        // the block covers 512 clusters, or 2 MiB of file.
        for (uint64_t c = 0; c < base.size() / cs; c++) {
            const uint64_t f = lay.refcount_field(base, c);
            fields.push_back({"refcount[" + std::to_string(c) + "]", Kind::Refcount, f,
                              lay.refcount_bytes(), get_be(&base[f], lay.refcount_bytes()), {}});
        }
        fields.push_back({"snapshot l1_table_offset", Kind::SnapshotL1Offset,
                          lay.snap_l1_offset_field, 8, lay.snap_l1_offset, {}});
        fields.push_back({"snapshot l1_size", Kind::SnapshotL1Size, lay.snap_l1_offset_field + 8,
                          4, lay.snap_l1_size, {}});
    }

    // Lists may contain the original value or the same value twice; run_kind() skips the former.
    // Refcounts and the snapshot's L1 size are plain numbers, so they are handled before the part
    // that splits an entry into flags and offset.
    std::vector<uint64_t> values(const Field &f) const
    {
        const uint64_t cs = 1ull << ldbe32(&base[20]);
        const uint64_t eof = ROUND_UP(base.size(), cs);
        if (f.kind == Kind::Refcount) {
            // An 8-byte field is handled apart because shifting a 64-bit value by 64 is undefined.
            // One byte gives 255 and two bytes give 65535.
            const uint64_t max = f.width == 8 ? UINT64_MAX : (1ull << (8 * f.width)) - 1;
            std::vector<uint64_t> v = {0, f.orig + 1, max};
            // A count of 2 also gets 1, which hides one reference. For a count of 1 the result
            // would be 0, already in the list, and for 0 it would wrap around.
            if (f.orig > 1) {
                v.push_back(f.orig - 1);
            }
            return v;
        }
        if (f.kind == Kind::SnapshotL1Size) {
            return {0, f.orig + 1, 0x400001, 0xffffffff};
        }
        // Splitting the entry lets a value move the target and keep the flags, so the checker
        // meets a bad offset in an otherwise ordinary entry. An entry with bit 63 set and offset
        // 0x5000 splits into 0x8000000000000000 and 0x5000.
        const uint64_t flags = f.orig & ~QCOW2_ENTRY_OFFSET_MASK;
        const uint64_t off = f.orig & QCOW2_ENTRY_OFFSET_MASK;
        // Small changes come first: a misaligned offset (0x5000 becomes 0x5200), the next cluster
        // and single flags. Then come targets just past the end of the file and far beyond it, the
        // widest offset, bare flags and the clusters at the start of the file.
        std::vector<uint64_t> v = {
            0,
            f.orig ^ 512,
            f.orig + cs,
            f.orig | 1,
            f.orig ^ QCOW2_ENTRY_COPIED,
            f.orig | QCOW2_ENTRY_COMPRESSED,
            (eof + 4 * cs) | flags,
            (1ull << 40) | flags,
            (1ull << 41) | flags,
            (1ull << 46) | flags,
            QCOW2_ENTRY_OFFSET_MASK | flags,
            0x8000000000000000ull,
            0xffffffffffffffffull,
            cs | flags,
            512 | flags,
            f.orig | 0x3f00000000000000ull, /* a compressed entry's largest size */
        };
        // Here the flags are dropped as well as the alignment.
        if (off) {
            v.push_back(off + 512);
        }
        return v;
    }

    /* Active guest clusters a mutation may damage. */
    std::set<uint64_t> damaged(const Field &f, uint64_t value) const
    {
        const uint64_t cs = 1ull << ldbe32(&base[20]);
        // Starts with the clusters the field maps and adds those stored where the old and the new
        // value point, because a wrong pointer can affect data at either end.
        std::set<uint64_t> d = f.guest;
        for (uint64_t v : {f.orig, value}) {
            const uint64_t c = (v & QCOW2_ENTRY_OFFSET_MASK) / cs;
            // With 4 KiB clusters the value 0x5200 falls in cluster 5 and reaches into cluster 6,
            // so the owners of both are added.
            for (uint64_t n : {c, c + 1}) { /* a misaligned target spans two */
                auto it = owners.find(n);
                if (it != owners.end()) {
                    d.insert(it->second.begin(), it->second.end());
                }
            }
        }
        return d;
    }

    /* What one mutated image went through; empty when all is well. */
    std::string run_case(const Field &f, uint64_t value, std::string *unrepaired)
    {
        // The order matters: report, repair, report again, compare guest data, and only then
        // write, since the writes change what the guest would read.
        const uint64_t cs = 1ull << ldbe32(&base[20]);
        Bytes img = base;
        uint8_t *p = &img[f.off];
        put_be(p, f.width, value);
        const std::string file = path("case");
        write_file(file, img);

        std::string msg;
        BlockBackend *blk = open(file, true, &msg);
        if (!blk) {
            // Turning the image away is an accepted outcome, but it is counted so that the summary
            // shows how many cases never reached the checker.
            refused_at_open++;
            return ""; /* refused at open: a clean error */
        }
        std::string fault;
        const CheckRun first = check(blk, 0);
        /* The repair runs on a fresh open, as at the first use of an image. */
        blk_unref(blk);
        blk = open(file, true, &msg);
        if (!blk) {
            return "the image opened once, but not twice: " + msg;
        }
        const CheckRun repair = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        const CheckRun second = check(blk, 0);
        const int64_t len = bdrv_getlength(blk_bs(blk)->file->bs);
        // Corruptions reported by this run are expected. Only a negative return, meaning the check
        // itself could not finish, is a fault.
        if (first.ret < 0) {
            fault += "check failed: " + std::string(strerror(-first.ret)) + "\n";
        }
        if (!blk_bs(blk)->drv) {
            fault += "the node lost its driver\n";
        }
        // Allows 16 clusters, 64 KiB here, for tables the repair has to rebuild. A repair that
        // followed an offset such as 1 << 40 would go far past that.
        if (len > (int64_t)(img.size() + 16 * cs)) {
            fault += "file grew to " + std::to_string(len) + "\n";
        }
        // Leaks left over are not counted as an admission. If only leaks remain, the second check
        // is not clean and the case fails.
        const bool repair_says_incomplete =
            repair.ret < 0 || repair.res.corruptions > 0 || repair.res.check_errors > 0;
        const bool second_clean = second.ret == 0 && second.res.corruptions == 0 &&
                                  second.res.leaks == 0 && second.res.check_errors == 0;
        if (!second_clean && !repair_says_incomplete) {
            fault += "the repair claimed success but the second check is not clean\n";
        }
        if (repair_says_incomplete) {
            *unrepaired = repair.out;
        }
        // Stops before the guest reads, whose results would add little after such a fault. The
        // backend has to be released on this path too.
        if (!fault.empty()) {
            fault += "--- first check:\n" + first.out + "--- repair:\n" + repair.out +
                     "--- second check:\n" + second.out;
            blk_unref(blk);
            return fault;
        }

        /* Guest data outside the damaged clusters reads back as written. */
        const std::set<uint64_t> bad = damaged(f, value);
        Bytes back(cs);
        for (uint64_t g = 0; g < guest.size() / cs; g++) {
            if (bad.count(g)) {
                continue; /* may read anything, or fail */
            }
            if (blk_pread(blk, (int64_t)(g * cs), back.data(), (int)cs) != (int)cs) {
                // An image that could not be fully repaired may refuse a read, but returning wrong
                // data for an undamaged cluster is a fault in either case.
                if (second_clean) {
                    fault += "guest cluster " + std::to_string(g) + " unreadable\n";
                }
            } else if (memcmp(back.data(), &guest[g * cs], cs) != 0) {
                fault += "guest cluster " + std::to_string(g) + " changed\n";
            }
        }

        /* A repaired image takes allocating writes and stays consistent. */
        if (second_clean && fault.empty()) {
            // Cluster 0 already holds data, while 7 MiB falls under L1 entry 3, which the standard
            // image never writes, so the second write needs a new L2 table as well as data
            // clusters. The seeds differ from those of the image, so old data cannot pass for new.
            const Bytes a = pattern(cs, 77), b = pattern(3 * cs, 78);
            if (blk_pwrite(blk, 0, a.data(), (int)a.size(), (BdrvRequestFlags)0) !=
                    (int)a.size() ||
                blk_pwrite(blk, 7 << 20, b.data(), (int)b.size(), (BdrvRequestFlags)0) !=
                    (int)b.size()) {
                fault += "write after repair failed\n";
            } else {
                // If the repair had left a used cluster counted as free, these writes could have
                // been given it, and the damage would show up here.
                const CheckRun third = check(blk, 0);
                if (third.ret != 0 || third.res.corruptions || third.res.leaks ||
                    third.res.check_errors) {
                    fault += "writes after the repair made the image inconsistent:\n" +
                             third.out;
                }
                Bytes r(b.size());
                if (blk_pread(blk, 7 << 20, r.data(), (int)r.size()) != (int)r.size() ||
                    r != b) {
                    fault += "data written after the repair does not read back\n";
                }
            }
        }
        // Closed before the file is read, so that the header examined is the one left on disk.
        blk_unref(blk);
        const Bytes after = read_file(file);
        if (after.size() >= 104 && (ldbe64(&after[72]) & QCOW2_INCOMPAT_CORRUPT)) {
            fault += "the image was marked corrupt\n";
        }
        if (!fault.empty()) {
            fault += "--- first check:\n" + first.out + "--- repair:\n" + repair.out;
        }
        return fault;
    }

    // Runs every value of every field of the given kinds. Faults are reported with EXPECT, so one
    // bad case does not hide the ones after it.
    void run_kind(std::initializer_list<Kind> kinds)
    {
        int cases = 0, unrepaired_cases = 0;
        for (const Field &f : fields) {
            if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) {
                continue;
            }
            for (uint64_t v : values(f)) {
                if (v == f.orig) {
                    continue;
                }
                // Names the field with its new and old value, which is enough to repeat a failing
                // case by hand.
                char what[160];
                snprintf(what, sizeof(what), "%s = %#" PRIx64 " (was %#" PRIx64 ")",
                         f.name.c_str(), v, f.orig);
                std::string unrepaired;
                const std::string fault = run_case(f, v, &unrepaired);
                EXPECT_EQ(fault, "") << what;
                if (!unrepaired.empty()) {
                    unrepaired_cases++;
                    if (getenv("QCOW2_CHECK_VERBOSE")) {
                        printf("\nunrepaired: %s\n%s", what, unrepaired.c_str());
                    }
                }
                cases++;
            }
        }
        // Fails the test if no field of these kinds was collected, which would otherwise pass
        // without checking anything.
        EXPECT_GT(cases, 0);
        printf("\n%d cases, %d refused at open, %d left partly unrepaired\n", cases,
               refused_at_open, unrepaired_cases);
    }
};

// Each test builds its own image in SetUp and takes one group of fields, so a failure already
// tells which structure was changed.
TEST_P(Mutation, ActiveL1Entries) { run_kind({Kind::ActiveL1}); }
TEST_P(Mutation, SnapshotL1Entries) { run_kind({Kind::SnapshotL1}); }
TEST_P(Mutation, L2Entries) { run_kind({Kind::L2}); }
TEST_P(Mutation, RefcountTableEntries) { run_kind({Kind::Reftable}); }
TEST_P(Mutation, RefcountBlockEntries) { run_kind({Kind::Refcount}); }
TEST_P(Mutation, SnapshotTableL1Fields)
{
    // These kinds have one field each, so they share a test.
    run_kind({Kind::SnapshotL1Offset, Kind::SnapshotL1Size});
}

// The parameters begin with a comma because they are appended to the standard option text. The
// widths give counts of 1, 2 and 8 bytes, the 2 coming from the variants that set no width.
INSTANTIATE_TEST_SUITE_P(Images, Mutation,
                         testing::Values("", ",compat=0.10", ",refcount_bits=8",
                                         ",refcount_bits=64"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // gtest does not accept commas or equals signs in test names, so each
                             // option text is given a plain one. The last name is the fallback, so
                             // a new variant needs its own branch or its name would clash with
                             // Refcount64.
                             const std::string p = info.param;
                             return std::string(p.empty()                 ? "Version3"
                                                : p == ",compat=0.10"     ? "Version2"
                                                : p == ",refcount_bits=8" ? "Refcount8"
                                                                          : "Refcount64");
                         });

} // namespace
} // namespace qcow2checktest
