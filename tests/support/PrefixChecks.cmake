# Checks shared by the install and package tests, for a tree laid out as an
# install is (ROOT/bin/corvel-run, ROOT/lib/corvel/...).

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
