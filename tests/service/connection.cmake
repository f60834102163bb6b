# SPDX-License-Identifier: Apache-2.0
# WebSocket client, connection limiter and authorisation (unit level; the dev-service round trips
# are in tests/integration).
morvik_add_test_suite(service_connection_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/token_bucket_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket_proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/websocket_deadline_test.cpp
  LIBS morvik_service)
