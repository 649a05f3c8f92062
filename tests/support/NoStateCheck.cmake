# Run as a script with -DARCHIVE=...: fails if the static library ARCHIVE
# defines a variable in a writable section (.data, .bss or their
# thread-local kin), that is, state of its own that each binary linking a
# copy of it would hold apart from the others'. Read-only data (.rodata,
# .data.rel.ro) and the compiler's reference to its personality routine
# are not state, nor are the references to exception types and the
# personality routine the compiler adds (DW.ref.*).
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ARCHIVE)
  message(FATAL_ERROR "NoStateCheck.cmake needs -DARCHIVE=...")
endif()
execute_process(COMMAND objdump -t ${ARCHIVE}
                RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -t ${ARCHIVE} failed: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(state "")
foreach(line IN LISTS lines)
  if(line MATCHES " O \\.(data|bss|tdata|tbss)" AND NOT line MATCHES " O \\.data\\.rel\\.ro"
     AND NOT line MATCHES "DW\\.ref\\.")
    string(REGEX REPLACE ".* " "" name "${line}")
    list(APPEND state ${name})
  endif()
endforeach()
if(state)
  list(JOIN state "\n  " state)
  message(FATAL_ERROR "${ARCHIVE} holds state of its own:\n  ${state}")
endif()
message(STATUS "${ARCHIVE}: no variable in a writable section")
