# Build helpers shared by every module.

add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wnon-virtual-dtor -Woverloaded-virtual)
if(VESK_WERROR)
  target_compile_options(vesk_warnings INTERFACE -Werror)
endif()

if(VESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VESK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds every immediate subfolder of DIR (and of DIR/*/ for two-level groups such as
# daemon/foundation) that has a CMakeLists.txt.
function(vesk_add_subdirectories dir)
  set(base ${PROJECT_SOURCE_DIR}/${dir})
  if(NOT EXISTS ${base})
    return()
  endif()
  if(EXISTS ${base}/CMakeLists.txt)
    add_subdirectory(${base} ${PROJECT_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${base}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${child})
      add_subdirectory(${child} ${PROJECT_BINARY_DIR}/${rel})
    endif()
  endforeach()
endfunction()

# vesk_module(NAME [DEPS libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...]
#             [EXTRA_SOURCES files...] [NO_TESTS])
#
# One static library from the folder's *.cpp files (and sim/*.cpp for a facility's
# simulation), headers included as "platform/dispatch/queue.h" from the repository
# root. Its tests are tests/*.cpp, one GoogleTest executable NAME_tests.
function(vesk_module name)
  cmake_parse_arguments(A "NO_TESTS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sim/*.cpp)
  list(APPEND sources ${A_EXTRA_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads
                                  PRIVATE ${A_PRIVATE_DEPS} vesk_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()

  if(VESK_BUILD_TESTS AND NOT A_NO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS}
                            GTest::gmock GTest::gtest vesk_warnings)
      # A module may bring its own main (tests/main.cpp); otherwise use gtest's.
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/main.cpp)
        target_link_libraries(${name}_tests PRIVATE GTest::gtest_main)
      endif()
      # The label names the program, so a stage can run some programs only.
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 300 LABELS ${name}_tests)
    endif()
  endif()
endfunction()

if(VESK_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vesk_fuzz_target(NAME SOURCES files... DEPS libs...): a libFuzzer program.
function(vesk_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vesk_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VESK_FUZZ_TARGETS ${name})
endfunction()

# vesk_benchmark(NAME SOURCES files... DEPS libs...): a Google Benchmark program.
function(vesk_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark vesk_warnings)
endfunction()
