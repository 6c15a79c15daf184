# talvenrik_library(NAME <target> [DEPS <targets...>] [EXCLUDE <files...>])
#
# Builds every .cpp of the calling folder (not its sub-folders) into one static
# library, and every .cpp under its tests/ folder into one GoogleTest executable
# registered with CTest.  Generated sources live beside the code they serve.
function(talvenrik_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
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
      # Fixture files are read from the source tree.
      target_compile_definitions(${ARG_NAME}_tests PRIVATE
                                 TALVENRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
