# Precompiled headers: the Qt, Boost and standard-library headers that nearly
# every source of the suite includes are compiled once per build instead of
# once per file. A holder target compiles them with the libraries' flags and
# other targets reuse them.
#
# The compiler takes a precompiled header only when the macros it depends on
# are defined alike, so each user links the same Qt and Boost targets as the
# holder. Sources still include what they use: a build with -DQUARN_PCH=OFF
# shows a missing include.
#
# Which targets use them depends on the compiler:
# - clang reads a precompiled header lazily, so loading one costs a source a
#   fraction of a second while parsing these headers costs it several. Every
#   C++ target of the tree that links Qt (directly or through the base
#   library) uses the holder's header, and every test program the test
#   holder's (the same headers and GoogleTest). Nothing needs to ask for it:
#   quarn_precompile_all_targets() runs once the top CMakeLists.txt is done and
#   walks every folder it added, wherever the add_subdirectory() stands. This
#   is the CI build (scripts/test).
# - gcc loads the whole header (with GoogleTest some 300 MB in a sanitized
#   build) into every source that uses it, which costs a test program about
#   what it saves: only the libraries that call
#   quarn_use_precompiled_headers(<target>) use it.
option(QUARN_PCH "Precompile the heavy Qt and Boost headers" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(quarn_pch_all_default ON)
else()
  set(quarn_pch_all_default OFF)
endif()
option(QUARN_PCH_ALL "Every Qt target and test program uses the precompiled headers (default with clang)"
       ${quarn_pch_all_default})
# With clang, the inline functions of the precompiled headers can be compiled
# once, into an object of their own, instead of once in every source that uses
# them: a fifth to a quarter less compile time in the sanitized debug build.
# The object's functions are weak, so every program and shared library over
# sources that use the headers links it (quarn_precompile_all_targets).
option(QUARN_PCH_CODEGEN "Compile the precompiled headers' inline functions once (clang, with QUARN_PCH_ALL)"
       ${quarn_pch_all_default})

set(QUARN_PCH_HEADERS
  <QByteArray> <QDateTime> <QFile> <QHash> <QList> <QMap> <QString> <QStringList> <QTextStream>
  <QVariant> <QDomDocument> <boost/bind/bind.hpp> <boost/function.hpp> <boost/shared_ptr.hpp>
  <functional> <memory> <mutex>)
if(QUARN_PCH_ALL)
  # Cheap to carry with clang: what many more sources include.
  list(APPEND QUARN_PCH_HEADERS
    <QDir> <QFileInfo> <QProcess> <QSet> <QtEndian> <boost/make_shared.hpp> <boost/thread/thread.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <map> <string> <thread> <vector>)
endif()
set(QUARN_PCH_TEST_HEADERS ${QUARN_PCH_HEADERS} <QTemporaryDir> <gtest/gtest.h> <gmock/gmock.h>)

if(QUARN_PCH)
  # ccache caches files that use a precompiled header only when told to be
  # sloppy about the header's macros and time stamps.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
    set(sloppiness pch_defines,time_macros,include_file_mtime,include_file_ctime)
    if(DEFINED ENV{CCACHE_SLOPPINESS})
      set(sloppiness "$ENV{CCACHE_SLOPPINESS},${sloppiness}")
    endif()
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=${sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
  endif()
  # Without time stamps in it, clang's precompiled header comes out the same
  # from one clean build to the next, so ccache finds the files that use it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()

  add_library(quarn_pch_usage INTERFACE)
  target_link_libraries(quarn_pch_usage INTERFACE Qt6::Core Qt6::Xml Qt6::Network Boost::thread Boost::system
                                                  Boost::filesystem Boost::date_time Threads::Threads)

  # An object library that compiles nothing but the headers.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp CONTENT "// Holds precompiled headers.\n")
  add_library(quarn_pch_library OBJECT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp)
  target_link_libraries(quarn_pch_library PRIVATE quarn_pch_usage)
  target_precompile_headers(quarn_pch_library PRIVATE ${QUARN_PCH_HEADERS})
  if(QUARN_PCH_ALL AND QUARN_PCH_CODEGEN)
    target_compile_options(quarn_pch_library PRIVATE -fpch-codegen)
  endif()

  # The test programs' holder: the same flags as a test program over the base
  # library.
  if(QUARN_PCH_ALL AND QUARN_TESTS)
    add_library(quarn_pch_tests OBJECT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp)
    target_link_libraries(quarn_pch_tests PRIVATE quarn_pch_usage GTest::gtest GTest::gmock)
    target_precompile_headers(quarn_pch_tests PRIVATE ${QUARN_PCH_TEST_HEADERS})
    if(QUARN_PCH_CODEGEN)
      target_compile_options(quarn_pch_tests PRIVATE -fpch-codegen)
    endif()
  endif()
endif()

# quarn_use_precompiled_headers(<target>): the library <target> compiles with
# the holder's precompiled headers.
function(quarn_use_precompiled_headers target)
  if(NOT QUARN_PCH)
    return()
  endif()
  target_link_libraries(${target} PRIVATE quarn_pch_usage)
  target_precompile_headers(${target} REUSE_FROM quarn_pch_library)
endfunction()

# quarn_precompile_headers(<target>): <target>, compiled with flags of its own
# (the fuzz build's base library), precompiles the headers for itself; with
# QUARN_PCH_ALL the fuzz libraries over it reuse them.
function(quarn_precompile_headers target)
  if(QUARN_PCH)
    target_precompile_headers(${target} PRIVATE ${QUARN_PCH_HEADERS})
  endif()
endfunction()

# The targets defined in <dir> and the folders below it.
function(_quarn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _quarn_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets <out> to every library <target> links, directly or through others.
function(_quarn_linked_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(imported ${current} IMPORTED)
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^\\$<" OR link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      list(APPEND queue ${link})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Inline functions of the headers that call what their library does not
# export: libstdc++'s own path constructor, and GoogleTest's char8_t printers,
# which the Debian library is built without. No source of the tree calls them,
# so only the headers' object refers to them; there the reference is made weak,
# where it would otherwise fail every link. A link that fails on a symbol the
# object refers to names one more for this list.
set(QUARN_PCH_CODE_UNRESOLVED
  _ZNSt10filesystem7__cxx114path5_List4typeENS1_5_TypeE
  _ZN7testing8internal7PrintToEPKDuPSo
  _ZN7testing8internal15PrintU8StringToERKNSt7__cxx1112basic_stringIDuSt11char_traitsIDuESaIDuEEEPSo)

# _quarn_pch_code_object(<holder> <out>): a rule that compiles <holder>'s
# precompiled header, made with -fpch-codegen, into the object of its inline
# functions, with the code generation flags every source of the tree gets;
# sets <out> to the object's path.
#
# Every symbol the object defines is made weak, since a program that links
# GoogleTest links the objects of both holders, and they define the same
# things. The inline functions come out weak anyway, but in an optimised build
# clang also defines the type information of the fundamental types (it does so
# wherever it sees <cxxabi.h>'s class for them, which Boost includes) as
# ordinary data, and that would otherwise be defined twice.
function(_quarn_pch_code_object holder out)
  set(pch ${CMAKE_BINARY_DIR}/CMakeFiles/${holder}.dir/cmake_pch.hxx.pch)
  set(object ${CMAKE_BINARY_DIR}/quarn_pch/${holder}_code.o)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  get_directory_property(options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  foreach(option ${options})
    # Options for one language or through generator expressions are the
    # headers' own (time stamps, preprocessing), not code generation.
    if(NOT option MATCHES "\\$<")
      list(APPEND flags ${option})
    endif()
  endforeach()
  set(weaken "")
  foreach(symbol ${QUARN_PCH_CODE_UNRESOLVED})
    list(APPEND weaken --weaken-symbol=${symbol})
  endforeach()
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION}
            ${CMAKE_CXX_COMPILE_OPTIONS_PIC} -Wno-unused-command-line-argument -c ${pch} -o ${object}
    COMMAND ${CMAKE_OBJCOPY} --weaken ${weaken} ${object}
    DEPENDS ${pch}
    COMMENT "Compiling the inline functions of ${holder}'s precompiled headers"
    VERBATIM)
  add_custom_target(${holder}_code DEPENDS ${object})
  set(${out} ${object} PARENT_SCOPE)
endfunction()

# _quarn_link_pch_code(<target> <linked>): a program or shared library over
# sources that use the precompiled headers links the objects of their inline
# functions: those of the test holder when it links GoogleTest (<linked>: the
# libraries it links, directly or through others).
function(_quarn_link_pch_code target linked)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$"
     OR NOT "Qt6::Core" IN_LIST linked OR "quarn_fuzz_base" IN_LIST linked)
    return()
  endif()
  get_property(library_code GLOBAL PROPERTY QUARN_PCH_LIBRARY_CODE)
  get_property(tests_code GLOBAL PROPERTY QUARN_PCH_TESTS_CODE)
  target_link_libraries(${target} PRIVATE quarn_pch_usage ${library_code})
  add_dependencies(${target} quarn_pch_library_code)
  if(tests_code AND "GTest::gtest" IN_LIST linked)
    target_link_libraries(${target} PRIVATE GTest::gtest ${tests_code})
    add_dependencies(${target} quarn_pch_tests_code)
  endif()
endfunction()

# quarn_precompile_all_targets(): with QUARN_PCH_ALL, every C++ library and
# program defined so far that links Qt (most often through the base library)
# reuses a holder's precompiled headers: test programs (those linking
# GoogleTest) the test holder's, the fuzz build's libraries over its base
# library that library's, every other target the library holder's. Targets
# that set precompiled headers of their own keep them. It runs once, deferred
# to the end of the top CMakeLists.txt, so that components need nothing of
# their own.
function(quarn_precompile_all_targets)
  if(NOT QUARN_PCH OR NOT QUARN_PCH_ALL)
    return()
  endif()
  if(QUARN_PCH_CODEGEN)
    _quarn_pch_code_object(quarn_pch_library library_code)
    set_property(GLOBAL PROPERTY QUARN_PCH_LIBRARY_CODE ${library_code})
    if(TARGET quarn_pch_tests)
      _quarn_pch_code_object(quarn_pch_tests tests_code)
      set_property(GLOBAL PROPERTY QUARN_PCH_TESTS_CODE ${tests_code})
    endif()
  endif()
  _quarn_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^quarn_pch_")
      continue()
    endif()
    _quarn_linked_closure(${target} linked)
    if(QUARN_PCH_CODEGEN)
      _quarn_link_pch_code(${target} "${linked}")
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    if("quarn_fuzz_base" IN_LIST linked)
      # The fuzz programs are one source each and compile the fuzzer's entry
      # point with flags of their own.
      if(NOT type STREQUAL "EXECUTABLE")
        target_precompile_headers(${target} REUSE_FROM quarn_fuzz_base)
      endif()
    elseif(NOT "Qt6::Core" IN_LIST linked OR "logrecord_fuzzlib" IN_LIST linked)
      continue()
    elseif("GTest::gtest" IN_LIST linked AND TARGET quarn_pch_tests)
      target_link_libraries(${target} PRIVATE quarn_pch_usage GTest::gtest GTest::gmock)
      target_precompile_headers(${target} REUSE_FROM quarn_pch_tests)
    else()
      target_link_libraries(${target} PRIVATE quarn_pch_usage)
      target_precompile_headers(${target} REUSE_FROM quarn_pch_library)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quarn_precompile_all_targets)
