/*
 * A test-only protocol driver, "powerloss", that models a disk with a
 * volatile write cache under a format node.
 *
 * The disk lives in memory under a name ("powerloss:NAME" as a file name,
 * or the "name" option) and outlives the nodes opened on it, as a disk
 * outlives the machine. Reads see every write so far. Writes since the last
 * flush are kept apart, in order; a flush makes everything before it
 * durable. Requests reach the driver in whole 512-byte sectors (the block
 * layer pads the others), as on a real disk.
 *
 * Power is lost at a chosen write (the Nth write request from now, zero
 * writes included, and flushes too when the disk counts them): that request and every request after it fail with -EIO
 * and leave no trace that the cache would not lose. power_loss() then
 * settles the cache: a seeded choice keeps, drops or tears (keeps a random
 * part of the sectors of) each unflushed write, and applies the survivors
 * in a random order, so overlapping writes may land in any order. After it
 * the disk has power again and reads only what survived.
 *
 * save()/load() write the whole state (durable bytes, the unflushed writes
 * in order, the counters) to a file and read it back, so that a failing
 * crash case can be replayed: load, then power_loss with the same seed.
 * A disk with `logging` records the requests it took; replay() runs such a
 * log on a fresh disk up to a cut point, which gives the bytes of a run cut
 * there without running it again (for runs too costly to repeat at every
 * point, such as a key derivation).
 *
 * Register the driver with register_driver() in a test program only; the
 * library never knows it. Threads: all calls on the main loop's thread.
 */
#ifndef TESTS_COMMON_POWERLOSS_DRIVER_H
#define TESTS_COMMON_POWERLOSS_DRIVER_H

#include "yvor/osdep.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block/block_int.h"
#include "yapi/ymp/ydict.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/iov.h"
#include "yvor/option.h"

namespace powerloss {

constexpr uint64_t SECTOR = 512;

/* One write that the cache holds: whole sectors from `offset`. */
struct CachedWrite {
    uint64_t offset;
    std::vector<uint8_t> data;
};

/* A request the disk took, as a log records it for replay(). */
struct Logged {
    enum Kind { WRITE, FLUSH, LENGTH } kind;
    uint64_t offset; /* WRITE: where; LENGTH: the new length */
    std::vector<uint8_t> data;
};

struct Disk {
    std::vector<uint8_t> durable;   /* what survives a power loss */
    std::vector<uint8_t> current;   /* what reads see */
    std::vector<CachedWrite> cache; /* writes since the last flush, in order */
    uint64_t writes = 0;            /* write requests so far (and flushes, see below) */
    uint64_t flushes = 0;           /* flushes that reached the disk */
    uint64_t cut_at = 0;            /* power goes at this write number; 0: never */
    bool dead = false;              /* power is off: every request fails */
    bool count_flushes = false;     /* flushes count as writes towards cut_at */
    bool logging = false;           /* record every request that succeeds in `log` */
    std::vector<Logged> log;

    /* Power is lost at the nth write request from now (1: the next one). */
    void cut_after(uint64_t n) { cut_at = n ? writes + n : 0; }
};

inline std::map<std::string, std::unique_ptr<Disk>> &disks()
{
    static std::map<std::string, std::unique_ptr<Disk>> all;
    return all;
}

/* The disk of that name, made empty when it is new. */
inline Disk &disk(const std::string &name)
{
    auto &d = disks()[name];
    if (!d) {
        d = std::make_unique<Disk>();
    }
    return *d;
}

inline void forget(const std::string &name)
{
    disks().erase(name);
}

/* A disk that holds `bytes` as durable contents (an image made elsewhere). */
inline Disk &disk_from_bytes(const std::string &name, const std::vector<uint8_t> &bytes)
{
    Disk &d = disk(name);
    d = Disk{};
    d.durable = bytes;
    d.durable.resize((bytes.size() + SECTOR - 1) / SECTOR * SECTOR);
    d.current = d.durable;
    return d;
}

/* Stores the sectors of data at offset into img, growing it as needed;
 * keep[i] false leaves sector i out. */
inline void apply(std::vector<uint8_t> &img, uint64_t offset, const std::vector<uint8_t> &data,
                  const std::vector<bool> *keep = nullptr)
{
    for (uint64_t i = 0; i * SECTOR < data.size(); i++) {
        if (keep && !(*keep)[i]) {
            continue;
        }
        uint64_t at = offset + i * SECTOR;
        if (img.size() < at + SECTOR) {
            img.resize(at + SECTOR);
        }
        memcpy(img.data() + at, data.data() + i * SECTOR, SECTOR);
    }
}

/* What a power loss did to the cached writes (for messages). */
struct LossReport {
    unsigned kept = 0, dropped = 0, torn = 0;
};

/* Settles the cache as a power loss would (see the header comment) with the
 * choices of `seed`; the disk has power again afterwards. */
inline LossReport power_loss(Disk &d, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<size_t> order(d.cache.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    /* A shuffle from raw draws, the same on every library. */
    for (size_t i = order.size(); i > 1; i--) {
        std::swap(order[i - 1], order[rng() % i]);
    }
    LossReport rep;
    for (size_t idx : order) {
        const CachedWrite &w = d.cache[idx];
        switch (rng() % 3) {
        case 0:
            apply(d.durable, w.offset, w.data);
            rep.kept++;
            break;
        case 1:
            rep.dropped++;
            break;
        default: {
            std::vector<bool> keep(w.data.size() / SECTOR);
            for (size_t i = 0; i < keep.size(); i++) {
                keep[i] = rng() & 1;
            }
            apply(d.durable, w.offset, w.data, &keep);
            rep.torn++;
            break;
        }
        }
    }
    d.cache.clear();
    d.current = d.durable;
    d.dead = false;
    d.cut_at = 0;
    return rep;
}

/* A crash that keeps every write the disk got (a killed process, or a disk
 * that wrote its cache out in time): the model without reordering. */
inline void power_loss_keeping_all(Disk &d)
{
    d.durable = d.current;
    d.cache.clear();
    d.dead = false;
    d.cut_at = 0;
}

/* ---- saving the state for a replay ---- */

constexpr char SAVE_MAGIC[8] = {'P', 'W', 'R', 'L', 'O', 'S', 'S', '1'};

inline bool put_u64(FILE *f, uint64_t v)
{
    return fwrite(&v, sizeof(v), 1, f) == 1;
}

inline bool get_u64(FILE *f, uint64_t *v)
{
    return fread(v, sizeof(*v), 1, f) == 1;
}

inline bool put_bytes(FILE *f, const std::vector<uint8_t> &b)
{
    return put_u64(f, b.size()) && (b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size());
}

/* Reads a byte string no longer than what is left of the file. */
inline bool get_bytes(FILE *f, uint64_t file_size, std::vector<uint8_t> *b)
{
    uint64_t n;
    long at = ftell(f);
    if (!get_u64(f, &n) || at < 0 || n > file_size - (uint64_t)at) {
        return false;
    }
    b->resize(n);
    return n == 0 || fread(b->data(), 1, n, f) == n;
}

/* Writes the disk's whole state to path; false on a host failure. */
inline bool save(const Disk &d, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = fwrite(SAVE_MAGIC, sizeof(SAVE_MAGIC), 1, f) == 1 && put_u64(f, d.writes) &&
              put_u64(f, d.flushes) && put_bytes(f, d.durable) && put_bytes(f, d.current) &&
              put_u64(f, d.cache.size());
    for (const CachedWrite &w : d.cache) {
        ok = ok && put_u64(f, w.offset) && put_bytes(f, w.data);
    }
    return fclose(f) == 0 && ok;
}

/* Reads a state that save() wrote into the disk `name`; false when the
 * file is not one (the disk is then left empty). */
inline bool load(const std::string &path, const std::string &name)
{
    Disk &d = disk(name);
    d = Disk{};
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    fseek(f, 0, SEEK_END);
    uint64_t size = (uint64_t)std::max(0L, ftell(f));
    fseek(f, 0, SEEK_SET);
    char magic[sizeof(SAVE_MAGIC)];
    uint64_t n = 0;
    bool ok = fread(magic, sizeof(magic), 1, f) == 1 &&
              memcmp(magic, SAVE_MAGIC, sizeof(magic)) == 0 && get_u64(f, &d.writes) &&
              get_u64(f, &d.flushes) && get_bytes(f, size, &d.durable) &&
              get_bytes(f, size, &d.current) && get_u64(f, &n) && n <= size;
    for (uint64_t i = 0; ok && i < n; i++) {
        CachedWrite w;
        ok = get_u64(f, &w.offset) && get_bytes(f, size, &w.data) && w.data.size() % SECTOR == 0;
        d.cache.push_back(std::move(w));
    }
    fclose(f);
    if (!ok) {
        d = Disk{};
    }
    return ok;
}

/* ---- the driver ---- */

struct NodeState {
    Disk *disk;
};

inline Disk *node_disk(BlockDriverState *bs)
{
    return ((NodeState *)bs->opaque)->disk;
}

inline void parse_filename(const char *filename, YDict *options, Error **errp)
{
    const char *name = nullptr;
    if (!strstart(filename, "powerloss:", &name) || !*name) {
        error_setg(errp, "a power-loss disk is named 'powerloss:NAME'");
        return;
    }
    ydict_put_str(options, "name", name);
}

inline int file_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    const char *name = ydict_get_try_str(options, "name");
    if (!name) {
        error_setg(errp, "a power-loss disk needs a name");
        return -EINVAL;
    }
    ((NodeState *)bs->opaque)->disk = &disk(name);
    ydict_del(options, "name");
    return 0;
}

inline void close_node(BlockDriverState *)
{
}

/* Counts a write request and cuts the power when it is the chosen one;
 * false when the request must fail. */
inline bool write_allowed(Disk &d)
{
    if (d.dead) {
        return false;
    }
    d.writes++;
    if (d.cut_at && d.writes >= d.cut_at) {
        d.dead = true;
        return false;
    }
    return true;
}

inline void cache_write(Disk &d, uint64_t offset, std::vector<uint8_t> data)
{
    if (d.logging) {
        d.log.push_back(Logged{Logged::WRITE, offset, data});
    }
    apply(d.current, offset, data);
    d.cache.push_back(CachedWrite{offset, std::move(data)});
}

inline void flush_cache(Disk &d)
{
    if (d.logging) {
        d.log.push_back(Logged{Logged::FLUSH, 0, {}});
    }
    d.durable = d.current;
    d.cache.clear();
    d.flushes++;
}

/* A length change is the file system's metadata: durable at once (the
 * data beyond a shrunk end is gone, a grown end reads zeroes). */
inline void set_length(Disk &d, uint64_t len)
{
    if (d.logging) {
        d.log.push_back(Logged{Logged::LENGTH, len, {}});
    }
    len = (len + SECTOR - 1) / SECTOR * SECTOR;
    d.current.resize(len);
    d.durable.resize(len);
    for (CachedWrite &w : d.cache) {
        if (w.offset >= len) {
            w.data.clear();
        } else if (w.offset + w.data.size() > len) {
            w.data.resize(len - w.offset);
        }
    }
}

/* Runs the logged requests on d as they first ran, until the one that
 * would be cut point `cut` (counted as cut_after counts, from 1): the disk
 * is then left without power, as if the run had been cut there. The
 * requests replayed. */
inline size_t replay(Disk &d, const std::vector<Logged> &log, uint64_t cut)
{
    uint64_t counted = 0;
    size_t i = 0;
    for (; i < log.size(); i++) {
        const Logged &l = log[i];
        if (l.kind == Logged::WRITE || (l.kind == Logged::FLUSH && d.count_flushes)) {
            if (++counted == cut) {
                d.dead = true;
                break;
            }
        }
        switch (l.kind) {
        case Logged::WRITE:
            cache_write(d, l.offset, l.data);
            break;
        case Logged::FLUSH:
            flush_cache(d);
            break;
        case Logged::LENGTH:
            set_length(d, l.offset);
            break;
        }
        d.writes += l.kind == Logged::WRITE || (l.kind == Logged::FLUSH && d.count_flushes);
    }
    return i;
}

/* The requests of a log that cut points count. */
inline uint64_t cut_points(const std::vector<Logged> &log, bool count_flushes)
{
    uint64_t n = 0;
    for (const Logged &l : log) {
        n += l.kind == Logged::WRITE || (l.kind == Logged::FLUSH && count_flushes);
    }
    return n;
}

inline int coroutine_fn co_preadv(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                  YVORIOVector *yiov, int)
{
    Disk &d = *node_disk(bs);
    if (d.dead) {
        return -EIO;
    }
    uint64_t have = offset < d.current.size() ? std::min<uint64_t>(bytes, d.current.size() - offset)
                                              : 0;
    if (have) {
        yvor_iovec_from_buf(yiov, 0, d.current.data() + offset, have);
    }
    if (have < bytes) {
        yvor_iovec_memset(yiov, have, 0, bytes - have);
    }
    return 0;
}

inline int coroutine_fn co_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                                   YVORIOVector *yiov, int)
{
    Disk &d = *node_disk(bs);
    if (!write_allowed(d)) {
        return -EIO;
    }
    std::vector<uint8_t> data(bytes);
    yvor_iovec_to_buf(yiov, 0, data.data(), bytes);
    cache_write(d, offset, std::move(data));
    return 0;
}

inline int coroutine_fn co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int bytes,
                                         BdrvRequestFlags)
{
    Disk &d = *node_disk(bs);
    if (!write_allowed(d)) {
        return -EIO;
    }
    cache_write(d, (uint64_t)offset, std::vector<uint8_t>((size_t)bytes, 0));
    return 0;
}

/* A disk may ignore a discard: the data stays. */
inline int coroutine_fn co_pdiscard(BlockDriverState *bs, int64_t, int)
{
    return node_disk(bs)->dead ? -EIO : 0;
}

inline int coroutine_fn co_flush(BlockDriverState *bs)
{
    Disk &d = *node_disk(bs);
    if (d.dead || (d.count_flushes && !write_allowed(d))) {
        return -EIO; /* a flush cut short makes nothing durable */
    }
    flush_cache(d);
    return 0;
}

inline int truncate_node(BlockDriverState *bs, int64_t offset, PreallocMode prealloc,
                         Error **errp)
{
    Disk &d = *node_disk(bs);
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "no preallocation on a power-loss disk");
        return -ENOTSUP;
    }
    if (d.dead) {
        error_setg(errp, "the power-loss disk has no power");
        return -EIO;
    }
    set_length(d, (uint64_t)offset);
    return 0;
}

inline int64_t getlength(BlockDriverState *bs)
{
    return (int64_t)node_disk(bs)->current.size();
}

inline void refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = SECTOR;
}

inline int has_zero_init(BlockDriverState *)
{
    return 1;
}

inline YvorOptsList *create_opts()
{
    static YvorOptsList list = {
        .name = "powerloss-create-opts",
        .desc = {
            {.name = "size", .type = YVOR_OPT_SIZE, .help = "length of the new disk"},
            {},
        },
    };
    return &list;
}

/* Makes the named disk new: empty, `size` zero bytes long, all durable. */
inline int coroutine_fn co_create_opts(const char *filename, YvorOpts *opts, Error **errp)
{
    const char *name = nullptr;
    if (!strstart(filename, "powerloss:", &name) || !*name) {
        error_setg(errp, "a power-loss disk is named 'powerloss:NAME'");
        return -EINVAL;
    }
    uint64_t size = yvor_opt_get_size_del(opts, "size", 0);
    Disk &d = disk(name);
    if (d.dead) {
        error_setg(errp, "the power-loss disk has no power");
        return -EIO;
    }
    d.cache.clear();
    set_length(d, 0);
    set_length(d, size);
    return 0;
}

inline const BlockDriver *driver()
{
    static const BlockDriver drv = {
        .format_name = "powerloss",
        .instance_size = sizeof(NodeState),
        .bdrv_parse_filename = parse_filename,
        .bdrv_file_open = file_open,
        .bdrv_close = close_node,
        .bdrv_co_create_opts = co_create_opts,
        .bdrv_co_preadv = co_preadv,
        .bdrv_co_pwritev = co_pwritev,
        .bdrv_co_pwrite_zeroes = co_pwrite_zeroes,
        .bdrv_co_pdiscard = co_pdiscard,
        .bdrv_co_flush_to_disk = co_flush,
        .protocol_name = "powerloss",
        .bdrv_truncate = truncate_node,
        .bdrv_getlength = getlength,
        .create_opts = create_opts(),
        .bdrv_refresh_limits = refresh_limits,
        .bdrv_has_zero_init = has_zero_init,
    };
    return &drv;
}

/* Enters the driver into the block layer once (after its start-up). */
inline void register_driver()
{
    static bool done;
    if (!done) {
        bdrv_register(driver());
        done = true;
    }
}

} // namespace powerloss

#endif /* TESTS_COMMON_POWERLOSS_DRIVER_H */
