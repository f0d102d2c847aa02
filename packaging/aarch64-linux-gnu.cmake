# Cross-building for arm64 on a Debian amd64 root with Debian's cross
# toolchain (crossbuild-essential-arm64) and the release's arm64 libraries
# (multiarch, under /usr/lib/aarch64-linux-gnu). The programs it builds run
# on the build machine through qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
