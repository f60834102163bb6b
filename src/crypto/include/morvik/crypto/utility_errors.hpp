// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvik/crypto/provider_error.hpp"
#include "morvik/error.hpp"

namespace morvik::crypto {

// How one run of the signing utility ended: its exit code, or the error that kept it from
// starting (then it has no exit code).
using UtilityRun = Result<int>;

// The utility's error for a key of its error table (the exit code as decimal text, "0" for a run
// that could not start); none when the table has no such row.
std::optional<CPError> LookupUtilityError(std::string_view key);

// The CPError of a failed run: none for exit code 0; the table's row for a non-zero exit code; the
// row "0" (60000, unknown error) for a run that could not start or an exit code without a row.
std::optional<CPError> parseAvCmUt4Error(const UtilityRun& run);

}  // namespace morvik::crypto
