// SPDX-License-Identifier: Apache-2.0
#pragma once

// Trees compiled into the program by morvik_embed_assets (cmake/EmbedAssets.cmake).

#include <span>

#include "morvik/shell/asset_tree.hpp"

namespace morvik::shell::embedded {

// src/shell/runtime: ipc.js and runtime.js (library morvik_shell_runtime_assets, part of morvik_shell).
std::span<const EmbeddedFile> ShellRuntimeAssets();

// The page: the folder named by the MORVIK_PAGE_DIR build setting (library morvik_page_assets).
std::span<const EmbeddedFile> PageAssets();

}  // namespace morvik::shell::embedded
