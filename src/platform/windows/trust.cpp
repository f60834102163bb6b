// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/trust.hpp"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "wide.hpp"

namespace morvik::platform {

VoidResult VerifyCodeSignature(const std::string& filePath) {
    const std::wstring path = win::Widen(filePath);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status == ERROR_SUCCESS) return {};
    const auto code = static_cast<DWORD>(status);
    switch (code) {
        case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
            return fail(fmt::format("{} is not signed", filePath));
        case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
            return fail(fmt::format("{} was changed after it was signed", filePath));
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING):
            return fail(fmt::format("the signer of {} is not trusted", filePath));
        default:
            return fail(fmt::format("the signature of {} is not valid: {}", filePath, win::ErrorText(code)));
    }
}

}  // namespace morvik::platform
