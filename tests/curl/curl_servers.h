/*
 * Servers for the URL protocol tests: a web server and an FTP server run as
 * independent peers from config files written into a scratch folder, and a
 * small scripted HTTP server on a thread of the test, for replies that a
 * real server would not send.
 */
#ifndef TESTS_CURL_CURL_SERVERS_H
#define TESTS_CURL_CURL_SERVERS_H

#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "common/fd_io.h"
#include "common/peer.h"

namespace curltest {

inline bool write_text(const std::string &path, const std::string &text)
{
    return g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), nullptr);
}

/*
 * Starts a server whose config (made by CONFIG from the port) names its
 * own port: a free port is chosen, the config written, the process started
 * and waited for; a new port on failure, up to five times.
 */
template <typename Config>
inline bool start_on_free_port(testpeer::Peer &peer, const std::vector<std::string> &args,
                               const std::string &conf, const std::string &log, Config config,
                               int *port, std::string *why)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        int p = testpeer::free_loopback_port();
        if (p < 0 || !write_text(conf, config(p))) {
            *why = "cannot prepare the server's config";
            return false;
        }
        /* Ready when the port accepts, or gone early (the port was taken
         * meanwhile): looked at without reaping, so that stop() still can. */
        auto exited = [&] {
            siginfo_t info{};
            return waitid(P_PID, (id_t)peer.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == peer.pid();
        };
        if (peer.start_with(args, log, why,
                            [&] { return testpeer::port_accepts(p) || exited(); })) {
            if (!exited()) {
                *port = p;
                return true;
            }
            *why = "the server exited; its log:\n" + testpeer::Peer::read_log(log);
        }
        peer.stop();
    }
    return false;
}

/* lighttpd serving ROOT; with TLS from CERT_DIR (server-cert.pem,
 * server-key.pem) when given. /private/ needs basic auth of USERS
 * ("name:password" lines). /moved redirects to /raw.img, and /to-http to
 * /raw.img of the plain server on HTTP_PORT (this one when -1). */
inline std::string lighttpd_config(int port, const std::string &root, const std::string &work,
                                   const std::string &cert_dir, const std::string &users,
                                   int http_port)
{
    std::string c;
    c += "server.document-root = \"" + root + "\"\n";
    c += "server.bind = \"127.0.0.1\"\n";
    c += "server.port = " + std::to_string(port) + "\n";
    c += "server.errorlog = \"" + work + "/lighttpd-" + std::to_string(port) + ".err\"\n";
    c += "server.modules = ( \"mod_redirect\", \"mod_auth\", \"mod_authn_file\"";
    c += cert_dir.empty() ? " )\n" : ", \"mod_gnutls\" )\n";
    c += "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n";
    c += "url.redirect = ( \"^/moved$\" => \"/raw.img\", \"^/to-http$\" => "
         "\"http://localhost:" +
         std::to_string(http_port < 0 ? port : http_port) + "/raw.img\" )\n";
    c += "auth.backend = \"plain\"\n";
    c += "auth.backend.plain.userfile = \"" + users + "\"\n";
    c += "auth.require = ( \"/private/\" => ( \"method\" => \"basic\", \"realm\" => \"test\", "
         "\"require\" => \"valid-user\" ) )\n";
    if (!cert_dir.empty()) {
        c += "ssl.engine = \"enable\"\n";
        c += "ssl.pemfile = \"" + cert_dir + "/server-cert.pem\"\n";
        c += "ssl.privkey = \"" + cert_dir + "/server-key.pem\"\n";
    }
    return c;
}

/* vsftpd with anonymous read of ROOT; with implicit TLS from CERT_DIR
 * when given. */
inline std::string vsftpd_config(int port, const std::string &root, const std::string &empty,
                                 const std::string &log, const std::string &cert_dir)
{
    std::string c;
    c += "listen=YES\nlisten_ipv6=NO\nbackground=NO\n";
    c += "listen_address=127.0.0.1\n";
    c += "listen_port=" + std::to_string(port) + "\n";
    c += "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nno_anon_password=YES\n";
    c += "anon_root=" + root + "\n";
    c += "secure_chroot_dir=" + empty + "\n";
    c += "run_as_launching_user=YES\n";
    c += "seccomp_sandbox=NO\n";
    c += "pasv_enable=YES\npasv_address=127.0.0.1\n";
    c += "xferlog_enable=YES\nvsftpd_log_file=" + log + "\n";
    if (!cert_dir.empty()) {
        c += "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\n";
        c += "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n";
        c += "require_ssl_reuse=NO\nssl_ciphers=HIGH\n";
        c += "rsa_cert_file=" + cert_dir + "/server-cert.pem\n";
        c += "rsa_private_key_file=" + cert_dir + "/server-key.pem\n";
    }
    return c;
}

/*
 * A scripted HTTP/1.1 server on 127.0.0.1 that serves one file from memory,
 * a thread per connection, with a fault chosen by the test. It answers
 * HEAD with the length and GET with the requested byte range, and keeps
 * the request heads it saw.
 */
class FakeHttp {
public:
    enum Mode {
        GOOD,           /* correct ranged replies */
        LOWER_CASE,     /* header names in lower case */
        NO_RANGES,      /* no Accept-Ranges header */
        NO_LENGTH,      /* HEAD without Content-Length */
        CLOSE_MID_BODY, /* half the range, then the connection closes */
        WHOLE_FILE,     /* GET answered 200 with the whole file */
        WRONG_RANGE,    /* 206 for a range one byte later than asked */
        LONG_BODY,      /* 206 that claims the range but sends more bytes */
        STALL,          /* GET: the head, then silence until the client gives up */
        GATED,          /* the first GET sends 4 KiB of its body, the rest once
                         * open_gate() was called; later GETs are served at once */
        REDIRECT,       /* every request answered 302 to redirect_to() */
    };

    FakeHttp(std::vector<uint8_t> data, Mode mode) : data_(std::move(data)), mode_(mode) {}
    FakeHttp(const FakeHttp &) = delete;
    FakeHttp &operator=(const FakeHttp &) = delete;
    ~FakeHttp() { stop(); }

    bool start()
    {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (lfd_ < 0 || bind(lfd_, (sockaddr *)&a, sizeof(a)) != 0 || listen(lfd_, 16) != 0 ||
            getsockname(lfd_, (sockaddr *)&a, &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (lfd_ >= 0) {
            close(lfd_);
            lfd_ = -1;
        }
    }

    int port() const { return port_; }

    void open_gate() { gate_ = true; }

    /* The Location of REDIRECT replies; set before start(). */
    void redirect_to(const std::string &url) { location_ = url; }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

    int gets()
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto &r : requests_) {
            n += r.rfind("GET ", 0) == 0;
        }
        return n;
    }

private:
    /* Waits up to 100 ms for fd to become readable; false on stop. */
    bool wait_readable(int fd)
    {
        while (!stop_) {
            pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, 100);
            if (r > 0) {
                return true;
            }
        }
        return false;
    }

    void run()
    {
        while (wait_readable(lfd_)) {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd >= 0) {
                conns_.emplace_back([this, fd] {
                    serve(fd);
                    close(fd);
                });
            }
        }
        for (auto &t : conns_) {
            t.join();
        }
    }

    static bool send_all(int fd, const void *p, size_t n) { return fdio::send_full(fd, p, n); }

    std::string hdr(const char *name) const
    {
        if (mode_ != LOWER_CASE) {
            return name;
        }
        std::string s = name;
        for (auto &ch : s) {
            ch = g_ascii_tolower(ch);
        }
        return s;
    }

    void serve(int fd)
    {
        std::string in;
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                if (!wait_readable(fd)) {
                    return;
                }
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    return;
                }
                in.append(buf, (size_t)n);
            }
            std::string head = in.substr(0, end + 4);
            in.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(head);
            }
            if (!answer(fd, head)) {
                return;
            }
        }
    }

    /* False when the connection is to be closed. */
    bool answer(int fd, const std::string &head)
    {
        const uint64_t size = data_.size();
        std::string out;
        if (mode_ == REDIRECT) {
            out = "HTTP/1.1 302 Found\r\nLocation: " + location_ + "\r\nContent-Length: 0\r\n\r\n";
            return send_all(fd, out.data(), out.size());
        }
        if (head.rfind("HEAD ", 0) == 0) {
            out = "HTTP/1.1 200 OK\r\n";
            if (mode_ != NO_LENGTH) {
                out += hdr("Content-Length") + ": " + std::to_string(size) + "\r\n";
            }
            if (mode_ != NO_RANGES) {
                out += hdr("Accept-Ranges") + ": bytes\r\n";
            }
            out += "\r\n";
            return send_all(fd, out.data(), out.size());
        }
        uint64_t first = 0, last = size ? size - 1 : 0;
        size_t at = head.find("Range: bytes=");
        if (at != std::string::npos) {
            sscanf(head.c_str() + at + 13, "%" SCNu64 "-%" SCNu64, &first, &last);
        }
        last = std::min<uint64_t>(last, size - 1);
        if (mode_ == WHOLE_FILE) {
            first = 0;
            last = size - 1;
        } else if (mode_ == WRONG_RANGE) {
            first++;
            last = std::min<uint64_t>(last + 1, size - 1);
        }
        uint64_t n = last - first + 1;
        uint64_t sent = n;
        if (mode_ == CLOSE_MID_BODY) {
            sent = n / 2;
        } else if (mode_ == LONG_BODY) {
            sent = std::min<uint64_t>(n + 4096, size - first);
        }
        out = mode_ == WHOLE_FILE ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
        out +=
            hdr("Content-Length") + ": " + std::to_string(mode_ == LONG_BODY ? sent : n) + "\r\n";
        if (mode_ != WHOLE_FILE) {
            out += hdr("Content-Range") + ": bytes " + std::to_string(first) + "-" +
                   std::to_string(last) + "/" + std::to_string(size) + "\r\n";
        }
        out += "\r\n";
        if (!send_all(fd, out.data(), out.size())) {
            return false;
        }
        if (mode_ == STALL) {
            /* Keep the connection silent until the client closes it. */
            char c;
            while (wait_readable(fd) && recv(fd, &c, 1, 0) > 0) {
            }
            return false;
        }
        if (mode_ == GATED && gets() == 1) {
            const uint64_t part = std::min<uint64_t>(4096, sent);
            if (!send_all(fd, data_.data() + first, part)) {
                return false;
            }
            while (!gate_ && !stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            first += part;
            sent -= part;
        }
        if (!send_all(fd, data_.data() + first, sent)) {
            return false;
        }
        return mode_ != CLOSE_MID_BODY;
    }

    std::vector<uint8_t> data_;
    Mode mode_;
    std::string location_;
    int lfd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gate_{false};
    std::thread thread_;
    std::vector<std::thread> conns_; /* owned by thread_ */
    std::mutex lock_;
    std::vector<std::string> requests_;
};

} // namespace curltest

#endif /* TESTS_CURL_CURL_SERVERS_H */
