// SPDX-License-Identifier: Apache-2.0
#pragma once

// A server on 127.0.0.1 inside the test program: every connection is served on a thread of its
// own by the test's function. Stopping it shuts every connection down, so that no serving thread
// outlives the test however its client behaved.

#include <winsock2.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace morvik::testing {

class LoopbackServer {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Serve = std::function<void(Socket&)>;

    explicit LoopbackServer(Serve serve)
        : serve_(std::move(serve)),
          acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          accepting_([this] { acceptAll(); }) {}

    ~LoopbackServer() { Stop(); }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] unsigned short Port() const { return port_; }
    [[nodiscard]] std::string Url(const std::string& scheme, const std::string& path = "/") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    void Stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
            for (SOCKET s : open_) ::shutdown(s, SD_BOTH);
        }
        // A connection of our own wakes the accepting thread, which then sees the stop.
        {
            boost::system::error_code ignored;
            Socket waker(context_);
            waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
            accepting_.join();
        }
        for (auto& t : serving_) t.join();
    }

private:
    void acceptAll() {
        for (;;) {
            boost::system::error_code ec;
            Socket socket(context_);
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mu_);
            if (ec || stopped_) return;
            open_.push_back(socket.native_handle());
            serving_.emplace_back([this, s = std::move(socket)]() mutable {
                try {
                    serve_(s);
                } catch (const std::exception&) {
                    // The client went away or the test stopped the server: nothing to serve any more.
                }
                std::lock_guard done(mu_);
                std::erase(open_, s.native_handle());
            });
        }
    }

    Serve serve_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = acceptor_.local_endpoint().port();
    std::mutex mu_;
    bool stopped_ = false;
    std::vector<SOCKET> open_;
    std::vector<std::thread> serving_;
    std::thread accepting_;
};

}  // namespace morvik::testing
