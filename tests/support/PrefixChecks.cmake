# Checks shared by the install and package tests, for a tree laid out as an
# install is (ROOT/bin/corvel-run, ROOT/bin/corvel-check, ROOT/lib/corvel/...).

# expect_files(ROOT FILE...): fails unless every FILE is under ROOT.
function(expect_files root)
  foreach(file ${ARGN})
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "not in ${root}: ${file}")
    endif()
  endforeach()
endfunction()

# expect_pipeline_runs(CORVEL_RUN INPUT): the corvel-run at CORVEL_RUN, given
# no --plugin, streams INPUT into a Discard whole.
function(expect_pipeline_runs corvel_run input)
  execute_process(COMMAND ${corvel_run} --stats "FileStreamer filename=${input} blocksize=64 ! Discard"
                  RESULT_VARIABLE ran ERROR_VARIABLE stats)
  file(SIZE ${input} size)
  if(NOT ran EQUAL 0 OR NOT stats MATCHES "Discard0: [0-9]+ elements, ${size} bytes")
    message(FATAL_ERROR "${corvel_run} failed (${ran}):\n${stats}")
  endif()
endfunction()

# expect_check_passes(CORVEL_CHECK INPUT): the corvel-check at CORVEL_CHECK,
# given no --plugin, finds the plugin and its own interface library and
# checks a pipeline over INPUT without a finding.
function(expect_check_passes corvel_check input)
  execute_process(COMMAND ${corvel_check} "FileStreamer filename=${input} blocksize=65536 ! Discard"
                  RESULT_VARIABLE ran OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  if(NOT ran EQUAL 0 OR NOT report MATCHES "[1-9][0-9]* host calls.*: 0 findings")
    message(FATAL_ERROR "${corvel_check} failed (${ran}):\n${report}${errors}")
  endif()
endfunction()
