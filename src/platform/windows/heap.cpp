/*
 * Returns freed heap memory to Windows; the arena limit has no effect here.
 */
#include "morvik/platform/heap.hpp"

#include <malloc.h>

namespace morvik::platform {

void LimitHeapArenas(int /*arenas*/) {}

void ReturnFreedMemory() {
    (void)_heapmin();
}

}  // namespace morvik::platform
