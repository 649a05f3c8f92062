# Builds the Debian packages of BUILD_DIR, primekit and primekit-dev,
# unpacks the first (dpkg-deb -x) into a fresh folder, and runs a pipeline
# with the unpacked corvel-run and checks one with the unpacked corvel-check,
# given no --plugin: the package is whole and its programs find each other
# where it puts them. primekit-dev must hold the kit. Nothing is installed
# on the machine. PackageLint.cmake lints the packages it leaves.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target package
                RESULT_VARIABLE packed OUTPUT_VARIABLE packing ERROR_VARIABLE packing)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "building the package failed:\n${packing}")
endif()
file(GLOB packages ${BUILD_DIR}/primekit_*.deb)
file(GLOB development ${BUILD_DIR}/primekit-dev_*.deb)
list(LENGTH packages count)
list(LENGTH development developmentCount)
if(NOT count EQUAL 1 OR NOT developmentCount EQUAL 1)
  message(FATAL_ERROR "expected primekit and primekit-dev in ${BUILD_DIR}, found: "
                      "${packages} ${development}")
endif()
execute_process(COMMAND dpkg-deb -c ${development} OUTPUT_VARIABLE contents RESULT_VARIABLE listed)
foreach(file usr/include/corvel/CorvelPluginInterface.h usr/include/corvel/CorvelBoundary.hpp
             usr/include/corvel/CorvelHostClasses.hpp usr/include/corvel/CorvelPlugin.hpp
             usr/lib/corvel/host/libCorvelPluginInterface.so usr/share/corvel/CorvelPlugin.map
             usr/share/doc/primekit-dev/examples/byte-counter/ByteCounter.cpp
             usr/share/doc/primekit-dev/examples/line-source/LineSource.cpp
             usr/share/doc/primekit-dev/examples/lines/Lines.cpp
             usr/include/corvel/stream/StreamNode.hpp usr/include/corvel/stream/Algorithm.hpp
             usr/include/corvel/stream/StreamNodeType.hpp
             usr/share/pkgconfig/corvel-stream-framework.pc usr/share/man/man7/corvel-plugin.7.gz
             usr/lib/cmake/CorvelPluginInterface/CorvelPluginInterfaceConfig.cmake
             usr/share/pkgconfig/corvel-plugin-interface.pc)
  if(NOT listed EQUAL 0 OR NOT contents MATCHES "${file}")
    message(FATAL_ERROR "not in primekit-dev: ${file}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb -f ${packages} Package Version Depends Description
                OUTPUT_VARIABLE fields RESULT_VARIABLE read)
if(NOT read EQUAL 0 OR NOT fields MATCHES "Package: primekit\nVersion: [0-9]" OR
   NOT fields MATCHES "Depends: [^\n]*libc6" OR NOT fields MATCHES "Description: [^\n]+")
  message(FATAL_ERROR "the package's metadata is incomplete:\n${fields}")
endif()
file(REMOVE_RECURSE ${UNPACKED})
execute_process(COMMAND dpkg-deb -x ${packages} ${UNPACKED} RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/PrefixChecks.cmake)
expect_files(${UNPACKED} usr/bin/corvel-run usr/bin/corvel-check
             usr/lib/corvel/host/libCorvelPluginInterface.so.1
             usr/lib/corvel/check/libCorvelPluginInterface.so.1 usr/lib/corvel/plugins/Primekit.so
             usr/share/man/man1/corvel-run.1.gz usr/share/man/man1/corvel-check.1.gz
             usr/share/doc/primekit/README.md usr/share/doc/primekit/copyright
             usr/share/bash-completion/completions/corvel-run
             usr/share/bash-completion/completions/corvel-check)
expect_pipeline_runs(${UNPACKED}/usr/bin/corvel-run ${INPUT})
expect_check_passes(${UNPACKED}/usr/bin/corvel-check ${INPUT})
file(REMOVE_RECURSE ${UNPACKED})
