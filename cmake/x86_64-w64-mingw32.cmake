# Cross-build for Windows x64 with Debian's MinGW-w64 GCC (g++-mingw-w64-x86-64-posix). Node-API
# comes from the host executable: the build makes an import library for NODE.EXE from the
# node-api-headers package's def file. Test programs run under wine (wine64), where it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CS_CROSS_TRIPLE x86_64-w64-mingw32)
# The posix flavour: its C++ runtime has std::thread and the other threading parts.
set(CMAKE_C_COMPILER ${CS_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CS_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CS_CROSS_TRIPLE}-windres)
find_program(CMAKE_STRIP ${CS_CROSS_TRIPLE}-strip)
find_program(CS_DLLTOOL ${CS_CROSS_TRIPLE}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${CS_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
