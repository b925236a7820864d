# Build helpers shared by every module.

include(GNUInstallDirs)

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

# The platform layer is built twice over the same objects: one static library per
# module, which the daemon links, and the shared library vesk_platform
# (libveskplatform.so) made of every platform module but the test support, which the
# loadable deliverables and their hosts link, so that a loaded plug-in talks to its
# host's services. Platform objects are therefore position-independent.

# Shared libraries are linked with --no-undefined, so that nothing is left for the loading
# program to supply, except in sanitized builds: the sanitizer runtime is linked into
# executables only and a sanitized library leaves its symbols open. A sanitizer counts
# however it is switched on (an option of ours, compile flags, directory options).
function(vesk_link_shared_library_closed target)
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(link_options DIRECTORY ${PROJECT_SOURCE_DIR} LINK_OPTIONS)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS} ${options} ${link_options}")
  if(VESK_SANITIZE OR VESK_BUILD_FUZZ OR flags MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VESK_LINKER_PACKS_RELOCATIONS)

# The daemon's C++ runtime is linked into its image: the shared one costs a library's
# loading and relocation at every start and keeps all its touched pages mapped, where a
# static copy brings only what the program uses. Not in sanitized builds, whose runtime
# replaces the allocation operators that a static copy would shadow.
function(vesk_link_cxx_runtime_statically target)
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(link_options DIRECTORY ${PROJECT_SOURCE_DIR} LINK_OPTIONS)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${options} ${link_options}")
  if(VESK_SANITIZE OR VESK_TSAN OR VESK_BUILD_FUZZ OR flags MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  # What the static runtime brings and the program never calls is dropped, and the
  # loader's relocation table, read whole at every start, is packed (where the linker
  # can): the position-independent image's relative relocations as bitmaps.
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-O1)
  if(VESK_LINKER_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  # The C library's functions are bound once, by the loader, rather than at each one's
  # first call: a start calls most of them anyway, from a dozen new threads at once, and
  # binding them as they come costs more than the loader's one pass. The C library stays
  # shared: the daemon loads the crypto and transfer libraries with dlopen.
  target_link_options(${target} PRIVATE -Wl,-z,now)
endfunction()

# Maps platform module names in the list VAR to the shared platform library (and the test
# support to its twin that links it), dropping repeats.
function(vesk_map_to_shared_platform var)
  set(mapped)
  foreach(dep ${${var}})
    if(dep STREQUAL "vesk_platform_testing")
      list(APPEND mapped vesk_platform_testing_shared)
    elseif(dep MATCHES "^vesk_platform_")
      list(APPEND mapped vesk_platform)
    else()
      list(APPEND mapped ${dep})
    endif()
  endforeach()
  if(mapped)
    list(REMOVE_DUPLICATES mapped)
  endif()
  set(${var} ${mapped} PARENT_SCOPE)
endfunction()

# Runs once the whole tree is read: the shared platform library from the objects of the
# platform modules, with every outside library they link.
function(vesk_make_shared_platform)
  get_property(modules GLOBAL PROPERTY VESK_PLATFORM_MODULES)
  get_property(external GLOBAL PROPERTY VESK_PLATFORM_EXTERNAL_DEPS)
  if(external)
    list(REMOVE_DUPLICATES external)
  endif()
  add_library(vesk_platform SHARED)
  foreach(module ${modules})
    target_sources(vesk_platform PRIVATE $<TARGET_OBJECTS:${module}>)
  endforeach()
  target_include_directories(vesk_platform PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vesk_platform PUBLIC ${external} Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(vesk_platform PROPERTIES OUTPUT_NAME veskplatform
                        INSTALL_RPATH "$ORIGIN")
  vesk_link_shared_library_closed(vesk_platform)
  install(TARGETS vesk_platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET vesk_platform_testing)
    add_library(vesk_platform_testing_shared STATIC $<TARGET_OBJECTS:vesk_platform_testing>)
    target_link_libraries(vesk_platform_testing_shared PUBLIC vesk_platform)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vesk_make_shared_platform)

# vesk_module(NAME [DEPS libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...]
#             [EXTRA_SOURCES files...] [NO_TESTS] [SHARED_PLATFORM])
#
# One static library from the folder's *.cpp files (and sim/*.cpp for a facility's
# simulation), headers included as "platform/dispatch/queue.h" from the repository
# root. Its tests are tests/*.cpp, one GoogleTest executable NAME_tests.
# SHARED_PLATFORM (the deliverables that a host loads): the module and its tests link the
# shared platform library in place of the platform modules named.
function(vesk_module name)
  cmake_parse_arguments(A "NO_TESTS;SHARED_PLATFORM" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  if(A_SHARED_PLATFORM)
    vesk_map_to_shared_platform(A_DEPS)
    vesk_map_to_shared_platform(A_PRIVATE_DEPS)
    vesk_map_to_shared_platform(A_TEST_DEPS)
  endif()
  set(in_shared_platform FALSE)
  if(name MATCHES "^vesk_platform_" AND NOT name STREQUAL "vesk_platform_testing")
    set(in_shared_platform TRUE)
    foreach(dep ${A_DEPS} ${A_PRIVATE_DEPS})
      if(NOT dep MATCHES "^vesk_platform_")
        set_property(GLOBAL APPEND PROPERTY VESK_PLATFORM_EXTERNAL_DEPS ${dep})
      endif()
    endforeach()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sim/*.cpp)
  list(APPEND sources ${A_EXTRA_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads
                                  PRIVATE ${A_PRIVATE_DEPS} vesk_warnings)
    if(in_shared_platform OR A_SHARED_PLATFORM OR name STREQUAL "vesk_platform_testing")
      set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
    if(in_shared_platform)
      set_property(GLOBAL APPEND PROPERTY VESK_PLATFORM_MODULES ${name})
    endif()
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

# vesk_process_test(NAME SCRIPT script TIMEOUT seconds ARGS args...): a process-level
# test, the script of this directory's tests/ run with the arguments, labelled process.
function(vesk_process_test name)
  cmake_parse_arguments(A "" "SCRIPT;TIMEOUT" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/${A_SCRIPT} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS process)
endfunction()

# vesk_benchmark(NAME SOURCES files... DEPS libs...): a Google Benchmark program.
function(vesk_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark vesk_warnings)
endfunction()

# vesk_deliverable(NAME MODULE module SOURCES files... EXPORTS version-script
#                  INSTALL_DIR dir [NO_PREFIX])
#
# A library that a host loads with dlopen: the whole module (its classes are found by
# name, so nothing may be dropped for want of a reference), linked against the shared
# platform library of its host and exporting only the names of its version script. A test
# compares the names it exports with that list. Installed in INSTALL_DIR below the library
# directory, with a run path back to the platform library there.
function(vesk_deliverable name)
  cmake_parse_arguments(A "NO_PREFIX" "MODULE;EXPORTS;INSTALL_DIR" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_MODULE}>" vesk_platform
                        vesk_warnings)
  target_link_options(${name} PRIVATE -Wl,--version-script=${A_EXPORTS})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${A_EXPORTS})
  if(A_NO_PREFIX)
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  vesk_link_shared_library_closed(${name})
  set(libdir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH back ${libdir}/${A_INSTALL_DIR} ${libdir})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${back}")
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${A_INSTALL_DIR})
  if(VESK_BUILD_TESTS)
    add_test(NAME ${name}.exports
             COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${name}> -DEXPORTS=${A_EXPORTS}
                     -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/cmake/VeskCheckExports.cmake)
  endif()
endfunction()
