morvik_add_test_suite(service_protocol_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_texts_test.cpp
  LIBS morvik_service)
