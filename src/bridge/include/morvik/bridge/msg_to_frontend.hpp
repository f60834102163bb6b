// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <tuple>

#include "morvik/core/json_record.hpp"
#include "morvik/service/protocol.hpp"

namespace morvik::gui {

// The record the page receives as a call result or as the data of an event.
struct MsgToFrontend {
    static constexpr const char* bindingTypeName = "gui.MsgToFrontend";

    std::string Status;  // "40001: CONNECTED", or empty
    std::string Ssl;     // "https" or "http"
    std::string HstName;
    std::string Login;
    service::UserServerInformation UserInfo;
    std::string CertName;  // never filled
    std::string LastSignDate;
    std::string ErrorMsg;
    std::string NumberField;

    static constexpr auto fields = std::tuple{
        core::json::Field{"status", &MsgToFrontend::Status},
        core::json::Field{"ssl", &MsgToFrontend::Ssl},
        core::json::Field{"hst_name", &MsgToFrontend::HstName, core::json::OmitEmpty},
        core::json::Field{"login", &MsgToFrontend::Login},
        core::json::Field{"user_info", &MsgToFrontend::UserInfo},
        core::json::Field{"cert_name", &MsgToFrontend::CertName, core::json::OmitEmpty},
        core::json::Field{"last_sign_date", &MsgToFrontend::LastSignDate},
        core::json::Field{"error_msg", &MsgToFrontend::ErrorMsg},
        core::json::Field{"number_field", &MsgToFrontend::NumberField},
    };

    friend bool operator==(const MsgToFrontend&, const MsgToFrontend&) = default;
};

// The digits before the first colon of a status text; 0 when there are none.
int StatusCode(const std::string& status);

}  // namespace morvik::gui
