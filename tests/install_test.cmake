# Installs the build tree at BINARY_DIR into the empty prefix PREFIX with --strip, checks that
# exactly the binary (in BINDIR), the gzipped manual page (in MANDIR/man1) and the bash
# completion (DATADIR/bash-completion/completions/serverlist) arrived, that the binary carries no
# symbol table (when READELF is known), that the page unpacks (with GZIP) to MANUAL_PAGE and
# carries no time stamp, that the completion is COMPLETION as it is, and that the installed
# binary prints "serverlist VERSION" for --version.

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --strip --prefix ${PREFIX}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(completion ${DATADIR}/bash-completion/completions/serverlist)
set(expected ${BINDIR}/serverlist ${MANDIR}/man1/serverlist.1.gz ${completion})
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: '${installed}', expected: '${expected}'")
endif()

if(READELF)
  execute_process(
    COMMAND ${READELF} --section-headers ${PREFIX}/${BINDIR}/serverlist
    RESULT_VARIABLE status
    OUTPUT_VARIABLE sections
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on the installed binary (${status}): ${err}")
  endif()
  if(sections MATCHES "\\.symtab|\\.debug_")
    message(FATAL_ERROR "the installed binary is not stripped:\n${sections}")
  endif()
endif()

set(page ${PREFIX}/${MANDIR}/man1/serverlist.1.gz)
execute_process(
  COMMAND ${GZIP} -dc ${page}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE unpacked
  ERROR_VARIABLE err)
file(READ ${MANUAL_PAGE} source)
if(NOT status EQUAL 0 OR NOT unpacked STREQUAL source)
  message(FATAL_ERROR "${page} does not unpack to ${MANUAL_PAGE} (status ${status}): ${err}")
endif()
# Bytes 4 to 7 of a gzip header are the time stamp; zero keeps the package reproducible.
file(READ ${page} stamp OFFSET 4 LIMIT 4 HEX)
if(NOT stamp STREQUAL "00000000")
  message(FATAL_ERROR "${page} carries a time stamp (${stamp})")
endif()

file(READ ${PREFIX}/${completion} installed_completion)
file(READ ${COMPLETION} source)
if(NOT installed_completion STREQUAL source)
  message(FATAL_ERROR "${PREFIX}/${completion} differs from ${COMPLETION}")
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
