// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace morvik::platform {

// Caps the number of allocation arenas of the C library (glibc gives each concurrent thread one);
// call once at start, before other threads run. Windows' heap has no such setting.
void LimitHeapArenas(int arenas);

// Hands the freed memory at the top of the heap back to the system.
void ReturnFreedMemory();

}  // namespace morvik::platform
