// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/open_url.hpp"

#include <algorithm>
#include <cctype>

#include "morvik/core/log.hpp"
#include "morvik/platform/open_uri.hpp"

namespace morvik::core {
namespace {

bool hasWebScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0;
}

}  // namespace

VoidResult OpenUrl(const std::string& url) {
    VoidResult result = hasWebScheme(url) ? platform::OpenUri(url) : fail("only http and https links are opened");
    if (!result) log::error("OpenUrl error:", result.error());
    return result;
}

}  // namespace morvik::core
