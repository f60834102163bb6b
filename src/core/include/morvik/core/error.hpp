// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "morvik/error.hpp"

namespace morvik::core {

using morvik::Error;
using morvik::fail;
using morvik::Result;
using morvik::VoidResult;

}  // namespace morvik::core
