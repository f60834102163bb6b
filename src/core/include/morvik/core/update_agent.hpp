#pragma once

#include <string>
#include <string_view>

#include "morvik/core/error.hpp"

namespace morvik::core {

struct UpdateOptions {
    // PEM file of the certificates trusted to sign installers.
    std::string trustedSignersPem;
    // Folder the installer is saved into (the process's working folder by default).
    std::string downloadDir = ".";
};

// Trusted signers: $MORVIK_UPDATE_SIGNERS when set, else the build setting.
UpdateOptions DefaultUpdateOptions();

// Local file name of a download: the last element of the URL text (trailing slashes dropped;
// "" gives ".", slashes only give "/"); a query stays part of the name.
std::string UpdateFileName(std::string_view url);

// Address of the detached signature published beside an installer: ".p7s" after the path.
std::string SignatureUrl(const std::string& url);

// Downloads the installer and its signature, checks the signature against the trusted signers,
// then runs the installer without arguments and waits for it. A file that fails the check is
// deleted and never run.
VoidResult UpdateAgent(const std::string& url, const UpdateOptions& options = DefaultUpdateOptions());

}  // namespace morvik::core
