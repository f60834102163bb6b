// SPDX-License-Identifier: Apache-2.0
#pragma once

// The event hub: named events from the agent to the page and from the page to back-end
// listeners. Listener callbacks run on tasks of their own, never while the emitter waits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "morvik/shell/frontend.hpp"
#include "morvik/shell/logger.hpp"
#include "morvik/shell/tasks.hpp"

namespace morvik::shell {

class Events {
public:
    using Callback = std::function<void(const boost::json::array& data)>;
    using Remover = std::function<void()>;

    Events(const Logger& logger, TaskGroup& tasks) : logger_(logger), tasks_(tasks) {}

    void AddFrontend(PageFrontend* frontend);

    // Back-end listeners of the name, then every page front end.
    void Emit(std::string_view name, const boost::json::array& data);
    // Back-end listeners of the name, then every page front end except the sender.
    void Notify(const PageFrontend* sender, std::string_view name, const boost::json::array& data);

    Remover On(std::string_view name, Callback callback) { return Add(name, std::move(callback), -1); }
    Remover Once(std::string_view name, Callback callback) { return Add(name, std::move(callback), 1); }
    Remover OnMultiple(std::string_view name, Callback callback, int count) {
        return Add(name, std::move(callback), count);
    }
    // Removes every back-end listener of the name.
    void Off(std::string_view name);

    [[nodiscard]] std::size_t ListenerCount(std::string_view name) const;

private:
    struct Listener {
        std::uint64_t id;
        Callback callback;
        int remaining;  // -1: unlimited
    };

    Remover Add(std::string_view name, Callback callback, int count);
    void NotifyBackend(std::string_view name, const boost::json::array& data);
    void NotifyFrontends(const PageFrontend* except, std::string_view name, const boost::json::array& data);

    const Logger& logger_;
    TaskGroup& tasks_;
    mutable std::shared_mutex lock_;
    std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
    std::vector<PageFrontend*> frontends_;
    std::uint64_t nextId_ = 1;
};

}  // namespace morvik::shell
