#!/usr/bin/env bash
# Options and input limits shared by the fuzz scripts; sourced.
#   fuzz_max_len TARGET   the largest input the target is given
fuzz_max_len() {
  case "$1" in
    qcow1|qcow2|qed|luks|vdi|vpc|vhdx|vvfat) echo 65536 ;;
    sheepdog-response) echo 8192 ;; # an inode header (4664 bytes) and part of its table
    vmdk) echo 196608 ;; # a written seed holds the 64 KiB header area and 64 KiB grains
    vmdk-desc) echo 12288 ;; # a text that fills the 10240-byte descriptor area, and more
    blkdebug-rules) echo 4096 ;; # a rule file of a few dozen sections
    nbd-client-reply) echo 8192 ;; # a 4 KiB read answered with its data and chunk headers
    nbd-server) echo 16384 ;; # room for a few write payloads after the negotiation
    websock) echo 65536 ;; # frames longer than one 4 KiB read of the decoder
    *) echo 4096 ;;
  esac
}
# Every run: a slow input (-timeout seconds), a memory hog (-rss_limit_mb),
# a single allocation that inputs of at most 64 KiB cannot justify
# (-malloc_limit_mb) and a leak are each a finding. The library's own
# messages on stdout are dropped (-close_fd_mask=1).
FUZZ_FLAGS=(-timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=512 -detect_leaks=1 -close_fd_mask=1
            -print_final_stats=1)
# A smaller quarantine that the allocator returns to the system: freed
# memory held for use-after-free detection would otherwise add up over
# thousands of inputs until the RSS limit reports a memory hog that is not.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=0:quarantine_size_mb=64:allocator_release_to_os_interval_ms=500}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
