# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 -dev packages installed through
# multiarch (dpkg --add-architecture arm64; scripts/setup.sh --package does
# both). Programs built here run on this machine under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries come from the arm64 packages in /usr/lib/aarch64-linux-gnu
# (CMAKE_LIBRARY_ARCHITECTURE picks that folder), programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Test discovery and CTest run the arm64 programs through the emulator.
find_program(DORIVANE_QEMU_AARCH64 qemu-aarch64-static)
if(DORIVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DORIVANE_QEMU_AARCH64})
endif()
