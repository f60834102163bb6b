# SPDX-License-Identifier: Apache-2.0
# The command handlers run through the dispatch table on an assembled agent, with a scripted provider.
morvik_add_test_suite(service_commands_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/info_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signing_commands_test.cpp
  LIBS morvik_service PkgConfig::LIBZIP)
