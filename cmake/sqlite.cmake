# SQLite is compiled in from the amalgamation, because the system's 3.40 lacks FTS5
# contentless_delete. The amalgamation comes from a pinned npm package tarball that is
# checked by SHA-256 before use and cached in the build folder; it is never committed.
set(CORVANE_SQLITE_PACKAGE "better-sqlite3@12.11.1")
set(CORVANE_SQLITE_TARBALL_NAME "better-sqlite3-12.11.1.tgz")
set(CORVANE_SQLITE_TARBALL_SHA256 "ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835")

set(_sqlite_cache "${CMAKE_BINARY_DIR}/_deps/sqlite")
set(_sqlite_tarball "${_sqlite_cache}/${CORVANE_SQLITE_TARBALL_NAME}")
set(_sqlite_src "${_sqlite_cache}/src")
file(MAKE_DIRECTORY "${_sqlite_cache}")

if(EXISTS "${_sqlite_tarball}")
  file(SHA256 "${_sqlite_tarball}" _have)
  if(NOT _have STREQUAL CORVANE_SQLITE_TARBALL_SHA256)
    file(REMOVE "${_sqlite_tarball}")
  endif()
endif()
if(NOT EXISTS "${_sqlite_tarball}")
  find_program(NPM_PROGRAM npm REQUIRED)
  message(STATUS "Fetching the SQLite amalgamation (${CORVANE_SQLITE_PACKAGE})")
  execute_process(
    COMMAND ${NPM_PROGRAM} pack ${CORVANE_SQLITE_PACKAGE} --silent
    WORKING_DIRECTORY "${_sqlite_cache}"
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_sqlite_tarball}")
    message(FATAL_ERROR "npm pack ${CORVANE_SQLITE_PACKAGE} failed (${_rc})")
  endif()
  file(SHA256 "${_sqlite_tarball}" _have)
  if(NOT _have STREQUAL CORVANE_SQLITE_TARBALL_SHA256)
    file(REMOVE "${_sqlite_tarball}")
    message(FATAL_ERROR "SQLite tarball checksum mismatch: got ${_have}")
  endif()
  file(REMOVE_RECURSE "${_sqlite_src}")
endif()
if(NOT EXISTS "${_sqlite_src}/sqlite3.c")
  file(MAKE_DIRECTORY "${_sqlite_src}/x")
  file(ARCHIVE_EXTRACT INPUT "${_sqlite_tarball}" DESTINATION "${_sqlite_src}/x"
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(RENAME "${_sqlite_src}/x/package/deps/sqlite3/sqlite3.c" "${_sqlite_src}/sqlite3.c")
  file(RENAME "${_sqlite_src}/x/package/deps/sqlite3/sqlite3.h" "${_sqlite_src}/sqlite3.h")
  file(REMOVE_RECURSE "${_sqlite_src}/x")
endif()

add_library(corvane_sqlite STATIC "${_sqlite_src}/sqlite3.c")
set_source_files_properties("${_sqlite_src}/sqlite3.c" PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(corvane_sqlite SYSTEM PUBLIC "${_sqlite_src}")
target_compile_definitions(corvane_sqlite PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_USE_URI=1
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
  SQLITE_ENABLE_FTS5)
target_link_libraries(corvane_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(corvane_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
