# Cross build for 32-bit Windows from Debian with MinGW-w64 (g++-mingw-w64-i686-posix):
#   cmake -S . -B build-windows32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# For installations whose database client library is 32-bit (docs/windows.md).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(APB_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
