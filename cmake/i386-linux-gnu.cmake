# Builds for 32-bit x86 Linux with glibc on a 64-bit Debian host: the host's
# g++ with -m32 (g++-multilib) and the i386 libraries of the multiarch tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)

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
