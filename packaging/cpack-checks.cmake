# Read by cpack before it packs: a Debian package made without dpkg-shlibdeps
# would have no Depends line, and without file CPack cannot tell which files
# are programs, so either missing stops it, saying what to install.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool IN ITEMS dpkg-shlibdeps file)
    find_program(PADWEAVE_${tool}_PROGRAM ${tool})
    if(NOT PADWEAVE_${tool}_PROGRAM)
      message(FATAL_ERROR "cpack -G DEB needs ${tool}: apt-get install dpkg-dev file")
    endif()
  endforeach()
endif()

# Every time stamp in the package is the sources' date (CMakeLists.txt).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PADWEAVE_SOURCE_DATE_EPOCH}")
endif()
