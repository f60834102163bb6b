# SPDX-License-Identifier: Apache-2.0
# The command handlers run through the dispatch table on an assembled agent, with a scripted provider.
morvik_add_test_suite(service_commands_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/info_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signing_commands_test.cpp
  LIBS morvik_service PkgConfig::LIBZIP)
# The batch handler's window hook is set where the table is built; a case builds its own row.
target_include_directories(service_commands_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/service/handlers)
