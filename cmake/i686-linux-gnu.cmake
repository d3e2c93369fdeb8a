# A 32-bit x86 build with Debian's cross compiler (g++-i686-linux-gnu). The
# programs run natively on a 64-bit x86 system, given its 32-bit C and C++
# runtimes (libc6-i386, lib32stdc++6), so the build is not a cross build:
# every test runs as on the build's own system.
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(PADWEAVE_DEBIAN_ARCHITECTURE i386)
