// SPDX-License-Identifier: Apache-2.0
#pragma once

// The dispatcher: every page message that the window front end does not handle itself.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "morvik/core/wiping_memory.hpp"
#include "morvik/error.hpp"
#include "morvik/shell/binding.hpp"
#include "morvik/shell/events.hpp"
#include "morvik/shell/frontend.hpp"
#include "morvik/shell/logger.hpp"

namespace morvik::shell {

// The answer to the page's environment query.
struct EnvironmentInfo {
    std::string buildType;
    std::string platform;
    std::string arch;
    static constexpr auto fields = std::tuple{
        core::json::Field{"buildType", &EnvironmentInfo::buildType},
        core::json::Field{"platform", &EnvironmentInfo::platform},
        core::json::Field{"arch", &EnvironmentInfo::arch},
    };
};

// This build on this machine: "production", the operating system and the processor architecture
// under the names Go uses ("linux", "amd64", "arm64"...).
EnvironmentInfo CurrentEnvironment();

class Dispatcher {
public:
    // Opens a link in the system's browser (the platform's URI handler in the program).
    using UrlOpener = std::function<VoidResult(const std::string& url)>;

    // Page messages above this size are refused before they are decoded.
    static constexpr std::size_t kMaxMessageBytes = 4U << 20;

    // Calls are decoded on callMemory (the process's wiping memory when null): a call's arguments
    // may hold the key password, and no freed block may keep it.
    Dispatcher(Logger& logger, MethodTable& methods, Events& events, TaskGroup& tasks, UrlOpener openUrl,
               core::WipingMemoryResource* callMemory = nullptr)
        : logger_(logger),
          methods_(methods),
          events_(events),
          tasks_(tasks),
          openUrl_(std::move(openUrl)),
          callMemory_(callMemory != nullptr ? *callMemory : core::WipingMemory()) {}

    // Handles one page message. The reply is empty or "c" + a call answer record.
    Result<std::string> ProcessMessage(std::string_view message, PageFrontend& sender);

private:
    Result<std::string> ProcessCall(std::string_view message, PageFrontend& sender);
    Result<std::string> ProcessSystemCall(std::string_view name, std::string_view callbackId, PageFrontend& sender);
    Result<std::string> ProcessEvent(std::string_view message, PageFrontend& sender);
    Result<std::string> ProcessLog(std::string_view message);
    Result<std::string> ProcessBrowser(std::string_view message);
    Result<std::string> ProcessWindow(std::string_view message, PageFrontend& sender);

    Logger& logger_;
    MethodTable& methods_;
    Events& events_;
    TaskGroup& tasks_;
    UrlOpener openUrl_;
    core::WipingMemoryResource& callMemory_;
};

}  // namespace morvik::shell
