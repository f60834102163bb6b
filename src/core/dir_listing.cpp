// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/dir_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "morvik/platform/file_io.hpp"

namespace morvik::core {

Result<std::vector<std::string>> ListOldestFirst(const std::filesystem::path& folder, EntryKinds kinds) {
    struct Entry {
        std::string name;
        std::int64_t mtimeSeconds;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto info = platform::LinkEntryInfo(it->path());
        if (!info) continue;
        if (kinds == EntryKinds::RegularFiles && !info->regular) continue;
        entries.push_back({platform::Utf8FromPath(it->path().filename()), info->modifiedSeconds});
    }
    // A failed open or increment ends the loop through ec, so a partial list is never returned.
    if (ec) return fail(fmt::format("list {}: {}", platform::Utf8FromPath(folder), ec.message()));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Being stable, this keeps the name order among equal times: b at 5, a at 5 and c at 3 give c,
    // a, b.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.mtimeSeconds < b.mtimeSeconds; });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

}  // namespace morvik::core
