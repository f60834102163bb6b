// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/status.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace morvik::core {
namespace {

const std::unordered_map<TypeMsg, std::string_view>& statusNames() {
    static const std::unordered_map<TypeMsg, std::string_view> table{
        {NOT_CONNECTED, "NOT_CONNECTED"},
        {CONNECTED, "CONNECTED"},
        {OLD_AGENT_VERSION, "OLD_AGENT_VERSION"},
        {INSTALL_NECESSARY_SOFTWARE, "INSTALL_NECESSARY_SOFTWARE"},
        {AWAITING_PASS_FOR_AVEST, "AWAITING_PASS_FOR_AVEST"},
        {TRY_TO_RECONNECT, "TRY_TO_RECONNECT"},
        {ENTER_KEY, "ENTER_KEY"},
        {COUNT_OF_SIGN_DOCS, "COUNT_OF_SIGN_DOCS"},
        {FINISH_BATCH_SIGN, "FINISH_BATCH_SIGN"},
        {BATCH_SIGN_NOT_FINISHED, "BATCH_SIGN_NOT_FINISHED"},
        {CANCEL_BATCH_SIGN, "CANCEL_BATCH_SIGN"},
        {UN_CORRECT_PASS, "UN_CORRECT_PASS"},
        {PRIVATE_KEY_CARRIER_MISSING, "PRIVATE_KEY_CARRIER_MISSING"},
        {AGENT_CAN_BE_UPDATE, "AGENT_CAN_BE_UPDATE"},
        {AWAITING_SERVER_RESPONSE, "AWAITING_SERVER_RESPONSE"},
        {FINISH_SIGN, "FINISH_SIGN"},
        {Token_Invalid, "Token_Invalid"},
        {Token_Load_Success, "Token_Load_Success"},
        {Token_Load_Unsuccessful, "Token_Load_Unsuccessful"},
        {Start_Listen_Server, "Start_Listen_Server"},
        {ENTER_PIN_ON_READER, "ENTER_PIN_ON_READER"},
        {AGENT_UPDATE_STATE, "AGENT_UPDATE_STATE"},
    };
    return table;
}

// Keyed by the plain integer, so a code can be looked up without first being converted to an enum.
// If two entries had equal keys, the first would win and the later text would be dropped silently.
const std::unordered_map<std::int32_t, std::string_view>& errorTexts() {
    static const std::unordered_map<std::int32_t, std::string_view> table{
        {AGENT_INTERNAL_ERROR, "AGENT_INTERNAL_ERROR"},
        {ERROR_CANT_CONNECT_TO_SERVER, "Невозможно подключиться к серверу"},
        {ERROR_CANT_READ_MSG, "Cant read msg from websocket"},
        {ERROR_CANT_LISTEN_WEBSOCKET, "Cant listen websocket"},
        {ERROR_CANT_GET_AUTH_WINDOW, "Cant get auth window"},
        {ERROR_CANT_SEND_DATA, "Cant send data"},
        {ERROR_WRONG_USERNAME_OR_PASSWORD, "Wrong username or password"},
        {ERROR_WRONG_SIZE_COOKIE, "Wrong size cookie"},
        {ERROR_CHOOSE_CERTIFICATE, "Choose certificate"},
        {ERROR_PROGRAM_OPEN, "Program open error"},
        {ERROR_CANT_GET_FILE, "Cant get file"},
        {ERROR_CANT_CREATE_FILE, "Cant create file"},
        {ERROR_CANT_OPEN_FILE, "Cant open file"},
        {ERROR_CANT_READ_FILE, "Cant read file"},
        {ERROR_EMPTY_FOLDER_NAME, "Empty folder name"},
        {ERROR_VIEW_EXCEPTION, "View exception"},
        {ERROR_CANT_SIGN_FILE, "ERROR_CANT_SIGN_FILE"},
        {ERROR_CANT_FIND_CERT, "ERROR_CANT_FIND_CERT"},
        {ERROR_AGENT_ALREADY_SIGNING, "ERROR_AGENT_ALREADY_SIGNING"},
        {USER_CANCELLED_BATCH_SIGN, "USER_CANCELLED_BATCH_SIGN"},
        {ERROR_CANT_UPDATE_CERTS, "ERROR_CANT_UPDATE_CERTS"},
    };
    return table;
}

}  // namespace

std::string String(TypeMsg code) {
    const auto& table = statusNames();
    const auto it = table.find(code);
    // An unlisted status keeps its code but has nothing after the colon and space, unlike an
    // unlisted error below.
    return fmt::format("{}: {}", code, it == table.end() ? std::string_view{} : it->second);
}

// An unlisted code n gives "n: Unknown err", so the number is still there to search for.
std::string GetErrCodeToString(std::int32_t code) {
    const auto& table = errorTexts();
    const auto it = table.find(code);
    return fmt::format("{}: {}", code, it == table.end() ? std::string_view{"Unknown err"} : it->second);
}

// Only the status code is translated here: errorMsg is moved in as given, so a caller starting
// from an error code has to convert it with GetErrCodeToString first. The initialiser is
// positional and must follow the field order of ThreadMsgProcessing.
ThreadMsgProcessing MakeStatusMsg(TypeMsg code, std::string errorMsg, std::string numberFieldMsg) {
    return ThreadMsgProcessing{String(code), std::move(errorMsg), std::move(numberFieldMsg)};
}

}  // namespace morvik::core
