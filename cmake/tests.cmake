# What the test programs share: the .cc files of tests/common/ make one
# static library that every test program links (its headers are used as
# "common/<name>.h"); tests/common/ is not a test program of its own.
file(GLOB YVOR_TEST_COMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cc)
add_library(yvor_test_common STATIC ${YVOR_TEST_COMMON_SOURCES})
# The library's headers and dependencies, but not its objects: the test
# programs link those directly (see below).
target_include_directories(yvor_test_common PUBLIC ${CMAKE_SOURCE_DIR}/tests
                           ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/include)
get_target_property(yvor_object_deps yvor_objects INTERFACE_LINK_LIBRARIES)
target_link_libraries(yvor_test_common PUBLIC ${yvor_object_deps} GTest::gtest)
# Generated schema headers exist before any of its files compiles.
add_dependencies(yvor_test_common yvor_yapi_generated)

# The visitor tests' schema types (tests/yapi/fixture.json), generated like
# the library's into yapi-visit-fixture/ and compiled into test_yapi only.
set(YAPI_VISIT_FIXTURE ${CMAKE_SOURCE_DIR}/tests/yapi/fixture.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${YAPI_VISIT_FIXTURE})
set(YAPI_VISIT_FIXTURE_ARGS -o ${CMAKE_BINARY_DIR}/yapi-visit-fixture/include/yapi
    --source-dir ${CMAKE_BINARY_DIR}/yapi-visit-fixture --generate visit-fixture --no-common
    ${CMAKE_SOURCE_DIR}/yapi/schema/builtin.json ${YAPI_VISIT_FIXTURE})
yapi_outputs(YAPI_VISIT_FIXTURE_OUTPUTS ${YAPI_VISIT_FIXTURE_ARGS})
add_custom_command(
  OUTPUT ${YAPI_VISIT_FIXTURE_OUTPUTS}
  COMMAND Python3::Interpreter ${YAPI_GEN} ${YAPI_VISIT_FIXTURE_ARGS}
  DEPENDS ${YAPI_GEN} ${YAPI_VISIT_FIXTURE} ${CMAKE_SOURCE_DIR}/yapi/schema/builtin.json
  COMMENT "Generating the visitor tests' schema types"
  VERBATIM)

# The test program is defined after this file is read: attach the types
# once the whole directory has been processed.
function(yapi_attach_visit_fixture)
  if(TARGET test_yapi)
    target_sources(test_yapi PRIVATE ${YAPI_VISIT_FIXTURE_OUTPUTS})
    target_include_directories(test_yapi PRIVATE ${CMAKE_BINARY_DIR}/yapi-visit-fixture/include)
  endif()
endfunction()
cmake_language(DEFER CALL yapi_attach_visit_fixture)

# The WebSocket tests' independent client: its script in tests/io/ and the
# folder that scripts/install-deps.sh installs Node's ws package into (one
# place for every build configuration).
function(yio_attach_websock_oracle)
  if(TARGET test_io)
    target_compile_definitions(test_io PRIVATE YVOR_TESTS_IO_DIR="${CMAKE_SOURCE_DIR}/tests/io"
                               YVOR_NODE_ORACLE_DIR="${CMAKE_SOURCE_DIR}/build/oracles/node")
  endif()
endfunction()
cmake_language(DEFER CALL yio_attach_websock_oracle)

# The map check reads ARCHITECTURE.md and lists the source folders.
function(yvor_attach_docs_source_dir)
  if(TARGET test_docs)
    target_compile_definitions(test_docs PRIVATE YVOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
cmake_language(DEFER CALL yvor_attach_docs_source_dir)
