# Run as a script with -DPROGRAM=... -DPAGE=... -DGROFF=...: fails unless
# PAGE renders with groff without a warning and has an entry for every
# option that `PROGRAM --help` lists (an option line of the help starts with
# two spaces and "--"; an entry of the page is a line of its own, under the
# page's indent, that starts with the option, or with a short one and it).
# With -DSEE_ALSO="page(1);...", it checks instead that PAGE ends with a
# SEE ALSO section that names each of those pages and the installed README.
if(DEFINED SEE_ALSO)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -P-cbou ${PAGE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${PAGE} does not render cleanly (${status}):\n${warnings}")
  endif()
  # The last section: from its heading to the page's footer.
  string(FIND "${page}" "\nSEE ALSO\n" at REVERSE)
  string(REGEX MATCHALL "\n[A-Z][A-Z ]+\n" headings "${page}")
  list(GET headings -1 last)
  if(at EQUAL -1 OR NOT last STREQUAL "\nSEE ALSO\n")
    message(FATAL_ERROR "${PAGE} does not end with a SEE ALSO section")
  endif()
  string(SUBSTRING "${page}" ${at} -1 section)
  string(REGEX REPLACE "[ \n]+" " " section "${section}")
  foreach(named ${SEE_ALSO} /usr/share/doc/primekit/README.md)
    string(FIND "${section}" "${named}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "the SEE ALSO section of ${PAGE} does not name ${named}:\n${section}")
    endif()
  endforeach()
  message(STATUS "${PAGE}: SEE ALSO ${SEE_ALSO}")
  return()
endif()

foreach(variable PROGRAM PAGE GROFF)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ManualPageTest.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --help
                RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE help_errors)
if(NOT status EQUAL 0 OR NOT help_errors STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status}): ${help_errors}")
endif()
string(REGEX MATCHALL "\n  --[a-z][a-z-]*" options "\n${help}")
list(TRANSFORM options REPLACE "^\n  " "")
if(options STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help lists no option:\n${help}")
endif()

execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -P-cbou ${PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not render cleanly (${status}):\n${warnings}")
endif()

set(missing "")
foreach(option ${options})
  if(NOT page MATCHES "\n       (-[a-zA-Z], )?${option}( |,|\n)")
    list(APPEND missing ${option})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "${PAGE} has no entry for ${missing}, which ${PROGRAM} --help lists")
endif()
list(LENGTH options count)
message(STATUS "${PAGE}: an entry for each of the ${count} options of ${PROGRAM} --help")
