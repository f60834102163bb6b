// SPDX-License-Identifier: Apache-2.0
#pragma once

// The key check that batch signing runs on its first document before it signs: one trial
// signature with the typed password answers both "is the key carrier there" and "is the password
// right", so a carrier that counts wrong attempts is tried once per typed password.

#include <stop_token>
#include <string>
#include <string_view>

#include "morvik/core/files.hpp"
#include "morvik/crypto/provider.hpp"

namespace morvik::service {

// A check that cannot be set up (unknown certificate, no temporary file) answers NotChecked with
// the reason. When cancel fires the check ends as NotChecked.
crypto::KeyCheck checkKey(std::stop_token cancel, crypto::CryptoProvider& provider, const core::FilePathes& paths,
                          std::string_view document, const std::string& certId, const std::string& password);

}  // namespace morvik::service
