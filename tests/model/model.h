/*
 * The model test of the writable formats: random operations drive an image
 * and a plain in-memory copy of the guest disk side by side; reads, the
 * driver's check and an independent reader must agree with the copy.
 *
 * Each operation is a letter and three numbers that are read against the
 * state at the time it runs (the disk's current size, the snapshots that
 * exist), so any sub-list of a run is a valid run too: a failing list
 * replays from its text and shrinks by dropping operations.
 */
#ifndef TESTS_MODEL_MODEL_H
#define TESTS_MODEL_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace model {

/* What an operation does; the letter is its name in an operation list. */
enum class Kind : char {
    WRITE = 'W',      /* a, b: range; c: data tag */
    ZERO = 'Z',       /* a, b: range; c & 1: may unmap */
    DISCARD = 'D',    /* a, b: range */
    FLUSH = 'F',
    REOPEN = 'R',     /* close, check, open again, compare all */
    RESIZE = 'T',     /* a: new size */
    COMPRESSED = 'C', /* a: cluster; c: data tag */
    SNAPSHOT = 'S',   /* create one */
    GOTO = 'G',       /* a: which snapshot to revert to */
    DELETE = 'X',     /* a: which snapshot to delete */
    AMEND = 'A',      /* a: which option */
};

struct Op {
    Kind kind;
    uint32_t a = 0, b = 0, c = 0;
};

/* Operations a configuration takes, as a mask of these bits. */
enum : unsigned {
    CAN_RESIZE = 1,
    CAN_COMPRESS = 2,
    CAN_SNAPSHOT = 4,
    CAN_AMEND = 8,
};

/* Independent readers of the image at the end of a run. */
enum : unsigned {
    READ_7ZZ = 1,   /* 7-Zip extracts the disk */
    READ_QCOW = 2,  /* python3-libqcow */
    READ_VMDK = 4,  /* python3-libvmdk */
    READ_VHDI = 8,  /* python3-libvhdi (VHD and VHDX) */
};

struct Config {
    const char *name;   /* the name the script and the test list use */
    const char *format; /* the driver */
    const char *create; /* creation options besides the size */
    uint64_t size;      /* the guest size asked for at creation */
    uint32_t cluster;   /* the allocation unit: writes are sized around it */
    unsigned can;       /* CAN_* */
    unsigned readers;   /* READ_* */
    bool backing;       /* over a raw backing file of the same size */
    const char *secret; /* the open option that names the key's secret, or null */
    /* Unwritten, grown and discarded areas read as anything (a cipher over
     * a plain file has no allocation map): the model takes what they read. */
    bool unwritten_undefined = false;
    /* Takes nothing but whole new clusters, compressed (a stream). */
    bool stream = false;
};

const std::vector<Config> &configs();
const Config *find_config(const std::string &name);

/* A seeded list of n operations for the configuration. */
std::vector<Op> make_ops(const Config &cfg, uint64_t seed, size_t n);

/* One line per operation ("W 12 345 6"), and back. */
std::string format_ops(const std::vector<Op> &ops);
bool parse_ops(const std::string &text, std::vector<Op> *ops);

struct Result {
    std::string error; /* "" when the run agreed with the model throughout */
    size_t failed_at;  /* the operation that showed it (ops.size(): the end) */
};

/* Runs the operations on a new image in a scratch folder of its own. */
Result run(const Config &cfg, const std::vector<Op> &ops);

/* A shorter list that still fails (dropping chunks, then single
 * operations, then making numbers smaller), trying at most `budget` runs. */
std::vector<Op> shrink(const Config &cfg, std::vector<Op> ops, int budget);

} // namespace model

#endif /* TESTS_MODEL_MODEL_H */
