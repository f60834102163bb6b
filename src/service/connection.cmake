# SPDX-License-Identifier: Apache-2.0
# WebSocket client, connection limiter and authorisation. The client's transport is Beast and
# OpenSSL on Linux, WinHTTP on Windows (which links winhttp and needs src/platform/windows).
if(WIN32)
  set(_websocket_transport ${CMAKE_CURRENT_LIST_DIR}/connection/websocket_winhttp.cpp)
else()
  set(_websocket_transport ${CMAKE_CURRENT_LIST_DIR}/connection/websocket.cpp)
endif()
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection/websocket_support.cpp
  ${_websocket_transport}
  ${CMAKE_CURRENT_LIST_DIR}/connection/token_bucket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection/auth.cpp
)
