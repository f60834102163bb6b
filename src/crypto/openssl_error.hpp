// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <openssl/err.h>

namespace morvik::crypto {

// The oldest error on this thread's OpenSSL error queue as text, with the queue cleared after it.
inline std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace morvik::crypto
