/*
 * qcow2: the node's life. Open (header checks, tables, runtime options,
 * extensions, encryption, backing name, snapshot table, bitmaps, the repair
 * of a dirty image), the runtime options and their reopen, inactivation,
 * close, re-reading after another user changed the image, the check entry
 * point, and the driver table.
 *
 * Thread: the node's event-loop thread. The open, invalidate and check
 * bodies run in a coroutine holding the image lock s->lock.
 */
#include "yvor/osdep.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "qcow2.h"

#include "block/crypto.h"
#include "crypto/block.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/ystring.h"
#include "yvor/cutils.h"
#include "yvor/error.h"
#include "yvor/module.h"
#include "yvor/option.h"
#include "yvor/oslib.h"
#include "yvor/scope.h"

// Floor for the L2 cache when no size option is given. read_cache_sizes takes the larger of this 1
// MiB and eight clusters, so it decides up to 128 KiB clusters (8 * 131072 = 1048576); larger
// clusters get eight times their own size.
#define DEFAULT_L2_CACHE_BYTES 1048576u
// The two minimums are applied after the byte sizes have been divided into entries, so a small or
// zero size still gives a cache of some entries. A cache-size of 0, for example, ends as 2 L2
// entries and 4 refcount blocks.
#define MIN_L2_CACHE_SIZE 2    /* entries */
#define MIN_REFCOUNT_CACHE_SIZE 4 /* entries */

#define OVERLAP_HELP                                                           \
    "Selects which overlap checks to perform from a range of templates "      \
    "(none, constant, cached, all)"

// The index of a name is the bit number of its check: qcow2_update_options_prepare sets bit 1 << i
// for entry i, so "overlap-check.active-l1" at index 1 controls the value 2. The order must follow
// the QCOW2_OL bits, and qcow2_join_options walks the same table to drop old settings.
const char *const overlap_bool_option_names[QCOW2_OL_MAX_BITNR] = {
    "overlap-check.main-header",    "overlap-check.active-l1",
    "overlap-check.active-l2",      "overlap-check.refcount-table",
    "overlap-check.refcount-block", "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",    "overlap-check.inactive-l2",
};

// The option names here must match the strings that read_cache_sizes and
// qcow2_update_options_prepare look up, including the eight names in overlap_bool_option_names.
// The empty entry ends the list.
YvorOptsList qcow2_runtime_opts = {
    .name = "qcow2",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "lazy-refcounts", .type = YVOR_OPT_BOOL, .help = "Postpone refcount updates"},
        {.name = "pass-discard-request", .type = YVOR_OPT_BOOL,
         .help = "Pass guest discard requests to the layer below"},
        {.name = "pass-discard-snapshot", .type = YVOR_OPT_BOOL,
         .help = "Generate discard requests when snapshot related space is freed"},
        {.name = "pass-discard-other", .type = YVOR_OPT_BOOL,
         .help = "Generate discard requests when other clusters are freed"},
        {.name = "overlap-check", .type = YVOR_OPT_STRING, .help = OVERLAP_HELP},
        {.name = "overlap-check.template", .type = YVOR_OPT_STRING, .help = OVERLAP_HELP},
        {.name = "overlap-check.main-header", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into the main qcow2 header"},
        {.name = "overlap-check.active-l1", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into the active L1 table"},
        {.name = "overlap-check.active-l2", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into an active L2 table"},
        {.name = "overlap-check.refcount-table", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into the refcount table"},
        {.name = "overlap-check.refcount-block", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into a refcount block"},
        {.name = "overlap-check.snapshot-table", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into the snapshot table"},
        {.name = "overlap-check.inactive-l1", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into an inactive L1 table"},
        {.name = "overlap-check.inactive-l2", .type = YVOR_OPT_BOOL,
         .help = "Check for unintended writes into an inactive L2 table"},
        {.name = "cache-size", .type = YVOR_OPT_SIZE,
         .help = "Maximum combined metadata (L2 tables and refcount blocks) cache size"},
        {.name = "l2-cache-size", .type = YVOR_OPT_SIZE, .help = "Maximum L2 table cache size"},
        {.name = "l2-cache-entry-size", .type = YVOR_OPT_SIZE,
         .help = "Size of each entry in the L2 cache"},
        {.name = "refcount-cache-size", .type = YVOR_OPT_SIZE,
         .help = "Maximum refcount block cache size"},
        {.name = "cache-clean-interval", .type = YVOR_OPT_NUMBER,
         .help = "Clean unused cache entries after this time (in seconds)"},
        {.name = "encrypt.key-secret", .type = YVOR_OPT_STRING,
         .help = "ID of secret providing qcow2 AES key or LUKS passphrase"},
        {},
    },
};

/* ======================================================================
 * Runtime options
 * ====================================================================== */

static void read_cache_sizes(BlockDriverState *bs, YvorOpts *opts, uint64_t *l2_cache_size,
                             uint64_t *l2_cache_entry_size, uint64_t *refcount_cache_size,
                             Error **errp)
{
    // The three sizes are in bytes and are returned through pointers. The function returns void,
    // so the caller must pass an error variable of its own and test that, and must not use the
    // sizes when an error is set.
    BDRVQcow2State *s = qcow2_state(bs);
    // Whether an option was given is asked apart from its value, because an absent size and an
    // explicit 0 both read as 0 below, and only an absent one may be derived from the others.
    const bool l2_set = yvor_opt_get(opts, "l2-cache-size") != nullptr;
    const bool rc_set = yvor_opt_get(opts, "refcount-cache-size") != nullptr;
    const bool total_set = yvor_opt_get(opts, "cache-size") != nullptr;
    const uint64_t combined = yvor_opt_get_size(opts, "cache-size", 0);

    *l2_cache_size = yvor_opt_get_size(opts, "l2-cache-size", 0);
    *refcount_cache_size = yvor_opt_get_size(opts, "refcount-cache-size", 0);
    *l2_cache_entry_size =
        yvor_opt_get_size(opts, "l2-cache-entry-size", (uint64_t)s->cluster_size);

    if (total_set) {
        // The total with one part fixes the other part, so giving all three is refused even when
        // the numbers would add up.
        if (l2_set && rc_set) {
            error_setg(errp, "cache-size, l2-cache-size and refcount-cache-size may not be set "
                             "the same time");
            return;
        }
        // Both parts are compared with the total before the subtractions below. The sizes are
        // unsigned: a 2 MiB part taken from a 1 MiB total would wrap round to a huge size instead
        // of going negative.
        if (*l2_cache_size > combined) {
            error_setg(errp, "l2-cache-size may not exceed cache-size");
            return;
        }
        if (*refcount_cache_size > combined) {
            error_setg(errp, "refcount-cache-size may not exceed cache-size");
            return;
        }
        // A single given part leaves the rest of the total to the other cache. With only the
        // total, one fifth goes to refcount blocks and the remainder to L2 tables: 5 MiB gives 1
        // MiB and 4 MiB. Taking the L2 share by subtraction keeps the bytes lost in the division.
        if (l2_set) {
            *refcount_cache_size = combined - *l2_cache_size;
        } else if (rc_set) {
            *l2_cache_size = combined - *refcount_cache_size;
        } else {
            *refcount_cache_size = combined / 5;
            *l2_cache_size = combined - *refcount_cache_size;
        }
    } else {
        // Without a total the same ratio of 4 to 1 applies. With 64 KiB clusters and no options,
        // eight clusters are only 512 KiB, so L2 gets 1 MiB and refcounts 256 KiB. A lone
        // refcount-cache-size of 1 MiB gives L2 4 MiB. When both parts are given they stay as they
        // are.
        if (!l2_set && !rc_set) {
            *l2_cache_size = MAX(DEFAULT_L2_CACHE_BYTES, 8 * (uint64_t)s->cluster_size);
            *refcount_cache_size = *l2_cache_size / 4;
        } else if (!l2_set) {
            *l2_cache_size = *refcount_cache_size * 4;
        } else if (!rc_set) {
            *refcount_cache_size = *l2_cache_size / 4;
        }
    }

    // The lower bound also catches 0, which would pass the bit test and then be a divisor in the
    // caller. The bit test accepts powers of two only: 4096 & 4095 is 0, while 6144 & 6143 is
    // 4096.
    if (*l2_cache_entry_size < 512 || *l2_cache_entry_size > (uint64_t)s->cluster_size ||
        !((*l2_cache_entry_size & (*l2_cache_entry_size - 1)) == 0)) {
        error_setg(errp, "L2 cache entry size must be a power of two between %d and the "
                         "cluster size (%d)",
                   512, s->cluster_size);
    }
}

// Maps a template name to its mask of overlap checks. The match is exact and case-sensitive, and
// -1 means an unknown name, so the caller has to test for a negative value before using the result
// as a mask.
static int overlap_template(const char *name)
{
    if (!strcmp(name, "none")) {
        return QCOW2_OL_NONE;
    } else if (!strcmp(name, "constant")) {
        return QCOW2_OL_CONSTANT;
    } else if (!strcmp(name, "cached")) {
        return QCOW2_OL_CACHED;
    } else if (!strcmp(name, "all")) {
        return QCOW2_OL_ALL;
    }
    return -1;
}

// First half of an option change: parses and checks the options and builds the new caches and
// settings in r, while the settings in s stay in force. It reads the cluster size, version,
// compatible features and encryption method from s, so the open must fill those in first. After a
// failure r may be partly filled, and the caller has to pass it to qcow2_update_options_abort;
// after success it goes to qcow2_update_options_commit.
int qcow2_update_options_prepare(BlockDriverState *bs, Qcow2ReopenState *r, YDict *options,
                                 int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    YvorOpts *opts = nullptr;
    YDict *encryptopts = nullptr;
    const char *encryptfmt = nullptr;
    Error *local_err = nullptr;
    uint64_t l2_cache_size, l2_cache_entry_size, refcount_cache_size;
    uint64_t l2_cache_entries, refcount_cache_entries;
    const char *opt_overlap_check, *opt_overlap_check_template;
    int overlap_check_template = 0;
    int ret;

    // The encryption options are gathered in a dictionary of their own, with the prefix removed:
    // the next line asks for "format", not "encrypt.format". The block crypto layer gets this
    // dictionary further down.
    ydict_extract_subydict(options, &encryptopts, "encrypt.");
    encryptfmt = ydict_get_try_str(encryptopts, "format");

    opts = yvor_opts_create(&qcow2_runtime_opts, nullptr, 0, &error_abort);
    // Releases the parsed options and the encryption dictionary on each of the many returns below.
    // What has been stored in r is not covered here and belongs to the caller.
    auto cleanup = yvor_scope_exit([&] {
        yobject_decref(encryptopts);
        yvor_opts_del(opts);
    });
    yvor_opts_absorb_ydict(opts, options, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    read_cache_sizes(bs, opts, &l2_cache_size, &l2_cache_entry_size, &refcount_cache_size,
                     &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // Bytes become entries, rounded down. 1 MiB with 64 KiB entries gives 16; the same 1 MiB with
    // 4 KiB entries gives 256 smaller ones. The division relies on read_cache_sizes having refused
    // an entry size of 0.
    l2_cache_entries = MAX(l2_cache_size / l2_cache_entry_size, (uint64_t)MIN_L2_CACHE_SIZE);
    // The count is cast to int for qcow2_cache_create, so a larger value has to be refused here
    // and not cut short by the cast. The refcount cache below has the same limit.
    if (l2_cache_entries > INT_MAX) {
        error_setg(errp, "L2 cache size too big");
        return -EINVAL;
    }
    refcount_cache_entries =
        MAX(refcount_cache_size / (uint64_t)s->cluster_size, (uint64_t)MIN_REFCOUNT_CACHE_SIZE);
    if (refcount_cache_entries > INT_MAX) {
        error_setg(errp, "Refcount cache size too big");
        return -EINVAL;
    }

    /* A reopen replaces the caches: write back what the old ones hold. */
    if (s->l2_table_cache) {
        // The flush belongs in this half because it can fail, and the commit, which destroys these
        // caches, has no way to report an error. On a first open both pointers are null and
        // nothing is flushed.
        ret = qcow2_cache_flush(bs, s->l2_table_cache);
        if (ret) {
            error_setg_errno(errp, -ret, "Failed to flush the L2 table cache");
            return ret;
        }
    }
    if (s->refcount_block_cache) {
        ret = qcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret) {
            error_setg_errno(errp, -ret, "Failed to flush the refcount block cache");
            return ret;
        }
    }

    // An L2 entry takes 8 bytes, so a cache entry of 65536 bytes holds a slice of 8192 L2 entries
    // and one of 4096 bytes holds 512. The slice size must change together with the cache, which
    // is why both travel in r.
    r->l2_slice_size = (int)(l2_cache_entry_size / sizeof(uint64_t));
    r->l2_table_cache =
        qcow2_cache_create(bs, (int)l2_cache_entries, (unsigned)l2_cache_entry_size);
    r->refcount_block_cache =
        qcow2_cache_create(bs, (int)refcount_cache_entries, (unsigned)s->cluster_size);
    // One cache may exist while the other allocation failed. It stays in r, where the abort finds
    // and destroys it.
    if (!r->l2_table_cache || !r->refcount_block_cache) {
        error_setg(errp, "Could not allocate metadata caches");
        return -ENOMEM;
    }

    /* This host has no timer for cleaning caches. */
    r->cache_clean_interval =
        yvor_opt_get_number(opts, "cache-clean-interval", s->cache_clean_interval);
    // The default is the interval in force, which is 0 because other values do not get past this
    // test. Leaving the option out therefore passes, and so does an explicit 0.
    if (r->cache_clean_interval != 0) {
        error_setg(errp, "cache-clean-interval not supported on this host");
        return -EINVAL;
    }

    // The header's compatible feature bit supplies the default, and an explicit option overrides
    // it in either direction for this node.
    r->use_lazy_refcounts = yvor_opt_get_bool(
        opts, "lazy-refcounts", (s->compatible_features & QCOW2_COMPAT_LAZY_REFCOUNTS) != 0);
    if (r->use_lazy_refcounts && s->qcow_version < 3) {
        error_setg(errp, "Lazy refcounts require a qcow2 image with at least yvor 1.1 "
                         "compatibility level");
        return -EINVAL;
    }
    // Lazy refcounts let the refcounts on disk fall behind while the image is marked dirty. Before
    // the mode is switched off the image has to be brought to a clean state, and since that can
    // fail it is done here and not in the commit.
    if (s->use_lazy_refcounts && !r->use_lazy_refcounts) {
        ret = qcow2_mark_clean(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to disable lazy refcounts");
            return ret;
        }
    }

    opt_overlap_check = yvor_opt_get(opts, "overlap-check");
    opt_overlap_check_template = yvor_opt_get(opts, "overlap-check.template");
    // The two options are spellings of the same setting. Giving both is accepted when the strings
    // are equal; otherwise neither could be preferred, so the call fails. With neither given,
    // "cached" is used.
    if (opt_overlap_check_template && opt_overlap_check &&
        strcmp(opt_overlap_check_template, opt_overlap_check) != 0) {
        error_setg(errp, "Conflicting values for qcow2 options 'overlap-check' ('%s') and "
                         "'overlap-check.template' ('%s')",
                   opt_overlap_check, opt_overlap_check_template);
        return -EINVAL;
    }
    if (!opt_overlap_check) {
        opt_overlap_check = opt_overlap_check_template ? opt_overlap_check_template : "cached";
    }
    overlap_check_template = overlap_template(opt_overlap_check);
    if (overlap_check_template < 0) {
        error_setg(errp, "Unsupported value '%s' for qcow2 option 'overlap-check'. Allowed are "
                         "any of the following: none, constant, cached, all",
                   opt_overlap_check);
        return -EINVAL;
    }
    // The template gives the default for each bit and the single options override it. With "none"
    // and overlap-check.active-l1=on the result is just 1 << 1 = 2; with "all" and the same option
    // off, that one bit is missing.
    r->overlap_check = 0;
    for (int i = 0; i < QCOW2_OL_MAX_BITNR; i++) {
        if (yvor_opt_get_bool(opts, overlap_bool_option_names[i],
                              (overlap_check_template & (1 << i)) != 0)) {
            r->overlap_check |= 1 << i;
        }
    }

    // The first two entries are fixed and have no option. Discards requested by the guest follow
    // the node's unmap flag by default, those for freed snapshot space are passed down, and those
    // for other freed clusters are not.
    r->discard_passthrough[QCOW2_DISCARD_NEVER] = false;
    r->discard_passthrough[QCOW2_DISCARD_ALWAYS] = true;
    r->discard_passthrough[QCOW2_DISCARD_REQUEST] =
        yvor_opt_get_bool(opts, "pass-discard-request", (flags & BDRV_O_DISCARD_UNMAP) != 0);
    r->discard_passthrough[QCOW2_DISCARD_SNAPSHOT] =
        yvor_opt_get_bool(opts, "pass-discard-snapshot", true);
    r->discard_passthrough[QCOW2_DISCARD_OTHER] =
        yvor_opt_get_bool(opts, "pass-discard-other", false);

    // The image header decides the encryption method. An encrypt.format option can only confirm
    // it: a different name is an error, and so is any format given for an unencrypted image.
    switch (s->crypt_method_header) {
    case QCOW2_CRYPT_NONE:
        if (encryptfmt) {
            error_setg(errp, "No encryption in image header, but options specified format "
                             "'%s'",
                       encryptfmt);
            return -EINVAL;
        }
        break;
    case QCOW2_CRYPT_AES:
        if (encryptfmt && !g_str_equal(encryptfmt, "aes")) {
            error_setg(errp, "Header reported 'aes' encryption format but options specify '%s'",
                       encryptfmt);
            return -EINVAL;
        }
        // The format has been compared with the header and is handed over as a separate argument,
        // so it is taken out of the dictionary before the remaining keys are parsed. The LUKS case
        // does the same.
        ydict_del(encryptopts, "format");
        r->crypto_opts = block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_QCOW, encryptopts, errp);
        break;
    case QCOW2_CRYPT_LUKS:
        if (encryptfmt && !g_str_equal(encryptfmt, "luks")) {
            error_setg(errp, "Header reported 'luks' encryption format but options specify "
                             "'%s'",
                       encryptfmt);
            return -EINVAL;
        }
        ydict_del(encryptopts, "format");
        r->crypto_opts = block_crypto_open_opts_init(Y_CRYPTO_BLOCK_FORMAT_LUKS, encryptopts, errp);
        break;
    default:
        error_setg(errp, "Unsupported encryption method %d", (int)s->crypt_method_header);
        break;
    }
    // Collects the failures of the switch above: options that could not be parsed and an unknown
    // method both leave crypto_opts null with errp already set. An unencrypted image has no crypto
    // options and passes.
    if (s->crypt_method_header != QCOW2_CRYPT_NONE && !r->crypto_opts) {
        return -EINVAL;
    }
    return 0;
}

// Second half of an option change, which has no failure path. It hands the contents of r over to s
// and destroys the caches that were in use. Those must have been written back by the prepare,
// since nothing is flushed here.
void qcow2_update_options_commit(BlockDriverState *bs, Qcow2ReopenState *r)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (s->l2_table_cache) {
        qcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        qcow2_cache_destroy(s->refcount_block_cache);
    }
    s->l2_table_cache = r->l2_table_cache;
    s->refcount_block_cache = r->refcount_block_cache;
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    for (int i = 0; i < QCOW2_DISCARD_MAX; i++) {
        s->discard_passthrough[i] = r->discard_passthrough[i];
    }
    /* Non-zero intervals are refused by prepare: no timer is ever armed. */
    s->cache_clean_interval = (unsigned)r->cache_clean_interval;
    // The old crypto options are replaced only when the prepare made new ones. An unencrypted
    // image leaves r->crypto_opts null and keeps what s holds.
    if (r->crypto_opts) {
        yapi_free_YCryptoBlockOpenOptions(s->crypto_opts);
        s->crypto_opts = r->crypto_opts;
    }
    // The caches and crypto options now belong to s. Clearing them in r means that a later abort
    // on the same r would find nothing to destroy.
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    r->crypto_opts = nullptr;
}

// Frees what a prepare left in r and leaves s alone, so the node goes on with its present caches.
// It copes with a partly filled r as long as r was zeroed before the prepare, which both users of
// the pair do.
void qcow2_update_options_abort(BlockDriverState *, Qcow2ReopenState *r)
{
    if (r->l2_table_cache) {
        qcow2_cache_destroy(r->l2_table_cache);
    }
    if (r->refcount_block_cache) {
        qcow2_cache_destroy(r->refcount_block_cache);
    }
    yapi_free_YCryptoBlockOpenOptions(r->crypto_opts);
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    r->crypto_opts = nullptr;
}

// Runs both halves at once for an open, where no other node has to agree before the change takes
// effect. Starting from a zeroed r lets the abort tell what the prepare got as far as creating.
static int qcow2_update_options(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    Qcow2ReopenState r = {};
    int ret = qcow2_update_options_prepare(bs, &r, options, flags, errp);
    if (ret >= 0) {
        qcow2_update_options_commit(bs, &r);
    } else {
        qcow2_update_options_abort(bs, &r);
    }
    return ret;
}

/* ======================================================================
 * Open
 * ====================================================================== */

/* Frees what a failed open or a close leaves in the state (not the
 * encryption context, which the caller decides about). */
static void qcow2_free_open_state(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);

    // This runs after a failed open as well as on close, so some of the fields may not have been
    // set yet; the caches are tested for null for that reason. The pointers released here are
    // reset, so that later code does not see freed memory.
    qcow2_free_header_extras(s);
    qcow2_free_snapshots(bs);
    qcow2_refcount_close(bs);
    yvor_vfree(s->l1_table);
    s->l1_table = nullptr;
    qcow2_detach_aio_context(bs);
    if (s->l2_table_cache) {
        qcow2_cache_destroy(s->l2_table_cache);
        s->l2_table_cache = nullptr;
    }
    if (s->refcount_block_cache) {
        qcow2_cache_destroy(s->refcount_block_cache);
        s->refcount_block_cache = nullptr;
    }
    yapi_free_YCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = nullptr;
    g_free(s->image_backing_file);
    s->image_backing_file = nullptr;
    g_free(s->image_backing_format);
    s->image_backing_format = nullptr;
    qcow2_free_cluster_buffers(s);
}

// Builds the in-memory state from the image. The order matters: header values come before the
// options that are checked against them, options before encryption is opened, and the refcounts,
// snapshots and bitmaps before a dirty image is repaired. The caller holds s->lock and has opened
// bs->file. On failure the state is freed and a negative errno returned; on success 0.
int coroutine_fn qcow2_do_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint8_t buf[QCOW2_V3_HEADER_LENGTH];
    QCowHeader header;
    Error *local_err = nullptr;
    uint64_t ext_end;
    bool update_header = false;
    bool header_updated = false;
    int ret;

    // Takes effect on every return until it is released at the very end, so the error paths below
    // can simply return. The encryption context is freed here separately because
    // qcow2_free_open_state leaves it alone.
    auto undo = yvor_scope_exit([&] {
        qcow2_free_open_state(bs);
        ycrypto_block_free(s->crypto);
        s->crypto = nullptr;
        /* A corruption report during the open detached the driver; the
         * state is freed already, so no close may run on it. */
        bs->detached_drv = nullptr;
    });

    ret = bdrv_pread(bs->file, 0, buf, sizeof(buf));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read qcow2 header");
        return ret;
    }
    qcow2_header_decode(&header, buf);

    {
        /* Unknown incompatible features are named from the image's own
         * feature table when it has one: fetch it (errors are not reported
         * from this walk), then let the header check build the message. */
        void *feature_table = nullptr;
        size_t n_features = 0;
        // The order of the tests matters: cluster_bits is bounded before it is used as a shift
        // count, and the header length and backing name offset are then held within one cluster.
        // The header has not been checked as a whole yet, so the walk must not start from values
        // outside these limits.
        if (header.magic == QCOW2_MAGIC && header.version == 3 &&
            header.cluster_bits >= MIN_CLUSTER_BITS &&
            header.cluster_bits <= QCOW2_MAX_CLUSTER_BITS &&
            header.header_length >= QCOW2_V3_HEADER_LENGTH &&
            header.header_length <= (1u << header.cluster_bits) &&
            header.backing_file_offset <= (1u << header.cluster_bits) &&
            (header.incompatible_features & ~QCOW2_INCOMPAT_MASK)) {
            // A minimum of state for the walk over the extensions. The same fields are set again
            // from the header once it has passed the check; if it fails, the undo step cleans up.
            s->cluster_bits = (int)header.cluster_bits;
            s->cluster_size = 1 << s->cluster_bits;
            s->qcow_version = 3;
            s->crypt_method_header = header.crypt_method;
            s->autoclear_features = header.autoclear_features;
            Error *ignored = nullptr;
            qcow2_read_extensions(bs, header.header_length,
                                  header.backing_file_offset ? header.backing_file_offset
                                                             : (uint64_t)s->cluster_size,
                                  &feature_table, flags, nullptr, &ignored);
            error_free(ignored);
            if (feature_table) {
                n_features = 0;
                /* The table ends at the first empty row (two follow it). */
                const Qcow2Feature *f = (const Qcow2Feature *)feature_table;
                // A row counts as empty only when name, type and bit are all zero. A row with type
                // 0 and bit 0 but with a name is therefore still counted.
                while (f[n_features].name[0] || f[n_features].type || f[n_features].bit) {
                    n_features++;
                }
            }
        }
        // The table may be null with a count of 0, which is the normal case. It is needed only
        // while the message is built and is freed before the result is looked at, so both outcomes
        // release it.
        ret = qcow2_header_check(&header, flags, (const Qcow2Feature *)feature_table,
                                 n_features, errp);
        g_free(feature_table);
        if (ret < 0) {
            return ret;
        }
    }

    s->qcow_version = (int)header.version;
    s->cluster_bits = (int)header.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - 9);

    // A longer header has fields that this code does not know. Their bytes are kept in the state
    // as they were read: a header 8 bytes longer than the known length gives an 8-byte buffer.
    if (header.header_length > QCOW2_V3_HEADER_LENGTH) {
        s->unknown_header_fields_size = header.header_length - QCOW2_V3_HEADER_LENGTH;
        s->unknown_header_fields = (uint8_t *)g_malloc(s->unknown_header_fields_size);
        ret = bdrv_pread(bs->file, QCOW2_V3_HEADER_LENGTH, s->unknown_header_fields,
                         (int)s->unknown_header_fields_size);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read unknown qcow2 header fields");
            return ret;
        }
    }
    // Header extensions end where the backing file name starts or, without a name, at the end of
    // the first cluster.
    ext_end = header.backing_file_offset ? header.backing_file_offset
                                         : (uint64_t)s->cluster_size;

    s->incompatible_features = header.incompatible_features;
    s->compatible_features = header.compatible_features;
    s->autoclear_features = header.autoclear_features;

    // The order is the base-2 logarithm of the refcount width: order 4 gives 1 << 4 = 16 bits per
    // refcount.
    s->refcount_order = (int)header.refcount_order;
    s->refcount_bits = 1 << s->refcount_order;
    s->refcount_max = qcow2_refcount_max_for_order(s->refcount_order);

    s->crypt_method_header = header.crypt_method;
    if (s->crypt_method_header) {
        if (bdrv_uses_whitelist() && s->crypt_method_header == QCOW2_CRYPT_AES) {
            error_setg(errp, "Use of AES-CBC encrypted qcow2 images is no longer supported in "
                             "system emulators");
            error_append_hint(errp, "You can use 'yvor-img convert' to convert your image to "
                                    "an alternative supported format, such as unencrypted "
                                    "qcow2, or raw with the LUKS format instead.\n");
            return -ENOSYS;
        }
        s->crypt_physical_offset = s->crypt_method_header != QCOW2_CRYPT_AES;
        bs->encrypted = true;
    }

    // With 64 KiB clusters (cluster_bits 16) an L2 table has 1 << 13 = 8192 entries of 8 bytes.
    // With 16-bit refcounts (order 4) a refcount block has 1 << (16 - 1) = 32768 entries. Orders
    // below 3 make the bracket negative and so add bits: 1-bit refcounts give 1 << 19 entries.
    s->l2_bits = s->cluster_bits - 3;
    s->l2_size = 1 << s->l2_bits;
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    bs->total_sectors = (int64_t)(header.size / 512);
    // These three split the L2 entry of a compressed cluster into host offset and size. For
    // cluster_bits 16 the shift is 54, the size mask is 255 and the offset mask covers the low 54
    // bits. Larger clusters give more bits to the size and fewer to the offset.
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ull << s->csize_shift) - 1;
    s->refcount_table_offset = header.refcount_table_offset;
    // The header counts the table in clusters, the state in 8-byte entries: one 64 KiB cluster is
    // 1 << 13 = 8192 entries.
    s->refcount_table_size = header.refcount_table_clusters << (s->cluster_bits - 3);

    /* The tables that every write updates lie inside the file: an offset
     * past its end is corrupt, and writing there would grow the file to it.
     * The checker gets to see such an image. */
    if (!(flags & BDRV_O_FOR_CHECK)) {
        // Widened to 64 bits before the shift, so that a large cluster count cannot lose its upper
        // bits.
        const uint64_t reftable_bytes = (uint64_t)header.refcount_table_clusters
                                        << s->cluster_bits;
        ret = qcow2_range_in_file(bs, header.refcount_table_offset, reftable_bytes);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not get the image file length");
            return ret;
        }
        if (ret == 0) {
            error_setg(errp, "Reference count table lies past the end of the image file");
            return -EINVAL;
        }
        const uint64_t l1_bytes = (uint64_t)header.l1_size * sizeof(uint64_t);
        if (l1_bytes && qcow2_range_in_file(bs, header.l1_table_offset, l1_bytes) == 0) {
            error_setg(errp, "Active L1 table lies past the end of the image file");
            return -EINVAL;
        }
    }

    /* The table limits and the L1 size were checked with the header. */
    s->l1_vm_state_index = (int)size_to_l1(s, (int64_t)header.size);
    s->l1_size = (int)header.l1_size;
    s->l1_table_offset = header.l1_table_offset;
    if (s->l1_size > 0) {
        const size_t l1_bytes = (size_t)s->l1_size * sizeof(uint64_t);
        // The buffer is rounded up to whole 512-byte sectors, while the read below asks for the
        // exact table length. Three entries are 24 bytes read into a 512-byte buffer. An image
        // with an L1 size of 0 keeps a null table.
        s->l1_table = (uint64_t *)yvor_try_blockalign(bs->file->bs, ROUND_UP(l1_bytes, 512));
        if (!s->l1_table) {
            error_setg(errp, "Could not allocate L1 table");
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, (int64_t)s->l1_table_offset, s->l1_table, (int)l1_bytes);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read L1 table");
            return ret;
        }
        // Image tables are big-endian. From here on the L1 table in memory is in host byte order,
        // and code that writes entries back has to convert them again.
        for (int i = 0; i < s->l1_size; i++) {
            s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
        }
    }

    // Comes after the header fields, because the option checks use the cluster size, version,
    // features and encryption method, and before the encryption is opened, because that needs
    // s->crypto_opts.
    ret = qcow2_update_options(bs, options, flags, errp);
    if (ret < 0) {
        return ret;
    }

    // A value that is no cluster's offset marks the buffer as empty. The 0 of a freshly cleared
    // state would look like an offset.
    s->cluster_cache_offset = UINT64_MAX;
    s->flags = flags;

    ret = qcow2_refcount_init(bs);
    if (ret != 0) {
        error_setg_errno(errp, -ret, "Could not initialize refcount handling");
        return ret;
    }
    /* The checker opens such an image to repair it. */
    if (!(flags & BDRV_O_FOR_CHECK)) {
        ret = qcow2_validate_refcount_table(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }
    s->cluster_allocs = {};
    s->writes_in_flight = {};
    s->discards = {};
    /* The header rewrites and the repair below allocate buffers aligned
     * for this node before the generic open has computed its limits. */
    bdrv_refresh_limits(bs, nullptr);

    // The main walk over the extensions, now with the full state in place. It can ask for a header
    // rewrite through update_header, and it stops the open on errors, unlike the earlier walk that
    // only looked for feature names.
    if (qcow2_read_extensions(bs, header.header_length, ext_end, nullptr, flags,
                              &update_header, &local_err)) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    // A LUKS image gets its context from the walk above, out of its crypto header extension. AES
    // has no such extension, so its context is opened here. A LUKS image still without a context
    // is an error unless the node was opened without I/O, where data is not decrypted.
    if (s->crypt_method_header && !s->crypto) {
        if (s->crypt_method_header == QCOW2_CRYPT_AES) {
            unsigned int cflags = 0;
            if (flags & BDRV_O_NO_IO) {
                cflags |= YCRYPTO_BLOCK_OPEN_NO_IO;
            }
            s->crypto =
                ycrypto_block_open(s->crypto_opts, "encrypt.", nullptr, nullptr, cflags, errp);
            if (!s->crypto) {
                return -EINVAL;
            }
        } else if (!(flags & BDRV_O_NO_IO)) {
            error_setg(errp, "Missing CRYPTO header for crypt method %d",
                       (int)s->crypt_method_header);
            return -EINVAL;
        }
    }

    if (header.backing_file_offset != 0) {
        const uint64_t len = header.backing_file_size;
        // The name must lie inside the first cluster: with 64 KiB clusters and an offset of 65000
        // at most 536 bytes are left. The last test keeps one byte of bs->backing_file free for
        // the terminating zero, which the image does not store.
        if (len > MIN((uint64_t)QCOW2_MAX_BACKING_FILE_NAME,
                      (uint64_t)s->cluster_size - header.backing_file_offset) ||
            len >= sizeof(bs->backing_file)) {
            error_setg(errp, "Backing file name too long");
            return -EINVAL;
        }
        ret = bdrv_pread(bs->file, (int64_t)header.backing_file_offset, bs->backing_file,
                         (int)len);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read backing file name");
            return ret;
        }
        bs->backing_file[len] = '\0';
        g_free(s->image_backing_file);
        // A separate copy of the name as the image records it, which stays as it is if
        // bs->backing_file is changed later.
        s->image_backing_file = g_strdup(bs->backing_file);
    }

    s->snapshots_offset = header.snapshots_offset;
    s->nb_snapshots = header.nb_snapshots;
    ret = qcow2_read_snapshots(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read snapshots");
        return ret;
    }

    /* Unknown autoclear bits are cleared by any writer that rewrites the
     * header: the features they stand for are no longer consistent. */
    update_header = update_header || (s->autoclear_features & ~QCOW2_AUTOCLEAR_MASK);
    // A node that is read-only or inactive must not write to the image, so the rewrite is dropped
    // there and the unknown autoclear bits stay as they were read.
    update_header = update_header && !bdrv_is_read_only(bs) && !(flags & BDRV_O_INACTIVE);
    // The bits are cleared in memory before the bitmaps are loaded, because that step may rewrite
    // the header itself and must then write the reduced set.
    if (update_header) {
        s->autoclear_features &= QCOW2_AUTOCLEAR_MASK;
    }

    // The first open loads the bitmaps from the image; if the state already has them and the node
    // is writable, they only need to be made writable. Both calls report whether they have written
    // the header. Failure is judged by local_err, since the load returns that flag and not an
    // error code.
    if (!s->dirty_bitmaps_loaded) {
        header_updated = qcow2_load_dirty_bitmaps(bs, &local_err);
        s->dirty_bitmaps_loaded = true;
    } else if (!bdrv_is_read_only(bs) && !(flags & BDRV_O_INACTIVE)) {
        qcow2_reopen_bitmaps_rw_hint(bs, &header_updated, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // A header already written by the bitmap code holds the cleared autoclear bits too, so a
    // second write would add nothing.
    update_header = update_header && !header_updated;

    if (update_header) {
        ret = qcow2_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not update qcow2 header");
            return ret;
        }
    }

    // Version 3 has zero clusters, so a zero write can be allowed to unmap. Version 2 gets no such
    // flag.
    bs->supported_zero_flags = header.version >= 3 ? BDRV_REQ_MAY_UNMAP : 0;

    // The repair comes last because it writes through the tables, caches and refcounts set up
    // above. A check open leaves the repair to the checker, and a read-only or inactive node may
    // not write, so those open the image while it is still dirty.
    if (!(flags & (BDRV_O_FOR_CHECK | BDRV_O_INACTIVE)) && !bdrv_is_read_only(bs) &&
        (s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        BdrvCheckResult result = {};
        // The variant for callers that hold the lock is used, since s->lock is already taken here
        // and qcow2_co_check would wait for it. The check can return 0 and still count internal
        // errors; that is turned into -EIO so that the open does not go on with unreliable
        // refcounts.
        ret = qcow2_co_check_locked(bs, &result, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
        if (ret >= 0 && result.check_errors) {
            ret = -EIO;
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not repair dirty image");
            return ret;
        }
    }
    // From here on the state belongs to the open node and is freed by qcow2_close.
    undo.release();
    return 0;
}

// Carries the arguments into the coroutine and the result back. ret holds -EINPROGRESS until the
// open has finished, and that value is what the waiting loop tests.
typedef struct QCow2OpenCo {
    BlockDriverState *bs;
    YDict *options;
    int flags;
    Error **errp;
    int ret;
} QCow2OpenCo;

// Coroutine body of the open. Taking the lock for the whole of qcow2_do_open meets its
// precondition, also when the coroutine yields during reads.
static void coroutine_fn qcow2_open_entry(void *opaque)
{
    QCow2OpenCo *oc = (QCow2OpenCo *)opaque;
    BDRVQcow2State *s = qcow2_state(oc->bs);

    yvor_co_mutex_lock(&s->lock);
    oc->ret = qcow2_do_open(oc->bs, oc->options, oc->flags, oc->errp);
    yvor_co_mutex_unlock(&s->lock);
}

// Runs the open to its end from either context and returns its result. It initialises s->lock
// itself, so it must not be called while someone holds or waits for that lock.
int qcow2_open_locked_sync(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    QCow2OpenCo oc = {bs, options, flags, errp, -EINPROGRESS};

    yvor_co_mutex_init(&s->lock);
    // Inside a coroutine the body can be called directly and may yield. Outside, a new coroutine
    // runs it and the event loop is polled until ret changes. oc lives on this stack frame, so the
    // function must not return before that.
    if (yvor_in_coroutine()) {
        qcow2_open_entry(&oc);
    } else {
        Coroutine *co = yvor_coroutine_create(qcow2_open_entry, &oc);
        bdrv_coroutine_enter(bs, co);
        BDRV_POLL_WHILE(bs, oc.ret == -EINPROGRESS);
    }
    return oc.ret;
}

static int qcow2_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    // The child named by "file" has to be open first, because the header read is the first step of
    // qcow2_do_open. The options for qcow2 itself are handled there.
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    return qcow2_open_locked_sync(bs, options, flags, errp);
}

/* ======================================================================
 * Reopen
 * ====================================================================== */

int qcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    // Prepares the new options in a zeroed state kept in state->opaque, where the commit or the
    // abort picks it up. After success one of the two has to follow, as both free it. After a
    // failure everything is already released and opaque is null again.
    Qcow2ReopenState *r = g_new0(Qcow2ReopenState, 1);
    int ret;

    state->opaque = r;
    auto undo = yvor_scope_exit([&] {
        qcow2_update_options_abort(state->bs, r);
        g_free(r);
        state->opaque = nullptr;
    });
    ret = qcow2_update_options_prepare(state->bs, r, state->options, state->flags, errp);
    if (ret < 0) {
        return ret;
    }
    // The node is becoming read-only, so what it still has to write must go out now. Bitmaps are
    // stored first because storing them changes metadata, then the flush puts all of it on disk,
    // and only then is the image marked clean. Marking it earlier could leave a clean flag on an
    // image whose metadata was not yet written.
    if ((state->flags & BDRV_O_READ_WRITE) == 0) {
        ret = qcow2_reopen_bitmaps_ro(state->bs, errp);
        if (ret < 0) {
            return ret;
        }
        ret = bdrv_flush(state->bs);
        if (ret < 0) {
            return ret;
        }
        ret = qcow2_mark_clean(state->bs);
        if (ret < 0) {
            return ret;
        }
    }
    undo.release();
    return 0;
}

// Puts the prepared options into force and frees only the container; the caches inside it have
// moved to the node.
void qcow2_reopen_commit(BDRVReopenState *state)
{
    qcow2_update_options_commit(state->bs, (Qcow2ReopenState *)state->opaque);
    g_free(state->opaque);
    state->opaque = nullptr;
}

// The counterpart of the commit: destroys the prepared caches and options together with the
// container, while the node keeps the ones it has.
void qcow2_reopen_abort(BDRVReopenState *state)
{
    qcow2_update_options_abort(state->bs, (Qcow2ReopenState *)state->opaque);
    g_free(state->opaque);
    state->opaque = nullptr;
}

// Merges the options of the running node into those of a reopen. Old entries that a new option
// replaces under another name are removed first, because the join compares names only and would
// bring them back beside the new one.
void qcow2_join_options(YDict *options, YDict *old_options)
{
    const bool has_new_overlap_template = ydict_haskey(options, "overlap-check") ||
                                          ydict_haskey(options, "overlap-check.template");
    const bool has_new_total_cache_size = ydict_haskey(options, "cache-size");

    // A new template is a fresh start for the overlap checks. If the old node had
    // overlap-check.active-l1=off and the reopen says overlap-check=all, keeping the old entry
    // would leave that check off.
    if (has_new_overlap_template) {
        ydict_del(old_options, "overlap-check");
        ydict_del(old_options, "overlap-check.template");
        for (const char *name : overlap_bool_option_names) {
            ydict_del(old_options, name);
        }
    }
    // A new combined size is split afresh. With an old l2-cache-size of 4 MiB kept beside a new
    // cache-size of 2 MiB, read_cache_sizes would refuse the reopen.
    if (has_new_total_cache_size) {
        ydict_del(old_options, "l2-cache-size");
        ydict_del(old_options, "refcount-cache-size");
    }

    // The last argument turns overwriting off: a key present in both keeps its new value, and the
    // old dictionary only fills the gaps.
    ydict_join(options, old_options, false);

    /* A size given for one cache alone replaces an old combined size. */
    const bool has_all_cache_options = ydict_haskey(options, "cache-size") ||
                                       ydict_haskey(options, "l2-cache-size") ||
                                       ydict_haskey(options, "refcount-cache-size");
    if (has_all_cache_options && !has_new_total_cache_size) {
        ydict_del(options, "cache-size");
    }
}

/* ======================================================================
 * Inactivate, close, invalidate
 * ====================================================================== */

int qcow2_inactivate(BlockDriverState *bs)
{
    // Writes back what the node holds in memory so that the image on disk is complete. A failure
    // does not stop the later steps, since each one still saves something; the result is the last
    // error seen, or 0. Both caches must exist, which the close tests before it calls this.
    BDRVQcow2State *s = qcow2_state(bs);
    int ret, result = 0;

    Error *local_err = nullptr;
    // Bitmaps go first because storing them can change L2 tables and refcounts, which the two
    // cache flushes below then write out.
    qcow2_store_persistent_dirty_bitmaps(bs, &local_err);
    if (local_err) {
        result = -EINVAL;
        error_report_err(local_err);
        error_report("Persistent bitmaps are lost for node '%s'",
                     bdrv_get_device_or_node_name(bs));
    }
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret) {
        result = ret;
        error_report("Failed to flush the L2 table cache: %s", strerror(-ret));
    }
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret) {
        result = ret;
        error_report("Failed to flush the refcount block cache: %s", strerror(-ret));
    }
    // The clean mark states that the metadata on disk is complete. After a failed step the image
    // keeps its dirty state, if it has one, so that the next writable open repairs it.
    if (result == 0) {
        qcow2_mark_clean(bs);
    }
    return result;
}

/* Closes the state; keep_crypto leaves the encryption context alone. */
static void qcow2_do_close(BlockDriverState *bs, bool keep_crypto)
{
    BDRVQcow2State *s = qcow2_state(bs);

    /* The final write-back still passes the overlap checks, which look at
     * the active L2 tables through the L1 table: free it afterwards. A node
     * that a fatal corruption report detached (no driver) writes nothing
     * more: the report wrote the caches back already. */
    if (bs->drv && !(s->flags & BDRV_O_INACTIVE) && s->l2_table_cache &&
        s->refcount_block_cache) {
        qcow2_inactivate(bs);
    }
    // Done after the write-back above, while the state is still complete. An invalidation keeps
    // the context and puts it back after the new open.
    if (!keep_crypto) {
        ycrypto_block_free(s->crypto);
        s->crypto = nullptr;
    }
    qcow2_free_open_state(bs);
}

void qcow2_close(BlockDriverState *bs)
{
    qcow2_do_close(bs, false);
}

// Throws away the metadata in memory and reads it again from the image, for a node that takes over
// after another user has written to it. It closes, clears the state and opens again without the
// inactive flag, so the node may write afterwards. The caller must not hold s->lock, which is
// wiped and initialised anew.
void coroutine_fn qcow2_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Flags and encryption context are copied out first, because the clearing of the state below
    // would lose both.
    const int flags = s->flags;
    YCryptoBlock *crypto = s->crypto;
    Error *local_err = nullptr;
    YDict *options;
    int ret;

    qcow2_do_close(bs, true);
    // The open expects a zeroed state: pointers left from the old one would be freed or flushed
    // again, and dirty_bitmaps_loaded would keep the bitmaps from being read anew.
    memset(s, 0, sizeof(*s));
    options = ydict_clone_shallow(bs->options);

    yvor_co_mutex_init(&s->lock);
    yvor_co_mutex_lock(&s->lock);
    // Clearing the inactive flag lets the open do its writing steps, such as updating the header
    // or repairing a dirty image.
    ret = qcow2_do_open(bs, options, flags & ~BDRV_O_INACTIVE, &local_err);
    yvor_co_mutex_unlock(&s->lock);
    yobject_decref(options);
    // An open that left a message gets a prefix; one that returned only an error code gets a new
    // message made from it. In both cases the failed open has freed the state, so the node is left
    // without a driver, and the saved context, which no longer has an owner, is freed here.
    if (local_err) {
        error_prepend(&local_err, "Could not reopen qcow2 layer: ");
        error_propagate(errp, local_err);
        bs->drv = nullptr;
        ycrypto_block_free(crypto);
        return;
    } else if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not reopen qcow2 layer");
        bs->drv = nullptr;
        ycrypto_block_free(crypto);
        return;
    }
    /* The new open made its own context when it needed one. */
    if (s->crypto) {
        ycrypto_block_free(s->crypto);
    }
    s->crypto = crypto;
}

/* ======================================================================
 * Check, event-loop contexts
 * ====================================================================== */

int coroutine_fn qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result,
                                       BdrvCheckMode fix)
{
    BDRVQcow2State *s = qcow2_state(bs);

    /* The check reads and repairs the tables on disk: write back and drop
     * what the L2 cache holds first, so that neither side works from a
     * stale copy. */
    int ret = qcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        // Counted as an error of the check itself, not as a corruption, so a caller that looks
        // only at the result does not take the image for a verified one.
        result->check_errors++;
        return ret;
    }
    ret = qcow2_check_refcounts(bs, result, fix);
    if (ret < 0) {
        return ret;
    }
    // Only a repair run that ends with no internal errors and no remaining corruptions may clear
    // the dirty and corrupt marks. Leaks do not prevent it: leaked clusters waste space but do not
    // endanger data. A check without repair leaves the marks as they are.
    if (fix && result->check_errors == 0 && result->corruptions == 0) {
        ret = qcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
        return qcow2_mark_consistent(bs);
    }
    return ret;
}

// Entry point for callers that do not hold the lock. It keeps s->lock over the whole check so that
// no request changes the tables meanwhile; the open path uses the locked variant.
int coroutine_fn qcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result,
                                BdrvCheckMode fix)
{
    BDRVQcow2State *s = qcow2_state(bs);

    yvor_co_mutex_lock(&s->lock);
    int ret = qcow2_co_check_locked(bs, result, fix);
    yvor_co_mutex_unlock(&s->lock);
    return ret;
}

/* No cache-cleaning timer is ever armed on this host (a non-zero interval
 * is refused), so moving between contexts has nothing to carry. */
void qcow2_detach_aio_context(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // Also reached from qcow2_free_open_state after an early failure of the open, where the zeroed
    // state satisfies the condition.
    yvor_assert(s->cache_clean_timer == nullptr);
}

void qcow2_attach_aio_context(BlockDriverState *bs, AioContext *)
{
    BDRVQcow2State *s = qcow2_state(bs);
    // The interval can be relied on to be 0 because qcow2_update_options_prepare refuses other
    // values. Adding a cleaning timer would mean starting it here and stopping it in the detach.
    yvor_assert(s->cache_clean_interval == 0);
}

/* ======================================================================
 * The driver
 * ====================================================================== */

static const BlockDriver bdrv_qcow2 = {
    .format_name = "qcow2",
    .instance_size = sizeof(BDRVQcow2State),
    .bdrv_probe = qcow2_probe,
    .supports_backing = true,
    .bdrv_reopen_prepare = qcow2_reopen_prepare,
    .bdrv_reopen_commit = qcow2_reopen_commit,
    .bdrv_reopen_abort = qcow2_reopen_abort,
    .bdrv_join_options = qcow2_join_options,
    .bdrv_open = qcow2_open,
    .bdrv_close = qcow2_close,
    .bdrv_co_create = qcow2_co_create,
    .bdrv_co_create_opts = qcow2_co_create_opts,
    .bdrv_make_empty = qcow2_make_empty,
    .bdrv_co_preadv = qcow2_co_preadv,
    .bdrv_co_pwritev = qcow2_co_pwritev,
    .bdrv_co_pwrite_zeroes = qcow2_co_pwrite_zeroes,
    .bdrv_co_pdiscard = qcow2_co_pdiscard,
    .bdrv_co_block_status = qcow2_co_block_status,
    .bdrv_co_invalidate_cache = qcow2_co_invalidate_cache,
    .bdrv_inactivate = qcow2_inactivate,
    .bdrv_co_flush_to_os = qcow2_co_flush_to_os,
    .bdrv_truncate = qcow2_truncate,
    .bdrv_measure = qcow2_measure,
    .bdrv_co_pwritev_compressed = qcow2_co_pwritev_compressed,
    .bdrv_snapshot_create = qcow2_snapshot_create,
    .bdrv_snapshot_goto = qcow2_snapshot_goto,
    .bdrv_snapshot_delete = qcow2_snapshot_delete,
    .bdrv_snapshot_list = qcow2_snapshot_list,
    .bdrv_snapshot_load_tmp = qcow2_snapshot_load_tmp,
    .bdrv_get_info = qcow2_get_info,
    .bdrv_get_specific_info = qcow2_get_specific_info,
    .bdrv_save_vmstate = qcow2_save_vmstate,
    .bdrv_load_vmstate = qcow2_load_vmstate,
    .bdrv_change_backing_file = qcow2_change_backing_file,
    .create_opts = &qcow2_create_opts,
    .bdrv_co_check = qcow2_co_check,
    .bdrv_amend_options = qcow2_amend_options,
    .bdrv_refresh_limits = qcow2_refresh_limits,
    .bdrv_detach_aio_context = qcow2_detach_aio_context,
    .bdrv_attach_aio_context = qcow2_attach_aio_context,
    .bdrv_child_perm = bdrv_format_default_perms,
    .bdrv_reopen_bitmaps_rw = qcow2_reopen_bitmaps_rw,
    .bdrv_can_store_new_dirty_bitmap = qcow2_can_store_new_dirty_bitmap,
    .bdrv_remove_persistent_dirty_bitmap = qcow2_remove_persistent_dirty_bitmap,
    .list = {},
};

// Makes the driver table known to the block layer. The table is static and constant, so the
// pointer handed over stays valid for the life of the process.
void bdrv_qcow2_init(void)
{
    bdrv_register(&bdrv_qcow2);
}
