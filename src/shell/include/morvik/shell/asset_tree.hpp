// SPDX-License-Identifier: Apache-2.0
#pragma once

// A read-only tree of files compiled into the program (see cmake/EmbedAssets.cmake). Paths are
// relative, separated by "/", without a leading slash; the root folder is ".".

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::shell {

struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

class AssetTree {
public:
    enum class Kind { Missing, File, Folder };

    AssetTree() = default;
    explicit AssetTree(std::span<const EmbeddedFile> files);

    [[nodiscard]] Kind Stat(std::string_view path) const;
    // The content of a file; nullopt for a folder or a missing path.
    [[nodiscard]] std::optional<std::string_view> Read(std::string_view path) const;
    // Every file path, in ascending order.
    [[nodiscard]] std::vector<std::string> Files() const;
    // The sub-tree under a folder ("." gives the tree itself).
    [[nodiscard]] AssetTree Sub(std::string_view folder) const;

private:
    std::map<std::string, std::string_view, std::less<>> files_;
    std::set<std::string, std::less<>> folders_;
};

}  // namespace morvik::shell
