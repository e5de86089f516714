# The build identifier: the first ten lower-case hex digits of the commit the sources are
# checked out at, read when the build is configured (never marked dirty; "0000000000"
# outside a checkout). Only build_id.cpp includes the generated header, so a new commit
# recompiles that one file. The build's date and time (UTC, "YYYY-MM-DD HH:MM") is taken at
# the same moment.
set(QB_BUILD_ID "0000000000")
string(TIMESTAMP QB_BUILD_TIMESTAMP "%Y-%m-%d %H:%M" UTC)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE qb_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE qb_git_result)
  if(qb_git_result EQUAL 0)
    string(TOLOWER "${qb_commit}" qb_commit)
    string(SUBSTRING "${qb_commit}" 0 10 qb_commit10)
    if(qb_commit10 MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
      set(QB_BUILD_ID "${qb_commit10}")
    endif()
  endif()
endif()
set(qb_build_id_dir ${CMAKE_CURRENT_BINARY_DIR}/build_id)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillbeam_build_id.h.in ${qb_build_id_dir}/quillbeam_build_id.h @ONLY)
target_include_directories(qb_desktop PRIVATE ${qb_build_id_dir})
