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

// What a transfer may take. Zero durations mean no limit.
struct HttpLimits {
    // The whole transfer ends with an error after this long.
    std::chrono::milliseconds overall{0};
    // The transfer ends with an error when nothing arrives for this long (whole seconds, rounded up).
    std::chrono::milliseconds stall{0};
    // A final status other than 2xx fails the transfer before any of its body reaches the sink.
    bool successOnly = false;
};

// HTTP(S) GET with redirects followed and the proxy taken from the environment (http_proxy,
// https_proxy, no_proxy), within the given limits. Fails on transport errors, and on HTTP statuses
// only with `successOnly`.
Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink, const HttpLimits& limits);

// The whole transfer ends with an error after `timeout` (zero: no overall time-out).
inline Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
    return HttpGet(url, sink, HttpLimits{.overall = timeout});
}

// Convenience: the whole body in memory, failing on a status other than 2xx.
Result<std::string> HttpGetText(const std::string& url);

}  // namespace morvik::core
