// SPDX-License-Identifier: Apache-2.0
// Downloads through WinHTTP against a Beast HTTP server in the same program, on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "loopback_server.hpp"
#include "morvik/core/http_download.hpp"
#include "win_test_support.hpp"

namespace morvik::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using morvik::testing::LoopbackServer;
using namespace std::chrono_literals;
using ServerSocket = LoopbackServer::Socket;

// 300 KiB of the digits 0 to 9 repeating, so index 13 holds '3'. The size matters: the streaming
// test needs a body that reaches the sink in more than one chunk.
const std::string kBody = [] {
    std::string text(300 * 1024, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 10);
    return text;
}();

// Serves one request a connection: /file the body, /old a redirect to /file, /stall headers and
// then nothing, others 404.
void serveFiles(ServerSocket& socket) {
    beast::flat_buffer buffer;
    {
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        http::response<http::string_body> response(http::status::ok, 11);
        // The handler reads a single request and returns, so the reply tells the client not to
        // reuse the connection.
        response.keep_alive(false);
        if (request.target() == "/file") {
            response.body() = kBody;
        } else if (request.target() == "/old") {
            // A 302 with a relative Location: the client has to resolve it against the host and
            // port it just asked, then fetch /file on a second connection.
            response.result(http::status::found);
            response.set(http::field::location, "/file");
        } else if (request.target() == "/stall") {
            // Promises 1000 body bytes that are never sent, so the client gets a good status and
            // then waits in the middle of the transfer.
            response.content_length(1000);
            http::response_serializer<http::string_body> head(response);
            http::write_header(socket, head);
            char byte = 0;  // until the client gives up
            // With an error_code the read returns when the client closes the connection; the
            // overload without one would throw out of the handler.
            boost::system::error_code ended;
            socket.read_some(boost::asio::buffer(&byte, 1), ended);
            return;
        } else {
            response.result(http::status::not_found);
            response.body() = "no such file";
        }
        // Sets Content-Length from the body, so it has to come after the branches that fill it.
        response.prepare_payload();
        http::write(socket, response);
    }
}

struct Downloaded {
    Result<HttpOutcome> outcome;
    std::string body;
    int chunks = 0;
};

Downloaded download(const std::string& url, std::chrono::milliseconds timeout = 0ms) {
    // The outcome starts as an empty success only because the struct needs a value; HttpGet's
    // result replaces it.
    Downloaded got{HttpOutcome{}, {}, 0};
    got.outcome = HttpGet(
        url,
        [&](std::string_view chunk) -> VoidResult {
            // Copies the bytes, as the chunk is only a view. The empty result returned below lets
            // the transfer go on; an error would end it.
            got.body.append(chunk);
            ++got.chunks;
            return {};
        },
        timeout);
    return got;
}

TEST(WinHttpDownload, StreamsTheBodyToTheSink) {
    LoopbackServer server(serveFiles);
    const auto got = download(server.Url("http", "/file"), 10s);
    ASSERT_TRUE(got.outcome) << got.outcome.error().message();
    EXPECT_EQ(got.outcome->status, 200);
    // A plain comparison under EXPECT_TRUE, so a mismatch prints the size and not two 300 KiB
    // strings.
    EXPECT_TRUE(got.body == kBody) << got.body.size() << " bytes";
    EXPECT_GT(got.chunks, 1) << "the body came in one piece, not streamed";
}

TEST(WinHttpDownload, FollowsRedirects) {
    LoopbackServer server(serveFiles);
    const auto got = download(server.Url("http", "/old"), 10s);
    ASSERT_TRUE(got.outcome) << got.outcome.error().message();
    EXPECT_EQ(got.outcome->status, 200);
    EXPECT_TRUE(got.body == kBody);
}

TEST(WinHttpDownload, AnErrorStatusIsAnOutcomeNotAFailure) {
    LoopbackServer server(serveFiles);
    const auto got = download(server.Url("http", "/missing"), 10s);
    ASSERT_TRUE(got.outcome) << got.outcome.error().message();
    EXPECT_EQ(got.outcome->status, 404);
    EXPECT_EQ(got.body, "no such file");

    // The same 404 that HttpGet hands back as an outcome is an error from HttpGetText, with the
    // status in its message.
    auto text = HttpGetText(server.Url("http", "/missing"));
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("404"), std::string::npos) << text.error().message();
    auto file = HttpGetText(server.Url("http", "/file"));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(*file == kBody);
}

TEST(WinHttpDownload, TheWholeTransferEndsAtItsTimeOut) {
    LoopbackServer server(serveFiles);
    const auto started = std::chrono::steady_clock::now();
    // Runs on its own thread so that wait_for can fail the test if the download hangs. Unlike a
    // future from std::async, this one does not block in its destructor.
    std::packaged_task<Downloaded()> task([&] { return download(server.Url("http", "/stall"), 800ms); });
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    ASSERT_EQ(future.wait_for(4s), std::future_status::ready) << "the download outlived its time-out";
    const auto took = std::chrono::steady_clock::now() - started;
    const auto got = future.get();
    ASSERT_FALSE(got.outcome);
    EXPECT_NE(got.outcome.error().message().find("timed out"), std::string::npos) << got.outcome.error().message();
    // The lower bound, 50 ms under the 800 ms time-out, shows that the client did wait for the
    // missing body and did not fail early.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 2500ms);
}

TEST(WinHttpDownload, ASinkErrorStopsTheTransferWithThatError) {
    LoopbackServer server(serveFiles);
    int calls = 0;
    auto outcome = HttpGet(server.Url("http", "/file"), [&](std::string_view) -> VoidResult {
        ++calls;
        return fail("disk full");
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "disk full");
    // The body takes several chunks, so a single call shows that nothing more is delivered after
    // the sink fails.
    EXPECT_EQ(calls, 1);
}

TEST(WinHttpDownload, TransportErrorsFail) {
    unsigned short port = 0;
    {
        // Lives only long enough to obtain a port number; once the block ends nothing listens
        // there and the connection fails.
        LoopbackServer closed([](ServerSocket&) {});
        port = closed.Port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";
    const auto got = download(url, 10s);
    ASSERT_FALSE(got.outcome);
    EXPECT_NE(got.outcome.error().message().find(url), std::string::npos) << got.outcome.error().message();
    EXPECT_FALSE(download("ftp://127.0.0.1/file").outcome);
}

TEST(WinHttpDownload, GoesThroughTheProxyTheEnvironmentNamesUnlessNoProxyListsTheHost) {
    // Guards the list below, which the proxy's handler fills while the test's thread is blocked in
    // HttpGetText.
    std::mutex mu;
    std::vector<std::string> asked;
    LoopbackServer proxy([&](ServerSocket& socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        {
            std::lock_guard lock(mu);
            // A request to a proxy carries the whole URL as its target, not just the path, so the
            // entry shows which host was wanted.
            asked.emplace_back(request.target());
        }
        http::response<http::string_body> response(http::status::ok, 11);
        response.keep_alive(false);
        response.body() = "from the proxy";
        response.prepare_payload();
        http::write(socket, response);
    });
    morvik::testing::ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
    // The leading dot makes this a suffix: files.internal.example matches it, files.example does
    // not.
    morvik::testing::ScopedEnv noProxy("no_proxy", ".internal.example");

    auto text = HttpGetText("http://files.example/agent/latest.json");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "from the proxy");
    {
        // The block frees the mutex before the next request and before it is locked again below;
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(mu);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0] == "http://files.example/agent/latest.json" ||
                    asked[0] == "http://files.example:80/agent/latest.json")
            << asked[0];
    }
    // Listed in no_proxy: straight to the host, which does not exist, so the proxy never sees it.
    EXPECT_FALSE(HttpGetText("http://files.internal.example/agent/latest.json"));
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.size(), 1u);
}

TEST(WinHttpDownload, AnExtraCaFileIsRefusedByNameForHttps) {
    morvik::testing::ScopedEnv extraCa("MORVIK_EXTRA_CA_FILE", "C:/ca.pem");
    auto got = HttpGetText("https://127.0.0.1:1/file");
    ASSERT_FALSE(got);
    // A failed connection would also give an error, so the test looks for the variable's name to
    // tell the refusal apart.
    EXPECT_NE(got.error().message().find("MORVIK_EXTRA_CA_FILE"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace morvik::core
