/*
 * The URL protocols: option checks, reads over HTTP and HTTPS from a real
 * web server (ranges, read-ahead, the end of the file, basic auth by
 * secret, certificate checks, a qcow2 image), replies that do not match
 * the request from a scripted server, and FTP and FTPS from a real FTP
 * server.
 */
#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "common/block_image.h"
#include "common/certs.h"
#include "common/peer.h"
#include "common/support.h"
#include "crypto/secret.h"
#include "curl_servers.h"
#include "yapi/ymp/ydict.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"

void curl_set_test_ca_file(const char *path);

namespace {

using curltest::FakeHttp;

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto &b : v) {
        b = (uint8_t)gen();
    }
    return v;
}

/* A secret object with inline data, removed when the holder goes. */
class Secret {
public:
    Secret(const std::string &id, const std::string &data)
    {
        testsupport::init_object_types();
        Object *obj = object_new(TYPE_YCRYPTO_SECRET);
        object_property_set_str(obj, data.c_str(), "data", &error_abort);
        object_property_add_child(object_get_objects_root(), id.c_str(), obj, &error_abort);
        object_unref(obj);
        UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(obj);
        if (ucc->complete) {
            ucc->complete(USER_CREATABLE(obj), &error_abort);
        }
        obj_ = obj;
    }
    ~Secret() { object_unparent(obj_); }

private:
    Object *obj_;
};

typedef std::vector<std::pair<std::string, std::string>> Opts;

class CurlTest : public testing::Test {
protected:
    char *dir = nullptr;
    /* The "timeout" every open gets unless it names one (null: the
     * driver's default). */
    const char *transfer_timeout = nullptr;

    void SetUp() override
    {
        testimg::init_block_layer();
        testsupport::init_object_types();
        dir = testimg::make_temp_dir("curl-test-XXXXXX");
        ASSERT_NE(dir, nullptr);
        curl_set_test_ca_file(nullptr);
    }
    void TearDown() override
    {
        curl_set_test_ca_file(nullptr);
        testimg::remove_temp_dir(dir);
    }

    std::string path(const std::string &name) const { return std::string(dir) + "/" + name; }

    /* Opens URL with the protocol driver of its scheme (read-only unless
     * FLAGS say otherwise); null with the error's text in *msg. */
    BlockBackend *open_url(const std::string &url, const Opts &opts = {},
                           std::string *msg = nullptr, int flags = 0)
    {
        std::string scheme = url.substr(0, url.find(':'));
        YDict *options = ydict_new();
        for (const auto &[k, v] : opts) {
            ydict_put_str(options, k.c_str(), v.c_str());
        }
        if (transfer_timeout && !ydict_haskey(options, "timeout")) {
            ydict_put_str(options, "timeout", transfer_timeout);
        }
        std::string m;
        BlockBackend *blk = testimg::open_backend(url, scheme.c_str(), flags, &m, options);
        if (msg) {
            *msg = m;
        }
        return blk;
    }

    /* Reads N bytes at OFF through the backend; the result in *ret. */
    static std::vector<uint8_t> read(BlockBackend *blk, int64_t off, int n, int *ret)
    {
        std::vector<uint8_t> buf((size_t)n, 0xA5);
        *ret = blk_pread(blk, off, buf.data(), n);
        return buf;
    }

    /* The expected bytes of FILE at [off, off+n), zeroes past its end. */
    static std::vector<uint8_t> expect(const std::vector<uint8_t> &file, uint64_t off, size_t n)
    {
        std::vector<uint8_t> v(n, 0);
        for (size_t i = 0; i < n && off + i < file.size(); i++) {
            v[i] = file[off + i];
        }
        return v;
    }
};

/* A read straight on a protocol node, run in a coroutine of its own. */
struct NodeRead {
    BlockDriverState *bs;
    uint64_t off, n;
    std::vector<uint8_t> buf;
    struct iovec iov;
    YVORIOVector yiov;
    int ret = -EINPROGRESS;

    NodeRead(BlockDriverState *b, uint64_t o, uint64_t len) : bs(b), off(o), n(len), buf(len, 0xA5)
    {
        iov = {buf.data(), buf.size()};
        yvor_iovec_init_external(&yiov, &iov, 1);
    }
    NodeRead(const NodeRead &) = delete;

    /* Runs the read until it first waits. */
    void start()
    {
        Coroutine *co = yvor_coroutine_create(
            [](void *opaque) {
                NodeRead *r = (NodeRead *)opaque;
                r->ret = r->bs->drv->bdrv_co_preadv(r->bs, r->off, r->n, &r->yiov, 0);
            },
            this);
        bdrv_coroutine_enter(bs, co);
    }
};

/* Polls the node's context until cond holds or 20 s passed. */
template <typename Cond>
bool poll_until(BlockDriverState *bs, Cond cond)
{
    gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!cond()) {
        if (g_get_monotonic_time() > end) {
            return false;
        }
        aio_poll(bdrv_get_aio_context(bs), true);
    }
    return true;
}

/* ---- options, against a scripted server ---- */

TEST_F(CurlTest, OpenOptions)
{
    FakeHttp srv(pattern(4096, 1), FakeHttp::GOOD);
    ASSERT_TRUE(srv.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/f";
    Secret cookie("curl-cookie", "k=v");
    const struct {
        Opts opts;
        int flags;
        const char *message; /* null: opens */
    } cases[] = {
        {{}, 0, nullptr},
        {{{"timeout", "10000"}}, 0, nullptr},
        {{{"timeout", "10001"}}, 0, "timeout parameter is too large or negative"},
        {{{"timeout", "18446744073709551615"}}, 0, "timeout parameter is too large or negative"},
        {{{"readahead", "1000"}}, 0, "HTTP_READAHEAD_SIZE 1000 is not a multiple of 512"},
        {{{"readahead", "0"}}, 0, nullptr},
        {{{"cookie", "a=b"}, {"cookie-secret", "curl-cookie"}},
         0,
         "curl driver cannot handle both cookie and cookie secret"},
        {{{"cookie-secret", "no-such-secret"}}, 0, "No secret with id 'no-such-secret'"},
        {{{"password-secret", "no-such-secret"}}, 0, "No secret with id 'no-such-secret'"},
        {{}, BDRV_O_READ_WRITE, "curl block device does not support writes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts.empty() ? "-" : c.opts[0].first + "=" + c.opts[0].second);
        std::string msg;
        BlockBackend *blk = open_url(url, c.opts, &msg, c.flags);
        if (!c.message) {
            ASSERT_NE(blk, nullptr) << msg;
            EXPECT_EQ(blk_getlength(blk), 4096);
            blk_unref(blk);
        } else {
            EXPECT_EQ(blk, nullptr);
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
        }
    }
}

TEST_F(CurlTest, UrlChecks)
{
    FakeHttp srv(pattern(4096, 1), FakeHttp::GOOD);
    ASSERT_TRUE(srv.start());
    const std::string hostport = "127.0.0.1:" + std::to_string(srv.port());
    std::string msg;

    /* The driver must match the scheme. */
    EXPECT_EQ(testimg::open_backend("http://" + hostport + "/f", "https", 0, &msg), nullptr);
    EXPECT_EQ(msg, "https curl driver cannot handle the URL 'http://" + hostport +
                       "/f' (does not start with 'https://')");

    /* A password inside the URL is refused and not repeated. */
    EXPECT_EQ(open_url("http://user:hunter2@" + hostport + "/f", {}, &msg), nullptr);
    EXPECT_NE(msg.find("password-secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;

    /* Nothing listening. */
    int dead = testpeer::free_loopback_port();
    EXPECT_EQ(open_url("http://127.0.0.1:" + std::to_string(dead) + "/f", {}, &msg), nullptr);
    EXPECT_EQ(msg.rfind("CURL: Error opening file: ", 0), 0u) << msg;
}

/* What the size probe needs from a server, and header names in any case. */
TEST_F(CurlTest, ProbeReplies)
{
    const struct {
        FakeHttp::Mode mode;
        const char *message; /* null: opens */
    } cases[] = {
        {FakeHttp::LOWER_CASE, nullptr},
        {FakeHttp::NO_RANGES, "Server does not support 'range' (byte ranges)."},
        {FakeHttp::NO_LENGTH, "Server didn't report file size."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        FakeHttp srv(pattern(3000, 2), c.mode);
        ASSERT_TRUE(srv.start());
        std::string msg;
        BlockBackend *blk =
            open_url("http://127.0.0.1:" + std::to_string(srv.port()) + "/f", {}, &msg);
        if (!c.message) {
            ASSERT_NE(blk, nullptr) << msg;
            /* The block layer rounds the length up to whole sectors. */
            EXPECT_EQ(blk_getlength(blk), 3072);
            int ret;
            EXPECT_EQ(read(blk, 100, 2000, &ret), expect(pattern(3000, 2), 100, 2000));
            EXPECT_EQ(ret, 2000);
            blk_unref(blk);
        } else {
            EXPECT_EQ(blk, nullptr);
            EXPECT_EQ(msg, std::string("CURL: Error opening file: ") + c.message);
        }
    }
}

/* Replies that differ from the request fail the read, never hang, and
 * never land in the wrong place. */
TEST_F(CurlTest, BadTransferRepliesFailTheRead)
{
    const FakeHttp::Mode modes[] = {FakeHttp::CLOSE_MID_BODY, FakeHttp::WHOLE_FILE,
                                    FakeHttp::WRONG_RANGE, FakeHttp::LONG_BODY, FakeHttp::STALL};
    for (FakeHttp::Mode mode : modes) {
        SCOPED_TRACE(mode);
        FakeHttp srv(pattern(1 << 20, 3), mode);
        ASSERT_TRUE(srv.start());
        std::string msg;
        BlockBackend *blk = open_url("http://127.0.0.1:" + std::to_string(srv.port()) + "/f",
                                     {{"readahead", "0"}, {"timeout", "2"}}, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        int ret;
        std::vector<uint8_t> got = read(blk, 65536, 65536, &ret);
        EXPECT_EQ(ret, -EIO);
        /* The node is still usable: the next read fails the same way. */
        read(blk, 8192, 512, &ret);
        EXPECT_EQ(ret, -EIO);
        blk_unref(blk);
    }
}

TEST_F(CurlTest, CookieFromSecretIsSent)
{
    FakeHttp srv(pattern(8192, 4), FakeHttp::GOOD);
    ASSERT_TRUE(srv.start());
    Secret cookie("curl-cookie2", "session=s3cr3t");
    std::string msg;
    BlockBackend *blk = open_url("http://127.0.0.1:" + std::to_string(srv.port()) + "/f",
                                 {{"cookie-secret", "curl-cookie2"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    int ret;
    read(blk, 0, 512, &ret);
    EXPECT_EQ(ret, 512);
    blk_unref(blk);
    std::vector<std::string> reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    for (const auto &r : reqs) {
        EXPECT_NE(r.find("Cookie: session=s3cr3t\r\n"), std::string::npos) << r;
    }
}

/* A cookie given in the clear is sent but never shows in the node's name;
 * a cookie secret's id and the other options do. */
TEST_F(CurlTest, NodeNameLeavesOutAPlainCookie)
{
    FakeHttp srv(pattern(8192, 4), FakeHttp::GOOD);
    ASSERT_TRUE(srv.start());
    Secret cookie("curl-cookie3", "session=s3cr3t");
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/f";
    struct Case {
        Opts opts;
        std::string name; /* the node's name, or what it must contain */
        bool exact;
    } cases[] = {
        {{}, url, true},
        {{{"cookie", "session=s3cr3t"}}, url, true},
        {{{"cookie", "session=s3cr3t"}, {"timeout", "7"}}, "\"timeout\": \"7\"", false},
        {{{"cookie-secret", "curl-cookie3"}}, "\"cookie-secret\": \"curl-cookie3\"", false},
    };
    for (const Case &c : cases) {
        std::string msg;
        BlockBackend *blk = open_url(url, c.opts, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        int ret;
        read(blk, 0, 512, &ret);
        EXPECT_EQ(ret, 512);
        std::string name = blk_bs(blk)->filename;
        if (c.exact) {
            EXPECT_EQ(name, c.name);
        } else {
            EXPECT_EQ(name.rfind("json:", 0), 0u) << name;
            EXPECT_NE(name.find(c.name), std::string::npos) << name;
        }
        EXPECT_EQ(name.find("s3cr3t"), std::string::npos) << name;
        blk_unref(blk);
    }
    for (const auto &r : srv.requests()) {
        if (r.find("Cookie:") != std::string::npos) {
            EXPECT_NE(r.find("Cookie: session=s3cr3t\r\n"), std::string::npos) << r;
        }
    }
}

/* Cookies and credentials go to the host they were given for: a redirect
 * to another host gets neither. */
TEST_F(CurlTest, RedirectToAnotherHostGetsNoSecrets)
{
    Secret cookie("curl-cookie4", "session=s3cr3t");
    Secret pw("curl-pw4", "open-sesame-44");
    const Opts cases[] = {
        {{"cookie-secret", "curl-cookie4"}},
        {{"cookie", "session=s3cr3t"}},
        {{"username", "alice"}, {"password-secret", "curl-pw4"}},
    };
    for (const auto &opts : cases) {
        SCOPED_TRACE(opts[0].first);
        FakeHttp other(pattern(8192, 5), FakeHttp::GOOD);
        ASSERT_TRUE(other.start());
        FakeHttp first(pattern(8192, 5), FakeHttp::REDIRECT);
        first.redirect_to("http://localhost:" + std::to_string(other.port()) + "/f");
        ASSERT_TRUE(first.start());
        std::string msg;
        BlockBackend *blk =
            open_url("http://127.0.0.1:" + std::to_string(first.port()) + "/f", opts, &msg);
        if (blk) {
            int ret;
            read(blk, 0, 512, &ret);
            blk_unref(blk);
        }
        ASSERT_FALSE(first.requests().empty());
        /* The redirect was followed, just without the secrets. */
        EXPECT_FALSE(other.requests().empty());
        for (const auto &r : other.requests()) {
            EXPECT_EQ(r.find("Cookie:"), std::string::npos) << r;
            EXPECT_EQ(r.find("Authorization:"), std::string::npos) << r;
        }
    }
}

/* Reads inside a range already fetched are served from its buffer. */
TEST_F(CurlTest, ReadAheadServesLaterReads)
{
    const std::vector<uint8_t> file = pattern(1 << 20, 5);
    FakeHttp srv(file, FakeHttp::GOOD);
    ASSERT_TRUE(srv.start());
    std::string msg;
    BlockBackend *blk = open_url("http://127.0.0.1:" + std::to_string(srv.port()) + "/f",
                                 {{"readahead", "131072"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    int ret;
    EXPECT_EQ(read(blk, 4096, 4096, &ret), expect(file, 4096, 4096));
    EXPECT_EQ(ret, 4096);
    /* Inside [4096, 4096 + 4096 + 128 KiB). */
    EXPECT_EQ(read(blk, 8192, 65536, &ret), expect(file, 8192, 65536));
    EXPECT_EQ(read(blk, 4096 + 4096 + 131072 - 512, 512, &ret),
              expect(file, 4096 + 4096 + 131072 - 512, 512));
    EXPECT_EQ(srv.gets(), 1);
    /* Past it: a new transfer. */
    EXPECT_EQ(read(blk, 4096 + 4096 + 131072, 512, &ret), expect(file, 4096 + 4096 + 131072, 512));
    EXPECT_EQ(srv.gets(), 2);
    blk_unref(blk);
}

/* Reads inside the range of a running transfer wait for its bytes, eight at
 * most; a ninth starts a transfer of its own. */
TEST_F(CurlTest, ReadsWaitOnARunningTransfer)
{
    const std::vector<uint8_t> file = pattern(4 << 20, 12);
    FakeHttp srv(file, FakeHttp::GATED);
    ASSERT_TRUE(srv.start());
    std::string msg;
    BlockBackend *blk = open_url("http://127.0.0.1:" + std::to_string(srv.port()) + "/f",
                                 {{"readahead", "1048576"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *bs = blk_bs(blk);

    /* The first transfer fetches [0, 1 MiB + 512); its first 4 KiB come. */
    NodeRead first(bs, 0, 512);
    first.start();
    ASSERT_TRUE(poll_until(bs, [&] { return first.ret != -EINPROGRESS; }));
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(first.buf, expect(file, 0, 512));

    std::vector<std::unique_ptr<NodeRead>> reads;
    for (int i = 0; i < 9; i++) {
        reads.push_back(std::make_unique<NodeRead>(bs, 65536 + i * 70000, 30000));
        reads.back()->start();
    }
    /* The ninth read found every slot taken and asked for its own range. */
    ASSERT_TRUE(poll_until(bs, [&] { return reads[8]->ret != -EINPROGRESS; }));
    EXPECT_EQ(reads[8]->ret, 0);
    EXPECT_EQ(srv.gets(), 2);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(reads[i]->ret, -EINPROGRESS) << i;
    }
    srv.open_gate();
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(poll_until(bs, [&] { return reads[i]->ret != -EINPROGRESS; }));
        EXPECT_EQ(reads[i]->ret, 0);
        EXPECT_EQ(reads[i]->buf, expect(file, reads[i]->off, reads[i]->n));
    }
    EXPECT_EQ(srv.gets(), 2);
    blk_unref(blk);
}

/* ---- a real web server ---- */

/* A transfer's time-out against a real server that fits a loaded machine:
 * there one ranged read (a forked server, a TLS handshake or two, the
 * range itself) may take longer than the driver's default of 5 s. */
constexpr const char *kPeerTimeout = "120";

class LighttpdTest : public CurlTest {
protected:
    testpeer::Peer http, https, wrong_https;
    int http_port = -1, https_port = -1, wrong_port = -1;
    std::vector<uint8_t> raw; /* www/raw.img, an odd length */

    void SetUp() override
    {
        CurlTest::SetUp();
        transfer_timeout = kPeerTimeout;
        TESTPEER_REQUIRE_TOOL("lighttpd");
        TESTPEER_REQUIRE_TOOL("certtool");
        if (!g_file_test("/usr/lib/lighttpd/mod_gnutls.so", G_FILE_TEST_EXISTS)) {
            if (testpeer::under_ci()) {
                FAIL() << "lighttpd's TLS module is missing (scripts/install-deps.sh installs it)";
            }
            GTEST_SKIP() << "lighttpd's TLS module is not installed";
        }
        std::string why;
        ASSERT_TRUE(testcerts::make_pki(path("pki"), &why)) << why;
        g_mkdir_with_parents(path("www/private").c_str(), 0755);
        raw = pattern(3 * 1024 * 1024 + 777, 6);
        ASSERT_TRUE(g_file_set_contents(path("www/raw.img").c_str(), (const char *)raw.data(),
                                        (gssize)raw.size(), nullptr));
        ASSERT_TRUE(curltest::write_text(path("www/empty.img"), ""));
        ASSERT_TRUE(curltest::write_text(path("www/private/secret.img"), "top secret bytes"));
        ASSERT_TRUE(curltest::write_text(path("users"), "alice:open-sesame-42\n"));
        start(http, "http.conf", "", &http_port);
        start(https, "https.conf", path("pki/server"), &https_port);
        start(wrong_https, "wrong.conf", path("pki/other-server"), &wrong_port);
    }

    void start(testpeer::Peer &peer, const std::string &conf, const std::string &certs, int *port)
    {
        std::string why;
        std::string www = path("www"), work = dir, users = path("users");
        ASSERT_TRUE(curltest::start_on_free_port(
            peer, {"lighttpd", "-D", "-f", path(conf)}, path(conf), path(conf + ".log"),
            [&](int p) { return curltest::lighttpd_config(p, www, work, certs, users, http_port); },
            port, &why))
            << why;
    }

    std::string url(const char *scheme, int port, const char *file) const
    {
        return std::string(scheme) + "://localhost:" + std::to_string(port) + "/" + file;
    }
};

/* Random reads at odd offsets and sizes, across read-ahead boundaries, the
 * end of the file and past it, over http and https. */
TEST_F(LighttpdTest, RawReadsMatchTheFile)
{
    curl_set_test_ca_file(path("pki/ca-cert.pem").c_str());
    const struct {
        const char *scheme;
        int port;
    } servers[] = {{"http", http_port}, {"https", https_port}};
    for (const auto &srv : servers) {
        SCOPED_TRACE(srv.scheme);
        std::string msg;
        BlockBackend *blk =
            open_url(url(srv.scheme, srv.port, "raw.img"), {{"readahead", "65536"}}, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        ASSERT_EQ(blk_getlength(blk), (int64_t)ROUND_UP(raw.size(), 512));
        std::mt19937 gen(7);
        for (int i = 0; i < 60; i++) {
            uint64_t off = gen() % (raw.size() + 1000);
            int n = 1 + (int)(gen() % 200000);
            if (off + n > raw.size() + 1000) {
                n = (int)(raw.size() + 1000 - off);
            }
            if (n <= 0 || off >= raw.size() + 512) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << off << "+" << n);
            int ret;
            /* The backend refuses reads past its length: clamp to it. */
            int64_t len = blk_getlength(blk);
            if ((int64_t)(off + n) > len) {
                n = (int)(len - (int64_t)off);
                if (n <= 0) {
                    continue;
                }
            }
            std::vector<uint8_t> got = read(blk, (int64_t)off, n, &ret);
            ASSERT_EQ(ret, n);
            ASSERT_EQ(got, expect(raw, off, (size_t)n));
        }
        /* The tail: the last bytes of the file. */
        int ret;
        EXPECT_EQ(read(blk, (int64_t)raw.size() - 777, 777, &ret),
                  expect(raw, raw.size() - 777, 777));
        EXPECT_EQ(ret, 777);
        blk_unref(blk);
    }
}

/* Reads straight on the protocol node, where the last sector of the file is
 * partial: bytes past the end read as zeroes, and a read that starts past
 * the end needs no transfer. */
TEST_F(LighttpdTest, ReadsPastTheEndAreZeroes)
{
    std::string msg;
    BlockBackend *blk = open_url(url("http", http_port, "raw.img"), {}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    BlockDriverState *bs = blk_bs(blk);
    const uint64_t end = raw.size();
    const struct {
        uint64_t off, n;
    } cases[] = {{end - 100, 512}, {end, 512}, {end + 200, 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        NodeRead r(bs, c.off, c.n);
        r.start();
        ASSERT_TRUE(poll_until(bs, [&] { return r.ret != -EINPROGRESS; }));
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.buf, expect(raw, c.off, c.n));
    }
    blk_unref(blk);
}

TEST_F(LighttpdTest, EmptyFileOpens)
{
    std::string msg;
    BlockBackend *blk = open_url(url("http", http_port, "empty.img"), {}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    EXPECT_EQ(blk_getlength(blk), 0);
    blk_unref(blk);
}

/* A qcow2 image opens over https and reads back equal to the local copy. */
TEST_F(LighttpdTest, Qcow2OverHttps)
{
    const BlockDriver *qcow2 = bdrv_find_format("qcow2");
    ASSERT_NE(qcow2, nullptr);
    const std::string local = path("www/disk.qcow2");
    ASSERT_EQ(testimg::create_image(qcow2, local, "size=4194304,cluster_size=65536"), "");
    const int64_t vsize = 4194304;
    {
        BlockBackend *w = testimg::open_backend(local, "qcow2", BDRV_O_READ_WRITE);
        ASSERT_NE(w, nullptr);
        std::vector<uint8_t> data = pattern(300000, 8);
        ASSERT_EQ(blk_pwrite(w, 12345, data.data(), (int)data.size(), (BdrvRequestFlags)0),
                  (int)data.size());
        ASSERT_EQ(blk_pwrite(w, vsize - 70000, data.data(), 70000, (BdrvRequestFlags)0), 70000);
        blk_unref(w);
    }
    curl_set_test_ca_file(path("pki/ca-cert.pem").c_str());
    YDict *options = ydict_new();
    ydict_put_str(options, "file.driver", "https");
    ydict_put_str(options, "file.timeout", transfer_timeout);
    std::string msg;
    BlockBackend *remote =
        testimg::open_backend(url("https", https_port, "disk.qcow2"), "qcow2", 0, &msg, options);
    ASSERT_NE(remote, nullptr) << msg;
    BlockBackend *mine = testimg::open_backend(local, "qcow2", 0);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(blk_getlength(remote), vsize);
    const int chunk = 262144 + 512;
    for (int64_t off = 0; off < vsize; off += chunk) {
        int n = (int)std::min<int64_t>(chunk, vsize - off);
        int r1, r2;
        std::vector<uint8_t> a = read(remote, off, n, &r1);
        std::vector<uint8_t> b = read(mine, off, n, &r2);
        ASSERT_EQ(r1, n);
        ASSERT_EQ(r2, n);
        ASSERT_EQ(a, b) << "at " << off;
    }
    blk_unref(remote);
    blk_unref(mine);
}

/* Certificates are checked unless the option switches it off. */
TEST_F(LighttpdTest, CertificateChecks)
{
    curl_set_test_ca_file(path("pki/ca-cert.pem").c_str());
    const struct {
        int port;
        const char *sslverify; /* null: default */
        bool opens;
    } cases[] = {
        {https_port, nullptr, true},
        {wrong_port, nullptr, false},
        {wrong_port, "on", false},
        {wrong_port, "off", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << (c.sslverify ? c.sslverify : "-"));
        Opts opts;
        if (c.sslverify) {
            opts.push_back({"sslverify", c.sslverify});
        }
        std::string msg;
        BlockBackend *blk = open_url(url("https", c.port, "raw.img"), opts, &msg);
        EXPECT_EQ(blk != nullptr, c.opens) << msg;
        if (blk) {
            int ret;
            EXPECT_EQ(read(blk, 1000, 1000, &ret), expect(raw, 1000, 1000));
            blk_unref(blk);
        } else {
            EXPECT_EQ(msg.rfind("CURL: Error opening file: ", 0), 0u) << msg;
        }
    }
}

/* Redirects are followed, but one from https does not leave TLS. */
TEST_F(LighttpdTest, Redirects)
{
    curl_set_test_ca_file(path("pki/ca-cert.pem").c_str());
    const struct {
        const char *scheme;
        int port;
        const char *file;
        bool opens;
    } cases[] = {
        {"http", http_port, "moved", true},
        {"http", http_port, "to-http", true},
        {"https", https_port, "moved", true},
        {"https", https_port, "to-http", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scheme << " " << c.file);
        std::string msg;
        BlockBackend *blk = open_url(url(c.scheme, c.port, c.file), {}, &msg);
        EXPECT_EQ(blk != nullptr, c.opens) << msg;
        if (!c.opens) {
            /* Refused for the scheme, not for a missing file. */
            EXPECT_NE(msg.find("\"http\""), std::string::npos) << msg;
        }
        if (blk) {
            int ret;
            EXPECT_EQ(read(blk, 5000, 70000, &ret), expect(raw, 5000, 70000));
            EXPECT_EQ(ret, 70000);
            blk_unref(blk);
        }
    }
}

/* Basic auth with the password from a secret; the password shows neither
 * in the node's names nor in the messages. */
TEST_F(LighttpdTest, CredentialsBySecret)
{
    Secret good("curl-pw-good", "open-sesame-42");
    Secret bad("curl-pw-bad", "open-sesame-43");
    const std::string u = url("http", http_port, "private/secret.img");
    std::string msg;

    EXPECT_EQ(open_url(u, {}, &msg), nullptr);
    EXPECT_NE(msg.find("401"), std::string::npos) << msg;

    EXPECT_EQ(open_url(u, {{"username", "alice"}, {"password-secret", "curl-pw-bad"}}, &msg),
              nullptr);
    EXPECT_NE(msg.find("401"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("open-sesame"), std::string::npos) << msg;

    BlockBackend *blk =
        open_url(u, {{"username", "alice"}, {"password-secret", "curl-pw-good"}}, &msg);
    ASSERT_NE(blk, nullptr) << msg;
    int ret;
    std::vector<uint8_t> got = read(blk, 0, 16, &ret);
    EXPECT_EQ(ret, 16);
    EXPECT_EQ(std::string(got.begin(), got.end()), "top secret bytes");
    BlockDriverState *bs = blk_bs(blk);
    bdrv_refresh_filename(bs);
    EXPECT_EQ(std::string(bs->filename).find("open-sesame"), std::string::npos) << bs->filename;
    EXPECT_EQ(std::string(bs->exact_filename).find("open-sesame"), std::string::npos);
    EXPECT_NE(std::string(bs->filename).find("curl-pw-good"), std::string::npos) << bs->filename;
    blk_unref(blk);
}

/* ---- a real FTP server ---- */

class VsftpdTest : public CurlTest {
protected:
    testpeer::Peer ftp, ftps;
    int ftp_port = -1, ftps_port = -1;
    std::vector<uint8_t> raw;

    void SetUp() override
    {
        CurlTest::SetUp();
        transfer_timeout = kPeerTimeout;
        TESTPEER_REQUIRE_TOOL("vsftpd");
        TESTPEER_REQUIRE_TOOL("certtool");
        std::string why;
        ASSERT_TRUE(testcerts::make_pki(path("pki"), &why)) << why;
        g_mkdir_with_parents(path("ftp").c_str(), 0755);
        g_mkdir_with_parents(path("empty").c_str(), 0755);
        chmod(dir, 0755);
        raw = pattern(2 * 1024 * 1024 + 333, 9);
        ASSERT_TRUE(g_file_set_contents(path("ftp/raw.img").c_str(), (const char *)raw.data(),
                                        (gssize)raw.size(), nullptr));
        chmod(path("ftp/raw.img").c_str(), 0644);
        start(ftp, "ftp.conf", "", &ftp_port);
        start(ftps, "ftps.conf", path("pki/server"), &ftps_port);
    }

    void start(testpeer::Peer &peer, const std::string &conf, const std::string &certs, int *port)
    {
        std::string why;
        std::string root = path("ftp"), empty = path("empty"), log = path(conf + ".xfer");
        ASSERT_TRUE(curltest::start_on_free_port(
            peer, {"vsftpd", path(conf)}, path(conf), path(conf + ".log"),
            [&](int p) { return curltest::vsftpd_config(p, root, empty, log, certs); }, port, &why))
            << why;
    }
};

TEST_F(VsftpdTest, ReadsMatchTheFile)
{
    curl_set_test_ca_file(path("pki/ca-cert.pem").c_str());
    const struct {
        const char *scheme;
        int port;
    } servers[] = {{"ftp", ftp_port}, {"ftps", ftps_port}};
    for (const auto &srv : servers) {
        SCOPED_TRACE(srv.scheme);
        std::string msg;
        BlockBackend *blk = open_url(std::string(srv.scheme) +
                                         "://localhost:" + std::to_string(srv.port) + "/raw.img",
                                     {{"readahead", "65536"}}, &msg);
        ASSERT_NE(blk, nullptr) << msg;
        ASSERT_EQ(blk_getlength(blk), (int64_t)ROUND_UP(raw.size(), 512));
        std::mt19937 gen(11);
        for (int i = 0; i < 20; i++) {
            uint64_t off = gen() % raw.size();
            int n = 1 + (int)(gen() % 150000);
            n = (int)std::min<uint64_t>((uint64_t)n, raw.size() - off);
            SCOPED_TRACE(testing::Message() << off << "+" << n);
            int ret;
            std::vector<uint8_t> got = read(blk, (int64_t)off, n, &ret);
            ASSERT_EQ(ret, n);
            ASSERT_EQ(got, expect(raw, off, (size_t)n));
        }
        blk_unref(blk);
    }
}

} // namespace
