// SPDX-License-Identifier: Apache-2.0
// A PKCS#11 module for the tests that forwards to SoftHSM2 and plays the parts of a card reader that
// SoftHSM2 cannot: a token pulled out, a PIN pad, a key that wants a login before each signature and
// a PIN that locks after wrong attempts. Flag files in $MORVIK_TEST_READER_DIR switch them, read
// at each call, so that a test changes the reader while the module stays loaded:
//   removed               the token is out: absent from the slot list, sessions fail as removed
//   pinpad                the reader has a PIN pad; the file holds the PIN "typed" on it and,
//                         on a second line, how many milliseconds the typing takes
//   always-authenticate   every private key wants a context-specific login with the PIN in the file
//   lock-after            the number of wrong PINs after which the PIN locks (writes "locked"); the
//                         token info then carries the PIN flags of a real card (count low after a
//                         wrong PIN, final try when one is left, locked)
//   wrong-pins            the wrong PINs since the last right one (kept by the reader, here so that
//                         it outlives neither a test nor a process)
//   locked                the PIN is locked
//   pad-cancelled         the person presses cancel on the reader at each login
//   hang-sign             C_Sign waits until the file is removed
//   crash-sign            C_Sign crashes the process
//   hang-initialize       C_Initialize waits until the file is removed
// $MORVIK_TEST_READER_TARGET names the module forwarded to (SoftHSM2 by default).

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST target;
CK_FUNCTION_LIST reader;
std::atomic<int> openSessions{0};
std::atomic<int> userLogins{0};
std::mutex signLock;
bool contextLoginPending = false;

std::filesystem::path flag(const char* name) {
    const char* dir = std::getenv("MORVIK_TEST_READER_DIR");
    return std::filesystem::path(dir ? dir : ".") / name;
}

bool has(const char* name) {
    return std::filesystem::exists(flag(name));
}

std::optional<std::string> line(const char* name, int index = 0) {
    std::ifstream in(flag(name));
    if (!in) return std::nullopt;
    std::string text;
    for (int i = 0; i <= index; ++i) {
        if (!std::getline(in, text)) return std::nullopt;
    }
    return text;
}

bool samePin(CK_UTF8CHAR_PTR pin, CK_ULONG size, const std::string& expected) {
    return pin != nullptr && size == expected.size() && std::memcmp(pin, expected.data(), size) == 0;
}

CK_RV initialize(CK_VOID_PTR args) {
    while (has("hang-initialize")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return target.C_Initialize(args);
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    if (tokenPresent && has("removed")) {
        *count = 0;
        return CKR_OK;
    }
    return target.C_GetSlotList(tokenPresent, slots, count);
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    CK_RV rv = target.C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && has("removed")) info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

int wrongPins() {
    return std::atoi(line("wrong-pins").value_or("0").c_str());
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (has("removed")) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = target.C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    if (has("pinpad")) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (has("locked")) info->flags |= CKF_USER_PIN_LOCKED;
    if (const auto limit = line("lock-after"); limit && !has("locked")) {
        const int wrong = wrongPins();
        if (wrong > 0) info->flags |= CKF_USER_PIN_COUNT_LOW;
        if (wrong + 1 >= std::atoi(limit->c_str())) info->flags |= CKF_USER_PIN_FINAL_TRY;
    }
    return rv;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    if (has("removed")) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = target.C_OpenSession(slot, flags, app, notify, session);
    if (rv == CKR_OK) ++openSessions;
    return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
    CK_RV rv = target.C_CloseSession(session);
    if (rv == CKR_OK) --openSessions;
    return rv;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
    if (has("removed")) return CKR_DEVICE_REMOVED;
    if (user == CKU_CONTEXT_SPECIFIC && has("always-authenticate")) {
        const auto expected = line("always-authenticate").value_or("");
        const bool typedOnPad = pin == nullptr && has("pinpad");
        if (!typedOnPad && !samePin(pin, size, expected)) return CKR_PIN_INCORRECT;
        std::lock_guard lock(signLock);
        contextLoginPending = false;
        return CKR_OK;
    }
    if (user != CKU_USER) return target.C_Login(session, user, pin, size);
    ++userLogins;
    if (has("locked")) return CKR_PIN_LOCKED;
    if (has("pad-cancelled")) return CKR_FUNCTION_CANCELED;  // the person pressed cancel on the reader
    std::string padPin;
    if (has("pinpad")) {
        if (pin != nullptr) return CKR_ARGUMENTS_BAD;  // the PIN is typed on the reader only
        padPin = line("pinpad").value_or("");
        const int typing = std::atoi(line("pinpad", 1).value_or("0").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(typing));
        pin = reinterpret_cast<CK_UTF8CHAR_PTR>(padPin.data());
        size = padPin.size();
    }
    CK_RV rv = target.C_Login(session, user, pin, size);
    if (rv == CKR_PIN_INCORRECT) {
        const int wrong = wrongPins() + 1;
        std::ofstream(flag("wrong-pins")) << wrong << "\n";
        if (const auto limit = line("lock-after"); limit && wrong >= std::atoi(limit->c_str())) {
            std::ofstream(flag("locked")) << "locked\n";
        }
    } else if (rv == CKR_OK) {
        std::filesystem::remove(flag("wrong-pins"));
    }
    return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    if (has("removed")) return CKR_DEVICE_REMOVED;
    CK_RV rv = target.C_GetAttributeValue(session, object, attributes, count);
    if (rv != CKR_OK || !has("always-authenticate")) return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_ALWAYS_AUTHENTICATE && attributes[i].pValue != nullptr &&
            attributes[i].ulValueLen == sizeof(CK_BBOOL)) {
            *static_cast<CK_BBOOL*>(attributes[i].pValue) = CK_TRUE;
        }
    }
    return rv;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (has("removed")) return CKR_DEVICE_REMOVED;
    return target.C_FindObjectsInit(session, attributes, count);
}

CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (has("removed")) return CKR_DEVICE_REMOVED;
    CK_RV rv = target.C_SignInit(session, mechanism, key);
    std::lock_guard lock(signLock);
    contextLoginPending = rv == CKR_OK && has("always-authenticate");
    return rv;
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR signature, CK_ULONG_PTR length) {
    if (has("removed")) return CKR_DEVICE_REMOVED;
    {
        std::lock_guard lock(signLock);
        if (contextLoginPending && signature != nullptr) return CKR_USER_NOT_LOGGED_IN;
    }
    if (signature != nullptr) {
        if (has("crash-sign")) std::abort();
        while (has("hang-sign")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return target.C_Sign(session, data, size, signature, length);
}

bool loadTarget() {
    const char* path = std::getenv("MORVIK_TEST_READER_TARGET");
    void* handle = ::dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) return false;
    target = *list;
    reader = *list;
    reader.C_Initialize = initialize;
    reader.C_GetSlotList = getSlotList;
    reader.C_GetSlotInfo = getSlotInfo;
    reader.C_GetTokenInfo = getTokenInfo;
    reader.C_OpenSession = openSession;
    reader.C_CloseSession = closeSession;
    reader.C_Login = login;
    reader.C_GetAttributeValue = getAttributeValue;
    reader.C_FindObjectsInit = findObjectsInit;
    reader.C_SignInit = signInit;
    reader.C_Sign = sign;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static const bool loaded = loadTarget();
    if (!loaded) return CKR_GENERAL_ERROR;
    *list = &reader;
    return CKR_OK;
}

// For the tests: sessions open now, and user logins tried since the module was loaded.
__attribute__((visibility("default"))) int morvik_test_reader_open_sessions() {
    return openSessions.load();
}
__attribute__((visibility("default"))) int morvik_test_reader_user_logins() {
    return userLogins.load();
}

}  // extern "C"
