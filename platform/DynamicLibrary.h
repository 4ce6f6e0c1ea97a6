// Shared libraries opened by file name at run time and their entry points looked up
// by name (dlopen and dlsym here, LoadLibraryA and GetProcAddress on Windows), and the
// file names under which this system looks for the database client library.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// One reference to a loaded library. Ownership: the object owns its reference and
// releases it when destroyed; the library stays in the process while any other
// reference (another object, the program's own link) holds it, and every entry point
// taken from it is valid only as long as some reference does.
// Thread rule: any thread; one object is not changed after Open.
class DynamicLibrary {
 public:
  // Opens `name` with the system's search rules. nullptr when it cannot be opened;
  // `error` (when given) then receives the system's reason.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& name, std::string* error = nullptr);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of the exported entry point `symbol`; nullptr when there is none.
  void* Symbol(const char* symbol) const;
  const std::string& Name() const { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

// This program's bitness: 32 or 64.
constexpr int ProgramBits() { return static_cast<int>(sizeof(void*) * 8); }

// The bitness (32 or 64) of a library file that `name` finds and that this program
// cannot load because it is built for the other bitness; 0 when there is none or the
// system cannot tell. Windows reads the Machine field of the PE header of the file
// the loader's search finds, and of the file of that name in the folder of the other
// bitness's system libraries, which this program's search never reaches (SysWOW64,
// where a 32-bit client is installed, seen from a 64-bit program; the 64-bit
// System32, through Sysnative, seen from a 32-bit one). Here always 0: dlopen's own
// text names a wrong ELF class. Thread rule: any thread.
int ForeignLibraryBits(const std::string& name);

// The file names of the InterBase-API database client library, in the order they are
// tried: "libfbclient.so.2" here (the library the programs are linked with);
// "gds32.dll", then "fbclient.dll" on Windows. Thread rule: any thread.
std::vector<std::string> DatabaseClientLibraryNames();

}  // namespace platform
