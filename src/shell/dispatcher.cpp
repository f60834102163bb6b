// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/dispatcher.hpp"

#include <charconv>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "morvik/shell/page_scripts.hpp"

namespace morvik::shell {

namespace {

// Turns a text message from the page into an action and a reply string. ProcessMessage checks the
// size and picks a handler by the first character: calls go to a bound method or a built-in query,
// events to the hub, log lines to the logger and window commands to the sender. A failed Result
// means the message was refused as a whole, while bad arguments for a known method come back as an
// answer carrying the callback id. Handled messages other than calls return an empty string. Event
// delivery and link opening are handed to tasks_, so the reply does not wait for them.
std::string_view Text(const boost::json::value* v) {
    if (v == nullptr || !v->is_string()) return {};
    return {v->get_string().data(), v->get_string().size()};
}

std::optional<int> ParseInt(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits an int: "-5" passes, while "", "12px" and "+5"
    // are refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "w:h" (or "x:y") after a command prefix.
std::optional<WindowPoint> ParsePair(std::string_view text) {
    // "640:480" gives {640, 480}. "1:2:3" fails, because the second part "2:3" is not a whole
    // number.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = ParseInt(text.substr(0, colon));
    auto b = ParseInt(text.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    return WindowPoint{*a, *b};
}

std::string Answer(const CallOutcome& outcome, std::string_view callbackId) {
    // The leading 'c' marks the text as a call answer; ProcessCall drops it again for its trace
    // line.
    return "c" + CallAnswerJson(outcome, callbackId);
}

CallOutcome Failed(std::string error) {
    CallOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

std::string BoolJson(bool b) { return b ? "true" : "false"; }

}  // namespace

// The values are fixed at compile time, so a 32-bit x86 build reports "386" even on a 64-bit
// machine.
EnvironmentInfo CurrentEnvironment() {
    EnvironmentInfo info;
    info.buildType = "production";
#if defined(__linux__)
    info.platform = "linux";
#elif defined(_WIN32)
    info.platform = "windows";
#elif defined(__APPLE__)
    info.platform = "darwin";
#else
    info.platform = "unknown";
#endif
#if defined(__x86_64__)
    info.arch = "amd64";
#elif defined(__aarch64__)
    info.arch = "arm64";
#elif defined(__i386__)
    info.arch = "386";
#elif defined(__arm__)
    info.arch = "arm";
#else
    info.arch = "unknown";
#endif
    return info;
}

Result<std::string> Dispatcher::ProcessMessage(std::string_view message, PageFrontend& sender) {
    // Must come first, as front() below is undefined on an empty view.
    if (message.empty()) return fail("No message to process");
    // Tested before any handler parses the message or the default branch copies it into an error
    // text.
    if (message.size() > kMaxMessageBytes) {
        return fail(fmt::format("Message from front end too large: {} bytes (at most {})", message.size(),
                                kMaxMessageBytes));
    }
    switch (message.front()) {
        // 'C' names its method in full; 'c' gives the number the method got in
        // MethodTable::Description.
        case 'C':
        case 'c':
            return ProcessCall(message, sender);
        case 'E':
            return ProcessEvent(message, sender);
        case 'L':
            return ProcessLog(message);
        case 'Q':
            sender.Quit();
            return std::string();
        case 'S':
            sender.Show();
            return std::string();
        case 'H':
            sender.Hide();
            return std::string();
        case 'B':
            return ProcessBrowser(message);
        case 'W':
            return ProcessWindow(message, sender);
        default:
            return fail("Unknown message from front end: " + std::string(message));
    }
}

Result<std::string> Dispatcher::ProcessCall(std::string_view message, PageFrontend& sender) {
    const bool numbered = message.front() == 'c';
    boost::system::error_code ec;
    // obj and argsIn refer into this value, so it has to live until the method has returned.
    const boost::json::value parsed = core::ParseOnWipingMemory(message.substr(1), ec, {}, callMemory_);
    if (ec) return fail(ec.message());
    if (!parsed.is_object()) return fail("call message is not a JSON object");
    const auto& obj = parsed.get_object();
    // A missing callbackID, or one that is not a string, becomes empty and the call still goes
    // ahead.
    const std::string callbackId(Text(obj.if_contains("callbackID")));

    std::shared_ptr<const BoundMethod> method;
    if (numbered) {
        const auto* id = obj.if_contains("id");
        // A number written as 3.0 is parsed as a double and refused here.
        if (id == nullptr || !id->is_int64()) return fail("numbered call without an integer id");
        method = methods_.FindByIndex(id->get_int64());
        if (!method) return fail(fmt::format("method '{}' not registered", id->get_int64()));
    } else {
        const std::string_view name = Text(obj.if_contains("name"));
        // The prefix is seven characters long, so ":zarvo:WindowGetPos" leaves "WindowGetPos".
        // Names accepted by BindErased hold no colon and cannot collide with it.
        if (name.starts_with(":zarvo:")) return ProcessSystemCall(name.substr(7), callbackId, sender);
        method = methods_.Find(name);
        if (!method) return fail(fmt::format("method '{}' not registered", name));
    }

    static const boost::json::array kNoArguments;
    // A pointer lets missing or null args stand for an empty list without copying the array when
    // there is one.
    const boost::json::array* argsIn = &kNoArguments;
    if (const auto* a = obj.if_contains("args"); a != nullptr && !a->is_null()) {
        if (!a->is_array()) {
            // The method is known by now, so from here on mistakes are answered to the callback id
            // instead of failing the whole message.
            return Answer(Failed("error parsing arguments: the arguments are not a JSON array"), callbackId);
        }
        argsIn = &a->get_array();  // used where it was decoded: no copy outside the wiping memory
    }
    const boost::json::array& args = *argsIn;
    // BoundMethod::Call checks the count as well; testing it here gives the page and the log the
    // same text, such as "received 3 arguments to method 'app.Agent.Start', expected 2".
    if (args.size() != method->Inputs().size()) {
        const std::string error =
            fmt::format("error parsing arguments: received {} arguments to method '{}', expected {}", args.size(),
                        method->Name(), method->Inputs().size());
        logger_.Error(error);
        return Answer(Failed(error), callbackId);
    }
    auto outcome = method->Call(args);
    // A failed Result is reported as an argument error. An error held inside the CallOutcome takes
    // the normal path below and is encoded by Answer.
    if (!outcome) {
        const std::string error = "error parsing arguments: " + outcome.error().message();
        logger_.Error(error);
        return Answer(Failed(error), callbackId);
    }
    std::string reply = Answer(*outcome, callbackId);
    logger_.Tracef("json call result data: {}\n", reply.substr(1));
    return reply;
}

Result<std::string> Dispatcher::ProcessSystemCall(std::string_view name, std::string_view callbackId,
                                                  PageFrontend& sender) {
    // Each branch stores finished JSON text in resultJson. An unknown name returns a failed
    // Result, not an answer to the callback id.
    CallOutcome outcome;
    if (name == "Environment") {
        auto json = core::json::Encode(CurrentEnvironment());
        if (!json) return std::unexpected(json.error());
        outcome.resultJson = *json;
    } else if (name == "ScreenGetAll") {
        outcome.resultJson = sender.ScreensJson();
    } else if (name == "WindowGetPos") {
        const WindowPoint p = sender.GetPosition();
        // Doubled braces are fmt's escape for single ones: x 10 and y 20 give {"x":10,"y":20}.
        outcome.resultJson = fmt::format("{{\"x\":{},\"y\":{}}}", p.x, p.y);
    } else if (name == "WindowGetSize") {
        const WindowPoint s = sender.GetSize();
        // The size travels in a WindowPoint, with the width in x and the height in y.
        outcome.resultJson = fmt::format("{{\"w\":{},\"h\":{}}}", s.x, s.y);
    } else if (name == "WindowIsNormal") {
        outcome.resultJson = BoolJson(sender.IsNormal());
    } else if (name == "WindowIsMaximised") {
        outcome.resultJson = BoolJson(sender.IsMaximised());
    } else if (name == "WindowIsMinimised") {
        outcome.resultJson = BoolJson(sender.IsMinimised());
    } else if (name == "WindowIsFullscreen") {
        outcome.resultJson = BoolJson(sender.IsFullscreen());
    } else {
        return fail("unknown systemcall message: " + std::string(name));
    }
    return Answer(outcome, callbackId);
}

Result<std::string> Dispatcher::ProcessEvent(std::string_view message, PageFrontend& sender) {
    // Two letters and at least one character of content, so rest is not empty.
    if (message.size() < 3) return fail("Invalid Event Message: " + std::string(message));
    const std::string_view rest = message.substr(2);
    switch (message[1]) {
        case 'E': {
            boost::system::error_code ec;
            boost::json::value parsed = boost::json::parse(boost::json::string_view(rest.data(), rest.size()), ec);
            if (ec) return fail(ec.message());
            if (!parsed.is_object()) return fail("event message is not a JSON object");
            const auto& obj = parsed.get_object();
            std::string name(Text(obj.if_contains("name")));
            boost::json::array data;
            // Data that is missing or not an array leaves the list empty, and the event is still
            // sent.
            if (const auto* d = obj.if_contains("data"); d != nullptr && d->is_array()) data = d->get_array();
            // The name and data move into the task because parsed ends with this function. The
            // sender is held by reference, so it must outlive the task; Notify uses it to skip the
            // window the event came from.
            tasks_.Start([this, &sender, name = std::move(name), data = std::move(data)] {
                events_.Notify(&sender, name, data);
            });
            break;
        }
        case 'X':
            // "EXsaved" drops every listener for "saved", including those the program itself
            // added.
            events_.Off(rest);
            break;
        default:
            break;  // unknown event messages are ignored
    }
    return std::string();
}

Result<std::string> Dispatcher::ProcessLog(std::string_view message) {
    if (message.size() < 3) return fail("Invalid Log Message: " + std::string(message));
    // "LIhello" logs "hello" at info level. The size check above also guarantees that text.front()
    // exists in the 'S' case.
    const std::string_view text = message.substr(2);
    switch (message[1]) {
        case 'T': logger_.Trace(text); break;
        case 'D': logger_.Debug(text); break;
        case 'I': logger_.Info(text); break;
        case 'W': logger_.Warning(text); break;
        case 'E': logger_.Error(text); break;
        case 'F': logger_.Fatal(text); break;
        case 'P': logger_.Print(text); break;
        case 'S': {
            const char digit = text.front();
            // Exactly one digit from 1 to 5 is taken, so the cast below stays in that range: "LS3"
            // sets level 3, while "LS0" and "LS12" are refused.
            if (text.size() != 1 || digit < '1' || digit > '5') {
                return fail("Invalid Set Log Level Message: " + std::string(message));
            }
            logger_.SetLevel(static_cast<LogLevel>(digit - '0'));
            break;
        }
        default:
            return fail("Invalid Log Message: " + std::string(message));
    }
    return std::string();
}

Result<std::string> Dispatcher::ProcessBrowser(std::string_view message) {
    if (message.size() < 2) return fail("Invalid Browser Message: " + std::string(message));
    if (message[1] != 'O') {
        // An unknown browser command is logged but counts as handled, unlike an unknown log
        // letter, which fails.
        logger_.Errorf("unknown Browser message: {}", message);
        return std::string();
    }
    if (!message.starts_with("BO:") || message.size() == 3) return std::string();  // nothing to open
    std::string url(message.substr(3));
    // Only web links leave the page: a file:, data: or custom-scheme link could start a local program.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        // The match is case-sensitive, so a link whose scheme is in capitals ends here too.
        logger_.Errorf("Refusing to open a link that is not http or https: {}", url);
        return std::string();
    }
    // The task owns its copy of the link, since message is only a view. The reply has been
    // returned by the time opening can fail, so the log is the one place that hears of it.
    tasks_.Start([this, url = std::move(url)] {
        if (auto r = openUrl_(url); !r) logger_.Errorf("Unable to open {}: {}", url, r.error().message());
    });
    return std::string();
}

Result<std::string> Dispatcher::ProcessWindow(std::string_view message, PageFrontend& sender) {
    if (message.size() < 2) return fail("Invalid Window Message: " + std::string(message));
    // Never empty after the size check, which the cmd.front() test below relies on.
    const std::string_view cmd = message.substr(1);
    // A wrong prefix and unreadable numbers both give nullopt, so "Ws:800:600" sets the size to
    // 800 by 600, while "Ws:800" falls through the other branches to unknown().
    const auto pairAfter = [&](std::string_view prefix) -> std::optional<WindowPoint> {
        if (!cmd.starts_with(prefix)) return std::nullopt;
        return ParsePair(cmd.substr(prefix.size()));
    };
    // Returns an empty success after logging, so an unknown command does not fail the message.
    const auto unknown = [&] {
        logger_.Errorf("unknown Window message: {}", message);
        return std::string();
    };

    if (cmd == "R") {
        sender.Reload();
    } else if (cmd == "ASDT") {
        sender.SetTheme(PageFrontend::Theme::System);
    } else if (cmd == "ALT") {
        sender.SetTheme(PageFrontend::Theme::Light);
    } else if (cmd == "ADT") {
        sender.SetTheme(PageFrontend::Theme::Dark);
    } else if (cmd == "c") {
        sender.Center();
    } else if (cmd.front() == 'T') {
        // Everything after the 'T' is the title, even nothing at all. This branch takes any
        // command with a capital T, so another one starting that way has to be tested above it.
        sender.SetTitle(std::string(cmd.substr(1)));
    } else if (cmd == "F") {
        sender.Fullscreen(true);
    } else if (cmd == "f") {
        sender.Fullscreen(false);
    } else if (auto size = pairAfter("s:")) {
        sender.SetSize(size->x, size->y);
    } else if (auto max = pairAfter("Z:")) {
        sender.SetMaxSize(max->x, max->y);
    } else if (auto min = pairAfter("z:")) {
        sender.SetMinSize(min->x, min->y);
    } else if (cmd == "ATP:1" || cmd == "ATP:0") {
        // Both spellings were compared in full, so the last character can only be '1' or '0'.
        sender.SetAlwaysOnTop(cmd.back() == '1');
    } else if (auto pos = pairAfter("p:")) {
        sender.SetPosition(pos->x, pos->y);
    } else if (cmd == "H") {
        sender.Hide();
    } else if (cmd == "S") {
        sender.Show();
    } else if (cmd == "M") {
        sender.Maximise();
    } else if (cmd == "t") {
        sender.ToggleMaximise();
    } else if (cmd == "U") {
        sender.UnMaximise();
    } else if (cmd == "m") {
        sender.Minimise();
    } else if (cmd == "u") {
        sender.UnMinimise();
    } else if (cmd.starts_with("r:")) {
        boost::system::error_code ec;
        const std::string_view json = cmd.substr(2);
        boost::json::value parsed = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
        if (ec || !parsed.is_object()) return unknown();
        // Filled one channel at a time and passed on only after all four are accepted, so a bad
        // value leaves the window's colour as it was.
        Rgba colour;
        for (auto [key, member] : {std::pair{"r", &Rgba::r}, {"g", &Rgba::g}, {"b", &Rgba::b}, {"a", &Rgba::a}}) {
            const auto* v = parsed.get_object().if_contains(key);
            // All four keys are required, alpha included, as integers from 0 to 255; the range
            // check keeps the cast below from wrapping 256 to 0.
            if (v == nullptr || !v->is_int64() || v->get_int64() < 0 || v->get_int64() > 255) return unknown();
            colour.*member = static_cast<unsigned char>(v->get_int64());
        }
        sender.SetBackgroundColour(colour);
    } else {
        return unknown();
    }
    return std::string();
}

}  // namespace morvik::shell
