# SPDX-License-Identifier: Apache-2.0
# Handlers of the verification, certificate, key, refresh, logs, health and batch-signing commands.
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/handlers/info_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/verify_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/key_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/batch_signing.cpp
)

# Placeholder passwords: the carrier check's one character, and the password a "keyless" agent
# hands to the test provider for batches (it ignores passwords).
set(MORVIK_KEY_CHECK_PASSWORD "1" CACHE STRING "One-character password of the key-carrier check")
set(MORVIK_KEYLESS_PASSWORD "keyless" CACHE STRING "Placeholder batch password in keyless mode")
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/handlers/info_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/batch_signing.cpp
  PROPERTIES COMPILE_DEFINITIONS
    "MORVIK_KEY_CHECK_PASSWORD=\"${MORVIK_KEY_CHECK_PASSWORD}\";MORVIK_KEYLESS_PASSWORD=\"${MORVIK_KEYLESS_PASSWORD}\"")
