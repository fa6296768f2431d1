# Cross-build for Linux on 64-bit Arm with musl (Alpine), with the toolchain of
# scripts/musl-toolchain.sh arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CS_MUSL_TRIPLE aarch64-linux-musl)
set(CS_MUSL_STRIP aarch64-linux-gnu-strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
