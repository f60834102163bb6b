// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/data_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include "wide.hpp"

namespace morvik::platform {

// DPAPI keeps the user's key (derived from the logon credentials) itself: nothing to cache here.
struct DataProtector::KeyCache {};

namespace {

// A DPAPI output buffer, wiped before it is handed back to the system.
class DpapiBlob {
public:
    DpapiBlob() = default;
    DpapiBlob(const DpapiBlob&) = delete;
    DpapiBlob& operator=(const DpapiBlob&) = delete;
    ~DpapiBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    [[nodiscard]] std::string text() const {
        return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    }
    DATA_BLOB blob{0, nullptr};
};

DATA_BLOB inputOf(std::string_view data) {
    return DATA_BLOB{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

// Binds sealed data to this use, so that another program's DPAPI data of the same user is not
// taken for a token.
constexpr std::string_view kEntropy = "morvik user data";

}  // namespace

DataProtector::DataProtector(ProtectionKeyOptions options) : options_(std::move(options)) {}
DataProtector::~DataProtector() = default;
DataProtector::DataProtector(DataProtector&&) noexcept = default;
DataProtector& DataProtector::operator=(DataProtector&&) noexcept = default;

Result<std::string> DataProtector::Protect(std::string_view plain) {
    if (plain.size() > 64 * 1024 * 1024) return fail("data too large to protect");
    DATA_BLOB in = inputOf(plain);
    DATA_BLOB entropy = inputOf(kEntropy);
    DpapiBlob out;
    if (!::CryptProtectData(&in, L"morvik", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        return fail("cannot protect data: " + win::LastErrorText());
    }
    return out.text();
}

Result<std::string> DataProtector::Unprotect(std::string_view sealed) {
    if (sealed.empty() || sealed.size() > 64 * 1024 * 1024) return fail("protected data is malformed");
    DATA_BLOB in = inputOf(sealed);
    DATA_BLOB entropy = inputOf(kEntropy);
    DpapiBlob out;
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
        return fail("cannot open protected data (not sealed by this user, or changed): " + win::LastErrorText());
    }
    return out.text();
}

// The user's DPAPI key is there whenever the user is logged on.
VoidResult DataProtector::KeyAvailable() {
    return {};
}

}  // namespace morvik::platform
