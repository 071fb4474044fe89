/*
 * Test helpers: take a file's pages out of the host's cache, or put only
 * its first ones there, so that a read of it has to wait for the device in
 * whole or in part. Residency is checked with mincore, which reads nothing.
 */
#ifndef TESTS_FILE_PROTOCOL_PAGE_CACHE_H
#define TESTS_FILE_PROTOCOL_PAGE_CACHE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pagecache {

/* How many of the file's pages are in the cache, and whether the first
 * `head` of them are and no other is. */
inline bool only_head_cached(int fd, size_t head)
{
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_size == 0) {
        return false;
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t pages = ((size_t)st.st_size + page - 1) / page;
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    std::vector<unsigned char> in(pages);
    bool ok = mincore(map, (size_t)st.st_size, in.data()) == 0;
    for (size_t i = 0; ok && i < pages; i++) {
        ok = ((in[i] & 1) != 0) == (i < head);
    }
    munmap(map, (size_t)st.st_size);
    return ok;
}

/* Writes the file back and drops its pages, then reads its first
 * `head_pages` pages back without read-ahead; true when exactly those are
 * cached. A read that would not wait and missed may have started reading
 * ahead, and pages under such a read cannot be dropped (and would arrive
 * later): a plain read of the whole file first waits for all of that. */
inline bool cache_only_head(const std::string &path, size_t head_pages)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<char> buf(page);
    ssize_t r;
    for (off_t off = 0; (r = pread(fd, buf.data(), page, off)) > 0; off += r) {
    }
    bool ok = r == 0 && fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
              posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;
    for (size_t i = 0; ok && i < head_pages; i++) {
        ok = pread(fd, buf.data(), page, (off_t)(i * page)) == (ssize_t)page;
    }
    ok = ok && only_head_cached(fd, head_pages);
    close(fd);
    return ok;
}

/* Nothing of the file in the cache. */
inline bool drop(const std::string &path)
{
    return cache_only_head(path, 0);
}

/* Whether the file system holding the file answers a read that must not
 * wait from the cache alone: with nothing cached, such a read of the first
 * page is refused. Some (network and virtual ones) serve every read at
 * once, and there no read is "uncached". Leaves nothing cached. */
inline bool nowait_reads_see_the_cache(const std::string &path)
{
    if (!drop(path)) {
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buf((size_t)sysconf(_SC_PAGESIZE));
    struct iovec one = {buf.data(), buf.size()};
    ssize_t r = preadv2(fd, &one, 1, 0, RWF_NOWAIT);
    bool refused = r < 0 && errno == EAGAIN;
    close(fd);
    return refused && drop(path);
}

/* Whether the host serves a read that must not wait from the cache on the
 * file's file system at all (some refuse such reads whatever is cached):
 * the file's first page is read, then read again that way. */
inline bool nowait_reads_served(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buf((size_t)sysconf(_SC_PAGESIZE));
    struct iovec one = {buf.data(), buf.size()};
    bool served = false;
    for (int i = 0; i < 10 && !served; i++) {
        served =
            pread(fd, buf.data(), buf.size(), 0) > 0 && preadv2(fd, &one, 1, 0, RWF_NOWAIT) > 0;
        if (!served && errno != EAGAIN) {
            break; /* refused outright */
        }
    }
    close(fd);
    return served;
}

} // namespace pagecache

#endif
