// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "morvik/core/error.hpp"

namespace morvik::core {

// Status code reported by the core to the user interface.
using TypeMsg = std::int32_t;

inline constexpr TypeMsg NOT_CONNECTED = 40000;
inline constexpr TypeMsg CONNECTED = 40001;
inline constexpr TypeMsg OLD_AGENT_VERSION = 40002;
inline constexpr TypeMsg INSTALL_NECESSARY_SOFTWARE = 40003;
inline constexpr TypeMsg AWAITING_PASS_FOR_AVEST = 40004;
inline constexpr TypeMsg TRY_TO_RECONNECT = 40005;
inline constexpr TypeMsg ENTER_KEY = 40006;
inline constexpr TypeMsg COUNT_OF_SIGN_DOCS = 40007;
inline constexpr TypeMsg FINISH_BATCH_SIGN = 40008;
inline constexpr TypeMsg BATCH_SIGN_NOT_FINISHED = 40009;
inline constexpr TypeMsg CANCEL_BATCH_SIGN = 40010;
inline constexpr TypeMsg UN_CORRECT_PASS = 40011;
inline constexpr TypeMsg PRIVATE_KEY_CARRIER_MISSING = 40012;
inline constexpr TypeMsg AGENT_CAN_BE_UPDATE = 40013;
inline constexpr TypeMsg AWAITING_SERVER_RESPONSE = 40014;
inline constexpr TypeMsg FINISH_SIGN = 40015;
inline constexpr TypeMsg Token_Invalid = 40016;
inline constexpr TypeMsg Token_Load_Success = 40017;
inline constexpr TypeMsg Token_Load_Unsuccessful = 40018;
inline constexpr TypeMsg Start_Listen_Server = 40019;
// ENTER_KEY for a key whose carrier sits in a reader with its own PIN pad: the PIN is typed there,
// and the prompt only asks the user to go on (it answers with an empty password).
inline constexpr TypeMsg ENTER_PIN_ON_READER = 40020;
// Where an update the user started is: "number_field" is "downloading", "checking", "running",
// "failed" (with the reason in "error_msg") or "installed" (the agent then ends for the new one).
inline constexpr TypeMsg AGENT_UPDATE_STATE = 40021;

// Error codes carried by ErrorWithIntCode.
inline constexpr std::int32_t AGENT_INTERNAL_ERROR = 50000;
inline constexpr std::int32_t ERROR_CANT_CONNECT_TO_SERVER = 50001;
inline constexpr std::int32_t ERROR_CANT_READ_MSG = 50002;
inline constexpr std::int32_t ERROR_CANT_LISTEN_WEBSOCKET = 50003;
inline constexpr std::int32_t ERROR_CANT_GET_AUTH_WINDOW = 50004;
inline constexpr std::int32_t ERROR_CANT_SEND_DATA = 50005;
inline constexpr std::int32_t ERROR_WRONG_USERNAME_OR_PASSWORD = 50006;
inline constexpr std::int32_t ERROR_WRONG_SIZE_COOKIE = 50007;
inline constexpr std::int32_t ERROR_CHOOSE_CERTIFICATE = 50008;
inline constexpr std::int32_t ERROR_PROGRAM_OPEN = 50009;
inline constexpr std::int32_t ERROR_CANT_GET_FILE = 50010;
inline constexpr std::int32_t ERROR_CANT_CREATE_FILE = 50011;
inline constexpr std::int32_t ERROR_CANT_OPEN_FILE = 50012;
inline constexpr std::int32_t ERROR_CANT_READ_FILE = 50013;
inline constexpr std::int32_t ERROR_EMPTY_FOLDER_NAME = 50014;
inline constexpr std::int32_t ERROR_VIEW_EXCEPTION = 50015;
inline constexpr std::int32_t ERROR_CANT_SIGN_FILE = 50016;
inline constexpr std::int32_t ERROR_CANT_FIND_CERT = 50017;
inline constexpr std::int32_t ERROR_AGENT_ALREADY_SIGNING = 50018;
inline constexpr std::int32_t USER_CANCELLED_BATCH_SIGN = 50019;
inline constexpr std::int32_t ERROR_CANT_UPDATE_CERTS = 50020;

// Text form of a status code: "40001: CONNECTED"; an unknown code gives "40021: ".
std::string String(TypeMsg code);

// Text form of an error code: "50017: ERROR_CANT_FIND_CERT"; an unknown code gives "N: Unknown err".
std::string GetErrCodeToString(std::int32_t code);

// An error that carries an integer code beside the underlying error.
struct ErrorWithIntCode {
    std::int32_t ErrorCode = 0;
    core::Error Err;

    // The underlying error's message, without the code.
    [[nodiscard]] std::string Error() const { return Err.message(); }
    // The code and the code's text, as sent in signature answers.
    [[nodiscard]] std::string ToString() const { return GetErrCodeToString(ErrorCode); }
};

// A status message from the core to the application.
struct ThreadMsgProcessing {
    std::string Status;          // "status": String() of a TypeMsg
    std::string ErrorMsg;        // "error_msg"
    std::string NumberFieldMsg;  // "number_field_msg"

    friend bool operator==(const ThreadMsgProcessing&, const ThreadMsgProcessing&) = default;
    // How a failed test's message shows it: its three texts, not its bytes.
    friend void PrintTo(const ThreadMsgProcessing& m, std::ostream* out) {
        *out << "{status \"" << m.Status << "\", error \"" << m.ErrorMsg << "\", number \"" << m.NumberFieldMsg
             << "\"}";
    }
};

// Builds a status message; the status text always comes from String().
ThreadMsgProcessing MakeStatusMsg(TypeMsg code, std::string errorMsg = {}, std::string numberFieldMsg = {});

}  // namespace morvik::core
