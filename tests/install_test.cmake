# Installs the build tree at BINARY_DIR into the empty prefix PREFIX, checks that exactly the
# binary (in BINDIR) and the manual page (in MANDIR/man1) arrived, and that the installed binary
# prints "serverlist VERSION" for --version.

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected ${BINDIR}/serverlist ${MANDIR}/man1/serverlist.1)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: '${installed}', expected: '${expected}'")
endif()

execute_process(
  COMMAND ${PREFIX}/${BINDIR}/serverlist --version
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 10)
if(NOT status EQUAL 0 OR NOT out STREQUAL "serverlist ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR
    "installed serverlist --version: status '${status}', output '${out}', errors '${err}'")
endif()

file(REMOVE_RECURSE ${PREFIX})
