# The disk interface's host program, written in C against the public header
# and linked with the shared library, and what the interface's tests need to
# find it and the self-test.
add_executable(diskapi_host ${CMAKE_SOURCE_DIR}/tests/diskapi/host.c)
set_target_properties(diskapi_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                              C_EXTENSIONS OFF)
target_include_directories(diskapi_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(diskapi_host PRIVATE yvor-img)

if(TARGET test_diskapi)
  add_dependencies(test_diskapi diskapi_host yvor-img-selftest)
  target_compile_definitions(test_diskapi PRIVATE
    DISKAPI_HOST="$<TARGET_FILE:diskapi_host>"
    DISKAPI_SELFTEST="$<TARGET_FILE:yvor-img-selftest>")
endif()
