# WebSocket client, connection limiter and authorisation.
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection/websocket_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection/websocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection/token_bucket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection/auth.cpp
)
