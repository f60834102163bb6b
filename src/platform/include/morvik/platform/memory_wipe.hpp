// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace morvik::platform {

// Overwrites memory with zeros in a way the compiler cannot leave out, for secrets about to be
// freed.
void WipeMemory(void* data, std::size_t size) noexcept;

}  // namespace morvik::platform
