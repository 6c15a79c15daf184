# talvenrik_library(NAME <target> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                   [EXCLUDE <files...>] [PCH <headers...>] [TEST_PCH <headers...>])
#
# Builds every .cpp of the calling folder (not its sub-folders) into one static
# library, and every .cpp under its tests/ folder into one GoogleTest executable
# registered with CTest.  Generated sources live beside the code they serve.
#
# PCH names the widest headers of the folder, parsed once for the library
# instead of once per unit; TEST_PCH the same for its tests, on top of the
# standard library and GoogleTest that every test executable precompiles.
function(talvenrik_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;EXCLUDE;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  # Headers are named from the top of the tree, as the code includes them.
  list(TRANSFORM ARG_PCH REPLACE "(.+)" "<\\1>")
  list(TRANSFORM ARG_TEST_PCH REPLACE "(.+)" "<\\1>")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
    if(TALVENRIK_PCH AND ARG_PCH)
      target_precompile_headers(${ARG_NAME} PRIVATE ${TALVENRIK_STD_PCH} ${ARG_PCH})
    endif()
  else()
    # A folder that so far holds only headers.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  if(TALVENRIK_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${ARG_NAME}_tests ${test_sources})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      talvenrik_test_source_dir(${test_sources})
      if(TALVENRIK_SANITIZE)
        # A third cheaper to compile than -O1; tests spend their time in the
        # code under test, not in their own.
        target_compile_options(${ARG_NAME}_tests PRIVATE -Og)
      endif()
      if(TALVENRIK_PCH)
        target_precompile_headers(${ARG_NAME}_tests PRIVATE
                                  ${TALVENRIK_STD_PCH} <gtest/gtest.h> <gmock/gmock.h> ${ARG_TEST_PCH})
      endif()
      talvenrik_unity(${ARG_NAME}_tests)
      talvenrik_add_gtest(${ARG_NAME}_tests)
    endif()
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

# Several test units compiled as one: GoogleTest's templates and the inline
# code the tests share are compiled once a batch instead of once a unit. So
# two test files of one folder must not define the same name in their
# anonymous namespaces. The libraries are left alone, so that their code
# is compiled the same way in every build.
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
