// SPDX-License-Identifier: Apache-2.0
#include "status_lines.hpp"

#include <charconv>

#include <fmt/format.h>

#include "morvik/bridge/window.hpp"
#include "morvik/core/status.hpp"

namespace morvik::console {

namespace {

// "Ivan Petrov, Accountant, 190000001, Dev Company": the main screen's card in one line.
std::string profileLine(const gui::MsgToFrontend& r) {
    const auto& u = r.UserInfo;
    std::string out = r.Login;
    if (!r.HstName.empty()) out += " (" + r.HstName + ")";
    std::string person = u.FirstName;
    if (!u.LastName.empty()) person += (person.empty() ? "" : " ") + u.LastName;
    // An empty part is left out together with its comma: login "ivan", first name "Ivan", no last
    // name or position and Unp "190000001" give "ivan, Ivan, 190000001".
    for (const std::string& part : {person, u.Position, u.Unp, u.CompanyName}) {
        if (!part.empty()) out += ", " + part;
    }
    return out;
}

int parseInt(std::string_view text) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12a", an empty text and a value too large for int all give
    // -1, which ParseProgress refuses.
    return ec == std::errc{} && end == text.data() + text.size() ? value : -1;
}

}  // namespace

// Reads the "done/total" pair after the last space: in "Signing 3/10" the space is at 7 and the
// slash at 9, which gives 3 and 10. A bare "3/10" has no space and gives nothing.
std::optional<Progress> ParseProgress(const std::string& text) {
    const auto space = text.rfind(' ');
    const auto slash = text.rfind('/');
    if (space == std::string::npos || slash == std::string::npos || slash < space) return std::nullopt;
    const int done = parseInt(std::string_view(text).substr(space + 1, slash - space - 1));
    const int total = parseInt(std::string_view(text).substr(slash + 1));
    // A zero total is refused, while zero done is a valid start. Since done never exceeds total,
    // ProgressBar cannot fill more cells than it has.
    if (done < 0 || total <= 0 || done > total) return std::nullopt;
    return Progress{done, total};
}

std::string ProgressBar(const Progress& p, int cells) {
    // Division rounds down, so the bar is full only once done reaches total: 3 of 10 in 20 cells
    // gives 6 filled and 14 empty. With done above total the empty count would go negative and
    // turn into a huge size in the cast below.
    const int filled = p.total > 0 ? p.done * cells / p.total : 0;
    return fmt::format("[{}{}] Подписание {}/{}", std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(cells - filled), '-'), p.done, p.total);
}

std::string CountdownLine(int seconds) {
    return fmt::format("Автоматическое переподключение начнется через {} секунд", seconds);
}

// The event is looked at before the code, because the same code can read differently for the
// connection than for other events. An empty result means there is nothing to print.
std::vector<std::string> StatusLines(const std::string& event, const gui::MsgToFrontend& r) {
    using namespace texts;
    const int code = gui::StatusCode(r.Status);
    // When the message is empty, the status text itself is shown in its place.
    const auto orStatus = [&](const std::string& text) { return text.empty() ? r.Status : text; };
    if (event == gui::kListenServerEvent) {
        // Every branch here returns, so a connection event never reaches the second switch; a code
        // needed for both kinds, such as OLD_AGENT_VERSION, has to be listed in each.
        switch (code) {
            case core::CONNECTED: return {kConnected};
            case core::TRY_TO_RECONNECT: return {kConnecting};
            case core::NOT_CONNECTED:
            case core::Token_Invalid: return {orStatus(r.ErrorMsg)};
            // For this status ErrorMsg is not shown as an error: it completes the download line,
            // and NumberField completes the update line.
            case core::OLD_AGENT_VERSION: return {kMandatoryUpdate + r.NumberField, kDownload + r.ErrorMsg};
            default: return {orStatus(r.ErrorMsg)};
        }
    }
    switch (code) {
        case core::OLD_AGENT_VERSION: return {kMandatoryUpdate + r.NumberField, kDownload + r.ErrorMsg};
        case core::INSTALL_NECESSARY_SOFTWARE: return {kAvestHeading, kAvestHelp + r.ErrorMsg};
        case core::AWAITING_PASS_FOR_AVEST: return {kWaitingPassword};
        // The inner parentheses make a std::string first, so the sum also works when the constant
        // is plain character text.
        case core::ENTER_KEY: return {kPasswordHeading, kPasswordUse + ("\"" + r.NumberField + "\".")};
        case core::ENTER_PIN_ON_READER: return {kReaderPinHeading, kReaderPinUse + ("\"" + r.NumberField + "\".")};
        case core::COUNT_OF_SIGN_DOCS: return {std::string(kBatchRunning) + ": " + r.NumberField};
        case core::FINISH_BATCH_SIGN: return {kBatchFinished};
        case core::BATCH_SIGN_NOT_FINISHED: return {kBatchNotFinished};
        case core::CANCEL_BATCH_SIGN: return {kBatchCancelled};
        case core::UN_CORRECT_PASS: return {kWrongPassword};
        case core::PRIVATE_KEY_CARRIER_MISSING: return {kKeyMissing};
        case core::AGENT_CAN_BE_UPDATE: return {kOptionalUpdate + r.NumberField + ".", kDownload + r.ErrorMsg};
        case core::AGENT_UPDATE_STATE:
            if (r.NumberField == "downloading") return {kUpdateDownloading};
            if (r.NumberField == "checking") return {kUpdateChecking};
            if (r.NumberField == "running") return {kUpdateRunning};
            if (r.NumberField == "installed") return {kUpdateInstalled};
            // Any state not listed above, an unknown one included, is reported as a failed update
            // with the error's text.
            return {kUpdateFailed + r.ErrorMsg};
        case core::AWAITING_SERVER_RESPONSE: return {kAwaitingServer};
        case core::FINISH_SIGN: return {kLastSign + r.LastSignDate};
        case core::Token_Load_Unsuccessful: return {kCannotConnect};
        case core::Start_Listen_Server: return {std::string(kConnected) + ": " + profileLine(r)};
        case core::Token_Load_Success:  // the token itself is never shown
            // An empty NumberField means a plain success, which prints nothing; otherwise its text
            // is shown in brackets after the notice that the login was not saved.
            if (r.NumberField.empty()) return {};
            return {std::string(kLoginNotSaved) + " (" + r.NumberField + ")"};
        default: return {orStatus(r.ErrorMsg)};
    }
}

}  // namespace morvik::console
