/*
 * A small stand-in for a cluster daemon: listens on 127.0.0.1 at a free
 * port, keeps VDIs and objects in memory and answers the wire protocol,
 * one thread per connection. Faults are injected per request: the next
 * request of an opcode (and of an object kind) is dropped with the
 * connection, delayed, answered with a result code, answered with a
 * wrong id or a wrong payload length, or preceded by an answer to a
 * request not sent yet.
 *
 * Thread: the test's thread calls everything; the daemon's own threads
 * share the store under one mutex.
 */
#ifndef TESTS_SHEEPDOG_FAKE_SHEEP_H
#define TESTS_SHEEPDOG_FAKE_SHEEP_H

#include "yvor/osdep.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "block/sheepdog.h"

namespace fakesheep {

/* AnswerNext and AnswerEarly: before reading the payload of the request, a
 * success for the next request id (one the client has not sent yet) or for
 * this request, then a pause of delay_ms. */
enum class Fault { Disconnect, Delay, Result, WrongId, WrongLength, AnswerNext, AnswerEarly };

/* Which objects a rule matches. */
enum class Target { Any, Data, Inode, Vmstate };

struct Rule {
    uint8_t opcode;             /* 0: any */
    Target target;
    Fault fault;
    uint32_t result;            /* for Fault::Result */
    int delay_ms;               /* for Delay, AnswerNext and AnswerEarly */
};

class Daemon {
public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    int port() const { return port_; }
    /* "sheepdog://127.0.0.1:PORT/<vdi>[#<snapshot>]" */
    std::string uri(const std::string &vdi, const std::string &snapshot = "") const;

    /* Rules apply once each, first matching rule first. */
    void inject(const Rule &rule);
    void set_flush_unsupported(bool v);
    void set_cluster_shift(uint8_t shift);

    /* A new working VDI of `size` bytes; its id. */
    uint32_t create_vdi(const std::string &name, uint64_t size, uint8_t shift);
    /* As another client's snapshot: the working VDI of name becomes a
     * snapshot and a new working VDI takes over its objects. */
    uint32_t freeze(const std::string &name);

    /* Inspection. */
    uint32_t working_vid(const std::string &name);
    bool locked(const std::string &name);
    uint64_t requests(uint8_t opcode);
    bool has_object(uint64_t oid);
    std::vector<uint8_t> object(uint64_t oid);
    /* A copy of the VDI's whole inode (zeroes for an unknown id). */
    std::unique_ptr<SheepdogInode> inode(uint32_t vid);

private:
    struct Vdi {
        std::unique_ptr<SheepdogInode> inode;
        bool deleted;
    };

    void accept_loop();
    void serve(int fd);
    bool take_rule(uint8_t opcode, Target target, Rule *out);
    uint32_t handle(const SheepdogReq &req, const std::vector<uint8_t> &in,
                    std::vector<uint8_t> &out, SheepdogRsp &rsp);
    uint32_t handle_object(const SheepdogObjReq &req, const std::vector<uint8_t> &in,
                           std::vector<uint8_t> &out);
    uint32_t find(const std::string &name, uint32_t snapid, const std::string &tag);
    uint32_t new_vdi(const std::string &name, uint32_t base, uint64_t size, uint8_t copies,
                     uint16_t policy, uint8_t shift, bool snapshot, uint32_t *vid);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;

    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::set<int> conns_;
    std::deque<Rule> rules_;
    bool flush_unsupported_ = false;
    uint8_t cluster_shift_ = SHEEPDOG_DEFAULT_BLOCK_SIZE_SHIFT;
    std::map<uint32_t, Vdi> vdis_;
    std::map<uint64_t, std::vector<uint8_t>> objects_;
    std::set<std::string> locks_;
    uint64_t counts_[256] = {};
};

} // namespace fakesheep

#endif /* TESTS_SHEEPDOG_FAKE_SHEEP_H */
