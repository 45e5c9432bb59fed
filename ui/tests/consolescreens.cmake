# Runs scripts/console-screens (SCRIPT) for the build folder BUILD into the
# folder OUT and fails unless it left one PNG for each page of the main
# window, each of its menus, the password prompt, the settings dialog and the
# About box, the compile dialog after a distribution, the Restore page with
# results and on its Browse tab with the timeline on, Restore Options and
# each wizard page, at both window sizes. Each run writes a folder of its own beside OUT: runs from
# copies of one build folder would otherwise empty each other's.
string(RANDOM LENGTH 12 run)
set(OUT ${OUT}-${run})
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${SCRIPT} ${OUT} ${BUILD} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "console-screens failed (${result}):\n${output}\n${errors}")
endif()
set(expected
  main-1-policy-definition main-2-data-flow main-3-monitor main-4-node-manager main-5-log-manager main-5-log-manager-entries
  main-6-restore main-6-restore-results main-6-restore-browse-timeline restore-options main-7-report-viewer
  main-8-statistics main-8-statistics-search menu-file menu-view menu-tools menu-help
  password-prompt settings about notification-management notification-condition canvas-sections canvas-preview canvas-drag
  attachment-viewer policy-demo open-dialog policy-page compile-dialog main-3-monitor-badges main-3-monitor-group node-authorization
  schedule-manager calendar-editor main-2-dataflow-drawn main-2-dataflow-store compile-dialog-distributed
  wizard-block wizard-track wizard-replication wizard-version wizard-backup)
list(LENGTH expected wanted)
foreach(screen IN ITEMS 1024x768 1280x800)
  file(GLOB made RELATIVE ${OUT}/${screen} ${OUT}/${screen}/*.png)
  list(LENGTH made count)
  foreach(name IN LISTS expected)
    if(NOT EXISTS ${OUT}/${screen}/${name}.png)
      message(FATAL_ERROR "console-screens left no ${screen}/${name}.png:\n${output}")
    endif()
    file(SIZE ${OUT}/${screen}/${name}.png size)
    if(size LESS 200)
      message(FATAL_ERROR "${screen}/${name}.png holds only ${size} bytes")
    endif()
  endforeach()
  if(NOT count EQUAL wanted)
    message(FATAL_ERROR "console-screens left ${count} files in ${screen}, not ${wanted}: ${made}")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
