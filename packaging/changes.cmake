# The package's version, from the change log (CHANGES.md) and the project's
# version: the newest release in the change log must be the project's, so
# that a release is made by both at once; where changes since it are listed
# under "## Unreleased", the package is a build after that release and its
# version says so (1.0.0+unreleased sorts after 1.0.0 and before 1.0.1).
# Included by CMakeLists.txt, where it sets the package's version, and by
# changelog.cmake, which writes the package's changelog: one rule for both.

function(changes_version changes released result)
  file(STRINGS ${changes} headings REGEX "^## ")
  set(unreleased FALSE)
  set(newest "")
  foreach(heading IN LISTS headings)
    if(heading STREQUAL "## Unreleased")
      set(unreleased TRUE)
    elseif(heading MATCHES "^## ([^ ]+) \\(")
      set(newest ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
  if(NOT newest STREQUAL released)
    message(FATAL_ERROR "${changes}: the newest release is '${newest}', not the project's version ${released}")
  endif()
  if(unreleased)
    set(${result} ${released}+unreleased PARENT_SCOPE)
  else()
    set(${result} ${released} PARENT_SCOPE)
  endif()
endfunction()
