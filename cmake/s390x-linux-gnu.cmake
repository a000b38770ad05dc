# Builds for 64-bit IBM Z, a big-endian machine, Linux with glibc on a Debian
# host; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BEFE_DEBIAN_ARCH s390x)
set(BEFE_TRIPLET s390x-linux-gnu)
set(BEFE_QEMU_CPU s390x)
set(BEFE_LOADER /lib/ld64.so.1)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
