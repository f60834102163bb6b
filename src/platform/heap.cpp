// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/heap.hpp"

#include <malloc.h>

namespace morvik::platform {

void LimitHeapArenas(int arenas) {
    (void)mallopt(M_ARENA_MAX, arenas);
}

void ReturnFreedMemory() {
    malloc_trim(0);
}

}  // namespace morvik::platform
