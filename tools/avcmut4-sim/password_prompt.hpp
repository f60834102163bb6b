// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace avcmut4sim {

// Asks for the key password in a small window of the utility's own. AVCMUT4_SIM_PASSWORD answers
// for unattended runs: at once, or, with AVCMUT4_SIM_PROMPT_SECONDS, by the shown window itself
// after that many seconds (so that tests can find the window). None when the user cancels or no
// display can be opened; reason then says which.
std::optional<std::string> AskPassword(const std::string& keyDescription, std::string& reason);

}  // namespace avcmut4sim
