// Shared libraries through dlopen and dlsym.
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& name, std::string* error) {
  // RTLD_NOW resolves undefined functions here, so an incomplete library fails in Open and not at
  // a later call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      // dlerror clears its message once read, so one call serves both the test and the copy.
      const char* text = ::dlerror();
      *error = text != nullptr ? text : "cannot be opened";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle, name));
}

// Open never builds an object around a null handle.
DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::Symbol(const char* symbol) const { return ::dlsym(handle_, symbol); }

int ForeignLibraryBits(const std::string&) { return 0; }

std::vector<std::string> DatabaseClientLibraryNames() { return {"libfbclient.so.2"}; }

}  // namespace platform
