// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "morvik/core/error.hpp"

namespace morvik::core {

// Receives the body as it arrives; returning an error aborts the transfer.
using BodySink = std::function<VoidResult(std::string_view chunk)>;

struct HttpOutcome {
    long status = 0;
};

// HTTP(S) GET with redirects followed and the proxy taken from the environment (http_proxy,
// https_proxy, no_proxy). The whole transfer ends with an error after `timeout` (zero: no
// overall time-out). Fails on transport errors, not on HTTP statuses.
Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// Convenience: the whole body in memory, failing on a status other than 2xx.
Result<std::string> HttpGetText(const std::string& url);

}  // namespace morvik::core
