# Precompiled headers: the Qt, Boost and standard-library headers that nearly
# every source of the suite's libraries includes are compiled once per build
# instead of once per file. A holder target compiles them with the libraries'
# flags and libraries reuse them through quarn_use_precompiled_headers(<target>).
# Test programs and the programs of a single file do without: loading the
# header (with GoogleTest, some 200 MB in a sanitized build) costs them about
# what it saves.
#
# The compiler takes a precompiled header only when the macros it depends on
# are defined alike, so each user links the same Qt and Boost targets as the
# holder. Sources still include what they use: a build with -DQUARN_PCH=OFF
# shows a missing include.
option(QUARN_PCH "Precompile the heavy Qt and Boost headers of the libraries" ON)

set(QUARN_PCH_HEADERS
  <QByteArray> <QDateTime> <QFile> <QHash> <QList> <QMap> <QString> <QStringList> <QTextStream>
  <QVariant> <QDomDocument> <boost/bind/bind.hpp> <boost/function.hpp> <boost/shared_ptr.hpp>
  <functional> <memory> <mutex>)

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
# (the fuzz build's libraries), precompiles the headers for itself.
function(quarn_precompile_headers target)
  if(QUARN_PCH)
    target_precompile_headers(${target} PRIVATE ${QUARN_PCH_HEADERS})
  endif()
endfunction()
