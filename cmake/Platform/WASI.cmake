# The WASI platform for CMake (cmake/wasm32-wasi.cmake puts this folder on the module path):
# programs are .wasm files, and nothing is a shared library.
set(WASI 1)
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
set_property(GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS FALSE)
