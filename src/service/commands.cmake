# Handlers of the verification, certificate, key, refresh, logs, health and batch-signing commands.
list(APPEND MORVIK_SERVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/handlers/info_handlers.cpp
)
