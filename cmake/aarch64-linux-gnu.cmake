# Cross-building for 64-bit ARM with Debian's cross compiler and the arm64
# multiarch libraries (dpkg --add-architecture arm64; scripts/deps.sh arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries and packages from the arm64 multiarch folders; programs (the build's
# own tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The tests run under qemu-user, which takes the arm64 loader and libraries from
# the multiarch folders (a -L sysroot of the cross libc hangs threaded programs).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
