# The part of the MinGW-w64 cross toolchains (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake)
# that is the same for both bitnesses; each sets CMAKE_SYSTEM_PROCESSOR and
# APB_MINGW_PREFIX, then includes this.
# The posix thread model gives std::thread and std::mutex (winpthreads). libgcc,
# libstdc++ and winpthreads are linked statically, so a program runs on Windows, or
# under Wine, without MinGW's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${APB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${APB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${APB_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW tree only; programs (code generators,
# the test launcher) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${APB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static links winpthreads statically too (it is otherwise a DLL).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine on the build machine (gtest discovery and ctest).
find_program(APB_WINE_LAUNCHER NAMES wine wine64)
if(APB_WINE_LAUNCHER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${APB_WINE_LAUNCHER})
endif()
