/*
 * VMDK descriptor text through the node graph.
 *
 * The input is a descriptor text. It is opened three ways, each time with
 * the "vmdk" driver, first read-only (the guest disk read, the image
 * information taken, the check run; no file may change) and then
 * read-write (writes, which also give the descriptor a new CID, and then
 * an open again, which must succeed):
 *   - as a descriptor file of its own;
 *   - as the descriptor embedded in a sparse image, in a descriptor area
 *     of as many sectors as the text takes (at most 20), so that a text
 *     of any length ends at the end of its area;
 *   - as the descriptor of a sparse header of capacity 0, which holds the
 *     text only and whose extents are those the text names.
 * The target's scratch folder holds a flat extent file "flat.bin" (16
 * sectors) and a sparse one "sparse.vmdk" (512 sectors) that the text may
 * name; both are laid anew before every input.
 *
 * The mutator works on lines and keys: it inserts the tokens a descriptor
 * is made of, and moves a key to the end of a descriptor area, where a
 * parse that steps over the end of the text would leave the buffer.
 */
#include "fuzz/images.h"

#include <random>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/yapi-types-block-core.h"
#include "yvor/error.h"

namespace {

constexpr int64_t kMaxReadBytes = 1 << 20;
constexpr int kMaxExtents = 64;
constexpr size_t kAreaBytes = 20 * 512; /* the largest descriptor area */

std::string dir;
std::vector<uint8_t> flat_bytes, sparse_bytes;

std::string in_dir(const char *name)
{
    return dir + "/" + name;
}

void vmdk_desc_init()
{
    yvor_fuzz_init_library();
    dir = std::string(yvor_fuzz_tmpdir()) + "/vmdk-desc";
    g_mkdir_with_parents(dir.c_str(), 0700);
    flat_bytes.resize(16 * 512);
    for (size_t i = 0; i < flat_bytes.size(); i++) {
        flat_bytes[i] = (uint8_t)(i * 13 + 1);
    }
    yvor_fuzz_create_image("vmdk", in_dir("sparse.vmdk").c_str(), "size=256K");
    sparse_bytes = yvor_fuzz_read_file(in_dir("sparse.vmdk").c_str());
    if (sparse_bytes.size() < 512 + kAreaBytes + 512) {
        yvor_fuzz_fail("the sparse extent has no room for a descriptor area");
    }
}

/* The extent files as they were; a writable pass changes them. */
void lay_extents()
{
    yvor_fuzz_write_file(in_dir("flat.bin").c_str(), flat_bytes.data(), flat_bytes.size());
    yvor_fuzz_write_file(in_dir("sparse.vmdk").c_str(), sparse_bytes.data(), sparse_bytes.size());
}

bool file_is(const std::string &path, const std::vector<uint8_t> &want)
{
    return yvor_fuzz_read_file(path.c_str()) == want;
}

void inspect(BlockBackend *blk)
{
    BlockDriverInfo bdi = {};
    (void)bdrv_get_info(blk_bs(blk), &bdi);
    ImageInfoSpecific *info = bdrv_get_specific_info(blk_bs(blk));
    yapi_free_ImageInfoSpecific(info);
}

/* Both passes over the image file at path, which holds image[]. */
void open_twice(const std::string &path, const std::vector<uint8_t> &image)
{
    yvor_fuzz_write_file(path.c_str(), image.data(), image.size());
    lay_extents();

    BlockBackend *blk = yvor_fuzz_open_format(path.c_str(), "vmdk", false);
    if (blk) {
        inspect(blk);
        yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
        BdrvCheckResult res = {};
        (void)bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
        blk_unref(blk);
        if (!file_is(path, image) || !file_is(in_dir("flat.bin"), flat_bytes) ||
            !file_is(in_dir("sparse.vmdk"), sparse_bytes)) {
            yvor_fuzz_fail("a read-only open changed a file");
        }
    }

    blk = yvor_fuzz_open_format(path.c_str(), "vmdk", true);
    if (blk) {
        inspect(blk);
        std::vector<uint8_t> buf;
        (void)yvor_fuzz_write_clusters(blk, 65536, buf);
        (void)blk_pwrite_zeroes(blk, 0, (int)MIN(blk_getlength(blk), (int64_t)65536) / 512 * 512,
                                (BdrvRequestFlags)0);
        yvor_fuzz_read_guest(blk, kMaxReadBytes, kMaxExtents);
        (void)blk_flush(blk);
        blk_unref(blk);
        /* The writes rewrote the CID: what opened before opens again. */
        blk = yvor_fuzz_open_format(path.c_str(), "vmdk", true);
        if (!blk) {
            yvor_fuzz_fail("an image that opened and was written does not open again");
        }
        blk_unref(blk);
    }
    unlink(path.c_str());
}

/* A sparse header (capacity sectors; 0 makes it a descriptor holder)
 * whose descriptor area at sector 1 holds text. */
std::vector<uint8_t> with_embedded(std::vector<uint8_t> image, uint64_t capacity,
                                   const uint8_t *text, size_t len)
{
    len = MIN(len, kAreaBytes);
    const uint64_t sectors = MAX((uint64_t)1, (uint64_t)DIV_ROUND_UP(len, (size_t)512));
    if (image.size() < 512 + sectors * 512) {
        image.resize(512 + sectors * 512);
    }
    yvor_fuzz_put_le(image.data() + 12, 8, capacity);
    yvor_fuzz_put_le(image.data() + 28, 8, 1);
    yvor_fuzz_put_le(image.data() + 36, 8, sectors);
    std::fill(image.begin() + 512, image.begin() + 512 + sectors * 512, 0);
    std::copy(text, text + len, image.begin() + 512);
    return image;
}

void vmdk_desc_run(const uint8_t *data, size_t size)
{
    open_twice(in_dir("desc.vmdk"), std::vector<uint8_t>(data, data + size));
    open_twice(in_dir("embedded.vmdk"),
               with_embedded(sparse_bytes, yvor_fuzz_get_le(sparse_bytes.data() + 12, 8), data,
                             size));
    std::vector<uint8_t> header(sparse_bytes.begin(), sparse_bytes.begin() + 512);
    open_twice(in_dir("holder.vmdk"), with_embedded(header, 0, data, size));
}

/* ---- structure-aware mutation ---- */

const char *const kTokens[] = {
    "RW ", "RDONLY ", "NOACCESS ", " FLAT ", " SPARSE ", " VMFS ", " VMFSSPARSE ", " ZERO ",
    "\"flat.bin\"", "\"sparse.vmdk\"", "\"desc.vmdk\"", "\"holder.vmdk\"", "\"./flat.bin\"",
    " 0", " 16", " 512", " -1", " 9223372036854775807", "\n", "\r\n", "#", "\"", "=",
    "createType=\"monolithicFlat\"\n", "createType=\"vmfsSparse\"\n",
    "createType=\"twoGbMaxExtentFlat\"\n", "CID=fffffffe\n", "parentCID=ffffffff\n",
    "parentFileNameHint=\"base.vmdk\"\n", "version=1\n",
};
const char *const kKeys[] = {"parentFileNameHint", "createType", "parentCID", "CID"};
const char *const kTails[] = {"", "=", "=\"", "=\"x", "=\"x\""};

size_t insert_token(uint8_t *data, size_t size, size_t max_size, std::minstd_rand &rng)
{
    const char *tok = kTokens[rng() % G_N_ELEMENTS(kTokens)];
    const size_t n = strlen(tok);
    if (size + n > max_size) {
        return size;
    }
    const size_t at = size ? rng() % (size + 1) : 0;
    memmove(data + at + n, data + at, size - at);
    memcpy(data + at, tok, n);
    return size + n;
}

/* The text cut or padded to a whole descriptor area whose last bytes are
 * a key and part of its value (and one byte the area's end takes). */
size_t key_at_area_end(uint8_t *data, size_t size, size_t max_size, std::minstd_rand &rng)
{
    const size_t area = 512 * (1 + rng() % 20);
    if (area > max_size) {
        return size;
    }
    const std::string tail =
        std::string("\n") + kKeys[rng() % G_N_ELEMENTS(kKeys)] + kTails[rng() % G_N_ELEMENTS(kTails)];
    const size_t extra = rng() % 3; /* bytes of the area after the key */
    if (tail.size() + extra > area) {
        return size;
    }
    const size_t keep = MIN(size, area - tail.size() - extra);
    memset(data + keep, '#', area - keep);
    memcpy(data + area - tail.size() - extra, tail.data(), tail.size());
    return area;
}

size_t vmdk_desc_mutate(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    switch (rng() % 4) {
    case 0:
    case 1:
        return insert_token(data, size, max_size, rng);
    case 2:
        return key_at_area_end(data, size, max_size, rng);
    default:
        return yvor_fuzz_mutate_bytes(data, size, max_size);
    }
}

const YvorFuzzTarget vmdk_desc_target = {
    .name = "vmdk-desc",
    .init = vmdk_desc_init,
    .run = vmdk_desc_run,
    .mutate = vmdk_desc_mutate,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(vmdk_desc_target);
