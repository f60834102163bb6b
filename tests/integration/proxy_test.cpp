// SPDX-License-Identifier: Apache-2.0
// WebSocket dials through real local proxies (tests/fixtures/proxy_fixture.py) of every kind the
// environment may name, to the real dev service.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev_service.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/service/auth.hpp"
#include "morvik/service/protocol.hpp"
#include "morvik/service/websocket.hpp"
#include "morvik/testing/fixture_servers.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::service {
namespace {

using morvik::testing::DevService;

// Clients never send loopback hosts through a proxy: the URL names this host, and the proxy
// fixture takes every tunnel to 127.0.0.1.
constexpr const char* kServerName = "agent.morvik.test";

// The proxy fixture (proxy_fixture.py): mode, its log file, then the mode's own arguments.
morvik::testing::PythonFixture startProxy(const std::string& mode, const std::string& logFile,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> args = {MORVIK_PROXY_FIXTURE, mode, logFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return morvik::testing::PythonFixture(std::move(args));
}

struct ProxyDialCase {
    const char* name;
    const char* mode;        // the fixture's kind of proxy
    const char* scheme;      // of the proxy URL
    bool login;              // the proxy asks for user "agent" and password "p@ss:word"
    const char* userInfo;    // what the proxy URL carries before '@' ("" for nothing)
    bool tlsServer;          // "wss" to a dev service with TLS
    const char* wantsError;  // empty when the dial must work
};

class ProxyDialTest : public ::testing::TestWithParam<ProxyDialCase> {};

TEST_P(ProxyDialTest, DialsTheServiceThroughTheProxy) {
    const ProxyDialCase& c = GetParam();
    const testing::TempDir dir;
    // One certificate for the server's name and the proxy's address, trusted by the dial.
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
    const std::string makeCert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                                 std::string(kServerName) + " -addext subjectAltName=DNS:" + kServerName +
                                 ",IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(makeCert.c_str()), 0) << makeCert;
    DevService::Options serviceOptions;
    if (c.tlsServer) serviceOptions = {true, {}, cert, key};
    auto target = DevService::Start(serviceOptions);
    ASSERT_TRUE(target);

    std::vector<std::string> extra;
    if (c.login) extra.insert(extra.end(), {"--user", "agent", "--password", "p@ss:word"});
    if (std::string(c.mode) == "https") {
        extra.insert(extra.end(), {"--cert", cert, "--key", key});
    }
    const std::string proxyLog = dir.file("proxy.log");
    const morvik::testing::PythonFixture proxy = startProxy(c.mode, proxyLog, extra);
    ASSERT_GT(proxy.Port(), 0) << "the proxy fixture did not start";

    const std::string port = target->Host().substr(target->Host().rfind(':') + 1);
    const std::string url = std::string(c.tlsServer ? "wss://" : "ws://") + kServerName + ":" + port + "/agent/token/";
    const std::string proxyUrl = std::string(c.scheme) + "://" + c.userInfo + proxy.Host();
    WsDialOptions options;
    options.handshakeTimeout = std::chrono::seconds(20);
    options.extraCaFile = cert;
    options.env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == (c.tlsServer ? "https_proxy" : "http_proxy")) return proxyUrl;
        return std::nullopt;
    };
    // The server's name is for the proxy alone; nothing may look it up here.
    options.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == kServerName) return fail("the server's name was looked up locally");
        return std::vector<std::string>{"127.0.0.1"};
    };

    DialResult result = DialWebSocket(url, options);
    if (*c.wantsError != '\0') {
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->message(), c.wantsError);
        EXPECT_FALSE(result.connection);
        EXPECT_EQ(result.error->message().find("p@ss"), std::string::npos);
        return;
    }
    ASSERT_FALSE(result.error) << result.error->message();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->status, 101);
    ASSERT_TRUE(result.connection->WriteText(GetTokenRequest(6.7)));
    auto answer = result.connection->Read();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_NE(answer->find("\"status\":\"ok\""), std::string::npos) << *answer;
    result.connection->Close();
    EXPECT_EQ(testing::ReadFile(proxyLog), "tunnel " + std::string(kServerName) + ":" + port + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProxyDialTest,
    ::testing::Values(
        ProxyDialCase{"HttpConnect", "http", "http", false, "", false, ""},
        ProxyDialCase{"HttpConnectWithLogin", "http", "http", true, "agent:p%40ss%3Aword@", true, ""},
        ProxyDialCase{"HttpConnectWrongLogin", "http", "http", true, "agent:wrong@", false,
                      "proxyconnect: proxy refused the tunnel: 407 Proxy Authentication Required"},
        ProxyDialCase{"HttpsProxyToWs", "https", "https", false, "", false, ""},
        ProxyDialCase{"HttpsProxyToWssTlsInTls", "https", "https", true, "agent:p%40ss%3Aword@", true, ""},
        ProxyDialCase{"Socks5", "socks5", "socks5", false, "", false, ""},
        ProxyDialCase{"Socks5hWithLoginToWss", "socks5", "socks5h", true, "agent:p%40ss%3Aword@", true, ""},
        ProxyDialCase{"Socks5WrongPassword", "socks5", "socks5", true, "agent:wrong@", false,
                      "socks5: the proxy refused the user name and password"},
        ProxyDialCase{"Socks5LoginMissing", "socks5", "socks5", true, "", false,
                      "socks5: the proxy asks for a user name and password"}),
    [](const ::testing::TestParamInfo<ProxyDialCase>& param) { return std::string(param.param.name); });

// The agent's own path: a proxy setting that cannot be used fails the connect with a clear error
// in the log, and its password never reaches the log.
TEST(ProxySetting, MalformedSettingIsAClearLoggedError) {
    core::InitGlobalVariables(6.7, "sign.morvik.test", "tester@host", false);
    const testing::LogCapture logs;
    TokenBucket limiter(1.0, 1.0, [] { return TokenBucket::TimePoint{}; });
    Auth::Options options;
    options.limiter = &limiter;
    options.dial.env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HTTPS_PROXY") return "ftp://user:s3cret@proxy.example:21";
        return std::nullopt;
    };
    DialResult result = Auth(options).ConnectWebsocketToken("token");
    ASSERT_TRUE(result.error);
    const std::string expected = "invalid proxy setting HTTPS_PROXY: scheme \"ftp\" is not supported (http, https, socks5)";
    EXPECT_EQ(result.error->message(), expected);
    EXPECT_EQ(logs.Count("dial: " + expected), 1);
    EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace morvik::service
