# Schema code: every yapi/schema/<module>.json becomes the generated records,
# name tables, visitors and event senders of that module, written by
# scripts/yapi-gen.py into the build tree (headers under include/yapi/,
# sources under yapi/) and compiled into the library.
#
# The fixture schema tests/yapi-gen/fixture.json is generated the same way,
# into yapi-fixture/, and compiled into the generator's test program only.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(YAPI_GEN ${CMAKE_SOURCE_DIR}/scripts/yapi-gen.py)
set(YAPI_MODULES builtin common sockets crypto block-core block misc)
set(YAPI_SCHEMAS)
foreach(module ${YAPI_MODULES})
  list(APPEND YAPI_SCHEMAS ${CMAKE_SOURCE_DIR}/yapi/schema/${module}.json)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${YAPI_GEN} ${YAPI_SCHEMAS})

# Runs the generator at configure time to learn the names of its outputs.
function(yapi_outputs var)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${YAPI_GEN} --list-outputs ${ARGN}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "yapi-gen.py: ${err}")
  endif()
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  set(${var} ${listed} PARENT_SCOPE)
endfunction()

set(YAPI_ARGS -o ${CMAKE_BINARY_DIR}/include/yapi --source-dir ${CMAKE_BINARY_DIR}/yapi
    ${YAPI_SCHEMAS})
yapi_outputs(YAPI_OUTPUTS ${YAPI_ARGS})
add_custom_command(
  OUTPUT ${YAPI_OUTPUTS}
  COMMAND Python3::Interpreter ${YAPI_GEN} ${YAPI_ARGS}
  DEPENDS ${YAPI_GEN} ${YAPI_SCHEMAS}
  COMMENT "Generating schema code"
  VERBATIM)
add_custom_target(yvor_yapi_generated DEPENDS ${YAPI_OUTPUTS})
# Headers too, so that every object of the library waits for them.
list(APPEND YVOR_SOURCES ${YAPI_OUTPUTS})

# The fixture, for the test program of the generator.
set(YAPI_FIXTURE ${CMAKE_SOURCE_DIR}/tests/yapi-gen/fixture.json)
if(EXISTS ${YAPI_FIXTURE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${YAPI_FIXTURE})
  set(YAPI_FIXTURE_ARGS -o ${CMAKE_BINARY_DIR}/yapi-fixture/include/yapi
      --source-dir ${CMAKE_BINARY_DIR}/yapi-fixture --generate fixture --no-common
      ${CMAKE_SOURCE_DIR}/yapi/schema/builtin.json ${YAPI_FIXTURE})
  yapi_outputs(YAPI_FIXTURE_OUTPUTS ${YAPI_FIXTURE_ARGS})
  add_custom_command(
    OUTPUT ${YAPI_FIXTURE_OUTPUTS}
    COMMAND Python3::Interpreter ${YAPI_GEN} ${YAPI_FIXTURE_ARGS}
    DEPENDS ${YAPI_GEN} ${YAPI_FIXTURE} ${CMAKE_SOURCE_DIR}/yapi/schema/builtin.json
    COMMENT "Generating the schema fixture"
    VERBATIM)

  # The test program is defined after this file is read: attach the fixture
  # once the whole directory has been processed.
  function(yapi_attach_fixture)
    if(TARGET test_yapi-gen)
      target_sources(test_yapi-gen PRIVATE ${YAPI_FIXTURE_OUTPUTS})
      target_include_directories(test_yapi-gen PRIVATE ${CMAKE_BINARY_DIR}/yapi-fixture/include)
    endif()
  endfunction()
  cmake_language(DEFER CALL yapi_attach_fixture)
endif()
