/*
 * Sequential reads of a raw image over http from a local web server
 * (lighttpd on loopback), through the http protocol node, against the
 * command-line curl fetching the same file from the same server in the same
 * run.
 *
 * The passes are interleaved (the node, then curl, the order reversed each
 * round) and each keeps its best of ROUNDS rounds. The node reads with
 * 1 MiB requests through a backend and its default read-ahead; its first
 * pass is checked against the file. curl writes to /dev/null.
 *
 * Prints MiB/s for each and the ratio node/curl (higher is better). Figures
 * only: nothing is asserted and CI never gates on them.
 *
 * Usage: bench_curl_http [MIB [ROUNDS]]  (default: 64 MiB, 5 rounds). The
 * scratch folder is removed at the end.
 */
#include "yvor/osdep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "bench_util.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

extern char **environ;

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Starts argv with output to /dev/null; its pid or -1. */
pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* One pass of curl over the whole file; seconds, or -1 on failure. */
double curl_pass(const std::string &url)
{
    double t0 = now_s();
    pid_t pid = spawn({"curl", "-s", "-f", "-o", "/dev/null", url});
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        return -1;
    }
    return now_s() - t0;
}

/* One pass of the node over the whole file; seconds, or -1 on failure.
 * With EXPECT, the bytes are compared with it. */
double node_pass(BlockBackend *blk, size_t size, const std::vector<uint8_t> *expect)
{
    const size_t chunk = 1 << 20;
    std::vector<uint8_t> buf(chunk);
    double t0 = now_s();
    for (size_t off = 0; off < size; off += chunk) {
        int n = (int)std::min(chunk, size - off);
        if (blk_pread(blk, (int64_t)off, buf.data(), n) != n) {
            return -1;
        }
        if (expect && memcmp(buf.data(), expect->data() + off, (size_t)n) != 0) {
            fprintf(stderr, "wrong data at %zu\n", off);
            return -1;
        }
    }
    return now_s() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mib = argc > 1 ? (size_t)atoi(argv[1]) : 64;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const size_t size = mib << 20;

    char *dir = g_dir_make_tmp("bench-curl-XXXXXX", nullptr);
    if (!dir) {
        fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    std::string www = std::string(dir) + "/www";
    g_mkdir_with_parents(www.c_str(), 0755);
    std::vector<uint8_t> data(size);
    std::mt19937 gen(1);
    for (size_t i = 0; i < size; i += 4) {
        uint32_t v = gen();
        memcpy(&data[i], &v, std::min<size_t>(4, size - i));
    }
    std::string file = www + "/raw.img";
    g_file_set_contents(file.c_str(), (const char *)data.data(), (gssize)size, nullptr);

    int port = bench::free_port();
    std::string conf = std::string(dir) + "/lighttpd.conf";
    std::string text = "server.document-root = \"" + www + "\"\nserver.bind = \"127.0.0.1\"\n" +
                       "server.port = " + std::to_string(port) + "\n" +
                       "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n";
    g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr);
    pid_t server = spawn({"lighttpd", "-D", "-f", conf});
    for (int i = 0; server > 0 && i < 1000 && !bench::port_accepts(port); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int ret = 1;
    BlockBackend *blk = nullptr;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/raw.img";
    if (server <= 0 || !bench::port_accepts(port)) {
        fprintf(stderr, "lighttpd did not start\n");
        goto out;
    }

    if (yvor_init_main_loop(&error_abort) < 0) {
        goto out;
    }
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_BLOCK);
    {
        Error *err = nullptr;
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", "http");
        BlockDriverState *bs = bdrv_open(url.c_str(), nullptr, options, 0, &err);
        if (!bs) {
            fprintf(stderr, "open %s: %s\n", url.c_str(), error_get_pretty(err));
            error_free(err);
            goto out;
        }
        blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        bdrv_unref(bs);
    }

    {
        double best_node = 1e9, best_curl = 1e9;
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < 2; k++) {
                bool node_turn = (k == 0) == (r % 2 == 0);
                double t =
                    node_turn ? node_pass(blk, size, r == 0 ? &data : nullptr) : curl_pass(url);
                if (t < 0) {
                    fprintf(stderr, "%s pass failed\n", node_turn ? "node" : "curl");
                    goto out;
                }
                double &best = node_turn ? best_node : best_curl;
                best = std::min(best, t);
            }
        }
        double node_mibs = (double)mib / best_node, curl_mibs = (double)mib / best_curl;
        printf("http read of %zu MiB over loopback, best of %d\n", mib, rounds);
        printf("  node  %8.1f MiB/s\n", node_mibs);
        printf("  curl  %8.1f MiB/s\n", curl_mibs);
        printf("  ratio node/curl %.2f\n", node_mibs / curl_mibs);
        ret = 0;
    }

out:
    if (blk) {
        blk_unref(blk);
    }
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
    if (system(cmd) != 0) {
        fprintf(stderr, "cannot remove %s\n", dir);
    }
    g_free(dir);
    return ret;
}
