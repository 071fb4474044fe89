/*
 * Test fixture of the "luks" format driver: nodes built as the node graph
 * builds them (a "file" protocol node on a host file, a "luks" node above it
 * with a file link), a backend for requests through the request engine, an
 * in-memory file node that records its reads and can fail them, containers
 * made by the front end or by cryptsetup, and the tools that check them.
 */
#ifndef TESTS_LUKS_DRIVER_FIXTURE_H
#define TESTS_LUKS_DRIVER_FIXTURE_H

#include "../crypto-block/crypto-block-test.h"

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "common/run_tool.h"
#include "block/block_int.h"

namespace lukstest {

using cbtest::Bytes;

using testtool::Tool;

/* Runs argv (searched in PATH, then /usr/sbin and /sbin); stdout then stderr. */
inline Tool run(const std::vector<std::string> &argv)
{
    return testtool::run_tool(argv);
}

/* One read that reached the in-memory file node. */
struct FileRead {
    uint64_t offset;
    uint64_t bytes;
};

/* What an in-memory file node holds and records. */
struct MemFile {
    Bytes data;
    std::vector<FileRead> reads;
    int fail_reads_from = -1; /* reads at or past this file offset fail with EIO */
};

class LuksDriver : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const char *name) const { return dir_ + "/" + name; }

    /* Nodes of the "file" protocol on a host file (null on failure) and of
     * the in-memory protocol over mem (which must outlive it), each with a
     * node name of its own and one reference for the caller. */
    BlockDriverState *open_file(const std::string &p, int flags);
    BlockDriverState *open_mem(MemFile *mem, int flags);
    /*
     * A "luks" node over file (whose reference it takes), opened with the
     * given options (null: "key-secret" = "sec") as the graph opens a
     * format node: the driver's open with "file" naming the file node, then
     * the length and the limits. Null with the error text in *msg and the
     * driver's result in *ret.
     */
    BlockDriverState *open_luks(BlockDriverState *file, int flags, YDict *options = nullptr,
                                std::string *msg = nullptr, int *ret = nullptr);
    /* A backend that reads and writes bs (its own reference to bs). */
    BlockBackend *backend(BlockDriverState *bs);

    /* A LUKS container in file p made by the front end (AES-256-XTS, plain64,
     * sha256), with payload_size bytes of payload read as zeroes. */
    void make_container(const std::string &p, uint64_t payload_size);

    /* The cryptsetup binary; tests that need it call REQUIRE_TOOL first. */
    std::string cryptsetup() const;
    /* The master key of the LUKS file p, unlocked with the test passphrase. */
    Bytes dump_volume_key(const std::string &p);
    /* Sector number `sector` of an aes-cbc-plain64 payload, through openssl. */
    Bytes openssl_cbc_plain64(const Bytes &key, uint64_t sector, const Bytes &in, bool encrypt);

    void name_node(BlockDriverState *bs);

    std::string dir_;
    int node_count_ = 0;
    std::string pwfile_;
    cbtest::UserObject secret_;
    std::vector<BlockBackend *> blks_;
    std::vector<BlockDriverState *> nodes_; /* references the test still holds */
};

/* Reads the whole host file. */
Bytes file_bytes(const std::string &p);

} // namespace lukstest

#endif
