// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/asset_server.hpp"
#include "morvik/shell/embedded_assets.hpp"

namespace morvik::shell {

namespace {

std::string_view RuntimeFile(std::string_view name) {
    for (const EmbeddedFile& f : embedded::ShellRuntimeAssets()) {
        if (f.path == name) return f.data;
    }
    return {};
}

}  // namespace

std::string_view IpcScript() {
    static const std::string_view script = RuntimeFile("ipc.js");
    return script;
}

std::string_view RuntimeScript() {
    static const std::string_view script = RuntimeFile("runtime.js");
    return script;
}

}  // namespace morvik::shell
