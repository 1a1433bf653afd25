# Cross-builds for 64-bit ARM Linux with Debian's cross compilers and the
# :arm64 development packages installed beside the amd64 ones (multiarch).
# Programs built here run through qemu user-mode emulation (ctest, and
# anything else that honours CMAKE_CROSSCOMPILING_EMULATOR).
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# LOCK_ARM64_EXTRA_ROOT (cache): further folders laid out like / (usr/include,
# usr/lib/aarch64-linux-gnu) that hold arm64 packages unpacked by hand.
set(CMAKE_FIND_ROOT_PATH /usr/lib/aarch64-linux-gnu ${LOCK_ARM64_EXTRA_ROOT})
list(APPEND CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No -L: the arm64 loader and libraries sit in their multiarch folders, where
# qemu's guest finds them by itself.
find_program(LOCK_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LOCK_QEMU_AARCH64})

# moc and rcc come with the arm64 Qt's tool packages, which point at the amd64
# programs; LinguistTools (lrelease) is taken from the amd64 Qt's package
# config, which holds nothing but those programs.
set(Qt6LinguistTools_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/Qt6LinguistTools
    CACHE PATH "Qt's translation tools, from the build machine")
