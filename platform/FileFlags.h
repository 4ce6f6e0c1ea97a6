// The open() flags that the file-system seam's callers pass. Linux has them all in
// <fcntl.h>; Windows' C runtime lacks the four below, so they get values of their own
// there, understood by the Windows file system (win/FileSystemWin.cpp). The one place
// where the platform shows in a header of the seam.
#pragma once

#include <fcntl.h>

#ifdef _WIN32
#define O_CLOEXEC _O_NOINHERIT  // Windows handles are not inherited unless asked
#define O_NOFOLLOW 0x00100000   // refuse a symbolic link or other reparse point
#define O_NONBLOCK 0x00200000   // no meaning for Windows files: ignored
#define O_DIRECTORY 0x00400000  // the path must name a directory
#endif
