# brevanto_sanitizer_build(TARGET [DATA_PATH]): how a library compiles in the
# sanitizer builds, which CI compiles from nothing. Without optimisation it
# compiles in half the time; only the code a transfer's bytes pass through
# (DATA_PATH) keeps -O1, so the tests' transfers stay quick. The common
# standard headers are parsed once per library, a quarter of a file's time.
function(brevanto_sanitizer_build name)
  cmake_parse_arguments(ARG "DATA_PATH" "" "" ${ARGN})
  if(NOT BREVANTO_SANITIZE)
    return()
  endif()
  if(NOT ARG_DATA_PATH)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  get_target_property(sources ${name} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count GREATER 2)
    set(headers algorithm chrono filesystem functional map memory mutex sstream string thread vector)
    list(TRANSFORM headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:<\\1>>")
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
endfunction()

# brevanto_library(NAME [DATA_PATH] [LINKS libs...])
# One static library per source folder: every .cpp and .c file of the folder.
# DATA_PATH marks the code a transfer's bytes pass through, which keeps its
# optimisation in the sanitizer builds (brevanto_sanitizer_build).
function(brevanto_library name)
  cmake_parse_arguments(ARG "DATA_PATH" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${BREVANTO_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  if(ARG_DATA_PATH)
    brevanto_sanitizer_build(${name} DATA_PATH)
  else()
    brevanto_sanitizer_build(${name})
  endif()
endfunction()

# brevanto_test(NAME [TSAN] [LINKS libs...] [SOURCES files...])
# One test program per test folder (all its .cpp files unless SOURCES is given).
# TSAN marks concurrency tests that are also built and run under ThreadSanitizer.
function(brevanto_test name)
  cmake_parse_arguments(ARG "TSAN" "" "LINKS;SOURCES" ${ARGN})
  if(BREVANTO_TSAN_ONLY AND NOT ARG_TSAN)
    return()
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  # A missing library would otherwise drop its tests without a word.
  foreach(lib ${ARG_LINKS})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "test ${name} links ${lib}, which is not a target: "
                          "its folder is not added or has no sources")
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  set_property(GLOBAL APPEND PROPERTY BREVANTO_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} test_support GTest::gmock GTest::gtest_main)
  # A test's own code does little work: unoptimised it compiles in about half
  # the time, which half of a sanitizer build's time is. The libraries it
  # tests keep their optimisation.
  if(BREVANTO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # GoogleTest, gMock and the common standard headers take most of a test
  # file's compile time: parsed once per program where it has several files.
  list(LENGTH sources count)
  if(count GREATER 2)
    target_precompile_headers(${name} PRIVATE <gmock/gmock.h> <gtest/gtest.h> <chrono> <filesystem>
                              <functional> <map> <memory> <string> <thread> <vector>)
  endif()
  # In the sanitizer builds, which CI compiles from nothing, a program's test
  # files compile a few at a time as one: the templates they share (GoogleTest's
  # and the standard library's) are instantiated and compiled once, which
  # halves their time.
  if(BREVANTO_SANITIZE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  brevanto_discover_suites(${name})
endfunction()

# One ctest test per GoogleTest suite of the program, named "PROGRAM:SUITE",
# found when ctest runs (the program may change after configuring). A suite
# of a few installs and program starts takes minutes on a crowded machine: its
# bound is for a hang, not for slowness.
function(brevanto_discover_suites name)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS \"${ctest_file}\" OR \"$<TARGET_FILE:${name}>\" IS_NEWER_THAN \"${ctest_file}\")
  set(TEST_PROGRAM \"$<TARGET_FILE:${name}>\")
  set(TEST_NAME_PREFIX \"${name}:\")
  set(CTEST_FILE \"${ctest_file}\")
  set(TEST_TIMEOUT 600)
  set(TEST_WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
  include(\"${BREVANTO_ROOT}/cmake/gtest_suites.cmake\")
endif()
include(\"${ctest_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
