# Cross-build for Linux on 64-bit Arm with Debian's g++-aarch64-linux-gnu; test programs run under
# qemu-user (qemu-user-static), with the target's libraries from the cross toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CS_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CS_CROSS_TRIPLE}-g++)
find_program(CMAKE_STRIP ${CS_CROSS_TRIPLE}-strip)

# Headers, libraries and CMake packages come from the target's tree only, so that no x86-64 package
# (the host's GoogleTest, for one) is picked up; programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${CS_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run target programs through this.
find_program(CS_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(CS_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CS_QEMU_AARCH64} -L /usr/${CS_CROSS_TRIPLE})
endif()
