// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/batch_cancel.hpp"

#include <algorithm>

namespace morvik::core {

BatchCancel::Scope::Scope(BatchCancel& owner, const std::stop_token& connection)
    : owner_(owner), connectionEnd_(connection, OnConnectionEnd{stop_}) {
    std::lock_guard lock(owner_.mu_);
    owner_.running_.push_back(this);
}

BatchCancel::Scope::~Scope() {
    std::lock_guard lock(owner_.mu_);
    std::erase(owner_.running_, this);
}

bool BatchCancel::Cancel() {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(mu_);
        for (Scope* scope : running_) {
            scope->cancelled_.store(true);
            stops.push_back(scope->stop_);
        }
    }
    // Outside the lock: the stop runs the waits' callbacks, and a copy of the source stays valid
    // after its batch ended meanwhile.
    for (auto& stop : stops) (void)stop.request_stop();
    return !stops.empty();
}

}  // namespace morvik::core
