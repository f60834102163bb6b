// SPDX-License-Identifier: Apache-2.0
#include "heap.hpp"

#include "morvik/platform/heap.hpp"

namespace morvik::app {
namespace {

// Every command task runs on a thread of its own, and glibc gives each concurrent thread an arena
// of its own (up to eight per core). A burst of large documents spreads their blocks over all of
// them; what stays in use afterwards (the kept threads' and the log's small allocations) pins a few
// pages in each, so a trim after the burst gave back only half. Two arenas bound that spread.
// (A fixed mmap threshold gave back a little more but made a burst of concurrent signings of
// 1 MiB take about 1.6 times as long.)
constexpr int kArenas = 2;

}  // namespace

void KeepFreedMemoryReturnable() {
    platform::LimitHeapArenas(kArenas);
}

}  // namespace morvik::app
