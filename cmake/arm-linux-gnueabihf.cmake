# Builds for 32-bit ARM with hardware floating point (ARMv7) Linux with glibc
# on a Debian host; see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BEFE_DEBIAN_ARCH armhf)
set(BEFE_TRIPLET arm-linux-gnueabihf)
set(BEFE_QEMU_CPU arm)
set(BEFE_LOADER /lib/ld-linux-armhf.so.3)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
