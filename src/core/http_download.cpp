// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/http_download.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace morvik::core {
namespace {

void globalInitOnce() {
    static std::once_flag once;
    // Global setup runs once per process, even when several threads make their first download
    // together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

struct Transfer {
    CURL* curl;
    const BodySink* sink;
    bool successOnly;
    bool statusChecked = false;
    long refusedStatus = 0;
    std::optional<Error> sinkError;
    std::chrono::steady_clock::duration stall{};
    std::chrono::steady_clock::time_point lastProgress{};
    curl_off_t received = 0;
    bool stalled = false;
};

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != transfer->received) {
        transfer->received = downloaded;
        transfer->lastProgress = now;
        return 0;
    }
    if (now - transfer->lastProgress < transfer->stall) return 0;
    transfer->stalled = true;
    return 1;  // makes libcurl stop
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Checked at the first byte of the final answer (redirects' bodies never come here): a refused
    // request's body is not taken for the content.
    if (transfer->successOnly && !transfer->statusChecked) {
        transfer->statusChecked = true;
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!isSuccess(status)) {
            transfer->refusedStatus = status;
            return 0;
        }
    }
    if (auto written = (*transfer->sink)(std::string_view(data, bytes)); !written) {
        transfer->sinkError = written.error();
        return 0;  // makes libcurl stop with a write error
    }
    return bytes;
}

}  // namespace

Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink, const HttpLimits& limits) {
    globalInitOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("cannot start an HTTP transfer");

    Transfer transfer{curl.get(), &sink, limits.successOnly, false, 0, std::nullopt, {}, {}, 0, false};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    if (limits.overall.count() > 0) {
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
    }
    const long stallSeconds = static_cast<long>((limits.stall.count() + 999) / 1000);
    if (stallSeconds > 0) {
        // libcurl's own low-speed check averages over several seconds; this one ends the transfer
        // once no byte has come for the stall time (libcurl calls it at least once a second).
        transfer.stall = std::chrono::seconds(stallSeconds);
        transfer.lastProgress = std::chrono::steady_clock::now();
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    if (const char* extraCa = std::getenv("MORVIK_EXTRA_CA_FILE"); extraCa != nullptr && *extraCa != '\0') {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, extraCa);
    }

    const CURLcode code = curl_easy_perform(curl.get());
    if (transfer.refusedStatus != 0) return fail(fmt::format("Get \"{}\": HTTP status {}", url, transfer.refusedStatus));
    if (transfer.sinkError) return std::unexpected(*transfer.sinkError);
    if (transfer.stalled) return fail(fmt::format("Get \"{}\": nothing received for {} s", url, stallSeconds));
    if (code == CURLE_OPERATION_TIMEDOUT && limits.overall.count() > 0) {
        return fail(fmt::format("Get \"{}\": timed out after {} milliseconds", url, limits.overall.count()));
    }
    if (code != CURLE_OK) {
        return fail(
            fmt::format("Get \"{}\": {}", url, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code)));
    }
    HttpOutcome outcome;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    // An answer without a body never reached the check above.
    if (limits.successOnly && !isSuccess(outcome.status)) {
        return fail(fmt::format("Get \"{}\": HTTP status {}", url, outcome.status));
    }
    return outcome;
}


}  // namespace morvik::core
