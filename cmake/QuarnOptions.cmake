# Compiler settings shared by every target of the suite.
add_compile_options(-Wall -Wextra)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT QUARN_SANITIZE)
  set(quarn_benchmarks_default ON)
else()
  set(quarn_benchmarks_default OFF)
endif()
option(QUARN_BENCHMARKS "Build the benchmark programs (default: optimised builds without sanitizers)"
       ${quarn_benchmarks_default})

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarn_add_tests(<target> <libraries...>): one GoogleTest program per component,
# made of every *_test.cpp in the component's tests/ folder, run as one test.
function(quarn_add_tests name)
  if(NOT QUARN_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests find files of the source tree through this path, never through the
  # working directory or the build folder's place.
  target_compile_definitions(${name} PRIVATE QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One test process per program: starting a sanitized process for every case
  # costs far more than the cases themselves.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# quarn_add_benchmarks(<libraries...>): every benchmarks/*_bench.cpp of the
# component becomes a program of its own (named after the file), built with the
# project and run by hand; benchmarks are never part of the test run. Their
# figures only mean something in an optimised build without sanitizers, so
# other builds leave them out unless QUARN_BENCHMARKS is set.
function(quarn_add_benchmarks)
  if(NOT QUARN_BENCHMARKS)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/benchmarks/*_bench.cpp)
  foreach(source ${bench_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARGN})
  endforeach()
endfunction()
