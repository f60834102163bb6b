// SPDX-License-Identifier: Apache-2.0
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "morvik/service/websocket.hpp"

namespace morvik::service {
namespace {

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* port;
    std::optional<std::string> expected;
};

class ProxyForUrlTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForUrlTest, ChoosesProxyFromEnvironment) {
    const ProxyCase& c = GetParam();
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(ProxyForUrl(c.scheme, c.host, c.port, env), c.expected);
}

const std::string kProxy = "http://proxy.corp:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyForUrlTest,
    testing::Values(
        ProxyCase{"NoVariables", {}, "wss", "sign.example.com", "443", std::nullopt},
        ProxyCase{"WssUsesHttpsProxy", {{"https_proxy", kProxy}}, "wss", "sign.example.com", "443", kProxy},
        ProxyCase{"WssIgnoresHttpProxy", {{"http_proxy", kProxy}}, "wss", "sign.example.com", "443", std::nullopt},
        ProxyCase{"WsUsesHttpProxyUpperCase", {{"HTTP_PROXY", kProxy}}, "ws", "sign.example.com", "80", kProxy},
        ProxyCase{"UpperCaseWins",
                  {{"HTTPS_PROXY", kProxy}, {"https_proxy", "http://other:1"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  kProxy},
        ProxyCase{"LocalhostIsDirect", {{"https_proxy", kProxy}}, "wss", "localhost", "443", std::nullopt},
        ProxyCase{"LoopbackV4IsDirect", {{"https_proxy", kProxy}}, "wss", "127.0.0.1", "8443", std::nullopt},
        ProxyCase{"LoopbackV6IsDirect", {{"https_proxy", kProxy}}, "wss", "[::1]", "8443", std::nullopt},
        ProxyCase{"NoProxyStar",
                  {{"https_proxy", kProxy}, {"no_proxy", "*"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  std::nullopt},
        ProxyCase{"NoProxyDomainCoversSubdomains",
                  {{"https_proxy", kProxy}, {"NO_PROXY", "example.com"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  std::nullopt},
        ProxyCase{"NoProxyDotDomain",
                  {{"https_proxy", kProxy}, {"no_proxy", " .example.com , other"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  std::nullopt},
        ProxyCase{"NoProxyIsNotASubstringMatch",
                  {{"https_proxy", kProxy}, {"no_proxy", "ample.com"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  kProxy},
        ProxyCase{"NoProxyWithOtherPort",
                  {{"https_proxy", kProxy}, {"no_proxy", "sign.example.com:8443"}},
                  "wss",
                  "sign.example.com",
                  "443",
                  kProxy},
        ProxyCase{"NoProxyWithSamePort",
                  {{"https_proxy", kProxy}, {"no_proxy", "sign.example.com:443"}},
                  "wss",
                  "Sign.Example.com",
                  "443",
                  std::nullopt},
        ProxyCase{"NoProxyCidr",
                  {{"https_proxy", kProxy}, {"no_proxy", "10.0.0.0/8"}},
                  "wss",
                  "10.1.2.3",
                  "443",
                  std::nullopt},
        ProxyCase{"NoProxyCidrOutside",
                  {{"https_proxy", kProxy}, {"no_proxy", "10.0.0.0/8"}},
                  "wss",
                  "11.1.2.3",
                  "443",
                  kProxy}),
    [](const testing::TestParamInfo<ProxyCase>& param) { return std::string(param.param.name); });

struct BadProxyCase {
    const char* name;
    const char* value;
    const char* error;
};

class BadProxySettingTest : public testing::TestWithParam<BadProxyCase> {};

// A proxy setting that cannot be used fails the dial at once, naming the variable but not the
// value (which may hold a password).
TEST_P(BadProxySettingTest, FailsTheDialWithAClearError) {
    const BadProxyCase& c = GetParam();
    WsDialOptions options;
    options.env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "https_proxy") return std::string(c.value);
        return std::nullopt;
    };
    options.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
        return fail("nothing may be looked up");
    };
    DialResult result = DialWebSocket("wss://sign.example.com/agent/provider/", options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), std::string("invalid proxy setting https_proxy: ") + c.error);
    EXPECT_EQ(result.error->message().find("s3cret"), std::string::npos);
    EXPECT_FALSE(result.response);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadProxySettingTest,
    testing::Values(BadProxyCase{"UnknownScheme", "ftp://u:s3cret@proxy:21", "scheme \"ftp\" is not supported (http, https, socks5)"},
                    BadProxyCase{"Socks4", "socks4://proxy:1080", "scheme \"socks4\" is not supported (http, https, socks5)"},
                    BadProxyCase{"NoHost", "http://u:s3cret@:8080", "no host"},
                    BadProxyCase{"PortZero", "socks5://proxy:0", "bad port"},
                    BadProxyCase{"PortTooLarge", "http://proxy:70000", "bad port"},
                    BadProxyCase{"EmptyPort", "http://proxy:", "bad port"},
                    BadProxyCase{"NotAUrl", "http://pro xy:80", "not a URL"}),
    [](const testing::TestParamInfo<BadProxyCase>& param) { return std::string(param.param.name); });

TEST(DialWebSocket, RefusesHeadersThatWouldEndEarlyWithoutSendingThem) {
    std::atomic<int> lookups{0};
    WsDialOptions options;
    options.resolve = [&](const std::string&) -> Result<std::vector<std::string>> {
        ++lookups;
        return fail("nothing may be dialled");
    };
    for (const HttpHeaders& headers : {HttpHeaders{{"Authorization", "JWT abc\r\nX-Injected: 1"}},
                                       HttpHeaders{{"Authorization", std::string("JWT a\0b", 7)}},
                                       HttpHeaders{{"X-Bad\nName", "v"}}, HttpHeaders{{"Bad:Name", "v"}}}) {
        options.headers = headers;
        DialResult result = DialWebSocket("ws://sign.example.com/agent/provider/", options);
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->message().find("holds characters a header cannot carry"), std::string::npos)
            << result.error->message();
        EXPECT_EQ(result.error->message().find("X-Injected"), std::string::npos);
    }
    EXPECT_EQ(lookups.load(), 0) << "nothing may be dialled";
}

TEST(HandshakeResponse, DescribesStatusAndHeadersAndFindsHeadersIgnoringCase) {
    HandshakeResponse response{401, "Unauthorized", {{"Content-Type", "text/plain"}, {"X-Id", "7"}}, "denied"};
    EXPECT_EQ(response.Describe(), "401 Unauthorized; Content-Type: text/plain; X-Id: 7");
    EXPECT_EQ(response.Header("content-type"), "text/plain");
    EXPECT_EQ(response.Header("missing"), std::nullopt);
}

TEST(DialWebSocket, RejectsUrlsThatAreNotWebSocketUrls) {
    for (const char* url : {"http://localhost/agent/", "not a url", "ws:///nohost"}) {
        DialResult result = DialWebSocket(url, WsDialOptions{});
        EXPECT_TRUE(result.error.has_value()) << url;
        EXPECT_EQ(result.connection, nullptr) << url;
        EXPECT_FALSE(result.response.has_value()) << url;
    }
}

}  // namespace
}  // namespace morvik::service

namespace morvik::service {
namespace {

// A loopback port that accepts connections (the kernel completes them) but never answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        auto* raw = reinterpret_cast<sockaddr*>(&addr);
        if (::bind(fd_, raw, len) != 0 || ::listen(fd_, 4) != 0 || ::getsockname(fd_, raw, &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] int port() const { return port_; }

    // Closing the listening socket resets every connection still waiting to be accepted.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that reads the upgrade request, answers it with fixed bytes, then closes the
// connection or keeps it open until the end of the test.
class CannedServer {
public:
    CannedServer(std::string reply, bool closeAfterReply) : reply_(std::move(reply)), close_(closeAfterReply) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        auto* raw = reinterpret_cast<sockaddr*>(&addr);
        if (::bind(listen_, raw, len) != 0 || ::listen(listen_, 4) != 0 || ::getsockname(listen_, raw, &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        ::shutdown(listen_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(listen_);
        for (int fd : open_) ::close(fd);
    }
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;
    [[nodiscard]] int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            timeval bound{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (close_) {
                ::close(fd);
            } else {
                open_.push_back(fd);
            }
        }
    }

    std::string reply_;
    bool close_;
    int listen_ = -1;
    int port_ = 0;
    std::vector<int> open_;
    std::thread thread_;
};

struct RefusedCase {
    const char* name;
    const char* reply;
    bool closeAfterReply;
    int status;            // 0: no response is known
    const char* error;     // the dial's error, or its start
    const char* body;
};

class RefusedHandshakeTest : public testing::TestWithParam<RefusedCase> {};

// Whenever the status line and headers of a refusal were read, the dial gives them back, also
// when the body is cut short or never ends: a refused token must not look like a network failure.
TEST_P(RefusedHandshakeTest, KeepsTheStatusAndHeadersWhenTheyWereRead) {
    const RefusedCase& c = GetParam();
    CannedServer server(c.reply, c.closeAfterReply);
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(500);
    const auto started = std::chrono::steady_clock::now();
    DialResult result = DialWebSocket("ws://127.0.0.1:" + std::to_string(server.port()) + "/agent/provider/", options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->message().starts_with(c.error)) << result.error->message();
    EXPECT_FALSE(result.connection);
    if (c.status == 0) {
        EXPECT_FALSE(result.response);
        return;
    }
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->status, c.status);
    EXPECT_EQ(result.response->Header("x-reason"), "token unknown");
    EXPECT_EQ(result.response->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHandshakeTest,
    testing::Values(
        RefusedCase{"WholeRefusal",
                    "HTTP/1.1 401 Unauthorized\r\nX-Reason: token unknown\r\nContent-Length: 6\r\n\r\ndenied", true,
                    401, "websocket: bad handshake", "denied"},
        RefusedCase{"BodyCutShort",
                    "HTTP/1.1 401 Unauthorized\r\nX-Reason: token unknown\r\nContent-Length: 100\r\n\r\nshort", true,
                    401, "websocket: handshake: ", "short"},
        RefusedCase{"BodyNeverEnds",
                    "HTTP/1.1 502 Bad Gateway\r\nX-Reason: token unknown\r\nContent-Length: 100\r\n\r\nshort", false,
                    502, "websocket: handshake timed out", "short"},
        RefusedCase{"HeadersNeverEnd", "HTTP/1.1 401 Unauthorized\r\nX-Reason: token", false, 0,
                    "websocket: handshake timed out", ""},
        RefusedCase{"HeadersCutShort", "HTTP/1.1 401 Unauthorized\r\nX-Reason: token", true, 0, "websocket: handshake: ",
                    ""}),
    [](const testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

// A lookup that cannot be cancelled is given up at the deadline, not waited for; it is let go
// only after the dial returned, so a dial that waited for it would hang here (bounded below).
TEST(DialWebSocket, LookupStillRunningAtTheDeadlineIsAbandoned) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<int> lookups{0};
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(200);
    options.resolve = [released, &lookups](const std::string&) -> Result<std::vector<std::string>> {
        ++lookups;
        released.wait();
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto dial = std::async(std::launch::async, [&] { return DialWebSocket("ws://slow.example/agent/", options); });
    const bool returned = dial.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release->set_value();
    ASSERT_TRUE(returned) << "the dial waited for the lookup";
    DialResult result = dial.get();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "websocket: handshake timed out");
    EXPECT_FALSE(result.response);
    EXPECT_EQ(lookups.load(), 1);
}

// Dials on a thread of its own and waits at most `limit` for it: a dial that ignores its deadline
// fails the test instead of hanging it (closing the listener then resets the waiting connection).
DialResult dialWithin(const std::string& url, const WsDialOptions& options, SilentListener& listener,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto dial = std::async(std::launch::async, [&] { return DialWebSocket(url, options); });
    if (dial.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << url << ": the dial was still running after " << limit.count() << " s";
        listener.close();
    }
    return dial.get();
}

// The deadline covers the lookup and every later step together: a slow lookup leaves the rest
// only what remains of it.
TEST(DialWebSocket, OneDeadlineBoundsTheLookupAndTheStepsAfterIt) {
    SilentListener silent;
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(1500);
    options.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a slow name server
        return std::vector<std::string>{"127.0.0.1"};
    };
    for (const char* scheme : {"ws", "wss"}) {
        const auto started = std::chrono::steady_clock::now();
        DialResult result = dialWithin(
            std::string(scheme) + "://slow.example:" + std::to_string(silent.port()) + "/agent/", options, silent);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.error) << scheme;
        EXPECT_EQ(result.error->message(), "websocket: handshake timed out") << scheme;
        EXPECT_FALSE(result.response) << scheme;
        EXPECT_GE(took, std::chrono::milliseconds(1500)) << scheme;
        EXPECT_LT(took, std::chrono::milliseconds(2300)) << scheme << ": the steps after the lookup got a deadline of their own";
    }
}

TEST(DialWebSocket, FailedLookupIsADialError) {
    WsDialOptions options;
    options.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
        return fail("no such host " + host);
    };
    DialResult result = DialWebSocket("ws://missing.example:8080/agent/", options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "dial tcp missing.example:8080: no such host missing.example");
}

TEST(DialWebSocket, HandshakeTimesOutWhenTheServerNeverAnswers) {
    SilentListener silent;
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(200);
    for (const char* scheme : {"ws", "wss"}) {
        const auto started = std::chrono::steady_clock::now();
        DialResult result = dialWithin(
            std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/agent/", options, silent);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.error) << scheme;
        EXPECT_EQ(result.error->message(), "websocket: handshake timed out") << scheme;
        EXPECT_FALSE(result.response) << scheme;
        EXPECT_LT(took, std::chrono::seconds(5)) << scheme;
    }
}

}  // namespace
}  // namespace morvik::service
