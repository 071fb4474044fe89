/*
 * The stand-in cluster daemon (see fake_sheep.h).
 */
#include "fake_sheep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/fd_io.h"
#include "yvor/cutils.h"

namespace fakesheep {

namespace {

// Answers the sheepdog wire protocol out of memory, so that tests need no cluster. An acceptor
// thread gives each connection a worker, which reads a request header, consumes a matching fault
// rule, reads the payload, dispatches the request to the VDI or object code and sends the reply.
// VDIs are kept as whole inodes whose tables name the owner of an object, and clients change those
// tables by writing the inode as an object. The lookup, creation and dispatch helpers expect mu_
// to be held by their caller, while the methods a test calls lock it themselves.
std::string field(const uint8_t *p, size_t len)
{
    // A name that fills its wire field has no terminating NUL, so the scan is bounded by the
    // field's length.
    return std::string((const char *)p, strnlen((const char *)p, len));
}

uint32_t vid_of(uint64_t oid)
{
    // The mask drops the kind bits, so an inode, a data object and a VM state object of one VDI
    // give the same id.
    return (uint32_t)(oid >> SHEEPDOG_VDI_SPACE_SHIFT) & (SHEEPDOG_MAX_VDIS - 1);
}

Target target_of(uint64_t oid)
{
    // The inode bit is tested first, so an id with both bits set counts as an inode.
    if (oid & SHEEPDOG_VDI_BIT) {
        return Target::Inode;
    }
    return (oid & SHEEPDOG_VMSTATE_BIT) ? Target::Vmstate : Target::Data;
}

uint64_t now_stamp()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Seconds go into the upper 32 bits and nanoseconds into the lower: 1.5 s after the epoch
    // becomes (1 << 32) | 500000000.
    return ((uint64_t)(ns / 1000000000) << 32) | (uint64_t)(ns % 1000000000);
}

} // namespace

Daemon::Daemon()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below. The socket
    // listens before the constructor returns, so a client may connect before the acceptor has run.
    sa.sin_port = 0;
    if (::bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)) < 0 || ::listen(listen_fd_, 16) < 0) {
        abort();
    }
    socklen_t len = sizeof(sa);
    getsockname(listen_fd_, (sockaddr *)&sa, &len);
    port_ = ntohs(sa.sin_port);
    // Started in the body because acceptor_ is declared before mu_ and the containers, which the
    // loop uses and which must be constructed first.
    acceptor_ = std::thread([this] { accept_loop(); });
}

Daemon::~Daemon()
{
    // Set before the shutdown that wakes accept4(), so that the acceptor finds the flag whether
    // its call fails or still returns a connection.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
        // Connections are shut down here but closed by their workers. The lock has to be dropped
        // before the joins, as each worker takes it on its way out.
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conns_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Read without the lock: the acceptor was the one thread that added workers, and it has been
    // joined.
    for (std::thread &t : workers_) {
        t.join();
    }
}

std::string Daemon::uri(const std::string &vdi, const std::string &snapshot) const
{
    // Neither part is percent-encoded here; the caller passes names that are valid in a URI as
    // they stand.
    std::string u = "sheepdog://127.0.0.1:" + std::to_string(port_) + "/" + vdi;
    if (!snapshot.empty()) {
        u += "#" + snapshot;
    }
    return u;
}

void Daemon::accept_loop()
{
    while (!stop_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        // A connection accepted after the destructor set the flag is closed instead of getting a
        // worker.
        if (stop_) {
            ::close(fd);
            return;
        }
        // Registered under the same lock that starts the worker, so the worker's erase at its end
        // cannot come before this insert.
        conns_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void Daemon::inject(const Rule &rule)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(rule);
}

void Daemon::set_flush_unsupported(bool v)
{
    std::lock_guard<std::mutex> g(mu_);
    flush_unsupported_ = v;
}

void Daemon::set_cluster_shift(uint8_t shift)
{
    std::lock_guard<std::mutex> g(mu_);
    cluster_shift_ = shift;
}

// Finds and removes a rule under one lock, so two connections cannot consume the same one. Without
// a match *out is left untouched.
bool Daemon::take_rule(uint8_t opcode, Target target, Rule *out)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // Requests that carry no object come with Target::Any, so a rule for Data, Inode or
        // Vmstate does not match them even when its opcode is 0.
        if ((it->opcode == 0 || it->opcode == opcode) &&
            (it->target == Target::Any || it->target == target)) {
            *out = *it;
            rules_.erase(it);
            return true;
        }
    }
    return false;
}

void Daemon::serve(int fd)
{
    for (;;) {
        SheepdogReq req;
        if (!fdio::recv_full(fd, &req, sizeof(req))) {
            break;
        }
        Target target = Target::Any;
        // Opcodes up to this one are treated as object requests; in others the same bytes hold
        // different fields, so no object kind is derived from them.
        if (req.opcode <= SHEEPDOG_OPCODE_WRITE_OBJECT) {
            target = target_of(((const SheepdogObjReq &)req).oid);
        }
        // Left uninitialised, so each use below has to be guarded by faulty.
        Rule rule;
        bool faulty = take_rule(req.opcode, target, &rule);
        if (faulty && (rule.fault == Fault::AnswerNext || rule.fault == Fault::AnswerEarly)) {
            /* A success for the next id or for this one, before this
             * request's payload is even read. */
            SheepdogRsp early = {};
            early.opcode = req.opcode;
            early.id = req.id + (rule.fault == Fault::AnswerNext ? 1 : 0);
            if (!fdio::send_full(fd, &early, sizeof(early))) {
                break;
            }
            // The payload is still unread during the pause, so a client sending more than the
            // socket buffers hold stays blocked in its send. Afterwards the request is carried out
            // and answered as usual.
            std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
        }
        // data_length is the size of the payload only with the write flag; otherwise it is the
        // amount the client wants back.
        std::vector<uint8_t> in((req.flags & SHEEPDOG_FLAG_WRITE) ? req.data_length : 0);
        if (!in.empty() && !fdio::recv_full(fd, in.data(), in.size())) {
            break;
        }
        // The payload has been read, but the request is neither executed nor counted, so a resent
        // one finds the store unchanged.
        if (faulty && rule.fault == Fault::Disconnect) {
            break;
        }
        if (faulty && rule.fault == Fault::Delay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
        }

        SheepdogRsp rsp = {};
        std::vector<uint8_t> out;
        // An injected result bypasses the store and the counter, so requests() does not include
        // it.
        if (faulty && rule.fault == Fault::Result) {
            rsp.result = rule.result;
        } else {
            // Held for the execution alone; sleeping or sending under it would stall the other
            // connections and the test's own calls.
            std::lock_guard<std::mutex> g(mu_);
            counts_[req.opcode]++;
            rsp.result = handle(req, in, out, rsp);
        }
        rsp.opcode = req.opcode;
        rsp.id = req.id;
        // The request has been executed by now and only its answer is wrong, so a client that
        // resends it repeats work already done.
        if (faulty && rule.fault == Fault::WrongId) {
            rsp.id = req.id + 0x1000;
        }
        // Grown before data_length is set, so header and payload agree and the stream stays in
        // step; the client just gets 512 zero bytes too many.
        if (faulty && rule.fault == Fault::WrongLength) {
            out.resize(out.size() + 512);
        }
        rsp.data_length = (uint32_t)out.size();
        if (!fdio::send_full(fd, &rsp, sizeof(rsp)) || (!out.empty() && !fdio::send_full(fd, out.data(), out.size()))) {
            break;
        }
    }
    // Erase and close share one lock: the kernel may reuse the number for the next connection at
    // once, and that insert must come after this erase.
    std::lock_guard<std::mutex> g(mu_);
    conns_.erase(fd);
    ::close(fd);
}

// Looks up the working VDI when there is neither id nor tag, else a snapshot, where a nonzero
// snapid wins over the tag. Returns 0 for no match, which is why new_vdi() does not hand out id 0.
uint32_t Daemon::find(const std::string &name, uint32_t snapid, const std::string &tag)
{
    for (auto &[vid, vdi] : vdis_) {
        const SheepdogInode *ino = vdi.inode.get();
        if (vdi.deleted || name != ino->name) {
            continue;
        }
        if (snapid == 0 && tag.empty() && !is_snapshot(ino)) {
            return vid;
        }
        if (snapid && is_snapshot(ino) && ino->snap_id == snapid) {
            return vid;
        }
        if (!snapid && !tag.empty() && is_snapshot(ino) && tag == ino->tag) {
            return vid;
        }
    }
    return 0;
}

uint32_t Daemon::new_vdi(const std::string &name, uint32_t base, uint64_t size, uint8_t copies,
                         uint16_t policy, uint8_t shift, bool snapshot, uint32_t *vid_out)
{
    // A snapshot skips this check, since its base is the working VDI of that very name.
    if (!snapshot && find(name, 0, "")) {
        return SHEEPDOG_RESULT_VDI_EXIST;
    }
    SheepdogInode *base_ino = nullptr;
    if (base) {
        auto it = vdis_.find(base);
        if (it == vdis_.end()) {
            return 0x09; /* no base VDI */
        }
        base_ino = it->second.inode.get();
    }
    if (snapshot) {
        if (!base_ino || is_snapshot(base_ino)) {
            return SHEEPDOG_RESULT_INVALID_PARAMETERS;
        }
        // The stamp turns the base into a snapshot, so a plain lookup of the name now finds the
        // VDI created below. No failure may follow this line, or the name would be left without a
        // working VDI.
        base_ino->snap_ctime = now_stamp();
    }
    uint32_t vid = (uint32_t)(sd_fnv1a_64(name.c_str()) & (SHEEPDOG_MAX_VDIS - 1));
    // Probes upward from the name's hash, skips 0 and wraps at the end. A snapshot's successor has
    // the same name and hash, so it gets the next free id.
    while (vid == 0 || vdis_.count(vid)) {
        vid = (vid + 1) % SHEEPDOG_MAX_VDIS;
    }
    // Numbers count up per name: the first VDI gets 1 and its successor 2, so after one snapshot
    // the old state is found under id 1.
    uint32_t snap_id = 0;
    for (auto &[id, vdi] : vdis_) {
        if (!vdi.deleted && name == vdi.inode->name) {
            snap_id = std::max(snap_id, vdi.inode->snap_id);
        }
    }
    auto ino = std::make_unique<SheepdogInode>();
    memset(ino.get(), 0, sizeof(*ino));
    pstrcpy(ino->name, sizeof(ino->name), name.c_str());
    ino->ctime = now_stamp();
    ino->vdi_size = size;
    ino->copy_policy = policy;
    ino->nr_copies = copies ? copies : 3;
    ino->block_size_shift = shift ? shift : SHEEPDOG_DEFAULT_BLOCK_SIZE_SHIFT;
    ino->snap_id = snap_id + 1;
    ino->vdi_id = vid;
    ino->parent_vdi_id = base;
    if (base_ino) {
        // Copying the table shares the objects: the entries still name their earlier owners until
        // a write replaces them.
        memcpy(ino->data_vdi_id, base_ino->data_vdi_id, sizeof(ino->data_vdi_id));
    }
    vdis_[vid] = Vdi{std::move(ino), false};
    *vid_out = vid;
    return SHEEPDOG_RESULT_SUCCESS;
}

uint32_t Daemon::handle_object(const SheepdogObjReq &req, const std::vector<uint8_t> &in,
                               std::vector<uint8_t> &out)
{
    auto it = vdis_.find(vid_of(req.oid));
    if (it == vdis_.end()) {
        return SHEEPDOG_RESULT_NO_OBJ;
    }
    SheepdogInode *ino = it->second.inode.get();
    bool write = req.opcode != SHEEPDOG_OPCODE_READ_OBJECT;
    uint64_t len = write ? in.size() : req.data_length;

    if (target_of(req.oid) == Target::Inode) {
        // The offset is compared first so that the subtraction cannot wrap; adding offset and
        // length instead could overflow.
        if (req.offset > sizeof(*ino) || len > sizeof(*ino) - req.offset) {
            return SHEEPDOG_RESULT_INVALID_PARAMETERS;
        }
        uint8_t *base = (uint8_t *)ino + req.offset;
        if (write) {
            memcpy(base, in.data(), len);
        } else {
            out.assign(base, base + len);
        }
        return SHEEPDOG_RESULT_SUCCESS;
    }

    uint64_t object_size = UINT64_C(1) << ino->block_size_shift;
    if (req.offset > object_size || len > object_size - req.offset) {
        return SHEEPDOG_RESULT_INVALID_PARAMETERS;
    }
    // Only data objects of a snapshot are refused; its inode and VM state remain writable.
    if (write && target_of(req.oid) == Target::Data && is_snapshot(ino)) {
        return SHEEPDOG_RESULT_READ_ONLY;
    }
    auto obj = objects_.find(req.oid);
    // Creating an object that exists falls through to a plain write, so a resent create keeps the
    // bytes around it.
    if (req.opcode == SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT && obj == objects_.end()) {
        std::vector<uint8_t> data(object_size, 0);
        if (req.flags & SHEEPDOG_FLAG_COPY_ON_WRITE) {
            auto src = objects_.find(req.cow_oid);
            if (src == objects_.end()) {
                return SHEEPDOG_RESULT_NO_OBJ;
            }
            // The whole source object is taken over; the payload is then laid on top at its
            // offset.
            data = src->second;
        }
        obj = objects_.emplace(req.oid, std::move(data)).first;
    }
    if (obj == objects_.end()) {
        return SHEEPDOG_RESULT_NO_OBJ;
    }
    if (write) {
        memcpy(obj->second.data() + req.offset, in.data(), len);
    } else {
        out.assign(obj->second.begin() + (long)req.offset,
                   obj->second.begin() + (long)(req.offset + len));
    }
    return SHEEPDOG_RESULT_SUCCESS;
}

uint32_t Daemon::handle(const SheepdogReq &req, const std::vector<uint8_t> &in,
                        std::vector<uint8_t> &out, SheepdogRsp &rsp)
{
    const SheepdogVdiReq &vreq = (const SheepdogVdiReq &)req;
    SheepdogVdiRsp &vrsp = (SheepdogVdiRsp &)rsp;
    // The payload holds two fields of 256 bytes, name and then tag; a shorter one gives an empty
    // tag.
    std::string name = in.size() >= 1 ? field(in.data(), std::min<size_t>(in.size(), 256)) : "";
    std::string tag = in.size() >= 512 ? field(in.data() + 256, 256) : "";

    switch (req.opcode) {
    case SHEEPDOG_OPCODE_CREATE_WRITE_OBJECT:
    case SHEEPDOG_OPCODE_READ_OBJECT:
    case SHEEPDOG_OPCODE_WRITE_OBJECT:
        return handle_object((const SheepdogObjReq &)req, in, out);
    case SHEEPDOG_OPCODE_NEW_VDI:
        return new_vdi(name, vreq.base_vdi_id, vreq.vdi_size, vreq.copies, vreq.copy_policy,
                       vreq.block_size_shift, vreq.snapid != 0, &vrsp.vdi_id);
    case SHEEPDOG_OPCODE_LOCK_VDI:
    case SHEEPDOG_OPCODE_GET_VDI_INFO: {
        if (req.proto_ver != SHEEPDOG_PROTOCOL_VERSION) {
            return 0x14;
        }
        uint32_t vid = find(name, vreq.snapid, tag);
        if (!vid) {
            return SHEEPDOG_RESULT_NO_VDI;
        }
        // Lookups of snapshots take no lock. The key is the name and not the id, so a lock
        // outlives a snapshot that moves the name to a new id.
        if (req.opcode == SHEEPDOG_OPCODE_LOCK_VDI && !vreq.snapid && tag.empty()) {
            if (!locks_.insert(name).second) {
                return SHEEPDOG_RESULT_VDI_LOCKED;
            }
        }
        vrsp.vdi_id = vid;
        return SHEEPDOG_RESULT_SUCCESS;
    }
    case SHEEPDOG_OPCODE_RELEASE_VDI:
        return locks_.erase(name) ? SHEEPDOG_RESULT_SUCCESS : SHEEPDOG_RESULT_VDI_NOT_LOCKED;
    case SHEEPDOG_OPCODE_DELETE_VDI: {
        uint32_t vid = find(name, vreq.snapid, tag);
        if (!vid) {
            return SHEEPDOG_RESULT_NO_VDI;
        }
        /* The id stays in use, as the daemon keeps deleted VDIs' ids. */
        vdis_[vid].deleted = true;
        memset(vdis_[vid].inode->name, 0, sizeof(vdis_[vid].inode->name));
        return SHEEPDOG_RESULT_SUCCESS;
    }
    case SHEEPDOG_OPCODE_READ_VDI_LIST:
        out.assign(std::min<size_t>(req.data_length, SHEEPDOG_VDI_LIST_SIZE), 0);
        for (auto &[vid, vdi] : vdis_) {
            // One bit per id, deleted ones included: id 10 sets bit 2 of byte 1. Ids beyond the
            // size asked for are left out.
            if (vid / 8 < out.size()) {
                out[vid / 8] |= (uint8_t)(1U << (vid % 8));
            }
        }
        return SHEEPDOG_RESULT_SUCCESS;
    case SHEEPDOG_OPCODE_FLUSH_VDI:
        return flush_unsupported_ ? SHEEPDOG_RESULT_INVALID_PARAMETERS : SHEEPDOG_RESULT_SUCCESS;
    case SHEEPDOG_OPCODE_GET_CLUSTER_DEFAULT: {
        if (req.proto_ver != SHEEPDOG_PROTOCOL_VERSION) {
            return 0x14;
        }
        SheepdogClusterRsp &crsp = (SheepdogClusterRsp &)rsp;
        crsp.nr_copies = 3;
        crsp.block_size_shift = cluster_shift_;
        return SHEEPDOG_RESULT_SUCCESS;
    }
    default:
        return SHEEPDOG_RESULT_INVALID_PARAMETERS;
    }
}

uint32_t Daemon::create_vdi(const std::string &name, uint64_t size, uint8_t shift)
{
    std::lock_guard<std::mutex> g(mu_);
    uint32_t vid = 0;
    if (new_vdi(name, 0, size, 3, 0, shift, false, &vid) != SHEEPDOG_RESULT_SUCCESS) {
        abort();
    }
    return vid;
}

uint32_t Daemon::freeze(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    // The name must have a working VDI. Locks are left alone, so a client that holds the name goes
    // on with an outdated inode.
    uint32_t base = find(name, 0, "");
    SheepdogInode *ino = vdis_[base].inode.get();
    uint32_t vid = 0;
    new_vdi(name, base, ino->vdi_size, ino->nr_copies, ino->copy_policy, ino->block_size_shift,
            true, &vid);
    return vid;
}

uint32_t Daemon::working_vid(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    return find(name, 0, "");
}

bool Daemon::locked(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    return locks_.count(name) != 0;
}

uint64_t Daemon::requests(uint8_t opcode)
{
    std::lock_guard<std::mutex> g(mu_);
    return counts_[opcode];
}

bool Daemon::has_object(uint64_t oid)
{
    std::lock_guard<std::mutex> g(mu_);
    return objects_.count(oid) != 0;
}

std::vector<uint8_t> Daemon::object(uint64_t oid)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = objects_.find(oid);
    // An empty vector means that the object is missing, as stored objects are at least one byte
    // long.
    return it == objects_.end() ? std::vector<uint8_t>() : it->second;
}

std::unique_ptr<SheepdogInode> Daemon::inode(uint32_t vid)
{
    std::lock_guard<std::mutex> g(mu_);
    auto copy = std::make_unique<SheepdogInode>();
    memset(copy.get(), 0, sizeof(*copy));
    auto it = vdis_.find(vid);
    if (it != vdis_.end()) {
        memcpy(copy.get(), it->second.inode.get(), sizeof(*copy));
    }
    return copy;
}

} // namespace fakesheep
