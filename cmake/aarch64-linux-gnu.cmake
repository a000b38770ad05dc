# Builds for 64-bit ARM (AArch64) Linux with glibc on a Debian host; see
# debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BEFE_DEBIAN_ARCH arm64)
set(BEFE_TRIPLET aarch64-linux-gnu)
set(BEFE_QEMU_CPU aarch64)
set(BEFE_LOADER /lib/ld-linux-aarch64.so.1)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
