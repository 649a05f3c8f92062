# The kit for plugin authors, as one uses it: installs BUILD_DIR into a fresh
# prefix and builds the three examples that the kit ships there, the sink
# ByteCounter, the producer LineSource and the transform Lines (on the
# stream framework), out of the tree against that install, each twice: with
# the CMake package and with pkg-config. Each build exports its two entry
# points and nothing else. The installed corvel-run runs each build on INPUT
# (ByteCounter behind FileStreamer, LineSource ahead of Printer, Lines
# between them, with several consumers), and the installed corvel-check
# finds no fault in any of them with two consumers. Everything happens
# under WORK, which is removed at the end.
function(run)
  cmake_parse_arguments(arg "" "WHAT;DIR" "COMMAND" ${ARGN})
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${arg_WHAT} failed (${result}):\n${output}")
  endif()
endfunction()

# expect_output(WHAT EXPECTED ARGUMENT...): the installed corvel-run, given
# ARGUMENTs, succeeds and prints EXPECTED.
function(expect_output what expected)
  execute_process(COMMAND ${prefix}/bin/corvel-run ${ARGN}
                  RESULT_VARIABLE ran OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT ran EQUAL 0)
    message(FATAL_ERROR "${what} failed (${ran}):\n${errors}")
  endif()
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "${what} printed:\n${output}\ninstead of:\n${expected}")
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

# expect_clean_check(PLUGIN PIPELINE): the installed corvel-check walks
# schedules of PIPELINE, with PLUGIN, and finds nothing.
function(expect_clean_check plugin pipeline)
  execute_process(COMMAND ${prefix}/bin/corvel-check --plugin ${plugin} ${pipeline}
                  RESULT_VARIABLE checked OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  if(NOT checked EQUAL 0 OR NOT report MATCHES "[1-9][0-9]* schedules walked.*: 0 findings")
    message(FATAL_ERROR "corvel-check found fault with ${plugin} (${checked}):\n${report}${errors}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(WHAT "cmake --install" DIR ${WORK}
    COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(examples ${prefix}/share/doc/primekit-dev/examples)
# The guide that walks an author through the three.
if(NOT EXISTS ${prefix}/share/man/man7/corvel-plugin.7.gz)
  message(FATAL_ERROR "the install has no guide share/man/man7/corvel-plugin.7.gz")
endif()

foreach(example byte-counter:ByteCounter line-source:LineSource lines:Lines)
  string(REPLACE ":" ";" example ${example})
  list(GET example 0 folder)
  list(GET example 1 name)
  # With the CMake package, installed where the installed corvel-run finds
  # it by itself.
  run(WHAT "configuring ${name}" DIR ${WORK}
      COMMAND ${CMAKE_COMMAND} -S ${examples}/${folder} -B ${WORK}/${name}-cmake
              -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
  run(WHAT "building ${name}" DIR ${WORK} COMMAND ${CMAKE_COMMAND} --build ${WORK}/${name}-cmake)
  run(WHAT "installing ${name}" DIR ${WORK}
      COMMAND ${CMAKE_COMMAND} --install ${WORK}/${name}-cmake)
  expect_two_exports(${WORK}/${name}-cmake/${name}.so)
  # With pkg-config and the example's Makefile, given with --plugin.
  file(MAKE_DIRECTORY ${WORK}/${name}-make)
  run(WHAT "building ${name} with pkg-config" DIR ${WORK}/${name}-make
      COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/share/pkgconfig
              make -f ${examples}/${folder}/Makefile)
  expect_two_exports(${WORK}/${name}-make/${name}.so)
endforeach()

file(SIZE ${INPUT} size)
math(EXPR blocks "${size} / 64 + 1")
set(counted "ByteCounter: ${size} bytes in ${blocks} blocks\n")
expect_output("the installed ByteCounter" "${counted}"
              "FileStreamer filename=${INPUT} blocksize=64 ! ByteCounter")
expect_output("ByteCounter built with pkg-config" "${counted}"
              --plugin ${WORK}/ByteCounter-make/ByteCounter.so
              "FileStreamer filename=${INPUT} blocksize=64 ! ByteCounter")
# Printer writes each line back with its line end: the file again.
file(READ ${INPUT} lines)
expect_output("the installed LineSource" "${lines}" "LineSource filename=${INPUT} ! Printer")
expect_output("LineSource built with pkg-config" "${lines}"
              --plugin ${WORK}/LineSource-make/LineSource.so "LineSource filename=${INPUT} ! Printer")
# Lines cuts FileStreamer's blocks back into the file's lines, wherever a
# block ends: the file again, for each Printer; beside a Discard, and for
# two Printers one after the other.
set(chain "FileStreamer filename=${INPUT} blocksize=7 ! Lines")
expect_output("the installed Lines" "${lines}" "${chain} ! Printer")
expect_output("Lines built with pkg-config, beside a Discard" "${lines}"
              --plugin ${WORK}/Lines-make/Lines.so "${chain} name=l ! Printer l. ! Discard")
expect_output("two Printers of one Lines" "${lines}${lines}"
              --plugin ${WORK}/Lines-make/Lines.so --sequential "${chain} name=l ! Printer l. ! Printer")

file(WRITE ${WORK}/small.txt "abcd\nefgh\nijkl\nmnopq")
expect_clean_check(${WORK}/ByteCounter-make/ByteCounter.so
                   "FileStreamer name=f filename=${WORK}/small.txt blocksize=4 ! ByteCounter f. ! ByteCounter")
expect_clean_check(${WORK}/LineSource-make/LineSource.so
                   "LineSource name=l filename=${WORK}/small.txt ! Printer l. ! Discard")
# A last line without a line end is a line too; an empty line is one.
file(WRITE ${WORK}/unended.txt "ab\n\ncdefghi\njk")
expect_output("Lines of a file whose last line has no line end" "ab\n\ncdefghi\njk\n"
              --plugin ${WORK}/Lines-make/Lines.so
              "FileStreamer filename=${WORK}/unended.txt blocksize=3 ! Lines ! Printer")
expect_clean_check(${WORK}/Lines-make/Lines.so
                   "FileStreamer filename=${WORK}/small.txt blocksize=4 ! Lines name=l ! Printer l. ! Discard")
expect_clean_check(${WORK}/Lines-make/Lines.so
                   "FileStreamer name=f filename=${WORK}/small.txt blocksize=3 ! Lines ! Printer f. ! Discard")
file(REMOVE_RECURSE ${WORK})
