// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace morvik::app {

// Sets the allocator up, once at start and before any other thread runs, so that memory freed after
// a command is handed back to the system (see heap.cpp).
void KeepFreedMemoryReturnable();

}  // namespace morvik::app
