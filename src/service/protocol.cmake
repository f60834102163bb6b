# SPDX-License-Identifier: Apache-2.0
# Protocol records, their JSON forms and the fixed texts of the service protocol.
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/protocol/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol/agent_time.cpp
)
