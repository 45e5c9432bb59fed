# Precompiled headers: the Qt, Boost and standard-library headers that nearly
# every file of the suite includes (and GoogleTest, for tests) are compiled
# once per build instead of once per file. Two holder targets compile them,
# one with the flags of libraries (-fPIC) and one with those of test programs
# (-fPIE); libraries and test programs reuse them through
# quarn_use_precompiled_headers(<target> LIBRARY|TEST). The few programs of a
# single file do without: compiling a holder for them costs more than it
# saves.
#
# The compiler takes a precompiled header only when the macros it depends on
# are defined alike, so each user links the same Qt and Boost targets as the
# holder. Sources still include what they use: a build with -DQUARN_PCH=OFF
# shows a missing include.
option(QUARN_PCH "Precompile the heavy Qt, Boost and GoogleTest headers" ON)

set(QUARN_PCH_HEADERS
  <QByteArray> <QDateTime> <QFile> <QHash> <QList> <QMap> <QString> <QStringList> <QTextStream>
  <QVariant> <QDomDocument> <boost/bind/bind.hpp> <boost/function.hpp> <boost/shared_ptr.hpp>
  <functional> <memory> <mutex>)
set(QUARN_PCH_TEST_HEADERS <QTemporaryDir> <gtest/gtest.h>)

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

  add_library(quarn_pch_usage INTERFACE)
  target_link_libraries(quarn_pch_usage INTERFACE Qt6::Core Qt6::Xml Qt6::Network Boost::thread Boost::system
                                                  Boost::filesystem Boost::date_time Threads::Threads)

  # Object libraries that compile nothing but the headers. The tests' holder
  # takes the flags programs compile with (position-independent executable).
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp CONTENT "// Holds precompiled headers.\n")
  add_library(quarn_pch_library OBJECT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp)
  target_link_libraries(quarn_pch_library PRIVATE quarn_pch_usage)
  target_precompile_headers(quarn_pch_library PRIVATE ${QUARN_PCH_HEADERS})
  if(QUARN_TESTS)
    add_library(quarn_pch_test OBJECT ${CMAKE_BINARY_DIR}/quarn_pch/holder.cpp)
    set_target_properties(quarn_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(quarn_pch_test PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_link_libraries(quarn_pch_test PRIVATE quarn_pch_usage GTest::gtest)
    target_precompile_headers(quarn_pch_test PRIVATE ${QUARN_PCH_HEADERS} ${QUARN_PCH_TEST_HEADERS})
  endif()
endif()

# quarn_use_precompiled_headers(<target> LIBRARY|TEST): <target> compiles with
# the holder's precompiled headers; LIBRARY for libraries, TEST for test
# programs.
function(quarn_use_precompiled_headers target kind)
  if(NOT QUARN_PCH)
    return()
  endif()
  string(TOLOWER ${kind} kind)
  if(NOT TARGET quarn_pch_${kind})
    return()
  endif()
  target_link_libraries(${target} PRIVATE quarn_pch_usage)
  target_precompile_headers(${target} REUSE_FROM quarn_pch_${kind})
endfunction()
