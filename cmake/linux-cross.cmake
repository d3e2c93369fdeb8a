# Cross-compiles for Linux on another processor with one of Debian's cross
# compilers. The toolchain file that includes this one is named after the
# compiler's GNU triplet (aarch64-linux-gnu.cmake, ...) and sets
# CMAKE_SYSTEM_PROCESSOR and the qemu-user emulator that runs the programs.
# They are linked statically, so that the emulator needs none of the
# target's libraries.
get_filename_component(triplet ${CMAKE_PARENT_LIST_FILE} NAME_WE)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
