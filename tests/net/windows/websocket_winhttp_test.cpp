// SPDX-License-Identifier: Apache-2.0
// The WinHTTP WebSocket client against a Beast server in the same program, on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <semaphore>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "loopback_server.hpp"
#include "morvik/service/websocket.hpp"

namespace morvik::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using morvik::testing::LoopbackServer;
using namespace std::chrono_literals;

using ServerSocket = LoopbackServer::Socket;
using ServerStream = websocket::stream<ServerSocket&>;

// Upgrades a connection on the server's side; the handshake's request goes to `seen`.
void accept(ServerStream& ws, http::request<http::string_body>* seen = nullptr) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    if (seen != nullptr) *seen = request;
    ws.read_message_max(0);
    ws.accept(request);
}

WsDialOptions quickDial() {
    WsDialOptions options;
    options.handshakeTimeout = 5s;
    options.env = [](const std::string&) { return std::optional<std::string>{}; };
    return options;
}

std::shared_ptr<WebSocketConnection> dialOrFail(const std::string& url, const WsDialOptions& options = quickDial()) {
    DialResult dialed = DialWebSocket(url, options);
    EXPECT_FALSE(dialed.error) << dialed.error->message();
    if (dialed.connection) {
        EXPECT_TRUE(dialed.response);
        EXPECT_EQ(dialed.response ? dialed.response->status : 0, 101);
    }
    return dialed.connection;
}

// Runs `call` on a thread of its own and gives its result if it comes within `limit`. A call that
// does not is left running (detached), so that the test fails instead of hanging.
template <class Call>
auto within(std::chrono::milliseconds limit, Call call) -> std::optional<decltype(call())> {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << limit.count() << " ms";
        return std::nullopt;
    }
    return future.get();
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(WinHttpWebSocket, MessagesGoBothWaysWholeWhateverTheirSize) {
    std::atomic<int> received{0};
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        for (;;) {
            beast::flat_buffer message;
            ws.read(message);
            ++received;
            ws.text(true);
            ws.write(message.data());  // echo
        }
    });
    auto connection = dialOrFail(server.Url("ws", "/api/v1/commands"));
    ASSERT_TRUE(connection);
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{70 * 1024}, std::size_t{1024 * 1024}}) {
        const std::string text = pattern(size);
        ASSERT_TRUE(connection->WriteText(text));
        auto echoed = connection->Read();
        ASSERT_TRUE(echoed) << echoed.error().message();
        EXPECT_EQ(echoed->size(), size);
        EXPECT_TRUE(*echoed == text) << "message of " << size << " bytes came back changed";
    }
    EXPECT_EQ(received.load(), 4);
    connection->Close();
}

TEST(WinHttpWebSocket, AMessageSentInFragmentsIsReadAsOne) {
    const std::string parts[] = {"{\"Command\":", pattern(100 * 1024), "\"end\"}"};
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        ws.text(true);
        ws.write_some(false, boost::asio::buffer(parts[0]));
        ws.write_some(false, boost::asio::buffer(parts[1]));
        ws.write_some(true, boost::asio::buffer(parts[2]));
        ws.write(boost::asio::buffer(std::string("next")));
        beast::flat_buffer rest;
        ws.read(rest);
    });
    auto connection = dialOrFail(server.Url("ws"));
    ASSERT_TRUE(connection);
    auto first = connection->Read();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(*first == parts[0] + parts[1] + parts[2]) << "got " << first->size() << " bytes";
    auto second = connection->Read();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, "next");
    connection->Close();
}

TEST(WinHttpWebSocket, WritersFromManyThreadsNeverInterleave) {
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    std::mutex mu;
    std::map<std::string, int> seen;
    std::promise<void> allSeen;
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        for (int n = 0; n < kWriters * kEach; ++n) {
            beast::flat_buffer message;
            ws.read(message);
            std::lock_guard lock(mu);
            ++seen[beast::buffers_to_string(message.data())];
        }
        allSeen.set_value();
        beast::flat_buffer rest;
        ws.read(rest);
    });
    auto connection = dialOrFail(server.Url("ws"));
    ASSERT_TRUE(connection);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    std::counting_semaphore<kWriters> finished(0);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string text(20000, static_cast<char>('A' + w));
            for (int n = 0; n < kEach; ++n) {
                if (!connection->WriteText(text)) ++failures;
            }
            finished.release();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int w = 0; w < kWriters; ++w) {
        if (!finished.try_acquire_until(deadline)) {
            ADD_FAILURE() << "a writer is still blocked";
            connection->Close();  // ends every pending write
            break;
        }
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(allSeen.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), std::size_t{kWriters}) << "a message was mixed from several writers";
    for (const auto& [text, count] : seen) EXPECT_EQ(count, kEach);
    connection->Close();
}

TEST(WinHttpWebSocket, HandshakeCarriesTheCallersHeaders) {
    std::promise<http::request<http::string_body>> handshake;
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        http::request<http::string_body> seen;
        accept(ws, &seen);
        handshake.set_value(seen);
        beast::flat_buffer rest;
        ws.read(rest);
    });
    WsDialOptions options = quickDial();
    options.headers = {{"Authorization", "Bearer abc.def-ghi"}, {"X-Morvik-Version", "3.1.4"}};
    auto connection = dialOrFail(server.Url("ws", "/api/v1/commands?client=agent"), options);
    ASSERT_TRUE(connection);
    auto future = handshake.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto request = future.get();
    EXPECT_EQ(request.target(), "/api/v1/commands?client=agent");
    EXPECT_EQ(request[http::field::authorization], "Bearer abc.def-ghi");
    EXPECT_EQ(request["X-Morvik-Version"], "3.1.4");
    EXPECT_EQ(request[http::field::host], "127.0.0.1:" + std::to_string(server.Port()));
    connection->Close();
}

TEST(WinHttpWebSocket, HeadersThatWouldSplitTheRequestAreRefused) {
    WsDialOptions options = quickDial();
    options.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
    DialResult dialed = DialWebSocket("ws://127.0.0.1:1/", options);
    ASSERT_TRUE(dialed.error);
    EXPECT_NE(dialed.error->message().find("Authorization"), std::string::npos) << dialed.error->message();
    EXPECT_FALSE(dialed.response);
}

TEST(WinHttpWebSocket, ARefusedHandshakeGivesItsStatusHeadersAndBody) {
    struct Case {
        http::status status;
        std::string body;
    };
    for (const Case& c : {Case{http::status::unauthorized, "{\"error\":\"token expired\"}"},
                          Case{http::status::bad_gateway, "upstream down"}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        LoopbackServer server([&](ServerSocket& socket) {
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request);
            http::response<http::string_body> refusal(c.status, 11);
            refusal.set("X-Refused-By", "test");
            refusal.body() = c.body;
            refusal.prepare_payload();
            http::write(socket, refusal);
        });
        DialResult dialed = DialWebSocket(server.Url("ws"), quickDial());
        EXPECT_FALSE(dialed.connection);
        ASSERT_TRUE(dialed.error);
        ASSERT_TRUE(dialed.response);
        EXPECT_EQ(dialed.response->status, static_cast<int>(c.status));
        EXPECT_EQ(dialed.response->body, c.body);
        EXPECT_EQ(dialed.response->Header("x-refused-by"), "test");
    }
}

// What a server waits for before it lets its connection go: given when the test ends, however it
// ends (a Guard declared after the server gives it before the server is stopped).
struct Release {
    std::promise<void> promise;
    std::shared_future<void> released = promise.get_future().share();
    std::once_flag once;
    void Now() { std::call_once(once, [this] { promise.set_value(); }); }
    ~Release() { Now(); }

    struct Guard {
        Release& release;
        ~Guard() { release.Now(); }
    };
};

TEST(WinHttpWebSocket, CloseFromAnotherThreadEndsAPendingRead) {
    Release release;
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        release.released.wait_for(10s);  // sends nothing meanwhile
    });
    Release::Guard releaseFirst{release};
    auto connection = dialOrFail(server.Url("ws"));
    ASSERT_TRUE(connection);
    std::packaged_task<Result<std::string>()> read([connection] { return connection->Read(); });
    auto reading = read.get_future();
    std::thread(std::move(read)).detach();
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "Read returned with nothing to read";
    const auto closedAt = std::chrono::steady_clock::now();
    connection->Close();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready) << "Read still blocked after Close";
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1s);
    EXPECT_FALSE(reading.get());
    EXPECT_FALSE(connection->WriteText("after close"));
    EXPECT_FALSE(connection->Read());
    connection->Close();  // again: nothing happens
}

TEST(WinHttpWebSocket, TheServersCloseEndsReadWithAnError) {
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        ws.write(boost::asio::buffer(std::string("last words")));
        ws.close(websocket::close_reason(websocket::close_code::going_away, "restarting"));
    });
    auto connection = dialOrFail(server.Url("ws"));
    ASSERT_TRUE(connection);
    auto last = within(5s, [&] { return connection->Read(); });
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, "last words");
    auto closed = within(5s, [&] { return connection->Read(); });
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    EXPECT_NE(closed->error().message().find("closed"), std::string::npos) << closed->error().message();
    connection->Close();
}

TEST(WinHttpWebSocket, ADroppedConnectionEndsReadWithAnError) {
    LoopbackServer server([&](ServerSocket& socket) {
        ServerStream ws(socket);
        accept(ws);
        socket.shutdown(ServerSocket::shutdown_both);
        socket.close();
    });
    auto connection = dialOrFail(server.Url("ws"));
    ASSERT_TRUE(connection);
    auto read = within(5s, [&] { return connection->Read(); });
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    connection->Close();
}

TEST(WinHttpWebSocket, ADialEndsAtItsDeadline) {
    // The server takes the connection and the request, and never answers.
    Release release;
    LoopbackServer server([&](ServerSocket&) { release.released.wait_for(10s); });
    Release::Guard releaseFirst{release};
    WsDialOptions options = quickDial();
    options.handshakeTimeout = 700ms;
    const auto started = std::chrono::steady_clock::now();
    auto dialed = within(5s, [&] { return DialWebSocket(server.Url("ws"), options); });
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(dialed);
    EXPECT_FALSE(dialed->connection);
    ASSERT_TRUE(dialed->error);
    EXPECT_NE(dialed->error->message().find("timed out"), std::string::npos) << dialed->error->message();
    EXPECT_FALSE(dialed->response);
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 2s);
}

TEST(WinHttpWebSocket, NobodyListeningFailsWithoutAResponse) {
    unsigned short port = 0;
    {
        LoopbackServer closed([](ServerSocket&) {});
        port = closed.Port();
    }
    auto dialed = within(10s, [&] { return DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", quickDial()); });
    ASSERT_TRUE(dialed);
    EXPECT_FALSE(dialed->connection);
    EXPECT_TRUE(dialed->error);
    EXPECT_FALSE(dialed->response);
}

TEST(WinHttpWebSocket, GoesThroughTheProxyTheEnvironmentNames) {
    // A proxy that wants a user and password, and then tunnels (CONNECT) or forwards (an absolute
    // URL) to a server that is itself.
    std::promise<std::string> asked;
    LoopbackServer proxy([&](ServerSocket& socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        for (;;) {
            http::read(socket, buffer, request);
            if (request[http::field::proxy_authorization] == "Basic YWdlbnQ6cGEgc3M=") break;  // agent, "pa ss"
            http::response<http::empty_body> challenge(http::status::proxy_authentication_required, 11);
            challenge.set(http::field::proxy_authenticate, "Basic realm=\"test\"");
            challenge.keep_alive(true);
            challenge.content_length(0);
            http::write(socket, challenge);
            request = {};
        }
        asked.set_value(std::string(request.method_string()) + " " + std::string(request.target()));
        ServerStream ws(socket);
        if (request.method() == http::verb::connect) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            boost::asio::write(socket, boost::asio::buffer(established));
            accept(ws);
        } else {
            ws.accept(request);
        }
        beast::flat_buffer message;
        ws.read(message);
        ws.text(true);
        ws.write(message.data());
    });
    WsDialOptions options = quickDial();
    const std::string proxyUrl = "http://agent:pa%20ss@127.0.0.1:" + std::to_string(proxy.Port());
    options.env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "HTTP_PROXY") return proxyUrl;
        return std::nullopt;
    };
    auto connection = dialOrFail("ws://service.example:8080/api/v1/commands", options);
    ASSERT_TRUE(connection);
    auto request = asked.get_future();
    ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
    EXPECT_NE(request.get().find("service.example:8080"), std::string::npos);
    ASSERT_TRUE(connection->WriteText("through the proxy"));
    auto echoed = within(5s, [&] { return connection->Read(); });
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ(**echoed, "through the proxy");
    connection->Close();
}

TEST(WinHttpWebSocket, ProxySettingsWinHttpCannotUseFailTheDialNamingOnlyTheVariable) {
    WsDialOptions options = quickDial();
    options.env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HTTP_PROXY") return "socks5://user:secret@proxy.example:1080";
        return std::nullopt;
    };
    DialResult dialed = DialWebSocket("ws://service.example/api", options);
    ASSERT_TRUE(dialed.error);
    EXPECT_NE(dialed.error->message().find("HTTP_PROXY"), std::string::npos) << dialed.error->message();
    EXPECT_EQ(dialed.error->message().find("secret"), std::string::npos) << dialed.error->message();
}

TEST(WinHttpWebSocket, URLsOfOtherSchemesAreRefused) {
    for (const char* url : {"http://127.0.0.1/", "ftp://127.0.0.1/", "not a url"}) {
        DialResult dialed = DialWebSocket(url, quickDial());
        EXPECT_TRUE(dialed.error) << url;
        EXPECT_FALSE(dialed.connection) << url;
    }
}

}  // namespace
}  // namespace morvik::service
