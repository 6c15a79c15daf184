# talvenrik_library(NAME <target> [HOT] [NO_UNITY] [DEPS <targets...>] [TEST_DEPS <targets...>]
#                   [EXCLUDE <files...>] [PCH <headers...>] [TEST_PCH <headers...>]
#                   [FOLDERS <folders...>])
#
# Builds every .cpp of the calling folder (not its sub-folders) into one static
# library, and every .cpp under its tests/ folder into one GoogleTest executable
# registered with CTest.  Generated sources live beside the code they serve.
#
# FOLDERS names further folders, from the top of the tree, that hold code of
# this library by concern (members of its classes, say): their .cpp files are
# built into the library and their tests/ into its test executable. Each has
# its own line in tools/layers/layers.txt.
#
# PCH names the widest headers of the folder, parsed once for the library
# instead of once per unit; TEST_PCH the same for its tests, on top of the
# standard library and GoogleTest that every test executable precompiles.
#
# HOT marks the terminal's own libraries: the tests feed them megabytes, so
# under the sanitizers they keep -O1 where the rest compiles at -Og.
#
# NO_UNITY keeps a library's units apart even with TALVENRIK_UNITY_LIBRARIES:
# for folders whose files define the same helper names privately.
#
# A test executable without TEST_PCH reuses one precompiled standard library
# and GoogleTest (talvenrik_test_pch) instead of making its own.
function(talvenrik_library)
  cmake_parse_arguments(ARG "HOT;NO_UNITY" "NAME" "DEPS;EXCLUDE;TEST_DEPS;PCH;TEST_PCH;FOLDERS" ${ARGN})
  # Headers are named from the top of the tree, as the code includes them.
  list(TRANSFORM ARG_PCH REPLACE "(.+)" "<\\1>")
  list(TRANSFORM ARG_TEST_PCH REPLACE "(.+)" "<\\1>")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  foreach(folder IN LISTS ARG_FOLDERS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "${ARG_NAME}: FOLDERS names ${folder}, which does not exist")
    endif()
    file(GLOB folder_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  if(sources)
    if(TALVENRIK_SHARED_LIBS)
      add_library(${ARG_NAME} SHARED ${sources})
    else()
      add_library(${ARG_NAME} STATIC ${sources})
    endif()
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
    if(TALVENRIK_SANITIZE AND ARG_HOT)
      target_compile_options(${ARG_NAME} PRIVATE -O1)
    endif()
    if(TALVENRIK_PCH AND ARG_PCH)
      target_precompile_headers(${ARG_NAME} PRIVATE ${TALVENRIK_STD_PCH} ${ARG_PCH})
      talvenrik_pch_origin(${ARG_NAME})
    endif()
    if(TALVENRIK_UNITY_LIBRARIES AND NOT ARG_NO_UNITY)
      talvenrik_unity(${ARG_NAME})
    endif()
  else()
    # A folder that so far holds only headers.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  if(TALVENRIK_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    foreach(folder IN LISTS ARG_FOLDERS)
      file(GLOB folder_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/tests/*.cpp)
      list(APPEND test_sources ${folder_tests})
    endforeach()
    if(test_sources)
      add_executable(${ARG_NAME}_tests ${test_sources})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      talvenrik_test_source_dir(${test_sources})
      talvenrik_test_options(${ARG_NAME}_tests)
      if(TALVENRIK_PCH)
        talvenrik_pch_origin(${ARG_NAME}_tests)
      endif()
      if(TALVENRIK_PCH AND ARG_TEST_PCH)
        target_precompile_headers(${ARG_NAME}_tests PRIVATE
                                  ${TALVENRIK_STD_PCH} <gtest/gtest.h> <gmock/gmock.h> ${ARG_TEST_PCH})
      elseif(TALVENRIK_PCH)
        talvenrik_test_pch()
        target_precompile_headers(${ARG_NAME}_tests REUSE_FROM talvenrik_test_pch)
      endif()
      talvenrik_unity(${ARG_NAME}_tests)
      talvenrik_add_gtest(${ARG_NAME}_tests)
    endif()
  endif()
endfunction()

# A precompiled header holds the identity of every header it read, and with
# "#pragma once" a header of another checkout is a different file: served a
# precompiled header made in another folder (the cache hashes paths relative
# to the tree), a unit includes its own copies again and fails with
# redefinitions. The target's units are told which tree they belong to; the
# compiler wants the same definitions where the header is made and used, and
# units that use a precompiled header were never shared between trees anyway
# (the header's bytes name its tree's files).
function(talvenrik_pch_origin target)
  string(SHA1 origin "${PROJECT_SOURCE_DIR}")
  string(SUBSTRING "${origin}" 0 16 origin)
  target_compile_definitions(${target} PRIVATE TALVENRIK_PCH_TREE=${origin})
endfunction()

# What every unit of a test executable is compiled with. Under the
# sanitizers the dynamic-type check is left out of the tests' own code: it
# guards every call on a polymorphic object, GoogleTest's fixtures and
# matchers are little else, and it cost a fifth of each test unit; the code
# under test keeps it. Every test unit is compiled for threads, as some of
# the libraries under test ask, so that all can share one precompiled header.
function(talvenrik_test_options target)
  target_compile_options(${target} PRIVATE -pthread)
  if(TALVENRIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# The precompiled standard library and GoogleTest the test executables
# share, made once for the whole build. An executable, so that its units are
# compiled exactly as the test executables' are.
function(talvenrik_test_pch)
  if(NOT TARGET talvenrik_test_pch)
    set(main ${PROJECT_BINARY_DIR}/talvenrik_test_pch.cpp)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    add_executable(talvenrik_test_pch ${main})
    target_link_libraries(talvenrik_test_pch PRIVATE GTest::gtest GTest::gmock PkgConfig::SIMDJSON)
    talvenrik_test_options(talvenrik_test_pch)
    talvenrik_pch_origin(talvenrik_test_pch)
    target_precompile_headers(talvenrik_test_pch PRIVATE
                              ${TALVENRIK_STD_PCH} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# Fixture files are read from the source tree. Only the units that read them
# get the path: a definition on every unit would make each clone's objects
# differ and keep the compiler cache from serving another checkout.
function(talvenrik_test_source_dir)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} uses REGEX "TALVENRIK_SOURCE_DIR" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${source} APPEND PROPERTY
                   COMPILE_DEFINITIONS TALVENRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      # A unit whose definitions differ from its target's cannot share a
      # unity batch.
      set_property(SOURCE ${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Several units compiled as one: GoogleTest's templates, the inline code the
# units share and the precompiled header's loading are paid once a batch
# instead of once a unit. So two files of one folder (or of one folder's
# tests) must not define the same name in their anonymous namespaces. The
# libraries are batched only with TALVENRIK_UNITY_LIBRARIES (scripts/test),
# so that the product's code is compiled one unit a file.
function(talvenrik_unity target)
  if(TALVENRIK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${TALVENRIK_UNITY_BATCH})
  endif()
endfunction()

# Registers a GoogleTest executable with CTest as TALVENRIK_TEST_SHARDS
# processes, each running its share of the tests. A process for every test
# cost more than the tests themselves under the sanitizers.
function(talvenrik_add_gtest target)
  math(EXPR last "${TALVENRIK_TEST_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}.${shard} COMMAND ${target})
    set_tests_properties(${target}.${shard} PROPERTIES TIMEOUT 300
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${TALVENRIK_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# talvenrik_link_objects(TARGET): in the shared-library test build, links
# the executable from the objects of the libraries it uses, as a program
# that is not position-independent, instead of against the shared
# libraries. The outside tests start these executables hundreds of times;
# under the sanitizers each start of a program on the shared libraries
# relocated about a million pointers in their data, page by page, which
# was most of what a start cost and, on a busy machine, most of those
# tests' time. The product's own build links statically already.
function(talvenrik_link_objects target)
  if(NOT TALVENRIK_SHARED_LIBS)
    return()
  endif()
  set(objects)
  set(external)
  set(seen)
  get_target_property(pending ${target} LINK_LIBRARIES)
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item} AND item MATCHES "^talvenrik_")
      get_target_property(type ${item} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND objects $<TARGET_OBJECTS:${item}>)
        get_target_property(deps ${item} LINK_LIBRARIES)
      else()
        get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
      endif()
      if(deps)
        list(APPEND pending ${deps})
      endif()
    else()
      list(APPEND external ${item})
    endif()
  endwhile()
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${external})
  target_sources(${target} PRIVATE ${objects})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${target} PRIVATE -no-pie)
endfunction()
