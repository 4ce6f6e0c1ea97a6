// Filling the client-API table from a library found by name.
#include "dbapi/ClientApi.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "dbapi/IbxError.h"
#include "platform/DynamicLibrary.h"
#include "platform/Log.h"

namespace database {
namespace {

// Casting an entry point's address (void*) to its function type: the system's lookup
// hands out object pointers, which POSIX and Windows both define to convert.
template <typename Fn>
void Take(const platform::DynamicLibrary& library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(library.Symbol(name));
}

// The first required entry point the library lacks; nullptr when it has them all.
const char* FillTable(const platform::DynamicLibrary& library, ClientApi& api) {
  const char* missing = nullptr;
#define APB_CLIENT_API_TAKE_REQUIRED(name) \
  Take(library, #name, api.name);          \
  if (api.name == nullptr && missing == nullptr) missing = #name;
#define APB_CLIENT_API_TAKE_OPTIONAL(name) Take(library, #name, api.name);
  APB_CLIENT_API_REQUIRED(APB_CLIENT_API_TAKE_REQUIRED)
  APB_CLIENT_API_OPTIONAL(APB_CLIENT_API_TAKE_OPTIONAL)
#undef APB_CLIENT_API_TAKE_REQUIRED
#undef APB_CLIENT_API_TAKE_OPTIONAL
  return missing;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The table points into the library: it stays loaded until the process ends. The
// holder is never destroyed, so no static destructor can unload a library that
// another one still calls into, and the references stay reachable.
void KeepLoaded(std::unique_ptr<platform::DynamicLibrary> library) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<platform::DynamicLibrary>>();
  const std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(library));
}

// What a library of the other bitness under `name` means for this program.
std::string BitnessProblem(const std::string& name, int libraryBits) {
  const std::string mine = std::to_string(platform::ProgramBits());
  const std::string theirs = std::to_string(libraryBits);
  return name + " is a " + theirs + "-bit library; this is the " + mine + "-bit server: install the " + mine +
         "-bit client or use the " + theirs + "-bit server";
}

}  // namespace

ClientApiLoad LoadClientApi(const std::vector<std::string>& names) {
  ClientApiLoad result;
  std::string reasons;
  for (const std::string& name : names) {
    std::string error;
    std::unique_ptr<platform::DynamicLibrary> library = platform::DynamicLibrary::Open(name, &error);
    std::string why;
    if (library == nullptr) {
      if (const int bits = platform::ForeignLibraryBits(name); bits != 0) {
        const std::string problem = BitnessProblem(name, bits);
        if (result.problem.empty()) result.problem = problem;
        why = "cannot be opened (" + error + "): it " + problem.substr(name.size() + 1);
      } else {
        why = "cannot be opened: " + error;
      }
    } else {
      ClientApi api;
      if (const char* missing = FillTable(*library, api); missing != nullptr) {
        why = "has no entry point " + std::string(missing);
      } else {
        result.loaded = true;
        result.library = name;
        result.api = api;
        result.report = "database client library: " + name;
        result.problem.clear();
        KeepLoaded(std::move(library));
        return result;
      }
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += name + " " + why;
  }
  result.report = "no InterBase/Firebird client library found (tried " + JoinNames(names) + ")";
  if (!reasons.empty()) result.report += ": " + reasons;
  if (result.problem.empty()) result.problem = "client library not found (tried " + JoinNames(names) + ")";
  return result;
}

namespace {

// The process's look-ups. A loaded outcome is published once and never changes or
// goes away, so Api() reads it without the lock; a failed one is only remembered for
// the log.
std::mutex g_loadMutex;
std::atomic<const ClientApiLoad*> g_loaded{nullptr};

const ClientApiLoad* Loaded() { return g_loaded.load(std::memory_order_acquire); }

}  // namespace

ClientApiLoad ClientLibraryLoad() {
  if (const ClientApiLoad* loaded = Loaded()) return *loaded;
  static std::string lastReport;
  const std::lock_guard<std::mutex> lock(g_loadMutex);
  if (const ClientApiLoad* loaded = Loaded()) return *loaded;
  ClientApiLoad outcome = LoadClientApi(platform::DatabaseClientLibraryNames());
  if (outcome.report != lastReport) {
    lastReport = outcome.report;
    if (outcome.loaded) {
      platform::LogInfo(outcome.report);
    } else {
      platform::LogError(outcome.report);
    }
  }
  if (outcome.loaded) g_loaded.store(new ClientApiLoad(outcome), std::memory_order_release);
  return outcome;
}

bool ClientLibraryLoaded() { return Loaded() != nullptr || ClientLibraryLoad().loaded; }

const ClientApi& Api() {
  if (const ClientApiLoad* loaded = Loaded()) return loaded->api;
  const ClientApiLoad load = ClientLibraryLoad();
  if (!load.loaded) {
    std::string text = "no InterBase/Firebird client library on this machine (" +
                       JoinNames(platform::DatabaseClientLibraryNames()) + ")";
    if (load.problem.find("-bit library") != std::string::npos) text += ": " + load.problem;
    throw IbxError(text);
  }
  return Loaded()->api;
}

}  // namespace database
