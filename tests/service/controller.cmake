# SPDX-License-Identifier: Apache-2.0
# The facade's assembly, the dispatch table and the command loop without a service.
morvik_add_test_suite(service_controller_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/facade_test.cpp
  LIBS morvik_service)
