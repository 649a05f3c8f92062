# check_run_paths(FILE...): fails unless every RPATH and RUNPATH entry of
# each file is relative to the file's own folder ($ORIGIN): none empty (the
# current directory), none relative to the current directory, none into the
# build tree.
function(check_run_paths)
  foreach(file ${ARGN})
    execute_process(COMMAND readelf -d ${file} RESULT_VARIABLE read OUTPUT_VARIABLE dynamic)
    if(NOT read EQUAL 0)
      message(FATAL_ERROR "readelf -d ${file} failed")
    endif()
    string(REGEX MATCHALL "Library (rpath|runpath): \\[[^]\n]*\\]" paths "${dynamic}")
    foreach(path ${paths})
      string(REGEX REPLACE "^Library (rpath|runpath): \\[(.*)\\]$" "\\2" list "${path}")
      # An empty list, or a ':' at either end or twice, is an empty entry.
      if(list STREQUAL "" OR list MATCHES "^:|:$|::")
        message(FATAL_ERROR "${file}: an empty run path entry in [${list}]")
      endif()
      string(REPLACE ":" ";" entries "${list}")
      foreach(entry ${entries})
        if(NOT entry MATCHES "^\\$ORIGIN(/|$)")
          message(FATAL_ERROR "${file}: run path entry \"${entry}\" is not relative to $ORIGIN")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# Run as a script: check the FILES given (a ;-list).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED FILES)
  check_run_paths(${FILES})
endif()
