# SPDX-License-Identifier: Apache-2.0
morvik_add_test_suite(service_protocol_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_texts_test.cpp
  LIBS morvik_service)

# Replaces the global allocation functions: an executable of its own. It reads glibc's block sizes
# (malloc_usable_size), so it runs on Linux only.
if(NOT WIN32)
  morvik_add_test_suite(service_freed_memory_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/freed_memory_test.cpp
    LIBS morvik_service)
endif()
