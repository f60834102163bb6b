// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "morvik/error.hpp"

namespace morvik::crypto::pkcs11 {

// The environment variable that names one PKCS#11 module to sign through instead of p11-kit's proxy.
inline constexpr char kModuleVariable[] = "MORVIK_PKCS11_MODULE";

// The module to load: the setting when given, else p11-kit's proxy module, which offers every
// module registered with p11-kit (system-wide or in the user's ~/.config/pkcs11/modules).
std::string ModulePathFor(const std::string& setting);

// The files a module setting may mean, in the order they are tried: a path is itself; a bare file
// name is tried as the dynamic loader finds it, in p11-kit's module folder, and as the module that
// a p11-kit registration (~/.config/pkcs11/modules, the system's and the packages' folders) names
// with that file name ("libsofthsm2.so" is SoftHSM2's registered module).
std::vector<std::string> ModuleCandidates(const std::string& name);

// A PKCS#11 text field: fixed length, blank-padded, not terminated.
std::string PaddedText(const unsigned char* field, std::size_t size);

// What C_GetInfo says about a module.
struct ModuleInfo {
    std::string description;   // libraryDescription
    std::string manufacturer;  // manufacturerID
    std::string version;       // libraryVersion, "2.6"
};

// One loaded and initialised PKCS#11 module. Every user of the same path in this process shares one
// instance, because a module is initialised once per process: it is finalised and unloaded when the
// last user lets go.
class Module {
public:
    static Result<std::shared_ptr<Module>> Load(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    [[nodiscard]] CK_FUNCTION_LIST* Api() const { return api_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] const ModuleInfo& Info() const { return info_; }

private:
    Module(std::string path, void* handle, CK_FUNCTION_LIST* api, bool finalize, ModuleInfo info)
        : path_(std::move(path)), handle_(handle), api_(api), finalize_(finalize), info_(std::move(info)) {}

    std::string path_;
    void* handle_;
    CK_FUNCTION_LIST* api_;
    bool finalize_;  // false when someone else in the process had initialised it already
    ModuleInfo info_;
};

}  // namespace morvik::crypto::pkcs11
