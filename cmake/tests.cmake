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
