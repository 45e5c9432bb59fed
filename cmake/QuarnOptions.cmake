# Compiler settings shared by every target of the suite.
add_compile_options(-Wall -Wextra)
# Qt's keyword macros (signals, slots, emit, foreach) would take ordinary
# names such as a signal set called "signals"; the suite uses none of them.
add_compile_definitions(QT_NO_KEYWORDS)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT QUARN_SANITIZE)
  set(quarn_benchmarks_default ON)
else()
  set(quarn_benchmarks_default OFF)
endif()
option(QUARN_BENCHMARKS "Build the benchmark programs (default: optimised builds without sanitizers)"
       ${quarn_benchmarks_default})

# Programs link with lld where it is installed: the sanitized debug programs
# are large, and the default linker spends a good part of a clean build on them.
option(QUARN_LLD "Link with lld when it is installed" ON)
if(QUARN_LLD)
  find_program(QUARN_LLD_PROGRAM ld.lld)
  if(QUARN_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # gcc lets an enumeration hold any value of its underlying type and checks
  # nothing more; clang also stops a value outside the enumerators' range,
  # which tests of "an unknown kind is refused" pass on purpose. Such an
  # enumeration needs a fixed underlying type first; until all have one, clang
  # checks as much as gcc.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=enum)
  endif()
endif()

# The libFuzzer build (clang only, see scripts/fuzz): libraries compiled for
# fuzzing take QUARN_FUZZ_FLAGS (coverage for the fuzzer, the address and
# undefined-behaviour sanitizers; line tables are all a report needs to name
# file and line), and quarn_add_fuzz_targets makes the programs.
#
# With QUARN_SANITIZE too (the CI build, scripts/test with QUARN_TEST_FUZZ=ON)
# the fuzz programs are made in the sanitized test build over its own
# libraries, so that the libraries are compiled once for both: the libraries
# a fuzz program links get the fuzzer's coverage instrumentation
# (QUARN_FUZZ_COVERAGE_FLAGS) on top of the sanitizers in the sources the fuzz
# library would have compiled, and the separate
# fuzz libraries are left out of the build. The coverage is given as
# -fsanitize-coverage, not -fsanitize=fuzzer-no-link, which would not take the
# precompiled headers the rest of the build shares; test programs over those
# libraries run the sanitizer runtime's empty coverage hooks.
option(QUARN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(QUARN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                     -fno-omit-frame-pointer -gline-tables-only -O1)
set(QUARN_FUZZ_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
if(QUARN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUARN_FUZZ needs clang as the C++ compiler")
endif()
if(QUARN_FUZZ AND QUARN_SANITIZE)
  set(QUARN_FUZZ_IN_TEST_BUILD ON)
else()
  set(QUARN_FUZZ_IN_TEST_BUILD OFF)
endif()

# The ordinary library compiled from the sources of the fuzz library <lib>
# (in <out>), or <lib> itself where there is none: quarn_fuzz_base is the base
# library (with the platform layer), <stem>_fuzzlib and <stem>_fuzz_core are
# <stem> or <stem>core.
function(_quarn_fuzz_library_in_test_build lib out)
  set(found ${lib})
  if(lib STREQUAL "quarn_fuzz_base")
    set(found base)
  elseif(lib MATCHES "^(.*)(_fuzzlib|_fuzz_core)$")
    set(stem ${CMAKE_MATCH_1})
    foreach(candidate ${stem} ${stem}core)
      if(TARGET ${candidate})
        get_target_property(type ${candidate} TYPE)
        if(type MATCHES "_LIBRARY$" AND NOT type STREQUAL "INTERFACE_LIBRARY")
          set(found ${candidate})
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quarn_add_fuzz_targets(<libraries...>): every fuzz/*_fuzz.cpp of the
# component becomes a libFuzzer program (named after the file) over the given
# libraries, which are compiled with QUARN_FUZZ_FLAGS; in the sanitized test
# build, over the ordinary libraries of the same sources instead. Nothing
# without QUARN_FUZZ.
function(quarn_add_fuzz_targets)
  if(NOT QUARN_FUZZ)
    return()
  endif()
  set(libraries ${ARGN})
  if(QUARN_FUZZ_IN_TEST_BUILD)
    set(libraries "")
    foreach(lib ${ARGN})
      _quarn_fuzz_library_in_test_build(${lib} ordinary)
      list(APPEND libraries ${ordinary})
      if(NOT ordinary STREQUAL lib)
        # Just the sources the fuzz library holds get the coverage, wherever
        # the ordinary build compiles them (the base library takes the
        # platform layer's objects).
        set_target_properties(${lib} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        get_target_property(sources ${lib} SOURCES)
        set(directories ${ordinary})
        if(ordinary STREQUAL "base" AND TARGET platform)
          list(APPEND directories platform)
        endif()
        set_property(SOURCE ${sources} TARGET_DIRECTORY ${directories} APPEND
                     PROPERTY COMPILE_OPTIONS ${QUARN_FUZZ_COVERAGE_FLAGS})
      endif()
    endforeach()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    if(QUARN_FUZZ_IN_TEST_BUILD)
      target_compile_options(${name} PRIVATE ${QUARN_FUZZ_COVERAGE_FLAGS})
    else()
      target_compile_options(${name} PRIVATE ${QUARN_FUZZ_FLAGS})
    endif()
    target_link_libraries(${name} PRIVATE ${libraries})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endfunction()

# The search servers that tests start run for seconds, not hours: a Java
# runtime that compiles hot code only with its quick compiler and collects on
# one thread spends far less of the test run's processors on itself. The
# environment reaches the servers that the programs under test start as well.
# A suite of a test holds up to six servers at once: each starts on a small
# heap and gives back what a collection freed. On the runtime's default first
# heap (a sixty-fourth of the machine's memory) each server filled a young
# generation of some hundred megabytes before its first collection.
set(QUARN_TEST_JAVA_OPTIONS
    "-XX:TieredStopAtLevel=1 -XX:CICompilerCount=1 -XX:+UseSerialGC -Xms8m -XX:MinHeapFreeRatio=10 -XX:MaxHeapFreeRatio=30"
    CACHE STRING "JDK_JAVA_OPTIONS of the GoogleTest programs' tests")
# They also map the search server's classes from the archive the build makes
# of them (searchserver/classarchive.cmake) instead of loading and verifying
# them anew in each server; a runtime that cannot use it goes on without.
set(quarn_test_java_options
    "${QUARN_TEST_JAVA_OPTIONS} -XX:SharedArchiveFile=${CMAKE_BINARY_DIR}/searchserver/searchserver.jsa")
set(quarn_test_environment "JDK_JAVA_OPTIONS=${quarn_test_java_options}")
# Under the address sanitizer each process of a suite keeps up to 256 MB of
# freed memory aside to catch late uses; a test run holds about a hundred such
# processes at once, so the tests keep 32 MB each.
if(QUARN_SANITIZE)
  list(APPEND quarn_test_environment "ASAN_OPTIONS=quarantine_size_mb=32")
endif()

# quarn_register_test(<target> <shares> <timeout>): the GoogleTest program
# <target> runs as one test, or, with two shares or more, as <target>_0 ...
# that each run a share of its suites (test/support/testshard.sh). Each case is
# printed as it starts, so the output of a program that fails or runs out of
# time names the case it was in.
function(quarn_register_test name shares timeout)
  if(NOT shares OR shares LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
                         ENVIRONMENT "${quarn_test_environment}")
    return()
  endif()
  math(EXPR last "${shares} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}_${index}
             COMMAND ${CMAKE_SOURCE_DIR}/test/support/testshard.sh ${index} ${shares}
                     $<TARGET_FILE:${name}>)
    # A clean run has no earlier times: the shares of the long programs start first.
    set_tests_properties(${name}_${index} PROPERTIES TIMEOUT ${timeout} COST 1000
                         ENVIRONMENT "${quarn_test_environment}")
  endforeach()
endfunction()

# quarn_add_tests(<target> [SHARDS <n>] [TIMEOUT <seconds>] [EXCLUDE <files...>]
# <libraries...>): one GoogleTest program per component, made of every
# *_test.cpp in the component's tests/ folder but the EXCLUDE ones (names in
# that folder, for programs of their own), run as one test, or with SHARDS as
# <n> tests <target>_0 ... that each run a share of its suites
# (test/support/testshard.sh), so that a long program does not hold the end of
# a parallel run alone. TIMEOUT (600 unless given) bounds each of them.
function(quarn_add_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SHARDS;TIMEOUT" "EXCLUDE")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  if(NOT QUARN_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM test_sources ${CMAKE_CURRENT_SOURCE_DIR}/tests/${excluded})
  endforeach()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  # testguard: a test names what it starts for the guard to clear should the
  # program be killed before its tear-down (test/support/testguard.h).
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main GTest::gmock testguard)
  # Tests find files of the source tree through this path, never through the
  # working directory or the build folder's place.
  target_compile_definitions(${name} PRIVATE QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One test process per program: starting a sanitized process for every case
  # costs far more than the cases themselves.
  quarn_register_test(${name} "${arg_SHARDS}" ${arg_TIMEOUT})
endfunction()

# quarn_run_script_test(<target>): a test program that starts a one-node
# suite with the run script is told where the build put the hub, the node
# manager, the log keeper and the store's metrics and listing tools, and
# every program the run script starts is built before it.
function(quarn_run_script_test name)
  target_link_libraries(${name} PRIVATE testguard)
  target_compile_definitions(${name} PRIVATE
    QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUARN_HUB_PROGRAM="$<TARGET_FILE:hub>"
    QUARN_NODEWARDEN_PROGRAM="$<TARGET_FILE:nodewarden>"
    QUARN_LOGKEEPER_PROGRAM="$<TARGET_FILE:logkeeper>"
    QUARN_REPOSITORYMETRICS="$<TARGET_FILE:repositorymetrics>"
    QUARN_STORELISTING="$<TARGET_FILE:storelisting>"
    QUARN_CATALOGSTORE_HELPER="$<TARGET_FILE:catalogstore_helper>")
  add_dependencies(${name} hub nodewarden logkeeper repository catalogstore nodemetrics distributor centraldirector
                   scheduler catalogproxy catcloudsvc catrestore catsearch catsnapshotsvc catversionsvc capturefilter
                   rulesbuilder adminsystem searchserver repositorymetrics storelisting catalogstore_helper)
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
    target_link_libraries(${name} PRIVATE ${ARGN} testguard)
  endforeach()
endfunction()

