# Run by cpack once it has written the package (CPACK_POST_BUILD_SCRIPTS):
# cpack gives each member of the .deb's ar archive (debian-binary and the
# control and data archives) the mode its file got from the builder's umask,
# so that builders with different umasks get different packages. Each
# member's mode becomes 100644, as dpkg-deb writes it. The ar headers are
# plain text at known places: 60 bytes, the mode 8 bytes from byte 40.

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(mode ${deb}.mode)
  file(WRITE ${mode} "100644  ")
  file(SIZE ${deb} total)
  set(at 8)
  while(at LESS total)
    file(READ ${deb} header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      file(REMOVE ${mode})
      message(FATAL_ERROR "${deb}: no ar member header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd of=${deb} bs=1 seek=${mode_at} conv=notrunc status=none INPUT_FILE ${mode}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      file(REMOVE ${mode})
      message(FATAL_ERROR "${deb}: could not set the mode of the member at byte ${at}")
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
  file(REMOVE ${mode})
endforeach()
