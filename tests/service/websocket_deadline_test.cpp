// SPDX-License-Identifier: Apache-2.0
// The open connection's deadlines: silence from a dead path ends a pending read, our pings keep a
// quiet live connection open, and a write that moves nothing ends the connection. The dead path
// is a loopback relay that stops forwarding.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/service/websocket.hpp"
#include "morvik/testing/stalling_proxy.hpp"

namespace morvik::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using morvik::testing::StallingProxy;

// A WebSocket server on loopback that echoes every message; a read pending on it answers pings.
class EchoServer {
public:
    EchoServer() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends the readers' blocking reads
        }
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the accept
        thread_.join();
        for (auto& session : sessions_) session.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    [[nodiscard]] int Port() const { return port_; }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(context_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            std::lock_guard lock(mu_);
            if (stopping_) return;
            open_.push_back(socket.native_handle());
            sessions_.emplace_back([s = std::move(socket)]() mutable { echo(std::move(s)); });
        }
    }

    static void echo(tcp::socket socket) {
        boost::system::error_code ec;
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        while (!ec) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (!ec) ws.write(buffer.data(), ec);
        }
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::mutex mu_;
    bool stopping_ = false;
    std::vector<int> open_;
    std::vector<std::thread> sessions_;
    std::thread thread_;
};

// A server and a relay in front of it, with a connection dialled through the relay.
class DeadlineTest : public ::testing::Test {
protected:
    std::shared_ptr<WebSocketConnection> dial(const WsDialOptions& options) {
        DialResult dialed = DialWebSocket("ws://" + proxy_.Host() + "/agent/provider/", options);
        EXPECT_FALSE(dialed.error) << dialed.error->message();
        return dialed.connection;
    }

    // Runs `call` on a thread of its own and waits at most `bound` for it; should it still run,
    // the connection is closed (which ends any call on it) and the test fails.
    template <class Call>
    static auto within(std::chrono::seconds bound, WebSocketConnection& connection, Call call) {
        auto pending = std::async(std::launch::async, std::move(call));
        if (pending.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after " << bound.count() << " s";
            connection.Close();
        }
        return pending.get();
    }

    EchoServer server_;
    StallingProxy proxy_{server_.Port()};
};

TEST_F(DeadlineTest, SilenceOfADeadPathEndsAPendingRead) {
    WsDialOptions options;
    options.idleTimeout = 1s;
    auto connection = dial(options);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->WriteText("hello"));
    auto echoed = connection->Read();
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(*echoed, "hello");

    proxy_.Freeze();
    const auto started = std::chrono::steady_clock::now();
    auto read = within(20s, *connection, [&] { return connection->Read(); });
    ASSERT_FALSE(read) << "a read on a dead path returned a message";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << read.error().message();
    // Every later call fails at once.
    EXPECT_FALSE(within(5s, *connection, [&] { return connection->WriteText("late"); }));
}

// Silence from a server that answers our pings is not a dead path: a read waits through many
// idle times and still gets the message that comes at last.
TEST_F(DeadlineTest, PingsKeepAQuietLiveConnectionOpen) {
    WsDialOptions options;
    options.idleTimeout = 1s;
    auto connection = dial(options);
    ASSERT_TRUE(connection);
    auto read = std::async(std::launch::async, [&] { return connection->Read(); });
    ASSERT_EQ(read.wait_for(4s), std::future_status::timeout) << "the read ended on a live connection";
    ASSERT_TRUE(connection->WriteText("at last"));
    if (read.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the echo never came";
        connection->Close();
    }
    auto message = read.get();
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, "at last");
}

// A write that cannot move a byte (the path went dead, or the server stopped reading) fails at
// its deadline and takes the connection with it, so the reader ends too; no idle check here.
TEST_F(DeadlineTest, AWriteThatMovesNothingEndsTheConnection) {
    WsDialOptions options;
    options.idleTimeout = 0ms;
    options.writeTimeout = 500ms;
    auto connection = dial(options);
    ASSERT_TRUE(connection);
    auto read = std::async(std::launch::async, [&] { return connection->Read(); });
    proxy_.Freeze();

    const std::string frame(32U << 20U, 'x');  // far more than the socket buffers on the way hold
    const auto started = std::chrono::steady_clock::now();
    auto written = within(20s, *connection, [&] { return connection->WriteText(frame); });
    ASSERT_FALSE(written) << "a write through a frozen path succeeded";
    // Our own deadline or the kernel's user time-out, whichever comes first.
    EXPECT_THAT(written.error().message(), ::testing::AnyOf("websocket: write: no progress in time",
                                                          "websocket: write: Connection timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    if (read.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the read outlived the write deadline";
        connection->Close();
    }
    auto message = read.get();
    EXPECT_FALSE(message);
}

}  // namespace
}  // namespace morvik::service
