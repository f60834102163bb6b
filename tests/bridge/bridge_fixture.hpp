// SPDX-License-Identifier: Apache-2.0
#pragma once

// An assembled core in a temporary agent folder, with a bridge over it and a recording window.

#include <memory>
#include <string>

#include "fake_window.hpp"
#include "morvik/bridge/frontend.hpp"
#include "morvik/core/log.hpp"
#include "morvik/service/facade.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::gui::testing {

// A limiter whose clock jumps ten seconds on every look, so it never refuses.
inline service::TokenBucket& OpenLimiter() {
    static service::TokenBucket limiter(1.0, 1.0, [] {
        static std::atomic<long> step{0};
        return service::TokenBucket::TimePoint{} + std::chrono::seconds(step += 10);
    });
    return limiter;
}

struct CoreSetup {
    std::string host = "127.0.0.1:1";
    std::string mode = "fake";
    service::Auth::LinkOpener openLink = [](const std::string&) -> VoidResult { return {}; };
    Frontend::Options bridge = {};
};

class BridgeHarness {
public:
    explicit BridgeHarness(CoreSetup setup = {}) {
        service::InitLibOptions options;
        options.auth.openLink = setup.openLink;
        options.auth.dial = service::WsDialOptions{};
        options.auth.limiter = &OpenLimiter();
        back = service::InitLib(6.7, setup.host, "tester@host", true, setup.mode, std::move(options));
        // The agent's own versions limiter is process-wide: a test that leaned on it would see
        // what the tests before it spent. A test that is about the limiter gives its own.
        if (setup.bridge.versionsLimiter == nullptr) setup.bridge.versionsLimiter = &OpenLimiter();
        frontend = std::make_unique<Frontend>(back, "6.7.1085", setup.bridge);
    }
    ~BridgeHarness() {
        (void)back.Disconnect();
        frontend.reset();
        log::ResetToStderr();
    }

    void Init() { frontend->ZarvoInit(window); }

    morvik::testing::TempDir tmp;
    morvik::testing::ScopedEnv localAppData{"LocalAppData", tmp.path().string()};
    service::InitLibStruct back;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::unique_ptr<Frontend> frontend;
};

}  // namespace morvik::gui::testing
