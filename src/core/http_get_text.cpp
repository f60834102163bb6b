// SPDX-License-Identifier: Apache-2.0
// The whole body of a download in memory, whichever transport fetches it.

#include <fmt/format.h>

#include "morvik/core/http_download.hpp"

namespace morvik::core {

Result<std::string> HttpGetText(const std::string& url) {
    std::string body;
    auto outcome = HttpGet(url, [&](std::string_view chunk) -> VoidResult {
        body.append(chunk);
        return {};
    });
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->status < 200 || outcome->status > 299) {
        return fail(fmt::format("Get \"{}\": HTTP status {}", url, outcome->status));
    }
    return body;
}

}  // namespace morvik::core
