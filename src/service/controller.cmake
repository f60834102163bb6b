# SPDX-License-Identifier: Apache-2.0
# Facade, connection controller, command loop, dispatch table and command handlers.
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/facade/facade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller/command_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller/answer_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller/task_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller/missing_utility_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/dispatch_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/connection_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers/signing.cpp
)
