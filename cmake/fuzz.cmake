# Fuzz targets: every fuzz/<name>.cc (but the shared common.cc and images.cc and the
# libFuzzer entry points) is one target.
#
# In every build the targets are compiled into the test program test_fuzz
# (tests/fuzz/), which runs each over its seed corpus and regression cases.
# With -DYVOR_FUZZ=ON (clang and -DYVOR_SANITIZE=ON) each also becomes a
# libFuzzer program fuzz_<name>; the custom target "fuzz" builds them all:
#
#     CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DYVOR_FUZZ=ON -DYVOR_SANITIZE=ON
#     cmake --build build-fuzz --target fuzz
option(YVOR_FUZZ "Build the libFuzzer programs of fuzz/ (clang, with YVOR_SANITIZE)" OFF)

file(GLOB YVOR_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cc)
list(FILTER YVOR_FUZZ_TARGET_SOURCES EXCLUDE REGEX ".*/(common|images|libfuzzer-main)\\.cc$")
set(YVOR_FUZZ_SHARED_SOURCES ${CMAKE_SOURCE_DIR}/fuzz/common.cc ${CMAKE_SOURCE_DIR}/fuzz/images.cc)

if(TARGET test_fuzz)
  target_sources(test_fuzz PRIVATE ${YVOR_FUZZ_TARGET_SOURCES} ${YVOR_FUZZ_SHARED_SOURCES})
  target_include_directories(test_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(test_fuzz PRIVATE YVOR_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
endif()

if(YVOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "YVOR_FUZZ needs clang: CC=clang CXX=clang++ cmake ...")
  endif()
  if(NOT YVOR_SANITIZE)
    message(FATAL_ERROR "YVOR_FUZZ needs -DYVOR_SANITIZE=ON")
  endif()
  # Coverage feedback from the library itself.
  target_compile_options(yvor_objects PRIVATE -fsanitize=fuzzer-no-link)
  add_custom_target(fuzz)
  foreach(src ${YVOR_FUZZ_TARGET_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src} ${YVOR_FUZZ_SHARED_SOURCES}
                   ${CMAKE_SOURCE_DIR}/fuzz/libfuzzer-main.cc)
    target_compile_definitions(fuzz_${name} PRIVATE YVOR_FUZZ_LIBFUZZER=1)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(fuzz_${name} PRIVATE yvor_objects)
    add_dependencies(fuzz fuzz_${name})
  endforeach()
endif()
