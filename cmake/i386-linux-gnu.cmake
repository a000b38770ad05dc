# Builds for 32-bit x86 Linux with glibc on a 64-bit Debian host: Debian's
# cross compiler (g++-i686-linux-gnu) and the i386 libraries of the multiarch
# tree. The i386 libraries live at the system's own paths because a kernel
# with 32-bit support runs these programs itself, without qemu's prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Libraries, CMake packages and pkg-config files come from the i386 tree only.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Most 64-bit kernels here don't run 32-bit programs themselves; qemu-user
# does, for ctest (and for programs the tests start, once registered with
# binfmt_misc by scripts/install-deps).
find_program(BEFE_I386_EMULATOR qemu-i386)
if(BEFE_I386_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BEFE_I386_EMULATOR})
endif()
