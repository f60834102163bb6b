// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "morvik/service/protocol.hpp"

namespace morvik::service {

std::string AgentTime(core::TimePoint t) {
    using namespace std::chrono;
    // Whole seconds go through the zone rules; the rest becomes up to seven digits (100 ns steps).
    const auto whole = floor<seconds>(t);
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(t - whole).count();

    std::string text = core::FormatLocal(whole, "%Y-%m-%d %H:%M:%S");
    if (ticks != 0) {
        std::string fraction = fmt::format("{:07d}", ticks);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += '.';
        text += fraction;
    }
    text += core::FormatLocal(whole, " %z %Z");
    return text;
}

}  // namespace morvik::service
