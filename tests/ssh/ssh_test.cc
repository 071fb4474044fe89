/*
 * The ssh protocol driver against a real sshd on loopback: a throw-away
 * host key, a throw-away user key loaded into an ssh-agent of the test's
 * own, and SFTP. The server runs on this machine, so what the driver writes
 * is checked through the file system.
 */
#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/block_image.h"
#include "common/peer.h"
#include "common/run_tool.h"
#include "common/support.h"

using testsupport::take_error;

namespace {

// Fills a buffer with bytes that depend on both offset and seed, so data that lands in the wrong
// place or comes from another buffer shows up. The factor 13 varies the bytes within a sector and
// the shifted term moves each 512-byte sector on by one. With seed 3, byte 0 is 3, byte 1 is 16,
// and byte 512 is 3 + 6656 + 1, which is 4 modulo 256.
std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(seed + i * 13 + (i >> 9));
    }
    return v;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// must tell the two apart needs another check.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream is closed when the function returns, so another
// process such as sshd or ssh-add can read the data from then on.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// Asks for the effective user, since that is who the test's sshd runs as and who must log in. An
// unknown uid gives an empty string, which SetUp turns into a failure.
std::string current_user()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

/* Sets an environment variable for the life of the object. */
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
    // string literals.
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            // The old value is copied before setenv runs, because the pointer from getenv need not
            // stay valid once the variable is changed.
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was unset is removed again, not left behind as an empty string. Nested
        // objects for one name unwind in reverse order, each putting back what it found.
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

/*
 * A TCP forwarder between the driver and sshd that can cut both
 * connections once the server has sent a given number of bytes.
 */
class CuttingProxy {
public:
    // Listens on loopback and forwards to the given port on the same machine. Port 0 in the zeroed
    // address lets the kernel choose a free port, which getsockname then reads back.
    explicit CuttingProxy(int target_port) : target_(target_port)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            // If bind, listen or getsockname fails, port_ stays -1, so a user of the class checks
            // port() before connecting.
            port_ = ntohs(a.sin_port);
        }
        // The thread starts last, because run() uses the listening socket straight away.
        thread_ = std::thread([this] { run(); });
    }
    ~CuttingProxy()
    {
        // The flag has to be set before the join or the thread would never leave its loops. The
        // listening socket is closed only after the join, since the thread may still be polling
        // it.
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }

    int port() const { return port_; }
    // Counts the bytes already passed on to the client, at the level of the encrypted stream, so
    // it is larger than the file data carried. cut_after takes a total on this same scale, not a
    // distance from the present count.
    uint64_t from_server() const { return from_server_; }
    /* Cuts both connections once the server has sent LIMIT bytes in all. */
    void cut_after(uint64_t limit) { limit_ = limit; }

private:
    // Serves a single client and then ends. Both sockets are closed here however pump() returned,
    // which is what makes the cut visible to the driver and to sshd.
    void run()
    {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms timeout brings the loop back to stop_, so the destructor does not hang
            // when nobody ever connects.
            if (poll(&p, 1, 50) > 0) {
                client = accept(listen_fd_, nullptr, nullptr);
            }
        }
        if (client < 0) {
            return;
        }
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)target_);
        // When sshd cannot be reached, the client is closed without a byte being sent, and it sees
        // that as a dropped connection.
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            pump(client, server);
        }
        close(server);
        close(client);
    }

    // Copies in both directions on one thread with blocking calls. It returns on end of stream, an
    // error, a short write, the cut or stop_, and leaves the closing to run().
    void pump(int client, int server)
    {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) {
                continue;
            }
            // Testing for any event, not just POLLIN, also catches a hang-up or an error; the read
            // then gives 0 or -1 and ends the loop.
            if (p[0].revents) {
                ssize_t n = read(client, buf, sizeof(buf));
                if (n <= 0 || write(server, buf, (size_t)n) != n) {
                    return;
                }
            }
            if (p[1].revents) {
                // What is left before the cut bounds the next read, so the client never gets a
                // byte beyond a limit set in advance. With 70000 bytes passed and a limit of
                // 270000, room is 200000: twelve full reads of 16384 leave 3392 for the last one.
                // If the limit is already below the count this unsigned difference wraps, but the
                // check after it returns before room is used.
                uint64_t room = limit_ - from_server_;
                if (limit_ <= from_server_) {
                    return; /* cut */
                }
                ssize_t n = read(server, buf, (size_t)std::min<uint64_t>(sizeof(buf), room));
                if (n <= 0 || write(client, buf, (size_t)n) != n) {
                    return;
                }
                // Counted after the write, so from_server() does not include bytes that are still
                // held in buf.
                from_server_ += (uint64_t)n;
            }
        }
    }

    int target_;
    int listen_fd_ = -1;
    int port_ = -1;
    // The three atomics are shared: the test's thread sets stop_ and limit_ and reads from_server_
    // while the forwarding thread is running.
    std::atomic<bool> stop_{false};
    // The largest value stands for no cut, so everything is forwarded until cut_after() is called.
    std::atomic<uint64_t> limit_{UINT64_MAX};
    std::atomic<uint64_t> from_server_{0};
    std::thread thread_;
};

// Gives each test its own directory, keys, home and processes. The helpers use ASSERT, which
// leaves only the helper itself, so a test has to check HasFatalFailure() after calling one that
// starts a process.
class SshTest : public testing::Test {
protected:
    void SetUp() override
    {
        TESTPEER_REQUIRE_TOOL("sshd");
        TESTPEER_REQUIRE_TOOL("ssh-agent");
        TESTPEER_REQUIRE_TOOL("ssh-add");
        TESTPEER_REQUIRE_TOOL("ssh-keygen");
        testimg::init_block_layer();
        dir_ = testimg::make_temp_dir("ssh-test-XXXXXX");
        ASSERT_NE(dir_, nullptr);
        // dir is a copy for building paths, while dir_ keeps the pointer that remove_temp_dir
        // needs at the end.
        dir = dir_;
        user = current_user();
        ASSERT_FALSE(user.empty());

        keygen(path("hostkey"));
        keygen(path("userkey"));
        // The user key is the only one listed, so a login succeeds only if the agent holds that
        // key.
        write_file(path("authorized_keys"), read_file(path("userkey.pub")));
        if (geteuid() == 0) {
            /* sshd started by root insists on its privilege-separation folder. */
            g_mkdir_with_parents("/run/sshd", 0755);
        }
        // Moves the home directory into the temporary one, so that the known_hosts the driver
        // consults is the one written by write_known_hosts and the real user's file plays no part.
        home_ = std::make_unique<ScopedEnv>("HOME", dir);
        ASSERT_EQ(g_mkdir_with_parents(path(".ssh").c_str(), 0700), 0);
    }

    // This also runs when SetUp gave up early, so dir may still be empty here. sshd is stopped
    // before its log is printed, and the log is printed before the directory holding it is
    // removed.
    void TearDown() override
    {
        sshd.stop();
        if (HasFailure() && !dir.empty()) {
            std::cerr << "sshd log:\n" << testpeer::Peer::read_log(path("sshd.log"));
        }
        agent.stop();
        agent_env_.reset();
        home_.reset();
        testimg::remove_temp_dir(dir_);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // The empty passphrase keeps both this call and the later ssh-add from asking for input. The
    // public half is written beside the key with .pub appended, which is where the other helpers
    // look for it.
    void keygen(const std::string &file)
    {
        auto t = testtool::run_tool(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", file});
        ASSERT_EQ(t.status, 0) << t.out;
    }

    /* Starts sshd; SUBSYSTEM is the SFTP server line. */
    void start_sshd(const std::string &subsystem = "internal-sftp", const std::string &extra = "")
    {
        // With password and keyboard-interactive logins off, public key is the one method left,
        // which AuthenticationFailures relies on. StrictModes is off because the key files lie in
        // a temporary directory whose owner and mode sshd might otherwise reject.
        const std::vector<std::string> lines = {
            "ListenAddress 127.0.0.1",
            "HostKey " + path("hostkey"),
            "PidFile none",
            "AuthorizedKeysFile " + path("authorized_keys"),
            "StrictModes no",
            "UsePAM no",
            "PermitRootLogin prohibit-password", /* when the test runs as root */
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "Subsystem sftp " + subsystem,
        };
        std::string cfg;
        for (const auto &l : lines) {
            cfg += l + "\n";
        }
        // Added as it stands, so the caller supplies the newline. sshd keeps the first value it
        // reads for a keyword, so extra can add settings but cannot override the ones listed
        // above.
        cfg += extra;
        write_file(path("sshd_config"), cfg);
        /* The port accepting connections may be another process's that took
         * it first (our sshd then failed to bind): only our server's log
         * names the port it listens on. */
        std::string why;
        for (int attempt = 0; attempt < 3; attempt++) {
            // Without this, the log of an earlier attempt or of a server stopped by the test could
            // satisfy the search below.
            unlink(path("sshd.log").c_str());
            // The -D option keeps sshd in the foreground as a child that can be stopped, and -e
            // sends its messages to standard error, which is how they reach the log file.
            ASSERT_TRUE(sshd.start({"sshd", "-D", "-e", "-f", path("sshd_config"), "-p", "{port}"},
                                   path("sshd.log"), &why))
                << why;
            std::string mark = "Server listening on 127.0.0.1 port " + std::to_string(sshd.port());
            if (testpeer::Peer::wait_until(
                    [&] {
                        return testpeer::Peer::read_log(path("sshd.log")).find(mark) !=
                               std::string::npos;
                    },
                    5000)) {
                return;
            }
            // The server that did not report its port in time is stopped before the next try.
            // After the third, the failure message shows the last log.
            sshd.stop();
        }
        FAIL() << "sshd did not listen; its log:\n" << testpeer::Peer::read_log(path("sshd.log"));
    }

    /* Starts the agent, loading the user key unless EMPTY. */
    void start_agent(bool empty = false)
    {
        // Call this once per test: a second assignment to agent_env_ would build the new ScopedEnv
        // before destroying the old one, and the old destructor would then put the earlier value
        // back.
        std::string sock = path("agent.sock");
        std::string why;
        ASSERT_TRUE(agent.start_with({"ssh-agent", "-D", "-a", sock}, path("agent.log"), &why, [&] {
            return testpeer::unix_socket_accepts(sock);
        })) << why;
        // Set after the agent answers and before ssh-add runs, because ssh-add finds the agent
        // through this variable. It stays set until TearDown so the driver uses the same agent.
        agent_env_ = std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", sock);
        if (!empty) {
            auto t = testtool::run_tool({"ssh-add", path("userkey")});
            ASSERT_EQ(t.status, 0) << t.out;
        }
    }

    /* sshd, the agent and a known_hosts entry for the server. */
    void start_all()
    {
        // The server comes first because the known_hosts entry needs the port, which is known only
        // once sshd is listening.
        start_sshd();
        if (HasFatalFailure()) {
            return;
        }
        start_agent();
        if (HasFatalFailure()) {
            return;
        }
        write_known_hosts(host_entry(sshd.port()));
    }

    /* "[127.0.0.1]:PORT <type> <key>" for the server's host key. */
    std::string host_entry(int port, const std::string &host = "127.0.0.1") const
    {
        // The public key file holds type, key and comment; only the first two go into the entry.
        // The bracketed form is the one known_hosts uses for ports other than 22. The port is a
        // parameter so that an entry can also name the proxy.
        std::string pub = read_file(path("hostkey.pub"));
        std::istringstream in(pub);
        std::string type, key;
        in >> type >> key;
        return "[" + host + "]:" + std::to_string(port) + " " + type + " " + key + "\n";
    }

    void write_known_hosts(const std::string &text) { write_file(path(".ssh/known_hosts"), text); }

    /* The raw bytes of the host key blob. */
    std::vector<uint8_t> host_key_blob() const
    {
        std::istringstream in(read_file(path("hostkey.pub")));
        std::string type, key;
        in >> type >> key;
        // The second field of the public key file is the blob in base64. Fingerprints are computed
        // over these decoded bytes, not over the text.
        gsize len = 0;
        guchar *raw = g_base64_decode(key.c_str(), &len);
        std::vector<uint8_t> v(raw, raw + len);
        g_free(raw);
        return v;
    }

    // Gives lower-case hex without separators, 32 digits for MD5 and 40 for SHA-1.
    std::string host_key_hex(GChecksumType type) const
    {
        auto blob = host_key_blob();
        char *hex = g_compute_checksum_for_data(type, blob.data(), blob.size());
        std::string s = hex;
        g_free(hex);
        return s;
    }

    // The remote path is an absolute local path, so its leading slash also ends the host part. A
    // negative port means sshd's own; the proxy test passes another. An empty query leaves out the
    // question mark altogether.
    std::string uri(const std::string &remote, const std::string &query = "", int port = -1) const
    {
        std::string u = "ssh://" + user +
                        "@127.0.0.1:" + std::to_string(port < 0 ? sshd.port() : port) + remote;
        return query.empty() ? u : u + "?" + query;
    }

    /* Opens a raw ssh node; null with *msg on failure. */
    BlockBackend *open_ssh(const std::string &name, int flags = BDRV_O_READ_WRITE,
                           std::string *msg = nullptr)
    {
        // BDRV_O_PROTOCOL opens the ssh node itself with no image format on top, and the resize
        // permission is what lets a test call blk_truncate. The caller owns the result and must
        // release it with blk_unref.
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(name.c_str(), nullptr, nullptr,
                                         flags | BDRV_O_PROTOCOL | BDRV_O_PERM_RESIZE, &err);
        std::string text = take_error(err);
        if (msg) {
            *msg = text;
        } else {
            // A caller that passes no msg expects success, so the failure is recorded here with
            // its text. It is not fatal, and null is still returned, so the caller checks the
            // pointer before using it.
            EXPECT_NE(blk, nullptr) << text;
        }
        return blk;
    }

    /* Creates NAME with the ssh driver; the result and the error text. */
    int create_ssh(const std::string &name, const char *size, std::string *msg)
    {
        // The size is passed as text and parsed by the option code, so "1000" and "1M" both work.
        // Mistakes in this preparation abort the program; only bdrv_create reports through msg and
        // a negative errno value.
        const BlockDriver *drv = bdrv_find_protocol("ssh://", true, &error_abort);
        YvorOpts *opts = yvor_opts_create(drv->create_opts, nullptr, 0, &error_abort);
        yvor_opt_set(opts, "size", size, &error_abort);
        Error *err = nullptr;
        int ret = bdrv_create(drv, name.c_str(), opts, &err);
        *msg = take_error(err);
        yvor_opts_del(opts);
        return ret;
    }

    std::string dir;
    std::string user;
    testpeer::Peer sshd;
    testpeer::Peer agent;

private:
    char *dir_ = nullptr;
    std::unique_ptr<ScopedEnv> home_;
    std::unique_ptr<ScopedEnv> agent_env_;
};

/* ---- file names (no server) ---- */

struct NameCase {
    const char *name;
    const char *error; /* null: parses */
    // A null user or check means the option must be absent. The error cases leave all five out,
    // which makes them null, and the test does not look at them.
    const char *user, *host, *port, *path, *check;
};

// Calls the parser directly on an empty dictionary, so nothing connects and the host names need
// not exist.
TEST(SshNames, FileNamesBecomeOptions)
{
    testimg::init_block_layer();
    const BlockDriver *drv = bdrv_find_protocol("ssh://", true, &error_abort);
    // The cases cover an empty user before the at sign, which counts as no user, a missing port,
    // which becomes 22, and an escaped path, where %20 turns into a space.
    const NameCase cases[] = {
        {"ssh://bob@host:2222/a/b.img?host_key_check=md5:aa&x=y", nullptr, "bob", "host", "2222",
         "/a/b.img", "md5:aa"},
        {"ssh://host/img", nullptr, nullptr, "host", "22", "/img", nullptr},
        {"ssh://@host/img", nullptr, nullptr, "host", "22", "/img", nullptr},
        {"ssh://host/sp%20ace", nullptr, nullptr, "host", "22", "/sp ace", nullptr},
        {"http://host/img", "URI scheme must be 'ssh'"},
        {"ssh:///img", "missing hostname in URI"},
        {"ssh://host", "missing remote path in URI"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Error *err = nullptr;
        YDict *d = ydict_new();
        drv->bdrv_parse_filename(c.name, d, &err);
        std::string msg = take_error(err);
        if (c.error) {
            EXPECT_EQ(msg, c.error);
        } else {
            EXPECT_EQ(msg, "");
            auto get = [d](const char *k) {
                const char *v = ydict_get_try_str(d, k);
                return v ? std::string(v) : std::string("<none>");
            };
            EXPECT_EQ(get("user"), c.user ? c.user : "<none>");
            EXPECT_EQ(get("server.host"), c.host);
            EXPECT_EQ(get("server.port"), c.port);
            EXPECT_EQ(get("path"), c.path);
            EXPECT_EQ(get("host_key_check"), c.check ? c.check : "<none>");
            // A query parameter the driver does not know is dropped, not handed on as an option.
            EXPECT_FALSE(ydict_haskey(d, "x"));
        }
        yobject_decref(d);
    }

    // An option already in the dictionary would compete with what the file name says, so the
    // parser must refuse it. One key is an old-style option and the other a new-style one.
    for (const char *key : {"host", "server.port"}) {
        Error *err = nullptr;
        YDict *d = ydict_new();
        ydict_put_str(d, key, "x");
        drv->bdrv_parse_filename("ssh://host/img", d, &err);
        EXPECT_EQ(take_error(err),
                  std::string("Option '") + key + "' cannot be used with a file name");
        yobject_decref(d);
    }
}

/* Legacy options and host-key settings that fail before any connection. */
TEST(SshNames, LegacyOptionsAreChecked)
{
    testimg::init_block_layer();
    struct Case {
        std::vector<std::pair<const char *, const char *>> opts;
        const char *error;
    } cases[] = {
        {{{"port", "22"}, {"path", "/x"}}, "port may not be used without host"},
        {{{"host", "127.0.0.1"}, {"path", "/x"}, {"host_key_check", "sha256:00"}},
         "unknown host_key_check setting (sha256:00)"},
        {{{"host", "127.0.0.1"}, {"path", "/x"}, {"host_key_check", "maybe"}},
         "unknown host_key_check setting (maybe)"},
        {{{"host", "127.0.0.1"}, {"port", "ssh"}, {"path", "/x"}},
         "Parameter 'port' expects a number"},
        {{{"server.host", "127.0.0.1"}, {"server.port", "ssh"}, {"path", "/x"}},
         "Use only numeric port value"},
    };
    // The settings are given as options, without a file name. No server is started, so getting the
    // expected message shows that the check comes before any connection.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "ssh");
        for (auto &[k, v] : c.opts) {
            ydict_put_str(opts, k, v);
        }
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(nullptr, nullptr, opts, BDRV_O_PROTOCOL, &err);
        EXPECT_EQ(blk, nullptr);
        std::string msg = take_error(err);
        // Looks for the text anywhere in the message, so wording added around it does not matter.
        EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
        if (blk) {
            blk_unref(blk);
        }
    }
}

/* ---- against sshd ---- */

TEST_F(SshTest, Qcow2ImageReadsBackEqualOverSsh)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    const std::string local = path("disk.qcow2");
    const BlockDriver *qcow2 = bdrv_find_format("qcow2");
    ASSERT_EQ(testimg::create_image(qcow2, local, "size=4M,cluster_size=65536"), "");
    constexpr size_t kSize = 4u << 20;
    {
        // The image is filled locally and closed before the two readers open it, so both see
        // finished metadata. The first write covers bytes 70000 to 369999, starting and ending
        // inside a cluster, and the second fills the last 4096 bytes. The rest stays unallocated
        // and must read the same through both paths.
        BlockBackend *blk = testimg::open_backend(local, "qcow2", BDRV_O_READ_WRITE);
        ASSERT_NE(blk, nullptr);
        auto data = pattern(300000, 3);
        ASSERT_GE(blk_pwrite(blk, 70000, data.data(), (int)data.size(), (BdrvRequestFlags)0), 0);
        ASSERT_GE(blk_pwrite(blk, kSize - 4096, data.data(), 4096, (BdrvRequestFlags)0), 0);
        blk_unref(blk);
    }

    std::string msg;
    BlockBackend *local_blk = testimg::open_backend(local, "qcow2", 0, &msg);
    ASSERT_NE(local_blk, nullptr) << msg;
    BlockBackend *remote = testimg::open_backend(uri(local), "qcow2", 0, &msg);
    ASSERT_NE(remote, nullptr) << msg;
    EXPECT_EQ(blk_getlength(remote), (int64_t)kSize);
    // The remote buffer starts as 0xee and the local one as zero, so a byte that the remote read
    // left untouched cannot pass for a zero from the image.
    std::vector<uint8_t> a(kSize), b(kSize, 0xee);
    ASSERT_GE(blk_pread(local_blk, 0, a.data(), (int)kSize), 0);
    ASSERT_GE(blk_pread(remote, 0, b.data(), (int)kSize), 0);
    EXPECT_TRUE(a == b);
    blk_unref(remote);
    blk_unref(local_blk);
}

TEST_F(SshTest, WritesLandInTheRemoteFile)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    const std::string file = path("raw.img");
    std::string before(1 << 20, 'x');
    write_file(file, before);

    BlockBackend *blk = open_ssh(uri(file));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    EXPECT_EQ(bdrv_has_zero_init(blk_bs(blk)), 1);

    /* Writes and reads interleaved, so that the handle is positioned again
     * whenever the kind of transfer changes; one write is not sector aligned. */
    auto w1 = pattern(200000, 1);
    auto w2 = pattern(4096, 2);
    auto w3 = pattern(777, 3);
    std::vector<uint8_t> r(4096);
    ASSERT_GE(blk_pwrite(blk, 0, w1.data(), (int)w1.size(), (BdrvRequestFlags)0), 0);
    // Reads bytes 4096 to 8191, which the first write filled and the next one does not touch,
    // since that one begins at 8192.
    ASSERT_GE(blk_pread(blk, 4096, r.data(), 4096), 0);
    EXPECT_TRUE(std::equal(r.begin(), r.end(), w1.begin() + 4096));
    ASSERT_GE(blk_pwrite(blk, 8192, w2.data(), 4096, (BdrvRequestFlags)0), 0);
    // Both the offset and the length are odd, so the bytes just before 500001 and from 500778 on
    // must keep their old value, which the comparison of the whole file checks.
    ASSERT_GE(blk_pwrite(blk, 500001, w3.data(), (int)w3.size(), (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_flush(blk), 0);

    // The expected content is built in the order of the writes, because the second lies inside the
    // range of the first and has to win.
    std::string expect = before;
    std::copy(w1.begin(), w1.end(), expect.begin());
    std::copy(w2.begin(), w2.end(), expect.begin() + 8192);
    std::copy(w3.begin(), w3.end(), expect.begin() + 500001);
    EXPECT_TRUE(read_file(file) == expect);

    /* A read-only node opens the file without write access. */
    blk_unref(blk);
    chmod(file.c_str(), 0444);
    // Permission bits do not hold root back, so the refused open is tested only for other users.
    // The read-only open below must work for both.
    if (geteuid() != 0) {
        std::string msg;
        EXPECT_EQ(open_ssh(uri(file), BDRV_O_READ_WRITE, &msg), nullptr);
        EXPECT_NE(msg.find("failed to open remote file '" + file + "'"), std::string::npos) << msg;
    }
    blk = open_ssh(uri(file), 0);
    ASSERT_NE(blk, nullptr);
    ASSERT_GE(blk_pread(blk, 8192, r.data(), 4096), 0);
    EXPECT_TRUE(std::equal(r.begin(), r.end(), w2.begin()));
    blk_unref(blk);
}

/* Requests in flight at once take turns on the one session; each moves
 * its own bytes, through vectors of several elements. */
TEST_F(SshTest, ConcurrentRequestsKeepTheirOwnPositions)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    // Twelve chunks of 256 KiB make a file of 3 MiB, with six writes and six reads that do not
    // overlap, so the result does not depend on the order in which they are served.
    constexpr size_t kChunk = 256 * 1024;
    constexpr int kN = 6;
    const std::string file = path("conc.img");
    auto base = pattern(2 * kN * kChunk, 8);
    write_file(file, std::string(base.begin(), base.end()));
    BlockBackend *blk = open_ssh(uri(file));
    ASSERT_NE(blk, nullptr);

    /* Even chunks are written, odd chunks read, all at once. */
    std::vector<std::vector<uint8_t>> bufs;
    for (int i = 0; i < 2 * kN; i++) {
        bufs.push_back(i % 2 ? std::vector<uint8_t>(kChunk, 0xee)
                             : pattern(kChunk, (uint8_t)(40 + i)));
    }
    // The vectors get their full size in advance: requests in flight hold pointers into all of
    // them, so nothing may be added or moved until the last one completes.
    std::vector<struct iovec> iovs(2 * 2 * kN);
    std::vector<YVORIOVector> yiovs(2 * kN);
    // The value 1 marks a request still in flight. A finished one stores 0 or a negative error, so
    // it cannot be mistaken for pending.
    std::vector<int> rets(2 * kN, 1);
    auto cb = [](void *opaque, int ret) { *(int *)opaque = ret; };
    for (int i = 0; i < 2 * kN; i++) {
        /* Two elements split at an odd place. */
        iovs[2 * i] = {bufs[i].data(), 1000 + 7 * (size_t)i};
        // The second element takes the rest of the chunk. For request 1 the parts are 1007 and
        // 261137 bytes, together 262144.
        iovs[2 * i + 1] = {bufs[i].data() + iovs[2 * i].iov_len, kChunk - iovs[2 * i].iov_len};
        yvor_iovec_init_external(&yiovs[i], &iovs[2 * i], 2);
        int64_t off = (int64_t)(i * kChunk);
        if (i % 2) {
            blk_aio_preadv(blk, off, &yiovs[i], (BdrvRequestFlags)0, cb, &rets[i]);
        } else {
            blk_aio_pwritev(blk, off, &yiovs[i], (BdrvRequestFlags)0, cb, &rets[i]);
        }
    }
    auto pending = [&] {
        for (int r : rets) {
            if (r == 1) {
                return true;
            }
        }
        return false;
    };
    while (pending()) {
        // Blocks until there is something to do and then handles it, which is how the callbacks
        // come to replace the pending marks.
        aio_poll(testsupport::main_context(), true);
    }
    // Starts from the original data and takes over the even chunks, so a write that strayed into
    // an odd chunk shows up in the comparison at the end.
    std::string expect(base.begin(), base.end());
    for (int i = 0; i < 2 * kN; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rets[i], 0);
        if (i % 2) {
            EXPECT_TRUE(
                std::equal(bufs[i].begin(), bufs[i].end(), base.begin() + (long)(i * kChunk)));
        } else {
            std::copy(bufs[i].begin(), bufs[i].end(), expect.begin() + (long)(i * kChunk));
        }
    }
    blk_unref(blk);
    EXPECT_TRUE(read_file(file) == expect);
}

TEST_F(SshTest, GrowingOnlyAndReadsPastTheEnd)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    const std::string file = path("grow.img");
    write_file(file, std::string(1000, 'a'));

    BlockBackend *blk = open_ssh(uri(file));
    ASSERT_NE(blk, nullptr);
    /* The last sector lies partly past the end of the file. */
    ASSERT_EQ(blk_getlength(blk), 1024);
    // Filled with 0xee so that the 24 zero bytes expected after the file's 1000 can only come from
    // the read.
    std::vector<uint8_t> r(1024, 0xee);
    ASSERT_GE(blk_pread(blk, 0, r.data(), 1024), 0);
    EXPECT_EQ(std::string(r.begin(), r.end()), std::string(1000, 'a') + std::string(24, '\0'));

    Error *err = nullptr;
    // Asking for the size the file already has succeeds, although the length reported above is
    // 1024. Going down to 512 is a real shrink and must fail.
    EXPECT_EQ(blk_truncate(blk, 1000, PREALLOC_MODE_OFF, &err), 0) << take_error(err);
    EXPECT_EQ(blk_truncate(blk, 512, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "ssh driver does not support shrinking files");
    EXPECT_EQ(blk_truncate(blk, 1 << 20, PREALLOC_MODE_FALLOC, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Unsupported preallocation mode 'falloc'");

    /* A write, a growth, then a write where the first one ended: the second
     * must land there and not at the new end of the file. */
    auto w1 = pattern(512, 5);
    auto w2 = pattern(512, 6);
    ASSERT_GE(blk_pwrite(blk, 0, w1.data(), 512, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_truncate(blk, 1 << 20, PREALLOC_MODE_OFF, &err), 0) << take_error(err);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    ASSERT_GE(blk_pwrite(blk, 512, w2.data(), 512, (BdrvRequestFlags)0), 0);
    blk_unref(blk);

    // The two writes cover bytes 0 to 1023 and so replace all 1000 original letters. Everything
    // after them comes from the growth and must be zero.
    std::string disk = read_file(file);
    ASSERT_EQ(disk.size(), 1u << 20);
    EXPECT_EQ(disk.substr(0, 512), std::string(w1.begin(), w1.end()));
    EXPECT_EQ(disk.substr(512, 512), std::string(w2.begin(), w2.end()));
    EXPECT_EQ(disk.find_first_not_of('\0', 1024), std::string::npos);
}

TEST_F(SshTest, CreationLandsInTheRemoteFile)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    /* The size is rounded up to whole sectors; an existing file is emptied. */
    const std::string file = path("new.img");
    write_file(file, std::string(5000, 'z'));
    std::string msg;
    // 1000 bytes need two sectors, hence 1024. The 5000 old bytes must be gone, not merely cut
    // short, so the whole content is compared with zeros.
    ASSERT_EQ(create_ssh(uri(file), "1000", &msg), 0) << msg;
    EXPECT_EQ(read_file(file), std::string(1024, '\0'));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_EQ(create_ssh(uri(path("empty.img")), "0", &msg), 0) << msg;
    EXPECT_EQ(read_file(path("empty.img")), "");

    // Creation makes the file but not its parent directories, so this fails at the open on the
    // server.
    EXPECT_LT(create_ssh(uri(path("no/such/dir.img")), "1M", &msg), 0);
    EXPECT_NE(msg.find("failed to open remote file"), std::string::npos) << msg;

    /* A qcow2 image created over ssh opens locally with what was written. */
    const std::string qfile = path("new.qcow2");
    const BlockDriver *qcow2 = bdrv_find_format("qcow2");
    ASSERT_EQ(testimg::create_image(qcow2, uri(qfile), "size=2M"), "");
    auto data = pattern(65536, 9);
    BlockBackend *remote = testimg::open_backend(uri(qfile), "qcow2", BDRV_O_READ_WRITE, &msg);
    ASSERT_NE(remote, nullptr) << msg;
    ASSERT_GE(blk_pwrite(remote, 1 << 20, data.data(), 65536, (BdrvRequestFlags)0), 0);
    // Closing the remote node before the local open lets the qcow2 driver write out its metadata
    // first; otherwise the local reader could miss the new cluster.
    blk_unref(remote);
    BlockBackend *local = testimg::open_backend(qfile, "qcow2", 0, &msg);
    ASSERT_NE(local, nullptr) << msg;
    std::vector<uint8_t> back(65536);
    ASSERT_GE(blk_pread(local, 1 << 20, back.data(), 65536), 0);
    EXPECT_TRUE(back == data);
    blk_unref(local);
}

struct HostKeyCase {
    const char *what;
    std::string query;       /* "" for the default check */
    std::string known_hosts; /* the file's text; "-" for none */
    const char *error;       /* null: opens */
};

// Starts the server and the agent separately instead of through start_all(), because each case
// supplies or removes known_hosts itself.
TEST_F(SshTest, HostKeyChecks)
{
    start_sshd();
    if (HasFatalFailure()) {
        return;
    }
    start_agent();
    if (HasFatalFailure()) {
        return;
    }
    const std::string md5 = host_key_hex(G_CHECKSUM_MD5);
    const std::string sha1 = host_key_hex(G_CHECKSUM_SHA1);

    /* The MD5 text as the independent tool prints it. */
    auto t = testtool::run_tool({"ssh-keygen", "-l", "-E", "md5", "-f", path("hostkey.pub")});
    ASSERT_EQ(t.status, 0) << t.out;
    size_t at = t.out.find("MD5:");
    ASSERT_NE(at, std::string::npos) << t.out;
    // Skips the four characters of "MD5:" and takes 16 bytes of two digits with 15 colons between
    // them, which makes 47 characters.
    const std::string md5_colons = t.out.substr(at + 4, 47);

    auto upper = [](std::string s) {
        for (char &c : s) {
            c = (char)g_ascii_toupper(c);
        }
        return s;
    };
    // Changes the last digit only, to 1 if it was 0 and to 0 otherwise. The text keeps its length
    // and its valid digits, so a comparison that stops early would wrongly accept it.
    auto flip_last = [](std::string s) {
        s.back() = s.back() == '0' ? '1' : '0';
        return s;
    };
    const std::string good = host_entry(sshd.port());
    std::string other_key = host_entry(sshd.port());
    {
        /* The same host with another key (the user key). */
        std::istringstream in(read_file(path("userkey.pub")));
        // A well-formed key of the same type under the right host and port, so this entry tests a
        // mismatch and not a missing or unreadable one.
        std::string type, key;
        in >> type >> key;
        other_key = "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + type + " " + key + "\n";
    }

    // Fingerprints match in either case and with any of the colon runs tried here before a byte,
    // but a colon after the last digit is refused, and so are 15 of the 16 bytes. The fingerprint
    // cases run without a known_hosts file, which shows that they do not depend on one.
    const HostKeyCase cases[] = {
        {"none", "host_key_check=no", "-", nullptr},
        {"md5 as printed", "host_key_check=md5:" + md5_colons, "-", nullptr},
        {"md5 upper, plain", "host_key_check=md5:" + upper(md5), "-", nullptr},
        {"md5 many colons", "host_key_check=md5:::" + md5.substr(0, 2) + ":::" + md5.substr(2), "-",
         nullptr},
        {"md5 trailing colon", "host_key_check=md5:" + md5 + ":", "-",
         "remote host key does not match host_key_check"},
        {"md5 wrong", "host_key_check=md5:" + flip_last(md5), "-",
         "remote host key does not match host_key_check"},
        {"md5 prefix", "host_key_check=md5:" + md5.substr(0, 30), "-",
         "remote host key does not match host_key_check"},
        {"md5 non-hex", "host_key_check=md5:" + md5.substr(0, 30) + "zz", "-",
         "remote host key does not match host_key_check"},
        {"sha1", "host_key_check=sha1:" + sha1, "-", nullptr},
        {"sha1 wrong", "host_key_check=sha1:" + flip_last(sha1), "-",
         "remote host key does not match host_key_check"},
        {"md5 text for sha1", "host_key_check=sha1:" + md5, "-",
         "remote host key does not match host_key_check"},
        {"known_hosts by default", "", good, nullptr},
        {"known_hosts by yes", "host_key_check=yes", good, nullptr},
        {"known_hosts wrong key", "", other_key, "host key does not match the one in known_hosts"},
        {"known_hosts other host", "", host_entry(sshd.port(), "127.0.0.2"),
         "no host key was found in known_hosts"},
        {"no known_hosts file", "", "-", "no host key was found in known_hosts"},
        {"sha256", "host_key_check=sha256:" + md5, "-", "unknown host_key_check setting (sha256:"},
    };
    const std::string file = path("hk.img");
    write_file(file, std::string(4096, 'k'));
    for (const HostKeyCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.known_hosts == "-") {
            // The file of the preceding case may still be there, and it could change the outcome
            // of a case that needs none.
            unlink(path(".ssh/known_hosts").c_str());
        } else {
            write_known_hosts(c.known_hosts);
        }
        std::string msg;
        BlockBackend *blk = open_ssh(uri(file, c.query), 0, &msg);
        if (c.error) {
            EXPECT_EQ(blk, nullptr);
            EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
        } else {
            EXPECT_NE(blk, nullptr) << msg;
        }
        if (blk) {
            blk_unref(blk);
        }
    }

    /* The legacy options reach the same checks. */
    for (const auto &[check, ok] : {std::pair<std::string, bool>{"sha1:" + upper(sha1), true},
                                    {"md5:" + flip_last(md5), false}}) {
        SCOPED_TRACE(check);
        YDict *opts = ydict_new();
        ydict_put_str(opts, "driver", "ssh");
        ydict_put_str(opts, "host", "127.0.0.1");
        ydict_put_str(opts, "port", std::to_string(sshd.port()).c_str());
        ydict_put_str(opts, "user", user.c_str());
        ydict_put_str(opts, "path", file.c_str());
        ydict_put_str(opts, "host_key_check", check.c_str());
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(nullptr, nullptr, opts, BDRV_O_PROTOCOL, &err);
        std::string msg = take_error(err);
        EXPECT_EQ(blk != nullptr, ok) << msg;
        if (blk) {
            // Getting the length shows that the session is usable after the check passed, not just
            // that the open returned a node.
            EXPECT_EQ(blk_getlength(blk), 4096);
            blk_unref(blk);
        }
    }
}

TEST_F(SshTest, AuthenticationFailures)
{
    start_sshd();
    if (HasFatalFailure()) {
        return;
    }
    // The agent can be reached but holds no identity, so the failure comes from the login and not
    // from the connection to the agent.
    start_agent(/* empty= */ true);
    if (HasFatalFailure()) {
        return;
    }
    const std::string file = path("a.img");
    std::string msg;
    // Host key checking is off because this test writes no known_hosts file; otherwise that check
    // would fail before authentication is tried.
    EXPECT_EQ(create_ssh(uri(file, "host_key_check=no"), "1M", &msg), -EPERM);
    EXPECT_EQ(msg, "failed to authenticate using publickey authentication and the identities "
                   "held by your ssh-agent");
    // A failed login must leave nothing behind. The server shares this file system, so a local
    // look is enough.
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));

    /* No agent at all. */
    {
        // Points at a socket that nobody created. The block ends its life, so the agent started
        // above is in use again for the last part.
        ScopedEnv gone("SSH_AUTH_SOCK", path("no-agent.sock"));
        EXPECT_EQ(create_ssh(uri(file, "host_key_check=no"), "1M", &msg), -ECONNREFUSED);
        EXPECT_NE(msg.find("failed to connect to ssh-agent"), std::string::npos) << msg;
    }

    /* A server that offers no public-key authentication. */
    sshd.stop();
    // The keys and the agent carry over; only the configuration changes. The port may be a new
    // one, and uri() asks for it afresh below.
    start_sshd("internal-sftp", "PubkeyAuthentication no\n");
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(create_ssh(uri(file, "host_key_check=no"), "1M", &msg), -EPERM);
    EXPECT_EQ(msg, "remote server does not support \"publickey\" authentication");
}

TEST_F(SshTest, ServerClosingMidTransferGivesEio)
{
    start_all();
    if (HasFatalFailure()) {
        return;
    }
    const std::string file = path("big.img");
    auto data = pattern(8u << 20, 4);
    write_file(file, std::string(data.begin(), data.end()));

    CuttingProxy proxy(sshd.port());
    ASSERT_GT(proxy.port(), 0);
    // The driver looks up the address it connects to, so the entry names the proxy's port, while
    // the key is still the one sshd presents.
    write_known_hosts(host_entry(proxy.port()));
    BlockBackend *blk = open_ssh(uri(file, "", proxy.port()), BDRV_O_READ_WRITE);
    ASSERT_NE(blk, nullptr);

    std::vector<uint8_t> r(8u << 20);
    // Shows that the connection works through the proxy before it is cut, so the later failures
    // can be put down to the cut.
    ASSERT_GE(blk_pread(blk, 0, r.data(), 65536), 0);
    // The limit is a running total, so the bytes already sent are added in. A further 200000 are
    // enough to be in the middle of the next read but far too few for its 8 MiB.
    proxy.cut_after(proxy.from_server() + 200000);
    EXPECT_EQ(blk_pread(blk, 0, r.data(), (int)r.size()), -EIO);
    /* The node stays open; what follows fails too, without waiting. */
    EXPECT_EQ(blk_pwrite(blk, 0, r.data(), 65536, (BdrvRequestFlags)0), -EIO);
    // Releasing the node must also work when its connection is already gone.
    blk_unref(blk);
}

/*
 * An SFTP subsystem that answers the fsync extension with "operation
 * unsupported" and passes every other packet to the real SFTP server.
 */
const char kNoFsyncFilter[] = R"PY(
import struct, subprocess, sys, threading
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
out = sys.stdout.buffer
lock = threading.Lock()
def read_packet(f):
    hdr = f.read(4)
    if len(hdr) < 4:
        return None
    body = f.read(struct.unpack('>I', hdr)[0])
    return hdr + body
def send(packet):
    with lock:
        out.write(packet)
        out.flush()
def from_child():
    while True:
        p = read_packet(child.stdout)
        if p is None:
            break
        send(p)
threading.Thread(target=from_child, daemon=True).start()
while True:
    p = read_packet(sys.stdin.buffer)
    if p is None:
        break
    if p[4] == 200:
        rid, n = struct.unpack('>II', p[5:13])
        if p[13:13 + n] == b'fsync@openssh.com':
            msg = b'unsupported'
            body = bytes([101]) + struct.pack('>III', rid, 8, len(msg)) + msg + struct.pack('>I', 0)
            send(struct.pack('>I', len(body)) + body)
            continue
    child.stdin.write(p)
    child.stdin.flush()
child.stdin.close()
child.wait()
)PY";

TEST_F(SshTest, ServerWithoutFsyncFlushesWithAWarning)
{
    TESTPEER_REQUIRE_TOOL("/usr/lib/openssh/sftp-server");
    TESTPEER_REQUIRE_TOOL("python3");
    // The filter reads whole packets by their length prefix and looks at the type byte and, for an
    // extended request, its name. It answers fsync itself with a status packet of 28 bytes after
    // the length, repeating the request's id so that the client can match it. Its two threads
    // share one output, so a lock keeps packets from mixing.
    write_file(path("nofsync.py"), kNoFsyncFilter);
    // The internal server runs inside sshd and cannot be wrapped, so the subsystem is a command
    // line: the script, then the real server as its argument, which the script starts.
    start_sshd(testtool::find_tool("python3") + " " + path("nofsync.py") +
               " /usr/lib/openssh/sftp-server");
    if (HasFatalFailure()) {
        return;
    }
    start_agent();
    if (HasFatalFailure()) {
        return;
    }
    write_known_hosts(host_entry(sshd.port()));
    const std::string file = path("nofsync.img");
    write_file(file, std::string(4096, 'f'));
    BlockBackend *blk = open_ssh(uri(file));
    ASSERT_NE(blk, nullptr);
    auto w = pattern(4096, 7);
    ASSERT_GE(blk_pwrite(blk, 0, w.data(), 4096, (BdrvRequestFlags)0), 0);
    // The capture spans both flushes, with a write before each, so that a second warning would be
    // seen.
    testing::internal::CaptureStderr();
    int first = blk_flush(blk);
    ASSERT_GE(blk_pwrite(blk, 0, w.data(), 4096, (BdrvRequestFlags)0), 0);
    int second = blk_flush(blk);
    std::string err = testing::internal::GetCapturedStderr();
    // A missing fsync extension counts as success for the caller; the warning is the only sign of
    // it.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    size_t at = err.find("does not support fsync");
    EXPECT_NE(at, std::string::npos) << err;
    // Searching again from just after the first match shows that the second flush did not repeat
    // the warning.
    EXPECT_EQ(err.find("does not support fsync", at + 1), std::string::npos) << err;
    EXPECT_NE(err.find("to support fsync, you need OpenSSH >= 6.3"), std::string::npos) << err;
    blk_unref(blk);
}

} // namespace
