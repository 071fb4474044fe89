/*
 * Cloop images through the node graph.
 *
 * Each input is written to a file and opened read-only by name with the
 * "cloop" driver; the guest disk is read in pieces (bounded), and the first
 * and last sectors once more. The file must come out unchanged. Plain byte
 * mutation: the seeds are small valid images.
 */
#include "fuzz/images.h"

namespace {

/* Keeps one input fast whatever its header claims. */
constexpr int64_t kMaxReadBytes = 4 << 20;

std::string image_path;

void cloop_init()
{
    yvor_fuzz_init_library();
    image_path = std::string(yvor_fuzz_tmpdir()) + "/image.cloop";
}

void cloop_run(const uint8_t *data, size_t size)
{
    yvor_fuzz_run_read_only_format(image_path.c_str(), "cloop", data, size, kMaxReadBytes);
}

const YvorFuzzTarget cloop_target = {
    .name = "cloop",
    .init = cloop_init,
    .run = cloop_run,
    .mutate = nullptr,
    .write_seeds = nullptr,
};

} // namespace

YVOR_FUZZ_TARGET(cloop_target);
