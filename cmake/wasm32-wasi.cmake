# WebAssembly build (node scripts/build.js --wasm): Debian's Clang 14 for wasm32-wasi, with the
# WASI C library and libc++ from wasi-libc, libc++-14-dev-wasm32 and libc++abi-14-dev-wasm32, the
# compiler runtime from libclang-rt-14-dev-wasm32, linked by lld-14. The module is a WASI reactor
# whose host functions come from emnapi (src/binding/CMakeLists.txt links it).
set(CMAKE_SYSTEM_NAME WASI)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_SYSTEM_VERSION 1)

set(CS_WASM_TRIPLE wasm32-wasi)
find_program(CMAKE_C_COMPILER NAMES clang-14 clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-14 clang++ REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${CS_WASM_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${CS_WASM_TRIPLE})
# Debian lays the target's headers and libraries out as a multiarch tree under /usr.
set(CMAKE_SYSROOT /usr)
# Nothing links a shared library on WASI; the compile checks link a plain program instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

set(CMAKE_FIND_ROOT_PATH /usr/lib/${CS_WASM_TRIPLE} /usr/include/${CS_WASM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Bulk memory: memcpy and memset as memory.copy and memory.fill, which engines run as their own
# native copies. Every runtime with SIMD128, which the module needs, has it.
set(CMAKE_C_FLAGS_INIT "-mbulk-memory")
set(CMAKE_CXX_FLAGS_INIT "-mbulk-memory")
