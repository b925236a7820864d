# Wire compatibility of the hand-written records with the protobuf library: the same
# records described in tests/wire/records.proto, compiled by protoc (test-only).
if(NOT VESK_BUILD_TESTS OR NOT Protobuf_FOUND)
  return()
endif()

set(_vesk_wire_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/wire)

# Generated code builds without our warning flags: it is not ours to fix.
add_library(vesk_records_wire_proto STATIC ${_vesk_wire_dir}/records.proto)
protobuf_generate(TARGET vesk_records_wire_proto LANGUAGE cpp APPEND_PATH
                  PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/wire)
target_include_directories(vesk_records_wire_proto PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/wire)
target_link_libraries(vesk_records_wire_proto PUBLIC protobuf::libprotobuf)

add_executable(vesk_records_wirecompat_tests ${_vesk_wire_dir}/wirecompat_test.cpp)
target_link_libraries(vesk_records_wirecompat_tests PRIVATE
  vesk_daemon_records vesk_records_wire_proto protobuf::libprotobuf
  GTest::gtest GTest::gtest_main vesk_warnings)
gtest_discover_tests(vesk_records_wirecompat_tests DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300)
