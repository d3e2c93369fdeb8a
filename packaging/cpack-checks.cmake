# Read by cpack before it packs: a Debian package made without dpkg-shlibdeps
# would have no Depends line, and without file CPack cannot tell which files
# are programs, so either missing stops it, saying what to install.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_PADWEAVE_PROGRAM)
  # Built for another architecture: the program needs the C library of at
  # least the newest version whose symbols it asks for, as dpkg-shlibdeps
  # would find.
  execute_process(COMMAND ${CPACK_PADWEAVE_OBJDUMP} -T ${CPACK_PADWEAVE_PROGRAM}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "GLIBC_[0-9.]+" versions "${symbols}")
  if(NOT versions)
    message(FATAL_ERROR "${CPACK_PADWEAVE_PROGRAM} asks for no C library: "
                        "a statically linked program goes into the tarball, not the .deb")
  endif()
  list(TRANSFORM versions REPLACE "GLIBC_" "")
  list(SORT versions COMPARE NATURAL ORDER DESCENDING)
  list(GET versions 0 newest)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
elseif(CPACK_GENERATOR STREQUAL "DEB")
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
