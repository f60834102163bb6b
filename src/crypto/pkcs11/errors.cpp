// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/errors.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "morvik/crypto/utility_errors.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

// Turns PKCS#11 return values into names for messages and into CPErrors for callers. ErrorForRv
// picks one of the small error builders, most of which take a row of the utility's table, while
// the locked PIN and the timeout carry codes of their own. The provider compares StatusCode with
// what these same builders return, so a builder's key can change in one place, but the rows it
// tells apart must keep different codes.
struct Name {
    CK_RV rv;
    std::string_view text;
};

// The return values a signing can meet; the rest are printed as numbers.
constexpr std::array<Name, 41> kNames{{
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
}};

// The row is moved out of the optional. A key without a row gives code 60000, so callers get an
// error in either case.
CPError tableRow(std::string_view key) {
    auto row = LookupUtilityError(key);
    return row ? std::move(*row) : CPError{60000, "Неизвестная ошибка"};
}

}  // namespace

// A value outside the table is printed with at least eight hex digits: 0x200 becomes
// "CKR_0x00000200".
std::string RvName(CK_RV rv) {
    for (const auto& name : kNames) {
        if (name.rv == rv) return std::string(name.text);
    }
    return fmt::format("CKR_0x{:08x}", rv);
}

// CheckKey and CheckCarrier recognise a missing carrier by this row's code.
CPError CarrierMissingError() {
    return tableRow("29");
}
// CheckKey answers WrongPassword for this code.
CPError WrongPinError() {
    return tableRow("8");
}
// Built here with its own code instead of the wrong PIN's row, so CheckKey can tell a locked PIN
// from a mistyped one.
CPError PinLockedError() {
    return CPError{kPinLockedCode, "ПИН-код носителя личных ключей заблокирован."};
}
CPError KeyMissingError() {
    return tableRow("7");
}
// CheckKey turns this code into NotChecked, so that a batch stops instead of asking the reader
// again.
CPError CancelledError() {
    return tableRow("24");
}
// No return value leads here through ErrorForRv; a caller that has waited too long has to ask for
// it directly.
CPError TimeoutError() {
    return CPError{kTokenTimeoutCode, "Носитель личных ключей не ответил вовремя."};
}
CPError LibraryError() {
    return tableRow("35");
}

// Meant for failures only: CKR_OK has no case and would come out as LibraryError. Several values
// share one answer, so CKR_DEVICE_REMOVED gives row "29", while CKR_DEVICE_ERROR falls to the
// default, row "35".
CPError ErrorForRv(CK_RV rv) {
    switch (rv) {
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_DEVICE_REMOVED:
        case CKR_SLOT_ID_INVALID:
        case CKR_TOKEN_NOT_RECOGNIZED:
            return CarrierMissingError();
        // A PIN of the wrong length or with characters the token does not accept counts as a wrong
        // PIN, the same as one the token compared and refused.
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            return WrongPinError();
        case CKR_PIN_LOCKED:
            return PinLockedError();
        case CKR_FUNCTION_CANCELED:
        case CKR_CANCEL:
            return CancelledError();
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OBJECT_HANDLE_INVALID:
            return KeyMissingError();
        default:
            return LibraryError();
    }
}

// Gives for example "C_Login: CKR_PIN_LOCKED"; the function name is the caller's text, taken as it
// is.
std::string DescribeRv(std::string_view function, CK_RV rv) {
    return fmt::format("{}: {}", function, RvName(rv));
}

}  // namespace morvik::crypto::pkcs11
