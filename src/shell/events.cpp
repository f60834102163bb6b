// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/events.hpp"

#include <algorithm>
#include <mutex>

#include "morvik/shell/page_scripts.hpp"

namespace morvik::shell {

// Delivers named events to listeners in the program and to the page windows. Registration changes
// the shared lists under lock_; delivery copies what it needs under the same lock and releases it
// before calling out, so a listener may add or remove listeners itself. Emit reaches every front
// end, while Notify skips the sender. Front ends are held as raw pointers and must stay valid as
// long as events can be sent.
void Events::AddFrontend(PageFrontend* frontend) {
    const std::unique_lock guard(lock_);
    frontends_.push_back(frontend);
}

void Events::Emit(std::string_view name, const boost::json::array& data) {
    NotifyBackend(name, data);
    NotifyFrontends(nullptr, name, data);
}

void Events::Notify(const PageFrontend* sender, std::string_view name, const boost::json::array& data) {
    NotifyBackend(name, data);
    NotifyFrontends(sender, name, data);
}

Events::Remover Events::Add(std::string_view name, Callback callback, int count) {
    const std::unique_lock guard(lock_);
    const std::uint64_t id = nextId_++;
    auto it = listeners_.find(name);
    if (it == listeners_.end()) it = listeners_.emplace(std::string(name), std::vector<Listener>{}).first;
    it->second.push_back(Listener{id, std::move(callback), count});
    // Removes by id, so calling it twice, or after Off, does nothing more. It captures this and
    // must not be called once the hub is gone.
    return [this, id, key = std::string(name)] {
        const std::unique_lock removing(lock_);
        auto found = listeners_.find(key);
        if (found == listeners_.end()) return;
        std::erase_if(found->second, [id](const Listener& l) { return l.id == id; });
        if (found->second.empty()) listeners_.erase(found);
    };
}

void Events::Off(std::string_view name) {
    const std::unique_lock guard(lock_);
    if (auto it = listeners_.find(name); it != listeners_.end()) listeners_.erase(it);
}

std::size_t Events::ListenerCount(std::string_view name) const {
    const std::shared_lock guard(lock_);
    auto it = listeners_.find(name);
    return it == listeners_.end() ? 0 : it->second.size();
}

void Events::NotifyBackend(std::string_view name, const boost::json::array& data) {
    std::vector<Callback> toCall;
    {
        // Exclusive because the counts change: two events at once cannot both use up a listener's
        // last call.
        const std::unique_lock guard(lock_);
        auto it = listeners_.find(name);
        if (it != listeners_.end()) {
            for (Listener& l : it->second) {
                // A count of 2 goes to 1, then to 0, and the listener is erased below. A negative
                // count is never lowered, so it stays until removed.
                if (l.remaining > 0) --l.remaining;
                toCall.push_back(l.callback);
            }
            std::erase_if(it->second, [](const Listener& l) { return l.remaining == 0; });
            if (it->second.empty()) listeners_.erase(it);
        }
    }
    if (toCall.empty()) {
        logger_.Tracef("No listeners for event '{}'", name);
        return;
    }
    for (auto& callback : toCall) {
        // Each task gets its own copy of data, as the caller's array may be gone when it runs.
        tasks_.Start([callback = std::move(callback), data] { callback(data); });
    }
}

void Events::NotifyFrontends(const PageFrontend* except, std::string_view name, const boost::json::array& data) {
    std::vector<PageFrontend*> targets;
    {
        const std::shared_lock guard(lock_);
        targets = frontends_;
    }
    const std::string eventJson = EventJson(name, data);
    for (PageFrontend* f : targets) {
        if (f != except) f->NotifyEvent(eventJson);
    }
}

}  // namespace morvik::shell
