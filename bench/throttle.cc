/*
 * A node behind the throttle filter in a throttle group, against the same
 * node without it, measured in the same run.
 *
 * The node is a null node (no disk involved). Both runs issue 64 KiB
 * writes for the same wall time; the throttled run goes through a filter
 * whose group allows LIMIT MiB/s in total. Prints MiB/s for each, the
 * ratio throttled/limit (the filter keeps to its limit when this is close
 * to 1.0 and not above it, beyond the first second's burst) and the ratio
 * unthrottled/limit (how far above the limit the node could go).
 * Figures only: nothing is asserted.
 *
 * Usage: bench_throttle [LIMIT_MIB [SECONDS]]  (default 16 MiB/s, 3 s).
 */
#include "yvor/osdep.h"

#include <chrono>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/throttle-groups.h"
#include "yapi/ymp/ydict.h"
#include "yapi/ymp/yjson.h"
#include "yapi/yobject-input-visitor.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/error.h"
#include "yvor/main-loop.h"
#include "yvor/module.h"

namespace {

BlockBackend *open_node(bool throttled)
{
    YDict *o = ydict_new();
    if (throttled) {
        ydict_put_str(o, "driver", "throttle");
        ydict_put_str(o, "throttle-group", "bench");
        ydict_put_str(o, "file.driver", "null-co");
        ydict_put_str(o, "file.size", "1073741824");
    } else {
        ydict_put_str(o, "driver", "null-co");
        ydict_put_str(o, "size", "1073741824");
    }
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_O_READ_WRITE, &error_abort);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    blk_insert_bs(blk, bs, &error_abort);
    bdrv_unref(bs);
    return blk;
}

/* MiB/s of 64 KiB writes for `seconds`. */
double run(BlockBackend *blk, double seconds)
{
    std::vector<uint8_t> buf(65536, 0x5a);
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    uint64_t bytes = 0;
    int64_t off = 0;
    while (elapsed < seconds) {
        if (blk_pwrite(blk, off, buf.data(), (int)buf.size(), (BdrvRequestFlags)0) < 0) {
            fprintf(stderr, "write failed\n");
            exit(1);
        }
        bytes += buf.size();
        off = (off + 65536) % (1LL << 30);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return (double)bytes / (1 << 20) / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    int limit_mib = argc > 1 ? atoi(argv[1]) : 16;
    double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    if (limit_mib <= 0 || seconds <= 0) {
        fprintf(stderr, "usage: %s [LIMIT_MIB [SECONDS]]\n", argv[0]);
        return 2;
    }
    if (yvor_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_BLOCK);

    std::string json = "{\"limits\": {\"bps-total\": " +
                       std::to_string((long long)limit_mib << 20) + "}}";
    YObject *value = yobject_from_json(json.c_str(), &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    Object *obj = user_creatable_add_type(TYPE_THROTTLE_GROUP, "bench", yobject_to<YDict>(value),
                                          v, &error_abort);
    visit_free(v);
    yobject_decref(value);
    object_unref(obj);

    BlockBackend *plain = open_node(false);
    double base = run(plain, seconds);
    blk_unref(plain);

    BlockBackend *thr = open_node(true);
    double got = run(thr, seconds);
    blk_unref(thr);

    printf("limit            %10.1f MiB/s\n", (double)limit_mib);
    printf("unthrottled      %10.1f MiB/s  ratio to limit %.2f\n", base, base / limit_mib);
    printf("throttle filter  %10.1f MiB/s  ratio to limit %.2f\n", got, got / limit_mib);
    user_creatable_cleanup();
    return 0;
}
