# The kit keeps source compatibility within a major version: a plugin that
# includes the host classes' former header name (CorvelPlugin.hpp, SOURCE)
# builds against an install of BUILD_DIR in a fresh prefix, with every
# warning an error, both with the CMake package and with pkg-config; each
# build says the name is deprecated, and the installed corvel-run runs the
# plugin. Everything happens under WORK, which is removed at the end.
set(deprecated "CorvelPlugin.hpp is deprecated, to be removed in 2.0: include CorvelHostClasses.hpp")

# built(WHAT COMMAND...): runs COMMAND under WORK, which must succeed and
# say that the header is deprecated.
function(built what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  string(FIND "${output}" "${deprecated}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what} did not say that the header is deprecated:\n${output}")
  endif()
endfunction()

# expect_tally(WHAT PLUGIN): the installed corvel-run runs PLUGIN's Tally.
function(expect_tally what plugin)
  execute_process(COMMAND ${prefix}/bin/corvel-run --plugin ${plugin}
                          "FileStreamer filename=${WORK}/input.txt blocksize=4 ! Tally label=old"
                  RESULT_VARIABLE ran OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT ran EQUAL 0 OR NOT output STREQUAL "Tally old: 3 values\n")
    message(FATAL_ERROR "${what} did not run (${ran}):\n${output}${errors}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
file(WRITE ${WORK}/input.txt "abcdefgh")  # two blocks of four, and the empty last one

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE configured OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the plugin failed (${configured}):\n${output}")
endif()
built("building with the CMake package" ${CMAKE_COMMAND} --build ${WORK}/cmake)
expect_tally("the plugin built with the CMake package" ${WORK}/cmake/Tally.so)

execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/share/pkgconfig
                        ${PKG_CONFIG} --cflags --libs corvel-plugin-interface
                RESULT_VARIABLE found OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT found EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find corvel-plugin-interface (${found})")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
built("building with pkg-config"
      ${CXX} -std=c++20 -fPIC -shared -Wall -Wextra -Wpedantic -Werror -Wl,--no-undefined
      ${SOURCE}/Tally.cpp -o ${WORK}/Tally.so ${flags})
expect_tally("the plugin built with pkg-config" ${WORK}/Tally.so)
file(REMOVE_RECURSE ${WORK})
