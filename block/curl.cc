/*
 * Read-only URL protocols: "http", "https", "ftp" and "ftps", through
 * libcurl's multi-socket interface driven by the node's event loop.
 *
 * A node keeps up to CURL_NUM_STATES transfer states. Each fetches one byte
 * range of the remote file (the bytes a read asked for plus a read-ahead)
 * into its own buffer; a read is served from a buffer that already holds its
 * bytes, waits on a transfer that is still filling its range, or starts a
 * new ranged transfer. The buffers stay after their transfers finished and
 * serve later reads as a small cache.
 *
 * Thread: everything runs in the node's context. The mutex guards the
 * states, their waiting reads and the multi handle against re-entry from
 * libcurl's callbacks. Coroutines are never woken from inside a libcurl
 * call: a woken reader may start a transfer, and libcurl refuses calls made
 * from its own callbacks. Wakes are queued and run once libcurl returned.
 */
#include "yvor/osdep.h"

#include <curl/curl.h>

#include <mutex>

#include "block/aio.h"
#include "block/block_int.h"
#include "crypto/secret.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/thread.h"
#include "yvor/timer.h"

#define CURL_NUM_STATES      8
#define CURL_NUM_ACB         8
#define CURL_TIMEOUT_MAX     10000
#define CURL_TIMEOUT_DEFAULT 5
#define READ_AHEAD_DEFAULT   (256 * 1024)
#define CURL_ERROR_REPORTS   100

#define CURL_BLOCK_OPT_URL                   "url"
#define CURL_BLOCK_OPT_READAHEAD             "readahead"
#define CURL_BLOCK_OPT_SSLVERIFY             "sslverify"
#define CURL_BLOCK_OPT_TIMEOUT               "timeout"
#define CURL_BLOCK_OPT_COOKIE                "cookie"
#define CURL_BLOCK_OPT_COOKIE_SECRET         "cookie-secret"
#define CURL_BLOCK_OPT_USERNAME              "username"
#define CURL_BLOCK_OPT_PASSWORD_SECRET       "password-secret"
#define CURL_BLOCK_OPT_PROXY_USERNAME        "proxy-username"
#define CURL_BLOCK_OPT_PROXY_PASSWORD_SECRET "proxy-password-secret"

struct BDRVCURLState;

/* One guest read; lives on the reading coroutine's stack. */
typedef struct CURLAIOCB {
    Coroutine *co;
    YVORIOVector *yiov;
    uint64_t offset;
    uint64_t bytes;
    int ret;      /* -EINPROGRESS while pending, then 0 or a negative error */
    size_t start; /* the read's bytes inside the transfer buffer */
    size_t end;
} CURLAIOCB;

/* A socket that libcurl asked us to watch (assigned to it in the multi
 * handle, so that its callbacks find the record again). */
typedef struct CURLSocket {
    struct BDRVCURLState *s;
    int fd;
    struct CURLSocket *next;
} CURLSocket;

typedef struct CURLState {
    struct BDRVCURLState *s;
    CURLAIOCB *acb[CURL_NUM_ACB];
    CURL *curl;
    char *orig_buf;
    uint64_t buf_start;
    size_t buf_off;
    size_t buf_len;
    char range[128];
    char errmsg[CURL_ERROR_SIZE];
    char in_use;
    bool in_multi; /* the easy handle is added to the multi handle */
    /* What the HTTP reply said about its range ("Content-Range"), and
     * whether the body was found to differ from the request. */
    bool have_content_range;
    bool reply_checked;
    uint64_t reply_first;
    uint64_t reply_last;
    const char *reply_fault; /* static text, or null */
} CURLState;

typedef struct BDRVCURLState {
    CURLM *multi;
    YVORTimer timer;
    uint64_t len;
    CURLState states[CURL_NUM_STATES];
    char *url;
    size_t readahead_size;
    bool sslverify;
    uint64_t timeout;
    struct curl_slist *cookie_header; /* "Cookie: <cookie>", or null */
    bool accept_range;
    bool is_http; /* http:// or https:// */
    bool is_tls;  /* https:// or ftps:// */
    AioContext *aio_context;
    YvorMutex mutex;
    CoQueue free_state_waitq;
    char *username;
    char *password;
    char *proxyusername;
    char *proxypassword;
    /* Sockets of the multi handle. libcurl shares connections between easy
     * handles, so a socket belongs to the node, not to one transfer. */
    CURLSocket *sockets;
    /* Coroutines to wake once libcurl returned (under the mutex). Every
     * waiting read sits in one state slot, so there are never more. */
    Coroutine *wakes[CURL_NUM_STATES * CURL_NUM_ACB];
    int nb_wakes;
    int free_wakes; /* released states whose waiter is not woken yet */
} BDRVCURLState;

static YvorOptsList runtime_opts = {
    .name = "curl",
    .desc = {
        {.name = CURL_BLOCK_OPT_URL, .type = YVOR_OPT_STRING, .help = "URL to open"},
        {.name = CURL_BLOCK_OPT_READAHEAD, .type = YVOR_OPT_SIZE, .help = "Readahead size"},
        {.name = CURL_BLOCK_OPT_SSLVERIFY, .type = YVOR_OPT_BOOL,
         .help = "Verify SSL certificate"},
        {.name = CURL_BLOCK_OPT_TIMEOUT, .type = YVOR_OPT_NUMBER, .help = "Curl timeout"},
        {.name = CURL_BLOCK_OPT_COOKIE, .type = YVOR_OPT_STRING,
         .help = "Pass the cookie or list of cookies with each request"},
        {.name = CURL_BLOCK_OPT_COOKIE_SECRET, .type = YVOR_OPT_STRING,
         .help = "ID of secret used as cookie passed with each request"},
        {.name = CURL_BLOCK_OPT_USERNAME, .type = YVOR_OPT_STRING,
         .help = "Username for HTTP auth"},
        {.name = CURL_BLOCK_OPT_PASSWORD_SECRET, .type = YVOR_OPT_STRING,
         .help = "ID of secret used as password for HTTP auth"},
        {.name = CURL_BLOCK_OPT_PROXY_USERNAME, .type = YVOR_OPT_STRING,
         .help = "Username for HTTP proxy auth"},
        {.name = CURL_BLOCK_OPT_PROXY_PASSWORD_SECRET, .type = YVOR_OPT_STRING,
         .help = "ID of secret used as password for HTTP proxy auth"},
        {},
    },
};

/* Transfer errors printed so far by the process (atomic: nodes of several
 * contexts share it). */
static int curl_error_reports;

/* Certificate authorities to trust instead of the system's; tests set it to
 * the throw-away authority of their servers. Null: the system's store. */
static char *curl_ca_file;

void curl_set_test_ca_file(const char *path)
{
    g_free(curl_ca_file);
    curl_ca_file = g_strdup(path);
}

static BDRVCURLState *curl_state(BlockDriverState *bs)
{
    return (BDRVCURLState *)bs->opaque;
}

/* ---- wakes ---- */

static void curl_queue_wake(BDRVCURLState *s, CURLAIOCB *acb, int ret)
{
    acb->ret = ret;
    yvor_assert(s->nb_wakes < (int)G_N_ELEMENTS(s->wakes));
    s->wakes[s->nb_wakes++] = acb->co;
}

/*
 * Wakes the queued readers and the waiters for released states, in order.
 * Called without the mutex and outside libcurl. A woken reader may queue
 * more wakes; the loop takes them too. The running coroutine is never
 * woken: its read record already holds its result.
 */
static void curl_run_wakes(BDRVCURLState *s)
{
    Coroutine *self = yvor_in_coroutine() ? yvor_coroutine_self() : nullptr;
    for (;;) {
        yvor_mutex_lock(&s->mutex);
        Coroutine *co = nullptr;
        bool free_wake = false;
        if (s->nb_wakes > 0) {
            co = s->wakes[0];
            s->nb_wakes--;
            memmove(&s->wakes[0], &s->wakes[1], s->nb_wakes * sizeof(s->wakes[0]));
        } else if (s->free_wakes > 0) {
            s->free_wakes--;
            free_wake = true;
        }
        yvor_mutex_unlock(&s->mutex);
        if (co) {
            if (co != self) {
                aio_co_wake(co);
            }
        } else if (free_wake) {
            if (self) {
                yvor_co_queue_next(&s->free_state_waitq);
            } else {
                yvor_co_enter_next(&s->free_state_waitq);
            }
        } else {
            return;
        }
    }
}

/* ---- libcurl callbacks ---- */

/*
 * FTP and FTPS transfers wait on sockets that carry nothing while libcurl
 * has work to do:
 *  - FTPS: while the data connection's TLS handshake runs, libcurl watches
 *    only that socket, although the control connection must go on (the
 *    server answers the handshake only after the RETR command it has not
 *    sent yet);
 *  - FTP and FTPS: when the passive-mode reply is read together with its
 *    command (a busy host reads late), libcurl has the data connection to
 *    open but watches the control connection, which has nothing more to
 *    say, until a timer of its own (200 ms) runs it.
 * Such a node is run as a whole every CURL_FTP_KICK_MS while a transfer is
 * in flight, so that it never stalls until a time-out.
 */
#define CURL_FTP_KICK_MS 10

static bool curl_needs_kick(BDRVCURLState *s)
{
    if (s->is_http) {
        return false;
    }
    for (int i = 0; i < CURL_NUM_STATES; i++) {
        if (s->states[i].in_multi) {
            return true;
        }
    }
    return false;
}

static int curl_timer_cb(CURLM *, long timeout_ms, void *opaque)
{
    BDRVCURLState *s = (BDRVCURLState *)opaque;
    if (curl_needs_kick(s) && (timeout_ms < 0 || timeout_ms > CURL_FTP_KICK_MS)) {
        timeout_ms = CURL_FTP_KICK_MS;
    }
    if (timeout_ms == -1) {
        timer_del(&s->timer);
    } else {
        int64_t ns = yvor_clock_get_ns(YVOR_CLOCK_REALTIME) + (int64_t)timeout_ms * 1000000;
        timer_mod(&s->timer, ns);
    }
    return 0;
}

static void curl_multi_check_completion(BDRVCURLState *s);

/* Readiness of one socket: libcurl is told which, then finished transfers
 * are collected. Thread: the node's context, outside libcurl. */
static void curl_socket_event(CURLSocket *sock, int ev)
{
    BDRVCURLState *s = sock->s;
    int fd = sock->fd;
    yvor_mutex_lock(&s->mutex);
    if (s->multi) {
        int running;
        /* The call may remove and free sock. */
        curl_multi_socket_action(s->multi, fd, ev, &running);
        curl_multi_check_completion(s);
    }
    yvor_mutex_unlock(&s->mutex);
    curl_run_wakes(s);
}

static void curl_multi_read(void *opaque)
{
    curl_socket_event((CURLSocket *)opaque, CURL_CSELECT_IN);
}

static void curl_multi_do(void *opaque)
{
    curl_socket_event((CURLSocket *)opaque, CURL_CSELECT_OUT);
}

static void curl_multi_timeout_do(void *opaque)
{
    BDRVCURLState *s = (BDRVCURLState *)opaque;
    yvor_mutex_lock(&s->mutex);
    if (s->multi) {
        int running;
        if (curl_needs_kick(s)) {
            /* Runs every transfer of the multi handle, whatever its sockets
             * (the socket interface's own call for it, kept by libcurl). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            curl_multi_socket_all(s->multi, &running);
#pragma GCC diagnostic pop
        } else {
            curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        curl_multi_check_completion(s);
        if (curl_needs_kick(s) && !timer_pending(&s->timer)) {
            curl_timer_cb(s->multi, CURL_FTP_KICK_MS, s);
        }
    }
    yvor_mutex_unlock(&s->mutex);
    curl_run_wakes(s);
}

static void curl_forget_socket(BDRVCURLState *s, CURLSocket *sock)
{
    aio_set_fd_handler(s->aio_context, sock->fd, false, nullptr, nullptr, nullptr, nullptr);
    for (CURLSocket **p = &s->sockets; *p; p = &(*p)->next) {
        if (*p == sock) {
            *p = sock->next;
            break;
        }
    }
    g_free(sock);
}

static int curl_sock_cb(CURL *, curl_socket_t fd, int action, void *userp, void *socketp)
{
    BDRVCURLState *s = (BDRVCURLState *)userp;
    CURLSocket *sock = (CURLSocket *)socketp;

    if (action == CURL_POLL_REMOVE) {
        /* libcurl forgets the assignment of a removed socket itself. */
        if (sock) {
            curl_forget_socket(s, sock);
        }
        return 0;
    }
    if (!sock) {
        sock = g_new0(CURLSocket, 1);
        sock->s = s;
        sock->fd = fd;
        sock->next = s->sockets;
        s->sockets = sock;
        curl_multi_assign(s->multi, fd, sock);
    }
    switch (action) {
    case CURL_POLL_IN:
        aio_set_fd_handler(s->aio_context, fd, false, curl_multi_read, nullptr, nullptr, sock);
        break;
    case CURL_POLL_OUT:
        aio_set_fd_handler(s->aio_context, fd, false, nullptr, curl_multi_do, nullptr, sock);
        break;
    case CURL_POLL_INOUT:
        aio_set_fd_handler(s->aio_context, fd, false, curl_multi_read, curl_multi_do, nullptr,
                           sock);
        break;
    default:
        break;
    }
    return 0;
}

/* Header lines of the size probe: the server must offer byte ranges. */
static size_t curl_header_cb(void *ptr, size_t size, size_t nmemb, void *opaque)
{
    BDRVCURLState *s = (BDRVCURLState *)opaque;
    size_t realsize = size * nmemb;
    static const char accept_ranges[] = "Accept-Ranges: bytes";
    const size_t n = sizeof(accept_ranges) - 1;
    /* Header names are case-insensitive (and lower-case over HTTP/2). */
    if (realsize >= n && g_ascii_strncasecmp((const char *)ptr, accept_ranges, n) == 0) {
        s->accept_range = true;
    }
    return realsize;
}

/* Parses "bytes FIRST-LAST/..." of a Content-Range value. */
static bool curl_parse_content_range(const char *p, const char *end, uint64_t *first,
                                     uint64_t *last)
{
    while (p < end && *p == ' ') {
        p++;
    }
    if (end - p < 6 || g_ascii_strncasecmp(p, "bytes ", 6) != 0) {
        return false;
    }
    p += 6;
    uint64_t v[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        const char *digits = p;
        while (p < end && g_ascii_isdigit(*p)) {
            if (v[i] > (UINT64_MAX - 9) / 10) {
                return false;
            }
            v[i] = v[i] * 10 + (uint64_t)(*p - '0');
            p++;
        }
        if (p == digits || p == end || *p != (i == 0 ? '-' : '/')) {
            return false;
        }
        p++;
    }
    *first = v[0];
    *last = v[1];
    return true;
}

/* Header lines of a ranged transfer over HTTP: remember the range the reply
 * claims. A new status line (a redirect was followed) starts over. */
static size_t curl_transfer_header_cb(void *ptr, size_t size, size_t nmemb, void *opaque)
{
    CURLState *state = (CURLState *)opaque;
    size_t realsize = size * nmemb;
    const char *line = (const char *)ptr;
    static const char name[] = "Content-Range:";
    const size_t n = sizeof(name) - 1;
    if (realsize >= 5 && strncmp(line, "HTTP/", 5) == 0) {
        state->have_content_range = false;
    } else if (realsize >= n && g_ascii_strncasecmp(line, name, n) == 0) {
        state->have_content_range = curl_parse_content_range(
            line + n, line + realsize, &state->reply_first, &state->reply_last);
    }
    return realsize;
}

/*
 * Checks, before the first byte of a body is stored, that the reply is the
 * range that was asked for: over HTTP a 206 whose Content-Range and length
 * match the request. Null when it is; else what is wrong.
 */
static const char *curl_check_reply(CURLState *state)
{
    if (!state->s->is_http) {
        return nullptr;
    }
    long code = 0;
    curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 206) {
        return "the server did not answer with the requested range";
    }
    if (!state->have_content_range || state->reply_first != state->buf_start ||
        state->reply_last != state->buf_start + state->buf_len - 1) {
        return "the server answered with a range other than the requested one";
    }
    curl_off_t cl = -1;
    curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (cl >= 0 && (uint64_t)cl != state->buf_len) {
        return "the server's reply length differs from the requested range";
    }
    return nullptr;
}

/*
 * Body data of a transfer: stored into the state's buffer, then every
 * waiting read that is now covered is completed (its wake queued).
 * Thread: inside libcurl, under the mutex.
 */
static size_t curl_read_cb(void *ptr, size_t size, size_t nmemb, void *opaque)
{
    CURLState *state = (CURLState *)opaque;
    BDRVCURLState *s = state->s;
    size_t realsize = size * nmemb;

    if (!state->orig_buf) {
        return realsize;
    }
    if (!state->reply_checked) {
        state->reply_checked = true;
        state->reply_fault = curl_check_reply(state);
    }
    /* A reply that is not the requested range, or a body longer than it,
     * fails the transfer instead of being stored or dropped. */
    if (!state->reply_fault && realsize > state->buf_len - state->buf_off) {
        state->reply_fault = "the server sent more data than requested";
    }
    if (state->reply_fault) {
        return 0;
    }
    memcpy(state->orig_buf + state->buf_off, ptr, realsize);
    state->buf_off += realsize;

    for (int i = 0; i < CURL_NUM_ACB; i++) {
        CURLAIOCB *acb = state->acb[i];
        if (!acb || acb->end > state->buf_off) {
            continue;
        }
        size_t n = acb->end - acb->start;
        yvor_iovec_from_buf(acb->yiov, 0, state->orig_buf + acb->start, n);
        if (n < acb->bytes) {
            yvor_iovec_memset(acb->yiov, n, 0, acb->bytes - n);
        }
        state->acb[i] = nullptr;
        curl_queue_wake(s, acb, 0);
    }
    return realsize;
}

/* ---- states ---- */

static CURLState *curl_find_state(BDRVCURLState *s)
{
    for (int i = 0; i < CURL_NUM_STATES; i++) {
        if (!s->states[i].in_use) {
            s->states[i].in_use = 1;
            return &s->states[i];
        }
    }
    return nullptr;
}

/* Creates the state's easy handle when it has none. Under the mutex. */
static int curl_init_state(BDRVCURLState *s, CURLState *state)
{
    if (!state->curl) {
        state->curl = curl_easy_init();
        if (!state->curl) {
            return -EIO;
        }
        CURL *c = state->curl;
        /* Redirects from a TLS URL stay on TLS: credentials and cookies
         * are sent again on them. */
        const char *redir = s->is_tls ? "https,ftps" : "http,https,ftp,ftps";
        if (curl_easy_setopt(c, CURLOPT_URL, s->url) ||
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, (long)s->sslverify) ||
            /* The cookie goes as a request header rather than as the
             * cookie option: libcurl sends that one after a redirect to any
             * host, a header only while host and port stay the same. */
            (s->cookie_header && curl_easy_setopt(c, CURLOPT_HTTPHEADER, s->cookie_header)) ||
            curl_easy_setopt(c, CURLOPT_TIMEOUT, (long)s->timeout) ||
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_read_cb) ||
            curl_easy_setopt(c, CURLOPT_WRITEDATA, state) ||
            curl_easy_setopt(c, CURLOPT_PRIVATE, state) ||
            curl_easy_setopt(c, CURLOPT_AUTOREFERER, 1L) ||
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) ||
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) ||
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->errmsg) ||
            curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) ||
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curl_transfer_header_cb) ||
            curl_easy_setopt(c, CURLOPT_HEADERDATA, state) ||
            (s->username && curl_easy_setopt(c, CURLOPT_USERNAME, s->username)) ||
            (s->password && curl_easy_setopt(c, CURLOPT_PASSWORD, s->password)) ||
            (s->proxyusername && curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s->proxyusername)) ||
            (s->proxypassword && curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s->proxypassword)) ||
            /* Only these authorities: the system's directory would also be
             * read (hundreds of certificates parsed at every handshake). */
            (curl_ca_file && (curl_easy_setopt(c, CURLOPT_CAINFO, curl_ca_file) ||
                              curl_easy_setopt(c, CURLOPT_CAPATH, nullptr))) ||
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps") ||
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redir)) {
            curl_easy_cleanup(state->curl);
            state->curl = nullptr;
            return -EIO;
        }
    }
    state->s = s;
    return 0;
}

/* Gives the state back (no read may wait on it) and lets one waiter for a
 * free state go on once the wakes run. Under the mutex. */
static void curl_clean_state(CURLState *state)
{
    BDRVCURLState *s = state->s;
    for (int i = 0; i < CURL_NUM_ACB; i++) {
        yvor_assert(!state->acb[i]);
    }
    if (s->multi && state->in_multi) {
        curl_multi_remove_handle(s->multi, state->curl);
    }
    state->in_multi = false;
    state->in_use = 0;
    s->free_wakes++;
}

/* Finished transfers: reads still waiting on them fail, the states are
 * released. Under the mutex, outside libcurl. */
static void curl_multi_check_completion(BDRVCURLState *s)
{
    CURLMsg *msg;
    int left;
    while ((msg = curl_multi_info_read(s->multi, &left))) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURLcode result = msg->data.result;
        CURLState *state = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char **)&state);
        if (result != CURLE_OK || state->reply_fault) {
            int n = __atomic_fetch_add(&curl_error_reports, 1, __ATOMIC_RELAXED);
            if (n < CURL_ERROR_REPORTS) {
                const char *why = state->reply_fault ? state->reply_fault
                                  : state->errmsg[0] ? state->errmsg
                                                     : curl_easy_strerror(result);
                error_report("curl: %s", why);
                if (n + 1 == CURL_ERROR_REPORTS) {
                    error_report("curl: further errors suppressed");
                }
            }
        }
        /* A transfer that ended before covering a read fails it. */
        for (int i = 0; i < CURL_NUM_ACB; i++) {
            if (state->acb[i]) {
                curl_queue_wake(s, state->acb[i], -EIO);
                state->acb[i] = nullptr;
            }
        }
        curl_clean_state(state);
    }
}

/* ---- attaching ---- */

static void curl_detach_aio_context(BlockDriverState *bs)
{
    BDRVCURLState *s = curl_state(bs);

    yvor_mutex_lock(&s->mutex);
    for (int i = 0; i < CURL_NUM_STATES; i++) {
        CURLState *state = &s->states[i];
        if (state->in_use) {
            curl_clean_state(state);
        }
        if (state->curl) {
            curl_easy_cleanup(state->curl);
            state->curl = nullptr;
        }
        g_free(state->orig_buf);
        state->orig_buf = nullptr;
        state->buf_off = 0;
        state->buf_len = 0;
    }
    /* Nobody waits for a state while the node is drained. */
    s->free_wakes = 0;
    if (s->multi) {
        curl_multi_cleanup(s->multi);
        s->multi = nullptr;
    }
    while (s->sockets) {
        curl_forget_socket(s, s->sockets);
    }
    yvor_mutex_unlock(&s->mutex);

    timer_del(&s->timer);
}

static void curl_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    BDRVCURLState *s = curl_state(bs);

    s->aio_context = new_context;
    aio_timer_init(new_context, &s->timer, YVOR_CLOCK_REALTIME, TIMER_SCALE_NS,
                   curl_multi_timeout_do, s);
    yvor_assert(!s->multi);
    s->multi = curl_multi_init();
    yvor_assert(s->multi);
    curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, curl_sock_cb);
    curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, s);
    curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, curl_timer_cb);
    curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, s);
}

/* ---- opening ---- */

static void curl_parse_filename(const char *filename, YDict *options, Error **)
{
    ydict_put_str(options, CURL_BLOCK_OPT_URL, filename);
}

/* Looks a secret up into *dst when id is set; false with errp set when the
 * lookup fails. */
static bool curl_secret(const char *id, char **dst, Error **errp)
{
    if (!id) {
        return true;
    }
    *dst = ycrypto_secret_lookup_as_utf8(id, errp);
    return *dst != nullptr;
}

/* True when the URL carries a password of its own. */
static bool curl_url_has_password(const char *url)
{
    CURLU *u = curl_url();
    char *pw = nullptr;
    bool has = false;
    if (u && curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK) {
        has = pw != nullptr;
    }
    curl_free(pw);
    curl_url_cleanup(u);
    return has;
}

static std::once_flag curl_global_once;
static CURLcode curl_global_result;

static void curl_free_strings(BDRVCURLState *s)
{
    curl_slist_free_all(s->cookie_header);
    s->cookie_header = nullptr;
    g_free(s->url);
    g_free(s->username);
    g_free(s->password);
    g_free(s->proxyusername);
    g_free(s->proxypassword);
    s->url = s->username = s->password = nullptr;
    s->proxyusername = s->proxypassword = nullptr;
}

static int curl_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVCURLState *s = curl_state(bs);
    CURLState *state = nullptr;
    YvorOpts *opts = nullptr;
    Error *local_err = nullptr;
    const char *file, *cookie, *cookie_secret, *secretid;
    const char *protocol = bs->drv->protocol_name;
    size_t plen = strlen(protocol);
    uint64_t readahead;

    if (flags & BDRV_O_READ_WRITE) {
        error_setg(errp, "curl block device does not support writes");
        return -EROFS;
    }

    std::call_once(curl_global_once,
                   [] { curl_global_result = curl_global_init(CURL_GLOBAL_ALL); });
    if (curl_global_result != CURLE_OK) {
        error_setg(errp, "libcurl initialization failed with %d", (int)curl_global_result);
        return -EIO;
    }

    yvor_mutex_init(&s->mutex);
    opts = yvor_opts_create(&runtime_opts, nullptr, 0, &error_abort);
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto out_noclean;
    }

    readahead = yvor_opt_get_size(opts, CURL_BLOCK_OPT_READAHEAD, READ_AHEAD_DEFAULT);
    if (readahead % BDRV_SECTOR_SIZE != 0 || readahead > SIZE_MAX) {
        error_setg(errp, "HTTP_READAHEAD_SIZE %zd is not a multiple of 512", (ssize_t)readahead);
        goto out_noclean;
    }
    s->readahead_size = (size_t)readahead;

    s->timeout = yvor_opt_get_number(opts, CURL_BLOCK_OPT_TIMEOUT, CURL_TIMEOUT_DEFAULT);
    if (s->timeout > CURL_TIMEOUT_MAX) {
        error_setg(errp, "timeout parameter is too large or negative");
        goto out_noclean;
    }

    s->sslverify = yvor_opt_get_bool(opts, CURL_BLOCK_OPT_SSLVERIFY, true);

    cookie = yvor_opt_get(opts, CURL_BLOCK_OPT_COOKIE);
    cookie_secret = yvor_opt_get(opts, CURL_BLOCK_OPT_COOKIE_SECRET);
    if (cookie && cookie_secret) {
        error_setg(errp, "curl driver cannot handle both cookie and cookie secret");
        goto out_noclean;
    }
    {
        g_autofree char *secret_cookie = nullptr;
        if (cookie_secret) {
            if (!curl_secret(cookie_secret, &secret_cookie, errp)) {
                goto out_noclean;
            }
            cookie = secret_cookie;
        }
        if (cookie) {
            g_autofree char *line = g_strdup_printf("Cookie: %s", cookie);
            s->cookie_header = curl_slist_append(nullptr, line);
            if (!s->cookie_header) {
                error_setg(errp, "curl driver cannot store the cookie");
                goto out_noclean;
            }
        }
    }

    file = yvor_opt_get(opts, CURL_BLOCK_OPT_URL);
    if (!file) {
        error_setg(errp, "curl block driver requires an 'url' option");
        goto out_noclean;
    }
    /* Passwords come only from secrets: one inside the URL would show in
     * the node's name and in messages. */
    if (curl_url_has_password(file)) {
        error_setg(errp, "curl driver does not accept a password inside the URL; "
                         "give it by secret id with 'password-secret'");
        goto out_noclean;
    }
    if (strncmp(file, protocol, plen) != 0 || strncmp(file + plen, "://", 3) != 0) {
        error_setg(errp, "%s curl driver cannot handle the URL '%s' (does not start with '%s://')",
                   protocol, file, protocol);
        goto out_noclean;
    }
    s->is_http = g_ascii_strncasecmp(file, "http://", 7) == 0 ||
                 g_ascii_strncasecmp(file, "https://", 8) == 0;
    s->is_tls = g_ascii_strncasecmp(file, "https://", 8) == 0 ||
                g_ascii_strncasecmp(file, "ftps://", 7) == 0;

    s->username = g_strdup(yvor_opt_get(opts, CURL_BLOCK_OPT_USERNAME));
    secretid = yvor_opt_get(opts, CURL_BLOCK_OPT_PASSWORD_SECRET);
    if (!curl_secret(secretid, &s->password, errp)) {
        goto out_noclean;
    }
    s->proxyusername = g_strdup(yvor_opt_get(opts, CURL_BLOCK_OPT_PROXY_USERNAME));
    secretid = yvor_opt_get(opts, CURL_BLOCK_OPT_PROXY_PASSWORD_SECRET);
    if (!curl_secret(secretid, &s->proxypassword, errp)) {
        goto out_noclean;
    }

    yvor_co_queue_init(&s->free_state_waitq);
    s->aio_context = bdrv_get_aio_context(bs);
    s->url = g_strdup(file);

    /* The size probe: a header-only request on one state. */
    yvor_mutex_lock(&s->mutex);
    state = curl_find_state(s);
    yvor_mutex_unlock(&s->mutex);
    if (!state || curl_init_state(s, state) < 0) {
        if (state) {
            snprintf(state->errmsg, sizeof(state->errmsg), "cannot create a transfer");
        }
        goto out;
    }
    {
        s->accept_range = false;
        curl_off_t cl = -1;
        if (curl_easy_setopt(state->curl, CURLOPT_NOBODY, 1L) ||
            curl_easy_setopt(state->curl, CURLOPT_HEADERFUNCTION, curl_header_cb) ||
            curl_easy_setopt(state->curl, CURLOPT_HEADERDATA, s) ||
            curl_easy_perform(state->curl) ||
            curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl)) {
            goto out;
        }
        if (cl < 0) {
            pstrcpy(state->errmsg, CURL_ERROR_SIZE, "Server didn't report file size.");
            goto out;
        }
        /* The block layer rounds the length up to whole sectors. */
        if ((uint64_t)cl > (uint64_t)INT64_MAX - BDRV_SECTOR_SIZE) {
            pstrcpy(state->errmsg, CURL_ERROR_SIZE,
                    "Server reported a file size that is too large.");
            goto out;
        }
        s->len = (uint64_t)cl;
        if (s->is_http && !s->accept_range) {
            pstrcpy(state->errmsg, CURL_ERROR_SIZE,
                    "Server does not support 'range' (byte ranges).");
            goto out;
        }
    }

    yvor_mutex_lock(&s->mutex);
    curl_clean_state(state);
    s->free_wakes = 0;
    yvor_mutex_unlock(&s->mutex);
    curl_easy_cleanup(state->curl);
    state->curl = nullptr;

    curl_attach_aio_context(bs, bdrv_get_aio_context(bs));
    yvor_opts_del(opts);
    return 0;

out:
    error_setg(errp, "CURL: Error opening file: %s", state ? state->errmsg : "");
    if (state) {
        if (state->curl) {
            curl_easy_cleanup(state->curl);
            state->curl = nullptr;
        }
        state->in_use = 0;
    }
out_noclean:
    yvor_mutex_destroy(&s->mutex);
    curl_free_strings(s);
    yvor_opts_del(opts);
    return -EINVAL;
}

/* ---- reading ---- */

/*
 * Serves the read from a buffer that holds its bytes, or puts it into a
 * free slot of a transfer still filling its range. True when done either
 * way. Under the mutex; the read starts before the file's end.
 */
static bool curl_find_buf(BDRVCURLState *s, CURLAIOCB *acb)
{
    uint64_t offset = acb->offset;
    uint64_t end = offset + acb->bytes;
    uint64_t clamped_end = MIN(end, s->len);
    uint64_t clamped_len = clamped_end - offset;

    for (int i = 0; i < CURL_NUM_STATES; i++) {
        CURLState *state = &s->states[i];
        uint64_t buf_end = state->buf_start + state->buf_off;
        uint64_t buf_fend = state->buf_start + state->buf_len;

        if (!state->orig_buf || !state->buf_off) {
            continue;
        }
        if (offset >= state->buf_start && offset <= buf_end && clamped_end >= state->buf_start &&
            clamped_end <= buf_end) {
            size_t start = (size_t)(offset - state->buf_start);
            yvor_iovec_from_buf(acb->yiov, 0, state->orig_buf + start, clamped_len);
            if (clamped_len < acb->bytes) {
                yvor_iovec_memset(acb->yiov, clamped_len, 0, acb->bytes - clamped_len);
            }
            acb->ret = 0;
            return true;
        }
        if (state->in_use && offset >= state->buf_start && offset <= buf_fend &&
            clamped_end >= state->buf_start && clamped_end <= buf_fend) {
            for (int j = 0; j < CURL_NUM_ACB; j++) {
                if (!state->acb[j]) {
                    acb->start = (size_t)(offset - state->buf_start);
                    acb->end = acb->start + clamped_len;
                    state->acb[j] = acb;
                    return true;
                }
            }
        }
    }
    return false;
}

/* Starts a ranged transfer for the read on a free state. Under the mutex
 * (released while waiting for a state). */
static void coroutine_fn curl_setup_preadv(BlockDriverState *bs, CURLAIOCB *acb)
{
    BDRVCURLState *s = curl_state(bs);
    CURLState *state;
    int running;

    if (curl_find_buf(s, acb)) {
        return;
    }
    while (!(state = curl_find_state(s))) {
        yvor_co_queue_wait(&s->free_state_waitq, &s->mutex);
        /* Another read may have started the range meanwhile. */
        if (curl_find_buf(s, acb)) {
            return;
        }
    }
    if (curl_init_state(s, state) < 0) {
        curl_clean_state(state);
        acb->ret = -EIO;
        return;
    }

    acb->start = 0;
    acb->end = (size_t)MIN(acb->bytes, s->len - acb->offset);

    state->buf_off = 0;
    g_free(state->orig_buf);
    state->buf_start = acb->offset;
    uint64_t want = (uint64_t)acb->end + s->readahead_size;
    if (want < s->readahead_size) {
        want = UINT64_MAX; /* a read-ahead near the top of the range wraps */
    }
    state->buf_len = (size_t)MIN(want, s->len - acb->offset);
    state->orig_buf = (char *)g_try_malloc(state->buf_len);
    state->have_content_range = false;
    state->reply_checked = false;
    state->reply_fault = nullptr;
    state->errmsg[0] = '\0';
    if (state->buf_len && !state->orig_buf) {
        curl_clean_state(state);
        acb->ret = -ENOMEM;
        return;
    }
    state->acb[0] = acb;

    snprintf(state->range, sizeof(state->range), "%" PRIu64 "-%" PRIu64, acb->offset,
             acb->offset + state->buf_len - 1);
    if (curl_easy_setopt(state->curl, CURLOPT_RANGE, state->range) ||
        curl_multi_add_handle(s->multi, state->curl) != CURLM_OK) {
        state->acb[0] = nullptr;
        curl_clean_state(state);
        acb->ret = -EIO;
        return;
    }
    state->in_multi = true;
    curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    curl_multi_check_completion(s);
}

static int coroutine_fn curl_co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                       YVORIOVector *yiov, int)
{
    BDRVCURLState *s = curl_state(bs);

    /* Reads at or past the end (the last partial sector of a length that
     * is not a multiple of 512) are zeroes and need no transfer. */
    if (offset >= s->len) {
        yvor_iovec_memset(yiov, 0, 0, bytes);
        return 0;
    }

    CURLAIOCB acb = {
        .co = yvor_coroutine_self(),
        .yiov = yiov,
        .offset = offset,
        .bytes = bytes,
        .ret = -EINPROGRESS,
        .start = 0,
        .end = 0,
    };

    yvor_mutex_lock(&s->mutex);
    curl_setup_preadv(bs, &acb);
    yvor_mutex_unlock(&s->mutex);
    curl_run_wakes(s);

    while (acb.ret == -EINPROGRESS) {
        yvor_coroutine_yield();
    }
    return acb.ret;
}

/* ---- closing and the tables ---- */

static void curl_close(BlockDriverState *bs)
{
    BDRVCURLState *s = curl_state(bs);

    curl_detach_aio_context(bs);
    yvor_mutex_destroy(&s->mutex);
    curl_free_strings(s);
}

static int64_t curl_getlength(BlockDriverState *bs)
{
    return (int64_t)curl_state(bs)->len;
}

/* A node's name is shown and stored (in logs, in the backing file names of
 * images made over it): a cookie given in the clear stays out of it, as a
 * password does; the id of a cookie secret may stand in it. Otherwise the
 * name is the URL alone, or every option as a "json:" name. */
static void curl_refresh_filename(BlockDriverState *bs, YDict *opts)
{
    ydict_del(opts, CURL_BLOCK_OPT_COOKIE);
    const char *url = ydict_get_try_str(opts, CURL_BLOCK_OPT_URL);
    if (url && ydict_size(opts) == 1) {
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), url);
    }
    ydict_put_str(opts, "driver", bs->drv->format_name);
    yobject_incref(opts);
    bs->full_open_options = opts;
}

/* The four drivers differ only in their name, which is also the protocol
 * prefix they claim. */
constexpr BlockDriver curl_driver(const char *name)
{
    return BlockDriver{
        .format_name = name,
        .instance_size = sizeof(BDRVCURLState),
        .bdrv_parse_filename = curl_parse_filename,
        .bdrv_file_open = curl_open,
        .bdrv_close = curl_close,
        .bdrv_refresh_filename = curl_refresh_filename,
        .bdrv_co_preadv = curl_co_preadv,
        .protocol_name = name,
        .bdrv_getlength = curl_getlength,
        .bdrv_detach_aio_context = curl_detach_aio_context,
        .bdrv_attach_aio_context = curl_attach_aio_context,
    };
}

constinit const BlockDriver bdrv_http = curl_driver("http");
constinit const BlockDriver bdrv_https = curl_driver("https");
constinit const BlockDriver bdrv_ftp = curl_driver("ftp");
constinit const BlockDriver bdrv_ftps = curl_driver("ftps");

void curl_block_init(void)
{
    bdrv_register(&bdrv_http);
    bdrv_register(&bdrv_https);
    bdrv_register(&bdrv_ftp);
    bdrv_register(&bdrv_ftps);
}
