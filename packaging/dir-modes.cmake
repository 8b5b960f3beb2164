# Run by cpack once it has installed the files to package, before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): the folders that installing made got their
# mode from the builder's umask, so every folder becomes 755, as Debian
# installs them. Files are left alone: install() gives each its mode.

# Never anything outside the staging folder.
if(NOT CPACK_TEMPORARY_DIRECTORY MATCHES "/_CPack_Packages/" OR NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "no staging folder to set the modes of: '${CPACK_TEMPORARY_DIRECTORY}'")
endif()
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY ${dir} AND NOT IS_SYMLINK ${dir})
    file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                            WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
