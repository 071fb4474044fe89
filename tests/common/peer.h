/*
 * Independent peers (servers and clients of the same protocols) run by a
 * test: a free loopback port, a process started in the background with its
 * output kept in a log file, a wait until it accepts connections, and a stop
 * when the test ends. Header-only, so that any test program can use it.
 *
 * A peer that is not installed skips the test, except under CI=true where
 * the project's scripts install every peer and a missing one is a failure.
 */
#ifndef TESTS_COMMON_PEER_H
#define TESTS_COMMON_PEER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "loopback_port.h"
#include "run_tool.h"

namespace testpeer {

inline bool under_ci()
{
    return g_strcmp0(g_getenv("CI"), "true") == 0;
}

/* True when NAME is found (on PATH or in an sbin folder). */
inline bool have_tool(const std::string &name)
{
    std::string p = testtool::find_tool(name);
    return g_file_test(p.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

/* Skips the current test when the tool is missing; fails it under CI=true. */
#define TESTPEER_REQUIRE_TOOL(name)                                                   \
    do {                                                                              \
        if (!testpeer::have_tool(name)) {                                             \
            if (testpeer::under_ci()) {                                               \
                FAIL() << (name) << " is missing (scripts/install-deps.sh installs it)"; \
            }                                                                         \
            GTEST_SKIP() << (name) << " is not installed";                            \
        }                                                                             \
    } while (0)

/* A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
 * Another process may take it before the peer binds it: Peer::start retries
 * with a new port when the peer exits early. */
inline int free_loopback_port()
{
    return loopback::free_port();
}

using loopback::port_accepts;


/* True when a connection to the unix socket PATH succeeds now. */
inline bool unix_socket_accepts(const std::string &path);

/*
 * One background process. The arguments may contain "{port}", replaced by
 * the port chosen for this start. The process's standard output and error
 * go to LOG (a file the caller names, shown when a start fails).
 */
class Peer {
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    /*
     * Starts the process on a free port and waits until the port accepts a
     * connection (up to WAIT_MS). When the process exits before that (e.g.
     * another process took the port), tries again with a new port, up to
     * five times. False with a message in *WHY when it never came up.
     */
    bool start(const std::vector<std::string> &args, const std::string &log,
               std::string *why, int wait_ms = 20000)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            int p = free_loopback_port();
            if (p < 0) {
                *why = "no free loopback port";
                return false;
            }
            if (!spawn(args, p, log, why)) {
                return false;
            }
            if (wait_until([&] { return port_accepts(p); }, wait_ms)) {
                port_ = p;
                return true;
            }
            stop();
        }
        *why = "the peer did not accept connections; its log:\n" + read_log(log);
        return false;
    }

    /* Starts a process that needs no port (e.g. a client, or a server on a
     * unix socket); READY, when given, is polled until true (up to WAIT_MS). */
    template <typename Ready>
    bool start_with(const std::vector<std::string> &args, const std::string &log,
                    std::string *why, Ready ready, int wait_ms = 20000)
    {
        if (!spawn(args, -1, log, why)) {
            return false;
        }
        if (!wait_until(ready, wait_ms)) {
            stop();
            *why = "the peer did not come up; its log:\n" + read_log(log);
            return false;
        }
        return true;
    }

    /* Waits up to WAIT_MS for the process to exit by itself; its exit status
     * (0 for success) or -1 when it is still running (it is then stopped). */
    int wait_exit(int wait_ms = 60000)
    {
        if (pid_ <= 0) {
            return -1;
        }
        int st = 0;
        bool done = wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, wait_ms);
        if (!done) {
            stop();
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    /* Ends the process: SIGTERM, then SIGKILL when it has not gone after 5 s. */
    void stop()
    {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        int st = 0;
        if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 5000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

    int port() const { return port_; }
    GPid pid() const { return pid_; }

    static std::string read_log(const std::string &log)
    {
        char *text = nullptr;
        std::string s;
        if (g_file_get_contents(log.c_str(), &text, nullptr, nullptr)) {
            s = text;
            g_free(text);
        }
        return s;
    }

    /* Polls COND every 10 ms until it holds or WAIT_MS passed. */
    template <typename Cond>
    static bool wait_until(Cond cond, int wait_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    bool spawn(const std::vector<std::string> &args, int p, const std::string &log,
               std::string *why)
    {
        std::vector<std::string> full;
        for (const auto &a : args) {
            std::string s = a;
            for (size_t at; p >= 0 && (at = s.find("{port}")) != std::string::npos;) {
                s.replace(at, 6, std::to_string(p));
            }
            full.push_back(s);
        }
        full[0] = testtool::find_tool(full[0]);
        pid_t pid = fork();
        if (pid < 0) {
            *why = "fork failed";
            return false;
        }
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) {
                dup2(null, 0);
                close(null);
            }
            std::vector<char *> argv;
            for (auto &a : full) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        return true;
    }

    GPid pid_ = -1;
    int port_ = -1;
};

inline bool unix_socket_accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    g_strlcpy(a.sun_path, path.c_str(), sizeof(a.sun_path));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

} // namespace testpeer

#endif /* TESTS_COMMON_PEER_H */
