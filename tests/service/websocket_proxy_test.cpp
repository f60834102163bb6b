#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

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
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(DialWebSocket, HandshakeTimesOutWhenTheServerNeverAnswers) {
    SilentListener silent;
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::milliseconds(200);
    for (const char* scheme : {"ws", "wss"}) {
        const auto started = std::chrono::steady_clock::now();
        DialResult result =
            DialWebSocket(std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/agent/", options);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.error) << scheme;
        EXPECT_EQ(result.error->message(), "websocket: handshake timed out") << scheme;
        EXPECT_FALSE(result.response) << scheme;
        EXPECT_LT(took, std::chrono::seconds(5)) << scheme;
    }
}

}  // namespace
}  // namespace morvik::service
