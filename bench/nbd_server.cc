/*
 * NBD server read throughput: nbdcopy copies a whole export to its null
 * sink, once from our server (a raw node over the file, served from this
 * process's main loop) and once from nbdkit's file plugin serving the same
 * file, measured in the same run.
 *
 * Fairness: the file is written completely and read once before anything
 * is timed, so both servers read it from the page cache. Both are asked on
 * loopback, first with nbdcopy's defaults (which open several connections
 * to a server announcing that connections share one cache: both do, ours
 * because this host creates its export so), then with one connection each. The
 * runs are interleaved, ours and the baseline in turn with the order
 * swapped each round, and each side keeps its best of nine (the median
 * rounds' ratio is printed too: far from the best one, the machine was
 * noisy).
 *
 * Prints the transmission flags our export announces, MiB/s for both and
 * the ratio ours/baseline with the target next to it, and how busy our
 * process and its serving thread were (a serving thread near 1.0 is the
 * limit). Before that, our server alone with 64 KiB requests after copies
 * with 256 KiB requests and, in a process of its own, while it is fresh,
 * with the time ratio of the two and how many payload buffers were
 * allocated. Figures only: nothing is asserted and CI never gates on them. A
 * missing nbdcopy or nbdkit prints a note and exits 0.
 *
 *   bench_nbd_server [size in MiB, default 512]
 */
#include "yvor/osdep.h"

#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "io/channel-socket.h"
#include "nbd/nbd.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

constexpr int kRounds = 9;

int listen_fd = -1;
std::vector<NBDClient *> clients;

void close_cb(NBDClient *client, bool)
{
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (*it == client) {
            clients.erase(it);
            nbd_client_put(client);
            return;
        }
    }
}

void accept_cb(void *)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, nullptr);
    if (!sioc) {
        close(fd);
        return;
    }
    NBDClient *client = nbd_client_new(nullptr, sioc, nullptr, nullptr, close_cb);
    object_unref(OBJECT(sioc));
    if (nbd_client_is_closing(client)) {
        nbd_client_put(client);
    } else {
        clients.push_back(client);
    }
}

gboolean heartbeat(gpointer)
{
    return G_SOURCE_CONTINUE;
}

/* Runs the program of `argv` while the main loop serves; its wall time in
 * seconds, or -1 when it failed. Its standard output goes to `out` when
 * given. */
double run_serving(const std::vector<std::string> &argv, std::string *out = nullptr)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back((char *)a.c_str());
    }
    args.push_back(nullptr);
    std::atomic<bool> done{false};
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    std::thread th([&] {
        int wait = 0;
        g_autofree char *text = nullptr;
        if (g_spawn_sync(nullptr, args.data(), nullptr,
                         (GSpawnFlags)(G_SPAWN_SEARCH_PATH |
                                       (out ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
                         nullptr, nullptr, out ? &text : nullptr, nullptr, &wait, nullptr)) {
            status = g_spawn_check_wait_status(wait, nullptr) ? 0 : 1;
        }
        if (out && text) {
            *out = text;
        }
        done = true;
        yvor_notify_event();
    });
    guint hb = g_timeout_add(5, heartbeat, nullptr);
    while (!done) {
        main_loop_wait(false);
    }
    g_source_remove(hb);
    th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? s : -1;
}

/* nbdcopy from uri to its null sink; `connections` and `request_size` 0
 * leave nbdcopy its defaults. */
double timed_copy(const std::string &uri, int connections, int request_size = 0)
{
    std::vector<std::string> argv = {"nbdcopy"};
    if (connections) {
        argv.push_back("--connections=" + std::to_string(connections));
    }
    if (request_size) {
        argv.push_back("--request-size=" + std::to_string(request_size));
    }
    argv.push_back(uri);
    argv.push_back("null:");
    return run_serving(argv);
}

/* The calling thread's CPU time in seconds. */
double thread_cpu_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* CPU time in seconds of process `pid` (all its threads, at the kernel's
 * tick resolution), or 0 when it cannot be read. */
double process_cpu_s(GPid pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        return 0;
    }
    /* Fields after the command name: state is the 3rd, utime the 14th. */
    const char *p = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                     &stime) != 2) {
        return 0;
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool have(const char *tool)
{
    g_autofree char *p = g_find_program_in_path(tool);
    return p != nullptr;
}

/* The best time of `rounds` copies from uri with requests of
 * request_size bytes, or -1 when one failed. */
double best_copy(const std::string &uri, int request_size, int rounds)
{
    double best = 1e9;
    for (int round = 0; round < rounds; round++) {
        double s = timed_copy(uri, 0, request_size);
        if (s < 0) {
            return -1;
        }
        best = MIN(best, s);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    /* "--fresh FILE": serve FILE from this new process and print the best
     * time of copies with 64 KiB requests, on a server that has served no
     * other request size. */
    const bool fresh_child = argc > 2 && strcmp(argv[1], "--fresh") == 0;
    int64_t mib = argc > 1 && !fresh_child ? atoll(argv[1]) : 512;
    if (!have("nbdcopy") || !have("nbdkit")) {
        printf("nbd_server: nbdcopy or nbdkit is not installed; nothing measured\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    if (yvor_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_BLOCK);

    g_autofree char *dir = fresh_child ? nullptr : g_dir_make_tmp("bench-nbd-XXXXXX", nullptr);
    std::string file = fresh_child ? argv[2] : std::string(dir) + "/disk.raw";
    if (!fresh_child) {
        int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buf(1 << 20);
        for (int64_t m = 0; m < mib; m++) {
            for (size_t i = 0; i < buf.size(); i += 64) {
                buf[i] = (char)(m + i);
            }
            if (pwrite(fd, buf.data(), buf.size(), m << 20) != (ssize_t)buf.size()) {
                perror("pwrite");
                return 1;
            }
        }
        /* Into the page cache. */
        for (int64_t m = 0; m < mib; m++) {
            if (pread(fd, buf.data(), buf.size(), m << 20) < 0) {
                return 1;
            }
        }
        close(fd);
    }

    /* Our server. */
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "raw");
    /* Read-only, so that the fresh server of "--fresh" may open the file
     * while this one has it. */
    BlockDriverState *bs = bdrv_open(file.c_str(), nullptr, opts, 0, &error_abort);
    /* Every connection of the export shares its one backend, so the host
     * may promise that they see the same data. */
    NBDExport *exp = nbd_export_new(bs, 0, -1, NBD_FLAG_READ_ONLY | NBD_FLAG_CAN_MULTI_CONN,
                                    nullptr, false, nullptr, &error_abort);
    nbd_export_set_name(exp, "disk");
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (bind(listen_fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(listen_fd, 64) != 0 ||
        getsockname(listen_fd, (sockaddr *)&a, &alen) != 0) {
        perror("listen");
        return 1;
    }
    std::string ours = "nbd://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/disk";
    aio_set_fd_handler(yvor_get_aio_context(), listen_fd, false, accept_cb, nullptr, nullptr,
                       nullptr);
    if (fresh_child) {
        printf("%.6f\n", best_copy(ours, 64 << 10, kRounds));
        return 0;
    }

    /* The baseline: nbdkit's file plugin on the same file, read-only. */
    int kport = bench::free_port();
    std::string port_text = std::to_string(kport);
    const char *kargv[] = {"nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", port_text.c_str(),
                           "file", file.c_str(), nullptr};
    GPid kpid = 0;
    if (!g_spawn_async(nullptr, (char **)kargv, nullptr,
                       (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                     G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &kpid, nullptr)) {
        printf("nbd_server: nbdkit did not start\n");
        return 1;
    }
    for (int i = 0; i < 2000 && !bench::port_accepts(kport); i++) {
        g_usleep(10000);
    }
    std::string theirs = "nbd://127.0.0.1:" + port_text + "/";

    /* nbdcopy's defaults open several connections to a server that
     * announces that they share one cache; one connection each shows what
     * a single stream carries. */
    printf("nbdcopy read of %lld MiB over loopback, best of %d\n", (long long)mib, kRounds);
    /* What a client is told, as nbdinfo reads it from our server. */
    std::string info;
    if (have("nbdinfo") && run_serving({"nbdinfo", ours}, &info) >= 0) {
        for (const char *key : {"export-size", "is_read_only", "can_multi_conn"}) {
            size_t at = info.find(key);
            if (at != std::string::npos) {
                printf("  %s\n", info.substr(at, info.find('\n', at) - at).c_str());
            }
        }
    }
    printf("our export's own flags 0x%04x (read-only%s), announced with the server's base "
           "flags\n",
           exp->nbdflags, (exp->nbdflags & NBD_FLAG_CAN_MULTI_CONN) ? ", multi-conn" : "");
    /* Requests of 64 KiB after copies with 256 KiB requests, run first
     * (before any other request size has reached our server), against the
     * same from a fresh server in a process of its own: the buffers kept
     * for the large requests must not leave the small ones a fresh buffer
     * each. */
    {
        uint64_t a0 = nbd_payload_allocations();
        double large = best_copy(ours, 256 << 10, 2);
        uint64_t a1 = nbd_payload_allocations();
        double after = best_copy(ours, 64 << 10, kRounds);
        uint64_t a2 = nbd_payload_allocations();
        std::string out;
        double fresh = -1;
        g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
        if (self && run_serving({self, "--fresh", file}, &out) >= 0) {
            fresh = atof(out.c_str());
        }
        if (large < 0 || after < 0 || fresh <= 0) {
            printf("nbd_server: nbdcopy with a request size failed\n");
            kill(kpid, SIGTERM);
            return 1;
        }
        printf(" 64 KiB requests (nbdcopy's default connections), best of %d:\n", kRounds);
        printf("  fresh server      %8.1f MiB/s\n", (double)mib / fresh);
        printf("  after 2 x 256 KiB %8.1f MiB/s  (%llu buffers allocated; %llu for 256 KiB)\n",
               (double)mib / after, (unsigned long long)(a2 - a1), (unsigned long long)(a1 - a0));
        printf("  time after/fresh  %8.2f  (target <= 1.20)\n", after / fresh);
    }
    for (int connections : {0, 1}) {
        double best_ours = 1e9, best_theirs = 1e9, cpu_share = 0, loop_share = 0;
        double their_cpu_share = 0;
        std::vector<double> times_ours, times_theirs;
        for (int round = 0; round < kRounds; round++) {
            for (int k = 0; k < 2; k++) {
                bool ours_now = (k == 0) == (round % 2 == 0);
                double cpu0 = bench::precise_cpu_ms();
                double loop0 = thread_cpu_s();
                double kcpu0 = process_cpu_s(kpid);
                double s = timed_copy(ours_now ? ours : theirs, connections);
                if (s < 0) {
                    printf("nbd_server: nbdcopy from %s failed\n",
                           ours_now ? "our server" : "nbdkit");
                    kill(kpid, SIGTERM);
                    return 1;
                }
                if (ours_now) {
                    /* The server's share: this process's CPU time over the
                     * wall time (1.0 = one thread busy all the time). */
                    cpu_share = MAX(cpu_share, (bench::precise_cpu_ms() - cpu0) / 1e3 / s);
                    /* The serving thread alone: near 1.0 means the main
                     * loop is the bottleneck. */
                    loop_share = MAX(loop_share, (thread_cpu_s() - loop0) / s);
                } else {
                    their_cpu_share = MAX(their_cpu_share, (process_cpu_s(kpid) - kcpu0) / s);
                }
                double &best = ours_now ? best_ours : best_theirs;
                best = MIN(best, s);
                (ours_now ? times_ours : times_theirs).push_back(s);
            }
        }
        double mine = (double)mib / best_ours;
        double base = (double)mib / best_theirs;
        printf(" %s:\n", connections ? "one connection each" : "nbdcopy's defaults");
        printf("  our server        %8.1f MiB/s\n", mine);
        printf("  nbdkit file       %8.1f MiB/s\n", base);
        printf("  ratio ours/nbdkit %8.2f  (target >= 1.00)  median ratio %.2f\n", mine / base,
               median(times_theirs) / median(times_ours));
        printf("  our CPU per wall  %8.2f  (threads busy, highest round)\n", cpu_share);
        printf("  main loop's share %8.2f  (serving thread busy, highest round)\n", loop_share);
        printf("  nbdkit CPU / wall %8.2f  (its threads busy, highest round)\n",
               their_cpu_share);
    }
    kill(kpid, SIGTERM);
    waitpid(kpid, nullptr, 0);

    aio_set_fd_handler(yvor_get_aio_context(), listen_fd, false, nullptr, nullptr, nullptr,
                       nullptr);
    close(listen_fd);
    nbd_export_close(exp);
    guint hb = g_timeout_add(5, heartbeat, nullptr);
    while (!exp->clients.empty()) {
        main_loop_wait(false);
    }
    g_source_remove(hb);
    nbd_export_put(exp);
    bdrv_unref(bs);
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}
