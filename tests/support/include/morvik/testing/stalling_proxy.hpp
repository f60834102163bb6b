// SPDX-License-Identifier: Apache-2.0
#pragma once

// A loopback TCP relay in front of a server that can be told to go dead: after Freeze() it
// forwards nothing either way and reads nothing, yet keeps every connection open, as a path does
// whose packets are all dropped (a sleeping laptop's Wi-Fi, a NAT that forgot the flow). Its
// sockets take little into their buffers, so a client's write stalls soon after the freeze.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace morvik::testing {

class StallingProxy {
public:
    explicit StallingProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 16 * 1024;  // inherited by the accepted sockets: a small receive window
        ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StallingProxy() {
        stop_ = true;
        if (thread_.joinable()) {
            (void)!::write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    // 0 when the proxy could not start.
    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // From now on nothing passes and nothing is read; the connections stay open. Latched.
    void Freeze() {
        frozen_ = true;
        (void)!::write(wake_[1], "x", 1);
    }
    // Connections accepted so far.
    [[nodiscard]] int Accepted() const { return accepted_.load(); }

private:
    // One direction of a relayed connection: bytes read from `from` wait in `pending` for `to`.
    struct Direction {
        int from = -1;
        int to = -1;
        std::string pending;
        bool ended = false;
    };
    struct Pair {
        Direction up;    // client -> server
        Direction down;  // server -> client
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void accept() {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;
        ++accepted_;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(upstreamPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        Pair pair;
        pair.up.from = client;
        pair.up.to = server;
        pair.down.from = server;
        pair.down.to = client;
        pairs_.push_back(std::move(pair));
    }

    // Moves what it can of one direction.
    static void pump(Direction& d, short fromEvents, short toEvents) {
        if (d.pending.empty() && !d.ended && (fromEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[64 * 1024];
            const ssize_t n = ::recv(d.from, buffer, sizeof buffer, 0);
            if (n > 0) {
                d.pending.assign(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                d.ended = true;
                ::shutdown(d.to, SHUT_WR);
            }
        }
        if (!d.pending.empty() && (toEvents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                d.pending.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                d.pending.clear();
                d.ended = true;
            }
        }
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            std::vector<Direction*> active;  // each with two entries in fds: its source, its sink
            const bool frozen = frozen_;
            if (!frozen) {
                for (Pair& p : pairs_) {
                    for (Direction* d : {&p.up, &p.down}) {
                        if (d->ended && d->pending.empty()) continue;
                        active.push_back(d);
                        fds.push_back({d->from, static_cast<short>(d->pending.empty() ? POLLIN : 0), 0});
                        fds.push_back({d->to, static_cast<short>(d->pending.empty() ? 0 : POLLOUT), 0});
                    }
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) {
                char drained[64];
                (void)!::read(wake_[0], drained, sizeof drained);
            }
            for (std::size_t i = 0; i < active.size(); ++i) {
                pump(*active[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
            }
            if ((fds[1].revents & POLLIN) != 0) accept();
        }
        for (Pair& p : pairs_) {
            ::close(p.up.from);
            ::close(p.up.to);
        }
    }

    int upstreamPort_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<int> accepted_{0};
    std::vector<Pair> pairs_;  // on the relay's thread only
    std::thread thread_;
};

}  // namespace morvik::testing
