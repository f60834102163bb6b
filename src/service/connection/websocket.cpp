// SPDX-License-Identifier: Apache-2.0
// WebSocket client on Boost.Beast. Every socket operation runs asynchronously on the connection's
// I/O context, which the callers run themselves one at a time, so a reader, writers and Close()
// from other threads never touch the stream at the same time, and pongs for the server's pings
// are coordinated with our writes.

#include "morvik/service/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "morvik/core/secret.hpp"
#include "morvik/platform/environment.hpp"

namespace morvik::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;


struct Endpoint {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string hostHeader;  // as written in the URL: "example.com:8443", "[::1]:80"
    std::string target;      // path and query
};

Result<Endpoint> parseWsUrl(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("malformed ws or wss URL: " + url);
    Endpoint e;
    const std::string scheme(parsed->scheme());
    if (scheme == "wss") {
        e.tls = true;
    } else if (scheme != "ws") {
        return fail("bad scheme \"" + scheme + "\" in WebSocket URL");
    }
    e.host = parsed->host_address();
    if (e.host.empty()) return fail("no host in WebSocket URL: " + url);
    e.port = parsed->has_port() ? std::string(parsed->port()) : (e.tls ? "443" : "80");
    e.hostHeader = std::string(parsed->encoded_host_and_port());
    e.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
    return e;
}

enum class ProxyKind { http, https, socks5 };

struct Proxy {
    ProxyKind kind = ProxyKind::http;
    std::string host;  // without brackets
    std::string port;
    std::string user;  // from the proxy URL, percent-decoding done
    std::string password;
    bool hasCredentials = false;
};

// The proxy the environment names for this endpoint. A setting that cannot be used is an error
// that names the variable but not its value, which may hold a password.
Result<std::optional<Proxy>> proxyFor(const Endpoint& e, const EnvLookup& env) {
    std::string variable;
    auto raw = ProxyForUrl(e.tls ? "wss" : "ws", e.host, e.port, env, &variable);
    if (!raw) return std::optional<Proxy>{};
    auto invalid = [&](std::string_view why) {
        return fail("invalid proxy setting " + variable + ": " + std::string(why));
    };
    std::string text = raw->find("://") == std::string::npos ? "http://" + *raw : *raw;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return invalid("not a URL");
    if (parsed->host_address().empty()) return invalid("no host");
    Proxy p;
    std::string scheme(parsed->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") {
        p.kind = ProxyKind::http;
        p.port = "80";
    } else if (scheme == "https") {
        p.kind = ProxyKind::https;
        p.port = "443";
    } else if (scheme == "socks5" || scheme == "socks5h") {
        p.kind = ProxyKind::socks5;
        p.port = "1080";
    } else {
        return invalid("scheme \"" + scheme + "\" is not supported (http, https, socks5)");
    }
    if (parsed->has_port()) {
        if (parsed->port().empty() || parsed->port_number() == 0) return invalid("bad port");
        p.port = std::string(parsed->port());
    }
    p.host = parsed->host_address();
    if (parsed->has_userinfo()) {
        p.hasCredentials = true;
        p.user = parsed->user();
        p.password = parsed->password();
        if (p.kind == ProxyKind::socks5 && (p.user.size() > 255 || p.password.size() > 255)) {
            return invalid("SOCKS5 user name and password are limited to 255 bytes each");
        }
    }
    return std::optional<Proxy>{std::move(p)};
}

bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

HandshakeResponse toHandshakeResponse(const http::response_header<>& res, std::string body) {
    HandshakeResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(body);
    return out;
}

// The status and headers of an HTTP response from its first bytes, once they are complete; the
// body as far as it came.
std::optional<HandshakeResponse> responseFromBytes(const std::string& bytes) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    error_code ec;
    std::size_t used = 0;
    while (used < bytes.size() && !ec && !parser.is_done()) {
        const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_header_done()) return std::nullopt;
    return toHandshakeResponse(parser.get().base(), parser.get().body());
}

// The system's resolver, run on the calling thread.
Result<std::vector<std::string>> systemLookup(const std::string& host) {
    asio::io_context context;
    tcp::resolver resolver(context);
    error_code ec;
    auto results = resolver.resolve(host, "", ec);
    if (ec) return fail(ec.message());
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
}

// Runs a lookup on a thread of its own and waits for it until the deadline. A lookup cannot be
// cancelled, so one that is late is left to finish by itself; its answer is then dropped.
Result<std::vector<std::string>> lookupBefore(const std::string& host, const HostResolver& resolve,
                                              std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    if (isIpAddress(host)) return std::vector<std::string>{host};
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::vector<std::string>>> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, resolve, host] {
        auto answer = resolve ? resolve(host) : systemLookup(host);
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(answer);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->answer.has_value(); })) {
        timedOut = true;
        return fail("websocket: handshake timed out");
    }
    if (*shared->answer && (*shared->answer)->empty()) return fail("no address for " + host);
    return std::move(*shared->answer);
}

// A layer that keeps a copy of what is read through it while recording is on. The handshake's
// response is recorded this way, so that its status and headers are known even when the body is
// cut short or never ends (the WebSocket layer hands out the response only when it came whole).
template <class Next>
class RecordingStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit RecordingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void Record(bool on) {
        recording_ = on;
        if (on) recorded_.clear();
    }
    [[nodiscard]] const std::string& Recorded() const { return recorded_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                next_.async_read_some(into, [this, into, handler = std::move(handler)](error_code ec,
                                                                                       std::size_t n) mutable {
                    if (recording_ && n > 0) recorded_ += beast::buffers_to_string(beast::buffers_prefix(n, into));
                    std::move(handler)(ec, n);
                });
            },
            token, buffers);
    }

    // Counts what was written, so that a write deadline can tell a slow write from a stalled one.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                next_.async_write_some(from, [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
                    written_ += n;
                    std::move(handler)(ec, n);
                });
            },
            token, buffers);
    }

    // Bytes written through this layer so far.
    [[nodiscard]] std::uint64_t Written() const { return written_; }

private:
    Next next_;
    bool recording_ = false;
    std::string recorded_;
    std::uint64_t written_ = 0;
};

template <class Next>
void teardown(beast::role_type role, RecordingStream<Next>& stream, error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, RecordingStream<Next>& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The buffer one incoming frame is read into, as the text it becomes: grows with the frame, and
// every block it outgrows is overwritten before it is given up, so no copy of a frame's bytes is
// left behind in freed memory.
class FrameText {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    FrameText() = default;
    FrameText(FrameText&&) = default;
    FrameText(const FrameText&) = delete;
    FrameText& operator=(const FrameText&) = delete;
    ~FrameText() { core::Wipe(text_); }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t max_size() const noexcept { return text_.max_size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return text_.size(); }
    [[nodiscard]] const_buffers_type data() const noexcept { return {text_.data(), size_}; }

    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("frame too large");
        if (size_ + n > text_.size()) grow(size_ + n);
        return {text_.data() + size_, n};
    }
    void commit(std::size_t n) noexcept { size_ += std::min(n, text_.size() - size_); }
    void consume(std::size_t n) noexcept {
        n = std::min(n, size_);
        std::memmove(text_.data(), text_.data() + n, size_ - n);
        size_ -= n;
        std::fill_n(text_.data() + size_, n, '\0');
    }

    // The frame's text; the buffer is empty afterwards. Past the frame nothing was written (a read
    // commits what it wrote), so cutting the text there leaves no byte of it behind.
    std::string Take() {
        text_.resize(size_);
        size_ = 0;
        return std::move(text_);
    }

private:
    void grow(std::size_t needed) {
        const std::size_t room = std::max(needed, text_.size() * 2);
        std::string bigger;
        // Only the bytes read so far are copied; the rest is written by the reads that follow.
        bigger.resize_and_overwrite(room, [&](char* p, std::size_t) {
            std::memcpy(p, text_.data(), size_);
            return room;
        });
        core::Wipe(text_);
        text_ = std::move(bigger);
    }

    std::string text_;  // its whole length is the buffer; the first size_ bytes are the frame's
    std::size_t size_ = 0;
};

// Tells OpenSSL which host the peer must prove to be, by name (with SNI) or by address.
void expectPeer(SSL* handle, const std::string& host) {
    if (isIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    } else {
        // SSL_set_tlsext_host_name, without the macro's C cast.
        SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
        SSL_set1_host(handle, host.c_str());
    }
}

// TCP keepalive on the scale of the idle check, and the kernel's user time-out (how long sent data
// may stay unacknowledged) as long as the write deadline. Best effort: a system without one of
// these options still has the WebSocket-level checks.
void applyTcpDeadlines(tcp::socket& socket, const WsDialOptions& options) {
    error_code ignored;
    if (options.tcpKeepAlive.count() > 0) {
        const int idle =
            std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(options.tcpKeepAlive).count()));
        const int interval = std::max(1, idle / 3);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(idle), ignored);
        socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(interval), ignored);
        socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
    }
    if (options.writeTimeout.count() > 0) {
        const auto ms = static_cast<unsigned>(std::min<std::int64_t>(options.writeTimeout.count(), 0x7fffffff));
        socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(ms)),
                          ignored);
    }
}

// The layers of one connection: TCP, then TLS to an https proxy when there is one, then TLS to
// the server for "wss", then the recorder, then WebSocket.
template <bool ProxyTls, bool ServerTls>
struct Layers {
    using Tcp = beast::tcp_stream;
    using Bottom = std::conditional_t<ProxyTls, ssl::stream<Tcp>, Tcp>;
    using Top = std::conditional_t<ServerTls, ssl::stream<Bottom>, Bottom>;
    using Ws = websocket::stream<RecordingStream<Top>, false>;
};

template <bool ProxyTls, bool ServerTls>
class BeastConnection final : public WebSocketConnection {
    using L = Layers<ProxyTls, ServerTls>;

public:
    explicit BeastConnection(std::shared_ptr<ssl::context> ctx)
        : tlsContext_(std::move(ctx)), io_(std::make_unique<Io>(tlsContext_.get())) {}

    ~BeastConnection() override { Close(); }

    BeastConnection(const BeastConnection&) = delete;
    BeastConnection& operator=(const BeastConnection&) = delete;

    // Connects and upgrades within the deadline, running the I/O on the calling thread; on success
    // the connection is ready for use.
    DialResult Open(const Endpoint& e, const std::optional<Proxy>& proxy, const WsDialOptions& options) {
        const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
        DialResult result;
        const std::string& connectHost = proxy ? proxy->host : e.host;
        const std::string& connectPort = proxy ? proxy->port : e.port;
        bool lookupTimedOut = false;
        auto addresses = lookupBefore(connectHost, options.resolve, deadline, lookupTimedOut);
        if (!addresses) {
            result.error = lookupTimedOut ? addresses.error()
                                          : Error("dial tcp " + connectHost + ":" + connectPort + ": " +
                                                  addresses.error().message());
            return result;
        }
        std::vector<tcp::endpoint> endpoints;
        const auto port = static_cast<unsigned short>(std::stoul(connectPort));
        for (const auto& address : *addresses) {
            error_code ec;
            auto ip = asio::ip::make_address(address, ec);
            if (!ec) endpoints.emplace_back(ip, port);
        }

        std::optional<Error> error;
        std::optional<HandshakeResponse> response;
        bool finished = false;
        asio::co_spawn(
            io_->ioc,
            [&]() -> asio::awaitable<void> {
                error = co_await handshake(e, proxy, endpoints, options, response);
                finished = true;
            },
            asio::detached);
        io_->ioc.run_until(deadline);
        if (!finished) {
            // Every step still running is a socket operation: closing the socket ends it at once.
            timedOut_ = true;
            beast::get_lowest_layer(io_->ws).close();
            io_->ioc.run();
        }
        result.response = std::move(response);
        if (error) {
            result.error = std::move(error);
            return result;
        }

        io_->ws.text(true);
        if (options.idleTimeout.count() > 0) {
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = websocket::stream_base::none();  // the dial has its own deadline
            timeouts.idle_timeout = options.idleTimeout;
            timeouts.keep_alive_pings = true;
            io_->ws.set_option(timeouts);
        }
        writeTimeout_ = options.writeTimeout;
        io_->ioc.restart();
        io_->work.emplace(io_->ioc.get_executor());
        opened_ = true;
        return result;
    }

    Result<std::string> Read() override {
        auto op = std::make_shared<Pending<Result<std::string>>>();
        std::unique_lock lock(mu_);
        if (!enter()) return fail("websocket: read: the connection is closed");
        asio::post(io_->ioc, [this, op] {
            // The frame is read straight into the text handed back: a document's frame is not
            // copied once more, and the text (a signing frame carries the key password) is the
            // caller's to wipe.
            auto frame = std::make_shared<FrameText>();
            io_->ws.async_read(*frame, [this, op, frame](error_code ec, std::size_t) {
                if (ec && writeTimedOut_) {
                    finish(*op, Result<std::string>(fail("websocket: read: a write made no progress in time")));
                } else if (ec) {
                    finish(*op, Result<std::string>(fail("websocket: read: " + ec.message())));
                } else {
                    finish(*op, Result<std::string>(frame->Take()));
                }
            });
        });
        if (!driveUntil(lock, op->done)) op->result = fail("websocket: read: the connection is closed");
        leave(lock);
        return std::move(op->result);
    }

    VoidResult WriteText(std::string_view text) override {
        std::lock_guard oneWriter(writeMutex_);  // one write at a time: frames never interleave
        auto op = std::make_shared<Pending<VoidResult>>();
        std::unique_lock lock(mu_);
        if (!enter()) return fail("websocket: write: the connection is closed");
        asio::post(io_->ioc, [this, op, text] {
            auto writing = std::make_shared<bool>(true);
            io_->ws.async_write(asio::buffer(text.data(), text.size()), [this, op, writing](error_code ec, std::size_t) {
                *writing = false;
                io_->writeDeadline.cancel();
                if (ec && writeTimedOut_) {
                    finish(*op, VoidResult(fail("websocket: write: no progress in time")));
                } else {
                    finish(*op, ec ? VoidResult(fail("websocket: write: " + ec.message())) : VoidResult{});
                }
            });
            if (writeTimeout_.count() > 0 && *writing) watchWrite(writing, io_->ws.next_layer().Written());
        });
        if (!driveUntil(lock, op->done)) op->result = fail("websocket: write: the connection is closed");
        leave(lock);
        return std::move(op->result);
    }

    // Closes the socket; once no call is left inside the connection, its I/O context goes too, with
    // every descriptor it holds, even while the object itself is still referenced.
    void Close() override {
        std::unique_lock lock(mu_);
        if (closed_) return;
        if (!opened_) {  // never opened, or the dial failed: nothing runs concurrently
            closed_ = true;
            io_.reset();
            return;
        }
        ++users_;
        closed_ = true;
        auto op = std::make_shared<Pending<bool>>();
        asio::post(io_->ioc, [this, op] {
            beast::get_lowest_layer(io_->ws).close();
            finish(*op, true);
        });
        (void)driveUntil(lock, op->done);
        leave(lock);
    }

private:
    // On the I/O thread: while the write goes on, checks every write time-out that it moved some
    // bytes; a write that moved none drops the connection, which ends the pending read as well.
    void watchWrite(const std::shared_ptr<bool>& writing, std::uint64_t writtenBefore) {
        io_->writeDeadline.expires_after(writeTimeout_);
        io_->writeDeadline.async_wait([this, writing, writtenBefore](error_code ec) {
            if (ec || !*writing) return;
            const std::uint64_t written = io_->ws.next_layer().Written();
            if (written != writtenBefore) {
                watchWrite(writing, written);
                return;
            }
            writeTimedOut_ = true;
            beast::get_lowest_layer(io_->ws).close();
        });
    }

    // The stream and the I/O context it runs on, released together once the connection is closed.
    struct Io {
        explicit Io(ssl::context* tls) : ws(makeStream(ioc, tls)), writeDeadline(ioc) {}
        asio::io_context ioc;
        typename L::Ws ws;
        asio::steady_timer writeDeadline;  // of the write in progress (one at a time)
        // Keeps run_one() waiting for work between operations; absent while dialling so that
        // run_until() returns as soon as the handshake is done.
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    };

    // One operation's outcome, set by its completion handler.
    template <class T>
    struct Pending {
        bool done = false;
        T result{};
    };

    static typename L::Ws makeStream(asio::io_context& ioc, ssl::context* tls) {
        if constexpr (ProxyTls && ServerTls) {
            return typename L::Ws(typename L::Bottom(ioc, *tls), *tls);
        } else if constexpr (ProxyTls || ServerTls) {
            return typename L::Ws(ioc, *tls);
        } else {
            return typename L::Ws(ioc);
        }
    }

    template <class T>
    void finish(Pending<T>& op, T result) {
        std::lock_guard lock(mu_);
        op.result = std::move(result);
        op.done = true;
        progress_.notify_all();
    }

    // Under mu_: counts a call in, unless the connection is closed.
    bool enter() {
        if (closed_ || !io_) return false;
        ++users_;
        return true;
    }

    // Under mu_: counts a call out; the last one out of a closed connection releases its I/O.
    void leave(std::unique_lock<std::mutex>& lock) {
        if (--users_ != 0 || !closed_ || !io_) return;
        std::unique_ptr<Io> released = std::move(io_);
        lock.unlock();
        released.reset();
        lock.lock();
    }

    // There is no I/O thread: the calling thread runs the I/O context itself until its operation
    // is done, unless another caller is running it already; then it waits for that caller to
    // complete the operation or to hand the running over. Handlers thus run on one thread at a
    // time, and a reader waiting for the service gets its frame straight from the socket. Whether
    // the operation finished (false only if the context can run nothing more).
    bool driveUntil(std::unique_lock<std::mutex>& lock, const bool& done) {
        while (!done) {
            if (running_) {
                progress_.wait(lock);
                continue;
            }
            running_ = true;
            bool stalled = false;
            while (!done && !stalled) {
                lock.unlock();
                stalled = io_->ioc.run_one() == 0;
                lock.lock();
            }
            running_ = false;
            progress_.notify_all();
            if (stalled && !done) return false;
        }
        return true;
    }

    typename L::Bottom& bottom() {
        if constexpr (ServerTls) {
            return io_->ws.next_layer().next_layer().next_layer();
        } else {
            return io_->ws.next_layer().next_layer();
        }
    }

    // Any stream that reads and writes bytes: the way to the proxy, or to the server.
    template <class Stream>
    static asio::awaitable<error_code> writeBytes(Stream& stream, const std::string& bytes) {
        error_code ec;
        co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    template <class Stream>
    static asio::awaitable<error_code> readBytes(Stream& stream, std::string& into, std::size_t count) {
        error_code ec;
        into.assign(count, '\0');
        co_await asio::async_read(stream, asio::buffer(into), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    // SOCKS5 (RFC 1928, with RFC 1929 user and password): asks the proxy to connect to the server
    // by its name, so that the name is looked up where the proxy is.
    template <class Stream>
    asio::awaitable<std::optional<Error>> socks5Connect(Stream& stream, const Proxy& proxy, const Endpoint& e) {
        auto timedOutOr = [this](std::string what, const error_code& ec) -> std::optional<Error> {
            if (timedOut_) return Error("websocket: handshake timed out");
            return Error("socks5: " + what + ": " + ec.message());
        };
        std::string greeting = proxy.hasCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        std::string reply;
        {
            const error_code ec = co_await writeBytes(stream, greeting);
            if (ec || timedOut_) co_return timedOutOr("greeting", ec);
        }
        {
            const error_code ec = co_await readBytes(stream, reply, 2);
            if (ec || timedOut_) co_return timedOutOr("greeting", ec);
        }
        if (reply[0] != 0x05) co_return Error("socks5: the proxy does not speak SOCKS5");
        const auto method = static_cast<unsigned char>(reply[1]);
        if (method == 0x02 && proxy.hasCredentials) {
            std::string login("\x01", 1);
            login += static_cast<char>(proxy.user.size());
            login += proxy.user;
            login += static_cast<char>(proxy.password.size());
            login += proxy.password;
            {
            const error_code ec = co_await writeBytes(stream, login);
            if (ec || timedOut_) co_return timedOutOr("login", ec);
        }
            {
            const error_code ec = co_await readBytes(stream, reply, 2);
            if (ec || timedOut_) co_return timedOutOr("login", ec);
        }
            if (reply[1] != 0x00) co_return Error("socks5: the proxy refused the user name and password");
        } else if (method != 0x00) {
            co_return Error(proxy.hasCredentials ? "socks5: the proxy accepts none of our login methods"
                                                 : "socks5: the proxy asks for a user name and password");
        }

        std::string request("\x05\x01\x00", 3);
        error_code ec;
        const auto address = asio::ip::make_address(e.host, ec);
        if (!ec && address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            request += '\x01';
            request.append(bytes.begin(), bytes.end());
        } else if (!ec) {
            const auto bytes = address.to_v6().to_bytes();
            request += '\x04';
            request.append(bytes.begin(), bytes.end());
        } else {
            if (e.host.size() > 255) co_return Error("socks5: host name too long");
            request += '\x03';
            request += static_cast<char>(e.host.size());
            request += e.host;
        }
        const auto port = static_cast<unsigned>(std::stoul(e.port));
        request += static_cast<char>((port >> 8) & 0xFF);
        request += static_cast<char>(port & 0xFF);
        {
            const error_code werr = co_await writeBytes(stream, request);
            if (werr || timedOut_) co_return timedOutOr("connect", werr);
        }
        {
            const error_code rerr = co_await readBytes(stream, reply, 4);
            if (rerr || timedOut_) co_return timedOutOr("connect", rerr);
        }
        if (reply[1] != 0x00) {
            static constexpr const char* reasons[] = {"succeeded",
                                                      "general failure",
                                                      "connection not allowed by ruleset",
                                                      "network unreachable",
                                                      "host unreachable",
                                                      "connection refused",
                                                      "TTL expired",
                                                      "command not supported",
                                                      "address type not supported"};
            const auto code = static_cast<unsigned char>(reply[1]);
            co_return Error(std::string("socks5: the proxy could not connect: ") +
                            (code < std::size(reasons) ? reasons[code] : "unknown error"));
        }
        std::size_t rest = 0;  // the bound address and port, which we do not need
        if (reply[3] == '\x01') {
            rest = 4 + 2;
        } else if (reply[3] == '\x04') {
            rest = 16 + 2;
        } else if (reply[3] == '\x03') {
            {
            const error_code lerr = co_await readBytes(stream, reply, 1);
            if (lerr || timedOut_) co_return timedOutOr("connect", lerr);
        }
            rest = static_cast<unsigned char>(reply[0]) + 2U;
        } else {
            co_return Error("socks5: malformed reply from the proxy");
        }
        {
            const error_code berr = co_await readBytes(stream, reply, rest);
            if (berr || timedOut_) co_return timedOutOr("connect", berr);
        }
        co_return std::nullopt;
    }

    // HTTP CONNECT through an http or https proxy.
    template <class Stream>
    asio::awaitable<std::optional<Error>> httpConnect(Stream& stream, const Proxy& proxy, const Endpoint& e) {
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        const std::string authority = (isIpAddress(e.host) && e.host.find(':') != std::string::npos)
                                          ? "[" + e.host + "]:" + e.port
                                          : e.host + ":" + e.port;
        http::request<http::empty_body> connect{http::verb::connect, authority, 11};
        connect.set(http::field::host, authority);
        if (proxy.hasCredentials) {
            const std::string credentials = proxy.user + ":" + proxy.password;
            std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
            encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
            connect.set(http::field::proxy_authorization, "Basic " + encoded);
        }
        co_await http::async_write(stream, connect, token);
        if (timedOut_) co_return Error("websocket: handshake timed out");
        if (ec) co_return Error("proxyconnect: " + ec.message());
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body
        co_await http::async_read_header(stream, buffer, parser, token);
        if (timedOut_) co_return Error("websocket: handshake timed out");
        if (ec) co_return Error("proxyconnect: " + ec.message());
        if (parser.get().result_int() != 200) {
            co_return Error("proxyconnect: proxy refused the tunnel: " + std::to_string(parser.get().result_int()) +
                            " " + std::string(parser.get().reason()));
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Error>> handshake(const Endpoint& e, const std::optional<Proxy>& proxy,
                                                    const std::vector<tcp::endpoint>& endpoints,
                                                    const WsDialOptions& options,
                                                    std::optional<HandshakeResponse>& answered) {
        auto& tcpStream = beast::get_lowest_layer(io_->ws);
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        // Checked after every step: a step that ended after the deadline counts as timed out.
        auto failed = [&](std::string_view what) -> std::optional<Error> {
            if (timedOut_) return Error("websocket: handshake timed out");
            if (ec) return Error(std::string(what) + ": " + ec.message());
            return std::nullopt;
        };

        const std::string& connectHost = proxy ? proxy->host : e.host;
        const std::string& connectPort = proxy ? proxy->port : e.port;
        co_await tcpStream.async_connect(endpoints, token);
        if (auto err = failed("dial tcp " + connectHost + ":" + connectPort)) co_return err;
        // Every frame goes out at once: with Nagle's algorithm the last segment of a frame written
        // in parts waits for the peer's delayed acknowledgement (tens of milliseconds).
        error_code noDelay;
        tcpStream.socket().set_option(tcp::no_delay(true), noDelay);
        applyTcpDeadlines(tcpStream.socket(), options);

        if constexpr (ProxyTls) {
            auto& tls = bottom();
            expectPeer(tls.native_handle(), proxy->host);
            tls.set_verify_mode(ssl::verify_peer);
            co_await tls.async_handshake(ssl::stream_base::client, token);
            if (auto err = failed("proxyconnect: tls handshake")) co_return err;
        }
        std::optional<Error> tunnelError;
        if (proxy && proxy->kind == ProxyKind::socks5) {
            tunnelError = co_await socks5Connect(bottom(), *proxy, e);
        } else if (proxy) {
            tunnelError = co_await httpConnect(bottom(), *proxy, e);
        }
        if (tunnelError) co_return tunnelError;

        if constexpr (ServerTls) {
            auto& tls = io_->ws.next_layer().next_layer();
            expectPeer(tls.native_handle(), e.host);
            tls.set_verify_mode(ssl::verify_peer);
            co_await tls.async_handshake(ssl::stream_base::client, token);
            if (auto err = failed("tls handshake")) co_return err;
        }

        io_->ws.read_message_max(0);  // no size limit on incoming messages
        io_->ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        auto& recorder = io_->ws.next_layer();
        recorder.Record(true);
        websocket::response_type response;
        co_await io_->ws.async_handshake(response, e.hostHeader, e.target, token);
        recorder.Record(false);
        if (!ec || ec == websocket::error::upgrade_declined || ec == websocket::condition::handshake_failed) {
            answered = toHandshakeResponse(response.base(), response.body());
        } else {
            answered = responseFromBytes(recorder.Recorded());  // status and headers, when they came
        }
        // A connection upgraded after the deadline is of no use; its 101 must not be taken for a refusal.
        if (timedOut_ && answered && answered->status == 101) answered.reset();
        if (ec == websocket::error::upgrade_declined && !timedOut_) co_return Error("websocket: bad handshake");
        if (auto err = failed("websocket: handshake")) co_return err;
        co_return std::nullopt;
    }

    std::shared_ptr<ssl::context> tlsContext_;
    std::mutex writeMutex_;
    std::mutex mu_;  // the fields below; never held while the I/O context runs
    std::condition_variable progress_;
    std::unique_ptr<Io> io_;
    bool opened_ = false;
    bool closed_ = false;
    bool running_ = false;     // a caller is running the I/O context
    std::size_t users_ = 0;   // calls inside the connection
    bool timedOut_ = false;
    std::chrono::milliseconds writeTimeout_{0};
    bool writeTimedOut_ = false;  // on the I/O thread: a write deadline dropped the connection
};

// A header that would end early or add headers of its own is never sent.

}  // namespace

DialResult DialWebSocket(const std::string& url, const WsDialOptions& options) {
    DialResult result;
    auto endpoint = parseWsUrl(url);
    if (!endpoint) {
        result.error = endpoint.error();
        return result;
    }
    EnvLookup env =
        options.env ? options.env : EnvLookup([](const std::string& name) { return platform::GetEnv(name); });
    auto proxy = proxyFor(*endpoint, env);
    if (!proxy) {
        result.error = proxy.error();
        return result;
    }

    if (auto bad = CheckHandshakeHeaders(options.headers)) {
        result.error = std::move(bad);
        return result;
    }

    try {
        const bool proxyTls = *proxy && (*proxy)->kind == ProxyKind::https;
        std::shared_ptr<ssl::context> context;
        if (endpoint->tls || proxyTls) {
            context = std::make_shared<ssl::context>(ssl::context::tls_client);
            context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1);
            error_code ec;
            context->set_default_verify_paths(ec);
            if (ec) {
                result.error = Error("tls: cannot load the system certificate store: " + ec.message());
                return result;
            }
            if (!options.extraCaFile.empty()) {
                context->load_verify_file(options.extraCaFile, ec);
                if (ec) {
                    result.error = Error("tls: cannot load CA file " + options.extraCaFile + ": " + ec.message());
                    return result;
                }
            }
        }
        auto open = [&](auto connection) {
            DialResult opened = connection->Open(*endpoint, *proxy, options);
            if (!opened.error) opened.connection = std::move(connection);
            return opened;
        };
        if (proxyTls) {
            if (endpoint->tls) return open(std::make_shared<BeastConnection<true, true>>(context));
            return open(std::make_shared<BeastConnection<true, false>>(context));
        }
        if (endpoint->tls) return open(std::make_shared<BeastConnection<false, true>>(context));
        return open(std::make_shared<BeastConnection<false, false>>(context));
    } catch (const std::exception& ex) {  // allocation, thread or OpenSSL set-up failures; nothing may escape
        result.error = Error(std::string("websocket: ") + ex.what());
        return result;
    }
}

}  // namespace morvik::service
