// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/http_download.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace morvik::core {
namespace {

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const BodySink* sink;
    std::optional<Error> sinkError;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (auto written = (*transfer->sink)(std::string_view(data, bytes)); !written) {
        transfer->sinkError = written.error();
        return 0;  // makes libcurl stop with a write error
    }
    return bytes;
}

}  // namespace

Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink, std::chrono::milliseconds timeout) {
    globalInitOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("cannot start an HTTP transfer");

    Transfer transfer{&sink, std::nullopt};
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
    if (timeout.count() > 0) curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (const char* extraCa = std::getenv("MORVIK_EXTRA_CA_FILE"); extraCa != nullptr && *extraCa != '\0') {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, extraCa);
    }

    const CURLcode code = curl_easy_perform(curl.get());
    if (transfer.sinkError) return std::unexpected(*transfer.sinkError);
    if (code != CURLE_OK) {
        return fail(
            fmt::format("Get \"{}\": {}", url, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code)));
    }
    HttpOutcome outcome;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    return outcome;
}


}  // namespace morvik::core
