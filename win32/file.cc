/*
 * Files, drives and devices over POSIX: name translation, the share-mode
 * registry and its cross-process locks, file handles and their transfers
 * (positioned; the overlapped engine is in file-overlapped.cc), drive and
 * device queries.
 */
#include "yvor/osdep.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "win32/hostcall.h"

#include "file_internal.h"
#include "win32_internal.h"

namespace {

/* ---- names ---- */

struct Drive {
    char *root;
    char *device;
    UINT type;
};

std::mutex names_lock;
Drive drives[26];
char *device_dir;

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

bool is_device_prefix(const char *name)
{
    return is_sep(name[0]) && is_sep(name[1]) && name[2] == '.' && is_sep(name[3]);
}

int drive_index(char c)
{
    unsigned char u = (unsigned char)c;
    if (u >= 'a' && u <= 'z') {
        return u - 'a';
    }
    if (u >= 'A' && u <= 'Z') {
        return u - 'A';
    }
    return -1;
}

BOOL fail_code(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

BOOL fail_errno(int err)
{
    win32_set_last_error_from_errno(err);
    return FALSE;
}

/* Joins head and tail (backslashes of tail read as "/") into out. */
BOOL join_name(const char *head, const char *tail, char *out)
{
    size_t hl = strlen(head);
    size_t tl = strlen(tail);
    if (hl + 1 + tl >= PATH_MAX) {
        return fail_code(ERROR_FILENAME_EXCED_RANGE);
    }
    memcpy(out, head, hl);
    size_t n = hl;
    if (tl && !is_sep(tail[0]) && hl && out[hl - 1] != '/') {
        out[n++] = '/';
    }
    for (size_t i = 0; i < tl; i++) {
        out[n++] = tail[i] == '\\' ? '/' : tail[i];
    }
    out[n] = '\0';
    return TRUE;
}

/* ---- share modes ---- */

/* Access and share bits in one scheme: read 1, write 2, delete 4. */
constexpr unsigned SH_READ = 1, SH_WRITE = 2, SH_DELETE = 4, SH_ALL = 7;

unsigned access_bits(DWORD access)
{
    unsigned a = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE)) {
        a |= SH_READ;
    }
    if (access & (GENERIC_WRITE | GENERIC_ALL)) {
        a |= SH_WRITE;
    }
    if (access & (DELETE | GENERIC_ALL)) {
        a |= SH_DELETE;
    }
    return a;
}

/* An open without read, write or delete access takes no part in sharing. */
bool share_conflict(unsigned a_access, unsigned a_share, unsigned b_access, unsigned b_share)
{
    if (!a_access || !b_access) {
        return false;
    }
    return (a_access & ~b_share & SH_ALL) || (b_access & ~a_share & SH_ALL);
}

/*
 * Cross-process share state: every open holds a lock in the region of each
 * of its access bits and of each bit it does not share; an opener finds
 * others' locks with F_OFD_GETLK over a region. The regions lie far beyond
 * any file's end. The lock is one the open's own descriptor allows: a
 * descriptor that can read takes a read lock on the region's first byte
 * (read locks never conflict with each other); a write-only one, which
 * cannot hold read locks, takes a write lock on a free byte of the rest.
 */
constexpr int SHARE_BITS = 3;                    /* read, write, delete: bits 0, 1, 2 */
constexpr int BIT_DELETE = 2;                    /* the index of SH_DELETE */
constexpr off_t LOCK_SLOTS = 64;                 /* bytes per region */
constexpr off_t LOCK_READ_SLOT = 0;              /* where readable descriptors lock */
constexpr int LOCK_REGIONS = 2 * SHARE_BITS;     /* access r, w, d; deny r, w, d */
constexpr off_t LOCK_AREA = 512;                 /* bytes kept below the largest offset */
constexpr off_t LOCK_BASE = INT64_MAX - LOCK_AREA;
constexpr int LOCK_ACCESS = 0;                   /* + bit index */
constexpr int LOCK_DENY = SHARE_BITS;            /* + bit index */
static_assert(LOCK_REGIONS * LOCK_SLOTS < LOCK_AREA);
static_assert((1u << SHARE_BITS) - 1 == SH_ALL && (1u << BIT_DELETE) == SH_DELETE);

/* Test hook: every lock fails as on a file system without such locks. */
std::atomic<bool> lock_fault;

int ofd_lock(int lfd, short type, off_t start, off_t len)
{
    if (lock_fault.load(std::memory_order_relaxed) && type != F_UNLCK) {
        return -ENOLCK;
    }
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = LOCK_BASE + start;
    fl.l_len = len;
    return fcntl(lfd, F_OFD_SETLK, &fl) < 0 ? -errno : 0;
}

void ofd_release(int lfd)
{
    ofd_lock(lfd, F_UNLCK, 0, LOCK_REGIONS * LOCK_SLOTS);
}

/* Takes a lock in region r; 0 or -errno. */
int ofd_lock_region(int lfd, bool readable, int r)
{
    off_t base = (off_t)r * LOCK_SLOTS;
    if (readable) {
        return ofd_lock(lfd, F_RDLCK, base + LOCK_READ_SLOT, 1);
    }
    for (off_t slot = LOCK_READ_SLOT + 1; slot < LOCK_SLOTS; slot++) {
        int ret = ofd_lock(lfd, F_WRLCK, base + slot, 1);
        if (ret != -EAGAIN && ret != -EACCES) {
            return ret; /* taken, or no locks here */
        }
    }
    return -ENOLCK; /* every byte is held by another writer */
}

/* Takes the locks of (access, deny); 0 or -errno. */
int ofd_take(int lfd, bool readable, unsigned access, unsigned deny)
{
    for (int i = 0; i < SHARE_BITS; i++) {
        int r = 0;
        if (access & (1u << i)) {
            r = ofd_lock_region(lfd, readable, LOCK_ACCESS + i);
        }
        if (!r && (deny & (1u << i))) {
            r = ofd_lock_region(lfd, readable, LOCK_DENY + i);
        }
        if (r) {
            ofd_release(lfd);
            return r;
        }
    }
    return 0;
}

/* True when another open description holds a lock in region r. */
bool ofd_held(int lfd, int r)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = LOCK_BASE + (off_t)r * LOCK_SLOTS;
    fl.l_len = LOCK_SLOTS;
    if (fcntl(lfd, F_OFD_GETLK, &fl) < 0) {
        return false;
    }
    return fl.l_type != F_UNLCK;
}

/* True when an open elsewhere conflicts with (access, deny). */
bool ofd_conflict(int lfd, unsigned access, unsigned deny)
{
    for (int i = 0; i < SHARE_BITS; i++) {
        if ((access & (1u << i)) && ofd_held(lfd, LOCK_DENY + i)) {
            return true;
        }
        if ((deny & (1u << i)) && ofd_held(lfd, LOCK_ACCESS + i)) {
            return true;
        }
    }
    return false;
}

/* Whether descriptor fd was opened for reading. */
bool fd_readable(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_WRONLY;
}

/* One open of a file in the registry: a file handle's object or a C runtime
 * descriptor. */
struct ShareEntry {
    dev_t dev;
    ino_t ino;
    unsigned access;
    unsigned share;
    int lock_fd;     /* a descriptor of the open's description for its locks, or -1 */
    bool readable;   /* lock_fd can hold read locks */
    bool ofd_active; /* its locks are held */
    int crt_fd;      /* the C runtime descriptor, or -1 */
};

std::mutex registry_lock;
/* Never destroyed: helper threads may still release files while the process
 * exits. */
std::vector<ShareEntry *> &registry = *new std::vector<ShareEntry *>;

/* Share bits whose refusal needs the cross-process locks: an open that
 * keeps others from reading or writing is refused where no lock can be
 * taken. Refusing only delete is then enforced in this process alone. */
constexpr unsigned SH_EXCLUSIVE = SH_READ | SH_WRITE;

/* Takes the cross-process locks of ent through a second descriptor of fd;
 * 0, or the -errno of a failure (no descriptor, no lock support). */
int share_lock(ShareEntry *ent, int fd)
{
    ent->lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (ent->lock_fd < 0) {
        return -errno;
    }
    ent->readable = fd_readable(fd);
    int r = ofd_take(ent->lock_fd, ent->readable, ent->access, ~ent->share & SH_ALL);
    if (r) {
        close(ent->lock_fd);
        ent->lock_fd = -1;
        return r;
    }
    ent->ofd_active = true;
    return 0;
}

/*
 * Enters an open of fd's file with (access, share), unless it conflicts
 * with an open other than `except`. 0 or a Windows error code
 * (ERROR_SHARING_VIOLATION; ERROR_LOCK_FAILED when the share mode keeps
 * others out but no cross-process lock can be taken). Call with
 * registry_lock held.
 */
DWORD share_enter_locked(ShareEntry *ent, int fd, ShareEntry *except)
{
    for (ShareEntry *o : registry) {
        if (o != except && o->dev == ent->dev && o->ino == ent->ino &&
            share_conflict(o->access, o->share, ent->access, ent->share)) {
            return ERROR_SHARING_VIOLATION;
        }
    }
    unsigned deny = ~ent->share & SH_ALL;
    ent->lock_fd = -1;
    ent->ofd_active = false;
    if (!ent->access) {
        registry.push_back(ent);
        return 0;
    }
    if (share_lock(ent, fd) < 0) {
        if (deny & SH_EXCLUSIVE) {
            return ERROR_LOCK_FAILED;
        }
        /* Nothing to keep out: others' refusals are still seen below. */
        if (ofd_conflict(fd, ent->access, deny)) {
            return ERROR_SHARING_VIOLATION;
        }
        registry.push_back(ent);
        return 0;
    }
    /* The old open of a reopen steps back once the new one holds its
     * locks, so nobody can slip in between. */
    if (except && except->ofd_active) {
        ofd_release(except->lock_fd);
        except->ofd_active = false;
    }
    if (ofd_conflict(ent->lock_fd, ent->access, deny)) {
        if (except && except->lock_fd >= 0 &&
            ofd_take(except->lock_fd, except->readable, except->access,
                     ~except->share & SH_ALL) == 0) {
            except->ofd_active = true;
        }
        ofd_release(ent->lock_fd);
        close(ent->lock_fd);
        ent->lock_fd = -1;
        ent->ofd_active = false;
        return ERROR_SHARING_VIOLATION;
    }
    registry.push_back(ent);
    return 0;
}

void share_leave(ShareEntry *ent)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    for (size_t i = 0; i < registry.size(); i++) {
        if (registry[i] == ent) {
            registry.erase(registry.begin() + (ptrdiff_t)i);
            break;
        }
    }
    if (ent->lock_fd >= 0) {
        /* The open's own descriptor may stay open a little longer. */
        ofd_release(ent->lock_fd);
        close(ent->lock_fd);
        ent->lock_fd = -1;
        ent->ofd_active = false;
    }
}

/* Whether an open of (dev, ino) in any process refuses to share delete;
 * fd is a descriptor of the file for the cross-process look. */
bool delete_refused(dev_t dev, ino_t ino, int fd)
{
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (ShareEntry *o : registry) {
            if (o->dev == dev && o->ino == ino && o->access && !(o->share & SH_DELETE)) {
                return true;
            }
        }
    }
    return ofd_held(fd, LOCK_DENY + BIT_DELETE);
}

/* ---- file handles ---- */

struct Win32File {
    int refcnt; /* atomic: the handle and its duplicates */
    ShareEntry share;
    DWORD flags;
    bool overlapped;
    bool can_read;
    bool can_write;
    GMutex lock; /* guards pos, port, key */
    int64_t pos;
    Win32Iocp *port;
    ULONG_PTR key;
};

void *file_dup(void *obj)
{
    auto *f = (Win32File *)obj;
    std::atomic_ref<int>(f->refcnt).fetch_add(1);
    return f;
}

/* A new record with one reference for the open that `share` describes
 * (its file, access and share mode) with attribute flags `flags`; its
 * share entry is not yet in the registry. */
Win32File *file_new(const ShareEntry &share, DWORD flags)
{
    Win32File *f = g_new0(Win32File, 1);
    f->refcnt = 1;
    f->share = share;
    f->share.lock_fd = -1;
    f->share.ofd_active = false;
    f->share.crt_fd = -1;
    f->flags = flags;
    f->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    f->can_read = (share.access & SH_READ) != 0;
    f->can_write = (share.access & SH_WRITE) != 0;
    g_mutex_init(&f->lock);
    return f;
}

/* Frees a record, leaving the registry first if its entry is there. */
void file_free(Win32File *f)
{
    share_leave(&f->share);
    if (f->port) {
        win32_iocp_unref(f->port);
    }
    g_mutex_clear(&f->lock);
    g_free(f);
}

int file_release(void *obj)
{
    auto *f = (Win32File *)obj;
    if (std::atomic_ref<int>(f->refcnt).fetch_sub(1) == 1) {
        file_free(f);
    }
    return 0;
}

const Win32HandleOps file_ops = {
    .name = "file",
    .wait_events = 0,
    .borrows_fd = false,
    .acquire = nullptr,
    .unacquire = nullptr,
    .dup_obj = file_dup,
    .release = file_release,
};

/* The entry of a file handle (held), or null with ERROR_INVALID_HANDLE. */
Win32Handle *file_get(HANDLE h)
{
    return win32_handle_get(h, WIN32_HANDLE_KIND_FILE);
}

} // namespace

Win32Iocp *win32_file_port(Win32Handle *e, ULONG_PTR *key)
{
    auto *f = (Win32File *)e->obj;
    win32_mutex_lock(&f->lock);
    Win32Iocp *port = f->port;
    *key = f->key;
    if (port) {
        win32_iocp_ref(port);
    }
    win32_mutex_unlock(&f->lock);
    return port;
}

namespace {

/* Holds a file handle's entry for the scope (e is null when h is none). */
struct FileRef {
    Win32Handle *e;
    explicit FileRef(HANDLE h) : e(file_get(h)) {}
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    ~FileRef()
    {
        if (e) {
            win32_handle_put(e);
        }
    }
    Win32File *f() const { return (Win32File *)e->obj; }
    /* Hands the reference to the caller. */
    Win32Handle *release()
    {
        Win32Handle *held = e;
        e = nullptr;
        return held;
    }
};

/* The Windows code of a failed open(2) with host flags host_flags. */
DWORD open_error(int err, int host_flags)
{
    if (err == EINVAL && (host_flags & O_DIRECT)) {
        return ERROR_NOT_SUPPORTED; /* the file system refuses direct I/O */
    }
    return win32_error_from_errno_for(err, WIN32_ERRNO_OPEN);
}

/* The host open flags that the attribute flags of a handle ask for. */
int attribute_open_flags(DWORD dwFlagsAndAttributes)
{
    int flags = 0;
    if (dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) {
        flags |= O_DIRECT;
    }
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) {
        flags |= O_DSYNC;
    }
    return flags;
}

/*
 * The descriptor an open(2) with host flags `flags` returned, moved above
 * the standard ones; -1 with the last error set when the open or the move
 * failed.
 */
int opened_fd(int fd, int flags)
{
    if (fd < 0) {
        SetLastError(open_error(errno, flags));
        return -1;
    }
    fd = win32_fd_above_stdio(fd);
    if (fd < 0) {
        win32_set_last_error_from_errno(errno);
        return -1;
    }
    return fd;
}

int host_access_flags(unsigned access)
{
    if ((access & SH_READ) && (access & SH_WRITE)) {
        return O_RDWR;
    }
    return (access & SH_WRITE) ? O_WRONLY : O_RDONLY;
}

} // namespace

DWORD win32_file_io_error(int err)
{
    return win32_error_from_errno_for(err, WIN32_ERRNO_TRANSFER);
}

ULONG_PTR win32_file_io_status(DWORD code)
{
    switch (code) {
    case 0:
        return STATUS_SUCCESS;
    case ERROR_HANDLE_EOF:
        return STATUS_END_OF_FILE;
    case ERROR_DISK_FULL:
        return STATUS_DISK_FULL;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case ERROR_IO_DEVICE:
        return STATUS_IO_DEVICE_ERROR;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

/* Whether a read that moved fewer bytes than asked has reached the end of
 * the file at `at`: a regular file's length says so (under direct I/O a
 * further read from an unaligned offset would fail instead of reading 0);
 * for anything else the next read tells. */
static bool read_reached_end(int fd, off_t at)
{
    struct stat st;
    return win32_host.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= st.st_size;
}

size_t win32_file_transfer_iov(int fd, bool write, const struct iovec *iov, int niov, off_t off,
                               int *err)
{
    *err = 0;
    struct iovec small[8];
    struct iovec *v = niov <= (int)G_N_ELEMENTS(small) ? small : g_new(struct iovec, niov);
    if (niov > 0) {
        memcpy(v, iov, sizeof(*v) * (size_t)niov);
    }
    size_t done = 0;
    int first = 0;
    for (;;) {
        while (first < niov && v[first].iov_len == 0) {
            first++;
        }
        if (first == niov) {
            break;
        }
        int cnt = std::min(niov - first, IOV_MAX);
        size_t asked = 0;
        for (int i = first; i < first + cnt; i++) {
            asked += v[i].iov_len;
        }
        off_t at = off + (off_t)done;
        ssize_t r;
        if (cnt == 1) {
            r = write ? win32_host.pwrite(fd, v[first].iov_base, v[first].iov_len, at)
                      : win32_host.pread(fd, v[first].iov_base, v[first].iov_len, at);
        } else {
            r = write ? win32_host.pwritev(fd, v + first, cnt, at)
                      : win32_host.preadv(fd, v + first, cnt, at);
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            *err = errno;
            break;
        }
        if (r == 0) {
            if (write) {
                *err = ENOSPC;
            }
            break;
        }
        done += (size_t)r;
        for (size_t left = (size_t)r; left > 0;) {
            if (left >= v[first].iov_len) {
                left -= v[first].iov_len;
                v[first].iov_len = 0;
                first++;
            } else {
                v[first].iov_base = (char *)v[first].iov_base + left;
                v[first].iov_len -= left;
                left = 0;
            }
        }
        if (!write && (size_t)r < asked && read_reached_end(fd, off + (off_t)done)) {
            break;
        }
    }
    if (v != small) {
        g_free(v);
    }
    return done;
}

size_t win32_file_transfer(int fd, bool write, void *buf, size_t len, off_t off, int *err)
{
    struct iovec one = {buf, len};
    return win32_file_transfer_iov(fd, write, &one, 1, off, err);
}

BOOL win32_file_transfer_vector(HANDLE hFile, bool write, const struct iovec *iov, int iovcnt,
                                uint64_t offset, size_t *moved)
{
    *moved = 0;
    if (iovcnt < 0 || (iovcnt > 0 && !iov)) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    uint64_t end = offset;
    for (int i = 0; i < iovcnt; i++) {
        if (__builtin_add_overflow(end, (uint64_t)iov[i].iov_len, &end)) {
            return fail_code(ERROR_INVALID_PARAMETER);
        }
    }
    if (end > (uint64_t)INT64_MAX) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    FileRef ref(hFile);
    if (!ref.e) {
        return FALSE;
    }
    Win32File *f = ref.f();
    if (write ? !f->can_write : !f->can_read) {
        return fail_code(ERROR_ACCESS_DENIED);
    }
    int err;
    *moved = win32_file_transfer_iov(ref.e->fd, write, iov, iovcnt, (off_t)offset, &err);
    if (err) {
        return fail_code(win32_file_io_error(err));
    }
    return TRUE;
}

void win32_file_set_lock_fault(bool on)
{
    lock_fault.store(on);
}

namespace {

BOOL read_write(HANDLE h, bool write, void *buf, DWORD len, LPDWORD moved, OVERLAPPED *ov)
{
    if (moved) {
        *moved = 0;
    }
    FileRef ref(h);
    if (!ref.e) {
        return FALSE;
    }
    Win32File *f = ref.f();
    if (f->overlapped && ov && ov->hEvent) {
        /* Windows resets the record's event as soon as the call begins,
         * also when the transfer then fails at once. */
        ResetEvent(ov->hEvent);
    }
    if (write ? !f->can_write : !f->can_read) {
        return fail_code(ERROR_ACCESS_DENIED);
    }
    if (!buf && len) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    if (f->overlapped) {
        if (!ov) {
            return fail_code(ERROR_INVALID_PARAMETER);
        }
        return win32_file_io_start(ref.release(), write, buf, len, ov); /* the job owns it */
    }
    int err;
    size_t n;
    if (ov) {
        off_t off = (off_t)(((uint64_t)ov->u.s.OffsetHigh << 32) | ov->u.s.Offset);
        n = win32_file_transfer(ref.e->fd, write, buf, len, off, &err);
    } else {
        win32_mutex_lock(&f->lock);
        n = win32_file_transfer(ref.e->fd, write, buf, len, (off_t)f->pos, &err);
        f->pos += (int64_t)n;
        win32_mutex_unlock(&f->lock);
    }
    if (moved) {
        *moved = (DWORD)n;
    }
    DWORD code = err ? win32_file_io_error(err) : 0;
    if (!code && ov && !write && n == 0 && len > 0) {
        code = ERROR_HANDLE_EOF;
    }
    if (ov) {
        ov->Internal = win32_file_io_status(code);
        ov->InternalHigh = n;
    }
    if (code) {
        return fail_code(code);
    }
    return TRUE;
}

/* The logical block size of the device holding a file system, or 512. */
DWORD sector_size_of_dev(dev_t dev)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/queue/logical_block_size",
             major(dev), minor(dev));
    FILE *fp = fopen(path, "re");
    if (!fp) {
        /* A partition keeps its queue in the parent's folder. */
        snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/../queue/logical_block_size",
                 major(dev), minor(dev));
        fp = fopen(path, "re");
    }
    unsigned v = 0;
    if (fp) {
        if (fscanf(fp, "%u", &v) != 1) {
            v = 0;
        }
        fclose(fp);
    }
    return (v >= 512 && (v & (v - 1)) == 0) ? v : 512;
}

/* The host folder for a drive root or folder name (drive table first). */
BOOL root_host_name(const char *root, char *out)
{
    if (!root || !*root) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    return win32_file_host_name(root, out);
}

/*
 * open(2) that tells whether it made the file: with O_CREAT (and no
 * O_EXCL) it first tries to create it exclusively, so that a failure later
 * never deletes a file somebody else made meanwhile.
 */
int open_noting_creation(const char *path, int flags, mode_t mode, bool *created)
{
    *created = false;
    for (;;) {
        int fd;
        if ((flags & O_CREAT) && !(flags & O_EXCL)) {
            fd = win32_host.open(path, flags | O_EXCL, mode);
            if (fd >= 0) {
                *created = true;
                return fd;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EEXIST) {
                return -1;
            }
            fd = win32_host.open(path, flags & ~O_CREAT, mode);
            if (fd < 0 && errno == ENOENT) {
                continue; /* deleted in between: try creating again */
            }
        } else {
            fd = win32_host.open(path, flags, mode);
            if (fd >= 0 && (flags & O_EXCL)) {
                *created = true;
            }
        }
        if (fd < 0 && errno == EINTR) {
            continue;
        }
        return fd;
    }
}

} // namespace

/* ---- names ---- */

BOOL win32_file_set_drive(char letter, const char *root, const char *device, UINT type)
{
    int i = drive_index(letter);
    if (i < 0) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> guard(names_lock);
    g_free(drives[i].root);
    g_free(drives[i].device);
    drives[i].root = g_strdup(root);
    drives[i].device = g_strdup(device);
    drives[i].type = (root || device) ? type : DRIVE_NO_ROOT_DIR;
    return TRUE;
}

void win32_file_set_device_dir(const char *dir)
{
    std::lock_guard<std::mutex> guard(names_lock);
    g_free(device_dir);
    device_dir = g_strdup(dir);
}

BOOL win32_file_host_name(LPCSTR name, char *out)
{
    if (!name || !out) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    if (strlen(name) >= PATH_MAX) {
        return fail_code(ERROR_FILENAME_EXCED_RANGE);
    }
    std::lock_guard<std::mutex> guard(names_lock);
    if (is_device_prefix(name)) {
        const char *rest = name + 4;
        int d = drive_index(rest[0]);
        if (d >= 0 && rest[1] == ':' && rest[2] == '\0') {
            if (!drives[d].device) {
                return fail_code(ERROR_FILE_NOT_FOUND);
            }
            return join_name(drives[d].device, "", out);
        }
        /* One name inside the folder, never a way out of it. */
        if (!device_dir || !*rest || strchr(rest, '/') || strchr(rest, '\\') ||
            strcmp(rest, ".") == 0 || strcmp(rest, "..") == 0) {
            return fail_code(ERROR_FILE_NOT_FOUND);
        }
        return join_name(device_dir, rest, out);
    }
    int d = drive_index(name[0]);
    if (d >= 0 && name[1] == ':') {
        if (!drives[d].root) {
            return fail_code(ERROR_PATH_NOT_FOUND);
        }
        return join_name(drives[d].root, name + 2, out);
    }
    return join_name("", name, out);
}

/* ---- opening ---- */

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    char path[PATH_MAX];
    if (!win32_file_host_name(lpFileName, path)) {
        return INVALID_HANDLE_VALUE;
    }
    unsigned access = access_bits(dwDesiredAccess);
    int flags = host_access_flags(access) | O_CLOEXEC | O_NOCTTY;
    bool truncate = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT;
        truncate = true;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        if (!(access & SH_WRITE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        truncate = true;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && !(access & SH_WRITE)) {
        /* Creating over a file needs to write it; the host needs it too. */
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    flags |= attribute_open_flags(dwFlagsAndAttributes);
    bool created;
    int fd = opened_fd(open_noting_creation(path, flags, 0666, &created), flags);
    bool existed = !created;
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    Win32File *f = nullptr;
    /* Every failure from here on leaves nothing behind that this call made. */
    auto fail = [&](DWORD code) {
        if (f) {
            file_free(f);
        }
        close(fd);
        if (created) {
            win32_host.unlink(path);
        }
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };
    struct stat st;
    if (win32_host.fstat(fd, &st) < 0) {
        return fail(win32_error_from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    ShareEntry share = {};
    share.dev = st.st_dev;
    share.ino = st.st_ino;
    share.access = access;
    share.share = dwShareMode & SH_ALL;
    f = file_new(share, dwFlagsAndAttributes);
    DWORD code;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        code = share_enter_locked(&f->share, fd, nullptr);
    }
    if (!code && truncate && S_ISREG(st.st_mode) && win32_host.ftruncate(fd, 0) < 0) {
        code = win32_error_from_errno(errno);
    }
    if (code) {
        return fail(code);
    }
    HANDLE h = win32_handle_new(WIN32_HANDLE_KIND_FILE, fd, &file_ops, f);
    if (!h) {
        return fail(GetLastError());
    }
    bool says_exists = existed && (dwCreationDisposition == OPEN_ALWAYS ||
                                   dwCreationDisposition == CREATE_ALWAYS);
    SetLastError(says_exists ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

HANDLE win32_file_reopen(HANDLE h, DWORD dwDesiredAccess, DWORD dwFlagsAndAttributes)
{
    FileRef old(h);
    if (!old.e) {
        return INVALID_HANDLE_VALUE;
    }
    Win32File *of = old.f();
    unsigned access = access_bits(dwDesiredAccess);
    int flags = host_access_flags(access) | O_CLOEXEC | O_NOCTTY;
    flags |= attribute_open_flags(dwFlagsAndAttributes);
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", old.e->fd);
    int fd = opened_fd(win32_host.open(path, flags, 0), flags);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    ShareEntry share = of->share;
    share.access = access;
    Win32File *f = file_new(share, dwFlagsAndAttributes);
    DWORD code;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        code = share_enter_locked(&f->share, fd, &of->share);
    }
    HANDLE nh = code ? nullptr : win32_handle_new(WIN32_HANDLE_KIND_FILE, fd, &file_ops, f);
    if (!nh) {
        if (!code) {
            code = GetLastError();
            share_leave(&f->share);
            win32_file_reopen_abort(h);
        }
        file_free(f);
        close(fd);
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    return nh;
}

void win32_file_reopen_abort(HANDLE h)
{
    FileRef ref(h);
    if (!ref.e) {
        return;
    }
    ShareEntry *s = &ref.f()->share;
    std::lock_guard<std::mutex> guard(registry_lock);
    if (!s->ofd_active && s->lock_fd >= 0 &&
        ofd_take(s->lock_fd, s->readable, s->access, ~s->share & SH_ALL) == 0) {
        s->ofd_active = true;
    }
}

/* ---- transfers and sizes ---- */

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    return read_write(hFile, false, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                      lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return read_write(hFile, true, (void *)lpBuffer, nNumberOfBytesToWrite,
                      lpNumberOfBytesWritten, lpOverlapped);
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    FileRef ref(hFile);
    if (!ref.e) {
        return FALSE;
    }
    int r;
    do {
        r = win32_host.fsync(ref.e->fd);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return fail_code(errno == EINVAL || errno == EROFS ? ERROR_INVALID_FUNCTION
                                                           : win32_file_io_error(errno));
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    FileRef ref(hFile);
    if (!ref.e) {
        return FALSE;
    }
    if (!lpFileSize) {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    struct stat st;
    if (win32_host.fstat(ref.e->fd, &st) < 0) {
        return fail_errno(errno);
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t size;
        if (ioctl(ref.e->fd, BLKGETSIZE64, &size) < 0) {
            return fail_errno(errno);
        }
        lpFileSize->QuadPart = (LONGLONG)size;
    } else {
        lpFileSize->QuadPart = st.st_size;
    }
    SetLastError(0);
    return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh) {
        *lpFileSizeHigh = (DWORD)((uint64_t)size.QuadPart >> 32);
    }
    SetLastError(0);
    return (DWORD)size.QuadPart;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                      PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
    FileRef ref(hFile);
    if (!ref.e) {
        return FALSE;
    }
    Win32File *f = ref.f();
    int64_t base;
    if (dwMoveMethod == FILE_BEGIN) {
        base = 0;
    } else if (dwMoveMethod == FILE_CURRENT) {
        win32_mutex_lock(&f->lock);
        base = f->pos;
        win32_mutex_unlock(&f->lock);
    } else if (dwMoveMethod == FILE_END) {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(hFile, &size)) {
            return FALSE;
        }
        base = size.QuadPart;
    } else {
        return fail_code(ERROR_INVALID_PARAMETER);
    }
    int64_t pos;
    if (__builtin_add_overflow(base, liDistanceToMove.QuadPart, &pos) || pos < 0) {
        return fail_code(ERROR_NEGATIVE_SEEK);
    }
    win32_mutex_lock(&f->lock);
    f->pos = pos;
    win32_mutex_unlock(&f->lock);
    if (lpNewFilePointer) {
        lpNewFilePointer->QuadPart = pos;
    }
    SetLastError(0);
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod)
{
    LARGE_INTEGER d, np;
    if (lpDistanceToMoveHigh) {
        d.QuadPart = (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) |
                               (uint32_t)lDistanceToMove);
    } else {
        d.QuadPart = lDistanceToMove;
    }
    if (!SetFilePointerEx(hFile, d, &np, dwMoveMethod)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) {
        *lpDistanceToMoveHigh = (LONG)((uint64_t)np.QuadPart >> 32);
    } else if (np.QuadPart > UINT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(0);
    return (DWORD)np.QuadPart;
}

BOOL SetEndOfFile(HANDLE hFile)
{
    FileRef ref(hFile);
    if (!ref.e) {
        return FALSE;
    }
    Win32File *f = ref.f();
    if (!f->can_write) {
        return fail_code(ERROR_ACCESS_DENIED);
    }
    win32_mutex_lock(&f->lock);
    int64_t pos = f->pos;
    win32_mutex_unlock(&f->lock);
    int r;
    do {
        r = win32_host.ftruncate(ref.e->fd, (off_t)pos);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? fail_code(win32_file_io_error(errno)) : TRUE;
}

DWORD win32_file_attach_port(HANDLE h, Win32Iocp *port, ULONG_PTR key)
{
    FileRef ref(h);
    if (!ref.e) {
        return ERROR_INVALID_HANDLE;
    }
    Win32File *f = ref.f();
    if (!f->overlapped) {
        return ERROR_INVALID_PARAMETER;
    }
    win32_mutex_lock(&f->lock);
    DWORD code = 0;
    if (f->port) {
        code = ERROR_INVALID_PARAMETER;
    } else {
        win32_iocp_ref(port);
        f->port = port;
        f->key = key;
    }
    win32_mutex_unlock(&f->lock);
    return code;
}

/* ---- deleting ---- */

BOOL DeleteFileA(LPCSTR lpFileName)
{
    char path[PATH_MAX];
    if (!win32_file_host_name(lpFileName, path)) {
        return FALSE;
    }
    struct stat st;
    if (lstat(path, &st) < 0) {
        return fail_code(open_error(errno, 0));
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        /* Folders, devices, pipes and sockets are not deleted here. */
        return fail_code(ERROR_ACCESS_DENIED);
    }
    if (S_ISREG(st.st_mode)) {
        /* A descriptor to look at other processes' locks through: for
         * reading, else (a write-only file) for writing. */
        const int look = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        int fd = win32_host.open(path, O_RDONLY | look, 0);
        if (fd < 0 && errno == EACCES) {
            fd = win32_host.open(path, O_WRONLY | look, 0);
        }
        if (fd < 0) {
            /* Without one, an open elsewhere could not be seen. */
            return fail_code(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        }
        bool refused = delete_refused(st.st_dev, st.st_ino, fd);
        close(fd);
        if (refused) {
            return fail_code(ERROR_SHARING_VIOLATION);
        }
    }
    if (win32_host.unlink(path) < 0) {
        return fail_code(open_error(errno, 0));
    }
    return TRUE;
}

int _unlink(const char *filename)
{
    if (DeleteFileA(filename)) {
        return 0;
    }
    DWORD code = GetLastError();
    errno = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? ENOENT
            : code == ERROR_FILENAME_EXCED_RANGE                          ? ENAMETOOLONG
                                                                           : EACCES;
    return -1;
}

int _stati64(const char *path, struct stat *buffer)
{
    char host[PATH_MAX];
    if (!buffer || !win32_file_host_name(path, host)) {
        errno = !buffer ? EINVAL : GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG
                                                                               : ENOENT;
        return -1;
    }
    if (stat(host, buffer) < 0) {
        win32_set_last_error_from_errno(errno);
        return -1;
    }
    return 0;
}

/* ---- the C runtime's descriptors ---- */

int win32_file_crt_open(const char *filename, int host_flags, mode_t mode)
{
    char path[PATH_MAX];
    if (!win32_file_host_name(filename, path)) {
        errno = GetLastError() == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    bool truncate = (host_flags & O_TRUNC) != 0;
    bool created;
    int fd = open_noting_creation(path, (host_flags & ~O_TRUNC) | O_CLOEXEC, mode, &created);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (win32_host.fstat(fd, &st) < 0) {
        int err = errno;
        close(fd);
        if (created) {
            win32_host.unlink(path);
        }
        errno = err;
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    auto *ent = g_new0(ShareEntry, 1);
    ent->dev = st.st_dev;
    ent->ino = st.st_ino;
    int acc = host_flags & O_ACCMODE;
    ent->access = acc == O_RDWR ? (SH_READ | SH_WRITE) : acc == O_WRONLY ? SH_WRITE : SH_READ;
    ent->share = SH_READ | SH_WRITE;
    ent->crt_fd = fd;
    ent->lock_fd = -1;
    DWORD code;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        code = share_enter_locked(ent, fd, nullptr);
    }
    int err = code ? EACCES : 0;
    if (!code && truncate && S_ISREG(st.st_mode) && win32_host.ftruncate(fd, 0) < 0) {
        err = errno;
        share_leave(ent);
    }
    if (err) {
        if (created) {
            win32_host.unlink(path);
        }
        close(fd);
        g_free(ent);
        errno = err;
        return -1;
    }
    return fd;
}

void win32_file_crt_close(int fd)
{
    ShareEntry *found = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        for (size_t i = 0; i < registry.size(); i++) {
            if (registry[i]->crt_fd == fd) {
                found = registry[i];
                registry.erase(registry.begin() + (ptrdiff_t)i);
                break;
            }
        }
    }
    if (found) {
        if (found->lock_fd >= 0) {
            ofd_release(found->lock_fd);
            close(found->lock_fd);
        }
        g_free(found);
    }
}

/* ---- temporary names and the current directory ---- */

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) {
        dir = "/tmp";
    }
    size_t len = strlen(dir);
    bool slash = dir[len - 1] == '/';
    size_t need = len + (slash ? 0 : 1);
    if (need + 1 > nBufferLength || !lpBuffer) {
        return (DWORD)(need + 1);
    }
    memcpy(lpBuffer, dir, len);
    if (!slash) {
        lpBuffer[len] = '/';
    }
    lpBuffer[need] = '\0';
    return (DWORD)need;
}

UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                      LPSTR lpTempFileName)
{
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char prefix[4] = {};
    if (lpPrefixString) {
        g_strlcpy(prefix, lpPrefixString, sizeof(prefix));
    }
    char dir[PATH_MAX];
    if (!win32_file_host_name(lpPathName, dir)) {
        return 0;
    }
    size_t dl = strlen(dir);
    const char *sep = (dl && dir[dl - 1] == '/') ? "" : "/";
    for (int tries = 0; tries < 65535; tries++) {
        UINT n = uUnique ? (uUnique & 0xffff) : (UINT)g_random_int_range(1, 0x10000);
        int len = snprintf(lpTempFileName, PATH_MAX, "%s%s%s%X.tmp", dir, sep, prefix, n);
        if (len < 0 || len >= PATH_MAX) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        if (uUnique) {
            return n;
        }
        int fd = win32_host.open(lpTempFileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return n;
        }
        if (errno != EEXIST) {
            SetLastError(open_error(errno, 0));
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) {
        win32_set_last_error_from_errno(errno);
        return 0;
    }
    size_t len = strlen(cwd);
    if (len + 1 > nBufferLength || !lpBuffer) {
        return (DWORD)(len + 1);
    }
    memcpy(lpBuffer, cwd, len + 1);
    return (DWORD)len;
}

/* ---- drives ---- */

BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                       LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                       LPDWORD lpTotalNumberOfClusters)
{
    char path[PATH_MAX];
    if (!root_host_name(lpRootPathName, path)) {
        return FALSE;
    }
    struct statvfs vfs;
    struct stat st;
    if (statvfs(path, &vfs) < 0 || stat(path, &st) < 0) {
        return fail_code(open_error(errno, 0));
    }
    DWORD sector = sector_size_of_dev(st.st_dev);
    uint64_t cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    DWORD per_cluster = (DWORD)std::max<uint64_t>(1, cluster / sector);
    uint64_t bytes_per_cluster = (uint64_t)per_cluster * sector;
    auto clamp = [](uint64_t v) { return (DWORD)std::min<uint64_t>(v, UINT32_MAX); };
    if (lpSectorsPerCluster) {
        *lpSectorsPerCluster = per_cluster;
    }
    if (lpBytesPerSector) {
        *lpBytesPerSector = sector;
    }
    if (lpNumberOfFreeClusters) {
        *lpNumberOfFreeClusters = clamp((uint64_t)vfs.f_bavail * cluster / bytes_per_cluster);
    }
    if (lpTotalNumberOfClusters) {
        *lpTotalNumberOfClusters = clamp((uint64_t)vfs.f_blocks * cluster / bytes_per_cluster);
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailable,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes)
{
    char path[PATH_MAX];
    if (!root_host_name(lpDirectoryName, path)) {
        return FALSE;
    }
    struct statvfs vfs;
    if (statvfs(path, &vfs) < 0) {
        return fail_code(open_error(errno, 0));
    }
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (lpFreeBytesAvailable) {
        lpFreeBytesAvailable->QuadPart = (uint64_t)vfs.f_bavail * unit;
    }
    if (lpTotalNumberOfBytes) {
        lpTotalNumberOfBytes->QuadPart = (uint64_t)vfs.f_blocks * unit;
    }
    if (lpTotalNumberOfFreeBytes) {
        lpTotalNumberOfFreeBytes->QuadPart = (uint64_t)vfs.f_bfree * unit;
    }
    return TRUE;
}

DWORD GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::lock_guard<std::mutex> guard(names_lock);
    char list[26 * 4 + 1];
    size_t n = 0;
    for (int i = 0; i < 26; i++) {
        if (drives[i].root || drives[i].device) {
            list[n++] = (char)('A' + i);
            list[n++] = ':';
            list[n++] = '\\';
            list[n++] = '\0';
        }
    }
    list[n] = '\0';
    if (n + 1 > nBufferLength || !lpBuffer) {
        return (DWORD)(n + 1);
    }
    memcpy(lpBuffer, list, n + 1);
    return (DWORD)n;
}

UINT GetDriveTypeA(LPCSTR lpRootPathName)
{
    if (!lpRootPathName) {
        return DRIVE_NO_ROOT_DIR;
    }
    int d = drive_index(lpRootPathName[0]);
    const char *rest = lpRootPathName + 1;
    if (d < 0 || rest[0] != ':' || !(rest[1] == '\0' || (is_sep(rest[1]) && rest[2] == '\0'))) {
        return DRIVE_NO_ROOT_DIR;
    }
    std::lock_guard<std::mutex> guard(names_lock);
    return (drives[d].root || drives[d].device) ? drives[d].type : DRIVE_NO_ROOT_DIR;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    (void)lpInBuffer;
    (void)nInBufferSize;
    (void)lpOverlapped;
    if (lpBytesReturned) {
        *lpBytesReturned = 0;
    }
    int fd = win32_handle_to_host_fd(hDevice);
    if (fd < 0) {
        return FALSE;
    }
    struct stat st;
    if (win32_host.fstat(fd, &st) < 0) {
        return fail_errno(errno);
    }
    switch (dwIoControlCode) {
    case FSCTL_SET_SPARSE:
        if (!S_ISREG(st.st_mode)) {
            return fail_code(ERROR_INVALID_FUNCTION);
        }
        return TRUE;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        if (!lpOutBuffer || nOutBufferSize < offsetof(DISK_GEOMETRY_EX, Data)) {
            return fail_code(ERROR_INSUFFICIENT_BUFFER);
        }
        uint64_t size;
        DWORD sector;
        if (S_ISBLK(st.st_mode)) {
            int ssz;
            if (ioctl(fd, BLKGETSIZE64, &size) < 0 || ioctl(fd, BLKSSZGET, &ssz) < 0) {
                return fail_errno(errno);
            }
            sector = (DWORD)ssz;
        } else if (S_ISREG(st.st_mode)) {
            size = (uint64_t)st.st_size;
            sector = sector_size_of_dev(st.st_dev);
        } else {
            return fail_code(ERROR_INVALID_FUNCTION);
        }
        auto *g = (DISK_GEOMETRY_EX *)lpOutBuffer;
        memset(g, 0, offsetof(DISK_GEOMETRY_EX, Data));
        g->Geometry.MediaType = FixedMedia;
        g->Geometry.TracksPerCylinder = 255;
        g->Geometry.SectorsPerTrack = 63;
        g->Geometry.BytesPerSector = sector;
        g->Geometry.Cylinders.QuadPart = (LONGLONG)(size / ((uint64_t)255 * 63 * sector));
        g->DiskSize.QuadPart = (LONGLONG)size;
        if (lpBytesReturned) {
            *lpBytesReturned = (DWORD)offsetof(DISK_GEOMETRY_EX, Data);
        }
        return TRUE;
    }
    default:
        return fail_code(ERROR_INVALID_FUNCTION);
    }
}

DWORD GetCompressedFileSizeA(LPCSTR lpFileName, LPDWORD lpFileSizeHigh)
{
    char path[PATH_MAX];
    if (!win32_file_host_name(lpFileName, path)) {
        return INVALID_FILE_SIZE;
    }
    struct stat st;
    if (stat(path, &st) < 0) {
        SetLastError(open_error(errno, 0));
        return INVALID_FILE_SIZE;
    }
    uint64_t bytes = (uint64_t)st.st_blocks * 512;
    if (lpFileSizeHigh) {
        *lpFileSizeHigh = (DWORD)(bytes >> 32);
    }
    SetLastError(0);
    return (DWORD)bytes;
}
