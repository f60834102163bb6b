// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/winhttp_support.hpp"

#include <climits>

#include <fmt/format.h>

#include "wide.hpp"

namespace morvik::core::winhttp {

std::string ErrorText(DWORD code) {
    // Stays null for a code the switch does not list, which then gets the general Windows text. A
    // listed code keeps its number: 12002 gives "the operation timed out (error 12002)".
    const char* text = nullptr;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: text = "the operation timed out"; break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "the server name could not be resolved"; break;
        case ERROR_WINHTTP_CANNOT_CONNECT: text = "cannot connect to the server"; break;
        case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection with the server was reset"; break;
        case ERROR_WINHTTP_OPERATION_CANCELLED: text = "the operation was cancelled"; break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "the server's response could not be parsed"; break;
        case ERROR_WINHTTP_INVALID_URL: text = "the URL is invalid"; break;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "the URL's scheme is not supported"; break;
        case ERROR_WINHTTP_REDIRECT_FAILED: text = "a redirect could not be followed"; break;
        case ERROR_WINHTTP_SECURE_FAILURE: text = "tls: the server's certificate is not valid"; break;
        case ERROR_WINHTTP_SECURE_INVALID_CA: text = "tls: the server's certificate is signed by an unknown authority"; break;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: text = "tls: the server's certificate is for another name"; break;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: text = "tls: the server's certificate has expired or is not yet valid"; break;
        case ERROR_WINHTTP_SECURE_INVALID_CERT: text = "tls: the server's certificate is invalid"; break;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: text = "tls: the secure channel failed"; break;
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: text = "tls: the server asks for a client certificate"; break;
        case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR: text = "the system proxy could not be found"; break;
        case WSAETIMEDOUT: text = "the operation timed out"; break;
        case WSAECONNREFUSED: text = "the server refused the connection"; break;
        case WSAECONNRESET: text = "the connection with the server was reset"; break;
        default: break;
    }
    if (text != nullptr) return fmt::format("{} (error {})", text, code);
    return platform::win::ErrorText(code);
}

bool IsTimeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

Result<Url> ParseUrl(const std::string& url) {
    const std::wstring wide = platform::win::Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into the string it was
    // given. The parts are not null-terminated and last only as long as wide, so they are copied
    // into out by length.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        return fail(fmt::format("malformed URL {}: {}", url, ErrorText(::GetLastError())));
    }
    Url out;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
        out.secure = true;
    } else if (parts.nScheme != INTERNET_SCHEME_HTTP) {
        return fail("unsupported scheme in URL " + url);
    }
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    // An IPv6 host loses its brackets: [::1] becomes ::1. The test for an empty host comes
    // afterwards because [] ends up empty as well.
    if (out.host.size() >= 2 && out.host.front() == L'[' && out.host.back() == L']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    if (out.host.empty()) return fail("no host in URL " + url);
    out.port = parts.nPort;
    out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) out.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // With an empty path and the extra info ?x=1 the text is ?x=1 and becomes /?x=1, since a
    // request target starts with a slash.
    if (out.pathAndQuery.empty() || out.pathAndQuery.front() != L'/') out.pathAndQuery.insert(0, L"/");
    out.hostUtf8 = platform::win::Narrow(out.host);
    out.portText = std::to_string(out.port);
    return out;
}

void UseModernTls(HINTERNET session) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // The mask replaces the session's set of protocols. A system that does not know one of the
    // flags refuses the whole call, hence the second try.
    if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems that know no TLS 1.3
        ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
}

int TimeoutMs(std::chrono::milliseconds left) {
    // WinHTTP reads a timeout of 0 as no limit, so a budget that is used up, or negative, becomes
    // 1 ms. The upper bound keeps the cast from overflowing.
    if (left.count() < 1) return 1;
    if (left.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

}  // namespace morvik::core::winhttp
