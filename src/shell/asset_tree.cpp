// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/asset_tree.hpp"

namespace morvik::shell {

// Indexes embedded files by path and derives the folders from the slashes, so a lookup can tell
// file, folder and missing apart. A file "a/b/c.js" adds the folders "a" and "a/b", and "." is
// there even in an empty tree. Sub cuts a prefix off the matching paths and runs them through the
// same constructor, which rebuilds the folder set.
AssetTree::AssetTree(std::span<const EmbeddedFile> files) {
    folders_.insert(".");
    for (const EmbeddedFile& f : files) {
        files_.emplace(std::string(f.path), f.data);
        for (auto slash = f.path.find('/'); slash != std::string_view::npos; slash = f.path.find('/', slash + 1)) {
            folders_.emplace(f.path.substr(0, slash));
        }
    }
}

AssetTree::Kind AssetTree::Stat(std::string_view path) const {
    if (files_.contains(path)) return Kind::File;
    if (folders_.contains(path)) return Kind::Folder;
    return Kind::Missing;
}

std::optional<std::string_view> AssetTree::Read(std::string_view path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AssetTree::Files() const {
    std::vector<std::string> out;
    for (const auto& [path, data] : files_) out.push_back(path);
    return out;
}

AssetTree AssetTree::Sub(std::string_view folder) const {
    if (folder == "." || folder.empty()) return *this;
    // The added slash keeps "web" from matching "website/x.js"; without a match the result holds
    // just ".".
    const std::string prefix = std::string(folder) + "/";
    std::vector<EmbeddedFile> inner;
    for (const auto& [path, data] : files_) {
        if (path.starts_with(prefix)) inner.push_back({std::string_view(path).substr(prefix.size()), data});
    }
    AssetTree sub(inner);  // copies the paths
    return sub;
}

}  // namespace morvik::shell
