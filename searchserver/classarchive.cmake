# Makes the class-data sharing archive of the search server: every class of
# the server's class path, and the classes the Java runtime itself shares by
# default, parsed and verified once at build time, so that each start of a
# server maps them instead of loading them from the jars again.
#
#   cmake -DJAVA=<java> -DJAR=<jar tool> -DCLASSPATH=<a:b:c> -DARCHIVE=<file> -P classarchive.cmake
#
# A runtime started with -XX:SharedArchiveFile=<file> uses the archive only
# when its class path begins with CLASSPATH, as it stands, and its jars are
# unchanged; otherwise it loads the classes as without one.
foreach(variable JAVA JAR CLASSPATH ARCHIVE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "classarchive.cmake needs -D${variable}=...")
  endif()
endforeach()

set(classes "")
# The runtime's own default list, where it ships one (<java home>/lib/classlist).
get_filename_component(java_real "${JAVA}" REALPATH)
get_filename_component(java_bin "${java_real}" DIRECTORY)
get_filename_component(java_home "${java_bin}" DIRECTORY)
if(EXISTS "${java_home}/lib/classlist")
  file(STRINGS "${java_home}/lib/classlist" runtime_classes REGEX "^[A-Za-z]")
  list(APPEND classes ${runtime_classes})
endif()

string(REPLACE ":" ";" jars "${CLASSPATH}")
foreach(jar ${jars})
  execute_process(COMMAND "${JAR}" tf "${jar}" OUTPUT_VARIABLE entries RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${jar}")
  endif()
  string(REPLACE "\n" ";" entries "${entries}")
  foreach(entry ${entries})
    # Versioned copies and module descriptors are not classes of the path.
    if(entry MATCHES "\\.class$" AND NOT entry MATCHES "^META-INF/" AND NOT entry MATCHES "module-info\\.class$")
      string(REGEX REPLACE "\\.class$" "" entry "${entry}")
      list(APPEND classes "${entry}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES classes)
list(JOIN classes "\n" text)
file(WRITE "${ARCHIVE}.classes" "${text}\n")

file(REMOVE "${ARCHIVE}")
execute_process(
  COMMAND "${JAVA}" -Xshare:dump "-XX:SharedClassListFile=${ARCHIVE}.classes" "-XX:SharedArchiveFile=${ARCHIVE}"
          -cp "${CLASSPATH}"
  OUTPUT_FILE "${ARCHIVE}.log" ERROR_FILE "${ARCHIVE}.log" RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "the class archive ${ARCHIVE} could not be made: see ${ARCHIVE}.log")
endif()
