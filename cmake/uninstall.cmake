# Removes what the installs from this build folder put in place, as listed in
# LIST (one path a line), then the list itself. A file already gone is
# passed over; nothing outside the list is touched.
if(NOT EXISTS "${LIST}")
  message(STATUS "Nothing installed from this build folder")
  return()
endif()
file(STRINGS "${LIST}" installed)
list(REMOVE_DUPLICATES installed)
foreach(file IN LISTS installed)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}")
      message(FATAL_ERROR "Could not remove ${file}")
    endif()
  endif()
endforeach()
file(REMOVE "${LIST}")
