// SPDX-License-Identifier: Apache-2.0
// The path of a page request, cleaned before it names an asset: whatever comes in, the result is
// relative, has no empty, "." or ".." part, and cleaning it again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "morvik/shell/asset_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string cleaned = morvik::shell::CleanAssetPath(morvik::fuzz::AsText(data, size));
    if (cleaned.empty() || cleaned.front() == '/') std::abort();
    if (cleaned != ".") {
        std::string_view rest = cleaned;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            if (part.empty() || part == "." || part == "..") std::abort();
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        }
    }
    if (morvik::shell::CleanAssetPath(cleaned) != cleaned) std::abort();
    return 0;
}
