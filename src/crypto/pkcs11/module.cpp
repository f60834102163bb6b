// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>
#include <mutex>

#include <fmt/format.h>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"

#ifndef MORVIK_P11KIT_PROXY
// Finds, loads and initialises PKCS#11 libraries and shares one live Module per requested path.
// Module::Load looks in the registry first, then tries the candidates with dlopen, fetches the
// function list and calls C_Initialize before using the module. The registry holds weak pointers,
// so the release of the last shared_ptr runs the destructor, which finalises and unloads the
// library. Loading and unloading take the same lock and so cannot overlap. The build can override
// the default names and folders below.
#define MORVIK_P11KIT_PROXY "p11-kit-proxy.so"
#endif
#ifndef MORVIK_P11KIT_MODULE_PATH
#define MORVIK_P11KIT_MODULE_PATH "/usr/lib/pkcs11"
#endif
#ifndef MORVIK_P11KIT_MODULE_CONFIGS
#define MORVIK_P11KIT_MODULE_CONFIGS "/usr/share/p11-kit/modules"
#endif
#ifndef MORVIK_P11KIT_SYSTEM_CONFIGS
#define MORVIK_P11KIT_SYSTEM_CONFIGS "/etc/pkcs11/modules"
#endif

namespace morvik::crypto::pkcs11 {
namespace {

// Held for the whole of a load or unload, not just for the map access. It is not recursive:
// releasing the last reference to a Module while holding it would deadlock in the destructor.
std::mutex registryLock;
// The key is the path as given to Load, not the file found for it. Expired entries stay until the
// same path is loaded again and overwrites them.
std::map<std::string, std::weak_ptr<Module>>& registry() {
    static std::map<std::string, std::weak_ptr<Module>> modules;
    return modules;
}

// The "module:" value of a p11-kit module registration, or nothing.
std::optional<std::string> registeredModule(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // Blanks are removed from the key, so "module :" matches too. A commented line such as
        // "#module: x" has the key "#module" and is passed over.
        std::erase_if(key, [](unsigned char c) { return std::isspace(c) != 0; });
        if (key != "module") continue;
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        // A carriage return is trimmed at the end, where a file with CRLF line ends leaves one.
        const auto last = value.find_last_not_of(" \t\r");
        if (first == std::string::npos) return std::nullopt;
        return value.substr(first, last - first + 1);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> ModuleCandidates(const std::string& name) {
    // A name with a slash is a path and is tried alone, without any search.
    if (name.find('/') != std::string::npos) return {name};
    // First as the dynamic loader finds it, then in p11-kit's module folder, then as a module that
    // p11-kit has registered (for the user, the system, or a package) under this file name.
    std::vector<std::string> candidates{name, std::string(MORVIK_P11KIT_MODULE_PATH) + "/" + name};
    std::vector<std::filesystem::path> folders;
    // The user's folder comes first, so the user's own registrations are tried before those of the
    // system and of packages.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folders.emplace_back(std::filesystem::path(home) / ".config/pkcs11/modules");
    }
    folders.emplace_back(MORVIK_P11KIT_SYSTEM_CONFIGS);
    folders.emplace_back(MORVIK_P11KIT_MODULE_CONFIGS);
    for (const auto& folder : folders) {
        // With an error code, a missing folder gives an empty loop instead of an exception.
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().extension() == ".module") files.push_back(entry.path());
        }
        // Directory order is unspecified; sorting gives the same candidate order on each run.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto module = registeredModule(file);
            // Only the file name is compared, so a registration of "/opt/x/token.so" answers a
            // request for "token.so".
            if (!module || std::filesystem::path(*module).filename() != name) continue;
            // A bare name is taken from p11-kit's module folder. That is already the second
            // candidate, which is why duplicates are dropped below.
            const std::string path = module->find('/') == std::string::npos
                                         ? std::string(MORVIK_P11KIT_MODULE_PATH) + "/" + *module
                                         : *module;
            if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) candidates.push_back(path);
        }
    }
    return candidates;
}

// An empty setting selects p11-kit's proxy, which presents the modules registered with p11-kit as
// one.
std::string ModulePathFor(const std::string& setting) {
    return setting.empty() ? std::string(MORVIK_P11KIT_PROXY) : setting;
}

// PKCS#11 text fields have a fixed size, are padded with blanks and have no terminating zero, so
// the size must be passed. The eight bytes "Token   " give "Token"; a field of blanks gives an
// empty text.
std::string PaddedText(const unsigned char* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    const auto end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

Result<std::shared_ptr<Module>> Module::Load(const std::string& path) {
    std::lock_guard lock(registryLock);
    auto& modules = registry();
    // An entry whose Module is gone falls through to a new load.
    if (auto it = modules.find(path); it != modules.end()) {
        if (auto alive = it->second.lock()) return alive;
    }

    // Said before the module's own code runs, so that a module that hangs or crashes is named.
    log::info("loading PKCS#11 module", path);
    void* handle = nullptr;
    std::string loadError;
    for (const auto& candidate : ModuleCandidates(path)) {
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL
        // keeps the module's symbols out of the lookup for other libraries.
        handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            if (candidate != path) log::info("PKCS#11 module", path, "found as", candidate);
            break;
        }
        const char* error = ::dlerror();
        // The first error is kept because it concerns the name the caller gave; later ones concern
        // the fallback places.
        if (loadError.empty()) loadError = error ? error : "unknown error";
    }
    if (handle == nullptr) return fail(fmt::format("cannot load PKCS#11 module {}: {}", path, loadError));
    // Serves the failures up to C_Initialize. Afterwards the Module owns the handle and its
    // destructor closes it.
    auto closeOnError = [handle](std::string why) {
        ::dlclose(handle);
        return fail(std::move(why));
    };
    auto* getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) return closeOnError(path + " is not a PKCS#11 module: no C_GetFunctionList");
    CK_FUNCTION_LIST* api = nullptr;
    if (CK_RV rv = getFunctionList(&api); rv != CKR_OK || api == nullptr) {
        return closeOnError(fmt::format("{}: {}", path, DescribeRv("C_GetFunctionList", rv)));
    }

    // Our own threads call the module, so it must lock with the system's primitives.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    bool finalize = true;
    if (CK_RV rv = api->C_Initialize(&args); rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Other code in the process initialised the library, so this Module must not finalise it
        // under that user.
        finalize = false;
    } else if (rv != CKR_OK) {
        return closeOnError(fmt::format("{}: {}", path, DescribeRv("C_Initialize", rv)));
    }

    ModuleInfo info;
    CK_INFO raw{};
    // A failure here is only a warning: the module stays usable, with empty description and
    // version.
    if (CK_RV rv = api->C_GetInfo(&raw); rv == CKR_OK) {
        info.description = PaddedText(raw.libraryDescription, sizeof raw.libraryDescription);
        info.manufacturer = PaddedText(raw.manufacturerID, sizeof raw.manufacturerID);
        info.version = fmt::format("{}.{}", raw.libraryVersion.major, raw.libraryVersion.minor);
    } else {
        log::warning(path, DescribeRv("C_GetInfo", rv));
    }

    std::shared_ptr<Module> module(new Module(path, handle, api, finalize, std::move(info)));
    modules[path] = module;
    log::info("PKCS#11 module loaded:", path, "-", module->info_.description, module->info_.version);
    return module;
}

// C_Finalize must come before dlclose, because api_ points into the library. The registry's weak
// pointer has expired by now, so a Load waiting for the lock loads the library again.
Module::~Module() {
    // Not while another user loads the same module anew.
    std::lock_guard lock(registryLock);
    if (finalize_) {
        if (CK_RV rv = api_->C_Finalize(nullptr); rv != CKR_OK) log::warning(path_, DescribeRv("C_Finalize", rv));
    }
    ::dlclose(handle_);
}

}  // namespace morvik::crypto::pkcs11
