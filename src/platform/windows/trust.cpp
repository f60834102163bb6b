// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/trust.hpp"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "morvik/platform/file_io.hpp"
#include "wide.hpp"

namespace morvik::platform {
namespace {

// The certificates of a PEM file, each in DER.
Result<std::vector<std::string>> readPinnedCertificates(const std::string& pemPath) {
    auto file = File::Open(pemPath, FileAccess::Read);
    if (!file) {
        return fail(fmt::format("cannot read the trusted signers {}: {}", pemPath, file.error().error.message()));
    }
    auto text = file->ReadToEnd();
    if (!text) return fail(fmt::format("cannot read the trusted signers {}: {}", pemPath, text.error().message()));
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> certificates;
    for (std::size_t at = text->find(kBegin); at != std::string::npos; at = text->find(kBegin, at)) {
        const std::size_t end = text->find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string_view block(text->data() + at, end + kEnd.size() - at);
        DWORD size = 0;
        if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                   &size, nullptr, nullptr) &&
            size > 0) {
            std::string der(size, '\0');
            if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
                der.resize(size);
                certificates.push_back(std::move(der));
            }
        }
        at = end + kEnd.size();
    }
    if (certificates.empty()) return fail(fmt::format("the trusted signers {} hold no certificate", pemPath));
    return certificates;
}

// Whether the signer's certificate, or one of the chain the check built for it, is pinned.
bool signerIsPinned(HANDLE stateData, const std::vector<std::string>& pinned) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(stateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider == nullptr ? nullptr : ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr) return false;
    for (DWORD i = 0; i < signer->csCertChain; ++i) {
        const CERT_CONTEXT* cert = signer->pasCertChain[i].pCert;
        if (cert == nullptr) continue;
        const std::string_view der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        if (std::find(pinned.begin(), pinned.end(), der) != pinned.end()) return true;
    }
    return false;
}

VoidResult verify(const std::string& filePath, const std::vector<std::string>* pinned) {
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
    // Read while the check's state is still held: the chain it built for the signer.
    const bool pinnedSigner =
        status == ERROR_SUCCESS && pinned != nullptr && signerIsPinned(data.hWVTStateData, *pinned);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (status == ERROR_SUCCESS) {
        if (pinned != nullptr && !pinnedSigner) {
            return fail(fmt::format("the signer of {} is not one of the trusted signers", filePath));
        }
        return {};
    }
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

}  // namespace

VoidResult VerifyCodeSignature(const std::string& filePath) {
    return verify(filePath, nullptr);
}

VoidResult VerifyPinnedCodeSignature(const std::string& filePath, const std::string& trustedSignersPemPath) {
    auto pinned = readPinnedCertificates(trustedSignersPemPath);
    if (!pinned) return std::unexpected(pinned.error());
    return verify(filePath, &*pinned);
}

}  // namespace morvik::platform
