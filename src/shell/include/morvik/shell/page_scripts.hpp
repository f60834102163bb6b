// SPDX-License-Identifier: Apache-2.0
#pragma once

// The scripts the shell evaluates in the page, and the JSON records they carry.

#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "morvik/shell/binding.hpp"

namespace morvik::shell {

// {"result":<json>,"error":"...","callbackid":"..."}: all three keys, always.
std::string CallAnswerJson(const CallOutcome& outcome, std::string_view callbackId);

// window.zarvo.Callback("<answer>"); with the answer as a double-quoted script string: backslash
// and double quote escaped with a backslash, characters that are not printable as \u escapes.
std::string CallbackScript(std::string_view answerJson);

// {"name":"...","data":[...]}; data is null when the event carries no values.
std::string EventJson(std::string_view name, const boost::json::array& data);

// window.zarvo.EventsNotify('<event>'); with the event as a single-quoted script string:
// backslash, single and double quote escaped with a backslash; <, >, &, = and control or
// non-printable characters as \u escapes with upper-case hex digits.
std::string EventScript(std::string_view eventJson);

// window.zarvo.setCSSDragProperties('<property>', '<value>'); (the values are HTML-escaped at
// start-up and escaped here as script strings).
std::string DragPropertiesScript(std::string_view property, std::string_view value);

// Escapes the five HTML special characters & < > " '.
std::string HtmlEscape(std::string_view text);

}  // namespace morvik::shell
