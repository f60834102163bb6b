// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

#include "morvik/crypto/provider_error.hpp"

namespace morvik::crypto::pkcs11 {

// "CKR_PIN_INCORRECT"; "CKR_0x000000a0"-style for a value without a name here.
std::string RvName(CK_RV rv);

// The code a locked PIN answers with. The utility's table has no row for it, and the user must see
// that retyping will not help, so it gets a code of its own next to the table's.
inline constexpr std::int32_t kPinLockedCode = kLockedPasswordCode;

// The code of a token that did not answer within the time limit (a module or reader that hangs):
// not the user's cancel (60024), and retrying at once will not help either.
inline constexpr std::int32_t kTokenTimeoutCode = 60037;

// The provider errors a token signing ends with, in the utility's terms where it has one.
CPError CarrierMissingError();  // 60029
CPError WrongPinError();        // 60008
CPError PinLockedError();       // 60036
CPError KeyMissingError();      // 60007
CPError CancelledError();       // 60024
CPError TimeoutError();         // 60037
CPError LibraryError();         // 60035

// What a failed call means to the user. A token that went away (CKR_TOKEN_NOT_PRESENT,
// CKR_DEVICE_REMOVED, a vanished slot) is the missing carrier; a refused PIN is the wrong password;
// a locked one is its own error; everything else is the library's internal error.
CPError ErrorForRv(CK_RV rv);

// The line a log gets for a failed call: "C_Login: CKR_PIN_INCORRECT".
std::string DescribeRv(std::string_view function, CK_RV rv);

}  // namespace morvik::crypto::pkcs11
