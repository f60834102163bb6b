#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "morvik/core/error.hpp"

namespace morvik::core {

// Names of a folder's entries, oldest modification first (whole seconds); entries changed in the
// same second keep their name order. Entries that vanish while listing are left out.
Result<std::vector<std::string>> ListOldestFirst(const std::filesystem::path& folder);

}  // namespace morvik::core
