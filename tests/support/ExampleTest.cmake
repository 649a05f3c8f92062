# The kit for plugin authors, as one uses it: installs BUILD_DIR into a fresh
# prefix, builds the example plugin EXAMPLE out of the tree against that
# install twice, once with the CMake package and once with pkg-config, runs
# each with the installed corvel-run on INPUT, and checks the second with the
# installed corvel-check. Everything happens under
# WORK, which is removed at the end.
function(run)
  cmake_parse_arguments(arg "" "WHAT;DIR" "COMMAND" ${ARGN})
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${arg_WHAT} failed (${result}):\n${output}")
  endif()
endfunction()

# expect_counted(OUTPUT): the ByteCounter's line for the whole of INPUT.
function(expect_counted output)
  file(SIZE ${INPUT} size)
  math(EXPR blocks "${size} / 64 + 1")
  if(NOT output STREQUAL "ByteCounter: ${size} bytes in ${blocks} blocks\n")
    message(FATAL_ERROR "the example plugin printed:\n${output}")
  endif()
endfunction()

# expect_two_exports(PLUGIN): the plugin file exports its two entry points
# and nothing else (the kit's flags hide inline functions too).
function(expect_two_exports plugin)
  execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${plugin}
                  RESULT_VARIABLE listed OUTPUT_VARIABLE symbols)
  if(NOT listed EQUAL 0 OR NOT symbols STREQUAL "CorvelLoadPlugin\n_CorvelPluginInfo\n")
    message(FATAL_ERROR "${plugin} exports more than its two entry points:\n${symbols}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/make-build)
run(WHAT "cmake --install" DIR ${WORK}
    COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# With the CMake package, installed where the installed corvel-run finds it
# by itself.
run(WHAT "configuring the example" DIR ${WORK}
    COMMAND ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_BUILD_TYPE=Release)
run(WHAT "building the example" DIR ${WORK} COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(WHAT "installing the example" DIR ${WORK} COMMAND ${CMAKE_COMMAND} --install ${WORK}/cmake-build)
execute_process(COMMAND ${prefix}/bin/corvel-run "FileStreamer filename=${INPUT} blocksize=64 ! ByteCounter"
                RESULT_VARIABLE ran OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the installed example failed (${ran}):\n${errors}")
endif()
expect_counted("${output}")
expect_two_exports(${WORK}/cmake-build/ByteCounter.so)

# With pkg-config and the example's Makefile, given with --plugin.
run(WHAT "building the example with pkg-config" DIR ${WORK}/make-build
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/share/pkgconfig
            make -f ${EXAMPLE}/Makefile)
execute_process(COMMAND ${prefix}/bin/corvel-run --plugin ${WORK}/make-build/ByteCounter.so
                        "FileStreamer filename=${INPUT} blocksize=64 ! ByteCounter"
                RESULT_VARIABLE ran OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the example built with pkg-config failed (${ran}):\n${errors}")
endif()
expect_counted("${output}")
expect_two_exports(${WORK}/make-build/ByteCounter.so)

# The installed corvel-check finds no fault in it, with two consumers of a
# small file.
file(WRITE ${WORK}/small.txt "abcdefghijklmnopq")
execute_process(COMMAND ${prefix}/bin/corvel-check --plugin ${WORK}/make-build/ByteCounter.so
                        "FileStreamer name=f filename=${WORK}/small.txt blocksize=4 ! ByteCounter f. ! ByteCounter"
                RESULT_VARIABLE checked OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT checked EQUAL 0 OR NOT report MATCHES "[1-9][0-9]* schedules walked.*: 0 findings")
  message(FATAL_ERROR "corvel-check found fault with the example (${checked}):\n${report}${errors}")
endif()
file(REMOVE_RECURSE ${WORK})
