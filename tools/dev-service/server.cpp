// SPDX-License-Identifier: Apache-2.0
// The dev service's network side: one I/O thread serves HTTP (pages, agent versions, control
// API) and both WebSocket endpoints, plain or over TLS. Running everything on one thread keeps
// DevState free of locks; waits (login decisions, agent answers) are timers that every change
// of state wakes.

#include "server.hpp"

#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "dev_state.hpp"
#include "morvik/core/json_record.hpp"
#include "morvik/core/token_text.hpp"
#include "pages.hpp"

namespace morvik::devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Runs from RunServer, which opens the listening socket and starts Accept; each connection then
// gets its own coroutine. Connection adds TLS if configured, and Serve answers HTTP requests until
// one asks for a WebSocket, which ServeWebSocket takes over. Control calls send frames to the
// newest link in agents_; AgentSession reads the replies and stores them in state_ or counts them
// for a burst. Whoever changes something that a WaitUntil condition looks at must call Notify
// afterwards, or the waiting coroutine sleeps on until its deadline.
constexpr std::size_t kMaxBody = 512UL * 1024 * 1024;  // uploads from the page carry whole documents

// Makes an awaited operation store its error in ec instead of throwing. The caller has to look at
// ec after each co_await; ec must live until the operation ends.
auto token(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Takes the HTTP version and the keep-alive wish from the request, so Serve can tell from the
// response whether to read another one.
Response makeResponse(const Request& req, http::status status, std::string body, std::string_view contentType) {
    Response res{status, req.version()};
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
}

Response jsonResponse(const Request& req, http::status status, const json::value& body) {
    return makeResponse(req, status, json::serialize(body), "application/json");
}

// Control errors share this shape, {"error": "..."}, next to a matching HTTP status.
Response jsonError(const Request& req, http::status status, std::string_view message) {
    return jsonResponse(req, status, json::object{{"error", message}});
}

// The value of a query or form parameter ("a=1&b=2", with %XX and '+' decoded); empty when absent.
std::string param(std::string_view query, std::string_view name) {
    // Decodes "a%2Fb+c" to "a/b c". A "%" without two hex digits after it is kept as it stands, so
    // "100%" stays "100%".
    auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size() &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    while (!query.empty()) {
        // Splits before decoding, so an encoded "&" or "=" inside a value does not cut it. For
        // "a=1&b=x%26y", the value of b is "x&y".
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // After the last pair the query becomes empty, which ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        // The first match wins: "a=1&a=2" yields "1" for a. A name without "=" yields an empty
        // string, the same as an absent one.
        if (decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string{} : decode(pair.substr(eq + 1));
    }
    return {};
}

// Yields the fallback when the parameter is absent, empty, not a number or too large for stoull.
std::size_t numberParam(std::string_view query, std::string_view name, std::size_t fallback) {
    const std::string text = param(query, name);
    if (text.empty()) return fallback;
    try {
        return static_cast<std::size_t>(std::stoull(text));
    } catch (const std::exception&) {
        return fallback;
    }
}

// A connected agent on the command endpoint: frames to it are queued and written one at a time.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    // Queues one frame: text unless binary is set.
    virtual void Send(std::string text, bool binary = false) = 0;
    virtual void Close() = 0;
};

// The interface above hides the stream type, so plain and TLS links fit in the same agents_ list.
// The object must be owned by a shared_ptr, because Send takes shared_from_this to keep the link
// alive while frames are being written.
template <class WsStream>
class AgentLinkImpl final : public AgentLink, public std::enable_shared_from_this<AgentLinkImpl<WsStream>> {
public:
    template <class Stream>
    explicit AgentLinkImpl(Stream&& stream) : ws(std::forward<Stream>(stream)) {
        // Zero lifts Beast's default limit of 16 MB per message; answers that carry documents or
        // archives can be larger.
        ws.read_message_max(0);
    }

    // Returns at once; the frame goes out later, in the order of the calls. A failed write is not
    // reported to the caller but shows up as the end of the connection in AgentSession.
    void Send(std::string text, bool binary = false) override {
        outbox_.push_back(Frame{std::move(text), binary});
        // A running writer will reach the new frame by itself. Beast allows one async_write at a
        // time on a stream, so a second writer must not start.
        if (writing_) return;
        // Set before the coroutine is spawned, so another Send made before it gets going does not
        // spawn a second one.
        writing_ = true;
        asio::co_spawn(ws.get_executor(), writeAll(this->shared_from_this()), asio::detached);
    }

    // Closes the TCP socket without a WebSocket closing handshake, so the agent sees a dropped
    // connection. The pending read in AgentSession then fails, and ServeWebSocket takes the link
    // out of agents_.
    void Close() override { beast::get_lowest_layer(ws).close(); }

    WsStream ws;

private:
    // Takes the shared pointer by value, so the link outlives its removal from agents_ until the
    // last write has ended.
    static asio::awaitable<void> writeAll(std::shared_ptr<AgentLinkImpl> self) {
        while (!self->outbox_.empty()) {
            error_code ec;
            // The setting belongs to the stream and holds for the following writes, so it is set
            // anew for each frame.
            self->ws.binary(self->outbox_.front().binary);
            // The write refers to the string inside the queue, so the frame stays at the front
            // until the write is done. Frames that Send appends meanwhile do not move it:
            // push_back on a deque keeps references to its elements valid.
            co_await self->ws.async_write(asio::buffer(self->outbox_.front().data), token(ec));
            if (ec) {
                // After a failed write the remaining frames cannot be delivered either.
                self->outbox_.clear();
                break;
            }
            self->outbox_.pop_front();
        }
        self->writing_ = false;
    }

    struct Frame {
        std::string data;
        bool binary = false;
    };
    std::deque<Frame> outbox_;
    // True from the first queued frame until the queue has been emptied.
    bool writing_ = false;
};

class Server {
public:
    Server(asio::io_context& ioc, ssl::context* tls, std::string linkBase, std::string mediaDir)
        : ioc_(ioc), tls_(tls), linkBase_(std::move(linkBase)), mediaDir_(std::move(mediaDir)) {}

    // Spawns each connection as a coroutine of its own, so a slow client does not hold up the next
    // accept. The acceptor is held by reference and must outlive this loop.
    asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(token(ec));
            if (ec) continue;
            // As a real service does: frames and answers leave at once, instead of their last
            // segment waiting for the agent's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true), ec);
            // Decides whether this connection may use the control API. When the peer's address
            // cannot be read, the connection counts as not loopback.
            const bool loopback = socket.remote_endpoint(ec).address().is_loopback() && !ec;
            asio::co_spawn(ioc_, Connection(std::move(socket), loopback), asio::detached);
        }
    }

private:
    // Both branches run the same Serve, a template over the stream type; a failed TLS handshake
    // ends the connection without an answer.
    asio::awaitable<void> Connection(tcp::socket socket, bool loopback) {
        beast::tcp_stream stream(std::move(socket));
        if (tls_ == nullptr) {
            co_await Serve(std::move(stream), loopback);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls_);
        error_code ec;
        co_await secure.async_handshake(ssl::stream_base::server, token(ec));
        if (ec) co_return;
        co_await Serve(std::move(secure), loopback);
    }

    template <class Stream>
    asio::awaitable<void> Serve(Stream stream, bool loopback) {
        // Lives outside the loop because a read may already take in the start of the next request,
        // which must be kept for the next turn.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each request gets a new one. The limit
            // replaces Beast's smaller default, which large uploads would exceed.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxBody);
            error_code ec;
            co_await http::async_read(stream, buffer, parser, token(ec));
            // The client closing the connection between requests also arrives here as an error.
            if (ec) co_return;
            Request req = parser.release();
            if (websocket::is_upgrade(req)) {
                // The stream is moved away, so this loop must not touch it again and ends right
                // after.
                co_await ServeWebSocket(std::move(stream), std::move(req));
                co_return;
            }
            Response res = co_await HandleHttp(req, loopback);
            co_await http::async_write(stream, res, token(ec));
            // Returning destroys the stream, which closes the connection.
            if (ec || !res.keep_alive()) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> ServeWebSocket(Stream stream, Request req) {
        // The endpoints are matched without the query string; a target without "?" is taken whole.
        const std::string path(req.target().substr(0, req.target().find('?')));
        HandshakeRecord record{path, {}, 101};
        for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());

        std::optional<std::string> user;
        if (path == service::TokenEndpointPath) {
            record.status = 101;
        } else if (path == service::CommandEndpointPath) {
            // One-time refusals are checked before the lasting providerStatus. With one refusal of
            // 401 pending and providerStatus 502, the next handshake gets 401 and the one after it
            // 502. Handshakes on the token endpoint do not use up the count.
            if (const int refused = state_.TakeRefusal(); refused != 0) {
                record.status = refused;
            } else if (state_.config.providerStatus != 0) {
                record.status = state_.config.providerStatus;
            } else if ((user = state_.UserOfAuthorization(req[http::field::authorization]))) {
                record.status = 101;
            } else {
                record.status = 401;
            }
        } else {
            record.status = 404;
        }
        // Copied out because the record is moved away on the next line. Refused handshakes are
        // recorded as well, before the answer is sent.
        const int status = record.status;
        state_.RecordHandshake(std::move(record));
        Notify();

        error_code ec;
        // A refusal is a plain HTTP response in place of the upgrade. Keep-alive is turned off
        // because this coroutine owned the stream and ends here.
        if (status != 101) {
            Response res =
                makeResponse(req, static_cast<http::status>(status),
                             std::string(http::obsolete_reason(static_cast<http::status>(status))), "text/plain");
            res.keep_alive(false);
            co_await http::async_write(stream, res, token(ec));
            co_return;
        }
        if (path == service::TokenEndpointPath) {
            // Shared, because TokenSession starts a second coroutine that reads from the same
            // socket and may finish later.
            auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
            co_await ws->async_accept(req, token(ec));
            if (ec) co_return;
            co_await TokenSession(ws);
            co_return;
        }
        auto link = std::make_shared<AgentLinkImpl<websocket::stream<Stream>>>(std::move(stream));
        co_await link->ws.async_accept(req, token(ec));
        if (ec) co_return;
        // Added after the upgrade is complete, so no control call can queue a frame on a stream
        // that is still shaking hands. Notify then wakes /control/wait-agent.
        agents_.push_back(link);
        Notify();
        co_await AgentSession(*link, *user);
        // Runs when the read loop has ended, for whatever reason. The link is found by its
        // address, since other agents may have come or gone in the meantime.
        std::erase_if(agents_, [&](const auto& a) { return a.get() == link.get(); });
        Notify();
    }

    // Token endpoint: "get-token", the first answer, then the token message once the user decided.
    // A login session lives as long as its connection: when the agent goes away first, the session
    // ends, so that no later login decides it in place of a live one.
    template <class WsStream>
    asio::awaitable<void> TokenSession(std::shared_ptr<WsStream> socket) {
        WsStream& ws = *socket;
        error_code ec;
        ws.text(true);
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, token(ec));
        if (ec) co_return;
        const std::string request = beast::buffers_to_string(buffer.data());
        // Marked as answered by the service, so it does not count as an answer to a control
        // command.
        state_.RecordMessage({request, true});
        Notify();
        json::value parsed = JsonOrText(request);
        // Text that is not JSON, an object without "cmd" and any other command are all refused the
        // same way, with a policy error close.
        if (!parsed.is_object() || parsed.as_object().if_contains("cmd") == nullptr ||
            *parsed.as_object().if_contains("cmd") != "get-token") {
            co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "expected get-token"),
                                    token(ec));
            co_return;
        }

        service::ServerAnswers answer;
        answer.Status = state_.config.tokenStatus;
        // The error answer carries the required version and download address and ends the exchange
        // without opening a login session. Any other configured status goes on to the login below.
        if (answer.Status == service::status::Error) {
            answer.MinAgentVersion = state_.config.minAgentVersion;
            answer.DownloadAgentUrl = state_.config.downloadAgentUrl;
            // The encoded text is a temporary that lives until the whole co_await expression is
            // done, so the buffer stays valid during the write. If encoding fails, an empty object
            // is sent.
            co_await ws.async_write(asio::buffer(core::json::Encode(answer).value_or("{}")), token(ec));
            if (!ec) co_await ws.async_close(websocket::close_code::normal, token(ec));
            co_return;
        }
        // Opened before the answer is written because the link in the answer carries the session's
        // id. If the write fails, nobody will learn that link, so the session is dropped again.
        const std::string session = state_.OpenSession();
        answer.LinkAuth = linkBase_ + "/login?session=" + session;
        co_await ws.async_write(asio::buffer(core::json::Encode(answer).value_or("{}")), token(ec));
        if (ec) {
            state_.DropSession(session);
            co_return;
        }
        Notify();
        // Reads until the connection ends; the agent sends nothing more, so any ending is its going away.
        asio::co_spawn(
            ioc_,
            [this, socket, session]() -> asio::awaitable<void> {
                beast::flat_buffer ignored;
                error_code readError;
                // Reading runs beside the wait below, as that wait alone would not notice a lost
                // connection. The captured shared pointer keeps the socket alive for this loop.
                // Incoming data is thrown away after each message so that the buffer does not
                // grow.
                while (!readError) {
                    co_await socket->async_read(ignored, token(readError));
                    ignored.clear();
                }
                // Makes the wait below finish when the agent goes away before a decision. After a
                // normal end it also runs, but by then the session has already been taken out.
                state_.DropSession(session);
                Notify();
            },
            asio::detached);
        // Has no time limit: the wait ends when the session is decided or dropped. Only a decided
        // session has a message to send; for a dropped one the coroutine simply returns.
        co_await WaitUntil([&] { return !state_.SessionWaiting(session); }, Clock::time_point::max());
        std::optional<std::string> message = state_.TakeSessionMessage(session);
        if (!message) co_return;
        co_await ws.async_write(asio::buffer(*message), token(ec));
        if (!ec) co_await ws.async_close(websocket::close_code::normal, token(ec));
    }

    // Command endpoint: answers get_user and get_version itself, records everything else.
    template <class Link>
    asio::awaitable<void> AgentSession(Link& link, const std::string& user) {
        for (;;) {
            beast::flat_buffer buffer;
            error_code ec;
            co_await link.ws.async_read(buffer, token(ec));
            if (ec) co_return;
            std::string text = beast::buffers_to_string(buffer.data());
            json::value parsed = JsonOrText(text);
            std::string cmd;
            // cmd stays empty for text that is not a JSON object or has no string "cmd"; such a
            // frame is treated as an answer like any other.
            if (parsed.is_object()) {
                if (auto* c = parsed.as_object().if_contains("cmd"); c != nullptr && c->is_string()) {
                    cmd = std::string(c->get_string());
                }
            }
            if (cmd == "get_user") {
                // Recorded before the possible drop, so a request that got no answer still shows
                // up in /control/messages. The flag keeps it out of the answer count that
                // /control/send waits for.
                state_.RecordMessage({std::move(text), true});
                if (state_.TakeUserRequestDrop()) {
                    link.Close();
                    Notify();
                    co_return;
                }
                link.Send(state_.GetUserAnswer(user));
            } else if (cmd == service::cmd::GetVersion) {
                state_.RecordMessage({std::move(text), true});
                link.Send(state_.GetVersionAnswer());
            } else if (burst_) {
                burst_->OnAnswer(link);
                // Wakes the waiting call once at the end rather than for each answer, which would
                // add work to the times being measured.
                if (burst_->Done()) Notify();
                continue;
            } else {
                // Becomes an answer and raises AnswerCount; the Notify below then lets a waiting
                // /control/send check its total again.
                state_.RecordMessage({std::move(text), false});
            }
            Notify();
        }
    }

    // A timed run of one command: `inFlight` copies are out at any time, and each answer sends the
    // next copy until `count` answers have come back. Answers are counted, not recorded, and each is
    // matched with the oldest copy still out.
    struct Burst {
        std::string text;
        std::size_t count = 0;
        std::size_t sent = 0;
        std::size_t answered = 0;
        // Send times of the copies still unanswered, oldest first; its size is the number in
        // flight.
        std::deque<std::int64_t> outSince;
        std::vector<std::int64_t> latenciesUs;
        std::int64_t startedUs = 0;
        std::int64_t endedUs = 0;

        void SendOne(AgentLink& link) {
            // Stamped before the frame is queued, so the latency includes any time it spends in
            // the link's outbox.
            outSince.push_back(SteadyMicros());
            ++sent;
            link.Send(text);
        }
        // Example with count 5 and two in flight: two copies go out at the start, answers 1 to 3
        // each send one more, and answers 4 and 5 send none. The fifth answer sets endedUs.
        void OnAnswer(AgentLink& link) {
            const std::int64_t now = SteadyMicros();
            // A frame that arrives when no copy is out still counts as an answer but has no send
            // time, so it adds no latency.
            if (!outSince.empty()) {
                latenciesUs.push_back(now - outSince.front());
                outSince.pop_front();
            }
            // Tested for equality so that extra answers beyond count do not move the end time.
            if (++answered == count) endedUs = now;
            if (sent < count) SendOne(link);
        }
        [[nodiscard]] bool Done() const { return answered >= count; }
    };

    // Waits until done() holds or the deadline passes; every Notify() re-checks.
    asio::awaitable<void> WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
        auto timer = std::make_shared<asio::steady_timer>(ioc_);
        waiters_.push_back(timer);
        // Nothing suspends between this check and the start of the wait, and there is a single
        // thread, so a Notify cannot slip in between and be missed.
        while (!done() && Clock::now() < deadline) {
            timer->expires_at(deadline);
            error_code ec;
            // A cancelled wait ends with an error in ec, which is ignored on purpose: being
            // cancelled is how Notify asks for another look at done().
            co_await timer->async_wait(token(ec));
        }
        std::erase(waiters_, timer);
    }

    // Cancelling does not run the waiting coroutines here; they resume later from the I/O loop.
    // waiters_ therefore stays unchanged during the loop, and the caller can finish its own
    // changes first.
    void Notify() {
        for (const auto& timer : waiters_) timer->cancel();
    }

    asio::awaitable<Response> HandleHttp(const Request& req, bool loopback) {
        // Copies: nothing below may depend on the request's header storage across a suspension.
        const std::string target(req.target());
        const auto question = target.find('?');
        const std::string path = target.substr(0, question);
        std::string query;
        if (question != std::string::npos) query = target.substr(question + 1);
        const bool get = req.method() == http::verb::get;
        const bool post = req.method() == http::verb::post;

        // Routes are tried in order, and a path with the wrong method falls through to the 404 at
        // the end.
        if (get && path == "/") co_return makeResponse(req, http::status::ok, IndexPage(), "text/html; charset=utf-8");
        if (get && path == "/agent_params/") {
            co_return makeResponse(req, http::status::ok, state_.AgentParamsJson(), "application/json");
        }
        if (get && path == "/login") {
            const std::string session = param(query, "session");
            // A link stops working once its session has been decided or its agent has gone.
            if (!state_.SessionWaiting(session)) {
                co_return makeResponse(req, http::status::not_found,
                                       MessagePage("Login", "This login link is no longer valid."),
                                       "text/html; charset=utf-8");
            }
            co_return makeResponse(req, http::status::ok, LoginPage(session, state_.config.username),
                                   "text/html; charset=utf-8");
        }
        // The form's body has the same "a=1&b=2" layout as a query string, so param reads both
        // fields.
        if (post && path == "/login") {
            const std::string action = param(req.body(), "action");
            auto decided = state_.DecideSession(param(req.body(), "session"), action);
            if (!decided) {
                co_return makeResponse(req, http::status::bad_request, MessagePage("Login", decided.error().message()),
                                       "text/html; charset=utf-8");
            }
            // Wakes the TokenSession that waits for this decision and will send the token message.
            Notify();
            co_return makeResponse(
                req, http::status::ok,
                MessagePage("Login", action == "allow" ? "Signed in. You can close this window." : "Login cancelled."),
                "text/html; charset=utf-8");
        }
        // Any method is passed on; HandleControl does its own checks.
        if (path.starts_with("/control/")) co_return co_await HandleControl(req, path, query, loopback);
        if (get && path.starts_with("/media/") && !mediaDir_.empty()) {
            if (auto file = MediaFile(path.substr(std::string_view("/media/").size()))) {
                co_return makeResponse(req, http::status::ok, std::move(*file), "application/octet-stream");
            }
        }
        co_return makeResponse(req, http::status::not_found, "not found", "text/plain");
    }

    // A file under the media folder, read afresh (a test may replace it between requests); only
    // plain names below the folder, never a way out of it.
    std::optional<std::string> MediaFile(std::string_view relative) const {
        // The length of 2 is given explicitly because a string_view made from the literal alone
        // would end at the NUL and look for the backslash only.
        if (relative.empty() || relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
            return std::nullopt;
        }
        std::filesystem::path file(mediaDir_);
        // Checks one part at a time: "agent/setup.exe" gives "agent", then "setup.exe". The test
        // is "<=" so that a trailing slash is seen too: "agent/" gives a second, empty part and is
        // refused, as is a double slash.
        for (std::size_t at = 0; at <= relative.size();) {
            const std::size_t slash = std::min(relative.find('/', at), relative.size());
            const std::string_view part = relative.substr(at, slash - at);
            if (part.empty() || part == "." || part == "..") return std::nullopt;
            file /= std::string(part);
            at = slash + 1;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // A file that could not be opened leaves the stream failed without having reached the end,
        // and yields nothing.
        if (!in && !in.eof()) return std::nullopt;
        return std::move(content).str();
    }

    // Every call here needs a loopback peer. A POST must also carry a JSON object or an empty
    // body; the calls below then treat an empty body as an object without keys.
    asio::awaitable<Response> HandleControl(const Request& req, const std::string& path, std::string_view query,
                                            bool loopback) {
        if (!loopback) co_return jsonError(req, http::status::forbidden, "the control API answers loopback only");
        const bool get = req.method() == http::verb::get;
        const bool post = req.method() == http::verb::post;
        json::object body;
        if (post) {
            // Only JSON requests: a foreign web page cannot send one without a preflight we never grant.
            if (!std::string_view(req[http::field::content_type]).starts_with("application/json")) {
                co_return jsonError(req, http::status::unsupported_media_type, "send application/json");
            }
            if (!req.body().empty()) {
                json::value parsed = JsonOrText(req.body());
                if (!parsed.is_object()) co_return jsonError(req, http::status::bad_request, "expected a JSON object");
                body = parsed.as_object();
            }
        }

        if (path == "/control/config" && get) co_return jsonResponse(req, http::status::ok, state_.config.ToJson());
        if (path == "/control/config" && post) {
            // Apply changes all the given keys or none. The answer is the whole configuration
            // after the change.
            if (auto applied = state_.config.Apply(body); !applied) {
                co_return jsonError(req, http::status::bad_request, applied.error().message());
            }
            co_return jsonResponse(req, http::status::ok, state_.config.ToJson());
        }
        if (path == "/control/send" && post) {
            if (agents_.empty()) co_return jsonError(req, http::status::conflict, "no agent connected");
            const std::size_t count = numberParam(query, "count", 1);
            const auto timeout = std::chrono::milliseconds(numberParam(query, "timeout_ms", 60000));
            // Read before sending, so that older answers are not taken for replies. With 4 answers
            // stored and count 2, the call waits for a total of 6 and returns those at indexes 4
            // and 5.
            const std::size_t before = state_.AnswerCount();
            const std::int64_t sentUs = SteadyMicros();
            // The agent receives the request body exactly as it was posted, not a version written
            // anew from the parsed object.
            agents_.back()->Send(req.body());
            // With count 0 the condition holds at once, which suits commands that the agent does
            // not answer.
            co_await WaitUntil([&] { return state_.AnswerCount() >= before + count; }, Clock::now() + timeout);
            // Checked again because the wait may also have ended by its deadline. In that case the
            // status is 504 and the body holds the answers that did arrive.
            const bool complete = state_.AnswerCount() >= before + count;
            co_return jsonResponse(req, complete ? http::status::ok : http::status::gateway_timeout,
                                   json::object{{"answers", state_.AnswersJson(before, count)},
                                                {"sent_us", sentUs},
                                                {"received_us", state_.AnswerTimesJson(before, count)}});
        }
        if (path == "/control/raw" && post) {
            // Any frame, also one that is not JSON: {"text": "...", "binary": false}.
            if (agents_.empty()) co_return jsonError(req, http::status::conflict, "no agent connected");
            const auto* text = body.if_contains("text");
            if (text == nullptr || !text->is_string())
                co_return jsonError(req, http::status::bad_request, "\"text\" must be a string");
            bool binary = false;
            if (const auto* b = body.if_contains("binary"); b != nullptr) {
                if (!b->is_bool())
                    co_return jsonError(req, http::status::bad_request, "\"binary\" must be true or false");
                binary = b->get_bool();
            }
            // On the same clock as received_us in /control/answers, so a caller can subtract the
            // two. This call does not wait for an answer.
            const std::int64_t sentUs = SteadyMicros();
            agents_.back()->Send(std::string(text->get_string()), binary);
            co_return jsonResponse(req, http::status::ok, json::object{{"sent_us", sentUs}});
        }
        if (path == "/control/refuse" && post) {
            // Refuses the next command-endpoint handshakes: {"status": 401, "count": 1}.
            const auto* status = body.if_contains("status");
            // The range shuts out 101, which would mean an accepted upgrade, and 0, which
            // TakeRefusal uses for "not refused".
            if (status == nullptr || !status->is_int64() || status->get_int64() < 200 || status->get_int64() > 599) {
                co_return jsonError(req, http::status::bad_request, "\"status\" must be an HTTP status");
            }
            std::int64_t count = 1;
            if (const auto* c = body.if_contains("count"); c != nullptr) {
                if (!c->is_int64() || c->get_int64() < 0)
                    co_return jsonError(req, http::status::bad_request, "\"count\" must be a count");
                count = c->get_int64();
            }
            // Replaces an earlier setting instead of adding to it, so a count of 0 calls off
            // refusals still pending.
            state_.RefuseNextHandshakes(static_cast<int>(status->get_int64()), static_cast<std::size_t>(count));
            co_return jsonResponse(req, http::status::ok, json::object{});
        }
        if (path == "/control/drop-user-request" && post) {
            // Closes the connection at the agent's next "get_user" requests: {"count": 1}.
            std::int64_t count = 1;
            if (const auto* c = body.if_contains("count"); c != nullptr) {
                if (!c->is_int64() || c->get_int64() < 0)
                    co_return jsonError(req, http::status::bad_request, "\"count\" must be a count");
                count = c->get_int64();
            }
            // Also replaces the earlier count; 0 calls off pending drops.
            state_.DropNextUserRequests(static_cast<std::size_t>(count));
            co_return jsonResponse(req, http::status::ok, json::object{});
        }
        if (path == "/control/burst" && post) {
            // {"text": "...", "count": N, "in_flight": K, "timeout_ms": T}
            if (agents_.empty()) co_return jsonError(req, http::status::conflict, "no agent connected");
            // AgentSession has a single burst_ to report to, so two runs would mix up their
            // answers.
            if (burst_) co_return jsonError(req, http::status::conflict, "a burst is running");
            const auto* text = body.if_contains("text");
            const auto* count = body.if_contains("count");
            const auto* inFlight = body.if_contains("in_flight");
            if (text == nullptr || !text->is_string() || count == nullptr || !count->is_int64() ||
                count->get_int64() < 1 || inFlight == nullptr || !inFlight->is_int64() || inFlight->get_int64() < 1) {
                co_return jsonError(req, http::status::bad_request,
                                    "need \"text\", \"count\" >= 1 and \"in_flight\" >= 1");
            }
            std::int64_t timeoutMs = 60000;
            if (const auto* t = body.if_contains("timeout_ms"); t != nullptr && t->is_int64())
                timeoutMs = t->get_int64();
            // Shared between burst_, through which AgentSession counts, and this call, which still
            // needs the figures after burst_ is cleared.
            auto burst = std::make_shared<Burst>();
            burst->text = std::string(text->get_string());
            burst->count = static_cast<std::size_t>(count->get_int64());
            // Set before the first copy is sent, so that no answer is recorded as an ordinary one.
            burst_ = burst;
            std::shared_ptr<AgentLink> link = agents_.back();
            burst->startedUs = SteadyMicros();
            // Never more than count: with count 3 and in_flight 10, three copies go out.
            const auto first = std::min<std::size_t>(burst->count, static_cast<std::size_t>(inFlight->get_int64()));
            for (std::size_t i = 0; i < first; ++i) burst->SendOne(*link);
            co_await WaitUntil([&] { return burst->Done(); }, Clock::now() + std::chrono::milliseconds(timeoutMs));
            // Cleared on success and on timeout alike, or later bursts would be refused. Answers
            // that arrive after this are recorded as ordinary ones.
            burst_.reset();
            json::array latencies;
            for (auto us : burst->latenciesUs) latencies.emplace_back(us);
            // On a timeout there is no end time yet, so the elapsed time runs up to now, and the
            // latencies cover the answers received so far.
            co_return jsonResponse(
                req, burst->Done() ? http::status::ok : http::status::gateway_timeout,
                json::object{{"answered", burst->answered},
                             {"elapsed_us", (burst->Done() ? burst->endedUs : SteadyMicros()) - burst->startedUs},
                             {"latencies_us", std::move(latencies)}});
        }
        // "next" is the value to pass as "since" in the following call: after 5 answers it is 5,
        // and since=5 then returns just newer ones. Nothing suspends while the answer is built, so
        // its three fields agree with each other.
        if (path == "/control/answers" && get) {
            co_return jsonResponse(req, http::status::ok,
                                   json::object{{"answers", state_.AnswersJson(numberParam(query, "since", 0))},
                                                {"received_us", state_.AnswerTimesJson(numberParam(query, "since", 0))},
                                                {"next", state_.AnswerCount()}});
        }
        if (path == "/control/messages" && get) {
            co_return jsonResponse(req, http::status::ok, json::object{{"messages", state_.MessagesJson()}});
        }
        if (path == "/control/tokens" && get) {
            co_return jsonResponse(req, http::status::ok, json::object{{"tokens", state_.TokensJson()}});
        }
        if (path == "/control/issue-token" && post) {
            // The configured user name stands in when the body has no string "username".
            std::string user = state_.config.username;
            if (auto* u = body.if_contains("username"); u != nullptr && u->is_string()) user = u->get_string();
            // {"token": "..."} registers that token again (a restarted service that kept its users).
            if (auto* t = body.if_contains("token"); t != nullptr && t->is_string()) {
                const std::string token(t->get_string());
                if (!core::CheckTokenText(token) || token.empty()) {
                    co_return jsonError(req, http::status::bad_request, "token must be non-empty text");
                }
                state_.RegisterToken(token, user);
                co_return jsonResponse(req, http::status::ok, json::object{{"token", token}});
            }
            co_return jsonResponse(req, http::status::ok, json::object{{"token", state_.IssueToken(user)}});
        }
        if (path == "/control/handshakes" && get) {
            co_return jsonResponse(req, http::status::ok, json::object{{"handshakes", state_.HandshakesJson()}});
        }
        if (path == "/control/sessions" && get) {
            json::array ids;
            for (const auto& id : state_.WaitingSessions()) ids.emplace_back(id);
            co_return jsonResponse(req, http::status::ok, json::object{{"sessions", std::move(ids)}});
        }
        if (path == "/control/login" && post) {
            std::string session;
            if (auto* s = body.if_contains("session"); s != nullptr && s->is_string()) session = s->get_string();
            if (session.empty()) {
                // The newest waiting session: the agent that asked last is the one a person is looking at.
                auto waiting = state_.WaitingSessions();
                if (waiting.empty()) co_return jsonError(req, http::status::not_found, "no login session is waiting");
                // WaitingSessions lists the oldest first, so the last one is the newest.
                session = waiting.back();
            }
            std::string action = "allow";
            if (auto* a = body.if_contains("action"); a != nullptr && a->is_string()) action = a->get_string();
            if (auto decided = state_.DecideSession(session, action); !decided) {
                co_return jsonError(req, http::status::bad_request, decided.error().message());
            }
            // Without this the waiting TokenSession would not see the decision made here.
            Notify();
            co_return jsonResponse(req, http::status::ok, json::object{{"session", session}, {"action", action}});
        }
        if (path == "/control/wait-agent" && post) {
            const auto timeout = std::chrono::milliseconds(numberParam(query, "timeout_ms", 10000));
            // Returns at once when an agent is already connected. On a timeout the status is 504
            // and "agents" is 0.
            co_await WaitUntil([&] { return !agents_.empty(); }, Clock::now() + timeout);
            co_return jsonResponse(req, agents_.empty() ? http::status::gateway_timeout : http::status::ok,
                                   json::object{{"agents", agents_.size()}});
        }
        if (path == "/control/disconnect" && post) {
            // Counted before closing. The links leave agents_ later, when their read loops end, so
            // the list does not change during the loop below.
            const std::size_t closed = agents_.size();
            for (const auto& agent : agents_) agent->Close();
            co_return jsonResponse(req, http::status::ok, json::object{{"closed", closed}});
        }
        if (path == "/control/reset" && post) {
            // Connected agents and a running burst are left alone; just DevState is told to clear.
            state_.ClearRecords();
            co_return jsonResponse(req, http::status::ok, json::object{});
        }
        if (path == "/control/status" && get) {
            co_return jsonResponse(req, http::status::ok,
                                   json::object{{"agents", agents_.size()},
                                                {"waiting_sessions", state_.WaitingSessions().size()},
                                                {"answers", state_.AnswerCount()}});
        }
        co_return jsonError(req, http::status::not_found, "unknown control call");
    }

    asio::io_context& ioc_;
    // Null means plain HTTP and WebSocket. Not owned; RunServer holds the context.
    ssl::context* tls_;
    std::string linkBase_;
    std::string mediaDir_;
    DevState state_;
    // One timer for each WaitUntil in progress; each call adds its own and removes it when done.
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
    // In order of connection, so back() is the newest agent, the one that control commands go to.
    std::vector<std::shared_ptr<AgentLink>> agents_;
    // Set while a /control/burst call runs, null otherwise; it decides whether AgentSession counts
    // or records an answer.
    std::shared_ptr<Burst> burst_;
};

}  // namespace

// Blocks while the service runs. Errors during setup, such as a missing certificate file, a port
// in use or a bad address, are thrown, printed here and turned into exit status 1.
int RunServer(const ServerOptions& options) {
    try {
        asio::io_context ioc(1);
        std::unique_ptr<ssl::context> tls;
        if (options.tls) {
            tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls->use_certificate_chain_file(options.certFile);
            tls->use_private_key_file(options.keyFile, ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address(options.listenAddress), options.port);
        tcp::acceptor acceptor(ioc, endpoint);
        // Read back from the socket, because with port 0 the system has picked the number.
        const unsigned short port = acceptor.local_endpoint().port();

        std::string host = options.publicHost;
        if (host.empty()) {
            // An IPv6 address needs brackets before a port can follow: ::1 with port 8443 gives
            // "[::1]:8443".
            const bool v6 = endpoint.address().is_v6();
            host = (v6 ? "[" + options.listenAddress + "]" : options.listenAddress) + ":" + std::to_string(port);
        }
        const std::string httpBase = std::string(options.tls ? "https://" : "http://") + host;
        Server server(ioc, tls.get(), httpBase, options.mediaDir);
        asio::co_spawn(ioc, server.Accept(acceptor), asio::detached);

        // The acceptor is already listening, so a client may connect as soon as it reads this
        // line. The port comes first and on its own for programs that start the service, and
        // std::endl flushes it to them even through a pipe.
        std::cout << "port " << port << "\n"
                  << "morvik-devservice listening on " << httpBase << " (agent endpoints "
                  << (options.tls ? "wss://" : "ws://") << host << ")" << std::endl;
        // Runs every coroutine on this thread; the accept loop keeps it supplied with work.
        ioc.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "morvik-devservice: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace morvik::devservice
