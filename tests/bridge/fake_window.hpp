// SPDX-License-Identifier: Apache-2.0
#pragma once

// A window that records what the bridge asks of it, for tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "morvik/bridge/window.hpp"

namespace morvik::gui::testing {

class FakeWindow : public Window {
public:
    struct Entry {
        std::string what;  // "show", "unminimise" or the event name
        MsgToFrontend data;
        std::chrono::steady_clock::time_point at;
    };

    void EventsEmit(const std::string& event, const MsgToFrontend& data) override { add(event, data); }
    bool WindowIsMinimised() override {
        std::lock_guard lock(mu_);
        return minimised_;
    }
    void WindowUnminimise() override { add("unminimise", {}); }
    void WindowShow() override { add("show", {}); }

    void SetMinimised(bool m) {
        std::lock_guard lock(mu_);
        minimised_ = m;
    }

    // Waits up to the timeout until at least n entries were recorded; returns them all.
    std::vector<Entry> WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
        return entries_;
    }

    // Waits until an event with this status code arrives; returns it or an empty record.
    MsgToFrontend WaitForStatus(const std::string& event, int code,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        MsgToFrontend found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : entries_) {
                if (e.what == event && StatusCode(e.data.Status) == code) {
                    found = e.data;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Entry> Entries() {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    void add(const std::string& what, const MsgToFrontend& data) {
        std::lock_guard lock(mu_);
        entries_.push_back({what, data, std::chrono::steady_clock::now()});
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    bool minimised_ = false;
};

}  // namespace morvik::gui::testing
