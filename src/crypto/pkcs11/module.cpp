// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "morvik/core/log.hpp"
#include "morvik/crypto/pkcs11/errors.hpp"

#ifndef MORVIK_P11KIT_PROXY
#define MORVIK_P11KIT_PROXY "p11-kit-proxy.so"
#endif

namespace morvik::crypto::pkcs11 {
namespace {

std::mutex registryLock;
std::map<std::string, std::weak_ptr<Module>>& registry() {
    static std::map<std::string, std::weak_ptr<Module>> modules;
    return modules;
}

}  // namespace

std::string ModulePathFor(const std::string& setting) {
    return setting.empty() ? std::string(MORVIK_P11KIT_PROXY) : setting;
}

std::string PaddedText(const unsigned char* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    const auto end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

Result<std::shared_ptr<Module>> Module::Load(const std::string& path) {
    std::lock_guard lock(registryLock);
    auto& modules = registry();
    if (auto it = modules.find(path); it != modules.end()) {
        if (auto alive = it->second.lock()) return alive;
    }

    // Said before the module's own code runs, so that a module that hangs or crashes is named.
    log::info("loading PKCS#11 module", path);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return fail(fmt::format("cannot load PKCS#11 module {}: {}", path, why ? why : "unknown error"));
    }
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
        finalize = false;
    } else if (rv != CKR_OK) {
        return closeOnError(fmt::format("{}: {}", path, DescribeRv("C_Initialize", rv)));
    }

    ModuleInfo info;
    CK_INFO raw{};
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

Module::~Module() {
    // Not while another user loads the same module anew.
    std::lock_guard lock(registryLock);
    if (finalize_) {
        if (CK_RV rv = api_->C_Finalize(nullptr); rv != CKR_OK) log::warning(path_, DescribeRv("C_Finalize", rv));
    }
    ::dlclose(handle_);
}

}  // namespace morvik::crypto::pkcs11
