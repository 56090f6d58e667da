# Read by cpack: the package's file times come from the last commit, so that two builds of
# one commit give the same package byte for byte. A SOURCE_DATE_EPOCH of the caller's wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_DRUX_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE drux_commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE drux_git_failed
    ERROR_QUIET)
  if(NOT drux_git_failed AND drux_commit_time)
    set(ENV{SOURCE_DATE_EPOCH} "${drux_commit_time}")
  endif()
endif()
