// SPDX-License-Identifier: Apache-2.0
// The secure WebSocket against the Linux dev service, which a CTest fixture starts on loopback
// with a self-signed certificate: WinHTTP trusts it once it is in the user's root store, and not
// before.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvik/service/websocket.hpp"

namespace morvik::service {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A certificate in the current user's root store for as long as the object lives.
class TrustedRoot {
public:
    explicit TrustedRoot(const std::string& pem) {
        DWORD size = 0;
        if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr)) {
            return;
        }
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                    der.data(), &size, nullptr, nullptr)) {
            return;
        }
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_ == nullptr) return;
        ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                           &added_);
    }
    ~TrustedRoot() {
        if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);  // frees the context too
        if (store_ != nullptr) ::CertCloseStore(store_, 0);
    }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    [[nodiscard]] bool Added() const { return added_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WinHttpSecureWebSocket, TrustsTheSystemStoreOnly) {
    const char* dir = std::getenv("MORVIK_TEST_DEV_SERVICE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "needs the dev service that its CTest fixture starts";
    const auto port = readFile(std::string(dir) + "/port");
    if (!port) GTEST_SKIP() << "the Linux dev service is not built";
    const auto pem = readFile(std::string(dir) + "/cert.pem");
    ASSERT_TRUE(pem);

    // By name: the certificate is for "localhost", and the name is what WinHTTP checks.
    const std::string base = "wss://localhost:" + std::string(port->substr(0, port->find_first_of("\r\n")));
    WsDialOptions options;
    options.handshakeTimeout = 10s;
    options.env = [](const std::string&) { return std::optional<std::string>{}; };

    DialResult untrusted = DialWebSocket(base + "/agent/token/", options);
    EXPECT_FALSE(untrusted.connection);
    ASSERT_TRUE(untrusted.error);
    EXPECT_NE(untrusted.error->message().find("tls"), std::string::npos) << untrusted.error->message();
    EXPECT_FALSE(untrusted.response) << "no request may reach a server that is not trusted";

    // A CA file of one's own cannot be given to WinHTTP: the dial says so rather than ignore it.
    WsDialOptions withCa = options;
    withCa.extraCaFile = std::string(dir) + "/cert.pem";
    DialResult withCaFile = DialWebSocket(base + "/agent/token/", withCa);
    ASSERT_TRUE(withCaFile.error);
    EXPECT_NE(withCaFile.error->message().find("CA file"), std::string::npos) << withCaFile.error->message();

    // Wine's certificate chains trust the build machine's certificates only, never one added to
    // the root store: the rest of the case runs on Windows.
    if (underWine()) return;
    TrustedRoot trust(*pem);
    ASSERT_TRUE(trust.Added());
    DialResult opened = DialWebSocket(base + "/agent/token/", options);
    ASSERT_TRUE(opened.connection) << (opened.error ? opened.error->message() : "");
    ASSERT_TRUE(opened.response);
    EXPECT_EQ(opened.response->status, 101);
    opened.connection->Close();

    DialResult refused = DialWebSocket(base + "/agent/provider/", options);
    EXPECT_FALSE(refused.connection);
    ASSERT_TRUE(refused.response) << (refused.error ? refused.error->message() : "");
    EXPECT_EQ(refused.response->status, 401);
}

}  // namespace
}  // namespace morvik::service
