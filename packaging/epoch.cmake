# Read by cpack as it builds the package (CPACK_PROJECT_CONFIG_FILE), and
# by changelog.cmake for the date of the changelog's newest entry: sets
# SOURCE_DATE_EPOCH, the time that the DEB generator gives every file, folder
# and archive member, so that the package depends on the sources alone and
# not on when they were built. In order:
#   1. SOURCE_DATE_EPOCH as the build's environment gives it: whoever sets it
#      (a distribution's builder, a rebuild to compare) means that time;
#   2. the last commit's time, when the sources are the top of a git checkout;
#   3. otherwise (an unpacked archive of the sources) the newest time of a
#      file in the source tree outside .git and build trees, which unpacking
#      keeps.
# Read here, at packaging time, not when configuring: a commit made since
# then is in the package, so its time must be too.

function(newest_source_time source result)
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${source} ${source}/*)
  set(newest 0)
  foreach(top IN LISTS tops)
    if(top STREQUAL ".git" OR EXISTS ${source}/${top}/CMakeCache.txt)
      continue()
    endif()
    if(IS_DIRECTORY ${source}/${top})
      file(GLOB_RECURSE files LIST_DIRECTORIES false ${source}/${top}/*)
    else()
      set(files ${source}/${top})
    endif()
    # What running the tools or building leaves in the tree is no source.
    list(FILTER files EXCLUDE REGEX "/__pycache__/|/CMakeFiles/|/CMakeCache\\.txt$|/_CPack_Packages/")
    foreach(f IN LISTS files)
      file(TIMESTAMP ${f} t "%s" UTC)
      if(t GREATER newest)
        set(newest ${t})
      endif()
    endforeach()
  endforeach()
  set(${result} ${newest} PARENT_SCOPE)
endfunction()

function(commit_time source result)
  set(${result} "" PARENT_SCOPE)
  find_program(GIT git)
  if(NOT GIT)
    return()
  endif()
  # Only reading the commit's time: a checkout owned by another user is fine.
  set(git ${GIT} -c safe.directory=${source} -C ${source})
  execute_process(COMMAND ${git} rev-parse --show-toplevel OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  # Sources unpacked inside some other checkout are not that checkout's.
  if(NOT status EQUAL 0 OR NOT top STREQUAL source)
    return()
  endif()
  execute_process(COMMAND ${git} log -1 --format=%ct OUTPUT_VARIABLE time
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND time MATCHES "^[0-9]+$")
    set(${result} ${time} PARENT_SCOPE)
  endif()
endfunction()

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  file(REAL_PATH ${CPACK_BURSTLOOP_SOURCE_DIR} source)
  commit_time(${source} epoch)
  if(epoch STREQUAL "")
    newest_source_time(${source} epoch)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$" OR "$ENV{SOURCE_DATE_EPOCH}" GREATER 253402300799)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a time in whole seconds since 1970")
endif()
