// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs the real morvik-devservice on a free loopback port for a test, and talks to its control
// API over HTTP (libcurl).

#include <sys/types.h>

#include <chrono>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace morvik::testing {

struct HttpReply {
    long status = 0;  // 0 when the request failed at the transport
    std::string body;
    std::string error;

    [[nodiscard]] boost::json::value Json() const;
};

// GET when body is empty and method is "GET", otherwise the given method with a JSON body. The
// whole call fails after `timeout`.
HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::string& contentType = "application/json", const std::string& caFile = "",
                   std::chrono::seconds timeout = std::chrono::seconds(30));

class DevService {
public:
    struct Options {
        bool tls = false;
        std::filesystem::path certDir;  // for tls: where the self-signed certificate is made
        // For tls: serve this certificate and key instead (certDir unused).
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
        int port = 0;  // 0: a free port
    };

    // Starts the service and waits for its "port N" line; fails the current test when it cannot.
    static std::unique_ptr<DevService> Start(const Options& options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    [[nodiscard]] std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string BaseUrl() const { return (tls_ ? "https://" : "http://") + Host(); }
    [[nodiscard]] std::string CaFile() const { return caFile_; }

    HttpReply Get(const std::string& path) const;
    HttpReply Post(const std::string& path, const std::string& json,
                   std::chrono::seconds timeout = std::chrono::seconds(30)) const;
    // POST /control/config; fails the test when the service refuses it.
    void Configure(const std::string& json) const;

    // A new token of `user`, as a login would give.
    [[nodiscard]] std::string IssueToken(const std::string& user = "anna") const;
    // Sends a command to the agent as the service would; the index its answer will have.
    std::size_t SendCommand(const std::string& command) const;
    // The agent's answer at `index`, waited for within `timeout`; null (and a test failure) when
    // none came.
    [[nodiscard]] boost::json::value AnswerAt(std::size_t index,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Whether `count` agents are connected, waited for within five seconds.
    [[nodiscard]] bool WaitAgents(std::size_t count) const;

private:
    DevService() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
    std::string caFile_;
};

// A suite whose tests share one dev service, started before the first test and ended after the last.
class DevServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = DevService::Start({}).release(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    static inline DevService* service_ = nullptr;
};

}  // namespace morvik::testing
