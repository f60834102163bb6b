// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/memory_wipe.hpp"

#include <windows.h>

namespace morvik::platform {

void WipeMemory(void* data, std::size_t size) noexcept {
    ::SecureZeroMemory(data, size);
}

}  // namespace morvik::platform
