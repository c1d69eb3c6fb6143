# The commit and the repository address are taken from git at configure time when the
# source tree is a git checkout; "UNKNOWN" otherwise.
set(TOLLDESK_VERSION "1.9.12-rc")
set(TOLLDESK_COMMIT "UNKNOWN")
set(TOLLDESK_REPO "UNKNOWN")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND commit)
    set(TOLLDESK_COMMIT "${commit}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} config --get remote.origin.url
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE repo
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND repo)
    set(TOLLDESK_REPO "${repo}")
  endif()
endif()
