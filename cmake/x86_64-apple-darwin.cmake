# The darwin-x64 prebuild made on a Mac of the other architecture (scripts/lib/prebuild.js): Apple
# Clang builds for x86_64 with CMAKE_OSX_ARCHITECTURES, and the processor tells the engine which
# CPU-specific files to build.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_ARCHITECTURES x86_64)
