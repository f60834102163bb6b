#include "morvik/core/dir_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace morvik::core {

Result<std::vector<std::string>> ListOldestFirst(const std::filesystem::path& folder, EntryKinds kinds) {
    struct Entry {
        std::string name;
        std::int64_t mtimeSeconds;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (kinds == EntryKinds::RegularFiles && !S_ISREG(st.st_mode)) continue;
        entries.push_back({it->path().filename().string(), static_cast<std::int64_t>(st.st_mtime)});
    }
    if (ec) return fail(fmt::format("list {}: {}", folder.string(), ec.message()));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.mtimeSeconds < b.mtimeSeconds; });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

}  // namespace morvik::core
