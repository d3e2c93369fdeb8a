# Removes what the installs from this build folder put in place, as listed in
# LIST (one path a line), then the folders they made, as listed in FOLDERS,
# where those are empty; then both lists. A file already gone is passed
# over; nothing outside the lists is touched, and no folder that holds
# anything.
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

# Deepest first: a folder is empty only once the folders in it are gone.
if(EXISTS "${FOLDERS}")
  file(STRINGS "${FOLDERS}" made)
  list(REMOVE_DUPLICATES made)
  list(SORT made ORDER DESCENDING)
  foreach(folder IN LISTS made)
    file(GLOB left "${folder}/*")
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}" AND left STREQUAL "")
      message(STATUS "Removing ${folder}")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endforeach()
  file(REMOVE "${FOLDERS}")
endif()
