# Build for Linux x86-64 with musl (Alpine), with the toolchain of scripts/musl-toolchain.sh x64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CS_MUSL_TRIPLE x86_64-linux-musl)
set(CS_MUSL_STRIP strip)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
