// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "morvik/core/error.hpp"
#include "morvik/core/http_download.hpp"

namespace morvik::core {

// Where a running update is.
enum class UpdateStage { downloading, checking, running };

struct UpdateOptions {
    // PEM file of the certificates trusted to sign installers.
    std::string trustedSignersPem;
    // Folder of the agent's temporary files, where the installer and its signature are downloaded
    // under fresh names of their own.
    std::string downloadDir;
    // Each download: only a 2xx answer is taken, a stalled or endless one ends with an error.
    HttpLimits download{.overall = std::chrono::minutes(15), .stall = std::chrono::seconds(60), .successOnly = true};
    // Told as the update moves on (from the updating task).
    std::function<void(UpdateStage)> onStage;
};

// Trusted signers: $MORVIK_UPDATE_SIGNERS when set, else the build setting (on Windows
// update-signers.pem beside the program, which the installer puts there); the system's temporary
// folder (the agent passes its own temporary folder instead).
UpdateOptions DefaultUpdateOptions();

// Local file name of a download: the last element of the URL text (trailing slashes dropped;
// "" gives ".", slashes only give "/"); a query stays part of the name.
std::string UpdateFileName(std::string_view url);

// Address of the detached signature published beside an installer: ".p7s" after the path.
std::string SignatureUrl(const std::string& url);

// Downloads the installer and its signature into new files of the temporary folder, checks the
// signature against the trusted signers, then runs the installer from there without arguments and
// waits for it; success means the installer ended with status 0. No existing file is touched. Every failure removes what was downloaded; a file that
// fails the check is never run.
// On Windows the signature is the one embedded in the installer, whose signer must be one of the
// trusted signers, and the installer replaces this program's files: it is started silently ("/S")
// outside this program's job and not waited for; success means it was started, and the agent ends.
VoidResult UpdateAgent(const std::string& url, const UpdateOptions& options = DefaultUpdateOptions());

}  // namespace morvik::core
