// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "morvik/core/error.hpp"

namespace morvik::core {

enum class EntryKinds {
    All,           // every entry, folders and links included
    RegularFiles,  // plain files only (a link is not followed)
};

// Names of a folder's entries, oldest modification first (whole seconds); entries changed in the
// same second keep their name order. Entries that vanish while listing are left out.
Result<std::vector<std::string>> ListOldestFirst(const std::filesystem::path& folder,
                                                 EntryKinds kinds = EntryKinds::All);

}  // namespace morvik::core
