// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace morvik::devservice {

// The operator's page: sends each command to the connected agent and shows the answers.
std::string IndexPage();
// The browser login page of one session, with "Allow" and "Cancel".
std::string LoginPage(std::string_view sessionId, std::string_view username);
// A short page with a title and a line of text.
std::string MessagePage(std::string_view title, std::string_view text);

// Text made safe for HTML element content and attribute values.
std::string EscapeHtml(std::string_view text);

}  // namespace morvik::devservice
