# Installs the build into PREFIX (emptied first), streams INPUT through
# the installed corvel-run and checks a pipeline over it with the installed
# corvel-check, both given no --plugin. No installed binary
# has a run path entry that is not relative to its own folder.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/RunPathCheck.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PrefixChecks.cmake)
set(binaries bin/corvel-run bin/corvel-check lib/corvel/host/libCorvelPluginInterface.so.1
             lib/corvel/check/libCorvelPluginInterface.so.1 lib/corvel/plugins/Primekit.so)
expect_files(${PREFIX} ${binaries} share/man/man1/corvel-run.1.gz share/man/man1/corvel-check.1.gz
             share/doc/primekit/README.md)
foreach(file ${binaries})
  check_run_paths(${PREFIX}/${file})
endforeach()
execute_process(COMMAND ${PREFIX}/bin/corvel-run --list
                RESULT_VARIABLE listed OUTPUT_VARIABLE list)
if(NOT listed EQUAL 0 OR NOT list MATCHES "plugin Primekit, version 1.0.0, for plugin interface 1.0.0 \\(${PREFIX}/lib/corvel/plugins/Primekit.so, from the installed plugin folder\\)")
  message(FATAL_ERROR "the installed corvel-run did not find the installed plugin:\n${list}")
endif()
expect_pipeline_runs(${PREFIX}/bin/corvel-run ${INPUT})
expect_check_passes(${PREFIX}/bin/corvel-check ${INPUT})
file(REMOVE_RECURSE ${PREFIX})
