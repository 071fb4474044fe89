/*
 * The guest workload of the crash tests and what it allows the guest to
 * read afterwards.
 *
 * Every written guest sector carries a tag (the write's number and the
 * sector's own number) and a pattern derived from both, so a sector read
 * back is either all zeroes, or exactly one write's bytes meant for exactly
 * that sector; anything else is data the guest never wrote there (metadata,
 * another offset's data, a torn mix).
 *
 * The model keeps, per guest sector, the values it may hold: `cur` after the
 * requests that completed, `durable` as of the last completed flush, and
 * `since` every value a request started after that flush may have left
 * (including a request that failed).
 */
#ifndef TESTS_POWERLOSS_WORKLOAD_H
#define TESTS_POWERLOSS_WORKLOAD_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"

namespace crashload {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t ZERO = 0; /* the value of an all-zero sector */

/* The bytes of write `id` (1, 2, ...) for guest sector `sector`. */
inline void fill_sector(uint8_t *p, uint32_t id, uint64_t sector)
{
    uint32_t s = (uint32_t)sector;
    memcpy(p, &id, 4);
    memcpy(p + 4, &s, 4);
    uint32_t x = id * 2654435761u ^ s * 40503u ^ 0x5bd1e995u;
    for (size_t i = 8; i < SECTOR; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = (uint8_t)(x >> 24);
    }
}

/* The value a read sector holds (ZERO, or the write's id); false when the
 * bytes are nothing the guest wrote at this sector. */
inline bool decode_sector(const uint8_t *p, uint64_t sector, uint32_t *value)
{
    if (std::all_of(p, p + SECTOR, [](uint8_t b) { return b == 0; })) {
        *value = ZERO;
        return true;
    }
    uint32_t id, s;
    memcpy(&id, p, 4);
    memcpy(&s, p + 4, 4);
    if (id == ZERO || s != (uint32_t)sector) {
        return false;
    }
    uint8_t want[SECTOR];
    fill_sector(want, id, sector);
    *value = id;
    return memcmp(p, want, SECTOR) == 0;
}

enum class Op { WRITE, ZERO_WRITE, DISCARD, FLUSH };

inline const char *op_name(Op op)
{
    switch (op) {
    case Op::WRITE:
        return "write";
    case Op::ZERO_WRITE:
        return "zero write";
    case Op::DISCARD:
        return "discard";
    default:
        return "flush";
    }
}

struct Request {
    Op op;
    uint64_t sector = 0;
    uint64_t count = 0;
    bool unmap = false; /* a zero write that may deallocate */
};

using Values = std::vector<uint32_t>;

inline void add_value(Values &v, uint32_t x)
{
    if (std::find(v.begin(), v.end(), x) == v.end()) {
        v.push_back(x);
    }
}

struct Model {
    std::vector<Values> cur, durable, since;
    uint32_t next_id = 1;

    explicit Model(uint64_t sectors) : cur(sectors, Values{ZERO}), durable(cur), since(sectors) {}

    /* What the request may leave at each of its sectors (before it runs). */
    void started(const Request &r, uint32_t id)
    {
        for (uint64_t s = r.sector; s < r.sector + r.count; s++) {
            add_value(since[s], r.op == Op::WRITE ? id : ZERO);
        }
    }
    void completed(const Request &r, uint32_t id)
    {
        if (r.op == Op::FLUSH) {
            durable = cur;
            for (Values &v : since) {
                v.clear();
            }
            return;
        }
        for (uint64_t s = r.sector; s < r.sector + r.count; s++) {
            if (r.op == Op::WRITE) {
                cur[s] = Values{id};
            } else if (r.op == Op::ZERO_WRITE) {
                cur[s] = Values{ZERO};
            } else {
                add_value(cur[s], ZERO); /* a discard may keep the data */
            }
        }
    }
    /* A request that failed may have done all, part or nothing of its work. */
    void failed(const Request &r, uint32_t id)
    {
        if (r.op == Op::FLUSH) {
            return;
        }
        for (uint64_t s = r.sector; s < r.sector + r.count; s++) {
            add_value(cur[s], r.op == Op::WRITE ? id : ZERO);
        }
    }
};

/* A seeded request sequence over a guest of `sectors` sectors: writes of
 * up to max_count sectors (often over earlier ones), zero writes, discards
 * and flushes. */
inline std::vector<Request> make_requests(uint64_t seed, uint64_t sectors, uint64_t max_count,
                                          int n)
{
    std::mt19937_64 rng(seed);
    std::vector<Request> out;
    std::vector<uint64_t> hot; /* earlier write offsets, to write over */
    for (int i = 0; i < n; i++) {
        Request r;
        unsigned k = (unsigned)(rng() % 100);
        r.op = k < 55 ? Op::WRITE : k < 70 ? Op::ZERO_WRITE : k < 82 ? Op::DISCARD : Op::FLUSH;
        if (r.op != Op::FLUSH) {
            r.count = 1 + rng() % max_count;
            if (!hot.empty() && rng() % 3 == 0) {
                r.sector = hot[rng() % hot.size()];
            } else {
                r.sector = rng() % sectors;
            }
            r.count = std::min(r.count, sectors - r.sector);
            r.unmap = rng() & 1;
            hot.push_back(r.sector);
        }
        out.push_back(r);
    }
    return out;
}

/* Runs one request; its result. */
inline int issue(BlockBackend *blk, const Request &r, uint32_t id)
{
    int64_t off = (int64_t)(r.sector * SECTOR);
    int len = (int)(r.count * SECTOR);
    switch (r.op) {
    case Op::WRITE: {
        std::vector<uint8_t> buf((size_t)len);
        for (uint64_t i = 0; i < r.count; i++) {
            fill_sector(buf.data() + i * SECTOR, id, r.sector + i);
        }
        int ret = blk_pwrite(blk, off, buf.data(), len, (BdrvRequestFlags)0);
        return ret < 0 ? ret : 0;
    }
    case Op::ZERO_WRITE:
        return blk_pwrite_zeroes(blk, off, len, r.unmap ? BDRV_REQ_MAY_UNMAP : (BdrvRequestFlags)0);
    case Op::DISCARD:
        return blk_pdiscard(blk, off, len);
    default:
        return blk_flush(blk);
    }
}

/* Runs the requests in order until one fails. The index of the failed one
 * (its result in *ret), or reqs.size() with *ret 0. */
inline size_t run(BlockBackend *blk, const std::vector<Request> &reqs, Model &m, int *ret)
{
    *ret = 0;
    for (size_t i = 0; i < reqs.size(); i++) {
        uint32_t id = m.next_id++;
        m.started(reqs[i], id);
        int r = issue(blk, reqs[i], id);
        if (r < 0) {
            m.failed(reqs[i], id);
            *ret = r;
            return i;
        }
        m.completed(reqs[i], id);
    }
    return reqs.size();
}

/*
 * Reads the whole guest and compares every sector with the values allowed
 * (`after_power_loss`: durable or since; else cur); the first faults found,
 * or "" when all sectors hold allowed values.
 */
inline std::string verify(BlockBackend *blk, const Model &m, bool after_power_loss)
{
    const uint64_t sectors = m.cur.size();
    const uint64_t chunk = 256;
    std::vector<uint8_t> buf(chunk * SECTOR);
    std::string faults;
    int shown = 0;
    for (uint64_t base = 0; base < sectors; base += chunk) {
        uint64_t n = std::min(chunk, sectors - base);
        int r = blk_pread(blk, (int64_t)(base * SECTOR), buf.data(), (int)(n * SECTOR));
        if (r < 0) {
            return "guest read at sector " + std::to_string(base) + " failed: " + strerror(-r);
        }
        for (uint64_t i = 0; i < n; i++) {
            uint64_t s = base + i;
            uint32_t v;
            std::string why;
            if (!decode_sector(buf.data() + i * SECTOR, s, &v)) {
                uint32_t tag[2];
                memcpy(tag, buf.data() + i * SECTOR, sizeof(tag));
                uint8_t want[SECTOR];
                fill_sector(want, tag[0], tag[1]);
                bool other = tag[0] && memcmp(buf.data() + i * SECTOR, want, SECTOR) == 0;
                why = other ? "holds write " + std::to_string(tag[0]) + " of sector " +
                                  std::to_string(tag[1])
                            : "holds bytes the guest never wrote";
            } else {
                auto has = [v](const Values &vals) {
                    return std::find(vals.begin(), vals.end(), v) != vals.end();
                };
                bool ok = after_power_loss ? has(m.durable[s]) || has(m.since[s]) : has(m.cur[s]);
                if (!ok) {
                    why = "holds write " + std::to_string(v) +
                          (after_power_loss ? ", not its flushed value or a later one"
                                            : ", not its last written value");
                }
            }
            if (!why.empty() && shown++ < 4) {
                faults += "sector " + std::to_string(s) + " " + why + "; ";
            }
        }
    }
    return faults;
}

/* Whether a qcow2 header marks its image corrupt. */
inline bool qcow2_marked_corrupt(const uint8_t *header, size_t len)
{
    if (len < 80) {
        return false;
    }
    uint32_t version = (uint32_t)header[4] << 24 | (uint32_t)header[5] << 16 |
                       (uint32_t)header[6] << 8 | header[7];
    return version >= 3 && (header[79] & 2);
}

} // namespace crashload

#endif /* TESTS_POWERLOSS_WORKLOAD_H */
