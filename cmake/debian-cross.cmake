# Shared by the toolchain files of the cross builds for another CPU: Debian's
# cross compiler for BEFE_TRIPLET, and the target's own OpenSSL, GoogleTest
# and run-time libraries unpacked by scripts/install-deps into a folder of
# their own (/opt/befe-sysroot/<Debian architecture>). Unpacked rather than
# installed as foreign packages, since apt installs a foreign library only at
# the very version of the host's, which another architecture's archive may not
# have yet.
#   BEFE_DEBIAN_ARCH  Debian's name of the architecture (arm64)
#   BEFE_TRIPLET      GNU triplet of the compiler and library folders
#   BEFE_QEMU_CPU     qemu-user's name of the CPU (aarch64)
#   BEFE_LOADER       the dynamic loader's path on the target (/lib/ld-linux-aarch64.so.1)
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${BEFE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BEFE_TRIPLET}-g++)

set(BEFE_SYSROOT "/opt/befe-sysroot/${BEFE_DEBIAN_ARCH}"
    CACHE PATH "The target's libraries, unpacked by scripts/install-deps")
if(NOT EXISTS "${BEFE_SYSROOT}/usr/include/openssl/ssl.h")
  message(FATAL_ERROR "${BEFE_SYSROOT} holds no OpenSSL for ${BEFE_DEBIAN_ARCH}: "
          "run scripts/install-deps")
endif()

# Libraries, CMake packages and pkg-config files come from that folder first;
# programs (qemu, pkg-config) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${BEFE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH "${BEFE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR}
    "${BEFE_SYSROOT}/usr/lib/${BEFE_TRIPLET}/pkgconfig:${BEFE_SYSROOT}/usr/share/pkgconfig")

# The compiler is told of the folder too, for what a project outside the tree
# builds by hand against the installed package (tests/downstream) and for
# OpenSSL's header of the architecture's own settings. The programs name the
# folder's loader and libraries by their full paths rather than have qemu
# take the folder for their root (its -L), under which every absolute name a
# program opens, "/" among them, would first be looked for in the folder.
set(include_flags
    "-isystem ${BEFE_SYSROOT}/usr/include/${BEFE_TRIPLET} -isystem ${BEFE_SYSROOT}/usr/include")
set(library_flags "-L${BEFE_SYSROOT}/usr/lib/${BEFE_TRIPLET} -Wl,--disable-new-dtags \
-Wl,-rpath,${BEFE_SYSROOT}/lib/${BEFE_TRIPLET}:${BEFE_SYSROOT}/usr/lib/${BEFE_TRIPLET}")
set(CMAKE_C_FLAGS_INIT "${include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${library_flags} -Wl,--dynamic-linker=${BEFE_SYSROOT}${BEFE_LOADER}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${library_flags}")

# ctest runs the test programs under qemu-user; the programs those start go
# through binfmt_misc (registered by scripts/install-deps).
find_program(BEFE_QEMU qemu-${BEFE_QEMU_CPU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${BEFE_QEMU}")
