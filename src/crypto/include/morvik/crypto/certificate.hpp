// SPDX-License-Identifier: Apache-2.0
#pragma once

// The certificate record is stored by the saved login, so it lives in core; providers use it
// under their own namespace.

#include "morvik/core/certificate.hpp"

namespace morvik::crypto {

using Certificate = core::Certificate;

}  // namespace morvik::crypto
