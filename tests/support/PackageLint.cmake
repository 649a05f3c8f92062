# Lints the Debian packages that PackageTest.cmake built in BUILD_DIR with
# LINTIAN: neither may draw an error or a warning.
file(GLOB packages ${BUILD_DIR}/primekit_*.deb ${BUILD_DIR}/primekit-dev_*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected primekit and primekit-dev in ${BUILD_DIR}, found: ${packages}")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${packages}
                RESULT_VARIABLE linted OUTPUT_VARIABLE findings ERROR_VARIABLE findings)
if(NOT linted EQUAL 0)
  message(FATAL_ERROR "lintian finds fault with the packages:\n${findings}")
endif()
