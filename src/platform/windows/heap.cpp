// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/heap.hpp"

#include <malloc.h>

namespace morvik::platform {

void LimitHeapArenas(int /*arenas*/) {}

void ReturnFreedMemory() {
    (void)_heapmin();
}

}  // namespace morvik::platform
