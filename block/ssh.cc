/*
 * ssh protocol driver: one remote file read and written over SFTP.
 *
 * A node owns one TCP connection and one SSH session with one SFTP file
 * handle on it. The session is blocking while it connects and while a file
 * grows; otherwise it is non-blocking, and an operation that would block
 * parks its coroutine on the socket until libssh2's direction is ready.
 *
 * Thread and coroutine rules: everything runs in the node's context. `lock`
 * keeps one operation at a time on the session; the others wait on it.
 * `offset` mirrors the handle's position and is -1 when unknown (after a
 * failed transfer or a growth), which forces the next positioning.
 */
#include "yvor/osdep.h"

#include <pwd.h>

#include <cinttypes>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "block/block_int.h"
#include "block/yobject-util.h"
#include "win32/winsock2.h"
#include "yapi/util.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yapi-visit-sockets.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/ymp/ydict.h"
#include "yvor/coroutine.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/scope.h"
#include "yvor/sockets.h"
#include "yvor/uri.h"

/* SSH disconnect reason "by application". */
#define SSH_DISCONNECT_BY_APPLICATION 11

/* Bound on the blocking close of a session, so that a silent server cannot
 * hold the closing of a node forever. */
#define SSH_CLOSE_TIMEOUT_MS 10000

/* ---- records ---- */

typedef struct BDRVSSHState {
    CoMutex lock; /* one operation at a time on the session */
    int sock;     /* -1 when none */
    LIBSSH2_SESSION *session;
    LIBSSH2_SFTP *sftp;
    LIBSSH2_SFTP_HANDLE *sftp_handle;
    int64_t offset;                /* handle position; -1 when unknown */
    bool offset_op_read;           /* the last positioning was for a read */
    LIBSSH2_SFTP_ATTRIBUTES attrs; /* read at open, kept up to date by writes */
    InetSocketAddress *inet;       /* owned */
    bool unsafe_flush_warning;     /* the missing-fsync warning was printed */
} BDRVSSHState;

/* The node and the coroutine to wake when the socket is ready. */
typedef struct BDRVSSHRestart {
    BlockDriverState *bs;
    Coroutine *co;
} BDRVSSHRestart;

static BDRVSSHState *ssh_state(BlockDriverState *bs)
{
    return static_cast<BDRVSSHState *>(bs->opaque);
}

static void ssh_state_init(BDRVSSHState *s)
{
    memset(s, 0, sizeof(*s));
    s->sock = -1;
    s->offset = -1;
    yvor_co_mutex_init(&s->lock);
}

/* Closes the handle, SFTP and the session, each when present; the session
 * is disconnected with WHY as the reason told to the server. */
static void ssh_session_close(BDRVSSHState *s, const char *why)
{
    if (s->sftp_handle) {
        libssh2_sftp_close(s->sftp_handle);
        s->sftp_handle = nullptr;
    }
    if (s->sftp) {
        libssh2_sftp_shutdown(s->sftp);
        s->sftp = nullptr;
    }
    if (s->session) {
        libssh2_session_disconnect_ex(s->session, SSH_DISCONNECT_BY_APPLICATION, why, "");
        libssh2_session_free(s->session);
        s->session = nullptr;
    }
}

/* Closes the handle, SFTP and the session (each when present), the socket
 * when open, and frees the server address. */
static void ssh_state_free(BDRVSSHState *s)
{
    if (s->session) {
        /* A non-blocking close would leave the handle and the SFTP channel
         * half closed (and their memory held); close them blocking, with a
         * bound. */
        libssh2_session_set_timeout(s->session, SSH_CLOSE_TIMEOUT_MS);
        libssh2_session_set_blocking(s->session, 1);
    }
    ssh_session_close(s, "from yvor ssh client: user closed the connection");
    if (s->sock >= 0) {
        closesocket(s->sock);
        s->sock = -1;
    }
    yapi_free_InetSocketAddress(s->inet);
    s->inet = nullptr;
}

/* ---- error helpers ---- */

/* The message, followed by libssh2's last error when a session exists. */
static void G_GNUC_PRINTF(3, 4)
    session_error_setg(Error **errp, BDRVSSHState *s, const char *fs, ...)
{
    va_list args;
    va_start(args, fs);
    char *msg = g_strdup_vprintf(fs, args);
    va_end(args);

    if (s->session) {
        char *ssh_err = nullptr;
        int ssh_err_code = libssh2_session_last_error(s->session, &ssh_err, nullptr, 0);
        error_setg(errp, "%s: %s (libssh2 error code: %d)", msg, ssh_err ? ssh_err : "",
                   ssh_err_code);
    } else {
        error_setg(errp, "%s", msg);
    }
    g_free(msg);
}

/* The message, followed by libssh2's and SFTP's last errors when an SFTP
 * session exists. */
static void G_GNUC_PRINTF(3, 4) sftp_error_setg(Error **errp, BDRVSSHState *s, const char *fs, ...)
{
    va_list args;
    va_start(args, fs);
    char *msg = g_strdup_vprintf(fs, args);
    va_end(args);

    if (s->sftp) {
        char *ssh_err = nullptr;
        int ssh_err_code = libssh2_session_last_error(s->session, &ssh_err, nullptr, 0);
        unsigned long sftp_err_code = libssh2_sftp_last_error(s->sftp);
        error_setg(errp, "%s: %s (libssh2 error code: %d, sftp error code: %lu)", msg,
                   ssh_err ? ssh_err : "", ssh_err_code, sftp_err_code);
    } else {
        error_setg(errp, "%s", msg);
    }
    g_free(msg);
}

/* Prints the message and, when an SFTP session exists, libssh2's and SFTP's
 * last errors to standard error. */
static void G_GNUC_PRINTF(2, 3) sftp_error_report(BDRVSSHState *s, const char *fs, ...)
{
    va_list args;
    va_start(args, fs);
    char *msg = g_strdup_vprintf(fs, args);
    va_end(args);

    if (s->sftp) {
        char *ssh_err = nullptr;
        int ssh_err_code = libssh2_session_last_error(s->session, &ssh_err, nullptr, 0);
        unsigned long sftp_err_code = libssh2_sftp_last_error(s->sftp);
        error_report("%s: %s (libssh2 error code: %d, sftp error code: %lu)", msg,
                     ssh_err ? ssh_err : "", ssh_err_code, sftp_err_code);
    } else {
        error_report("%s", msg);
    }
    g_free(msg);
}

/* ---- file names and options ---- */

/*
 * ssh://[user@]host[:port]/path[?host_key_check=...] into "user",
 * "server.host", "server.port", "path" and "host_key_check". A text that is
 * not a URI fails with -EINVAL and no message.
 */
static int parse_uri(const char *filename, YDict *options, Error **errp)
{
    URI *uri = uri_parse(filename);
    if (!uri) {
        return -EINVAL;
    }
    auto free_uri = yvor_scope_exit([uri] { uri_free(uri); });

    if (g_strcmp0(uri->scheme, "ssh") != 0) {
        error_setg(errp, "URI scheme must be 'ssh'");
        return -EINVAL;
    }
    if (!uri->server || !*uri->server) {
        error_setg(errp, "missing hostname in URI");
        return -EINVAL;
    }
    if (!uri->path || !*uri->path) {
        error_setg(errp, "missing remote path in URI");
        return -EINVAL;
    }
    QueryParams *qp = query_params_parse(uri->query);
    if (!qp) {
        error_setg(errp, "could not parse query parameters");
        return -EINVAL;
    }
    auto free_qp = yvor_scope_exit([qp] { query_params_free(qp); });

    if (uri->user && *uri->user) {
        ydict_put_str(options, "user", uri->user);
    }
    ydict_put_str(options, "server.host", uri->server);
    char port[16];
    snprintf(port, sizeof(port), "%d", uri->port ? uri->port : 22);
    ydict_put_str(options, "server.port", port);
    ydict_put_str(options, "path", uri->path);

    for (int i = 0; i < qp->n; i++) {
        if (strcmp(qp->p[i].name, "host_key_check") == 0) {
            /* A parameter without "=" is an empty setting, refused later. */
            ydict_put_str(options, "host_key_check", qp->p[i].value ? qp->p[i].value : "");
        }
    }
    return 0;
}

static void ssh_parse_filename(const char *filename, YDict *options, Error **errp)
{
    static const char *const reserved[] = {"host", "port", "path", "user", "host_key_check"};
    for (const char *key : reserved) {
        if (ydict_haskey(options, key)) {
            error_setg(errp, "Option '%s' cannot be used with a file name", key);
            return;
        }
    }
    for (const YDictEntry *e = ydict_first(options); e; e = ydict_next(options, e)) {
        if (strstart(ydict_entry_key(e), "server.", nullptr)) {
            error_setg(errp, "Option '%s' cannot be used with a file name", ydict_entry_key(e));
            return;
        }
    }
    parse_uri(filename, options, errp);
}

static YvorOptsList ssh_runtime_opts = {
    .name = "ssh",
    .desc =
        {
            {.name = "host", .type = YVOR_OPT_STRING, .help = "Host to connect to"},
            {.name = "port", .type = YVOR_OPT_NUMBER, .help = "Port to connect to"},
            {.name = "host_key_check",
             .type = YVOR_OPT_STRING,
             .help = "Defines how and what to check the host key against"},
            {},
        },
};

/* The legacy "host", "port" and "host_key_check" as their structured keys. */
static bool ssh_process_legacy_options(YDict *output_opts, YvorOpts *legacy_opts, Error **errp)
{
    const char *host = yvor_opt_get(legacy_opts, "host");
    const char *port = yvor_opt_get(legacy_opts, "port");
    const char *host_key_check = yvor_opt_get(legacy_opts, "host_key_check");

    if (!host && port) {
        error_setg(errp, "port may not be used without host");
        return false;
    }
    if (host) {
        ydict_put_str(output_opts, "server.host", host);
        ydict_put_str(output_opts, "server.port", port ? port : "22");
    }
    if (host_key_check) {
        const char *rest = nullptr;
        if (strcmp(host_key_check, "no") == 0) {
            ydict_put_str(output_opts, "host-key-check.mode", "none");
        } else if (strstart(host_key_check, "md5:", &rest)) {
            ydict_put_str(output_opts, "host-key-check.mode", "hash");
            ydict_put_str(output_opts, "host-key-check.type", "md5");
            ydict_put_str(output_opts, "host-key-check.hash", rest);
        } else if (strstart(host_key_check, "sha1:", &rest)) {
            ydict_put_str(output_opts, "host-key-check.mode", "hash");
            ydict_put_str(output_opts, "host-key-check.type", "sha1");
            ydict_put_str(output_opts, "host-key-check.hash", rest);
        } else if (strcmp(host_key_check, "yes") == 0) {
            ydict_put_str(output_opts, "host-key-check.mode", "known_hosts");
        } else {
            error_setg(errp, "unknown host_key_check setting (%s)", host_key_check);
            return false;
        }
    }
    return true;
}

/* The options record from OPTIONS; on success every key is taken out of
 * OPTIONS. Caller frees the record. */
static BlockdevOptionsSsh *ssh_parse_options(YDict *options, Error **errp)
{
    Error *local_err = nullptr;
    YvorOpts *opts = yvor_opts_create(&ssh_runtime_opts, nullptr, 0, &error_abort);
    auto del_opts = yvor_scope_exit([opts] { yvor_opts_del(opts); });

    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    if (!ssh_process_legacy_options(options, opts, errp)) {
        return nullptr;
    }

    YObject *crumpled = ydict_crumple(options, errp);
    if (!crumpled) {
        return nullptr;
    }
    BlockdevOptionsSsh *result = nullptr;
    Visitor *v = yobject_input_visitor_new_keyval(crumpled);
    visit_type_BlockdevOptionsSsh(v, nullptr, &result, &local_err);
    visit_free(v);
    yobject_decref(crumpled);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }

    /* The visitor took every key. */
    while (const YDictEntry *e = ydict_first(options)) {
        char *key = g_strdup(ydict_entry_key(e));
        ydict_del(options, key);
        g_free(key);
    }
    return result;
}

/* ---- host keys ---- */

static int hex2decimal(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return 10 + (ch - 'a');
    }
    if (ch >= 'A' && ch <= 'F') {
        return 10 + (ch - 'A');
    }
    return -1;
}

/*
 * True when TEXT spells exactly the LEN bytes of FINGERPRINT: two hex digits
 * per byte (either case), any number of ':' before each byte, nothing after
 * the last. A shorter or longer text never matches, and the bytes are
 * compared without an early exit.
 */
static bool fingerprint_matches(const uint8_t *fingerprint, size_t len, const char *text)
{
    const char *p = text;
    unsigned diff = 0;
    for (size_t i = 0; i < len; i++) {
        while (*p == ':') {
            p++;
        }
        int hi = hex2decimal(p[0]);
        if (hi < 0) {
            return false;
        }
        int lo = hex2decimal(p[1]);
        if (lo < 0) {
            return false;
        }
        diff |= (unsigned)(((hi << 4) | lo) ^ fingerprint[i]);
        p += 2;
    }
    return *p == '\0' && diff == 0;
}

static int check_host_key_hash(BDRVSSHState *s, const char *hash, int hash_type,
                               size_t fingerprint_len, Error **errp)
{
    const char *fingerprint = libssh2_hostkey_hash(s->session, hash_type);
    if (!fingerprint) {
        session_error_setg(errp, s, "failed to read remote host key");
        return -EINVAL;
    }
    if (!fingerprint_matches(reinterpret_cast<const uint8_t *>(fingerprint), fingerprint_len,
                             hash)) {
        error_setg(errp, "remote host key does not match host_key_check '%s'", hash);
        return -EPERM;
    }
    return 0;
}

static int check_host_key_knownhosts(BDRVSSHState *s, const char *host, int port, Error **errp)
{
    size_t len = 0;
    int type = 0;
    const char *hostkey = libssh2_session_hostkey(s->session, &len, &type);
    if (!hostkey) {
        session_error_setg(errp, s, "failed to read remote host key");
        return -EINVAL;
    }

    LIBSSH2_KNOWNHOSTS *knh = libssh2_knownhost_init(s->session);
    if (!knh) {
        session_error_setg(errp, s, "failed to initialize known hosts support");
        return -EINVAL;
    }
    auto free_knh = yvor_scope_exit([knh] { libssh2_knownhost_free(knh); });

    const char *home = getenv("HOME");
    char *knh_file =
        home ? g_strdup_printf("%s/.ssh/known_hosts", home) : g_strdup("/root/.ssh/known_hosts");
    /* A missing or unreadable file is simply no known host. */
    libssh2_knownhost_readfile(knh, knh_file, LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    g_free(knh_file);

    struct libssh2_knownhost *found = nullptr;
    int r = libssh2_knownhost_checkp(knh, host, port, hostkey, len,
                                     LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW,
                                     &found);
    switch (r) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
        return 0;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        error_setg(errp, "host key does not match the one in known_hosts (found key %s)",
                   found && found->key ? found->key : "");
        return -EINVAL;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        error_setg(errp, "no host key was found in known_hosts");
        return -EINVAL;
    case LIBSSH2_KNOWNHOST_CHECK_FAILURE:
        session_error_setg(errp, s, "failure matching the host key with known_hosts");
        return -EINVAL;
    default:
        session_error_setg(errp, s, "unknown error matching the host key with known_hosts (%d)", r);
        return -EINVAL;
    }
}

/* An absent check means the known-hosts file. */
static int check_host_key(BDRVSSHState *s, const char *host, int port, SshHostKeyCheck *hkc,
                          Error **errp)
{
    SshHostKeyCheckMode mode = hkc ? hkc->mode : SSH_HOST_KEY_CHECK_MODE_KNOWN_HOSTS;

    switch (mode) {
    case SSH_HOST_KEY_CHECK_MODE_NONE:
        return 0;
    case SSH_HOST_KEY_CHECK_MODE_HASH:
        if (hkc->u.hash.type == SSH_HOST_KEY_CHECK_HASH_TYPE_MD5) {
            return check_host_key_hash(s, hkc->u.hash.hash, LIBSSH2_HOSTKEY_HASH_MD5, 16, errp);
        }
        if (hkc->u.hash.type == SSH_HOST_KEY_CHECK_HASH_TYPE_SHA1) {
            return check_host_key_hash(s, hkc->u.hash.hash, LIBSSH2_HOSTKEY_HASH_SHA1, 20, errp);
        }
        break;
    case SSH_HOST_KEY_CHECK_MODE_KNOWN_HOSTS:
        return check_host_key_knownhosts(s, host, port, errp);
    default:
        break;
    }
    yvor_assert(false && "unhandled host key check mode");
    return -EINVAL;
}

/* ---- authentication ---- */

/* True when the comma-separated METHODS list names "publickey" (as a whole
 * name, so that a method merely containing the word does not count). */
static bool methods_have_publickey(const char *methods)
{
    const char *p = methods;
    while (p && *p) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == strlen("publickey") && strncmp(p, "publickey", n) == 0) {
            return true;
        }
        p = end ? end + 1 : nullptr;
    }
    return false;
}

/* Public-key authentication with the identities of the ssh-agent, in the
 * agent's order. */
static int authenticate(BDRVSSHState *s, const char *user, Error **errp)
{
    const char *userauthlist = libssh2_userauth_list(s->session, user, (unsigned int)strlen(user));
    if (!userauthlist || !methods_have_publickey(userauthlist)) {
        error_setg(errp, "remote server does not support \"publickey\" authentication");
        return -EPERM;
    }

    LIBSSH2_AGENT *agent = libssh2_agent_init(s->session);
    if (!agent) {
        session_error_setg(errp, s, "failed to initialize ssh-agent support");
        return -EINVAL;
    }
    auto free_agent = yvor_scope_exit([agent] {
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    });

    if (libssh2_agent_connect(agent)) {
        session_error_setg(errp, s, "failed to connect to ssh-agent");
        return -ECONNREFUSED;
    }
    if (libssh2_agent_list_identities(agent)) {
        session_error_setg(errp, s, "failed requesting identities from ssh-agent");
        return -EINVAL;
    }

    struct libssh2_agent_publickey *identity = nullptr;
    struct libssh2_agent_publickey *prev_identity = nullptr;
    for (;;) {
        int r = libssh2_agent_get_identity(agent, &identity, prev_identity);
        if (r == 1) {
            error_setg(errp, "failed to authenticate using publickey authentication "
                             "and the identities held by your ssh-agent");
            return -EPERM;
        }
        if (r < 0) {
            session_error_setg(errp, s, "failed to obtain identity from ssh-agent");
            return -EINVAL;
        }
        if (libssh2_agent_userauth(agent, user, identity) == 0) {
            return 0;
        }
        prev_identity = identity;
    }
}

/* ---- connecting ---- */

/* The name of the effective user, or null with errno set. Caller frees. */
static char *system_user_name(void)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t buflen = size > 0 ? (size_t)size : 16384;
    char *buf = static_cast<char *>(g_malloc(buflen));
    struct passwd pw;
    struct passwd *result = nullptr;
    int r = getpwuid_r(geteuid(), &pw, buf, buflen, &result);
    char *name = nullptr;
    if (r != 0) {
        errno = r;
    } else if (!result) {
        errno = ENOENT;
    } else {
        name = g_strdup(pw.pw_name);
    }
    g_free(buf);
    return name;
}

/*
 * Connects, checks the host key, authenticates and opens OPTS->path with the
 * SFTP open flags SSH_FLAGS and the creation mode CREAT_MODE. The state takes
 * the server address out of OPTS. On a failure before the attributes are read
 * the handle, SFTP and the session are closed (the socket stays for the
 * caller).
 */
static int connect_to_ssh(BDRVSSHState *s, BlockdevOptionsSsh *opts, int ssh_flags, int creat_mode,
                          Error **errp)
{
    int ret;
    long port = 0;
    char *user = nullptr;
    auto free_user = yvor_scope_exit([&user] { g_free(user); });

    if (opts->has_user) {
        user = g_strdup(opts->user);
    } else {
        user = system_user_name();
        if (!user) {
            ret = -errno;
            error_setg_errno(errp, errno, "Can't get user name");
            goto err;
        }
    }

    s->inet = opts->server;
    opts->server = nullptr;

    if (yvor_strtol(s->inet->port, nullptr, 10, &port) < 0 || port < 0 || port > 65535) {
        error_setg(errp, "Use only numeric port value");
        ret = -EINVAL;
        goto err;
    }

    s->sock = inet_connect_saddr(s->inet, errp);
    if (s->sock < 0) {
        s->sock = -1;
        ret = -EIO;
        goto err;
    }

    s->session = libssh2_session_init();
    if (!s->session) {
        ret = -EINVAL;
        session_error_setg(errp, s, "failed to initialize libssh2 session");
        goto err;
    }
    if (libssh2_session_handshake(s->session, s->sock) != 0) {
        ret = -EINVAL;
        session_error_setg(errp, s, "failed to establish SSH session");
        goto err;
    }

    ret = check_host_key(s, s->inet->host, (int)port,
                         opts->has_host_key_check ? opts->host_key_check : nullptr, errp);
    if (ret < 0) {
        goto err;
    }

    ret = authenticate(s, user, errp);
    if (ret < 0) {
        goto err;
    }

    s->sftp = libssh2_sftp_init(s->session);
    if (!s->sftp) {
        session_error_setg(errp, s, "failed to initialize sftp handle");
        ret = -EINVAL;
        goto err;
    }

    s->sftp_handle = libssh2_sftp_open(s->sftp, opts->path, (unsigned long)ssh_flags, creat_mode);
    if (!s->sftp_handle) {
        session_error_setg(errp, s, "failed to open remote file '%s'", opts->path);
        ret = -EINVAL;
        goto err;
    }

    if (libssh2_sftp_fstat(s->sftp_handle, &s->attrs) < 0) {
        sftp_error_setg(errp, s, "failed to read file attributes");
        return -EINVAL;
    }
    /* The size comes from the server: it must be a length we can report. */
    if ((s->attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) && s->attrs.filesize > (uint64_t)INT64_MAX) {
        error_setg(errp, "failed to read file attributes");
        return -EINVAL;
    }
    return 0;

err:
    ssh_session_close(s, "from yvor ssh client: error opening connection");
    return ret;
}

static int ssh_file_open(BlockDriverState *bs, YDict *options, int bdrv_flags, Error **errp)
{
    BDRVSSHState *s = ssh_state(bs);
    int ssh_flags = LIBSSH2_FXF_READ;

    ssh_state_init(s);
    if (bdrv_flags & BDRV_O_READ_WRITE) {
        ssh_flags |= LIBSSH2_FXF_WRITE;
    }

    BlockdevOptionsSsh *opts = ssh_parse_options(options, errp);
    if (!opts) {
        return -EINVAL;
    }
    auto free_opts = yvor_scope_exit([opts] { yapi_free_BlockdevOptionsSsh(opts); });

    int ret = connect_to_ssh(s, opts, ssh_flags, 0, errp);
    if (ret < 0) {
        /* The node is not closed after a failed open: release everything
         * here (the attribute read leaves the session open). */
        ssh_state_free(s);
        return ret;
    }

    libssh2_session_set_blocking(s->session, 0);
    return 0;
}

static void ssh_close(BlockDriverState *bs)
{
    ssh_state_free(ssh_state(bs));
}

/* ---- waiting on the socket ---- */

static void restart_coroutine(void *opaque)
{
    BDRVSSHRestart *restart = static_cast<BDRVSSHRestart *>(opaque);
    BlockDriverState *bs = restart->bs;
    BDRVSSHState *s = ssh_state(bs);

    aio_set_fd_handler(bdrv_get_aio_context(bs), s->sock, false, nullptr, nullptr, nullptr,
                       nullptr);
    aio_co_wake(restart->co);
}

/* Parks the coroutine until the socket is ready in the direction the
 * session is blocked on. Coroutine: yields. */
static coroutine_fn void ssh_co_yield(BDRVSSHState *s, BlockDriverState *bs)
{
    BDRVSSHRestart restart = {.bs = bs, .co = yvor_coroutine_self()};
    IOHandler *rd_handler = nullptr;
    IOHandler *wr_handler = nullptr;

    int r = libssh2_session_block_directions(s->session);
    if (r & LIBSSH2_SESSION_BLOCK_INBOUND) {
        rd_handler = restart_coroutine;
    }
    if (r & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
        wr_handler = restart_coroutine;
    }
    if (!rd_handler && !wr_handler) {
        /* No direction named: retry once the socket is writable rather than
         * wait on nothing forever. */
        wr_handler = restart_coroutine;
    }
    aio_set_fd_handler(bdrv_get_aio_context(bs), s->sock, false, rd_handler, wr_handler, nullptr,
                       &restart);
    yvor_coroutine_yield();
}

/* ---- transfers ---- */

#define SSH_SEEK_WRITE 0
#define SSH_SEEK_READ  1
#define SSH_SEEK_FORCE 2

/* Positions the handle at OFFSET for a read or a write, unless it already
 * is there for the same kind of operation (and the seek is not forced). */
static void ssh_seek(BDRVSSHState *s, int64_t offset, int flags)
{
    bool op_read = (flags & SSH_SEEK_READ) != 0;
    bool force = (flags & SSH_SEEK_FORCE) != 0;

    if (force || op_read != s->offset_op_read || offset != s->offset) {
        libssh2_sftp_seek64(s->sftp_handle, (libssh2_uint64_t)offset);
        s->offset = offset;
        s->offset_op_read = op_read;
    }
}

/* Reads SIZE bytes at OFFSET into YIOV; the part past the end of the file
 * reads as zeroes. Coroutine: may yield; the caller holds lock. */
static coroutine_fn int ssh_read(BDRVSSHState *s, BlockDriverState *bs, int64_t offset, size_t size,
                                 YVORIOVector *yiov)
{
    yvor_assert(size <= yiov->size);
    ssh_seek(s, offset, SSH_SEEK_READ);

    size_t got = 0;
    int i = 0;
    size_t in_elem = 0;
    while (got < size) {
        while (in_elem == yiov->iov[i].iov_len) {
            i++;
            in_elem = 0;
        }
        char *buf = static_cast<char *>(yiov->iov[i].iov_base) + in_elem;
        size_t len = MIN(yiov->iov[i].iov_len - in_elem, size - got);

        ssize_t r = libssh2_sftp_read(s->sftp_handle, buf, len);
        if (r == LIBSSH2_ERROR_EAGAIN || r == LIBSSH2_ERROR_TIMEOUT) {
            ssh_co_yield(s, bs);
            continue;
        }
        if (r < 0) {
            sftp_error_report(s, "read failed");
            s->offset = -1;
            return -EIO;
        }
        if (r == 0) {
            /* End of file: the rest reads as zeroes. */
            iov_memset(yiov->iov, (unsigned)yiov->niov, got, 0, size - got);
            return 0;
        }
        /* libssh2 never returns more than asked; a larger count would be
         * its fault, not a reason to run past the buffer. */
        if ((size_t)r > len) {
            s->offset = -1;
            return -EIO;
        }
        got += (size_t)r;
        in_elem += (size_t)r;
        s->offset += r;
    }
    return 0;
}

static coroutine_fn int ssh_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                     YVORIOVector *yiov)
{
    BDRVSSHState *s = ssh_state(bs);

    yvor_co_mutex_lock(&s->lock);
    int ret = ssh_read(s, bs, sector_num * (int64_t)BDRV_SECTOR_SIZE,
                       (size_t)nb_sectors * BDRV_SECTOR_SIZE, yiov);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

/* Writes SIZE bytes of YIOV at OFFSET and raises the recorded file size.
 * Coroutine: may yield; the caller holds lock. */
static coroutine_fn int ssh_write(BDRVSSHState *s, BlockDriverState *bs, int64_t offset,
                                  size_t size, YVORIOVector *yiov)
{
    yvor_assert(size <= yiov->size);
    ssh_seek(s, offset, SSH_SEEK_WRITE);

    size_t written = 0;
    int i = 0;
    size_t in_elem = 0;
    while (written < size) {
        while (in_elem == yiov->iov[i].iov_len) {
            i++;
            in_elem = 0;
        }
        /* After a would-block the same buffer and length go again: libssh2
         * has already queued them. */
        const char *buf = static_cast<const char *>(yiov->iov[i].iov_base) + in_elem;
        size_t len = MIN(yiov->iov[i].iov_len - in_elem, size - written);

        ssize_t r = libssh2_sftp_write(s->sftp_handle, buf, len);
        if (r == LIBSSH2_ERROR_EAGAIN || r == LIBSSH2_ERROR_TIMEOUT) {
            ssh_co_yield(s, bs);
            continue;
        }
        if (r < 0) {
            sftp_error_report(s, "write failed");
            s->offset = -1;
            return -EIO;
        }
        if (r == 0) {
            ssh_seek(s, offset + (int64_t)written, SSH_SEEK_WRITE | SSH_SEEK_FORCE);
            ssh_co_yield(s, bs);
            continue;
        }
        if ((size_t)r > len) {
            s->offset = -1;
            return -EIO;
        }
        written += (size_t)r;
        in_elem += (size_t)r;
        s->offset += r;
        uint64_t end = (uint64_t)offset + written;
        if (end > s->attrs.filesize) {
            s->attrs.filesize = end;
        }
    }
    return 0;
}

static coroutine_fn int ssh_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                      YVORIOVector *yiov)
{
    BDRVSSHState *s = ssh_state(bs);

    yvor_co_mutex_lock(&s->lock);
    int ret = ssh_write(s, bs, sector_num * (int64_t)BDRV_SECTOR_SIZE,
                        (size_t)nb_sectors * BDRV_SECTOR_SIZE, yiov);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

static void unsafe_flush_warning(BDRVSSHState *s, const char *what)
{
    if (!s->unsafe_flush_warning) {
        warn_report("ssh server %s does not support fsync", s->inet->host);
        if (what) {
            error_printf("to support fsync, you need %s\n", what);
        }
        s->unsafe_flush_warning = true;
    }
}

/* Coroutine: may yield; the caller holds lock. */
static coroutine_fn int ssh_flush(BDRVSSHState *s, BlockDriverState *bs)
{
    for (;;) {
        int r = libssh2_sftp_fsync(s->sftp_handle);
        if (r == LIBSSH2_ERROR_EAGAIN || r == LIBSSH2_ERROR_TIMEOUT) {
            ssh_co_yield(s, bs);
            continue;
        }
        if (r == LIBSSH2_ERROR_SFTP_PROTOCOL &&
            libssh2_sftp_last_error(s->sftp) == LIBSSH2_FX_OP_UNSUPPORTED) {
            unsafe_flush_warning(s, "OpenSSH >= 6.3");
            return 0;
        }
        if (r < 0) {
            sftp_error_report(s, "fsync failed");
            return -EIO;
        }
        return 0;
    }
}

static coroutine_fn int ssh_co_flush(BlockDriverState *bs)
{
    BDRVSSHState *s = ssh_state(bs);

    yvor_co_mutex_lock(&s->lock);
    int ret = ssh_flush(s, bs);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

static int64_t ssh_getlength(BlockDriverState *bs)
{
    /* Bounded to INT64_MAX when the attributes were read. */
    return (int64_t)ssh_state(bs)->attrs.filesize;
}

/* Grows the file to NEW_SIZE (above the current size) by writing one zero
 * byte at its last position, with the session blocking meanwhile. */
static int ssh_grow_file(BDRVSSHState *s, int64_t new_size, Error **errp)
{
    const char zero = '\0';

    if (new_size <= 0 || (uint64_t)new_size <= s->attrs.filesize) {
        /* Only ever asked to grow; the current size is the server's. */
        error_setg(errp, "Failed to grow file");
        return -EIO;
    }

    int was_blocking = libssh2_session_get_blocking(s->session);
    libssh2_session_set_blocking(s->session, 1);
    libssh2_sftp_seek64(s->sftp_handle, (libssh2_uint64_t)(new_size - 1));
    ssize_t r = libssh2_sftp_write(s->sftp_handle, &zero, 1);
    libssh2_session_set_blocking(s->session, was_blocking);
    /* The handle has moved: the next transfer must position it again, or it
     * would land at the end of the file. */
    s->offset = -1;

    if (r < 0) {
        sftp_error_setg(errp, s, "Failed to grow file");
        return -EIO;
    }
    s->attrs.filesize = (uint64_t)new_size;
    return 0;
}

static int ssh_truncate(BlockDriverState *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    BDRVSSHState *s = ssh_state(bs);

    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   yapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (offset < 0 || (uint64_t)offset < s->attrs.filesize) {
        error_setg(errp, "ssh driver does not support shrinking files");
        return -ENOTSUP;
    }
    if ((uint64_t)offset == s->attrs.filesize) {
        return 0;
    }
    return ssh_grow_file(s, offset, errp);
}

static int ssh_has_zero_init(BlockDriverState *bs)
{
    BDRVSSHState *s = ssh_state(bs);

    return (s->attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
           (s->attrs.permissions & LIBSSH2_SFTP_S_IFREG);
}

/* ---- creation ---- */

static int coroutine_fn ssh_co_create(BlockdevCreateOptions *options, Error **errp)
{
    yvor_assert(options->driver == BLOCKDEV_DRIVER_SSH);
    BlockdevCreateOptionsSsh *opts = &options->u.ssh;
    BDRVSSHState s;

    if (opts->size > (uint64_t)INT64_MAX) {
        /* Not a length the file could be grown to. */
        error_setg(errp, "Image size too large");
        return -EINVAL;
    }

    ssh_state_init(&s);
    auto free_state = yvor_scope_exit([&s] { ssh_state_free(&s); });

    int ret = connect_to_ssh(
        &s, opts->location,
        LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644, errp);
    if (ret < 0) {
        return ret;
    }
    if (opts->size > 0) {
        ret = ssh_grow_file(&s, (int64_t)opts->size, errp);
    }
    return ret;
}

static int coroutine_fn ssh_co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    BlockdevCreateOptions *create_options = g_new0(BlockdevCreateOptions, 1);
    auto free_record =
        yvor_scope_exit([create_options] { yapi_free_BlockdevCreateOptions(create_options); });
    create_options->driver = BLOCKDEV_DRIVER_SSH;
    BlockdevCreateOptionsSsh *ssh_opts = &create_options->u.ssh;

    uint64_t total_size = yvor_opt_get_size_del(opts, "size", 0);
    if (total_size > (uint64_t)INT64_MAX) {
        /* Rounding up would wrap to an empty file. */
        error_setg(errp, "Image size too large");
        return -EINVAL;
    }
    ssh_opts->size = ROUND_UP(total_size, (uint64_t)BDRV_SECTOR_SIZE);

    YDict *uri_options = ydict_new();
    auto free_dict = yvor_scope_exit([uri_options] { yobject_decref(uri_options); });
    if (parse_uri(filename, uri_options, errp) < 0) {
        return -EINVAL;
    }
    ssh_opts->location = ssh_parse_options(uri_options, errp);
    if (!ssh_opts->location) {
        return -EINVAL;
    }
    return ssh_co_create(create_options, errp);
}

static YvorOptsList ssh_create_opts = {
    .name = "ssh-create-opts",
    .desc =
        {
            {.name = "size", .type = YVOR_OPT_SIZE, .help = "Virtual disk size"},
            {},
        },
};

/* ---- driver table ---- */

static const BlockDriver bdrv_ssh = {
    .format_name = "ssh",
    .instance_size = sizeof(BDRVSSHState),
    .bdrv_parse_filename = ssh_parse_filename,
    .bdrv_file_open = ssh_file_open,
    .bdrv_close = ssh_close,
    .bdrv_co_create = ssh_co_create,
    .bdrv_co_create_opts = ssh_co_create_opts,
    .bdrv_co_readv = ssh_co_readv,
    .bdrv_co_writev = ssh_co_writev,
    .bdrv_co_flush_to_disk = ssh_co_flush,
    .protocol_name = "ssh",
    .bdrv_truncate = ssh_truncate,
    .bdrv_getlength = ssh_getlength,
    .create_opts = &ssh_create_opts,
    .bdrv_has_zero_init = ssh_has_zero_init,
    .list = {},
};

void bdrv_ssh_init(void)
{
    int r = libssh2_init(0);
    if (r) {
        fprintf(stderr, "libssh2 initialization failed, %d\n", r);
        exit(EXIT_FAILURE);
    }
    bdrv_register(&bdrv_ssh);
}
