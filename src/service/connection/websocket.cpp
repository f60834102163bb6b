// WebSocket client on Boost.Beast. Every socket operation runs asynchronously on the
// connection's own I/O thread, so a reader, writers and Close() from other threads never touch
// the stream at the same time, and pongs for the server's pings are coordinated with our writes.

#include "morvik/service/websocket.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

using PlainStream = websocket::stream<beast::tcp_stream, false>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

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

struct Proxy {
    std::string host;
    std::string port;
    std::string authorization;  // "Basic ..." or empty
};

Result<std::optional<Proxy>> proxyFor(const Endpoint& e, const EnvLookup& env) {
    auto raw = ProxyForUrl(e.tls ? "wss" : "ws", e.host, e.port, env);
    if (!raw) return std::optional<Proxy>{};
    std::string text = raw->find("://") == std::string::npos ? "http://" + *raw : *raw;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || parsed->host_address().empty()) return fail("invalid proxy address in the environment");
    if (parsed->scheme() != "http") {
        return fail("proxy scheme \"" + std::string(parsed->scheme()) + "\" is not supported (only http)");
    }
    Proxy p;
    p.host = parsed->host_address();
    p.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    if (parsed->has_userinfo()) {
        std::string credentials = parsed->user() + ":" + parsed->password();
        std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
        encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
        p.authorization = "Basic " + encoded;
    }
    return std::optional<Proxy>{std::move(p)};
}

bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

HandshakeResponse toHandshakeResponse(const websocket::response_type& res) {
    HandshakeResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res)
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = res.body();
    return out;
}

template <class Stream>
class BeastConnection final : public WebSocketConnection {
public:
    BeastConnection() requires std::is_same_v<Stream, PlainStream> : ws_(ioc_) {}
    // The connection keeps the TLS context alive as long as its stream.
    explicit BeastConnection(std::shared_ptr<ssl::context> ctx) requires std::is_same_v<Stream, TlsStream>
        : tlsContext_(std::move(ctx)), ws_(ioc_, *tlsContext_) {}

    ~BeastConnection() override {
        Close();
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    BeastConnection(const BeastConnection&) = delete;
    BeastConnection& operator=(const BeastConnection&) = delete;

    // Connects and upgrades; on success the I/O thread starts and the connection is ready for use.
    DialResult Open(const Endpoint& e, const std::optional<Proxy>& proxy, const WsDialOptions& options) {
        DialResult result;
        std::optional<Error> error;
        websocket::response_type response;
        bool answered = false;
        bool finished = false;

        asio::co_spawn(
            ioc_,
            [&]() -> asio::awaitable<void> {
                error = co_await handshake(e, proxy, options, response, answered);
                finished = true;
            },
            asio::detached);
        ioc_.run_for(options.handshakeTimeout);
        if (!finished) {
            timedOut_ = true;
            resolver_.cancel();
            beast::get_lowest_layer(ws_).close();
            ioc_.run();
            error = Error("websocket: handshake timed out");
        }
        if (answered) result.response = toHandshakeResponse(response);
        if (error) {
            result.error = std::move(error);
            return result;
        }

        ws_.text(true);
        ioc_.restart();
        work_.emplace(ioc_.get_executor());
        thread_ = std::thread([this] { ioc_.run(); });
        return result;
    }

    Result<std::string> Read() override {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto future = done->get_future();
        asio::post(ioc_, [this, done] {
            ws_.async_read(readBuffer_, [this, done](error_code ec, std::size_t) {
                if (ec) {
                    done->set_value(fail("websocket: read: " + ec.message()));
                    return;
                }
                std::string message = beast::buffers_to_string(readBuffer_.data());
                readBuffer_.consume(readBuffer_.size());
                done->set_value(std::move(message));
            });
        });
        return future.get();
    }

    VoidResult WriteText(std::string_view text) override {
        std::lock_guard lock(writeMutex_);
        auto done = std::make_shared<std::promise<VoidResult>>();
        auto future = done->get_future();
        asio::post(ioc_, [this, done, text] {
            ws_.async_write(asio::buffer(text.data(), text.size()), [done](error_code ec, std::size_t) {
                if (ec) {
                    done->set_value(fail("websocket: write: " + ec.message()));
                } else {
                    done->set_value(VoidResult{});
                }
            });
        });
        return future.get();
    }

    void Close() override {
        if (closed_.exchange(true)) return;
        if (!thread_.joinable()) {  // never opened, or the dial failed: nothing runs concurrently
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
    }

private:
    asio::awaitable<std::optional<Error>> handshake(const Endpoint& e, const std::optional<Proxy>& proxy,
                                                    const WsDialOptions& options, websocket::response_type& response,
                                                    bool& answered) {
        auto& tcpStream = beast::get_lowest_layer(ws_);
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        auto failure = [&](std::string_view what) -> std::optional<Error> {
            if (timedOut_) return Error("websocket: handshake timed out");
            return Error(std::string(what) + ": " + ec.message());
        };

        const std::string& connectHost = proxy ? proxy->host : e.host;
        const std::string& connectPort = proxy ? proxy->port : e.port;
        auto endpoints = co_await resolver_.async_resolve(connectHost, connectPort, token);
        if (ec) co_return failure("dial tcp " + connectHost + ":" + connectPort);
        co_await tcpStream.async_connect(endpoints, token);
        if (ec) co_return failure("dial tcp " + connectHost + ":" + connectPort);

        if (proxy) {
            const std::string authority = (isIpAddress(e.host) && e.host.find(':') != std::string::npos)
                                              ? "[" + e.host + "]:" + e.port
                                              : e.host + ":" + e.port;
            http::request<http::empty_body> connect{http::verb::connect, authority, 11};
            connect.set(http::field::host, authority);
            if (!proxy->authorization.empty()) connect.set(http::field::proxy_authorization, proxy->authorization);
            co_await http::async_write(tcpStream, connect, token);
            if (ec) co_return failure("proxyconnect");
            beast::flat_buffer buffer;
            http::response_parser<http::empty_body> parser;
            parser.skip(true);  // a CONNECT answer has no body
            co_await http::async_read_header(tcpStream, buffer, parser, token);
            if (ec) co_return failure("proxyconnect");
            if (parser.get().result_int() != 200) {
                co_return Error("proxyconnect: proxy refused the tunnel: " + std::to_string(parser.get().result_int()) +
                                " " + std::string(parser.get().reason()));
            }
        }

        if constexpr (std::is_same_v<Stream, TlsStream>) {
            auto& tls = ws_.next_layer();
            SSL* handle = tls.native_handle();
            if (isIpAddress(e.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), e.host.c_str());
            } else {
                // SSL_set_tlsext_host_name, without the macro's C cast.
                SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(e.host.c_str()));
                SSL_set1_host(handle, e.host.c_str());
            }
            tls.set_verify_mode(ssl::verify_peer);
            co_await tls.async_handshake(ssl::stream_base::client, token);
            if (ec) co_return failure("tls handshake");
        }

        ws_.read_message_max(0);  // no size limit on incoming messages
        ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        co_await ws_.async_handshake(response, e.hostHeader, e.target, token);
        answered = !ec || ec == websocket::condition::handshake_failed;
        if (ec == websocket::error::upgrade_declined) co_return Error("websocket: bad handshake");
        if (ec) co_return failure("websocket: handshake");
        co_return std::nullopt;
    }

    std::shared_ptr<ssl::context> tlsContext_;
    asio::io_context ioc_;
    // Keeps the I/O thread running between operations; absent while dialling so that run_for()
    // returns as soon as the handshake is done.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    tcp::resolver resolver_{ioc_};
    Stream ws_;
    beast::flat_buffer readBuffer_;
    std::mutex writeMutex_;
    std::atomic<bool> closed_{false};
    bool timedOut_ = false;
    std::thread thread_;
};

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

    try {
        auto open = [&](auto connection) {
            DialResult opened = connection->Open(*endpoint, *proxy, options);
            if (!opened.error) opened.connection = std::move(connection);
            return opened;
        };
        if (!endpoint->tls) return open(std::make_shared<BeastConnection<PlainStream>>());

        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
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
        return open(std::make_shared<BeastConnection<TlsStream>>(std::move(context)));
    } catch (const std::exception& ex) {  // allocation or OpenSSL set-up failures; nothing may escape
        result.error = Error(std::string("websocket: ") + ex.what());
        return result;
    }
}

}  // namespace morvik::service
