// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/webkit_runtime.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace morvik::platform {

namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

}  // namespace

Result<std::optional<std::string>> InstalledWebKitGtkVersion() {
    // Loaded the way the window module will load it. WebKit cannot be unloaded safely, so the
    // library stays (the window module uses it moments later anyway).
    void* handle = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return std::optional<std::string>();
    using VersionPart = unsigned (*)();
    auto major = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_major_version"));
    auto minor = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_minor_version"));
    auto micro = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_micro_version"));
    if (major == nullptr || minor == nullptr || micro == nullptr) {
        return fail(fmt::format("{} does not report its version", kLibrary));
    }
    return std::optional<std::string>(fmt::format("{}.{}.{}", major(), minor(), micro()));
}

}  // namespace morvik::platform
